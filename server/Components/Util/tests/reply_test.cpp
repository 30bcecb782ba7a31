// Error replies and the reply helper: bodies, statuses, content types, the engine's
// last-error text, the mapping of engine result codes, and the "Response" log lines.
#include <gtest/gtest.h>
#include <lodebase/base.h>
#include <web/log.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"

using namespace Util;

namespace {

// An engine object whose last-error text is read once, as the engine's are.
struct ErrorHolder final : IGeoCommonInterface {
  // Text handed out by GetLastError; reading it clears it, so a second ServerErrorJSON on the same
  // holder gets an empty message.
  std::u16string lastError;
  // Refuses every interface: it sets obj to null and returns E_NOINTERFACE, so the code under test
  // can only use GetLastError on this holder.
  HRESULT QueryInterface(const GUID&, void** obj) override {
    *obj = nullptr;
    return E_NOINTERFACE;
  }
  // Reference counts are not kept: the holder lives on the stack, and AddRef and Release both just
  // return 1 so no call can free it.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  // Copies lastError into a newly allocated engine string in *text, then empties lastError, so
  // each error text can be read only once.
  void GetLastError(LbStr* text) override {
    *text = lode::AllocLbStr(lastError);
    lastError.clear();
  }
};

}  // namespace

// ErrorJSON makes an object with "status" and "message"; StyledJSON prints it with "message"
// first, three-space indentation and a closing newline.
TEST(ErrorReplies, StyledBodiesAndServerErrors) {
  EXPECT_EQ(StyledJSON(ErrorJSON("405", "Incorrect Content-Type 2")),
            "{\n   \"message\" : \"Incorrect Content-Type 2\",\n   \"status\" : \"405\"\n}\n");
  EXPECT_EQ(StyledJSON(ErrorJSON("422", "Ж\"")), "{\n   \"message\" : \"\\u0416\\\"\",\n   \"status\" : \"422\"\n}\n");

  // ServerErrorJSON puts the given tag in "status" and the object's last-error text, read as
  // UTF-8, in "message".
  ErrorHolder object;
  object.lastError = u"TGeoColumnEditor.SetName: column Ж exists. E_DUPLICATE_NAME";
  const Json::Value first = ServerErrorJSON("422 Kernel", &object);
  EXPECT_EQ(first["status"].asString(), "422 Kernel");
  EXPECT_EQ(first["message"].asString(), "TGeoColumnEditor.SetName: column Ж exists. E_DUPLICATE_NAME");
  // The first read already cleared lastError, so this second call on the same object gives an
  // empty message.
  EXPECT_EQ(ServerErrorJSON("422 Kernel", &object)["message"].asString(), "");

  // A null interface still gives an ordinary error body with a fixed message. It is checked both
  // as a typed null pointer and as a bare nullptr literal.
  IGeoCommonInterface* none = nullptr;
  EXPECT_EQ(ServerErrorJSON("500 Kernel", none), ErrorJSON("500 Kernel", "ServerErrorJSON: intf is nullptr"));
  EXPECT_EQ(ServerErrorJSON("500 Kernel", nullptr), ErrorJSON("500 Kernel", "ServerErrorJSON: intf is nullptr"));
}

namespace {

// What one reply sent.
struct Sent {
  // Stays null until the reply invokes the callback; the ASSERT_TRUE checks on it catch a reply
  // that sent nothing.
  web::HttpResponsePtr response;
  // The lambda captures this, so a Sent must stay where it was made: a copy's callback would still
  // write into the original object.
  web::ResponseCallback callback = [this](const web::HttpResponsePtr& r) { response = r; };
};

// Returns the first of the four level tags found in the line, or "" if none is found. The tags
// keep their padding, such as the two spaces after INFO, so callers compare them whole.
std::string LevelOf(const std::string& line) {
  for (const char* level : {" ERROR ", " INFO  ", " DEBUG ", " WARN  "})
    if (line.find(level) != std::string::npos) return level;
  return "";
}

// The one line the reply logged: its level and text (without time, thread and source).
std::pair<std::string, std::string> OnlyLine(const web::LogCapture& log) {
  // Every line captured since the LogCapture was made.
  const auto lines = log.lines();
  // A count other than one marks the test failed but carries on, so the following lines guard
  // against an empty list.
  EXPECT_EQ(lines.size(), 1u);
  if (lines.empty()) return {};
  const std::string& line = lines.back();
  const std::string level = LevelOf(line);
  // The text starts just after the level tag. If no tag was found, find("") gives 0 and the text
  // starts at the beginning.
  const size_t start = line.find(level) + level.size();
  // The text ends before the last " - ", which drops the source suffix. If there is no " - ",
  // rfind gives npos and substr clamps to the end of the line.
  return {level, line.substr(start, line.rfind(" - ") - start)};
}

// Tests change the process-wide log level; SetUp saves it and TearDown restores it, so a later
// test does not run at a level left behind.
class ReplyTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = web::Logger::logLevel(); }
  void TearDown() override { web::Logger::setLogLevel(saved_); }
  web::Logger::LogLevel saved_{};
};

}  // namespace

// ResponseLine forms "Response <number>: <reason phrase>" for each status the server answers with.
TEST_F(ReplyTest, ResponseLinesNameTheStatus) {
  const std::vector<std::pair<web::HttpStatusCode, std::string>> cases = {
      {web::k200OK, "Response 200: OK"},
      {web::k201Created, "Response 201: Created"},
      {web::k204NoContent, "Response 204: No Content"},
      {web::k400BadRequest, "Response 400: Bad Request"},
      {web::k401Unauthorized, "Response 401: Unauthorized"},
      {web::k403Forbidden, "Response 403: Forbidden"},
      {web::k404NotFound, "Response 404: Not Found"},
      {web::k405MethodNotAllowed, "Response 405: Method Not Allowed"},
      {web::k422UnprocessableEntity, "Response 422: Unprocessable Entity"},
      {web::k429TooManyRequests, "Response 429: Too Many Requests"},
      {web::k500InternalServerError, "Response 500: Internal Server Error"},
  };
  for (const auto& [code, line] : cases) EXPECT_EQ(ResponseLine(code), line);
}

TEST_F(ReplyTest, RefusalsCarryTheErrorReplyAndOneErrorLine) {
  web::Logger::setLogLevel(web::Logger::kWarn);  // refusals are logged whatever the level
  // One refusal: the call that answers, then the status, body, content type and log text expected.
  struct Case {
    const char* what;
    std::function<void(Reply&)> answer;
    int status;
    std::string body, contentType, line;
  };
  // An error body is JSON, yet it goes out as text/html unless jsonContentType or jsonResponses
  // was called first.
  const std::string html = "text/html; charset=utf-8", json = "application/json; charset=utf-8";
  const std::vector<Case> cases = {
      {"bare status", [](Reply& r) { r.error(web::k422UnprocessableEntity, "Body is required."); }, 422,
       StyledJSON(ErrorJSON("422", "Body is required.")), html,
       "Response 422: Unprocessable Entity \nBody is required."},
      {"tag and a detail of its own",
       [](Reply& r) {
         // The pair's code sets the HTTP status and its tag becomes the body's "status". The third
         // argument replaces the message in the log line only.
         r.error({web::k500InternalServerError, "500 Kernel UnknownError"}, "message", "detail");
       },
       500, StyledJSON(ErrorJSON("500 Kernel UnknownError", "message")), html,
       "Response 500: Internal Server Error \ndetail"},
      {"JSON content type",
       [](Reply& r) { r.jsonContentType().error(web::k500InternalServerError, "Cannot get session."); }, 500,
       StyledJSON(ErrorJSON("500", "Cannot get session.")), json,
       "Response 500: Internal Server Error \nCannot get session."},
      {"JSON response", [](Reply& r) { r.jsonResponses().error(web::k422UnprocessableEntity, "bad"); }, 422,
       R"({"message":"bad","status":"422"})", json, "Response 422: Unprocessable Entity \nbad"},
      {"no body", [](Reply& r) { r.empty(web::k401Unauthorized, "not ActiveSession"); }, 401, "", html,
       "Response 401: Unauthorized \nnot ActiveSession"},
      {"no detail", [](Reply& r) { r.json(web::k401Unauthorized, Json::Value(Json::objectValue)); }, 401, "{}", json,
       "Response 401: Unauthorized"},
      {"a line of its own",
       [](Reply& r) { r.logAs("Too many connections. ").error(web::k429TooManyRequests, "Too many connections"); }, 429,
       StyledJSON(ErrorJSON("429", "Too many connections")), html, "Too many connections. "},
  };
  // Each case gets a fresh Sent, Reply and LogCapture, so no response or line from an earlier case
  // is counted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sent sent;
    Reply reply(sent.callback);
    web::LogCapture log;
    c.answer(reply);
    // ASSERT_TRUE returns from the whole test, so a case that sends nothing also ends the
    // remaining cases.
    ASSERT_TRUE(sent.response);
    EXPECT_EQ(sent.response->statusCode(), c.status);
    EXPECT_EQ(sent.response->body(), c.body);
    EXPECT_EQ(sent.response->contentTypeString(), c.contentType);
    // The expected level is ERROR in every case, including the line chosen through logAs and the
    // 401 with no detail.
    EXPECT_EQ(OnlyLine(log), std::make_pair(std::string(" ERROR "), c.line));
  }

  // A filter's lines carry its name.
  Sent sent;
  web::LogCapture log;
  // A Reply built with a filter name puts "[GUIDFilter] " before its log line. The detail goes
  // only to the log, while the body keeps the message with its leading space.
  Reply(sent.callback, "GUIDFilter")
      .error(web::k400BadRequest, " ID doesn't fit GUID format:x", "/column/ ID doesn't fit GUID format:x");
  EXPECT_EQ(OnlyLine(log).second, "[GUIDFilter] Response 400: Bad Request \n/column/ ID doesn't fit GUID format:x");
  EXPECT_EQ(sent.response->body(), StyledJSON(ErrorJSON("400", " ID doesn't fit GUID format:x")));
}

TEST_F(ReplyTest, EngineResultsMapToStatusAndTag) {
  struct Case {
    HRESULT result;
    int status;
    std::string tag;
  };
  // Default mapping: E_SEQUENCE_OPERATIONS, E_SYSTEM_ELEMENT and S_FALSE show their name in the
  // tag, but E_DUPLICATE_NAME and both empty-list codes do not. E_EXCEPT and a code given as a raw
  // number both fall to 500 UnknownError.
  const std::vector<Case> defaults = {
      {E_DUPLICATE_NAME, 422, "422 Kernel"},
      {E_SEQUENCE_OPERATIONS, 422, "422 Kernel E_SEQUENCE_OPERATIONS"},
      {E_SYSTEM_ELEMENT, 403, "403 Kernel E_SYSTEM_ELEMENT"},
      {E_EMPTY_LIST, 404, "404 Kernel"},
      {S_EMPTY_LIST, 404, "404 Kernel"},
      {S_FALSE, 500, "500 Kernel S_FALSE"},
      {E_EXCEPT, 500, "500 Kernel UnknownError"},
      {static_cast<HRESULT>(0x80004005u), 500, "500 Kernel UnknownError"},
  };
  // The twin of a route tags a code otherwise; only the codes named change.
  const EngineStatuses lookup{{S_FALSE, {web::k404NotFound, "404 Kernel"}},
                              {E_DUPLICATE_NAME, {web::k422UnprocessableEntity, "422 Kernel E_DUPLICATE_NAME"}}};
  // A route that names its codes answers every other one as an unknown error.
  const EngineStatuses only =
      EngineStatuses::Only({{E_SYSTEM_ELEMENT, {web::k403Forbidden, "403 Kernel E_SYSTEM_ELEMENT"}}});
  for (const Case& c : defaults) {
    SCOPED_TRACE(c.tag);
    ErrorHolder object;
    object.lastError = u"TGeoTable.SetName: Ж. E_SOMETHING";
    Sent sent;
    web::LogCapture log;
    // engineError reads the holder's last error for the body message under the mapped tag. Its
    // third argument becomes the detail of the log line.
    Reply(sent.callback).engineError(c.result, &object, "Cannot make new table X");
    ASSERT_TRUE(sent.response);
    EXPECT_EQ(sent.response->statusCode(), c.status);
    EXPECT_EQ(sent.response->body(), StyledJSON(ErrorJSON(c.tag, "TGeoTable.SetName: Ж. E_SOMETHING")));
    EXPECT_EQ(object.lastError, u"");  // read, and so cleared
    EXPECT_EQ(OnlyLine(log).second,
              ResponseLine(static_cast<web::HttpStatusCode>(c.status)) + " \nCannot make new table X");

    // lookup overrides only S_FALSE (to 404) and the tag of E_DUPLICATE_NAME; every other code
    // keeps its default status and tag.
    const ErrorStatus overridden = lookup(c.result);
    if (c.result == S_FALSE) {
      EXPECT_EQ(overridden.code, web::k404NotFound);
      EXPECT_EQ(overridden.tag, "404 Kernel");
    } else if (c.result == E_DUPLICATE_NAME) {
      // Only the tag is compared here, because this override leaves the code at the default 422.
      EXPECT_EQ(overridden.tag, "422 Kernel E_DUPLICATE_NAME");
    } else {
      EXPECT_EQ(overridden.code, c.status);
      EXPECT_EQ(overridden.tag, c.tag);
    }

    // Only() drops the defaults: E_DUPLICATE_NAME, for example, gives 500 UnknownError instead of
    // 422, and just E_SYSTEM_ELEMENT keeps its 403.
    const ErrorStatus named = only(c.result);
    EXPECT_EQ(named.code, c.result == E_SYSTEM_ELEMENT ? web::k403Forbidden : web::k500InternalServerError);
    EXPECT_EQ(named.tag, c.result == E_SYSTEM_ELEMENT ? "403 Kernel E_SYSTEM_ELEMENT" : "500 Kernel UnknownError");
  }

  Sent sent;
  // With a null holder and the lookup, the status still comes from the lookup (S_FALSE gives 404),
  // while the message is the null-interface text.
  Reply(sent.callback).engineError(S_FALSE, static_cast<IGeoCommonInterface*>(nullptr), "x", lookup);
  EXPECT_EQ(sent.response->statusCode(), web::k404NotFound);
  EXPECT_EQ(sent.response->body(), StyledJSON(ErrorJSON("404 Kernel", "ServerErrorJSON: intf is nullptr")));
}

// An unlogged reply writes no line, and only that reply: the next one is logged again.
TEST_F(ReplyTest, AnUnloggedReplyWritesNoLine) {
  // At kInfo a logged answer would show, so an empty capture proves that unlogged suppressed the
  // line.
  web::Logger::setLogLevel(web::Logger::kInfo);
  Sent sent;
  Reply reply(sent.callback, "F");
  web::LogCapture log;
  // unlogged covers this one answer; the status and body are sent as usual.
  reply.unlogged().error({web::k500InternalServerError, "500 Kernel S_FALSE"}, "refused", "detail");
  ASSERT_TRUE(sent.response);
  EXPECT_EQ(sent.response->statusCode(), web::k500InternalServerError);
  EXPECT_EQ(sent.response->body(), StyledJSON(ErrorJSON("500 Kernel S_FALSE", "refused")));
  EXPECT_TRUE(log.lines().empty());
  // The same Reply answers again, and this answer is logged at INFO with the filter prefix, so the
  // suppression did not last.
  reply.noContent();
  EXPECT_EQ(OnlyLine(log), std::make_pair(std::string(" INFO  "), std::string("[F] Response 204: No Content")));
}

TEST_F(ReplyTest, AnswersAreLoggedAtInformationLevel) {
  struct Case {
    const char* what;
    std::function<void(Reply&)> answer;
    int status;
    std::string body, contentType, line;
  };
  Json::Value value(Json::objectValue);
  value["message"] = "exit";
  // Successful answers log at INFO. Passing "" as the detail still adds " \n" to the line, unlike
  // leaving it out; engineJson sends the engine's text without restyling it.
  const std::vector<Case> cases = {
      {"JSON value", [&](Reply& r) { r.json(web::k200OK, value); }, 200, R"({"message":"exit"})",
       "application/json; charset=utf-8", "Response 200: OK"},
      {"JSON value, empty detail", [&](Reply& r) { r.json(web::k200OK, value, ""); }, 200, R"({"message":"exit"})",
       "application/json; charset=utf-8", "Response 200: OK \n"},
      {"engine text unchanged", [](Reply& r) { r.engineJson(web::k201Created, R"({ "name" : "Ж" })"); }, 201,
       R"({ "name" : "Ж" })", "application/json; charset=utf-8", "Response 201: Created"},
      {"no content", [](Reply& r) { r.noContent(); }, 204, "", "text/html; charset=utf-8", "Response 204: No Content"},
      {"a refusal the route does not count as an error",
       [](Reply& r) { r.infoLevel().error(web::k422UnprocessableEntity, "No updates"); }, 422,
       StyledJSON(ErrorJSON("422", "No updates")), "text/html; charset=utf-8",
       "Response 422: Unprocessable Entity \nNo updates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is run at both levels: kInfo must show exactly one INFO line, and kWarn must show
    // none.
    for (const auto level : {web::Logger::kInfo, web::Logger::kWarn}) {
      web::Logger::setLogLevel(level);
      Sent sent;
      Reply reply(sent.callback);
      web::LogCapture log;
      // header returns the Reply, so it can be passed straight to the answer, and the header set
      // before the answer is still on the response.
      c.answer(reply.header("Authorization", "id"));
      ASSERT_TRUE(sent.response);
      EXPECT_EQ(sent.response->statusCode(), c.status);
      EXPECT_EQ(sent.response->body(), c.body);
      EXPECT_EQ(sent.response->contentTypeString(), c.contentType);
      EXPECT_EQ(sent.response->getHeader("Authorization"), "id");
      if (level == web::Logger::kInfo)
        EXPECT_EQ(OnlyLine(log), std::make_pair(std::string(" INFO  "), c.line));
      else
        EXPECT_TRUE(log.lines().empty());
    }
  }
}

// An engine string goes out as UTF-8: a short one whole, a long one streamed in blocks that
// never split a character, surrogate pairs on a block's edge included.
TEST_F(ReplyTest, AnEngineStringGoesOutAsUtf8WholeOrStreamed) {
  web::Logger::setLogLevel(web::Logger::kWarn);
  // The emoji is a surrogate pair in UTF-16, so even the short text checks the conversion of
  // pairs.
  const std::u16string shortText = u"{\"data\":\"Ж😀\"}";
  Sent whole;
  Reply(whole.callback).engineJson(web::k200OK, lode::BStr(shortText));
  ASSERT_TRUE(whole.response);
  // A short engine string is sent as a whole body, with no body reader.
  EXPECT_FALSE(whole.response->bodyReader());
  EXPECT_EQ(whole.response->body(), lode::Utf16ToUtf8(shortText));

  // Over a million code units: a run of letters, then emoji whose pairs fall on every
  // offset of the blocks, then letters again.
  std::u16string text = u"{\"data\":\"" + std::u16string(700000, u'Ж');
  // Two of every three steps add an emoji (two units) and the third adds 'a' (one unit). This
  // 5-unit cycle moves the pairs across every position relative to the block edges.
  for (int i = 0; i < 100001; ++i) text += i % 3 ? u"😀" : u"a";
  text += std::u16string(300000, u'я') + u"\"}";
  Sent streamed;
  Reply(streamed.callback).engineJson(web::k200OK, lode::BStr(text));
  ASSERT_TRUE(streamed.response);
  ASSERT_TRUE(streamed.response->bodyReader());
  EXPECT_EQ(streamed.response->statusCode(), web::k200OK);
  EXPECT_EQ(streamed.response->contentTypeString(), "application/json; charset=utf-8");
  std::string body;
  char buffer[4093];  // an odd size: block edges fall inside characters
  // The reader fills at most the buffer size and returns the count; the loop stops at 0 or a
  // negative value.
  for (long n; (n = streamed.response->bodyReader()(buffer, sizeof buffer)) > 0;) body.append(buffer, n);
  // Plain == is used so a failure prints the body's size rather than over a megabyte of text.
  EXPECT_TRUE(body == lode::Utf16ToUtf8(text)) << body.size();
}
