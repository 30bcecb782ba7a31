// Clients that try to hold the server: heads that never end, bodies that stall, one
// address taking every slot, ambiguous framing and query strings too long to keep.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using web::HttpRequestPtr;
using web::ResponseCallback;
using webtest::TextReply;

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.registerHandler("/ok", [](const HttpRequestPtr&, ResponseCallback&& cb) { cb(TextReply("ok")); }, {web::Get});
    app_.registerHandler(
        "/len",
        [](const HttpRequestPtr& req, ResponseCallback&& cb) { cb(TextReply(std::to_string(req->body().size()))); },
        {web::Post});
    app_.registerHandler("/head",
                         [](const HttpRequestPtr& req, ResponseCallback&& cb) {
                           cb(TextReply(std::to_string(req->getParameters().size()) + " " +
                                        std::to_string(req->getHeader("X-Big").size())));
                         },
                         {web::Get});
    app_.registerHandler(
        "/cookie", [](const HttpRequestPtr& req, ResponseCallback&& cb) { cb(TextReply(req->getCookie("last"))); },
        {web::Get});
  }
  void Start(const Json::Value& app) {
    Json::Value config;
    config["app"] = app;
    server_ = std::make_unique<web::testing::TestServer>(config, app_);
  }
  bool Served() {
    auto client = webtest::Client(*server_);
    auto res = client.Get("/ok");
    return res && res->status == 200 && res->body == "ok";
  }
  uint16_t port() const { return server_->port(); }

  web::App app_;
  std::unique_ptr<web::testing::TestServer> server_;
};

const std::string kGetOk = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_F(HostileClients, HeadsThatNeverEndAreCutOffAtTheirDeadline) {
  Json::Value app;
  app["max_connections"] = 4;
  app["connection_limit"] = 4;  // the transport holds no more either
  app["number_of_threads"] = 1;
  app["request_head_timeout"] = 1;
  app["idle_connection_timeout"] = 30;
  Start(app);

  // A keep-alive connection that finished a request may idle past the head deadline.
  const int idle = webtest::Connect(port(), std::chrono::seconds(5));
  ASSERT_TRUE(webtest::SendAll(idle, kGetOk));
  char buffer[512];
  ASSERT_GT(::recv(idle, buffer, sizeof buffer, 0), 0);

  // Three more take the other slots with half a head each, then trickle one byte at a time
  // so the idle timeout never ends them.
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(webtest::Connect(port(), std::chrono::seconds(10)));
    ASSERT_GE(held.back(), 0);
    ASSERT_TRUE(webtest::SendAll(held.back(), "GET /ok HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : held) ::send(fd, "a", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  EXPECT_TRUE(webtest::Eventually([&] { return Served(); }, std::chrono::seconds(8)))
      << "the held connections still fill every slot";
  for (int fd : held) {
    bool closed = false;
    webtest::ReadAll(fd, &closed);
    EXPECT_TRUE(closed) << "a head past its deadline was left open";
  }
  stop = true;
  trickle.join();
  for (int fd : held) ::close(fd);

  ASSERT_TRUE(webtest::SendAll(idle, kGetOk));
  EXPECT_GT(::recv(idle, buffer, sizeof buffer, 0), 0) << "the idle keep-alive connection was cut";
  ::close(idle);
}

TEST_F(HostileClients, BodiesHaveAnIdleLimitNotADeadline) {
  Json::Value app;
  app["request_head_timeout"] = 1;
  app["request_body_idle_timeout"] = 1;
  app["request_body_min_rate"] = 5;  // met by the slow body below: 1 s plus 0.2 s a byte
  app["idle_connection_timeout"] = 30;
  Start(app);

  // 24 bytes over some 3.6 s: longer than both limits, but never idle for one of them.
  const int slow = webtest::Connect(port(), std::chrono::seconds(5));
  ASSERT_TRUE(
      webtest::SendAll(slow, "POST /len HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 24\r\n\r\n"));
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(webtest::SendAll(slow, "b"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  const std::string reply = webtest::ReadAll(slow);
  EXPECT_EQ(webtest::StatusOf(reply), 200) << reply;
  EXPECT_EQ(webtest::BodyOf(reply), "24");
  ::close(slow);

  // A body that stops is closed once it idles past the limit.
  const int stalled = webtest::Connect(port(), std::chrono::seconds(10));
  ASSERT_TRUE(webtest::SendAll(stalled, "POST /len HTTP/1.1\r\nHost: x\r\nContent-Length: 24\r\n\r\nbbbb"));
  bool closed = false;
  webtest::ReadAll(stalled, &closed);
  EXPECT_TRUE(closed) << "a stalled body held its connection";
  ::close(stalled);
}

// Bodies trickling in a byte at a time, never idle for long, from more clients than there
// are connection slots: the minimum rate ends each, and the server is reachable again.
TEST_F(HostileClients, TricklingBodiesAreClosedAtTheirMinimumRate) {
  Json::Value app;
  app["number_of_threads"] = 4;
  app["max_connections"] = 100;
  app["connection_limit"] = 100;
  app["request_body_idle_timeout"] = 2;
  app["request_body_min_rate"] = 100;
  Start(app);

  std::vector<int> trickling;
  for (int i = 0; i < 150; ++i) {
    const int fd = webtest::Connect(port(), std::chrono::seconds(8));
    ASSERT_GE(fd, 0);
    trickling.push_back(fd);
    webtest::SendAll(fd, "POST /len HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : trickling) ::send(fd, "b", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });

  // Bounded only against a hang: the bodies trickle on for as long as the test runs.
  EXPECT_TRUE(webtest::Eventually([&] { return Served(); }, std::chrono::seconds(30)))
      << "the trickling bodies still hold every slot";
  for (int fd : trickling) {
    bool closed = false;
    webtest::ReadAll(fd, &closed);
    EXPECT_TRUE(closed) << "a body slower than the minimum rate was left open";
  }
  stop = true;
  trickle.join();
  for (int fd : trickling) ::close(fd);
}

TEST_F(HostileClients, OneAddressCannotTakeEverySlot) {
  Json::Value app;
  app["max_connections_per_ip"] = 2;
  Start(app);
  const int first = webtest::Connect(port());
  const int second = webtest::Connect(port());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  const int third = webtest::Connect(port());
  bool closed = false;
  if (third >= 0) {
    webtest::SendAll(third, kGetOk);
    EXPECT_EQ(webtest::ReadAll(third, &closed), "");
    ::close(third);
  }
  EXPECT_TRUE(third < 0 || closed) << "a third connection from one address was served";
  ::close(first);
  EXPECT_TRUE(webtest::Eventually([&] { return Served(); }));
  ::close(second);
}

// Six addresses each holding as many connections as one address may (half a head each, and
// more than max_connections together) take no thread and leave room for everyone else:
// another client is served at once, and each held connection is served once its head is
// complete. A further connection of a full address is still refused.
TEST_F(HostileClients, ManyAddressesHoldingConnectionsLeaveRoomForOthers) {
  Json::Value app;
  app["number_of_threads"] = 2;
  app["max_connections"] = 10;  // the run script's 100 is the login limit, not the transport's
  app["max_connections_per_ip"] = 3;
  app["request_head_timeout"] = 60;
  Start(app);
  std::vector<int> held;
  for (std::uint32_t address = 0x7F000002; address < 0x7F000008; ++address)
    for (int i = 0; i < 3; ++i) {
      const int fd = webtest::Connect(port(), std::chrono::seconds(10), address);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(webtest::SendAll(fd, "GET /ok HTTP/1.1\r\nHost: x\r\n"));
      held.push_back(fd);
    }
  // Served long before any of the held heads is past its deadline.
  EXPECT_TRUE(webtest::Eventually([&] { return Served(); }, std::chrono::seconds(5)))
      << "the held connections fill the server";

  const int fourth = webtest::Connect(port(), std::chrono::seconds(5), 0x7F000002);
  bool refused = true;
  if (fourth >= 0) {
    webtest::SendAll(fourth, kGetOk);
    refused = webtest::ReadAll(fourth).empty();
    ::close(fourth);
  }
  EXPECT_TRUE(refused) << "a fourth connection from one address was served";

  for (int fd : held) {
    ASSERT_TRUE(webtest::SendAll(fd, "Connection: close\r\n\r\n"));
    const std::string reply = webtest::ReadAll(fd);
    EXPECT_EQ(webtest::StatusOf(reply), 200) << reply;
    ::close(fd);
  }
}

TEST_F(HostileClients, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  Start(Json::Value(Json::objectValue));
  const std::string head = "POST /len HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;  // for served requests
  } cases[] = {
      {"two different lengths", head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400, nullptr},
      {"final coding not chunked", head + "Transfer-Encoding: gzip\r\n\r\nhello", 400, nullptr},
      {"chunked not last", head + "Transfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400, nullptr},
      {"codings over two lines", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\nhello", 400,
       nullptr},
      {"chunked and a length", head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400, nullptr},
      {"a coding before chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 501,
       nullptr},
      {"one length twice", head + "Connection: close\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 200, "5"},
      {"chunked", head + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    const std::string reply = webtest::RawExchange(port(), c.request, std::chrono::seconds(3), &closed);
    EXPECT_EQ(webtest::StatusOf(reply), c.status) << reply;
    EXPECT_TRUE(closed) << "the connection was left open";
    if (c.body) {
      EXPECT_EQ(webtest::BodyOf(reply), c.body);
    }
  }
  EXPECT_TRUE(Served());
}

std::string Query(int parameters) {
  std::string query = "?";
  for (int i = 0; i < parameters; ++i) query += (i ? "&p" : "p") + std::to_string(i) + "=" + std::to_string(i);
  return query;
}

// Query strings with more parameters than are kept are refused 400 and closed, each exchange
// freed: one kept for good would hang without a reply, and LeakSanitizer would see it left over.
TEST_F(HostileClients, QueryStringsTooLongToKeepAreRefusedAndFreed) {
  Start(Json::Value(Json::objectValue));
  const std::string tooMany = "GET /ok" + Query(600) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 1000; ++i) {
    bool closed = false;
    const std::string reply = webtest::RawExchange(port(), tooMany, std::chrono::seconds(3), &closed);
    ASSERT_EQ(webtest::StatusOf(reply), 400) << "request " << i << ": " << reply.substr(0, 200);
    ASSERT_TRUE(closed) << "request " << i;
  }
  // Parameters so many that their records would overflow the connection's memory, where
  // libmicrohttpd on its own gives no reply at all: refused like the rest.
  std::string shortOnes = "?a";
  for (int i = 0; i < 10000; ++i) shortOnes += "&a";
  for (const std::string& query : {Query(1000), Query(2000), shortOnes}) {
    SCOPED_TRACE(query.size());
    bool closed = false;
    const std::string reply = webtest::RawExchange(port(), "GET /ok" + query + " HTTP/1.1\r\nHost: x\r\n\r\n",
                                                   std::chrono::seconds(5), &closed);
    EXPECT_EQ(webtest::StatusOf(reply), 400) << reply.substr(0, 200);
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(Served());
  // As many as a client may send are read.
  auto client = webtest::Client(*server_);
  auto res = client.Get("/ok" + Query(128));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Heads up to the bound are read whole, several on one connection (the connection's memory
// is reset between them); larger ones are refused with a reply, never left hanging.
TEST_F(HostileClients, HeadsUpToTheBoundAreServedAndLargerOnesRefused) {
  Start(Json::Value(Json::objectValue));
  auto longQuery = [](int parameters, std::size_t valueSize) {
    std::string query = "?";
    for (int i = 0; i < parameters; ++i)
      query += (i ? "&p" : "p") + std::to_string(i) + "=" + std::string(valueSize, 'v');
    return query;
  };
  const std::size_t kBound = 16 * 1024;
  struct Accepted {
    const char* name;
    std::string query;
    std::size_t header;
  } accepted[] = {
      {"a header near the bound", "", kBound - 200},
      {"a query near the bound", longQuery(128, 112), 0},
      {"both", longQuery(128, 50), kBound / 2},
  };
  auto client = webtest::Client(*server_);
  client.set_keep_alive(true);
  for (int round = 0; round < 2; ++round)
    for (const auto& c : accepted) {
      SCOPED_TRACE(c.name);
      httplib::Headers headers;
      if (c.header) headers.emplace("X-Big", std::string(c.header, 'h'));
      auto res = client.Get("/head" + c.query, headers);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, std::to_string(c.query.empty() ? 0 : 128) + " " + std::to_string(c.header));
    }

  auto get = [](const std::string& query, const std::string& header) {
    return "GET /head" + query + " HTTP/1.1\r\nHost: x\r\n" + header + "\r\n";
  };
  struct Refused {
    const char* name;
    std::string request;
    std::set<int> statuses;
  } refused[] = {
      {"a header past the bound", get("", "X-Big: " + std::string(kBound + 100, 'h') + "\r\n"), {431}},
      {"a query past the bound", get(longQuery(128, 130), ""), {431}},
      {"a query past the connection's memory", get(longQuery(100, 3000), ""), {414, 431}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    const std::string reply = webtest::RawExchange(port(), c.request, std::chrono::seconds(5), &closed);
    EXPECT_TRUE(c.statuses.contains(webtest::StatusOf(reply))) << reply.substr(0, 200);
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(Served());
}

// A head of exactly that many bytes as sent, spread over so many cookies (one Cookie header)
// or header lines, and a cookie "last=1" the route answers.
std::string HeadWith(std::size_t bytes, int fields, bool cookies) {
  std::vector<std::string> names, values(fields);
  for (int i = 0; i < fields; ++i) names.push_back((cookies ? "c" : "X-") + std::to_string(i));
  const auto write = [&] {
    std::string head = "GET /cookie HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (cookies) {
      head += "Cookie: ";
      for (int i = 0; i < fields; ++i) head += names[i] + "=" + values[i] + "; ";
      head += "last=1\r\n";
    } else {
      for (int i = 0; i < fields; ++i) head += names[i] + ": " + values[i] + "\r\n";
      head += "Cookie: last=1\r\n";
    }
    return head + "\r\n";
  };
  if (write().size() > bytes) return "";  // the fields alone take more
  const std::size_t rest = bytes - write().size();
  for (int i = 0; i < fields; ++i) values[i].assign(rest / fields + (i < static_cast<int>(rest % fields)), 'v');
  return write();
}

// Heads of up to 16 KiB are served however their bytes are spread: a browser's many cookies
// or many header lines. One byte more, or more than 256 header lines and cookies together,
// is refused 431 with a reply.
TEST_F(HostileClients, HeadsOfManyCookiesUpToTheBoundAreServed) {
  Start(Json::Value(Json::objectValue));
  const std::size_t kBound = 16 * 1024;
  struct Case {
    const char* name;
    std::size_t bytes;
    int fields;
    bool cookies;
    int status;
  } cases[] = {
      {"15.9 KiB in 180 cookies", kBound - 100, 180, true, 200},
      {"16 KiB in 250 cookies", kBound, 250, true, 200},
      {"16 KiB in one cookie", kBound, 1, true, 200},
      {"16 KiB in 240 header lines", kBound, 240, false, 200},
      {"16 KiB and a byte in 180 cookies", kBound + 1, 180, true, 431},
      {"16 KiB and a byte in 240 header lines", kBound + 1, 240, false, 431},
      {"8 KiB in 260 cookies", 8 * 1024, 260, true, 431},
      {"16 KiB in 600 cookies", kBound, 600, true, 431},
      {"16 KiB in 1300 header lines", kBound, 1300, false, 431},
      {"24 KiB in 180 cookies", kBound + 8 * 1024, 180, true, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = HeadWith(c.bytes, c.fields, c.cookies);
    ASSERT_EQ(head.size(), c.bytes);
    bool closed = false;
    const std::string reply = webtest::RawExchange(port(), head, std::chrono::seconds(5), &closed);
    EXPECT_EQ(webtest::StatusOf(reply), c.status) << reply.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(webtest::BodyOf(reply), "1");
    }
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(Served());
}

// Many clients sending queries of thousands of parameters at once: each is refused and
// closed on libmicrohttpd's own thread: cut off from another thread while libmicrohttpd still
// works on them, such connections would crash the server within a few requests.
TEST_F(HostileClients, FloodsOfQueryParametersAreRefusedAndTheServerLivesOn) {
  Json::Value app;
  app["number_of_threads"] = 4;
  app["max_connections"] = 100;
  Start(app);
  std::atomic<int> notRefused{0}, leftOpen{0};
  auto flood = [&](int parameters, int requests) {
    const std::string request = "GET /ok" + Query(parameters) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < requests; ++i) {
      bool closed = false;
      const std::string reply = webtest::RawExchange(port(), request, std::chrono::seconds(10), &closed);
      if (webtest::StatusOf(reply) != 400) ++notRefused;
      if (!closed) ++leftOpen;
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back(flood, 2000, 100);
  clients.emplace_back(flood, 1000, 100);
  for (auto& t : clients) t.join();
  EXPECT_EQ(notRefused, 0);
  EXPECT_EQ(leftOpen, 0);
  EXPECT_TRUE(Served());
}

}  // namespace
