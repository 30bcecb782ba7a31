// Framework sessions: cookie, server-chosen ids, idle timeout, store semantics.

#include <gtest/gtest.h>

#include "lode/regex.h"
#include <set>

#include "session_manager.h"
#include "test_util.h"

namespace {

using web::HttpRequestPtr;
using web::ResponseCallback;
using webtest::TextReply;

// The pattern must match the whole Set-Cookie value: a lowercase version-4 UUID (third group
// starting with 4, fourth with 8, 9, a or b), then exactly "Path=/; HttpOnly", so any extra
// attribute such as Max-Age makes it fail.
const std::regex kCookie(
    "JSESSIONID=([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}); Path=/; HttpOnly");

// An empty result stands for "no usable cookie", whether the header is absent or differs from
// kCookie in any way.
std::string CookieId(const httplib::Response& res) {
  std::smatch m;
  std::string header = res.get_header_value("Set-Cookie");
  return std::regex_match(header, m, kCookie) ? m[1].str() : std::string();
}

class SessionTest : public ::testing::Test {
 protected:
  // Handlers are only registered here; Start builds the TestServer from app_, so each fixture test
  // calls Start before sending requests.
  void SetUp() override {
    app_.registerHandler(
        "/id", [](const HttpRequestPtr& req, ResponseCallback&& cb) { cb(TextReply(req->session()->sessionId())); },
        {web::Get});
    // A login of sorts: stores something, so the session is kept.
    app_.registerHandler("/remember",
                         [](const HttpRequestPtr& req, ResponseCallback&& cb) {
                           // Storing an attribute is what makes the session kept, so this route is
                           // the one that draws a Set-Cookie.
                           req->session()->insert(web::AttributeKey<int>("remembered"), 1);
                           cb(TextReply(req->session()->sessionId()));
                         },
                         {web::Post});
    app_.registerHandler("/store/{value}",
                         [](const HttpRequestPtr& req, ResponseCallback&& cb, std::string value) {
                           const web::AttributeKey<std::string> key("key");
                           // Session::insert leaves an existing value alone, so a second PUT on
                           // the same session still answers the first value.
                           req->session()->insert(key, value);  // keeps an earlier value
                           cb(TextReply(req->session()->get(key)));
                         },
                         {web::Put});
  }
  // Each call uses a new client, and the Cookie header is sent only when a value is given, so the
  // default request carries no session at all.
  httplib::Result Get(const std::string& path, const std::string& cookie = "") {
    auto client = webtest::Client(*server_);
    httplib::Headers headers;
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    return client.Get(path, headers);
  }
  httplib::Result Remember(const std::string& cookie = "") {
    auto client = webtest::Client(*server_);
    httplib::Headers headers;
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    return client.Post("/remember", headers, "", "text/plain");
  }
  // Tests pass their settings under config["app"]; the default is an empty object.
  void Start(const Json::Value& config = Json::Value(Json::objectValue)) {
    server_ = std::make_unique<web::testing::TestServer>(config, app_);
  }

  web::App app_;
  std::unique_ptr<web::testing::TestServer> server_;
};

TEST_F(SessionTest, NewClientGetsAServerChosenLowerCaseUuid) {
  Start();
  auto res = Remember();
  ASSERT_TRUE(res);
  std::string id = CookieId(*res);
  ASSERT_FALSE(id.empty()) << res->get_header_value("Set-Cookie");
  EXPECT_EQ(res->body, id);

  // The cookie brings the same session back, without a new Set-Cookie.
  res = Get("/id", "JSESSIONID=" + id);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, id);
  EXPECT_FALSE(res->has_header("Set-Cookie"));
}

TEST_F(SessionTest, RequestsThatStoreNothingLeaveNoSession) {
  Start();
  // "/nothing-here" has no handler, so it covers a request that ends in a 404 rather than in a
  // session-reading handler.
  for (const char* path : {"/id", "/nothing-here"}) {
    SCOPED_TRACE(path);
    auto res = Get(path);
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->has_header("Set-Cookie"));
  }
  // The id a request saw names no session afterwards.
  auto first = Get("/id");
  ASSERT_TRUE(first);
  // The id from the first request was never kept, so sending it back yields a different, new id.
  auto again = Get("/id", "JSESSIONID=" + first->body);
  ASSERT_TRUE(again);
  EXPECT_NE(again->body, first->body);
  // Storing keeps the very session the request had.
  auto kept = Remember("JSESSIONID=" + first->body);
  ASSERT_TRUE(kept);
  EXPECT_EQ(CookieId(*kept), kept->body);
  auto found = Get("/id", "JSESSIONID=" + kept->body);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->body, kept->body);
}

TEST_F(SessionTest, UnknownCookieValueGetsAFreshIdNeverTheClients) {
  Start();
  // A value that is no UUID, a well-formed version-4 UUID the server never issued, and an empty
  // value; each must be replaced by a server-made id.
  for (std::string chosen : {"attacker-chosen", "11111111-2222-4333-8444-555555555555", ""}) {
    SCOPED_TRACE(chosen);
    auto res = Remember("JSESSIONID=" + chosen);
    ASSERT_TRUE(res);
    std::string id = CookieId(*res);
    ASSERT_FALSE(id.empty());
    EXPECT_NE(id, chosen);
    EXPECT_EQ(res->body, id);
  }
}

TEST_F(SessionTest, StoreKeepsTheFirstValueAcrossRequests) {
  Start();
  auto client = webtest::Client(*server_);
  auto res = client.Put("/store/first");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "first");
  std::string cookie = "JSESSIONID=" + CookieId(*res);
  res = client.Put("/store/second", {{"Cookie", cookie}}, "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "first");
}

TEST_F(SessionTest, IdleSessionsExpire) {
  Json::Value config;
  // A one-second idle timeout; the 2100 ms sleep below passes it with room to spare, while the
  // lookup right after creation comes well within it.
  config["app"]["session_timeout"] = 1;
  Start(config);
  auto res = Remember();
  ASSERT_TRUE(res);
  std::string id = CookieId(*res);
  res = Get("/id", "JSESSIONID=" + id);  // in use: kept
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, id);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  res = Get("/id", "JSESSIONID=" + id);
  ASSERT_TRUE(res);
  EXPECT_NE(res->body, id);
}

TEST_F(SessionTest, CookieCarriesConfiguredSameSiteAndMaxAge) {
  Json::Value config;
  config["app"]["session_same_site"] = "Lax";
  config["app"]["session_max_age"] = 3600;
  Start(config);
  auto res = Remember();
  ASSERT_TRUE(res);
  // With Max-Age and SameSite appended, kCookie no longer matches, so the whole header is
  // compared, Max-Age coming before SameSite.
  EXPECT_EQ(res->get_header_value("Set-Cookie"),
            "JSESSIONID=" + res->body + "; Path=/; HttpOnly; Max-Age=3600; SameSite=Lax");
}

// The value's type travels with its key: storing or reading another type does not compile.
template <class Store, class Key, class Value>
concept CanStore = requires(Store& store, const Key& key, Value value) {
  // The concept holds only when this call compiles for the given store, key and value types.
  store.insert(key, value);
};
// const char* converts to the key's std::string value type, so this insert is accepted.
static_assert(CanStore<web::Attributes, web::AttributeKey<std::string>, const char*>);
static_assert(!CanStore<web::Attributes, web::AttributeKey<int>, std::string>);
static_assert(!CanStore<web::Session, web::AttributeKey<std::shared_ptr<int>>, std::shared_ptr<long>>);
// get yields the key's value type itself, here double.
static_assert(std::is_same_v<decltype(std::declval<web::Attributes&>().get(web::AttributeKey<double>("x"))), double>);

TEST(SessionStore, InsertKeepsTypedGetChecksTheType) {
  web::Session session("id");
  const web::AttributeKey<int> n("n");
  session.insert(n, 1);
  // Contrast with AttributesReplace, where a second insert on Attributes overwrites.
  session.insert(n, 2);  // ignored
  EXPECT_EQ(session.get(n), 1);
  EXPECT_TRUE(session.find(n));

  // Another key of the same name but another type names the same entry, and finds no value.
  web::LogCapture log;
  // Reading with a key of the wrong type returns a default-constructed value and logs an error.
  EXPECT_EQ(session.get(web::AttributeKey<std::string>("n")), "");
  EXPECT_TRUE(log.contains(" ERROR Bad type - "));
  log.clear();
  // A missing key also gives a default value, 0 here, but logs nothing.
  EXPECT_EQ(session.get(web::AttributeKey<long>("missing")), 0);
  EXPECT_FALSE(log.contains("Bad type"));  // a missing key is not a type error

  session.erase(n);
  EXPECT_FALSE(session.find(n));
  auto shared = std::make_shared<int>(5);
  const web::AttributeKey<std::shared_ptr<int>> p("p");
  session.insert(p, shared);
  EXPECT_EQ(session.get(p), shared);
}

TEST(SessionStore, AttributesReplace) {
  web::Attributes attributes;
  const web::AttributeKey<std::string> k("k");
  attributes.insert(k, "a");
  attributes.insert(k, "b");
  EXPECT_EQ(attributes.get(k), "b");
  // getOptional with a mismatched type gives std::nullopt instead of a default value.
  EXPECT_EQ(attributes.getOptional(web::AttributeKey<int>("k")), std::nullopt);
  attributes.clear();
  EXPECT_EQ(attributes.size(), 0u);
}

TEST(SessionManager, ManySessionsStayDistinctAndOnlyStoredOnesAreKept) {
  web::detail::SessionManager manager;
  std::set<std::string> ids;
  std::string kept, dropped;
  const web::AttributeKey<int> key("k");
  for (int i = 0; i < 1000; ++i) {
    auto [session, isNew] = manager.findOrCreate("");
    EXPECT_TRUE(isNew);
    EXPECT_FALSE(session->isKept());
    // Odd i (1, 3, …, 999) store a value, giving 500 kept sessions; the loop ends with kept from i
    // = 999 and dropped from i = 998.
    if (i % 2) {
      session->insert(key, i);
      EXPECT_TRUE(session->isKept());
      kept = session->sessionId();
    } else {
      dropped = session->sessionId();
    }
    ids.insert(session->sessionId());
  }
  // All 1000 ids differ, including those never kept.
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(manager.size(), 500u);
  auto [found, foundIsNew] = manager.findOrCreate(kept);
  EXPECT_FALSE(foundIsNew);
  EXPECT_EQ(found->sessionId(), kept);
  // The kept session holds 999, so the remainder is 1.
  EXPECT_EQ(found->get(key) % 2, 1);
  // A dropped id is not found, so a new session with a new id is made.
  auto [fresh, freshIsNew] = manager.findOrCreate(dropped);
  EXPECT_TRUE(freshIsNew);
  EXPECT_NE(fresh->sessionId(), dropped);
}

}  // namespace
