// The filter chain, OPTIONS through filters, the advice on every response, exceptions,
// request attributes and late replies.

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "test_util.h"

namespace webtest {

// Filters registered under full class names, as the server's are.
std::mutex g_traceMutex;
// Written by server threads and read by the test thread, so every access holds g_traceMutex.
std::vector<std::string> g_trace;

void Trace(std::string step) {
  std::lock_guard lock(g_traceMutex);
  g_trace.push_back(std::move(step));
}
// Returns the steps and leaves the trace empty in one locked step, so each test sees only its own
// steps.
std::vector<std::string> TakeTrace() {
  std::lock_guard lock(g_traceMutex);
  return std::exchange(g_trace, {});
}

// Records entry, stores an attribute under its own name, runs the rest of the chain, then erases
// the attribute and records exit. The traces below show the exit after "handler replied", so fccb
// returns only once a handler that replies at once has finished.
class TraceFilter : public web::HttpFilterBase {
 public:
  explicit TraceFilter(std::string name) : name_(std::move(name)) {}
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&&, web::FilterChainCallback&& fccb) override {
    Trace(name_ + ">");
    const web::AttributeKey<std::string> key(name_);
    req->attributes()->insert(key, name_ + "-value");
    fccb();
    req->attributes()->erase(key);
    Trace("<" + name_);
  }
  // Returns the name given at construction, which the fixture also uses as the registered name.
  const std::string& className() const override { return name_; }

 private:
  std::string name_;
};

class RejectFilter : public web::HttpFilterBase {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override {
    // OPTIONS and requests carrying "Authorization: ok" go on. Any other request gets a 401
    // through fcb, and fccb is never called, so later filters and the handler do not run.
    if (req->method() == web::Options || req->getHeader("Authorization") == "ok") return fccb();
    Trace("reject");
    fcb(TextReply("", web::k401Unauthorized));
  }
  const std::string& className() const override { return name_; }

 private:
  std::string name_ = "Test::RejectFilter";
};

// Registers itself under its full class name, without App::registerFilter.
class SelfRegisteredFilter : public web::HttpFilter<SelfRegisteredFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};
// Registered through the HttpFilter base under the name classTypeName gives, which the /self route
// uses.
void SelfRegisteredFilter::doFilter(const web::HttpRequestPtr&, web::FilterCallback&&,
                                    web::FilterChainCallback&& fccb) {
  Trace("self");
  fccb();
}

// Keeps an object in the request's attributes; the test watches it go away.
std::weak_ptr<int> g_tracked;
// The weak pointer lets the test see when the last owner of the held object is gone, after the
// request ends by an exception.
class HoldFilter : public web::HttpFilterBase {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&&, web::FilterChainCallback&& fccb) override {
    auto object = std::make_shared<int>(42);
    g_tracked = object;
    const web::AttributeKey<std::shared_ptr<int>> key("held");
    req->attributes()->insert(key, object);
    fccb();
    req->attributes()->erase(key);
  }
  const std::string& className() const override { return name_; }

 private:
  std::string name_ = "Test::HoldFilter";
};

// Goes on with the chain later, on the worker pool, as the login check does for a request
// that waited for an earlier one of its login.
class LaterFilter : public web::HttpFilterBase {
 public:
  explicit LaterFilter(web::App& app) : app_(app) {}
  void doFilter(const web::HttpRequestPtr&, web::FilterCallback&&, web::FilterChainCallback&& fccb) override {
    // fccb is moved into a worker job, so doFilter returns before the later filters and the
    // handler run on a worker thread. An exception thrown there must be answered on that thread.
    app_.runOnWorkers([fccb = std::move(fccb)] { fccb(); });
  }
  const std::string& className() const override { return name_; }

 private:
  web::App& app_;
  std::string name_ = "Test::LaterFilter";
};

class ThrowFilter : public web::HttpFilterBase {
 public:
  // Throws before either callback is called, so the framework itself must produce the reply.
  void doFilter(const web::HttpRequestPtr&, web::FilterCallback&&, web::FilterChainCallback&&) override {
    throw std::runtime_error("filter failed");
  }
  const std::string& className() const override { return name_; }

 private:
  std::string name_ = "Test::ThrowFilter";
};

}  // namespace webtest

namespace {

using namespace webtest;
using web::HttpRequestPtr;
using web::ResponseCallback;

// One App and TestServer serve every test in the suite. The server is deleted before the App, so
// it stops before the App it serves, and which LaterFilter references, goes away.
class FilterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = new web::App;
    web::App& app = *app_;
    app.registerFilter("Test::First", std::make_shared<TraceFilter>("Test::First"));
    app.registerFilter("Test::Second", std::make_shared<TraceFilter>("Test::Second"));
    app.registerFilter("Test::RejectFilter", std::make_shared<RejectFilter>());
    app.registerFilter("Test::HoldFilter", std::make_shared<HoldFilter>());
    app.registerFilter("Test::ThrowFilter", std::make_shared<ThrowFilter>());
    app.registerFilter("Test::LaterFilter", std::make_shared<LaterFilter>(app));

    // Reads the attributes both TraceFilters inserted before calling fccb, proving they are
    // visible to the handler.
    app.registerHandler("/chain/{ID}",
                        [](const HttpRequestPtr& req, ResponseCallback&& cb, const std::string& id) {
                          Trace("handler " + id + " " +
                                req->attributes()->get(web::AttributeKey<std::string>("Test::First")) + " " +
                                req->attributes()->get(web::AttributeKey<std::string>("Test::Second")));
                          cb(TextReply("chained"));
                          Trace("handler replied");
                        },
                        {web::Get, web::Options, "Test::First", "Test::Second"});
    app.registerHandler("/guarded",
                        [](const HttpRequestPtr&, ResponseCallback&& cb) {
                          Trace("handler");
                          cb(TextReply("in"));
                        },
                        {web::Get, web::Options, "Test::First", "Test::RejectFilter", "Test::Second"});
    app.registerHandler("/self", [](const HttpRequestPtr&, ResponseCallback&& cb) { cb(TextReply("self")); },
                        {web::Get, "webtest::SelfRegisteredFilter"});
    app.registerHandler("/boom",
                        [](const HttpRequestPtr&, ResponseCallback&&) -> void { throw std::runtime_error("kaboom"); },
                        {web::Get, "Test::HoldFilter"});
    app.registerHandler("/later-boom",
                        [](const HttpRequestPtr&, ResponseCallback&&) -> void { throw std::runtime_error("later"); },
                        {web::Get, "Test::LaterFilter", "Test::HoldFilter"});
    app.registerHandler("/filter-boom", [](const HttpRequestPtr&, ResponseCallback&& cb) { cb(TextReply("never")); },
                        {web::Get, "Test::ThrowFilter"});
    app.registerHandler("/late",
                        [](const HttpRequestPtr&, ResponseCallback&& cb) {
                          // cb is moved into a detached thread that replies 50 ms later, after the
                          // handler has returned.
                          std::thread([cb = std::move(cb)] {
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                            cb(TextReply("late"));
                          }).detach();
                        },
                        {web::Get});
    app.registerHandler("/twice",
                        [](const HttpRequestPtr&, ResponseCallback&& cb) {
                          cb(TextReply("first"));
                          cb(TextReply("second"));
                        },
                        {web::Get});
    // POST only, with the 1K body limit set below, so a 2000-byte body is refused 413.
    app.registerHandler("/small", [](const HttpRequestPtr&, ResponseCallback&& cb) { cb(TextReply("ok")); },
                        {web::Post});
    // Runs on every response; the test for it checks that "server" then appears exactly once.
    app.registerPostHandlingAdvice([](const HttpRequestPtr&, const web::HttpResponsePtr& resp) {
      resp->addHeader("Access-Control-Allow-Origin", "*");
      resp->addHeader("server", "Lodegate/test");
    });
    app.setDefaultHandler(
        [](const HttpRequestPtr&, ResponseCallback&& cb) { cb(TextReply("Page not found", web::k404NotFound)); });
    Json::Value config;
    config["app"]["client_max_body_size"] = "1K";
    server_ = new web::testing::TestServer(config, app);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete app_;
  }
  // Clears steps left by earlier tests, including exit steps that may have come after their reply.
  void SetUp() override { TakeTrace(); }

  static web::App* app_;
  static web::testing::TestServer* server_;
};
web::App* FilterTest::app_ = nullptr;
web::testing::TestServer* FilterTest::server_ = nullptr;

TEST_F(FilterTest, FiltersRunInOrderAndCodeAfterTheChainRunsAfterTheHandler) {
  auto client = Client(*server_);
  auto res = client.Get("/chain/7");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "chained");
  EXPECT_EQ(TakeTrace(),
            (std::vector<std::string>{"Test::First>", "Test::Second>", "handler 7 Test::First-value Test::Second-value",
                                      "handler replied", "<Test::Second", "<Test::First"}));
}

TEST_F(FilterTest, RejectingFilterEndsTheChain) {
  auto client = Client(*server_);
  auto res = client.Get("/guarded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  // Second never runs once RejectFilter replies, yet First's code after fccb still records its
  // exit.
  EXPECT_EQ(TakeTrace(), (std::vector<std::string>{"Test::First>", "reject", "<Test::First"}));

  res = client.Get("/guarded", {{"Authorization", "ok"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(TakeTrace(),
            (std::vector<std::string>{"Test::First>", "Test::Second>", "handler", "<Test::Second", "<Test::First"}));
}

TEST_F(FilterTest, OptionsRunsTheFiltersThenTheFrameworkAnswers) {
  auto client = Client(*server_);
  auto res = client.Options("/guarded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The route is registered with Get and Options, and the reply lists HEAD as well.
  EXPECT_EQ(res->get_header_value("Allow"), "OPTIONS,GET,HEAD");
  EXPECT_EQ(TakeTrace(), (std::vector<std::string>{"Test::First>", "Test::Second>", "<Test::Second",
                                                   "<Test::First"}));  // no handler
}

TEST_F(FilterTest, SelfRegisteredFilterIsFoundByItsClassName) {
  EXPECT_EQ(SelfRegisteredFilter::classTypeName(), "webtest::SelfRegisteredFilter");
  auto client = Client(*server_);
  auto res = client.Get("/self");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "self");
  EXPECT_EQ(TakeTrace(), std::vector<std::string>{"self"});
}

TEST_F(FilterTest, ExceptionsAreLoggedAndAnswered500WithoutLeftovers) {
  web::LogCapture log;
  auto client = Client(*server_);
  auto res = client.Get("/boom");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  EXPECT_TRUE(log.contains(" ERROR Unhandled exception in /boom, what(): kaboom - "));
  // Polls because the held object may be freed only after the 500 has been sent.
  EXPECT_TRUE(Eventually([] { return g_tracked.expired(); }));

  // The same from a chain a filter went on with on the worker pool: answered there, the
  // process goes on.
  res = client.Get("/later-boom");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_TRUE(log.contains("Unhandled exception in /later-boom, what(): later"));
  EXPECT_TRUE(Eventually([] { return g_tracked.expired(); }));

  res = client.Get("/filter-boom");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_TRUE(log.contains("Unhandled exception in /filter-boom, what(): filter failed"));
}

// A job on the worker pool that throws is logged; the pool goes on with the next one.
TEST_F(FilterTest, AJobThatThrowsLeavesTheWorkerPoolRunning) {
  web::LogCapture log;
  // The first job throws; the second fulfils the promise, which proves a worker still takes jobs
  // afterwards.
  app_->runOnWorkers([] { throw std::runtime_error("job failed"); });
  std::promise<void> ran;
  app_->runOnWorkers([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(Eventually([&] { return log.contains("A job on the worker pool failed: job failed"); }));
}

// Each case reaches a different producer of the reply, and all must carry the advice headers: a
// 405 for a method the route lacks, and a 403 for OPTIONS on a route registered without Options.
TEST_F(FilterTest, AdviceHeadersAreOnEveryResponse) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
  } cases[] = {
      {"GET", "/chain/1", "", 200},  // handler
      {"GET", "/guarded", "", 401},  // filter rejection
      {"OPTIONS", "/guarded", "", 200},  // framework OPTIONS reply
      {"POST", "/guarded", "", 405},  // static route, other method
      {"OPTIONS", "/self", "", 403},  // static route without Options
      {"GET", "/nowhere", "", 404},  // default handler
      {"GET", "/boom", "", 500},  // exception
      {"POST", "/small", std::string(2000, 'x'), 413},  // body over the limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto client = Client(*server_);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.body = c.body;
    // A Content-Type is sent only with a body.
    if (!c.body.empty()) req.set_header("Content-Type", "text/plain");
    auto res = client.send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(HeaderCount(*res, "server"), 1u);
    EXPECT_EQ(res->get_header_value("server"), "Lodegate/test");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(HeaderCount(*res, "Set-Cookie"), 0u);  // nothing stored: no session kept, no cookie
  }
}

TEST_F(FilterTest, HandlerMayReplyFromAnotherThread) {
  auto client = Client(*server_);
  // Keep-alive sends the three requests over one connection, so each late reply must leave it
  // usable for the next.
  client.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get("/late");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "late");
  }
}

TEST_F(FilterTest, OnlyTheFirstReplyCounts) {
  web::LogCapture log;
  auto client = Client(*server_);
  auto res = client.Get("/twice");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "first");
  // The response keeps the first reply, and the dropped second one is logged with the path.
  EXPECT_TRUE(log.contains("A second reply to /twice was dropped"));
}

TEST(FilterSetup, UnknownFilterNameStopsTheStart) {
  web::App app;
  app.registerHandler("/x", [](const HttpRequestPtr&, ResponseCallback&&) {},
                      {web::Get, "Components::Common::Filter::NoSuchFilter"});
  try {
    // An unknown filter name must make the TestServer constructor throw a runtime_error whose
    // message names the filter; FAIL runs only if it was constructed.
    web::testing::TestServer server(Json::Value(Json::objectValue), app);
    FAIL() << "the server started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Components::Common::Filter::NoSuchFilter"), std::string::npos);
  }
}

}  // namespace
