// The lookup of the server names logins and stored sessions name, through a resolver made
// slow: it holds neither the login lane nor the start. Against the fake engine.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <web/log.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Models/ServerKey.h"
#include "Models/SessionFile.h"
#include "Models/SessionList.h"
#include "lodegate/test/files.h"
#include "lodegate/test/from_address.h"
#include "lodegate/test/server.h"

using namespace std::chrono_literals;
using lodegate::test::Eventually;
using lodegate::test::NewSessionId;

namespace {

size_t Count(const web::LogCapture& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : log.lines()) n += line.find(text) != std::string::npos;
  return n;
}

// Names that begin with "slow" are looked up once Release() is called (a minute at most);
// every name resolves to 127.0.0.1. The resolver's state outlives the test: a lookup the
// server left behind as it stopped may return from it later.
class ServerNameLookup : public lodegate::test::FakeEngineTest {
 protected:
  struct Resolver {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::map<std::string, int> lookups;
    std::map<std::string, std::chrono::steady_clock::time_point> began;  // the first lookup of a slow name
  };

  void SetUp() override {
    FakeEngineTest::SetUp();
    Models::SetHostResolver([resolver = resolver_](const std::string& name) {
      std::unique_lock lock(resolver->mutex);
      if (++resolver->lookups[name] == 1 && name.starts_with("slow"))
        resolver->began.try_emplace(name, std::chrono::steady_clock::now());
      if (name.starts_with("slow")) resolver->released.wait_for(lock, 60s, [&] { return resolver->release; });
      return std::vector<std::string>{"127.0.0.1"};
    });
  }
  void TearDown() override {
    Release();
    FakeEngineTest::TearDown();
    Models::SetHostResolver({});
  }
  void Release() {
    {
      std::lock_guard lock(resolver_->mutex);
      resolver_->release = true;
    }
    resolver_->released.notify_all();
  }
  std::map<std::string, int> Lookups() {
    std::lock_guard lock(resolver_->mutex);
    return resolver_->lookups;
  }
  // When the first lookup of a slow name began.
  std::optional<std::chrono::steady_clock::time_point> LookupBegan(const std::string& name) {
    std::lock_guard lock(resolver_->mutex);
    const auto found = resolver_->began.find(name);
    return found == resolver_->began.end() ? std::nullopt : std::optional(found->second);
  }

  const std::shared_ptr<Resolver> resolver_ = std::make_shared<Resolver>();
};

// A hundred clients on four addresses each with a login waiting for its name's lookup (a host
// never named before, whose lookup does not end), on a login lane of 8 threads and 4 places to
// wait: logins by address from another client are each answered 200 meanwhile, and the slow
// ones 503 with Retry-After once their lookup has taken its bound. Lookups that held login
// threads would keep the lane full, its logins answered 503 at once: no time bound is needed
// to tell. The slow clients send again only what the full lane refused at once, until all of
// them wait: later rounds would fill the lane for a moment with their requests' first steps,
// whenever they came (on a loaded machine, during the logins by address).
TEST_F(ServerNameLookup, LoginsNamingSlowHostsLeaveLoginsByAddressAnswered) {
  web::LogCapture log;
  Json::Value overrides(Json::objectValue);
  overrides["app"]["login_threads"] = 8;
  overrides["app"]["login_queue"] = 4;
  Start(overrides);
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::map<std::string, int> slowAnswers;  // status and Retry-After
  struct Joined : std::vector<std::thread> {
    std::atomic<bool>& stop;
    explicit Joined(std::atomic<bool>& s) : stop(s) {}
    ~Joined() { Join(); }
    void Join() {
      stop = true;
      for (std::thread& t : *this)
        if (t.joinable()) t.join();  // each within its lookup's bound
    }
  } slow(stop);
  for (int c = 0; c < 100; ++c)
    slow.emplace_back([&, c, from = "127.0.0." + std::to_string(2 + c % 4)] {
      for (int round = 0; !stop; ++round) {
        Json::Value credentials = Credentials("a wrong password");
        credentials["server"] = "slow-" + std::to_string(c) + "-" + std::to_string(round) + ".example";
        const lodegate::test::Reply r = lodegate::test::LoginFrom(from, port(), credentials, NewSessionId());
        std::lock_guard lock(mutex);
        ++slowAnswers[std::to_string(r.status) + (r.headers.count("Retry-After") ? " Retry-After" : "")];
      }
    });
  // Every slow client's login waits for its lookup; from here none sends again.
  ASSERT_TRUE(Eventually([] { return Models::HeldLookups().waits >= 100; }, 60s))
      << Models::HeldLookups().waits << " logins wait for their lookups";
  stop = true;

  Json::Value byAddress = Credentials();
  byAddress["server"] = "127.0.0.1";
  std::map<int, int> byAddressAnswers;
  for (int i = 0; i < 10; ++i) {
    const std::string id = NewSessionId();
    ++byAddressAnswers[lodegate::test::LoginFrom("127.0.0.6", port(), byAddress, id, 30s).status];
    lodegate::test::SendFrom("127.0.0.6", port(), "DELETE", "/auth", "", id);
  }
  EXPECT_EQ(byAddressAnswers, (std::map<int, int>{{200, 10}}));

  slow.Join();
  // Every one of them 503 with Retry-After.
  EXPECT_EQ(slowAnswers, (std::map<std::string, int>{{"503 Retry-After", slowAnswers["503 Retry-After"]}}));
  EXPECT_GE(slowAnswers["503 Retry-After"], 100);
  EXPECT_GT(Count(log, "did not resolve within 5 s"), 0u);
}

// A start with twenty stored sessions on a name whose lookup has not ended listens at once;
// the name is looked up once, in the background, and the sessions reconnect keyed by its
// address once it has ended.
TEST_F(ServerNameLookup, AStartWithStoredSessionsOnASlowNameAnswersAtOnce) {
  Start();
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(NewSessionId());
    Models::SessionFile::Content stored;
    stored.user = "geologist";
    stored.passwd = "secret";
    stored.server = "slow.example";
    stored.database = "mine";
    stored.timestamp = Models::Now() - 3600;
    ASSERT_TRUE(Models::SessionFile::Write(ids.back(), stored));
  }
  Stop();
  auto restarted = std::async(std::launch::async, [this] { Start(); });
  // A start that looks the name up before listening ends only once the lookup has, or once
  // it has taken its bound: the start must end first, however long loading the server takes
  // on a loaded machine (the sessions' reconnections begin the lookup towards its end).
  const auto ended = [&] { return restarted.wait_for(0s) == std::future_status::ready; };
  ASSERT_TRUE(Eventually([&] { return ended() || LookupBegan("slow.example"); }, 60s)) << "the start did not end";
  const auto began = LookupBegan("slow.example");
  if (began && restarted.wait_until(*began + Models::kServerNameLookup) != std::future_status::ready) {
    Release();
    FAIL() << "the start waited for the lookup";
  }
  restarted.get();
  EXPECT_TRUE(lodegate::test::AnswersServerInfo(port()));
  EXPECT_TRUE(Eventually([&] { return !Lookups().empty(); }));
  Release();  // within the reconnections' wait for the lookup

  lodegate::test::Client client = NewClient();
  for (const std::string& id : ids) {
    client.authorization = id;
    EXPECT_EQ(client.Send("GET", "/auth").status, 200) << id;  // once its session has reconnected
    const Models::SessionPtr session = Models::SessionList::Find(id);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->serverKey(), Models::ServerKey("127.0.0.1"));
  }
  EXPECT_EQ(Lookups(), (std::map<std::string, int>{{"slow.example", 1}}));
}

// Logins answered while the lookups of their names have not ended hold nothing of the
// lookups afterwards: each gives up its wait as it is answered, and a name nobody waits for
// any more leaves the queue, so that a flood of such logins leaves no more than the lookups
// under way, one per thread.
TEST_F(ServerNameLookup, AnsweredLoginsLeaveNoWaitForTheirLookups) {
  Json::Value overrides(Json::objectValue);
  overrides["app"]["logins_per_server"] = 2;  // two lookup threads
  Start(overrides);
  std::vector<std::future<lodegate::test::Reply>> logins;
  for (int i = 0; i < 40; ++i) {
    Json::Value credentials = Credentials();
    credentials["server"] = "slow-" + std::to_string(i % 20) + ".example";
    logins.push_back(std::async(std::launch::async, [this, credentials, from = "127.0.0." + std::to_string(2 + i % 4)] {
      return lodegate::test::LoginFrom(from, port(), credentials, NewSessionId());
    }));
  }
  for (auto& login : logins) {
    ASSERT_EQ(login.wait_for(Models::kServerNameLookup + 20s), std::future_status::ready);
    EXPECT_EQ(login.get().status, 503);
  }
  Models::HeldServerNameLookups held;
  const bool onlyTheLookupsUnderWay = Eventually([&] {
    held = Models::HeldLookups();
    return held.waits == 0 && held.names == 2;
  });
  EXPECT_TRUE(onlyTheLookupsUnderWay) << held.names << " names, " << held.waits << " waits";
}

// Twenty hosts whose first lookup answers and whose every later lookup never ends, each named
// by logins that fail (a wrong password), so that each failure has its name looked up again,
// more of them than lookup threads: a login by a name looked up before, past five minutes since
// (whose lookups again never end either), and one by a name never named before that resolves at
// once are both answered 200, and so is one by address. (Were the lookups again to hold every
// thread, the fresh name would wait behind them, and the name known before, past five minutes,
// for a lookup that never ends: both would be answered 503.)
TEST_F(ServerNameLookup, NamesWhoseLookupsAgainNeverEndLeaveOtherNamesAnswered) {
  struct Hanging {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::map<std::string, int> lookups;
  };
  const auto hanging = std::make_shared<Hanging>();
  struct Release {
    std::shared_ptr<Hanging> hanging;
    ~Release() {
      {
        std::lock_guard lock(hanging->mutex);
        hanging->release = true;
      }
      hanging->released.notify_all();
    }
  } release{hanging};
  // In place of the fixture's: a fresh name answers at once, every other name's later lookups
  // hang (a minute at most: released as the test ends).
  Models::SetHostResolver([hanging](const std::string& name) {
    std::unique_lock lock(hanging->mutex);
    if (++hanging->lookups[name] > 1 && !name.starts_with("fresh"))
      hanging->released.wait_for(lock, 60s, [&] { return hanging->release; });
    return std::vector<std::string>{"127.0.0.1"};
  });
  Start();
  const std::string honest = "127.0.1.2";  // another /24 than the failing clients'
  const auto login = [&](const std::string& server, const std::string& passwd, const std::string& from) {
    Json::Value credentials = Credentials(passwd);
    credentials["server"] = server;
    return lodegate::test::LoginFrom(from, port(), credentials, NewSessionId());
  };
  ASSERT_EQ(login("known.example", "secret", honest).status, 200);

  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(login("host-" + std::to_string(i) + ".example", "a wrong password", "127.0.0." + std::to_string(10 + i))
                    .status,
                401);
    Models::AgeServerNameLookups(6s);  // each may be looked up again after a failure
  }
  // The lookups again that began are in the resolver for good.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(hanging->mutex);
    size_t again = 0;
    for (const auto& [name, n] : hanging->lookups) again += n > 1;
    return again >= Models::kLookupsAgainAtOnce;
  }));

  Models::AgeServerNameLookups(6min);
  EXPECT_EQ(login("known.example", "secret", honest).status, 200);
  EXPECT_EQ(login("fresh.example", "secret", honest).status, 200);
  EXPECT_EQ(login("127.0.0.1", "secret", honest).status, 200);
  EXPECT_EQ(login("known.example", "secret", honest).status, 200);
}

// A stop (SIGTERM) of a server process whose resolver never answers: logins naming such
// hosts hold every lookup thread, others wait for a thread or for their lookup when the stop
// comes, and stored sessions naming such hosts have tried to reconnect (through the real
// engine, whose connection library would look the name up again itself). The server ends at
// once, and cleanly: nothing waits for the lookups left in the resolver, nothing they touch
// is gone when they return, and every login still waiting is answered 503.
TEST_F(ServerNameLookup, ASigtermEndsTheServerWhileNameLookupsNeverEnd) {
  const std::filesystem::path folder = dir() / "stuck";
  const Json::Value config = lodegate::test::TestConfig(folder);
  Models::SetSessionDir(config["custom_config"]["session_dir_path"].asString());
  for (int i = 0; i < 3; ++i) {
    Models::SessionFile::Content stored;
    stored.user = "geologist";
    stored.passwd = "secret";
    stored.server = "stored-" + std::to_string(i) + ".never.invalid";
    stored.database = "mine";
    stored.timestamp = Models::Now() - 3600;
    ASSERT_TRUE(Models::SessionFile::Write(NewSessionId(), stored));
  }
  lodegate::test::ServerProcess server(
      folder, lodegate::test::RealEnginePath(), config,
      {{"LD_PRELOAD", lodegate::test::Preloading(lodegate::test::StuckResolverPath())}});
  const auto count = [&](const std::string& text) {
    const std::string output = server.Output();
    size_t n = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
    return n;
  };
  const auto login = [&](int i) {
    Json::Value credentials = Credentials();
    credentials["server"] = "host-" + std::to_string(i) + ".never.invalid";
    return std::async(std::launch::async, [&server, credentials, from = "127.0.0." + std::to_string(2 + i % 4)] {
      return lodegate::test::LoginFrom(from, server.port(), credentials, NewSessionId());
    });
  };
  // More names than lookup threads (16 by default): all of them stay in the resolver.
  std::vector<std::future<lodegate::test::Reply>> answered;
  for (int i = 0; i < 24; ++i) answered.push_back(login(i));
  for (auto& r : answered) {
    ASSERT_EQ(r.wait_for(Models::kServerNameLookup + 20s), std::future_status::ready) << server.Output();
    EXPECT_EQ(r.get().status, 503);
  }
  ASSERT_TRUE(Eventually([&] { return count("reloaded, not connected") == 3; }, 30s))
      << "the stored sessions' reconnections did not end\n"
      << server.Output();
  const size_t before = count("---AUTH REQUEST RECEIVED---");
  std::vector<std::future<lodegate::test::Reply>> waiting;
  for (int i = 20; i < 30; ++i) waiting.push_back(login(i));
  ASSERT_TRUE(Eventually([&] { return count("---AUTH REQUEST RECEIVED---") >= before + 10; }, 20s)) << server.Output();

  // The stop of a server with nothing under way takes well under a second; the bound leaves
  // room for a loaded machine under the sanitizer.
  const auto status = server.Terminate(10s);
  ASSERT_TRUE(status) << "still running 10 s after SIGTERM\n" << server.Output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << server.Output();
  // Each waiting login is answered 503 before the server closes its connections.
  for (auto& r : waiting) {
    ASSERT_EQ(r.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(r.get().status, 503);
  }
}

}  // namespace
