// The common filters, the response advice and the default handler over loopback HTTP,
// with a login through the real authentication routes against the fake engine.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <unistd.h>
#include <web/app.h>
#include <web/log.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Components/CommonFilter.h"
#include "Components/Constants.h"
#include "Components/Util/Util.h"
#include "lodegate/test/server.h"

namespace {

namespace F = Constants::Filter;
// kGuid and kLowerGuid hold the same identifier in upper and lower case; the tests use both so the
// identifier check is seen to accept either case. kLowerGuid is also sent as an Authorization
// value that belongs to no live session.
const std::string kGuid = "1245DEE9-22FA-4040-BF25-4F52B4BB348F";
const std::string kLowerGuid = "1245dee9-22fa-4040-bf25-4f52b4bb348f";

// What the chain did, in order, for the request being tested (requests run one at a time).
std::mutex g_traceMutex;
// Server threads append through Trace while the test thread reads, so every access goes through
// g_traceMutex.
std::vector<std::string> g_trace;
void Trace(const std::string& step) {
  std::lock_guard lock(g_traceMutex);
  g_trace.push_back(step);
}
// Takes the steps recorded so far and leaves the trace empty in one locked step, so a check sees
// only what happened since the previous take.
std::vector<std::string> TakeTrace() {
  std::lock_guard lock(g_traceMutex);
  return std::exchange(g_trace, {});
}

// One key shared by every request of the /entry routes; RequestEntriesBelongToTheirRequest checks
// that values stored under it still stay apart per request.
const web::AttributeKey<std::string> kProbeKey("TID");

}  // namespace

// A filter that prepares a per-request object as the route groups' filters do: the
// "probe" query value, stored under a key every request of the route shares.
class ProbeEntryFilter : public web::HttpFilter<ProbeEntryFilter> {
 public:
  // The FilterCallback is never called, so this filter never answers by itself. The first check
  // runs after fccb returns but while the entry is still in scope; the second runs after the
  // entry's destructor. A single request therefore traces "probe-filter",
  // "entry-until-chain-returns", "entry-removed".
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&&, web::FilterChainCallback&& fccb) override {
    Trace("probe-filter");
    {
      // Stores the request's "probe" query value under kProbeKey; the test expects it to be gone
      // once this scope ends.
      Components::Common::Filter::RequestEntry entry(req, kProbeKey, req->getParameter("probe"));
      fccb();
      Trace(req->attributes()->find(kProbeKey) ? "entry-until-chain-returns" : "entry-lost");
    }
    Trace(req->attributes()->find(kProbeKey) ? "entry-left-behind" : "entry-removed");
  }
};

namespace {

// Shared handler for the single-filter routes: a 200 "ok" here means every filter on the route let
// the request through.
void Ok(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
  Trace("handler");
  auto resp = web::HttpResponse::newHttpResponse();
  resp->setBody("ok");
  cb(resp);
}

class FilterChain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the directory name keeps concurrent runs of the suite apart.
    dir_ = std::filesystem::temp_directory_path() / ("lodegate_filters_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    web::App& app = web::app();
    // Registered before the routes below, which name it by its string "ProbeEntryFilter".
    app.registerFilter<ProbeEntryFilter>();
    // The array order is the chain order that CommonFiltersRunInTheirListedOrder relies on: debug,
    // common, content type, then identifier.
    const std::string common[] = {F::kDebug, F::kCommon, F::kContentType, F::kGUID};
    app.registerHandler("/chain/(.*)", Ok,
                        {web::Get, web::Post, web::Options, common[0], common[1], common[2], common[3]});
    // Each route below carries a single common filter, so its outcomes can be checked alone.
    app.registerHandler("/ct", Ok, {web::Get, web::Post, F::kContentType});
    app.registerHandler("/guid/(.*)", Ok, {web::Get, web::Options, F::kGUID});
    app.registerHandler("/debug", Ok, {web::Get, F::kDebug});
    // Answers with the value the probe filter stored, so each client can tell whose value its
    // request saw.
    app.registerHandler("/entry",
                        [](const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
                          // Long enough for the concurrent requests to overlap.
                          std::this_thread::sleep_for(std::chrono::milliseconds(200));
                          auto resp = web::HttpResponse::newHttpResponse();
                          resp->setBody(req->attributes()->get(kProbeKey));
                          cb(resp);
                        },
                        {web::Get, web::kLongRunning, "ProbeEntryFilter"});
    // Throws inside the chain; the test expects a 500 with an empty body.
    app.registerHandler(
        "/entry/throw",
        [](const web::HttpRequestPtr&, web::ResponseCallback&&) { throw std::runtime_error("handler failed"); },
        {web::Get, "ProbeEntryFilter"});

    Json::Value overrides;
    // Two worker threads let the two concurrent /entry requests overlap.
    overrides["app"]["number_of_threads"] = 2;
    overrides["custom_config"]["session_ttl"] = 1;
    // One server serves the whole suite; TearDownTestSuite deletes it and removes the directory.
    server_ = new lodegate::test::InProcessServer(lodegate::test::FakeEnginePath(),
                                                  lodegate::test::Merged(lodegate::test::TestConfig(dir_), overrides));
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    std::filesystem::remove_all(dir_);
  }

  // Drops any steps left behind by an earlier test.
  void SetUp() override { TakeTrace(); }

  // A fresh client for each request; the 10 second read timeout comfortably covers the 200 ms
  // sleep in /entry.
  static httplib::Client Client() {
    httplib::Client cli("127.0.0.1", server_->port());
    cli.set_read_timeout(10, 0);
    return cli;
  }

  // A login through POST "/auth"; answers the session id ("" when refused).
  static std::string Login(const std::string& passwd) {
    Json::Value body;
    body["user"] = "geologist";
    body["passwd"] = passwd;
    body["server"] = "db.local";
    body["database"] = "mine";
    auto res = Client().Post("/auth", Json::FastWriter().write(body), "application/json");
    // Answers "" when there is no response or a non-200 one, and the caller's ASSERT turns that
    // into a failure.
    if (!res || res->status != 200) return "";
    // The session id comes back in the Authorization response header and is sent as-is in later
    // requests.
    return res->get_header_value("Authorization");
  }

  static inline std::filesystem::path dir_;
  static inline lodegate::test::InProcessServer* server_ = nullptr;
};

// Each case fails at a different filter, which shows that an earlier filter answers before any
// later one looks at the request.
TEST_F(FilterChain, CommonFiltersRunInTheirListedOrder) {
  const std::string id = Login("secret");
  ASSERT_FALSE(id.empty());
  const httplib::Headers auth{{"Authorization", id}};
  struct Case {
    std::string path;
    httplib::Headers headers;
    bool json;
    int status;
  };
  const std::vector<Case> cases = {
      // no login: CommonFilter answers before the content type or the identifier is looked at
      {"/chain/not-a-guid", {}, false, 401},
      {"/chain/" + kGuid, {{"Authorization", kLowerGuid}}, true, 401},
      // logged in, no content type: redirected before the identifier is looked at
      {"/chain/not-a-guid", auth, false, 303},
      {"/chain/not-a-guid", auth, true, 200},  // no GUIDFilter prefix in this path
      {"/chain/x/table/not-a-guid", auth, true, 400},
      {"/chain/x/table/" + kGuid, auth, true, 200},
  };
  // JSON cases POST "{}" as application/json; the others are GETs without a content type, which
  // the content type filter answers with 303.
  for (const Case& c : cases) {
    auto cli = Client();
    auto res =
        c.json ? cli.Post(c.path.c_str(), c.headers, "{}", "application/json") : cli.Get(c.path.c_str(), c.headers);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.status == 401) {
      EXPECT_EQ(res->body, "");
    }
    // These headers are checked on every outcome, refusals and redirects included.
    EXPECT_EQ(res->get_header_value("server"), "Lodegate/2025.08.250.1062") << c.path;
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*") << c.path;
  }
}

// The refused login creates no session, so kLowerGuid in Authorization matches nothing active and
// CommonFilter answers 401.
TEST_F(FilterChain, CommonFilterRefusesAFailedLogin) {
  web::LogCapture log;
  auto refused =
      Client().Post("/auth", R"({"user":"u","passwd":"wrong","server":"s","database":"d"})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto res = Client().Get("/chain/x", {{"Authorization", kLowerGuid}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body, "");
  // The expected log text is matched exactly, including the space before the line break.
  EXPECT_TRUE(log.contains("[CommonFilter] Response 401: Unauthorized \nnot ActiveSession"));
}

TEST_F(FilterChain, ContentTypeFilterOutcomes) {
  struct Case {
    std::string contentType;  // "" sends none
    int status;
    std::string body;
  };
  // Builds the expected 405 body; the number appended to the message differs by content type, as
  // the cases below list it.
  auto refused = [](int code) {
    return Util::StyledJSON(Util::ErrorJSON("405", "Incorrect Content-Type " + std::to_string(code)));
  };
  // An empty content type sends a GET with no body. Matching is case-sensitive: "Application/JSON"
  // gets the same reply as an unknown type, while parameters after ";" are accepted.
  const std::vector<Case> cases = {
      {"", 303, ""},
      {"text/html", 303, ""},
      {"application/json", 200, "ok"},
      {"application/json; charset=utf-8", 200, "ok"},
      {"text/plain", 405, refused(2)},
      {"text/csv", 405, refused(8)},
      {"multipart/form-data; boundary=xyz", 405, refused(73)},
      {"application/x-unknown", 405, refused(74)},
      {"Application/JSON", 405, refused(74)},
  };
  for (const Case& c : cases) {
    auto cli = Client();
    httplib::Result res = c.contentType.empty() ? cli.Get("/ct") : cli.Post("/ct", "{}", c.contentType.c_str());
    ASSERT_TRUE(res) << c.contentType;
    EXPECT_EQ(res->status, c.status) << c.contentType;
    EXPECT_EQ(res->body, c.body) << c.contentType;
    if (c.status == 303) {
      // The redirect target is "/#" followed by the request path.
      EXPECT_EQ(res->get_header_value("Location"), "/#/ct");
    }
  }
}

TEST_F(FilterChain, GUIDFilterOutcomes) {
  struct Case {
    std::string path;
    int status;
    std::string badId;  // the identifier named in a 400 reply
  };
  // Segments after project, table, column, file and project/tech are checked. "new", "import",
  // "raw", "clear" and "item/3" pass. In the braced case the reported identifier is the first 36
  // characters of the segment, "{" plus 35 of kGuid's 36.
  const std::vector<Case> cases = {
      {"/guid/project/" + kGuid, 200, ""},
      {"/guid/project/" + kLowerGuid + "/clear", 200, ""},
      {"/guid/table/" + kGuid + "/column/" + kGuid + "/item/3", 200, ""},
      {"/guid/table/" + kGuid + "/column/new", 200, ""},
      {"/guid/table/" + kGuid + "/column/" + kGuid.substr(1), 400, kGuid.substr(1)},
      {"/guid/table/" + kGuid + "/column/bad-id", 400, "bad-id"},
      {"/guid/file/import", 200, ""},
      {"/guid/file/" + kGuid + "/raw", 200, ""},
      {"/guid/project/tech/" + kGuid, 200, ""},
      {"/guid/project/tech/42", 400, "42"},
      {"/guid/projects", 200, ""},
      {"/guid/table/{" + kGuid + "}", 400, "{" + kGuid.substr(0, 35)},
  };
  for (const Case& c : cases) {
    auto res = Client().Get(c.path.c_str());
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.status == 400) {
      EXPECT_EQ(res->body, Util::StyledJSON(Util::ErrorJSON("400", " ID doesn't fit GUID format:" + c.badId)));
    }
  }

  // Keeps only the log lines tagged by the identifier filter.
  auto guidLines = [](const web::LogCapture& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log.lines())
      if (line.find("[GUIDFilter]") != std::string::npos) lines.push_back(line);
    return lines;
  };
  web::LogCapture log;
  // A refused identifier logs two lines: the checked path starting at "/table/", then the 400
  // message naming "/column/". The accepted tech path below logs only the first kind.
  ASSERT_EQ(Client().Get(("/guid/table/" + kGuid + "/column/x").c_str())->status, 400);
  const auto lines = guidLines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[GUIDFilter] /table/" + kGuid), std::string::npos);
  EXPECT_NE(lines[1].find("[GUIDFilter] Response 400: Bad Request \n/column/ ID doesn't fit GUID format:x"),
            std::string::npos);

  web::LogCapture techLog;
  ASSERT_EQ(Client().Get(("/guid/project/tech/" + kGuid).c_str())->status, 200);
  EXPECT_EQ(guidLines(techLog).size(), 1u);
  EXPECT_TRUE(techLog.contains("[GUIDFilter] /project/tech/" + kGuid));
}

// The path would fail the identifier check, yet an OPTIONS request gets 200, and each filter logs
// that it let the method through.
TEST_F(FilterChain, OptionsPassesEveryCommonFilter) {
  web::LogCapture log;
  httplib::Request req;
  req.method = "OPTIONS";
  req.path = "/chain/x/table/not-a-guid";
  auto res = Client().send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(res->get_header_value("Allow").find("OPTIONS"), std::string::npos);
  for (const char* name : {"DebugFilter", "CommonFilter", "ContentTypeFilter", "GUIDFilter"})
    EXPECT_TRUE(log.contains(std::string("[") + name + "] HttpMethod::Options")) << name;
}

// The debug level is raised only around this request and then restored, so later tests log at the
// level they expect.
TEST_F(FilterChain, DebugFilterTracesTheTestName) {
  web::LogCapture log;
  web::Logger::LogLevel saved = web::Logger::logLevel();
  web::Logger::setLogLevel(web::Logger::kDebug);
  auto res = Client().Get("/debug", {{"debug", "Login works"}});
  web::Logger::setLogLevel(saved);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(log.contains("DEBUG [doFilter] [ TEST NAME Login works ]"));
}

// The first request is made only to get a session cookie. Both threaded requests send that cookie,
// so a value kept per session would show up as a wrong body here.
TEST_F(FilterChain, RequestEntriesBelongToTheirRequest) {
  // Two concurrent requests of one client under the same key each see their own value.
  auto first = Client().Get("/entry");
  ASSERT_TRUE(first);
  // Keeps only the "name=value" part before the first ';' of Set-Cookie.
  const std::string cookie =
      first->get_header_value("Set-Cookie").substr(0, first->get_header_value("Set-Cookie").find(';'));
  std::string bodies[2];
  std::thread a([&] { bodies[0] = Client().Get("/entry?probe=A", {{"Cookie", cookie}})->body; });
  std::thread b([&] { bodies[1] = Client().Get("/entry?probe=B", {{"Cookie", cookie}})->body; });
  a.join();
  b.join();
  EXPECT_EQ(bodies[0], "A");
  EXPECT_EQ(bodies[1], "B");

  // Clears the steps from the earlier requests so only this request's trace is compared.
  TakeTrace();
  auto ok = Client().Get("/entry?probe=C");
  ASSERT_TRUE(ok);
  // No "handler" step is expected because /entry answers through its own lambda, not Ok.
  EXPECT_EQ(TakeTrace(), (std::vector<std::string>{"probe-filter", "entry-until-chain-returns", "entry-removed"}));

  // A handler that throws: 500 with an empty body.
  auto failed = Client().Get("/entry/throw?probe=D");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "");
}

// A path with no route reaches the default handler, which still gets the common response headers
// and logs an error.
TEST_F(FilterChain, PathsWithoutARouteGetPageNotFound) {
  web::LogCapture log;
  auto res = Client().Get("/nothing");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "Page not found");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res->get_header_value("server"), "Lodegate/2025.08.250.1062");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_TRUE(log.contains("ERROR Page not found: /nothing"));
}

// Client text reaches the log escaped: a client never writes a line of its own.
TEST_F(FilterChain, ClientTextStaysOnItsLogLine) {
  // Three channels of client text: a path with an encoded line break, a user name containing a
  // newline, and a 1000-byte debug header.
  web::LogCapture log;
  ASSERT_TRUE(Client().Get("/nothing%0a20991231 00:00:00.000000 UTC 1 ERROR forged"));
  Json::Value body;
  body["user"] = "geo\nforged line";
  body["passwd"] = "wrong";
  body["server"] = "db.local";
  body["database"] = "mine";
  auto refused = Client().Post("/auth", Json::FastWriter().write(body), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto debug = Client().Get("/debug", {{"debug", std::string(1000, 't')}});
  ASSERT_TRUE(debug);

  // A newline appears as "\x0a", and the debug value is cut to 256 characters followed by its full
  // length in bytes.
  EXPECT_TRUE(log.contains("Page not found: /nothing\\x0a20991231 00:00:00.000000 UTC 1 ERROR forged"));
  EXPECT_TRUE(log.contains("for user \"geo\\x0aforged line\""));
  EXPECT_TRUE(log.contains("[ TEST NAME " + std::string(256, 't') + "... (1000 bytes) ]"));
  // No captured line may contain a raw newline followed by the forged text.
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("\n2099"), std::string::npos) << line;
    EXPECT_EQ(line.find("\nforged"), std::string::npos) << line;
  }
}

}  // namespace
