// How long a login may take, on the real engine: a database that keeps a login's statement
// waiting (another session holds VERSIONINFO locked), or a database server that does not log
// the login in, answers it 503 within the engine's bound, and a stop answers every waiting
// login 503 and ends within its own bound, whatever the logins wait for.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <lode/bstr.h>
#include <lode/test/pg.h>
#include <lodebase/session.h>

#include "Components/DB/Connector.h"
#include "Models/EngineConnects.h"
#include "Models/LoginDelay.h"
#include "Models/ServerGate.h"
#include "lodegate/test/black_hole.h"
#include "lodegate/test/forwarder.h"
#include "lodegate/test/from_address.h"
#include "lodegate/test/server.h"

using namespace std::chrono_literals;
using lodegate::test::NewSessionId;
using lodegate::test::Reply;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBusyMessage =
    "The database did not answer the login within 10 s: the server may be busy, or another session may hold a lock "
    "the login waits for. Try again later.";
const std::string kStoppingMessage =
    "The server is stopping: the login was cancelled. Log in again once the server is back.";

struct Timed {
  Reply reply;
  Clock::duration took;
  Clock::time_point answered;
};

// Logins sent at once, each from 127.0.0.2 to 127.0.0.5 in turn on a connection of its own.
std::vector<std::future<Timed>> LoginsAtOnce(uint16_t port, const Json::Value& credentials, int n) {
  std::vector<std::future<Timed>> logins;
  for (int i = 0; i < n; ++i)
    logins.push_back(std::async(std::launch::async, [port, credentials, i] {
      const auto started = Clock::now();
      Reply r = lodegate::test::LoginFrom("127.0.0." + std::to_string(2 + i % 4), port, credentials, NewSessionId());
      const auto answered = Clock::now();
      return Timed{std::move(r), answered - started, answered};
    }));
  return logins;
}

// Engine sessions of db waiting for a lock in the database.
int WaitingForALock(const std::string& db) {
  return std::stoi(*lode::test::Query(lode::test::SuperConnInfo(db),
                                      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                      "application_name = 'lodebase' AND wait_event_type = 'Lock'")[0][0]);
}

class LoginBounds : public lodegate::test::EngineTest {};

// Another session holds VERSIONINFO locked for good (an ordinary login may): logins to that
// database are answered 503 with the reason within the engine's bound (10 s), are no failed
// logins of their clients, and the database's other logins go on; a stored session of that
// database, reconnecting after a restart, fails within the bound too (its requests answered
// 401). Once the lock is gone, a login is let in. (Unbounded, the schema version read of a
// login or a reconnection would wait as long as the lock is held.)
TEST_F(LoginBounds, ALockOnVersionInfoHoldsNoLoginPastTheBound) {
  const std::string db = lode::test::CreateDatabase();
  const lode::test::PgServer& pg = lode::test::Server();
  const Json::Value locked = Credentials(pg.user, pg.password, db);
  Start();
  const std::string stored = NewSessionId();
  ASSERT_EQ(lodegate::test::LoginFrom("127.0.0.7", port(), locked, stored).status, 200);
  std::optional<lode::test::TableLock> lock(std::in_place, lode::test::ConnInfo(db), "versioninfo");
  std::vector<std::future<Timed>> logins = LoginsAtOnce(port(), locked, 8);
  bool answered = true;
  for (auto& f : logins) answered = answered && f.wait_for(25s) == std::future_status::ready;
  // Logins to another database of the server meanwhile.
  EXPECT_EQ(lodegate::test::LoginFrom("127.0.0.6", port(), GoodCredentials(), NewSessionId()).status, 200);
  if (!answered) lock.reset();  // what still waits goes on now
  ASSERT_TRUE(answered) << "logins still waited 25 s on";
  for (int a = 2; a <= 5; ++a)
    EXPECT_EQ(Models::LoginStandingOf("127.0.0." + std::to_string(a),
                                      Models::ServerKey(GoodCredentials()["server"].asString())),
              Models::LoginStanding::kClean)
        << a;
  Restart();
  auto reconnected = std::async(std::launch::async, [&] {
    return lodegate::test::SendFrom("127.0.0.7", port(), "GET", "/auth", "", stored).status;
  });
  const bool reconnectionEnded = reconnected.wait_for(25s) == std::future_status::ready;
  lock.reset();
  ASSERT_TRUE(reconnectionEnded) << "the stored session's reconnection still waited 25 s on";
  EXPECT_EQ(reconnected.get(), 401);
  for (auto& f : logins) {
    const Timed t = f.get();
    EXPECT_EQ(t.reply.status, 503) << t.reply.body;
    EXPECT_EQ(t.reply.json["status"].asString(), "503");
    EXPECT_EQ(t.reply.json["message"].asString(), kBusyMessage);
    EXPECT_EQ(t.reply.header("Retry-After"), "5");
    EXPECT_GE(t.took, 9s);
    EXPECT_LT(t.took, 20s);  // the bound, the connect itself and a loaded machine
  }
  EXPECT_EQ(lodegate::test::LoginFrom("127.0.0.2", port(), locked, NewSessionId()).status, 200);
}

// A database server that takes a login's connection and does not log it in within the engine's
// bound (10 s): one that never answers, and one slower than the bound (a forwarder that holds
// each connection a minute before the database). Every login is answered 503 with Retry-After
// within the bound and is no failed login of its client: the clients stand clean, and their
// next logins to the working database go through. The logins run at once: the test waits the
// bound once.
TEST_F(LoginBounds, ADatabaseServerThatDoesNotLogTheLoginInWithinTheBoundIsBusy) {
  const lode::test::PgServer& pg = lode::test::Server();
  lodegate::test::BlackHole silent;
  const lodegate::test::Forwarder late("127.0.7.61", 0, pg.host, static_cast<uint16_t>(pg.port), 1min);
  Start();
  Json::Value toSilent = GoodCredentials(), toLate = GoodCredentials();
  toSilent["server"] = silent.server();
  toLate["server"] = "127.0.7.61:" + std::to_string(late.port());
  std::vector<std::future<Timed>> logins = LoginsAtOnce(port(), toSilent, 4);  // from 127.0.0.2 to 127.0.0.5
  for (auto& f : LoginsAtOnce(port(), toLate, 4)) logins.push_back(std::move(f));
  for (auto& f : logins) {
    ASSERT_EQ(f.wait_for(25s), std::future_status::ready) << "a login still waited 25 s on";
    const Timed t = f.get();
    EXPECT_EQ(t.reply.status, 503) << t.reply.body;
    EXPECT_EQ(t.reply.json["status"].asString(), "503");
    EXPECT_EQ(t.reply.json["message"].asString(), kBusyMessage);
    EXPECT_EQ(t.reply.header("Retry-After"), "5");
  }
  const std::string key = Models::ServerKey(GoodCredentials()["server"].asString());
  for (int a = 2; a <= 5; ++a) {
    const std::string client = "127.0.0." + std::to_string(a);
    EXPECT_EQ(Models::LoginStandingOf(client, key), Models::LoginStanding::kClean) << client;
    EXPECT_EQ(lodegate::test::LoginFrom(client, port(), GoodCredentials(), NewSessionId()).status, 200) << client;
  }
}

// A login waits at most the wait of a server's queue (10 s) in all before it connects, its
// turn after failed logins counted in, and is answered within that and one connect. A client
// with seven failures (8 s apart) whose next two logins have taken their turns, and a client
// never seen before in a network whose failing clients were forgotten for room (their
// failures kept by the network, whose turns its other addresses have taken far ahead), are
// answered 429 at their spacing, told when their turn comes. (Waiting a turn up to 30 s away,
// then its queue and its connect, such a login would take some 24 s here.) A known
// client of that network never waits the network's turn.
TEST_F(LoginBounds, ALoginWaitsAtMostTheQueuesWaitBeforeItConnects) {
  Start();
  const Json::Value good = GoodCredentials();
  const std::string guesser = "127.0.10.1", known = "127.0.9.250", key = Models::ServerKey(good["server"].asString());
  ASSERT_EQ(lodegate::test::LoginFrom(known, port(), good, NewSessionId()).status, 200);
  for (int i = 0; i < 7; ++i) Models::LoginFailed(guesser, "kim");  // 8 s apart
  // The network of the known client: its failing clients forgotten for room, their failures
  // kept by it, and its turns taken by a neighbour never seen before.
  Models::SetFailedLoginMemory(64 << 10);
  for (int i = 1; i <= 60; ++i) Models::LoginFailed("127.0.9." + std::to_string(i), "kim");
  for (int i = 0; i < 2000; ++i)
    Models::LoginFailed("10.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250), "kim");
  for (int i = 0; i < 6; ++i) Models::TakeLoginTurn("127.0.9.200", key);
  ASSERT_GT(Models::TakeLoginTurn("127.0.9.201", key).wait, 0ms) << "the network takes no turns";
  for (int i = 0; i < 2; ++i) Models::TakeLoginTurn(guesser, key);

  // Both at once, while their turns lie beyond the wait.
  std::vector<std::future<Timed>> logins;
  for (const std::string& client : {guesser, std::string("127.0.9.202")})
    logins.push_back(std::async(std::launch::async, [this, client, good] {
      const auto started = Clock::now();
      Reply r = lodegate::test::LoginFrom(client, port(), good, NewSessionId());
      const auto answered = Clock::now();
      return Timed{std::move(r), answered - started, answered};
    }));
  for (auto& f : logins) {
    const Timed t = f.get();
    EXPECT_LT(t.took, Models::kEngineConnectTimeout + Models::kEngineConnectTimeout + 1s)
        << "status " << t.reply.status;
    EXPECT_EQ(t.reply.status, 429) << t.reply.body;
    EXPECT_GT(std::atoi(t.reply.header("Retry-After").c_str()), 10);
  }

  const auto knownStarted = Clock::now();
  EXPECT_EQ(lodegate::test::LoginFrom(known, port(), good, NewSessionId()).status, 200);
  EXPECT_LT(Clock::now() - knownStarted, 3s);
  Models::SetFailedLoginMemory(Models::kFailedLoginMemory);
}

// A stop (SIGTERM) of a server process while logins wait: for a connect to an address that
// never answers (a server's share connecting, the rest waiting for their turn), and for a
// database whose VERSIONINFO another session holds locked. Every login is answered 503 at once
// and the process ends within the bound: a connect under way and a statement are ended at
// once, and a place freed by the stop starts no connect. (Otherwise freed places would start
// the waiting connects one after another, 10 s each, a connect under way would run to its
// timeout, and a statement would hold the stop as long as the lock.)
TEST_F(LoginBounds, AStopAnswersEveryWaitingLoginWithinItsBound) {
  const lode::test::PgServer& pg = lode::test::Server();
  lodegate::test::BlackHole silent;
  const std::string lockedDb = lode::test::CreateDatabase();
  struct Case {
    std::string what;
    Json::Value credentials;
    int logins;
    bool locked;  // VERSIONINFO of lockedDb held locked meanwhile
    std::function<bool()> waiting;  // all of them wait now
    std::chrono::seconds bound;  // from SIGTERM to the end of the process
  };
  Json::Value toSilent = GoodCredentials();
  toSilent["server"] = silent.server();
  std::vector<Case> cases = {
      // A server's share (16) connecting, the rest waiting for their turn.
      {"an address that never answers", toSilent, 60, false, nullptr, 6s},
      {"VERSIONINFO locked", Credentials(pg.user, pg.password, lockedDb), 8, true,
       [&] { return WaitingForALock(lockedDb) == 8; }, 6s},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path folder = dir() / ("process " + c.what);
    lodegate::test::ServerProcess server(folder, lodegate::test::RealEnginePath(), lodegate::test::TestConfig(folder));
    std::optional<lode::test::TableLock> lock;
    if (c.locked) lock.emplace(lode::test::ConnInfo(lockedDb), "versioninfo");
    const auto received = [&] {
      const std::string output = server.Output(), banner = "---AUTH REQUEST RECEIVED---";
      int n = 0;
      for (size_t at = output.find(banner); at != std::string::npos; at = output.find(banner, at + 1)) ++n;
      return n;
    };
    std::vector<std::future<Timed>> logins = LoginsAtOnce(server.port(), c.credentials, c.logins);
    if (!c.waiting) c.waiting = [&] { return received() == c.logins; };
    ASSERT_TRUE(lodegate::test::Eventually(c.waiting, 20s)) << server.Output();
    std::this_thread::sleep_for(500ms);

    const auto stopped = Clock::now();
    const std::optional<int> status = server.Terminate(c.bound);
    const auto took = Clock::now() - stopped;
    lock.reset();
    ASSERT_TRUE(status) << "still running " << c.bound.count() << " s after SIGTERM\n" << server.Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    int answered = 0, atOnce = 0;
    for (auto& f : logins) {
      ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
      const Timed t = f.get();
      answered += t.reply.status != 0;
      atOnce += t.reply.status != 0 && t.answered - stopped < 3s;
      EXPECT_EQ(t.reply.status, 503) << t.reply.body;
      EXPECT_EQ(t.reply.header("Retry-After"), "5");
      if (!t.reply.body.empty()) {
        EXPECT_EQ(t.reply.json["message"].asString(), kStoppingMessage);
      }
    }
    EXPECT_EQ(answered, c.logins);
    EXPECT_EQ(atOnce, c.logins) << "answered within 3 s of SIGTERM";
    std::printf("[ figures ] %s: %d logins, the process ended %.2f s after SIGTERM\n", c.what.c_str(), c.logins,
                std::chrono::duration<double>(took).count());
  }
}

// A stop that comes after a login's connect was listed but before it began in the engine (the
// login's thread not in the engine's connect yet) ends the connect once it begins, to an address
// that never answers: within a moment, not its 10 s. (A single Disconnect at the stop, come
// before the connect, would end nothing of it.)
TEST_F(LoginBounds, AStopEndsAConnectThatBeginsAfterIt) {
  Start();
  const lode::test::PgServer& pg = lode::test::Server();
  lodegate::test::BlackHole silent;
  const lode::Ref<IGeoConnectDB> session = Components::DB::GetEngineConnector();
  ASSERT_TRUE(session);
  struct Ended {
    HRESULT result;
    Clock::duration took;
    bool endedByStop;
  };
  std::promise<void> listed, stopped;
  auto connect = std::async(std::launch::async, [&] {
    Models::EngineConnect running(session.get());
    listed.set_value();
    stopped.get_future().wait();
    const lode::BStr user = lode::BStr::FromUtf8(pg.user), password = lode::BStr::FromUtf8(pg.password),
                     server = lode::BStr::FromUtf8(silent.server()), database = lode::BStr::FromUtf8(Database());
    lode::BStr message;
    const auto started = Clock::now();
    const HRESULT r = running.mayRun() ? session->ConnectDB(kDBTypePostgreSQL, user.get(), password.get(), server.get(),
                                                            database.get(), message.out())
                                       : S_FALSE;
    const auto took = Clock::now() - started;
    return Ended{r, took, running.finish()};
  });
  listed.get_future().wait();
  Models::StopEngineConnects();
  std::this_thread::sleep_for(200ms);  // its first Disconnect has come and gone
  stopped.set_value();
  const bool ended = connect.wait_for(20s) == std::future_status::ready;
  Models::FinishEngineConnectStops();
  Models::OpenEngineConnects();
  ASSERT_TRUE(ended) << "the connect still ran 20 s on";
  const Ended e = connect.get();
  EXPECT_TRUE(e.endedByStop);
  EXPECT_NE(e.result, S_OK);
  EXPECT_LT(e.took, 3s) << "the connect took " << std::chrono::duration<double>(e.took).count() << " s";
}

}  // namespace
