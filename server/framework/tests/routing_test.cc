// Route matching over real HTTP: static before regex, case, placeholders, parameters,
// 404/405/403 rules, HEAD, OPTIONS and query decoding.

#include <gtest/gtest.h>

#include "lode/regex.h"
#include "router.h"
#include "test_util.h"

namespace {

using web::HttpRequestPtr;
using web::ResponseCallback;
using webtest::TextReply;

// The routes are registered once and a single server is shared by every test in the suite.
// SetUpTestSuite creates the app and server on the heap, and TearDownTestSuite deletes the server
// before the app it was built with.
class RoutingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = new web::App;
    web::App& app = *app_;
    // Wraps a fixed body in a handler that ignores the request.
    auto fixed = [](std::string body) {
      return [body](const HttpRequestPtr&, ResponseCallback&& cb) { cb(TextReply(body)); };
    };
    app.registerHandler("/projects", fixed("projects"), {web::Get, web::Options});
    app.registerHandler("/projects/newproject", fixed("newproject"), {web::Post});
    // Each {PID}-style placeholder arrives as one extra string argument, in pattern order.
    app.registerHandler("/project/{PID}",
                        [](const HttpRequestPtr& req, ResponseCallback&& cb, const std::string& pid) {
                          cb(TextReply(std::string(req->methodString()) + " project:" + pid));
                        },
                        {web::Get, web::Put, web::Delete, web::Options});
    // Placeholders and a raw group can be mixed. The group is passed as an int, and the table
    // expects 99999999999, which is too large for an int, to give a 500.
    app.registerHandler("/project/{PID}/column/{CID}/item/([0-9]+)",
                        [](const HttpRequestPtr&, ResponseCallback&& cb, std::string pid, std::string cid, int n) {
                          cb(TextReply("item:" + pid + ":" + cid + ":" + std::to_string(n)));
                        },
                        {web::Get});
    app.registerHandler("/table/{TID}/data/(bycol|byrow|byarray|byobj|byarrayobj)$",
                        [](const HttpRequestPtr&, ResponseCallback&& cb, std::string tid, std::string layout) {
                          cb(TextReply("data:" + tid + ":" + layout));
                        },
                        {web::Get});
    // This shares its prefix with the route above. "42" fails that route's alternation and is
    // routed here, while "xyz" fails both and gets a 404.
    app.registerHandler("/table/{TID}/data/([0-9]+)",
                        [](const HttpRequestPtr&, ResponseCallback&& cb, std::string tid, int row) {
                          cb(TextReply("row:" + tid + ":" + std::to_string(row)));
                        },
                        {web::Get});
    app.registerHandler(
        "/file/{FID}",
        [](const HttpRequestPtr&, ResponseCallback&& cb, std::string fid) { cb(TextReply("file:" + fid)); },
        {web::Get, web::Delete});
    // Braces around a group make it a plain placeholder: the table expects "xyz" to match,
    // although it is not in the list.
    app.registerHandler("/file/{FID}/raw/{(bycol|byrow|byarray|byobj|byarrayobj)}",
                        [](const HttpRequestPtr&, ResponseCallback&& cb, std::string fid, std::string layout) {
                          cb(TextReply("raw:" + fid + ":" + layout));
                        },
                        {web::Get});
    // Registered after /file/{FID}, yet the static route wins: POST reaches it, and GET gets a 405
    // instead of falling back to the placeholder.
    app.registerHandler("/file/import", fixed("import"), {web::Post, web::Options});
    // "." is a regex character in a pattern with groups: it matches any character.
    app.registerHandler("/v1.0/{ID}",
                        [](const HttpRequestPtr&, ResponseCallback&& cb, std::string id) { cb(TextReply("v:" + id)); },
                        {web::Get});
    // One path, three registrations: the methods add up.
    app.registerHandler("/auth", fixed("auth-get"), {web::Get, web::Options});
    // Registrations on one path add their methods together. Each method is dispatched to the
    // handler it was registered with.
    app.registerHandler("/auth", fixed("auth-post"), {web::Post, web::Options});
    app.registerHandler("/auth", fixed("auth-delete"), {web::Delete, web::Options});
    app.registerHandler("/echo",
                        [](const HttpRequestPtr& req, ResponseCallback&& cb) {
                          // Replies with the decoded path, the last value of a, b with '+' and %21
                          // decoded, and how many c keys exist. A bare "c" with no value still
                          // counts as 1.
                          cb(TextReply(req->path() + "|" + req->getParameter("a") + "|" + req->getParameter("b") + "|" +
                                       std::to_string(req->getParameters().count("c"))));
                        },
                        {web::Get});
    // Used when no route matches. The table also shows it for a regex route asked with a method it
    // lacks, while a static route with the wrong method gets an empty 405.
    app.setDefaultHandler([](const HttpRequestPtr& req, ResponseCallback&& cb) {
      cb(TextReply("Page not found: " + req->path(), web::k404NotFound));
    });
    server_ = new web::testing::TestServer(Json::Value(Json::objectValue), app);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete app_;
  }

  static web::App* app_;
  static web::testing::TestServer* server_;
};
web::App* RoutingTest::app_ = nullptr;
web::testing::TestServer* RoutingTest::server_ = nullptr;

// body must match exactly. It is empty for the 405, 403 and 500 replies.
struct RouteCase {
  const char* method;
  const char* path;
  int status;
  const char* body;
};

TEST_F(RoutingTest, MatchesRoutesAsTheTableSays) {
  const RouteCase cases[] = {
      {"GET", "/projects", 200, "projects"},
      {"GET", "/PROJECTS", 200, "projects"},  // static routes ignore case
      {"POST", "/projects", 405, ""},  // static route, other method
      {"POST", "/projects/newproject", 200, "newproject"},
      {"GET", "/project/ABC", 200, "GET project:ABC"},
      {"DELETE", "/project/ABC", 200, "DELETE project:ABC"},
      {"GET", "/PROJECT/abc", 200, "GET project:abc"},  // regex routes ignore case too
      {"GET", "/project/a%20b", 200, "GET project:a b"},  // decoded before matching
      {"GET", "/project/a%2Fb", 404, "Page not found: /project/a/b"},
      {"POST", "/project/ABC", 404, "Page not found: /project/ABC"},  // regex route, other method
      {"GET", "/project/P/column/C/item/7", 200, "item:P:C:7"},
      {"GET", "/table/T/data/bycol", 200, "data:T:bycol"},
      {"GET", "/table/T/data/BYROW", 200, "data:T:BYROW"},
      {"GET", "/table/T/data/xyz", 404, "Page not found: /table/T/data/xyz"},
      {"GET", "/table/T/data/42", 200, "row:T:42"},
      {"GET", "/table/T/data/99999999999", 500, ""},  // beyond int32
      {"GET", "/file/F1", 200, "file:F1"},
      {"POST", "/file/import", 200, "import"},  // not shadowed by /file/{FID}
      {"GET", "/file/import", 405, ""},  // the static route wins, without GET
      {"GET", "/file/F1/raw/xyz", 200, "raw:F1:xyz"},  // braces: content ignored
      {"GET", "/auth", 200, "auth-get"},
      {"POST", "/auth", 200, "auth-post"},
      {"DELETE", "/auth", 200, "auth-delete"},
      {"PUT", "/auth", 405, ""},
      {"GET", "/nothing", 404, "Page not found: /nothing"},
      {"GET", "/echo?a=1&b=x+y%21&a=2&c", 200, "/echo|2|x y!|1"},  // last value wins
      {"OPTIONS", "/projects/newproject", 403, ""},  // static route without Options
      {"OPTIONS", "/file/F1", 404, "Page not found: /file/F1"},  // regex route without Options
      {"GET", "/v1.0/7", 200, "v:7"},
      {"GET", "/v1x0/7", 200, "v:7"},
  };
  auto client = webtest::Client(*server_);
  // Without this, the client would re-encode "%" and the spaces. %2F is decoded to '/' before
  // matching, so /project/a%2Fb no longer fits the one-segment placeholder.
  client.set_url_encode(false);  // the paths above are sent as written
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = client.send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
}

// std::regex would overflow the I/O thread's stack on such a path.
TEST_F(RoutingTest, VeryLongPathIsNotFoundAndTheServerGoesOn) {
  auto client = webtest::Client(*server_);
  // A 12000-byte segment. The server must answer 404 through the default handler and then serve
  // the next request.
  const std::string path = "/file/" + std::string(12000, 'a') + "/raw/x";
  auto res = client.Get(path);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "Page not found: " + path);
  auto again = client.Get("/projects");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "projects");
}

// HEAD goes to the GET handler. The body is dropped, but Content-Length still gives the GET body's
// size, 8 bytes for "projects".
TEST_F(RoutingTest, HeadIsServedByGetWithoutBody) {
  auto client = webtest::Client(*server_);
  auto res = client.Head("/projects");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->get_header_value("Content-Length"), "8");
}

// Allow lists OPTIONS, then the registered methods, with HEAD after GET. /file/import has no GET,
// so it gets no HEAD. Access-Control-Allow-Methods repeats Allow, and the Origin and requested
// headers are echoed back.
TEST_F(RoutingTest, OptionsListsTheMethodsRegisteredWithOptions) {
  struct Case {
    const char* path;
    const char* allow;
  } cases[] = {
      {"/auth", "OPTIONS,GET,HEAD,POST,DELETE"},
      {"/project/X", "OPTIONS,GET,HEAD,PUT,DELETE"},
      {"/file/import", "OPTIONS,POST"},
  };
  auto client = webtest::Client(*server_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    httplib::Headers headers = {{"Origin", "http://front.example"},
                                {"Access-Control-Request-Headers", "authorization, content-type"}};
    auto res = client.Options(c.path, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->get_header_value("Allow"), c.allow);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), c.allow);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://front.example");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "authorization, content-type");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  // Without an Origin header the reply allows "*" and sends no Access-Control-Allow-Headers.
  auto res = client.Options("/auth");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Headers"));
}

// Patterns of plain text and whole-segment placeholders are matched without their regex:
// every path is routed as the regex "{...}" -> "([^/]*)" (case ignored) matches it.
TEST(RoutingSetup, SegmentPatternsMatchAsTheirRegexes) {
  const std::vector<std::string> patterns = {
      "/project/{PID}",
      "/project/{PID}/column/{CID}",
      "/table/{TID}/column/{CID}/item/{IID}",
      "/table/{TID}/",
      "/a/{X}b",  // a group followed by text: the regex decides
      "/v1.0/{ID}",
      "/file/{FID}/raw/{(bycol|byrow)}",
      "/q/{X}/{Y}",
  };
  const std::vector<std::string> paths = {
      "/project/ABC",
      "/PROJECT/abc",
      "/project/",
      "/project",
      "/project/A/B",
      "/project/A/",
      "/projects/A",
      "/project/A/column/B",
      "/Project/A/COLUMN/",
      "/project/A/column/B/",
      "/project//column/B",
      "/table/T/column/C/item/7",
      "/table/T/column/C/item",
      "/table/T/",
      "/table/T",
      "/table//",
      "/a/xb",
      "/a/b",
      "/a/x/b",
      "/v1.0/7",
      "/v1x0/7",
      "/file/F/raw/bycol",
      "/file/F/raw/x/y",
      "/q//",
      "/q/a/b",
      "/q/a/b/c",
      "/project/\xd0\x90",
      "/pr\xc3\xb6ject/A",
      "/project/a b\n",
  };
  for (const auto& pattern : patterns) {
    web::detail::Router router;
    router.add(pattern, [](const web::HttpRequestPtr&, web::ResponseCallback&&, std::vector<std::string>&&) {},
               {web::Get});
    std::string regexText;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] != '{') {
        regexText += pattern[i];
        continue;
      }
      regexText += "([^/]*)";
      // i moves to the closing brace, and the loop's ++i steps past it.
      i = pattern.find('}', i);
    }
    const std::regex regex(regexText, std::regex::ECMAScript | std::regex::icase);
    for (const auto& path : paths) {
      SCOPED_TRACE(pattern + " " + path);
      std::smatch groups;
      const bool expected = std::regex_match(path, groups, regex);
      const web::detail::RouteMatch match = router.route(web::Get, path);
      // A route is found exactly when the reference regex matches, and otherwise the result is
      // kNotFound.
      ASSERT_EQ(match.kind, expected ? web::detail::RouteMatch::kHandler : web::detail::RouteMatch::kNotFound);
      if (!expected) continue;
      // groups[0] is the whole match, so the number of parameters is one less than the number of
      // groups.
      ASSERT_EQ(match.params.size(), groups.size() - 1);
      for (std::size_t i = 1; i < groups.size(); ++i) EXPECT_EQ(match.params[i - 1], groups[i].str());
    }
  }
}

// An unbalanced parenthesis must throw when the handler is registered, not when the first request
// arrives.
TEST(RoutingSetup, InvalidPatternIsRefusedAtRegistration) {
  web::App app;
  EXPECT_THROW(app.registerHandler("/x/([0-9]+", [](const HttpRequestPtr&, ResponseCallback&&) {}, {web::Get}),
               std::invalid_argument);
}

// The media type before ';' is compared exactly and case-sensitively, and any parameters are
// ignored. An empty header gives CT_NONE and an unknown type gives CT_CUSTOM. The asserts at the
// end pin three numeric codes, so a reordered enum is caught.
TEST(ContentTypeCodes, RequestHeadersMapToTheirCodes) {
  struct Case {
    const char* header;
    web::ContentType code;
  } cases[] = {
      {"", web::CT_NONE},
      {"application/json", web::CT_APPLICATION_JSON},
      {"application/json; charset=utf-8", web::CT_APPLICATION_JSON},
      {"Application/JSON", web::CT_CUSTOM},  // exact, case-sensitive
      {"text/plain", web::CT_TEXT_PLAIN},
      {"text/html;charset=utf-8", web::CT_TEXT_HTML},
      {"application/x-www-form-urlencoded", web::CT_APPLICATION_X_FORM},
      {"text/csv", web::CT_TEXT_CSV},
      {"text/xml", web::CT_TEXT_XML},
      {"application/octet-stream", web::CT_APPLICATION_OCTET_STREAM},
      {"multipart/form-data; boundary=abc", web::CT_MULTIPART_FORM_DATA},
      {"image/png", web::CT_CUSTOM},
  };
  for (const auto& c : cases) EXPECT_EQ(web::ParseContentType(c.header), c.code) << c.header;
  EXPECT_EQ(static_cast<int>(web::CT_TEXT_CSV), 8);
  EXPECT_EQ(static_cast<int>(web::CT_MULTIPART_FORM_DATA), 73);
  EXPECT_EQ(static_cast<int>(web::CT_CUSTOM), 74);
}

}  // namespace
