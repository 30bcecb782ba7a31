// The transport: keep-alive, body limit, worker offload, fairness, JSON in and out,
// file replies, static files, TLS and stopping with requests in flight.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using web::HttpRequestPtr;
using web::ResponseCallback;
using webtest::TextReply;

fs::path TempDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("web_tests_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(Transport, KeepAliveServesManyRequestsOnOneConnection) {
  web::App app;
  app.registerHandler("/peer",
                      [](const HttpRequestPtr& req, ResponseCallback&& cb) {
                        cb(TextReply(req->peerAddress() + ":" + std::to_string(req->peerPort())));
                      },
                      {web::Get, web::Post});
  web::testing::TestServer server(Json::Value(Json::objectValue), app);
  auto client = webtest::Client(server);
  client.set_keep_alive(true);
  std::set<std::string> ports;
  for (int i = 0; i < 6; ++i) {
    auto res = i % 2 ? client.Post("/peer", "{}", "application/json") : client.Get("/peer");
    ASSERT_TRUE(res);
    EXPECT_NE(res->get_header_value("Connection"), "close");
    EXPECT_TRUE(res->body.starts_with("127.0.0.1:")) << res->body;
    ports.insert(res->body);
  }
  EXPECT_EQ(ports.size(), 1u);  // one client port: one connection
}

TEST(Transport, IdleConnectionsAreClosed) {
  web::App app;
  Json::Value config;
  config["app"]["idle_connection_timeout"] = 1;
  web::testing::TestServer server(config, app);
  int fd = webtest::Connect(server.port(), std::chrono::seconds(10));
  ASSERT_GE(fd, 0);
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed by the server, not by our timeout
  ::close(fd);
}

// run() ends on quit() and on SIGTERM or SIGINT; a signal that begins the stop logs that a
// second one ends the server at once (the signals' own actions are back for the stop).
TEST(Transport, RunEndsOnQuitAndOnSigterm) {
  const struct {
    const char* what;
    int signal;  // 0: quit()
    const char* line;
  } cases[] = {
      {"quit()", 0, nullptr},
      {"SIGTERM", SIGTERM, "SIGTERM received: the server stops; a second SIGTERM or SIGINT ends it at once"},
      {"SIGINT", SIGINT, "SIGINT received: the server stops; a second SIGTERM or SIGINT ends it at once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // As a service manager starts the server (a shell may have left SIGINT ignored).
    struct sigaction oldTerm {};
    struct sigaction oldInt {};
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &byDefault, &oldTerm);
    ::sigaction(SIGINT, &byDefault, &oldInt);
    web::App app;
    Json::Value config;
    Json::Value listener;
    listener["address"] = "127.0.0.1";
    listener["port"] = 0;
    config["listeners"].append(listener);
    config["app"]["handle_sig_term"] = c.signal != 0;
    app.loadConfig(config);
    web::LogCapture log;
    std::thread runner([&] { app.run(); });
    ASSERT_TRUE(webtest::Eventually([&] { return app.isRunning(); }));
    if (c.signal != 0)
      ::kill(::getpid(), c.signal);
    else
      app.quit();
    runner.join();
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGINT, &oldInt, nullptr);
    EXPECT_FALSE(app.isRunning());
    const std::vector<std::string> lines = log.lines();
    const auto said = std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& line) { return line.find("a second") != std::string::npos; });
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line));
      EXPECT_EQ(said, 1);
    } else {
      EXPECT_EQ(said, 0);
    }
  }
}

// Runs a server until SIGTERM, whose stop sends a second SIGTERM and then waits a minute on
// an advice; exits 0 should it end otherwise.
void StopTwice() {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &byDefault, nullptr);
  web::App app;
  Json::Value config;
  Json::Value listener;
  listener["address"] = "127.0.0.1";
  listener["port"] = 0;
  config["listeners"].append(listener);
  config["app"]["handle_sig_term"] = true;
  app.loadConfig(config);
  app.registerStopAdvice([] {
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::seconds(60));
  });
  std::thread first([&] {
    webtest::Eventually([&] { return app.isRunning(); }, std::chrono::seconds(30));
    ::kill(::getpid(), SIGTERM);
  });
  app.run();
  first.join();
  std::exit(0);
}

// A second SIGTERM during the stop ends the process at once, as a service manager forces a
// stop, however long the stop would take.
TEST(TransportDeathTest, ASecondSigtermDuringTheStopEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StopTwice(), ::testing::KilledBySignal(SIGTERM), "");
}

TEST(Transport, BodyOverTheLimitGets413) {
  web::App app;
  app.registerHandler(
      "/len",
      [](const HttpRequestPtr& req, ResponseCallback&& cb) { cb(TextReply(std::to_string(req->body().size()))); },
      {web::Post});
  Json::Value config;
  config["app"]["client_max_body_size"] = "1K";
  web::testing::TestServer server(config, app);

  struct Case {
    std::size_t size;
    bool chunked;
    int status;
  } cases[] = {{1024, false, 200}, {1025, false, 413}, {1000, true, 200}, {5000, true, 413}};
  // Sent raw: a body refused as it passes the limit is answered at once and its connection
  // closed, so a client still writing the rest gets a write error before it reads the reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    const std::string body(c.size, 'x');
    std::string request = "POST /len HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: text/plain\r\n";
    if (c.chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < body.size(); at += 700) {
        const std::size_t n = std::min<std::size_t>(700, body.size() - at);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        request += size + body.substr(at, n) + "\r\n";
      }
      request += "0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + body;
    }
    const std::string reply = webtest::RawExchange(server.port(), request, std::chrono::seconds(10));
    EXPECT_EQ(webtest::StatusOf(reply), c.status) << reply.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(webtest::BodyOf(reply), std::to_string(c.size));
    }
  }
}

TEST(Transport, LongRunningRouteDoesNotBlockItsIoThread) {
  web::App app;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> slowStarted{false};
  app.registerHandler("/slow",
                      [&](const HttpRequestPtr&, ResponseCallback&& cb) {
                        slowStarted = true;
                        released.wait();
                        cb(TextReply("slow"));
                      },
                      {web::Get, web::kLongRunning});
  app.registerHandler("/fast", [](const HttpRequestPtr&, ResponseCallback&& cb) { cb(TextReply("fast")); }, {web::Get});
  Json::Value config;
  config["app"]["number_of_threads"] = 1;  // one I/O thread for both
  web::testing::TestServer server(config, app);

  auto slow = std::async(std::launch::async, [&] {
    auto client = webtest::Client(server);
    auto res = client.Get("/slow");
    return res ? res->body : httplib::to_string(res.error());
  });
  ASSERT_TRUE(webtest::Eventually([&] { return slowStarted.load(); }));
  auto client = webtest::Client(server);
  client.set_keep_alive(true);
  for (int i = 0; i < 5; ++i) {  // answered while /slow still runs
    auto res = client.Get("/fast");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->body, "fast");
  }
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(slow.get(), "slow");
}

TEST(Transport, ManyKeepAliveConnectionsAreAllServed) {
  web::App app;
  app.registerHandler("/work",
                      [](const HttpRequestPtr& req, ResponseCallback&& cb) { cb(TextReply(req->getParameter("n"))); },
                      {web::Get});
  app.registerHandler("/long",
                      [](const HttpRequestPtr& req, ResponseCallback&& cb) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        cb(TextReply(req->getParameter("n")));
                      },
                      {web::Get, web::kLongRunning});
  Json::Value config;
  config["app"]["number_of_threads"] = 4;
  web::testing::TestServer server(config, app);

  std::vector<std::future<int>> clients;
  for (int c = 0; c < 12; ++c) {
    clients.push_back(std::async(std::launch::async, [&server, c] {
      auto client = webtest::Client(server);
      client.set_keep_alive(true);
      int ok = 0;
      for (int i = 0; i < 25; ++i) {
        std::string n = std::to_string(c * 100 + i);
        auto res = client.Get(std::string(i % 5 ? "/work" : "/long") + "?n=" + n);
        ok += res && res->status == 200 && res->body == n;
      }
      return ok;
    }));
  }
  for (auto& f : clients) EXPECT_EQ(f.get(), 25);
}

TEST(Transport, JsonRequestsAndReplies) {
  web::App app;
  app.registerHandler("/json",
                      [](const HttpRequestPtr& req, ResponseCallback&& cb) {
                        auto json = req->getJsonObject();
                        Json::Value reply;
                        reply["parsed"] = json != nullptr;
                        reply["code"] = req->contentType();
                        if (json && json->isObject()) reply["name"] = (*json)["name"];
                        if (req->jsonTooDeep()) reply["tooDeep"] = req->jsonStackLimit();
                        cb(web::HttpResponse::newHttpJsonResponse(reply));
                      },
                      {web::Post});
  Json::Value config;
  config["app"]["json_parser_stack_limit"] = 20;
  web::testing::TestServer server(config, app);

  std::string deep = std::string(50, '[') + std::string(50, ']');
  struct Case {
    std::string body;
    const char* type;
    const char* reply;
  } cases[] = {
      {R"({"name":"Жила"})", "application/json", R"({"code":1,"name":"\u0416\u0438\u043b\u0430","parsed":true})"},
      {R"({"name":"x"})", "application/json; charset=utf-8", R"({"code":1,"name":"x","parsed":true})"},
      {R"({"name":"x"})", "text/plain", R"({"code":2,"parsed":false})"},
      // What a web page may send anywhere without asking first is not JSON.
      {R"({"name":"x"})", "text/plain;application/json", R"({"code":2,"parsed":false})"},
      {R"({"name":"x"})", "text/plain; x=application/json", R"({"code":2,"parsed":false})"},
      {R"({"name":"x"})", "application/jsonx", R"({"code":74,"parsed":false})"},
      {R"({"name":"x"})", "application/json-patch+json", R"({"code":74,"parsed":false})"},
      {R"({"name":)", "application/json", R"({"code":1,"parsed":false})"},
      {deep, "application/json", R"({"code":1,"parsed":false,"tooDeep":20})"},  // deeper than the limit
      {"", "application/json", R"({"code":1,"parsed":false})"},
  };
  auto client = webtest::Client(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " as " + c.type);
    auto res = client.Post("/json", c.body, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, c.reply);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(Transport, FileRepliesAndStaticFiles) {
  fs::path root = TempDir("static");
  WriteFile(root / "index.html", "<p>home</p>");
  WriteFile(root / "app.js", "let a;");
  WriteFile(root / "config.json", "{\"secret\":1}");
  WriteFile(root / "export.csv", "a;b\n1;2\n");
  web::App app;
  std::string csv = (root / "export.csv").string();
  app.registerHandler(
      "/export/{name}",
      [csv](const HttpRequestPtr&, ResponseCallback&& cb, std::string name) {
        cb(web::HttpResponse::newFileResponse(name == "missing" ? csv + ".none" : csv, "", web::CT_TEXT_CSV));
      },
      {web::Get});
  app.setDefaultHandler(
      [](const HttpRequestPtr&, ResponseCallback&& cb) { cb(TextReply("Page not found", web::k404NotFound)); });
  Json::Value config;
  config["app"]["document_root"] = root.string();
  web::testing::TestServer server(config, app);

  struct Case {
    const char* path;
    int status;
    const char* body;
    const char* type;
  } cases[] = {
      {"/export/x", 200, "a;b\n1;2\n", "text/csv; charset=utf-8"},
      {"/export/missing", 404, "", nullptr},
      {"/", 200, "<p>home</p>", "text/html; charset=utf-8"},
      {"/app.js", 200, "let a;", "text/javascript; charset=utf-8"},
      {"/config.json", 404, "Page not found", nullptr},  // not a served file type
      {"/export.csv", 404, "Page not found", nullptr},
      {"/x/../index.html", 404, "Page not found", nullptr},
  };
  auto client = webtest::Client(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    if (c.type) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    }
  }
  fs::remove_all(root);
}

// A streamed body is made piece by piece as it goes out, in many calls of its reader; a
// reader that breaks off leaves the client with an unfinished reply, never a whole-looking
// one; HEAD reads nothing of it.
TEST(Transport, StreamedRepliesAreMadeAsTheyGoOut) {
  web::App app;
  std::atomic<int> calls{0};
  constexpr std::size_t kPieces = 2000;
  auto piece = [](std::size_t i) { return "<" + std::to_string(i) + std::string(500, 'x') + ">"; };
  app.registerHandler("/stream/{how}",
                      [&](const HttpRequestPtr&, ResponseCallback&& cb, std::string how) {
                        struct State {
                          std::size_t next = 0;
                          std::string pending;
                        };
                        auto state = std::make_shared<State>();
                        const std::size_t breakAt = how == "broken" ? kPieces / 2 : kPieces;
                        cb(web::HttpResponse::newStreamResponse(
                            [&, state, breakAt](char* buffer, std::size_t size) -> long {
                              ++calls;
                              if (state->pending.empty()) {
                                if (state->next == breakAt && breakAt < kPieces) return -1;
                                if (state->next == kPieces) return 0;
                                state->pending = piece(state->next++);
                              }
                              const std::size_t n = std::min(size, state->pending.size());
                              std::memcpy(buffer, state->pending.data(), n);
                              state->pending.erase(0, n);
                              return static_cast<long>(n);
                            },
                            web::CT_APPLICATION_JSON));
                      },
                      {web::Get});
  web::testing::TestServer server(Json::Value(Json::objectValue), app);
  std::string whole;
  for (std::size_t i = 0; i < kPieces; ++i) whole += piece(i);

  auto client = webtest::Client(server);
  auto res = client.Get("/stream/whole");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(res->body.size(), whole.size());
  EXPECT_TRUE(res->body == whole);
  EXPECT_GE(calls.load(), static_cast<int>(kPieces));

  auto broken = webtest::Client(server).Get("/stream/broken");
  EXPECT_FALSE(broken && broken->body.size() == whole.size()) << "a broken-off body looked whole";

  calls = 0;
  auto head = webtest::Client(server).Head("/stream/whole");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(calls.load(), 0);
}

TEST(Transport, StopWithARequestWaitingForItsReply) {
  web::App app;
  std::promise<ResponseCallback> pending;
  app.registerHandler("/never", [&](const HttpRequestPtr&, ResponseCallback&& cb) { pending.set_value(std::move(cb)); },
                      {web::Get});
  auto server = std::make_unique<web::testing::TestServer>(Json::Value(Json::objectValue), app);
  auto request = std::async(std::launch::async, [&] {
    auto client = webtest::Client(*server);
    auto res = client.Get("/never");
    return res ? res->status : 0;
  });
  ResponseCallback cb = pending.get_future().get();
  server.reset();  // stops while the request waits: answered 503 or cut off, never left hanging
  int status = request.get();
  EXPECT_TRUE(status == 503 || status == 0) << status;
  cb(TextReply("too late"));  // harmless now
  EXPECT_FALSE(app.isRunning());
}

// Once a stop has begun, a new connection is closed at once rather than left unanswered in
// the listener's queue; the listener itself closes with the server. Stops while clients
// connect, many servers side by side, never take the process down.
TEST(Transport, AStoppingServerClosesNewConnectionsAtOnce) {
  {
    web::App app;
    std::promise<void> atAdvice, release;
    auto released = release.get_future().share();
    app.registerStopAdvice([&] {
      atAdvice.set_value();
      released.wait_for(std::chrono::seconds(30));
    });
    auto server = std::make_unique<web::testing::TestServer>(Json::Value(Json::objectValue), app);
    const std::uint16_t port = server->port();
    auto stopped = std::async(std::launch::async, [&] { server.reset(); });
    ASSERT_EQ(atAdvice.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the stop never reached its advice";
    bool closed = false;
    const std::string reply =
        webtest::RawExchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", std::chrono::seconds(10), &closed);
    release.set_value();
    stopped.get();
    EXPECT_TRUE(closed) << "a connection made during the stop was left waiting";
    EXPECT_EQ(reply, "");
    EXPECT_FALSE(app.isRunning());
  }
  constexpr int kServers = 50;
  std::vector<std::future<void>> rounds;
  for (int i = 0; i < kServers; ++i)
    rounds.push_back(std::async(std::launch::async, [] {
      web::App app;
      Json::Value config;
      config["app"]["number_of_threads"] = 4;
      config["app"]["long_running_threads"] = 1;
      config["app"]["reading_threads"] = 1;
      config["app"]["login_threads"] = 1;
      auto server = std::make_unique<web::testing::TestServer>(config, app);
      auto client = std::async(std::launch::async, [port = server->port()] {
        webtest::RawExchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", std::chrono::seconds(10));
      });
      server.reset();
      client.get();
    }));
  for (auto& round : rounds) round.get();
}

// A body of bytes lines that each hold their offset: a byte lost, doubled or out of place
// shows.
std::string NumberedBody(std::size_t bytes) {
  std::string body;
  body.reserve(bytes + 16);
  char line[18];
  for (std::size_t at = 0; at < bytes; at += 16) {
    std::snprintf(line, sizeof line, "%015zx\n", at);
    body.append(line, 16);
  }
  body.resize(bytes);
  return body;
}

// An empty string with room for bytes, its pages touched already: a client that grows its
// copy of a reply of tens of megabytes as it arrives (each time copying it whole, into pages
// touched for the first time) reads nothing for seconds on a loaded machine under the
// sanitizers, and the stop rightly cuts it off.
std::string RoomFor(std::size_t bytes) {
  std::string room(bytes, '\0');
  room.clear();
  return room;
}

// Serves the same large body as a file (as an export is sent), from a buffer and streamed
// (as an import's report), on a lane or on the I/O thread; and streamed by a producer that
// waits in the middle of the body, on its I/O thread, for the stop to begin and then kPause
// more: the server's own side pauses during the stop, with nothing left for the client to read.
struct LargeReplies {
  static constexpr std::size_t kBytes = 24 << 20;
  static constexpr auto kPause = std::chrono::milliseconds(3500);
  fs::path dir = TempDir("large_replies");
  std::string body = NumberedBody(kBytes);
  std::mutex mutex;
  std::condition_variable stopBegun;
  bool stopping = false;

  explicit LargeReplies(web::App& app) {
    app.registerStopAdvice([this] {
      std::lock_guard lock(mutex);
      stopping = true;
      stopBegun.notify_all();
    });
    app.registerHandler("/large/paused",
                        [this](const HttpRequestPtr&, ResponseCallback&& cb) {
                          auto sent = std::make_shared<std::size_t>(0);
                          cb(web::HttpResponse::newStreamResponse(
                              [this, sent](char* buffer, std::size_t size) -> long {
                                const std::size_t middle = body.size() / 2;
                                if (*sent == middle) {
                                  std::unique_lock lock(mutex);
                                  stopBegun.wait_for(lock, std::chrono::seconds(60), [this] { return stopping; });
                                  lock.unlock();
                                  std::this_thread::sleep_for(kPause);
                                }
                                const std::size_t n = std::min(size, (*sent < middle ? middle : body.size()) - *sent);
                                std::memcpy(buffer, body.data() + *sent, n);
                                *sent += n;
                                return static_cast<long>(n);
                              },
                              web::CT_APPLICATION_JSON));
                        },
                        {web::Get, web::kLongRunning});
    WriteFile(dir / "export.csv", body);
    app.registerHandler("/large/file",
                        [this](const HttpRequestPtr&, ResponseCallback&& cb) {
                          cb(web::HttpResponse::newFileResponse((dir / "export.csv").string()));
                        },
                        {web::Get, web::kLongRunning});
    app.registerHandler("/large/buffer", [this](const HttpRequestPtr&, ResponseCallback&& cb) { cb(TextReply(body)); },
                        {web::Get});
    app.registerHandler("/large/stream",
                        [this](const HttpRequestPtr&, ResponseCallback&& cb) {
                          auto sent = std::make_shared<std::size_t>(0);
                          cb(web::HttpResponse::newStreamResponse(
                              [this, sent](char* buffer, std::size_t size) -> long {
                                const std::size_t n = std::min(size, body.size() - *sent);
                                std::memcpy(buffer, body.data() + *sent, n);
                                *sent += n;
                                return static_cast<long>(n);
                              },
                              web::CT_APPLICATION_JSON));
                        },
                        {web::Get, web::kLongRunning});
  }
  ~LargeReplies() { fs::remove_all(dir); }
};

// A stop writes out a reply under way whole while its client reads on at an ordinary
// pace (here 3 MB/s, well above the 1 MB/s a stop holds readers to), over HTTP and HTTPS,
// whether the reply comes from a file, a buffer or a stream, from a lane or from the I/O
// thread. The stop begins with each download under way and some 7 s of it left. A reply
// whose server side pauses during the stop (its producer waits kPause in the middle of the
// body) arrives whole too, to a client that reads what comes at once: the time in which the
// server had nothing for the client never counts against it. The paused replies have
// listeners of their own, whose I/O threads they hold.
TEST(Transport, AStopWritesOutRepliesWhoseClientsReadOn) {
  web::App app;
  LargeReplies replies(app);
  Json::Value config;
  Json::Value plain;
  plain["address"] = "127.0.0.1";
  plain["port"] = 0;
  const Json::Value tls = webtest::TlsListener(replies.dir);
  for (int i = 0; i < 2; ++i) {
    config["listeners"].append(plain);
    config["listeners"].append(tls);
  }
  auto server = std::make_unique<web::testing::TestServer>(config, app);
  const std::vector<std::uint16_t> ports = app.listeningPorts();
  ASSERT_EQ(ports.size(), 4u);

  constexpr double kRate = 3 << 20;  // bytes a second
  struct Download {
    const char* path;
    std::size_t listener;  // 1 and 3 over TLS
    double rate;  // bytes a second; 0: at once
    std::atomic<std::size_t> received{0};
    int status = 0;
    std::string body{};
  } downloads[] = {{"/large/file", 0, kRate}, {"/large/buffer", 0, kRate}, {"/large/stream", 0, kRate},
                   {"/large/file", 1, kRate}, {"/large/paused", 2, 0},     {"/large/paused", 3, 0}};
  for (Download& d : downloads) d.body = RoomFor(LargeReplies::kBytes);
  std::vector<std::thread> readers;
  for (Download& d : downloads) {
    readers.emplace_back([&d, port = ports[d.listener]] {
      auto read = [&d](httplib::ClientImpl& client) {
        client.set_read_timeout(30, 0);
        const auto start = std::chrono::steady_clock::now();
        auto res = client.Get(d.path, [&](const char* data, std::size_t length) {
          d.body.append(data, length);
          d.received = d.body.size();
          if (d.rate > 0)
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(d.body.size() / d.rate)));
          return true;
        });
        d.status = res ? res->status : 0;
      };
      if (d.listener % 2 == 1) {
        httplib::SSLClient client("127.0.0.1", port);
        client.enable_server_certificate_verification(false);
        read(client);
      } else {
        httplib::ClientImpl client("127.0.0.1", port);
        read(client);
      }
    });
  }
  const bool underWay = webtest::Eventually(
      [&] {
        return std::all_of(std::begin(downloads), std::end(downloads),
                           [](const Download& d) { return d.received >= (1u << 20); });
      },
      std::chrono::seconds(30));
  std::string begun;  // bytes each download had when the stop began
  for (const Download& d : downloads) begun += " " + std::to_string(d.received);
  const auto stopping = std::chrono::steady_clock::now();
  server.reset();
  const std::chrono::duration<double> stop = std::chrono::steady_clock::now() - stopping;
  for (std::thread& t : readers) t.join();
  std::printf(
      "[ figures ] a stop with 4 replies of %zu MiB under way, read at 3 MiB/s, and 2 paused for %.1f s: %.1f s\n",
      LargeReplies::kBytes >> 20, std::chrono::duration<double>(LargeReplies::kPause).count(), stop.count());
  ASSERT_TRUE(underWay) << "the downloads did not begin (bytes read:" << begun << ")";
  for (const Download& d : downloads) {
    SCOPED_TRACE(std::string(d.path) + (d.listener % 2 == 1 ? " over TLS" : ""));
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.body.size(), replies.body.size());
    EXPECT_TRUE(d.body == replies.body) << "the body arrived changed";
  }
}

// Clients that fall behind are cut off as the stop begins, not waited for: one that reads
// nothing more, and one that reads on but slowly (256 KiB a second, never pausing long). So is
// one that stops reading in the middle of a reply whose server side pauses there during the
// stop: the pause is not held against it, but once the server writes again it is held to the
// pace as any.
TEST(Transport, AStopCutsOffRepliesWhoseClientsFallBehind) {
  web::App app;
  LargeReplies replies(app);
  auto server = std::make_unique<web::testing::TestServer>(Json::Value(Json::objectValue), app);
  struct Client {
    const char* what;
    const char* path;
    std::size_t readAtOnce;  // 0: reads nothing more
    std::size_t readFirst = 0;  // bytes read at once before the stop
    int fd = -1;
    std::size_t received = 0;
    bool closed = false;
  } clients[] = {{"reading nothing", "/large/file", 0},
                 {"reading slowly", "/large/file", 256 << 10},
                 {"reading nothing after the server's pause", "/large/paused", 0, LargeReplies::kBytes / 2}};
  for (Client& c : clients) {
    c.fd = webtest::Connect(server->port(), std::chrono::seconds(30));
    ASSERT_GE(c.fd, 0);
    // A window that cannot take the rest of the reply, however fast the client read before.
    const int window = 256 << 10;
    if (c.readFirst > 0) {
      ASSERT_EQ(::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
    }
    ASSERT_TRUE(webtest::SendAll(c.fd, "GET " + std::string(c.path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    char head[4096];
    const ssize_t n = ::recv(c.fd, head, sizeof head, 0);
    ASSERT_GT(n, 0) << "no reply began";
    ASSERT_EQ(webtest::StatusOf(std::string(head, static_cast<std::size_t>(n))), 200);
    c.received = static_cast<std::size_t>(n);
    std::string buffer(64 << 10, '\0');
    while (c.received < c.readFirst) {
      const ssize_t more = ::recv(c.fd, buffer.data(), buffer.size(), 0);
      ASSERT_GT(more, 0) << "the reply broke off before the stop";
      c.received += static_cast<std::size_t>(more);
    }
  }
  std::atomic<bool> stopped{false};
  std::thread trickle([&] {
    Client& c = clients[1];
    std::string buffer(c.readAtOnce, '\0');
    while (!stopped) {
      const ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        c.closed = true;
        return;
      }
      c.received += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // they fall behind as they read
  const auto stopping = std::chrono::steady_clock::now();
  server.reset();
  const std::chrono::duration<double> stop = std::chrono::steady_clock::now() - stopping;
  stopped = true;
  trickle.join();
  // The stop waits some 2 s for them; only one that waits for them to end would take a
  // minute.
  EXPECT_LT(stop.count(), 20.0);
  for (Client& c : clients) {
    SCOPED_TRACE(c.what);
    if (!c.closed) {
      const std::string rest = webtest::ReadAll(c.fd, &c.closed);
      c.received += rest.size();
    }
    EXPECT_TRUE(c.closed);
    EXPECT_LT(c.received, LargeReplies::kBytes) << "the whole reply arrived";
    ::close(c.fd);
  }
  std::printf("[ figures ] a stop with 3 clients falling behind, one after a pause of %.1f s: %.1f s\n",
              std::chrono::duration<double>(LargeReplies::kPause).count(), stop.count());
}

namespace {
// Reads one reply of fd at rate bytes a second at most into reply (empty, with room for it
// made before); its size so far in received. Leaves the reply, or what came of it when the
// connection ended.
void ReadPaced(int fd, double rate, std::atomic<std::size_t>& received, std::string& reply) {
  std::size_t whole = std::string::npos;
  const auto start = std::chrono::steady_clock::now();
  char buffer[16 << 10];
  while (reply.size() < whole) {
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, whole - reply.size()), 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    received = reply.size();
    if (const std::size_t headEnd = reply.find("\r\n\r\n");
        whole == std::string::npos && headEnd != std::string::npos) {
      const std::size_t at = reply.find("Content-Length: ");
      if (at != std::string::npos && at < headEnd) whole = headEnd + 4 + std::stoul(reply.substr(at + 16));
    }
    std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(reply.size() / rate)));
  }
}
}  // namespace

// While a stop writes out the replies being sent, a client whose reply went out whole sends
// its next request on the same connection: it is refused as any request arriving during the
// stop, and that refusal is written out whole, whatever the earlier reply's pace left (one
// client reads at 4 MiB/s, another at 2 MiB/s keeps the stop writing meanwhile).
TEST(Transport, ARequestSentWhileAStopWritesOutRepliesGetsItsRefusalWhole) {
  web::App app;
  LargeReplies replies(app);
  auto server = std::make_unique<web::testing::TestServer>(Json::Value(Json::objectValue), app);
  const std::string request = "GET /large/file HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string slowReply = RoomFor(LargeReplies::kBytes + (64 << 10)),
              first = RoomFor(LargeReplies::kBytes + (64 << 10));
  std::string second;
  const int slow = webtest::Connect(server->port(), std::chrono::seconds(30));
  const int kept = webtest::Connect(server->port(), std::chrono::seconds(30));
  ASSERT_GE(slow, 0);
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(webtest::SendAll(slow, request));
  ASSERT_TRUE(webtest::SendAll(kept, request));
  std::atomic<std::size_t> slowReceived{0}, keptReceived{0}, slowAtSecond{0};
  std::thread slowReader([&] { ReadPaced(slow, 2 << 20, slowReceived, slowReply); });
  std::thread keptReader([&] {
    ReadPaced(kept, 4 << 20, keptReceived, first);
    slowAtSecond = slowReceived.load();
    if (webtest::SendAll(kept, "GET /large/buffer HTTP/1.1\r\nHost: x\r\n\r\n")) second = webtest::ReadAll(kept);
  });
  const bool underWay = webtest::Eventually([&] { return slowReceived >= (1u << 20) && keptReceived >= (1u << 20); },
                                            std::chrono::seconds(30));
  server.reset();
  slowReader.join();
  keptReader.join();
  ::close(slow);
  ::close(kept);
  ASSERT_TRUE(underWay) << "the downloads did not begin";
  EXPECT_EQ(webtest::StatusOf(first), 200);
  EXPECT_TRUE(first.ends_with(replies.body.substr(replies.body.size() - 64))) << "the first reply was cut off";
  EXPECT_LT(slowAtSecond, slowReply.size()) << "the stop no longer wrote out a reply when the request came";
  EXPECT_EQ(webtest::StatusOf(second), 503) << second;
  EXPECT_TRUE(webtest::HasHeader(second, "Retry-After", "5")) << second;
  EXPECT_TRUE(webtest::HasHeader(second, "Connection", "close")) << second;
  EXPECT_TRUE(second.ends_with("\r\n\r\n")) << second;  // the refusal has no body
  EXPECT_EQ(webtest::StatusOf(slowReply), 200);
  EXPECT_GT(slowReply.size(), LargeReplies::kBytes) << "the slow reply was cut off";
}

TEST(Transport, MalformedRequestsAreRefusedAndTheServerGoesOn) {
  web::App app;
  app.registerHandler("/ok", [](const HttpRequestPtr&, ResponseCallback&& cb) { cb(TextReply("ok")); }, {web::Get});
  web::testing::TestServer server(Json::Value(Json::objectValue), app);
  struct Case {
    const char* name;
    std::string bytes;
    const char* statusLine;
  } cases[] = {
      {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400"},
      {"huge header", "GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"unknown method", "BREW /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 405"},
      {"plain", "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = webtest::RawExchange(server.port(), c.bytes);
    EXPECT_EQ(reply.substr(0, 12), c.statusLine) << reply.substr(0, 200);
  }
}

TEST(Transport, TlsListener) {
  fs::path dir = TempDir("tls");
  web::App app;
  app.registerHandler(
      "/secure",
      [](const HttpRequestPtr& req, ResponseCallback&& cb) { cb(TextReply(req->isSecure() ? "tls" : "plain")); },
      {web::Get});
  Json::Value config;
  config["listeners"].append(webtest::TlsListener(dir));
  web::testing::TestServer server(config, app);

  httplib::SSLClient client(server.host(), server.port());
  client.enable_server_certificate_verification(false);
  client.set_keep_alive(true);
  for (int i = 0; i < 2; ++i) {
    auto res = client.Get("/secure");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->body, "tls");
  }
  fs::remove_all(dir);
}

TEST(Transport, ListenerThatCannotBindStopsTheStart) {
  web::App first;
  web::testing::TestServer server(Json::Value(Json::objectValue), first);
  web::App second;
  Json::Value config;
  Json::Value listener;
  listener["address"] = "127.0.0.1";
  listener["port"] = server.port();  // taken
  config["listeners"].append(listener);
  try {
    web::testing::TestServer clash(config, second);
    FAIL() << "bound a port in use";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot listen on 127.0.0.1:" + std::to_string(server.port())),
              std::string::npos);
  }
  EXPECT_FALSE(second.isRunning());
}

}  // namespace
