// The turns of logins to connect to their database servers: who connects at once, who
// waits, who gets a free place first, and who is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Models/LoginDelay.h"
#include "Models/ServerGate.h"
#include "lodegate/test/server.h"

namespace {

using namespace std::chrono_literals;

// Logins entering the gate: the places they got, in the order they got them, and the
// refusals. Turns handed on later run at once, on the thread that freed the place.
class ServerGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Limits(8, 2, 4, 10s);
    Models::ForgetFailedLogins();
  }
  void TearDown() override {
    std::map<std::string, Models::ServerPlacePtr> left;
    {
      std::lock_guard lock(mutex_);
      left.swap(places_);
    }
    left.clear();  // outside the lock: turns handed on take it
    Models::StopServerWaits();
    Models::SetConnectLimits({});
    Models::ForgetFailedLogins();
  }
  // For the next case of a test: the gate and the logins as at the start.
  void Afresh() {
    TearDown();
    std::lock_guard lock(mutex_);
    order_.clear();
    refused_.clear();
  }
  static void Limits(std::size_t total, std::size_t perServer, std::size_t queue, std::chrono::milliseconds wait) {
    Models::SetConnectLimits({total, perServer, queue, wait});
  }

  // A login named name to the server of key host, from client; until: the end of its whole wait.
  void Enter(const std::string& host, const std::string& name, const std::string& client = "127.0.0.1",
             std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
    Models::EnterServer(
        host, client,
        [this, name](Models::ServerPlacePtr place) {
          std::lock_guard lock(mutex_);
          order_.push_back(name);
          places_[name] = std::move(place);
        },
        [](std::function<void()> turn) { turn(); },
        [this, name](Models::ServerRefusal why) {
          std::lock_guard lock(mutex_);
          refused_[name] = why;
        },
        until);
  }
  // Ends the connect of the login; loggedIn: it logged in.
  void End(const std::string& name, bool loggedIn = false) {
    Models::ServerPlacePtr place;
    {
      std::lock_guard lock(mutex_);
      place = std::move(places_.at(name));
      places_.erase(name);
    }
    if (loggedIn) place->loggedIn();
    place.reset();  // outside the lock: the next turn runs here
  }
  std::vector<std::string> Connected() {
    std::lock_guard lock(mutex_);
    return order_;
  }
  std::map<std::string, Models::ServerRefusal> Refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }

  std::mutex mutex_;
  std::vector<std::string> order_;
  std::map<std::string, Models::ServerPlacePtr> places_;
  std::map<std::string, Models::ServerRefusal> refused_;
};

using Names = std::vector<std::string>;

// Servers that have not answered share one server's share; a free place goes to the waiting
// server with the fewest connects under way, the longest waiting first among equals.
TEST_F(ServerGateTest, SilentServersShareOneShareAndTakeTurns) {
  Enter("a", "a1");
  Enter("a", "a2");
  std::this_thread::sleep_for(1100ms);  // so that their ends tell a is silent
  Enter("b", "b1");  // the share of silent servers is taken
  Enter("c", "c1");
  Enter("a", "a3");
  EXPECT_EQ(Connected(), (Names{"a1", "a2"}));
  End("a1");  // b and c have none under way, b waited longer
  EXPECT_EQ(Connected(), (Names{"a1", "a2", "b1"}));
  End("a2");  // a has none now either, but c waited longer
  EXPECT_EQ(Connected(), (Names{"a1", "a2", "b1", "c1"}));
  End("b1");
  EXPECT_EQ(Connected(), (Names{"a1", "a2", "b1", "c1", "a3"}));
  EXPECT_TRUE(Refused().empty());
}

// A server that answered (a connect that logged in, or ended within a second) connects its
// logins beside the silent ones, up to its own share, until one of its connects runs longer
// than a second; then its next login waits for a silent place, or for that connect to answer.
TEST_F(ServerGateTest, AServerThatAnsweredConnectsBesideSilentOnes) {
  Enter("db", "first");
  End("first", true);
  Enter("a", "a1");
  Enter("a", "a2");  // the silent share is taken
  Enter("db", "d1");
  Enter("db", "d2");
  Enter("db", "d3");  // beyond the server's own share
  EXPECT_EQ(Connected(), (Names{"first", "a1", "a2", "d1", "d2"}));
  End("d1", true);
  End("d2", true);
  EXPECT_EQ(Connected(), (Names{"first", "a1", "a2", "d1", "d2", "d3"}));

  std::this_thread::sleep_for(1100ms);  // d3 runs long: db counts as silent now
  Enter("db", "d4");
  EXPECT_EQ(Connected().size(), 6u);
  End("d3", true);  // it answered after all
  EXPECT_EQ(Connected().back(), "d4");

  // A connect that failed after a second (a timeout) makes the server silent again.
  std::this_thread::sleep_for(1100ms);
  End("d4", false);
  Enter("db", "d5");
  EXPECT_EQ(Connected().back(), "d4");
  End("a1");
  EXPECT_EQ(Connected().back(), "d5");
}

// A login beyond the server's queue is refused at once; one whose wait passes the limit is
// refused then, from the gate's own thread; the others keep waiting.
TEST_F(ServerGateTest, AFullQueueAndALongWaitAreRefused) {
  Limits(8, 1, 2, 300ms);
  Enter("a", "a1");
  Enter("a", "a2");
  Enter("a", "a3");
  Enter("a", "a4");
  EXPECT_EQ(Refused(), (std::map<std::string, Models::ServerRefusal>{{"a4", Models::ServerRefusal::kQueueFull}}));
  EXPECT_TRUE(lodegate::test::Eventually([&] { return Refused().size() == 3; }, 5s));
  EXPECT_EQ(Refused().at("a2"), Models::ServerRefusal::kWaitedTooLong);
  EXPECT_EQ(Refused().at("a3"), Models::ServerRefusal::kWaitedTooLong);
  End("a1");  // nobody waits any more: the place stays free
  EXPECT_EQ(Connected(), (Names{"a1"}));
  Enter("a", "a5");
  EXPECT_EQ(Connected(), (Names{"a1", "a5"}));
}

// A login whose wait began before the queue (its turn after failed logins, the lookup of its
// server's name) waits there only what is left of it: refused once that is over, at once when
// nothing is left, though its own client's earlier login waits on behind it.
TEST_F(ServerGateTest, ALoginWaitsInTheQueueOnlyWhatIsLeftOfItsWait) {
  Limits(8, 1, 8, 10s);
  const auto now = std::chrono::steady_clock::now();
  Enter("db", "c0");
  Enter("db", "whole");
  Enter("db", "rest", "127.0.0.1", now + 300ms);
  Enter("db", "over", "127.0.0.2", now - 1ms);
  using R = Models::ServerRefusal;
  EXPECT_EQ(Refused(), (std::map<std::string, R>{{"over", R::kWaitedTooLong}}));
  EXPECT_TRUE(lodegate::test::Eventually([&] { return Refused().count("rest") == 1; }, 5s));
  EXPECT_EQ(Refused().at("rest"), R::kWaitedTooLong);
  End("c0", true);
  EXPECT_EQ(Connected(), (Names{"c0", "whole"}));
}

// Within a server, clients with waiting logins take turns: one that sends most waits as
// long as the others, not longer than them.
TEST_F(ServerGateTest, ClientsTakeTurnsWithinAServer) {
  Limits(8, 1, 8, 10s);
  Enter("db", "p0", "flood");
  for (const char* name : {"p1", "p2", "p3"}) Enter("db", name, "flood");
  Enter("db", "h1", "honest");
  Enter("db", "h2", "honest");
  for (const char* name : {"p0", "p1", "h1", "p2", "h2"}) End(name, true);
  EXPECT_EQ(Connected(), (Names{"p0", "p1", "h1", "p2", "h2", "p3"}));
  EXPECT_TRUE(Refused().empty());
}

// A full queue makes room for a client holding few of its places by refusing the newest
// waiting login of the client holding most; a client that would hold as many as any other
// is refused itself.
TEST_F(ServerGateTest, AFullQueueRefusesTheNewestLoginOfTheClientHoldingMost) {
  Limits(8, 1, 4, 10s);
  Enter("db", "p0", "flood");
  for (const char* name : {"p1", "p2", "p3", "p4"}) Enter("db", name, "flood");
  EXPECT_TRUE(Refused().empty());
  Enter("db", "h1", "honest");  // flood holds 4 places: its newest goes
  Enter("db", "h2", "honest");  // flood 3, honest 1: again
  Enter("db", "h3", "honest");  // flood 2, honest 2: honest would hold most
  Enter("db", "p5", "flood");  // flood would hold most
  using R = Models::ServerRefusal;
  EXPECT_EQ(Refused(),
            (std::map<std::string, R>{
                {"p4", R::kQueueFull}, {"p3", R::kQueueFull}, {"h3", R::kQueueFull}, {"p5", R::kQueueFull}}));
  for (const char* name : {"p0", "p1", "h1", "p2"}) End(name, true);
  EXPECT_EQ(Connected(), (Names{"p0", "p1", "h1", "p2", "h2"}));
}

// Logins from clients whose logins failed lately wait behind the others, and connect at most
// half the server's share at once: a flood of wrong passwords leaves places to clean logins.
TEST_F(ServerGateTest, CleanLoginsGoFirstAndFailingOnesConnectAtMostHalfTheShare) {
  Limits(8, 4, 8, 10s);
  for (int i = 1; i <= 4; ++i) Models::LoginFailed("127.0.3." + std::to_string(i), "kim");
  for (int i = 1; i <= 4; ++i) Enter("db", "f" + std::to_string(i), "127.0.3." + std::to_string(i));
  EXPECT_EQ(Connected(), (Names{"f1", "f2"}));
  Enter("db", "h1", "127.0.4.1");  // clean: places are left for it
  Enter("db", "h2", "127.0.4.1");
  Enter("db", "h3", "127.0.4.2");  // the server's share is taken
  EXPECT_EQ(Connected(), (Names{"f1", "f2", "h1", "h2"}));
  End("f1");  // h3 came after f3 and f4, yet goes first
  EXPECT_EQ(Connected().back(), "h3");
  End("h1", true);  // one failing connect under way: another may start
  EXPECT_EQ(Connected().back(), "f3");
  End("h2", true);
  EXPECT_EQ(Connected().size(), 6u) << "two failing connects under way already";
  End("f2");
  EXPECT_EQ(Connected().back(), "f4");
  EXPECT_TRUE(Refused().empty());
}

// Logins that came clean from clients that have failed since (a flood whose failures were
// not known yet) wait with the failing ones from their turn on.
TEST_F(ServerGateTest, LoginsOfClientsThatFailedMeanwhileWaitWithTheFailingOnes) {
  Limits(8, 1, 8, 10s);
  Enter("db", "c0", "127.0.4.1");
  for (int i = 1; i <= 3; ++i) Enter("db", "s" + std::to_string(i), "127.0.5." + std::to_string(i));
  for (int i = 1; i <= 3; ++i) Models::LoginFailed("127.0.5." + std::to_string(i), "kim");
  Enter("db", "h1", "127.0.4.2");
  End("c0", true);
  End("h1", true);
  EXPECT_EQ(Connected(), (Names{"c0", "h1", "s1"}));
}

// A full queue makes room for a clean login by refusing a failing one, even when every
// failing client holds a single place.
TEST_F(ServerGateTest, AFullQueueRefusesAFailingClientsLoginBeforeACleanOnes) {
  Limits(8, 1, 3, 10s);
  Enter("db", "c0", "127.0.4.1");
  for (int i = 1; i <= 3; ++i) {
    Models::LoginFailed("127.0.3." + std::to_string(i), "kim");
    Enter("db", "f" + std::to_string(i), "127.0.3." + std::to_string(i));
  }
  EXPECT_TRUE(Refused().empty());
  Enter("db", "h1", "127.0.4.2");
  ASSERT_EQ(Refused().size(), 1u);
  EXPECT_EQ(Refused().begin()->first.front(), 'f');
  End("c0", true);
  EXPECT_EQ(Connected(), (Names{"c0", "h1"}));
}

// In a network whose clients fail (four of them have), a client without failures of its own
// keeps a place ahead of the failing ones: it connects beside them, up to three quarters of
// the server's share with them (a place is left for clean logins), a full queue of theirs
// makes room for it, and it connects before those that came earlier, behind clean logins of
// other networks. An IPv4 /24 and an IPv6 /48.
TEST_F(ServerGateTest, AClientThatNeverFailedGoesAheadOfItsNetworksFailingOnes) {
  const struct {
    const char* network;
    std::string failing[4], own, elsewhere;
  } cases[] = {
      {"IPv4 /24", {"127.0.6.1", "127.0.6.2", "127.0.6.3", "127.0.6.4"}, "127.0.6.100", "127.0.7.1"},
      {"IPv6 /48",
       {"2001:db8:6:1::1", "2001:db8:6:2::1", "2001:db8:6:3::1", "2001:db8:6:4::1"},
       "2001:db8:6:ff::1",
       "2001:db8:7:1::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    Afresh();
    Limits(8, 4, 4, 10s);  // failing logins connect two at a time, with the others three
    for (const std::string& f : c.failing) Models::LoginFailed(f, "kim");
    for (int i = 0; i < 6; ++i) Enter("db", "f" + std::to_string(i), c.failing[i % 4]);
    EXPECT_EQ(Connected(), (Names{"f0", "f1"}));
    Enter("db", "own1", c.own);  // beside the failing ones
    Enter("db", "own2", c.own);  // the queue is full of failing logins: one of them makes room
    Enter("db", "elsewhere", c.elsewhere);  // clean: the place left
    EXPECT_EQ(Connected(), (Names{"f0", "f1", "own1", "elsewhere"}));
    ASSERT_EQ(Refused().size(), 1u);
    EXPECT_EQ(Refused().begin()->first.front(), 'f');
    End("f0");
    EXPECT_EQ(Connected().back(), "own2");
    End("f1");  // the first failing one still waiting
    const std::string next = Refused().count("f2") ? "f3" : "f2";
    EXPECT_EQ(Connected().back(), next);
  }
}

// Waiting logins whose network has begun to fail since they came wait behind clean ones and
// ahead of failing ones, those whose own client has failed behind all of those.
TEST_F(ServerGateTest, WaitingLoginsMoveByWhereTheirClientsStandNow) {
  Limits(8, 2, 8, 10s);  // failing logins connect one at a time
  Enter("db", "c0", "127.0.4.1");
  Enter("db", "c1", "127.0.4.3");
  Enter("db", "inNetwork", "127.0.8.9");
  Enter("db", "ownFailed", "127.0.9.9");
  for (int i = 1; i <= 4; ++i) Models::LoginFailed("127.0.8." + std::to_string(i), "kim");
  Models::LoginFailed("127.0.9.9", "kim");
  Enter("db", "failing", "127.0.8.1");
  Enter("db", "clean", "127.0.4.2");
  End("c0", true);
  for (int i = 0; i < 3; ++i) End(Connected().back(), true);
  EXPECT_EQ(Connected(), (Names{"c0", "c1", "clean", "inNetwork", "failing", "ownFailed"}));
  EXPECT_TRUE(Refused().empty());
}

// Clean logins from many addresses of one network (a /24) fill the queue: a login from
// another network gets a place, taken from that network, and one more from it is refused.
TEST_F(ServerGateTest, AFullQueueMakesRoomAtTheExpenseOfTheNetworkHoldingMost) {
  Limits(8, 1, 4, 10s);
  Enter("db", "c0", "127.0.0.1");
  for (int i = 1; i <= 4; ++i) Enter("db", "s" + std::to_string(i), "127.1.0." + std::to_string(i));
  EXPECT_TRUE(Refused().empty());
  Enter("db", "h1", "127.0.0.1");
  ASSERT_EQ(Refused().size(), 1u);
  EXPECT_EQ(Refused().begin()->first.front(), 's');
  Enter("db", "s5", "127.1.0.5");  // its network would still hold most
  EXPECT_EQ(Refused().size(), 2u);
  EXPECT_EQ(Refused().count("s5"), 1u);
  for (int i = 0; i < 4; ++i) End(Connected().back(), true);
  const Names connected = Connected();
  EXPECT_NE(std::find(connected.begin(), connected.end(), "h1"), connected.end());
}

// As the server stops, the gate answers its waiting logins, refuses those that come, and a
// place freed then starts no connect; the next start opens it again.
TEST_F(ServerGateTest, AClosedGateAnswersItsWaitingLoginsAndStartsNoConnect) {
  Limits(8, 1, 8, 10s);
  Enter("db", "c0");
  Enter("db", "w1");
  Enter("db", "w2", "127.0.4.1");
  Models::CloseServerGate();
  using R = Models::ServerRefusal;
  EXPECT_EQ(Refused(), (std::map<std::string, R>{{"w1", R::kStopping}, {"w2", R::kStopping}}));
  End("c0", true);
  Enter("db", "late");
  EXPECT_EQ(Connected(), (Names{"c0"}));
  EXPECT_EQ(Refused().at("late"), R::kStopping);
  Limits(8, 1, 8, 10s);
  Enter("db", "again");
  EXPECT_EQ(Connected(), (Names{"c0", "again"}));
}

// A known client (its login succeeded lately) keeps a place ahead of clients never seen
// before, whatever their network: a queue full of theirs, each holding one place, makes room
// for it, and it connects next. (Standing with them, where its network holds most places, it
// would be refused.) An IPv4 /24 and an IPv6 /48.
TEST_F(ServerGateTest, AKnownClientGoesAheadOfClientsNeverSeenBefore) {
  const struct {
    const char* network;
    std::string known, fresh;  // fresh: the prefix of its never seen neighbours
    std::string suffix;
  } cases[] = {{"IPv4 /24", "127.0.7.1", "127.0.7.", ""}, {"IPv6 /48", "2001:db8:7:ffff::1", "2001:db8:7:", "::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    Afresh();
    Limits(8, 1, 4, 10s);
    Models::LoginSucceeded(c.known, "kim", "db");
    Enter("db", "f0", c.fresh + "100" + c.suffix);
    for (int i = 1; i <= 4; ++i) Enter("db", "f" + std::to_string(i), c.fresh + std::to_string(10 + i) + c.suffix);
    EXPECT_TRUE(Refused().empty());
    Enter("db", "known", c.known);
    ASSERT_EQ(Refused().size(), 1u);
    EXPECT_EQ(Refused().begin()->first.front(), 'f');
    End("f0", true);
    EXPECT_EQ(Connected(), (Names{"f0", "known"}));
  }
}

// The addresses of one IPv6 /64 are one client: they take one turn together.
TEST_F(ServerGateTest, AnIPv6HostTakesOneTurnByItsSlash64) {
  Limits(8, 1, 8, 10s);
  Enter("db", "p0", "2001:db8:0:9::1");
  for (const char* name : {"h1", "h2", "h3"}) Enter("db", name, std::string("2001:db8:0:1::") + name[1]);
  Enter("db", "o1", "2001:db8:0:2::1");
  Enter("db", "o2", "2001:db8:0:2::1");
  for (const char* name : {"p0", "h1", "o1", "h2", "o2"}) End(name, true);
  EXPECT_EQ(Connected(), (Names{"p0", "h1", "o1", "h2", "o2", "h3"}));
}

// A name table in place of the system's resolver, for the test's span.
class ServerKeyTest : public ::testing::Test {
 protected:
  using Table = std::map<std::string, std::vector<std::string>>;
  void TearDown() override {
    Models::StopServerNameLookups();
    Models::SetHostResolver({});
  }
  static void Resolve(const Table& table) {
    Models::SetHostResolver([table](const std::string& name) {
      const auto found = table.find(name);
      return found == table.end() ? std::vector<std::string>{} : found->second;
    });
  }
};

// One key per server, whatever the spelling of its host and whatever the hosts file says:
// letter case, the default port written or not, the numeric forms the system reads,
// IPv4-mapped IPv6 addresses and both loopback addresses localhost names are one server; a
// name with several addresses is keyed by the least, in whatever order the resolver gives
// them.
TEST_F(ServerKeyTest, IsTheAddressEverySpellingOfAServerReaches) {
  const std::pair<std::string, Table> tables[] = {
      {"127.0.0.1 localhost only",
       {{"localhost", {"127.0.0.1"}}, {"db.example", {"10.0.0.2", "2001:db8::1", "10.0.0.1"}}}},
      {"::1 localhost first, as Debian's hosts file",
       {{"localhost", {"::1", "127.0.0.1"}}, {"db.example", {"2001:db8::1", "10.0.0.1", "10.0.0.2"}}}},
      {"::1 localhost only", {{"localhost", {"::1"}}, {"db.example", {"10.0.0.1", "10.0.0.2", "2001:db8::1"}}}},
      {"IPv4-mapped localhost",
       {{"localhost", {"::ffff:127.0.0.1", "::1"}}, {"db.example", {"::ffff:10.0.0.2", "::ffff:10.0.0.1"}}}},
  };
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"localhost", "LOCALHOST", true},
      {"localhost", "localhost:5432", true},
      {"localhost:6432", "127.0.0.1:6432", true},
      {"localhost:6432", "[::1]:6432", true},
      {"[::1]", "127.0.0.1", true},
      {"[::ffff:127.0.0.1]:6432", "localhost:6432", true},
      {"0x7f.0.0.1:6432", "localhost:6432", true},
      {"0x7f.0.0.01", "127.0.0.1", true},
      {"[::ffff:7f00:1]", "localhost", true},
      {"[2001:DB8::7]", "[2001:db8::7]:5432", true},
      {"DB.Example", "10.0.0.1", true},
      {"gone.example", "GONE.EXAMPLE:5432", true},
      {"localhost", "localhost:6432", false},
      {"127.0.0.1", "127.0.0.2", false},
      {"db.example", "10.0.0.2", false},
      {"gone.example", "localhost", false},
  };
  std::map<std::string, std::string> keys;  // the key of each spelling on the first table
  for (const auto& [hosts, table] : tables) {
    SCOPED_TRACE(hosts);
    Resolve(table);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.a + " / " + c.b);
      const std::string a = Models::ServerKey(c.a), b = Models::ServerKey(c.b);
      EXPECT_EQ(a == b, c.same) << a << " / " << b;
      for (const auto& [spelling, key] : {std::pair(c.a, a), std::pair(c.b, b)})
        EXPECT_EQ(keys.try_emplace(spelling, key).first->second, key) << spelling << ": another key on another host";
    }
  }
}

// A connect goes to the server its key names and nowhere else: a name is connected to at the
// addresses of its least among its own, in the resolver's order (::1 and 127.0.0.1 both,
// a server may listen at one of them only), and an address or a name that did not resolve as
// the login wrote it.
TEST_F(ServerKeyTest, AConnectGoesOnlyToTheServerOfItsKey) {
  std::vector<std::string> flood;
  for (int i = 1; i <= 49; ++i) flood.push_back("127.0.5." + std::to_string(i));
  flood.push_back("127.0.0.1");
  Resolve({{"localhost", {"::1", "127.0.0.1"}},
           {"mapped.example", {"::ffff:127.0.0.1", "::1", "127.0.0.1"}},
           {"flood.example", flood},
           {"dead-first.example", {"2001:db8::dead", "10.0.0.7"}},
           {"db.example", {"10.0.0.2", "2001:db8::1", "::ffff:10.0.0.1", "10.0.0.1"}},
           {"blocked.example", {"0.0.0.0", "::", "::ffff:0.0.0.0"}},
           {"half-blocked.example", {"0.0.0.0", "10.0.0.9", "::"}}});
  const struct {
    std::string server, key, connect;
  } cases[] = {
      {"localhost", "127.0.0.1|5432", "localhost@::1,127.0.0.1"},
      {"LocalHost:6432", "127.0.0.1|6432", "LocalHost:6432@::1,127.0.0.1"},
      {"mapped.example", "127.0.0.1|5432", "mapped.example@127.0.0.1,::1"},
      {"flood.example:6432", "127.0.0.1|6432", "flood.example:6432@127.0.0.1"},
      {"dead-first.example", "10.0.0.7|5432", "dead-first.example@10.0.0.7"},
      {"db.example", "10.0.0.1|5432", "db.example@10.0.0.1"},
      {"127.0.0.1:6432", "127.0.0.1|6432", "127.0.0.1:6432"},
      {"[::1]", "127.0.0.1|5432", "[::1]"},
      {"0x7f.0.0.1", "127.0.0.1|5432", "0x7f.0.0.1"},
      {"gone.example", "gone.example|5432", "gone.example"},
      // The unspecified address is no server's: a name that resolves to it alone resolves to
      // no server (its connect looks it up and fails), one with others to those.
      {"blocked.example", "blocked.example|5432", "blocked.example"},
      {"half-blocked.example", "10.0.0.9|5432", "half-blocked.example@10.0.0.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const Models::ServerTarget target = Models::LookUpServer(c.server);
    EXPECT_EQ(target.key, c.key);
    EXPECT_EQ(target.key, Models::ServerKey(c.server));
    EXPECT_EQ(target.connect, c.connect);
  }
}

// A name's lookup keeps nobody waiting: who asks for a name not looked up yet is told so at
// once and woken when the lookup ends; one lookup serves everyone who asked for that name.
TEST_F(ServerKeyTest, OneLookupOfANameServesAllWhoAskWithoutHoldingThem) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::map<std::string, int> lookups;
  Models::SetHostResolver([&](const std::string& name) {
    std::unique_lock lock(mutex);
    ++lookups[name];
    changed.wait_for(lock, 30s, [&] { return released; });
    return std::vector<std::string>{"10.0.0." + std::to_string(name.size())};
  });
  std::atomic<int> woken{0}, waiting{0};
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i)
    for (const std::string server : {"slow.example", "SLOW.example:5432", "slower.example"})
      EXPECT_FALSE(Models::KnownServerKey(
          server, [&] { ++woken; }, [&] { ++waiting; }))
          << server;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the askers waited for the lookup";
  EXPECT_EQ(waiting, 150);
  EXPECT_TRUE(lodegate::test::Eventually([&] {
    std::lock_guard lock(mutex);
    return lookups.size() == 2;
  }));
  EXPECT_EQ(woken, 0);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_TRUE(lodegate::test::Eventually([&] { return woken == 150; }));
  EXPECT_EQ(Models::KnownServerKey("Slow.Example"), Models::ServerKey("10.0.0.12"));
  EXPECT_EQ(Models::KnownServerKey("slower.example:6432"), Models::ServerKey("10.0.0.14:6432"));
  std::lock_guard lock(mutex);
  EXPECT_EQ(lookups, (std::map<std::string, int>{{"slow.example", 1}, {"slower.example", 1}}));
}

// A name is followed where it moves: a connect that failed to what it resolved to has it looked
// up again (once for a flood of failures), and so does a name looked up more than a minute ago,
// its last answer serving meanwhile however long the resolver takes (past five minutes, an
// hour): nobody waits for it. An address is never looked up. (A login that waited for the
// lookup again past five minutes would wait on a resolver that may never answer, and one that
// never answers would end the name.)
TEST_F(ServerKeyTest, ANameIsLookedUpAgainAfterAFailedConnectAndServedWhileThatLookupHangs) {
  std::mutex mutex;
  std::condition_variable changed;
  std::string answer = "10.0.0.1";
  bool held = false;
  int lookups = 0;
  Models::SetHostResolver([&](const std::string&) {
    std::unique_lock lock(mutex);
    ++lookups;
    changed.wait_for(lock, 30s, [&] { return !held; });
    return std::vector<std::string>{answer};
  });
  auto set = [&](const std::string& to, bool hold) {
    {
      std::lock_guard lock(mutex);
      answer = to;
      held = hold;
    }
    changed.notify_all();
  };
  auto looked = [&] {
    std::lock_guard lock(mutex);
    return lookups;
  };
  const std::string server = "moving.example:6432";
  EXPECT_EQ(Models::ServerKey(server), "10.0.0.1|6432");
  set("10.0.0.2", false);  // the database has moved
  EXPECT_EQ(Models::KnownServerKey(server), "10.0.0.1|6432");
  Models::AgeServerNameLookups(6s);
  Models::ServerConnectFailed(server);
  EXPECT_TRUE(lodegate::test::Eventually([&] { return Models::KnownServerKey(server) == "10.0.0.2|6432"; }));
  EXPECT_EQ(looked(), 2);
  // Looked up within the last five seconds: a flood of failures costs no more lookups.
  set("10.0.0.3", false);
  Models::AgeServerNameLookups(4s);
  for (int i = 0; i < 20; ++i) Models::ServerConnectFailed(server);
  Models::ServerConnectFailed("10.0.0.2:6432");
  Models::AgeServerNameLookups(2s);
  Models::ServerConnectFailed(server);
  EXPECT_TRUE(lodegate::test::Eventually([&] { return Models::KnownServerKey(server) == "10.0.0.3|6432"; }));
  EXPECT_EQ(looked(), 3);

  // A resolver that stops answering: the last answer serves while the name is looked up again.
  set("10.0.0.4", true);
  Models::AgeServerNameLookups(61s);
  EXPECT_EQ(Models::KnownServerKey(server), "10.0.0.3|6432");
  EXPECT_TRUE(lodegate::test::Eventually([&] { return looked() == 4; }));
  for (const auto by : {std::chrono::seconds(4min), std::chrono::seconds(1h)}) {
    Models::AgeServerNameLookups(by);
    std::atomic<bool> waited{false};
    EXPECT_EQ(Models::KnownServerKey(
                  server, [] {}, [&] { waited = true; }),
              "10.0.0.3|6432");
    EXPECT_FALSE(waited);
  }
  set("10.0.0.4", false);
  EXPECT_TRUE(lodegate::test::Eventually([&] { return Models::KnownServerKey(server) == "10.0.0.4|6432"; }));
  EXPECT_EQ(looked(), 4);
}

// What a lookup ends with: an answer replaces the last, "no such name" (no addresses) too, but a
// resolver that could not answer (it throws, as SystemHostResolver does on EAI_AGAIN) leaves the
// last answer. A name never answered whose lookup failed is told so at once, not waited for nor
// looked up again, for five seconds. (A failure kept as no address would have a name that
// resolved logged into by its name, which the connection library cannot look up either.)
TEST_F(ServerKeyTest, AFailedLookupKeepsTheLastAnswerAndNoSuchNameEndsIt) {
  struct Names {
    std::mutex mutex;
    std::map<std::string, std::optional<std::vector<std::string>>> table;  // none: the resolver fails
    std::map<std::string, int> lookups;
  };
  const auto names = std::make_shared<Names>();
  const auto set = [&](const std::string& name, std::optional<std::vector<std::string>> answer) {
    std::lock_guard lock(names->mutex);
    names->table[name] = std::move(answer);
  };
  const auto looked = [&](const std::string& name) {
    std::lock_guard lock(names->mutex);
    return names->lookups[name];
  };
  Models::SetHostResolver([names](const std::string& name) {
    std::lock_guard lock(names->mutex);
    ++names->lookups[name];
    const auto& answer = names->table[name];
    if (!answer) throw Models::HostLookupFailed("Temporary failure in name resolution");
    return *answer;
  });
  set("db.example", std::vector<std::string>{"10.0.0.1"});
  set("down.example", std::nullopt);
  const auto lookedUpAgain = [&](const std::string& server, int lookups) {
    Models::AgeServerNameLookups(6s);
    Models::ServerConnectFailed(server);
    return lodegate::test::Eventually(
        [&] { return looked("db.example") == lookups && Models::HeldLookups().names == 0; });
  };

  EXPECT_EQ(Models::ServerKey("db.example"), "10.0.0.1|5432");
  set("db.example", std::nullopt);
  ASSERT_TRUE(lookedUpAgain("db.example", 2));
  EXPECT_EQ(Models::KnownServerKey("db.example"), "10.0.0.1|5432");
  EXPECT_EQ(Models::LookUpServer("db.example").connect, "db.example@10.0.0.1");

  // Never answered: a failure is no answer to wait for again within the next five seconds.
  EXPECT_EQ(Models::ServerKey("down.example"), "down.example|5432");
  EXPECT_EQ(looked("down.example"), 1);
  std::atomic<int> waited{0};
  Models::ServerNameWait place;
  EXPECT_FALSE(Models::KnownServerKey(
      "down.example", [] {}, [&] { ++waited; }, &place));
  EXPECT_EQ(waited, 0);
  EXPECT_FALSE(place);
  EXPECT_EQ(looked("down.example"), 1);
  Models::AgeServerNameLookups(6s);
  set("down.example", std::vector<std::string>{"10.0.0.7"});
  EXPECT_EQ(Models::ServerKey("down.example"), "10.0.0.7|5432");

  // The resolver says the name does not exist (or has no address): that is its answer.
  set("db.example", std::vector<std::string>{});
  ASSERT_TRUE(lookedUpAgain("db.example", 3));
  EXPECT_EQ(Models::KnownServerKey("db.example"), "db.example|5432");
}

// Lookups again that never end (a resolver that stopped answering for names asked before) take
// at most kLookupsAgainAtOnce threads of their own: a name never looked up gets a thread of the
// logins' at once and resolves, and past that bound a name keeps its answer while its lookup
// again waits its turn, queued once however often it is asked for. (On the logins' threads,
// they would leave a fresh name waiting behind them for ever.)
TEST_F(ServerKeyTest, LookupsAgainThatNeverEndTakeNoThreadOfALoginsLookup) {
  struct Resolver {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::map<std::string, int> lookups;
  };
  const auto resolver = std::make_shared<Resolver>();
  struct Release {
    std::shared_ptr<Resolver> resolver;
    ~Release() {
      {
        std::lock_guard lock(resolver->mutex);
        resolver->release = true;
      }
      resolver->released.notify_all();
    }
  } release{resolver};
  // Every name's first lookup answers; its later ones hang (a minute at most, released at the
  // end), but a fresh name's answers at once.
  Models::SetHostResolver([resolver](const std::string& name) {
    std::unique_lock lock(resolver->mutex);
    if (++resolver->lookups[name] > 1) resolver->released.wait_for(lock, 60s, [&] { return resolver->release; });
    return std::vector<std::string>{"10.0.1." + std::to_string(name.size())};
  });
  Models::ConnectLimits limits = Models::GetConnectLimits();
  const Models::ConnectLimits before = limits;
  limits.perServer = 2;
  Models::SetConnectLimits(limits);
  struct Restore {
    Models::ConnectLimits limits;
    ~Restore() { Models::SetConnectLimits(limits); }
  } restore{before};

  std::vector<std::string> hanging;
  for (int i = 0; i < 3 * static_cast<int>(Models::kLookupsAgainAtOnce); ++i)
    hanging.push_back("hang-" + std::to_string(i) + ".example");
  for (const std::string& name : hanging) EXPECT_NE(Models::ServerKey(name), name + "|5432");
  Models::AgeServerNameLookups(6s);
  for (const std::string& name : hanging) Models::ServerConnectFailed(name);
  const auto inResolverAgain = [&] {
    std::lock_guard lock(resolver->mutex);
    size_t again = 0;
    for (const auto& [name, n] : resolver->lookups) again += n > 1;
    return again;
  };
  EXPECT_TRUE(lodegate::test::Eventually([&] { return inResolverAgain() >= Models::kLookupsAgainAtOnce; }));
  const Models::HeldServerNameLookups held = Models::HeldLookups();
  EXPECT_EQ(held.names, hanging.size());
  EXPECT_EQ(held.again, hanging.size());
  EXPECT_EQ(inResolverAgain(), Models::kLookupsAgainAtOnce);

  // Past five minutes and an hour, every name keeps its answer; none is queued twice.
  Models::AgeServerNameLookups(1h);
  for (const std::string& name : hanging)
    EXPECT_EQ(Models::KnownServerKey(name), "10.0.1." + std::to_string(name.size()) + "|5432") << name;
  EXPECT_EQ(Models::HeldLookups().names, hanging.size());
  EXPECT_EQ(Models::ServerKey("fresh.example"), "10.0.1.13|5432");
  EXPECT_EQ(inResolverAgain(), Models::kLookupsAgainAtOnce);
}

// A resolver whose answers a test sets, name by name: addresses (none for "no such name") or a
// failure (it throws, as SystemHostResolver does on EAI_AGAIN). A lookup begun while its name is
// held gives what was set then, once the test releases it (a minute at most, and all of them as
// the test ends); one begun after answers at once.
class TestResolver {
 public:
  struct Answer {
    std::optional<std::vector<std::string>> addresses;  // none: the resolver fails
    bool held = false;
  };
  TestResolver() {
    Models::SetHostResolver([state = state_](const std::string& name) {
      std::unique_lock lock(state->mutex);
      ++state->lookups[name];
      const Answer answer = state->table[name];
      if (answer.held) {
        const int release = state->releases[name];
        ++state->inResolver[name];
        state->released.wait_for(lock, 60s, [&] { return state->all || state->releases[name] > release; });
        --state->inResolver[name];
      }
      if (!answer.addresses) throw Models::HostLookupFailed("Temporary failure in name resolution");
      return *answer.addresses;
    });
  }
  ~TestResolver() {
    {
      std::lock_guard lock(state_->mutex);
      state_->all = true;
    }
    state_->released.notify_all();
  }
  TestResolver(const TestResolver&) = delete;
  TestResolver& operator=(const TestResolver&) = delete;

  void Set(const std::string& name, std::optional<std::vector<std::string>> addresses, bool held = false) {
    std::lock_guard lock(state_->mutex);
    state_->table[name] = {std::move(addresses), held};
  }
  // The lookups of name held now end; those begun later answer at once.
  void Release(const std::string& name) {
    {
      std::lock_guard lock(state_->mutex);
      state_->table[name].held = false;
      ++state_->releases[name];
    }
    state_->released.notify_all();
  }
  int Lookups(const std::string& name) {
    std::lock_guard lock(state_->mutex);
    return state_->lookups[name];
  }
  int InResolver(const std::string& name) {
    std::lock_guard lock(state_->mutex);
    return state_->inResolver[name];
  }

 private:
  // Outlives the test: a lookup left in the resolver at stop may come back later.
  struct State {
    std::mutex mutex;
    std::condition_variable released;
    bool all = false;
    std::map<std::string, Answer> table;
    std::map<std::string, int> lookups, inResolver, releases;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Names that never resolve, more than the names remembered, asked for after an honest name was
// and before it is again: the honest name keeps its address, and serves it while the resolver
// then fails for it. Such names are any client's to send: those the resolver fails for (its
// name servers answer SERVFAIL) and those that do not exist. (Pushing the honest name out, they
// would have its logins answered 503 while the resolver fails.)
TEST_F(ServerKeyTest, NamesThatNeverResolveLeaveAnHonestNameItsAddress) {
  const struct {
    const char* kind;
    std::optional<std::vector<std::string>> answer;
  } floods[] = {{"the resolver fails for them", std::nullopt}, {"no such name", std::vector<std::string>{}}};
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.kind);
    TestResolver resolver;
    resolver.Set("honest.example", std::vector<std::string>{"10.0.0.1"});
    std::vector<std::string> names;
    for (int i = 0; i < 4100; ++i) names.push_back("flood-" + std::to_string(i) + ".example");
    for (const std::string& name : names) resolver.Set(name, flood.answer);

    ASSERT_EQ(Models::ServerKey("honest.example"), "10.0.0.1|5432");
    for (const std::string& name : names) ASSERT_EQ(Models::ServerKey(name), name + "|5432");
    // Still within their bound: the first of them forgotten, the last remembered.
    EXPECT_FALSE(Models::KnownServerKey(names.front()));
    EXPECT_EQ(resolver.Lookups(names.back()), 1);

    resolver.Set("honest.example", std::nullopt);
    Models::AgeServerNameLookups(61s);  // looked up again, and that fails
    EXPECT_EQ(Models::KnownServerKey("honest.example"), "10.0.0.1|5432");
    ASSERT_TRUE(lodegate::test::Eventually(
        [&] { return resolver.Lookups("honest.example") == 2 && Models::HeldLookups().names == 0; }, 30s));
    EXPECT_EQ(Models::KnownServerKey("honest.example"), "10.0.0.1|5432");
    Models::StopServerNameLookups();
  }
}

// Lookups again of other names that take long hold every thread of theirs when an honest name
// falls due: its lookup again waits its turn, once however often the name is asked for, and
// runs as a thread frees. (Dropped, it would leave the name serving its old address for good.)
TEST_F(ServerKeyTest, AStaleNamesLookupAgainWaitsItsTurnBehindSlowOnes) {
  TestResolver resolver;
  std::vector<std::string> slow;
  for (size_t i = 0; i < Models::kLookupsAgainAtOnce; ++i) {
    slow.push_back("slow-" + std::to_string(i) + ".example");
    resolver.Set(slow.back(), std::vector<std::string>{"10.0.2." + std::to_string(i + 1)});
  }
  resolver.Set("honest.example", std::vector<std::string>{"10.0.0.1"});
  for (const std::string& name : slow) ASSERT_NE(Models::ServerKey(name), name + "|5432");
  ASSERT_EQ(Models::ServerKey("honest.example"), "10.0.0.1|5432");

  for (const std::string& name : slow) resolver.Set(name, std::vector<std::string>{"10.0.3.1"}, true);
  Models::AgeServerNameLookups(6s);
  for (const std::string& name : slow) Models::ServerConnectFailed(name);
  ASSERT_TRUE(lodegate::test::Eventually(
      [&] {
        return std::all_of(slow.begin(), slow.end(),
                           [&](const std::string& name) { return resolver.InResolver(name) == 1; });
      },
      30s));

  resolver.Set("honest.example", std::vector<std::string>{"10.0.0.2"});  // it has moved
  Models::AgeServerNameLookups(61s);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Models::KnownServerKey("honest.example"), "10.0.0.1|5432");
  for (const std::string& name : slow) EXPECT_TRUE(Models::KnownServerKey(name));
  EXPECT_EQ(Models::HeldLookups().names, slow.size() + 1);
  EXPECT_EQ(resolver.Lookups("honest.example"), 1);

  // Nobody asks for the honest name again: its queued lookup again runs by itself.
  resolver.Release(slow.front());
  ASSERT_TRUE(lodegate::test::Eventually([&] { return resolver.Lookups("honest.example") == 2; }, 30s));
  for (const std::string& name : slow) resolver.Release(name);
  ASSERT_TRUE(lodegate::test::Eventually([] { return Models::HeldLookups().names == 0; }, 30s));
  EXPECT_EQ(Models::KnownServerKey("honest.example"), "10.0.0.2|5432");
  EXPECT_EQ(resolver.Lookups("honest.example"), 2);
}

// A connect that finds a name moved while a lookup again of it is in the resolver: that lookup
// ends with the address from before the move (a resolver's stale record), which is not heard;
// a lookup begun after the move is. (Heard, it would bring the old address back and send logins
// there again.)
TEST_F(ServerKeyTest, AMoveIsNotUndoneByALookupBegunBeforeIt) {
  TestResolver resolver;
  resolver.Set("moving.example", std::vector<std::string>{"10.0.0.1"});
  ASSERT_EQ(Models::ServerKey("moving.example"), "10.0.0.1|5432");
  resolver.Set("moving.example", std::vector<std::string>{"10.0.0.1"}, true);
  Models::AgeServerNameLookups(6s);
  Models::ServerConnectFailed("moving.example");
  ASSERT_TRUE(lodegate::test::Eventually([&] { return resolver.InResolver("moving.example") == 1; }, 30s));

  Models::ServerNameMoved("Moving.Example", {"10.0.0.9"});
  EXPECT_EQ(Models::KnownServerKey("moving.example"), "10.0.0.9|5432");
  resolver.Release("moving.example");
  ASSERT_TRUE(lodegate::test::Eventually([] { return Models::HeldLookups().names == 0; }, 30s));
  EXPECT_EQ(resolver.Lookups("moving.example"), 2);
  EXPECT_EQ(Models::KnownServerKey("moving.example"), "10.0.0.9|5432");

  resolver.Set("moving.example", std::vector<std::string>{"10.0.0.3"});
  Models::AgeServerNameLookups(6s);
  Models::ServerConnectFailed("moving.example");
  EXPECT_TRUE(lodegate::test::Eventually(
      [&] { return Models::KnownServerKey("moving.example") == std::optional<std::string>("10.0.0.3|5432"); }, 30s));
}

// A name whose lookup again hangs is forgotten meanwhile (pushed out by names asked for since):
// a login naming it begins its own lookup and is answered by it, never waiting for the hanging
// one. (Joining that lookup, it would wait its whole bound, then go on without an address.)
TEST_F(ServerKeyTest, ALoginNeverWaitsForALookupAgainOfANameForgottenMeanwhile) {
  TestResolver resolver;
  resolver.Set("stale.example", std::vector<std::string>{"10.0.0.1"});
  ASSERT_EQ(Models::ServerKey("stale.example"), "10.0.0.1|5432");
  resolver.Set("stale.example", std::vector<std::string>{"10.0.0.1"}, true);
  Models::AgeServerNameLookups(6s);
  Models::ServerConnectFailed("stale.example");
  ASSERT_TRUE(lodegate::test::Eventually([&] { return resolver.InResolver("stale.example") == 1; }, 30s));

  for (int i = 0; i < 4100; ++i) {
    const std::string name = "fill-" + std::to_string(i) + ".example";
    const std::string address = "10.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
    resolver.Set(name, std::vector<std::string>{address});
    ASSERT_EQ(Models::ServerKey(name), address + "|5432");
  }
  EXPECT_FALSE(Models::KnownServerKey("stale.example"));

  resolver.Set("stale.example", std::vector<std::string>{"10.0.0.2"});  // a lookup begun now answers
  EXPECT_EQ(Models::ServerKey("stale.example", 30s), "10.0.0.2|5432");
  EXPECT_EQ(resolver.InResolver("stale.example"), 1);  // the lookup again still hangs
}

// All servers together connect at most the lane's threads.
TEST_F(ServerGateTest, AllServersTogetherConnectAtMostTheLanesThreads) {
  Limits(3, 2, 4, 10s);
  for (const std::string& host : {std::string("x"), std::string("y"), std::string("z")}) {
    Enter(host, host + "0");
    End(host + "0", true);  // each has answered
  }
  Enter("x", "x1");
  Enter("x", "x2");
  Enter("y", "y1");
  Enter("z", "z1");
  Enter("x", "x3");
  EXPECT_EQ(Connected(), (Names{"x0", "y0", "z0", "x1", "x2", "y1"}));
  End("x1", true);  // z has none under way: its turn before x's
  EXPECT_EQ(Connected().back(), "z1");
  End("y1", true);
  EXPECT_EQ(Connected().back(), "x3");
}

}  // namespace
