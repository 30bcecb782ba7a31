// The lanes of worker threads: long-running routes and logins each on threads of their own,
// a bounded login queue answered 503 when full, and queued work whose client has gone,
// whether it waits for a thread or for a later step.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "test_util.h"
#include "worker_pool.h"

namespace {

using web::HttpRequestPtr;
using web::ResponseCallback;
using webtest::TextReply;

// Handlers that hold their thread until released; counts how many began.
struct Hold {
  std::atomic<int> entered{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  auto Handler(const char* answer) {
    return [this, answer](const HttpRequestPtr&, ResponseCallback&& cb) {
      ++entered;
      released.wait();
      cb(TextReply(answer));
    };
  }
};

std::string Request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

// With the long-running lane full, logins, short routes and work handed to the worker
// pool go on; the lane runs only as many at once as it has threads.
TEST(Lanes, AFullLongRunningLaneHoldsUpNeitherLoginsNorShortRequests) {
  web::App app;
  Hold slow;
  app.registerHandler("/slow", slow.Handler("slow"), {web::Get, web::kLongRunning});
  app.registerHandler("/login", [](const HttpRequestPtr&, ResponseCallback&& cb) { cb(TextReply("in")); },
                      {web::Post, web::kLogin});
  app.registerHandler("/fast", [](const HttpRequestPtr&, ResponseCallback&& cb) { cb(TextReply("fast")); }, {web::Get});
  app.registerHandler("/later",
                      [&app](const HttpRequestPtr&, ResponseCallback&& cb) {
                        app.runOnWorkers([cb = std::move(cb)] { cb(TextReply("later")); });
                      },
                      {web::Get});
  Json::Value config;
  config["app"]["number_of_threads"] = 4;
  config["app"]["long_running_threads"] = 2;
  config["app"]["long_running_slow_threads"] = 0;  // the lane's own threads only
  web::testing::TestServer server(config, app);

  std::vector<std::future<std::string>> slowOnes;
  for (int i = 0; i < 4; ++i)
    slowOnes.push_back(std::async(std::launch::async, [&] {
      auto client = webtest::Client(server);
      client.set_read_timeout(60, 0);
      auto res = client.Get("/slow");
      return res ? res->body : httplib::to_string(res.error());
    }));
  ASSERT_TRUE(webtest::Eventually([&] { return slow.entered == 2; }));

  auto client = webtest::Client(server);
  for (int i = 0; i < 3; ++i) {
    auto login = client.Post("/login", "{}", "application/json");
    ASSERT_TRUE(login) << httplib::to_string(login.error());
    EXPECT_EQ(login->body, "in");
    auto fast = client.Get("/fast");
    ASSERT_TRUE(fast) << httplib::to_string(fast.error());
    EXPECT_EQ(fast->body, "fast");
    auto later = client.Get("/later");
    ASSERT_TRUE(later) << httplib::to_string(later.error());
    EXPECT_EQ(later->body, "later");
  }
  // All of that was answered while the slow work still held the lane, and no more of it
  // began than the lane has threads.
  for (auto& f : slowOnes) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(slow.entered, 2);

  slow.release.set_value();
  for (auto& f : slowOnes) EXPECT_EQ(f.get(), "slow");
  EXPECT_EQ(slow.entered, 4);
}

// Long-running work that has run for a second steps aside: later work of the lane starts
// while the slow work still runs, and the lane runs at most long_running_threads plus
// long_running_slow_threads requests at once.
TEST(Lanes, SlowLongRunningWorkStepsAsideForLaterWork) {
  web::App app;
  Hold slow;
  app.registerHandler("/slow", slow.Handler("slow"), {web::Get, web::kLongRunning});
  app.registerHandler("/short", [](const HttpRequestPtr&, ResponseCallback&& cb) { cb(TextReply("short")); },
                      {web::Get, web::kLongRunning});
  Json::Value config;
  config["app"]["number_of_threads"] = 2;
  config["app"]["long_running_threads"] = 1;
  config["app"]["long_running_slow_threads"] = 2;
  web::testing::TestServer server(config, app);
  struct Release {  // the slow requests end also when an assertion fails
    Hold& hold;
    ~Release() {
      try {
        hold.release.set_value();
      } catch (const std::future_error&) {}
    }
  } release{slow};

  std::vector<std::future<std::string>> slowOnes;
  auto slowRequest = [&] {
    slowOnes.push_back(std::async(std::launch::async, [&] {
      return webtest::RawExchange(server.port(), Request("/slow"), std::chrono::seconds(60));
    }));
  };
  slowRequest();
  slowRequest();
  // The second begins once the first has run for a second.
  ASSERT_TRUE(webtest::Eventually([&] { return slow.entered == 2; }, std::chrono::seconds(30)));
  auto client = webtest::Client(server);
  client.set_read_timeout(30, 0);
  auto res = client.Get("/short");  // once the second has run for a second too
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, "short");

  // Two more slow ones: the third takes the last thread, the fourth waits for one.
  slowRequest();
  slowRequest();
  ASSERT_TRUE(webtest::Eventually([&] { return slow.entered == 3; }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(slow.entered, 3) << "more requests ran than the lane has threads";

  slow.release.set_value();
  for (auto& f : slowOnes) EXPECT_EQ(webtest::BodyOf(f.get()), "slow");
  EXPECT_EQ(slow.entered, 4);
}

// The queue's bound counts only jobs that wait for a thread: a burst that the free threads
// take all of is never refused, however quickly it comes, even before a thread has woken.
TEST(Lanes, ABurstTheFreeThreadsTakeIsNeverRefused) {
  constexpr std::size_t kThreads = 4, kQueue = 1;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    web::detail::WorkerPool pool;
    pool.start(kThreads, kQueue);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    auto job = [&] {
      web::detail::WorkerPool::Job j;
      j.run = [&ran, released] {
        released.wait();
        ++ran;
      };
      return j;
    };
    for (std::size_t i = 0; i < kThreads + kQueue; ++i)
      ASSERT_EQ(pool.post(job()), web::detail::WorkerPool::Posted::kQueued) << "job " << i;
    EXPECT_EQ(pool.post(job()), web::detail::WorkerPool::Posted::kFull);
    release.set_value();
    pool.stop();
    EXPECT_EQ(ran, static_cast<int>(kThreads + kQueue));
  }
}

// A login beyond the queue's bound is answered 503 with "Retry-After" at once; queued
// logins whose clients have gone make room instead of running.
TEST(Lanes, AFullLoginQueueAnswers503AndGivesUpWorkWhoseClientHasGone) {
  web::App app;
  Hold logins;
  app.registerHandler("/login", logins.Handler("in"), {web::Get, web::kLogin});
  Json::Value config;
  config["app"]["number_of_threads"] = 2;
  config["app"]["login_threads"] = 1;
  config["app"]["login_queue"] = 2;
  web::testing::TestServer server(config, app);
  web::LogCapture log;

  auto first = std::async(std::launch::async, [&] {
    return webtest::RawExchange(server.port(), Request("/login"), std::chrono::seconds(60));
  });
  ASSERT_TRUE(webtest::Eventually([&] { return logins.entered == 1; }));

  // Three more: two find room in the queue, the last to arrive is refused at once.
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(webtest::Connect(server.port(), std::chrono::seconds(10)));
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(webtest::SendAll(fds.back(), Request("/login")));
  }
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  ASSERT_EQ(::poll(polled.data(), polled.size(), 10000), 1) << "no login was refused";
  int refused = -1;
  for (std::size_t i = 0; i < polled.size(); ++i)
    if (polled[i].revents & POLLIN) refused = static_cast<int>(i);
  char buffer[4096];
  const ssize_t n = ::recv(fds[refused], buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  const std::string reply(buffer, n);
  EXPECT_EQ(webtest::StatusOf(reply), 503) << reply;
  EXPECT_TRUE(webtest::HasHeader(reply, "Retry-After", "5")) << reply;
  EXPECT_EQ(logins.entered, 1);

  // The two queued clients go away; the next login takes their room and runs.
  for (int fd : fds) ::close(fd);
  auto next = std::async(std::launch::async, [&] {
    return webtest::RawExchange(server.port(), Request("/login"), std::chrono::seconds(60));
  });
  ASSERT_TRUE(webtest::Eventually([&] {
    std::size_t dropped = 0;
    for (const std::string& line : log.lines()) dropped += line.find("dropped unrun: its client has gone") != line.npos;
    return dropped == 2;
  }));
  logins.release.set_value();
  EXPECT_EQ(webtest::StatusOf(first.get()), 200);
  EXPECT_EQ(webtest::StatusOf(next.get()), 200);
  EXPECT_EQ(logins.entered, 2);  // the gone ones never ran
}

// Holds each request's chain until the test lets it go on, as a filter does that waits
// for an earlier request of the same login; the step that goes on holds a token.
class WaitFilter : public web::HttpFilterBase {
 public:
  struct Waiting {
    HttpRequestPtr req;
    web::FilterChainCallback next;
  };
  void doFilter(const HttpRequestPtr& req, web::FilterCallback&&, web::FilterChainCallback&& fccb) override {
    std::lock_guard lock(mutex_);
    waiting_.push_back({req, std::move(fccb)});
  }
  const std::string& className() const override { return name_; }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }
  // The request of that client (by its "X-Client" header), taken out.
  Waiting take(const std::string& client) {
    std::lock_guard lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
      if (it->req->getHeader("X-Client") == client) {
        Waiting w = std::move(*it);
        waiting_.erase(it);
        return w;
      }
    return {};
  }

 private:
  std::string name_ = "Test::WaitFilter";
  std::mutex mutex_;
  std::vector<Waiting> waiting_;
};

// A request whose client closes its connection while the request waits for a later step
// is dropped when the step would run: its handler never runs and what the step holds is
// freed. The client that stays is served as usual.
TEST(Lanes, ALaterStepWhoseClientHasGoneIsDroppedUnrun) {
  for (const bool longRunning : {true, false}) {
    SCOPED_TRACE(longRunning ? "long-running lane" : "worker pool");
    web::App app;
    auto filter = std::make_shared<WaitFilter>();
    app.registerFilter("Test::WaitFilter", filter);
    std::atomic<int> handled{0};
    std::vector<web::RouteConstraint> constraints{web::Get, "Test::WaitFilter"};
    if (longRunning) constraints.push_back(web::kLongRunning);
    app.registerHandler(
        "/work",
        [&](const HttpRequestPtr&, ResponseCallback&& cb) {
          ++handled;
          cb(TextReply("done"));
        },
        constraints);
    Json::Value config;
    config["app"]["number_of_threads"] = 2;
    web::testing::TestServer server(config, app);
    web::LogCapture log;

    auto request = [](const std::string& client) {
      return "GET /work HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Client: " + client + "\r\n\r\n";
    };
    const int leaving = webtest::Connect(server.port(), std::chrono::seconds(10));
    const int staying = webtest::Connect(server.port(), std::chrono::seconds(10));
    ASSERT_TRUE(webtest::SendAll(leaving, request("leaving")));
    ASSERT_TRUE(webtest::SendAll(staying, request("staying")));
    ASSERT_TRUE(webtest::Eventually([&] { return filter->count() == 2; }));
    ::close(leaving);

    WaitFilter::Waiting gone = filter->take("leaving");
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watched = token;
    // Bytes already sent may keep the close from showing for a moment.
    ASSERT_TRUE(webtest::Eventually([&] { return app.clientGone(gone.req); }));
    app.runOnLaneOf(gone.req, [next = std::move(gone.next), token = std::move(token)] { next(); });
    ASSERT_TRUE(webtest::Eventually([&] {
      for (const std::string& line : log.lines())
        if (line.find("dropped unrun: its client has gone") != line.npos) return true;
      return false;
    }));
    EXPECT_TRUE(webtest::Eventually([&] { return watched.expired(); })) << "the dropped step was kept";

    WaitFilter::Waiting kept = filter->take("staying");
    EXPECT_FALSE(app.clientGone(kept.req));
    app.runOnLaneOf(kept.req, std::move(kept.next));
    const std::string reply = webtest::ReadAll(staying);
    ::close(staying);
    EXPECT_EQ(webtest::StatusOf(reply), 200) << reply;
    EXPECT_EQ(webtest::BodyOf(reply), "done");
    EXPECT_EQ(handled, 1);  // the staying client's only
  }
}

// A handler that cannot go on yet has its route run again later, holding no thread
// meanwhile: the lane's only thread serves other requests in between, the path parameters
// and the request's own attributes are there at each run, and a request whose client leaves
// while it waits is dropped instead of running again.
TEST(Lanes, ARouteRunAgainLaterHoldsNoThreadWhileItWaits) {
  web::App app;
  const web::AttributeKey<int> runs("runs");
  std::atomic<int> handled{0};
  app.registerHandler("/again/{times}",
                      [&](const HttpRequestPtr& req, ResponseCallback&& cb, const std::string& times) {
                        ++handled;
                        const int run = req->attributes()->getOptional(runs).value_or(0) + 1;
                        req->attributes()->insert(runs, run);
                        if (run < std::stoi(times)) return app.runAgainLater(req, std::chrono::milliseconds(300));
                        cb(TextReply("run " + std::to_string(run) + " of " + times));
                      },
                      {web::Get, web::kLongRunning});
  app.registerHandler("/quick", [](const HttpRequestPtr&, ResponseCallback&& cb) { cb(TextReply("quick")); },
                      {web::Get, web::kLongRunning});
  Json::Value config;
  config["app"]["number_of_threads"] = 2;
  config["app"]["long_running_threads"] = 1;
  web::testing::TestServer server(config, app);
  web::LogCapture log;

  auto again = std::async(std::launch::async, [&] {
    return webtest::RawExchange(server.port(), Request("/again/3"), std::chrono::seconds(30));
  });
  ASSERT_TRUE(webtest::Eventually([&] { return handled == 1; }));
  auto client = webtest::Client(server);
  auto quick = client.Get("/quick");  // while the first waits to run again
  ASSERT_TRUE(quick) << httplib::to_string(quick.error());
  EXPECT_EQ(quick->body, "quick");
  EXPECT_EQ(again.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const std::string reply = again.get();
  EXPECT_EQ(webtest::StatusOf(reply), 200) << reply;
  EXPECT_EQ(webtest::BodyOf(reply), "run 3 of 3");
  EXPECT_EQ(handled, 3);

  // A client that leaves while its request waits to run again.
  handled = 0;
  const int leaving = webtest::Connect(server.port(), std::chrono::seconds(10));
  ASSERT_TRUE(webtest::SendAll(leaving, Request("/again/1000")));
  ASSERT_TRUE(webtest::Eventually([&] { return handled >= 1; }));
  ::close(leaving);
  ASSERT_TRUE(webtest::Eventually([&] {
    for (const std::string& line : log.lines())
      if (line.find("dropped unrun: its client has gone") != line.npos) return true;
    return false;
  }));
  const int after = handled;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(handled, after) << "the gone request ran again";
  EXPECT_LE(after, 2);
}

// A request that waits to run again later runs at once when what it waits for is free
// (runAgainNow): woken while it waits, or woken by another thread while its run is still
// going, after it asked to wait.
TEST(Lanes, ARouteWaitingToRunAgainRunsAtOnceWhenWoken) {
  web::App app;
  const web::AttributeKey<int> runs("runs");
  std::mutex mutex;
  HttpRequestPtr waiting;
  std::atomic<int> handled{0};
  app.registerHandler("/wait/{how}",
                      [&](const HttpRequestPtr& req, ResponseCallback&& cb, const std::string& how) {
                        ++handled;
                        const int run = req->attributes()->getOptional(runs).value_or(0) + 1;
                        req->attributes()->insert(runs, run);
                        if (run > 1) return cb(TextReply("run " + std::to_string(run)));
                        app.runAgainLater(req, std::chrono::minutes(10));
                        if (how == "within") {  // another thread wakes it before this run ends
                          std::thread([&app, req] { app.runAgainNow(req); }).join();
                          return;
                        }
                        std::lock_guard lock(mutex);
                        waiting = req;
                      },
                      {web::Get, web::kLongRunning});
  Json::Value config;
  config["app"]["long_running_threads"] = 1;
  web::testing::TestServer server(config, app);

  for (const std::string how : {"while", "within"}) {
    SCOPED_TRACE(how);
    handled = 0;
    auto reply = std::async(std::launch::async, [&] {
      return webtest::RawExchange(server.port(), Request("/wait/" + how), std::chrono::seconds(60));
    });
    if (how == "while") {
      ASSERT_TRUE(webtest::Eventually([&] {
        std::lock_guard lock(mutex);
        return waiting != nullptr;
      }));
      std::lock_guard lock(mutex);
      app.runAgainNow(waiting);
      waiting.reset();
    }
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "it was not woken";
    const std::string text = reply.get();
    EXPECT_EQ(webtest::StatusOf(text), 200) << text;
    EXPECT_EQ(webtest::BodyOf(text), "run 2");
    EXPECT_EQ(handled, 2);
  }
}

}  // namespace

// A stop advice runs once the server takes no new request and before the stop waits for
// the running ones: here it lets go of a long-running handler that would otherwise hold the
// stop as long as what it waits for, and the handler's answer still reaches its client.
TEST(Lanes, AStopAdviceEndsWorkTheStopWouldWaitFor) {
  web::App app;
  Hold held;
  std::atomic<int> runningAtAdvice{-1};
  app.registerHandler("/held", held.Handler("let go"), {web::Get, web::kLongRunning});
  app.registerStopAdvice([&] {
    runningAtAdvice = held.entered.load();
    held.release.set_value();
  });
  Json::Value config;
  config["app"]["long_running_threads"] = 1;
  auto server = std::make_unique<web::testing::TestServer>(config, app);
  auto reply = std::async(std::launch::async, [port = server->port()] {
    return webtest::RawExchange(port, Request("/held"), std::chrono::seconds(30));
  });
  ASSERT_TRUE(webtest::Eventually([&] { return held.entered == 1; }));
  auto stopped = std::async(std::launch::async, [&] { server.reset(); });
  // Generous: only a stop that waits for the handler takes longer.
  const bool ended = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended && runningAtAdvice == -1) held.release.set_value();
  stopped.get();
  ASSERT_TRUE(ended) << "the stop waited for the held handler";
  EXPECT_EQ(runningAtAdvice, 1);
  const std::string answer = reply.get();
  EXPECT_EQ(webtest::StatusOf(answer), 200) << answer;
  EXPECT_EQ(webtest::BodyOf(answer), "let go");
}

// A request running when the stop begins, with two more sent behind it on its connection
// (pipelined) before the stop: its reply, which comes during the stop, says Connection: close
// and is the last thing written on the connection, which then ends, so that the client knows
// the two behind it were not run (they never are). A reply on that connection before the stop
// keeps it open, as ever.
TEST(Lanes, TheReplyOfARequestRunningAtTheStopTellsThatItsConnectionCloses) {
  web::App app;
  Hold held;
  std::atomic<int> ran{0};
  app.registerHandler("/held", held.Handler("let go"), {web::Get, web::kLongRunning});
  app.registerHandler("/next",
                      [&](const HttpRequestPtr&, ResponseCallback&& cb) {
                        ++ran;
                        cb(TextReply("ran"));
                      },
                      {web::Get});
  app.registerStopAdvice([&] { held.release.set_value(); });  // its reply comes during the stop
  auto server = std::make_unique<web::testing::TestServer>(Json::Value(Json::objectValue), app);
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  const int fd = webtest::Connect(server->port(), std::chrono::seconds(30));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(webtest::SendAll(fd, next));
  char first[4096];
  const ssize_t n = ::recv(fd, first, sizeof first, 0);
  ASSERT_GT(n, 0);
  const std::string before(first, static_cast<std::size_t>(n));
  EXPECT_EQ(webtest::StatusOf(before), 200) << before;
  EXPECT_FALSE(webtest::HasHeader(before, "Connection", "close")) << before;
  ASSERT_TRUE(webtest::SendAll(fd, "GET /held HTTP/1.1\r\nHost: x\r\n\r\n" + next + next));
  ASSERT_TRUE(webtest::Eventually([&] { return held.entered == 1; }));
  server.reset();
  bool closed = false;
  const std::string last = webtest::ReadAll(fd, &closed);
  ::close(fd);
  EXPECT_TRUE(closed) << "the connection stayed open";
  EXPECT_EQ(webtest::StatusOf(last), 200) << last;
  EXPECT_TRUE(webtest::HasHeader(last, "Connection", "close")) << last;
  EXPECT_EQ(webtest::BodyOf(last), "let go") << "more was written after the reply";
  EXPECT_EQ(ran, 1) << "a request sent behind the running one ran";
}

// A queue of the application's: requests wait in it, their chains held, until it lets them
// go on; at a stop it lets go of those the stop refuses without running or answering them.
class ParkingFilter : public web::HttpFilterBase {
 public:
  void doFilter(const HttpRequestPtr& req, web::FilterCallback&&, web::FilterChainCallback&& fccb) override {
    std::lock_guard lock(mutex_);
    parked_.emplace_back(req, std::move(fccb));
  }
  const std::string& className() const override { return name_; }
  std::size_t parked() {
    std::lock_guard lock(mutex_);
    return parked_.size();
  }
  // Lets the requests go on, or go when the stop refuses them (dropAtStop).
  void Release(web::App& app, bool dropAtStop) {
    std::vector<std::pair<HttpRequestPtr, web::FilterChainCallback>> parked;
    {
      std::lock_guard lock(mutex_);
      parked.swap(parked_);
    }
    for (auto& [req, next] : parked)
      if (!dropAtStop || !app.stopRefuses(req)) next();
  }

 private:
  std::string name_ = "Test::ParkingFilter";
  std::mutex mutex_;
  std::vector<std::pair<HttpRequestPtr, web::FilterChainCallback>> parked_;
};

// At a stop, with a long-running request running, more waiting in a queue of the
// application's and a connection kept alive from before the stop: those waiting are refused
// at once (503, Retry-After, the connection closed) while the queue still holds them, and never
// run, whether the queue drops them or lets them go on; a request sent during the stop on the
// kept connection is refused the same way; the one running gets its own answer.
TEST(Lanes, AStopRefusesTheWorkWaitingAndArrivingAndLetsTheRunningFinish) {
  constexpr int kWaiting = 4;
  for (const bool dropAtStop : {true, false}) {
    SCOPED_TRACE(dropAtStop ? "the queue drops what the stop refuses" : "the queue lets everything go on");
    web::App app;
    Hold held;
    auto parking = std::make_shared<ParkingFilter>();
    app.registerFilter(parking->className(), parking);
    std::atomic<int> ran{0};
    app.registerHandler("/held", held.Handler("let go"), {web::Get, web::kLongRunning});
    app.registerHandler("/waits",
                        [&](const HttpRequestPtr&, ResponseCallback&& cb) {
                          ++ran;
                          cb(TextReply("ran"));
                        },
                        {web::Get, web::kLongRunning, parking->className()});
    Json::Value config;
    config["app"]["long_running_threads"] = 2;
    config["app"]["long_running_slow_threads"] = 0;
    auto server = std::make_unique<web::testing::TestServer>(config, app);
    const std::uint16_t port = server->port();
    const int kept = webtest::Connect(port, std::chrono::seconds(10));
    ASSERT_GE(kept, 0);
    ASSERT_TRUE(webtest::SendAll(kept, "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
    char first[4096];
    ASSERT_GT(::recv(kept, first, sizeof first, 0), 0);  // answered: the connection stays open

    auto running = std::async(
        std::launch::async, [port] { return webtest::RawExchange(port, Request("/held"), std::chrono::seconds(30)); });
    ASSERT_TRUE(webtest::Eventually([&] { return held.entered == 1; }));
    std::vector<std::future<std::string>> waiting;
    for (int i = 0; i < kWaiting; ++i)
      waiting.push_back(std::async(std::launch::async, [port] {
        return webtest::RawExchange(port, Request("/waits"), std::chrono::seconds(30));
      }));
    ASSERT_TRUE(webtest::Eventually([&] { return parking->parked() == kWaiting; }));

    std::vector<std::string> refused;
    std::string arrived;
    app.registerStopAdvice([&] {  // the stop has begun and waits for the running request
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (auto& w : waiting)
        if (w.wait_until(deadline) == std::future_status::ready) refused.push_back(w.get());
      webtest::SendAll(kept, "GET /waits HTTP/1.1\r\nHost: x\r\n\r\n");
      arrived = webtest::ReadAll(kept);
      parking->Release(app, dropAtStop);
      held.release.set_value();
    });
    server.reset();
    ::close(kept);
    EXPECT_EQ(refused.size(), static_cast<std::size_t>(kWaiting)) << "the waiting requests were not answered at once";
    for (const std::string& reply : refused) {
      EXPECT_EQ(webtest::StatusOf(reply), 503) << reply;
      EXPECT_TRUE(webtest::HasHeader(reply, "Retry-After", "5")) << reply;
    }
    EXPECT_EQ(webtest::StatusOf(arrived), 503) << arrived;
    EXPECT_TRUE(webtest::HasHeader(arrived, "Retry-After", "5")) << arrived;
    EXPECT_TRUE(webtest::HasHeader(arrived, "Connection", "close")) << arrived;
    parking->Release(app, dropAtStop);  // one that arrived during the stop never reached it
    EXPECT_EQ(ran, 0) << "a refused request ran";
    const std::string answer = running.get();
    EXPECT_EQ(webtest::StatusOf(answer), 200) << answer;
    EXPECT_EQ(webtest::BodyOf(answer), "let go");
  }
}

namespace {

// The head of a request posted to /echo with a body of 1000 bytes; expect100: it asks for
// 100 Continue before its body.
std::string EchoHead(bool expect100) {
  return std::string("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n") +
         (expect100 ? "Expect: 100-continue\r\n" : "") + "\r\n";
}

}  // namespace

// A request whose body is not in when the stop begins never runs and is refused (503,
// Retry-After, Connection: close) before the rest of its body is read, whether its body was
// still arriving at the stop or its head comes during the stop (asking for 100 Continue or
// not): the stop waits for no body, and invites none.
TEST(Lanes, ARequestWhoseBodyIsNotInAtTheStopIsRefusedBeforeItsBody) {
  struct Case {
    const char* what;
    bool headBeforeStop;
    bool expect100;
  } cases[] = {{"a body arriving at the stop", true, true},
               {"a head arriving during the stop", false, false},
               {"a head asking for 100 Continue during the stop", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    web::App app;
    Hold held;
    std::atomic<int> ran{0};
    app.registerHandler("/held", held.Handler("let go"), {web::Get, web::kLongRunning});
    app.registerHandler("/echo",
                        [&](const HttpRequestPtr& req, ResponseCallback&& cb) {
                          ++ran;
                          cb(TextReply(std::string(req->body())));
                        },
                        {web::Post});
    auto server = std::make_unique<web::testing::TestServer>(Json::Value(Json::objectValue), app);
    const std::uint16_t port = server->port();
    auto running = std::async(
        std::launch::async, [port] { return webtest::RawExchange(port, Request("/held"), std::chrono::seconds(30)); });
    ASSERT_TRUE(webtest::Eventually([&] { return held.entered == 1; }));
    // Long enough for a reply, short beside what the held request keeps the stop waiting.
    const int client = webtest::Connect(port, std::chrono::seconds(10));
    ASSERT_GE(client, 0);
    // Served once, so that the server has taken the connection before the stop.
    ASSERT_TRUE(webtest::SendAll(client, "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
    char first[4096];
    ASSERT_GT(::recv(client, first, sizeof first, 0), 0);
    if (c.headBeforeStop) {
      // The server has taken the head once it asks for the body.
      ASSERT_TRUE(webtest::SendAll(client, EchoHead(true)));
      char line[64] = {};
      ASSERT_GT(::recv(client, line, sizeof line - 1, 0), 0);
      ASSERT_EQ(webtest::StatusOf(line), 100) << line;
      ASSERT_TRUE(webtest::SendAll(client, std::string(100, 'a')));
    }
    std::string answer;
    app.registerStopAdvice([&] {  // the stop has begun and waits for the running request
      if (c.headBeforeStop)
        webtest::SendAll(client, std::string(100, 'b'));  // more of the body, not all of it
      else
        webtest::SendAll(client, EchoHead(c.expect100));
      answer = webtest::ReadAll(client);
      held.release.set_value();
    });
    server.reset();
    ::close(client);
    EXPECT_EQ(webtest::StatusOf(answer), 503) << answer;
    EXPECT_TRUE(webtest::HasHeader(answer, "Retry-After", "5")) << answer;
    EXPECT_TRUE(webtest::HasHeader(answer, "Connection", "close")) << answer;
    EXPECT_EQ(ran, 0) << "a refused request ran";
    EXPECT_EQ(webtest::StatusOf(running.get()), 200);
  }
}

// A request the stop refused while a queue of the application's held it stays refused when
// the server starts again before the queue lets it go on: it never runs.
TEST(Lanes, ARequestRefusedAtAStopNeverRunsAfterTheServerStartsAgain) {
  web::App app;
  auto parking = std::make_shared<ParkingFilter>();
  app.registerFilter(parking->className(), parking);
  std::atomic<int> ran{0};
  app.registerHandler("/waits",
                      [&](const HttpRequestPtr&, ResponseCallback&& cb) {
                        ++ran;
                        cb(TextReply("ran"));
                      },
                      {web::Get, parking->className()});
  auto server = std::make_unique<web::testing::TestServer>(Json::Value(Json::objectValue), app);
  const std::uint16_t port = server->port();
  auto refused = std::async(std::launch::async,
                            [port] { return webtest::RawExchange(port, Request("/waits"), std::chrono::seconds(30)); });
  ASSERT_TRUE(webtest::Eventually([&] { return parking->parked() == 1; }));
  server.reset();
  const std::string answer = refused.get();
  EXPECT_EQ(webtest::StatusOf(answer), 503) << answer;
  server = std::make_unique<web::testing::TestServer>(Json::Value(Json::objectValue), app);
  parking->Release(app, /*dropAtStop=*/false);
  EXPECT_EQ(ran, 0) << "a request refused at the earlier stop ran";
  // The server that started again serves as usual.
  auto served = std::async(std::launch::async, [port = server->port()] {
    return webtest::RawExchange(port, Request("/waits"), std::chrono::seconds(30));
  });
  ASSERT_TRUE(webtest::Eventually([&] { return parking->parked() == 1; }));
  parking->Release(app, /*dropAtStop=*/false);
  EXPECT_EQ(webtest::StatusOf(served.get()), 200);
  EXPECT_EQ(ran, 1);
}

namespace {
// What a request's attribute holds: a closure over the request itself (as a lookup's place
// does, to wake it), and a token that tells whether it is still held.
struct HoldsItsRequest {
  HttpRequestPtr req;
  std::shared_ptr<int> token;
};
const web::AttributeKey<std::shared_ptr<HoldsItsRequest>> kHoldsItsRequest("Test.holdsItsRequest");

// Puts such an attribute into the request, then parks it.
class HoldingFilter : public ParkingFilter {
 public:
  void doFilter(const HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override {
    auto entry = std::make_shared<HoldsItsRequest>(HoldsItsRequest{req, std::make_shared<int>(1)});
    {
      std::lock_guard lock(mutex_);
      token_ = entry->token;
    }
    req->attributes()->insert(kHoldsItsRequest, std::move(entry));
    ParkingFilter::doFilter(req, std::move(fcb), std::move(fccb));
  }
  const std::string& className() const override { return name_; }
  std::weak_ptr<int> token() {
    std::lock_guard lock(mutex_);
    return token_;
  }

 private:
  std::string name_ = "Test::HoldingFilter";
  std::mutex mutex_;
  std::weak_ptr<int> token_;
};
}  // namespace

// What a request's attributes hold goes once nothing holds the request any more, also when
// its connection ended while a queue still held its chain (refused at a stop): the queue
// that lets it go, unrun or not, frees it, even a closure over the request itself.
TEST(Lanes, TheAttributesOfARequestRefusedWhileAQueueHeldItGoWhenTheQueueLetsItGo) {
  for (const bool dropAtStop : {true, false}) {
    SCOPED_TRACE(dropAtStop ? "the queue drops it" : "the queue lets it go on");
    web::App app;
    auto holding = std::make_shared<HoldingFilter>();
    app.registerFilter(holding->className(), holding);
    app.registerHandler("/waits", [&](const HttpRequestPtr&, ResponseCallback&& cb) { cb(TextReply("ran")); },
                        {web::Get, holding->className()});
    auto server = std::make_unique<web::testing::TestServer>(Json::Value(Json::objectValue), app);
    const std::uint16_t port = server->port();
    auto refused = std::async(
        std::launch::async, [port] { return webtest::RawExchange(port, Request("/waits"), std::chrono::seconds(30)); });
    ASSERT_TRUE(webtest::Eventually([&] { return holding->parked() == 1; }));
    server.reset();
    EXPECT_EQ(webtest::StatusOf(refused.get()), 503);
    const std::weak_ptr<int> token = holding->token();
    EXPECT_FALSE(token.expired()) << "freed while the queue held the request";
    holding->Release(app, dropAtStop);
    EXPECT_TRUE(token.expired()) << "the request's attributes outlived it";
  }
}

namespace {
// Answers on a thread of its own (as a filter that goes on later does), then holds the I/O
// thread until the stop has begun, so that the transport finds no reply and the stop refusing.
class AnswersAsTheStopBegins : public web::HttpFilterBase {
 public:
  explicit AnswersAsTheStopBegins(web::App& app) : app_(app) {}
  void doFilter(const HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override {
    answering =
        std::thread([fcb = std::move(fcb), fccb = std::move(fccb)] { fcb(TextReply("no", web::k401Unauthorized)); });
    stopBegun = webtest::Eventually([&] { return app_.stopRefuses(req); }, std::chrono::seconds(10));
  }
  const std::string& className() const override { return name_; }

  std::thread answering;
  bool stopBegun = false;

 private:
  web::App& app_;
  std::string name_ = "Test::AnswersAsTheStopBegins";
};
}  // namespace

// A reply handed over on another thread while the transport finds the stop refusing the
// request: the transport sends that reply, once it is finished, and never a reply that is
// not there (nor a second one).
TEST(Lanes, AReplyOnItsWayWhenTheStopRefusesTheRequestIsTheOneSent) {
  web::App app;
  auto filter = std::make_shared<AnswersAsTheStopBegins>(app);
  app.registerFilter(filter->className(), filter);
  std::atomic<int> ran{0};
  app.registerHandler("/answered",
                      [&](const HttpRequestPtr&, ResponseCallback&& cb) {
                        ++ran;
                        cb(TextReply("ran"));
                      },
                      {web::Get, filter->className()});
  // The reply is finished (its advices run) only once the stop has begun, and the I/O thread
  // has had time to look for it.
  std::promise<void> finish;
  std::shared_future<void> finished = finish.get_future().share();
  std::atomic<bool> finishing{false};
  app.registerPostHandlingAdvice([&](const HttpRequestPtr& req, const web::HttpResponsePtr&) {
    if (req->path() != "/answered") return;
    finishing = true;
    finished.wait();
  });
  auto server = std::make_unique<web::testing::TestServer>(Json::Value(Json::objectValue), app);
  const std::uint16_t port = server->port();
  auto answer = std::async(std::launch::async, [port] {
    return webtest::RawExchange(port, Request("/answered"), std::chrono::seconds(30));
  });
  ASSERT_TRUE(webtest::Eventually([&] { return finishing.load(); }, std::chrono::seconds(10)));
  auto stopped = std::async(std::launch::async, [&] { server.reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  finish.set_value();
  stopped.get();
  filter->answering.join();
  EXPECT_TRUE(filter->stopBegun);
  const std::string reply = answer.get();
  EXPECT_EQ(webtest::StatusOf(reply), 401) << reply;
  EXPECT_EQ(ran, 0);
}
