// The pacing of a client's logins after its failed ones: none after a single typo, then
// one login after another, spaced more with each failure up to its bound, turns beyond the
// bound of a wait refused, forgotten at the user's success or after an hour, one client's
// apart from another's (an IPv6 host by its /64), and a table that a spread of addresses
// does not wash out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "Models/LoginDelay.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The server key of the logins, and another server's.
const std::string kServer = "127.0.0.1:5432", kOther = "192.0.2.1:5432";

class LoginDelay : public ::testing::Test {
 protected:
  void SetUp() override { Models::ForgetFailedLogins(); }
  void TearDown() override {
    Models::SetFailedLoginMemory(Models::kFailedLoginMemory);
    Models::SetKnownClientLimit(Models::kKnownClients);
    Models::ForgetFailedLogins();
  }
  void Fail(const std::string& client, int times, Models::LoginClock::time_point at, const std::string& user = "lode") {
    for (int i = 0; i < times; ++i) Models::LoginFailed(client, user, at);
  }
  // The wait of a login taking its turn now, which must not be refused.
  static milliseconds Wait(const std::string& client, Models::LoginClock::time_point now) {
    const Models::LoginTurn turn = Models::TakeLoginTurn(client, kServer, now);
    EXPECT_FALSE(turn.refused) << client;
    return turn.wait;
  }
  const Models::LoginClock::time_point t0_ = Models::LoginClock::now();
};

TEST_F(LoginDelay, TheSpacingGrowsWithEachFailureUpToItsBound) {
  const struct {
    unsigned failures;
    milliseconds spacing;
  } cases[] = {{0, 0ms},    {1, 0ms},    {2, 250ms},  {3, 500ms},   {4, 1000ms},   {5, 2000ms},
               {6, 4000ms}, {7, 8000ms}, {8, 8000ms}, {64, 8000ms}, {1000, 8000ms}};
  for (const auto& c : cases) EXPECT_EQ(Models::LoginSpacing(c.failures), c.spacing) << c.failures;
}

// After two failures the address's logins take turns 250 ms apart, counted from the last
// failure; once the address has kept quiet for longer, its next login goes at once.
TEST_F(LoginDelay, AnAddressLoginsGoOneAfterAnother) {
  Fail("127.0.1.1", 1, t0_);
  EXPECT_EQ(Wait("127.0.1.1", t0_), 0ms) << "a single typo slows nothing";
  Fail("127.0.1.1", 1, t0_);
  EXPECT_EQ(Wait("127.0.1.1", t0_), 250ms);
  EXPECT_EQ(Wait("127.0.1.1", t0_), 500ms);
  EXPECT_EQ(Wait("127.0.1.1", t0_ + 100ms), 650ms);
  EXPECT_EQ(Wait("127.0.1.1", t0_ + 10s), 0ms);
  EXPECT_EQ(Wait("127.0.1.2", t0_), 0ms) << "another address is not slowed";
}

// Many logins at once from an address that failed often: each waits its turn, and those
// whose turn would come later than the bound of a wait (10 s, what a login waits in all before
// it connects) are refused, told when it comes.
TEST_F(LoginDelay, TurnsBeyondTheBoundOfAWaitAreRefused) {
  Fail("::1", 10, t0_);  // 8 s apart
  EXPECT_EQ(Wait("::1", t0_), 8s);
  for (int i = 0; i < 3; ++i) {
    const Models::LoginTurn refused = Models::TakeLoginTurn("::1", kServer, t0_);
    EXPECT_TRUE(refused.refused) << i;
    EXPECT_EQ(refused.wait, 8s) << i << ": held for the spacing before it is refused";
    EXPECT_EQ(refused.retryAfter, 16s) << i;
  }
  EXPECT_EQ(Wait("::1", t0_ + 9s), 7s) << "the refused ones took no turn";
  EXPECT_TRUE(Models::TakeLoginTurn("::1", kServer, t0_ + 9s).refused) << "its turn 15 s away";
}

// A success forgets the address's failures, and so does an hour without one.
TEST_F(LoginDelay, ASuccessOrAnHourForgetsTheFailures) {
  Fail("127.0.1.3", 5, t0_);
  Fail("127.0.1.4", 5, t0_);
  ASSERT_EQ(Wait("127.0.1.3", t0_), 2000ms);
  Models::LoginSucceeded("127.0.1.3", "lode", kServer);
  EXPECT_EQ(Wait("127.0.1.3", t0_), 0ms);
  Fail("127.0.1.3", 1, t0_);  // a typo after the success
  EXPECT_EQ(Wait("127.0.1.3", t0_), 0ms);
  EXPECT_EQ(Wait("127.0.1.4", t0_), 2000ms) << "another address keeps its own";

  const auto later = t0_ + Models::kFailedLoginsKept + 1s;
  EXPECT_EQ(Wait("127.0.1.4", later), 0ms);
  Fail("127.0.1.4", 1, later);  // counted afresh
  EXPECT_EQ(Wait("127.0.1.4", later), 0ms);
}

// The spacing of a client's logins at a moment its turn is free: the wait of the second of
// two logins taken then.
milliseconds Spacing(const std::string& client, Models::LoginClock::time_point at) {
  const Models::LoginTurn first = Models::TakeLoginTurn(client, kServer, at);
  EXPECT_EQ(first.wait, 0ms) << client;
  return Models::TakeLoginTurn(client, kServer, at).wait;
}

// A user's success forgets that user's failures from the client, not those of other users
// there: guessing with an account of one's own logged into between the guesses, or with the
// user names rotated, is slowed as guessing one user is.
TEST_F(LoginDelay, ASuccessForgetsOnlyThatUsersFailuresFromThatClient) {
  using Logins = std::vector<std::pair<std::string, bool>>;  // user, succeeded
  const struct {
    std::string name;
    Logins logins;
    milliseconds spacing;
  } cases[] = {
      {"one user guessed", {{"kim", false}, {"kim", false}, {"kim", false}, {"kim", false}}, 1000ms},
      {"an own account between the guesses",
       {{"kim", false}, {"own", true}, {"kim", false}, {"own", true}, {"kim", false}, {"own", true}, {"kim", false}},
       1000ms},
      {"user names rotated", {{"u1", false}, {"u2", false}, {"u3", false}, {"u4", false}}, 1000ms},
      {"rotated, an own account between",
       {{"u1", false}, {"own", true}, {"u2", false}, {"own", true}, {"u3", false}, {"own", true}, {"u4", false}},
       1000ms},
      {"own typos forgotten, the guesses kept",
       {{"own", false}, {"own", false}, {"kim", false}, {"kim", false}, {"own", true}},
       250ms},
      {"the guessed user's own success", {{"kim", false}, {"kim", false}, {"kim", false}, {"kim", true}}, 0ms},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string client = "127.0.2." + std::to_string(++n);
    for (const auto& [user, succeeded] : c.logins)
      succeeded ? Models::LoginSucceeded(client, user, kServer) : Models::LoginFailed(client, user, t0_);
    EXPECT_EQ(Spacing(client, t0_ + 10s), c.spacing) << c.name;
  }
  // Another client's success of the guessed user forgets nothing here.
  Fail("127.0.3.1", 4, t0_, "kim");
  Models::LoginSucceeded("127.0.3.2", "kim", kServer);
  EXPECT_EQ(Spacing("127.0.3.1", t0_ + 10s), 1000ms);
}

// An IPv6 host commonly holds a whole /64: its addresses are one client, and a network is an
// IPv4 /24 or an IPv6 /48.
TEST_F(LoginDelay, AnIPv6HostIsOneClientByItsSlash64) {
  const struct {
    std::string address, client, network;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7", "192.0.2.0/24"},
      {"::ffff:192.0.2.7", "192.0.2.7", "192.0.2.0/24"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"::1", "::/64", "::/48"},
      {"not an address", "not an address", "not an address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Models::LoginClient(c.address), c.client) << c.address;
    EXPECT_EQ(Models::LoginNetwork(c.address), c.network) << c.address;
  }
  Fail("2001:db8:0:1::1", 1, t0_);
  Fail("2001:db8:0:1::2", 1, t0_);
  EXPECT_EQ(Spacing("2001:db8:0:1::ffff", t0_ + 10s), 250ms);
  EXPECT_EQ(Spacing("2001:db8:0:2::1", t0_ + 10s), 0ms) << "another /64 is another client";
}

// Once four clients of a network (an IPv4 /24, an IPv6 /48) have failed, its other clients
// stand with their network (their logins wait behind clean ones at the server's queue, ahead
// of failing ones), yet are not slowed; three are not enough, and other networks are left
// alone.
TEST_F(LoginDelay, FailuresFromFourClientsOfANetworkMarkItsOtherClients) {
  using S = Models::LoginStanding;
  const struct {
    std::string failing, other, elsewhere;
  } cases[] = {{"127.4.0.", "127.4.0.99", "127.4.1.1"}, {"2001:db8:4:", "2001:db8:4:99::1", "2001:db8:5:1::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other);
    Models::ForgetFailedLogins();
    auto failing = [&](int i) { return c.failing + std::to_string(i) + (c.failing.back() == ':' ? "::1" : ""); };
    for (int i = 1; i <= 3; ++i) Fail(failing(i), 1, t0_);
    EXPECT_EQ(Models::LoginStandingOf(c.other, kServer, t0_), S::kClean);
    Fail(failing(4), 1, t0_);
    EXPECT_EQ(Models::LoginStandingOf(c.other, kServer, t0_), S::kNetworkFailing);
    EXPECT_EQ(Models::LoginStandingOf(failing(4), kServer, t0_), S::kFailing);
    EXPECT_EQ(Spacing(c.other, t0_), 0ms);
    EXPECT_EQ(Models::LoginStandingOf(c.elsewhere, kServer, t0_), S::kClean);
    Models::LoginSucceeded(failing(4), "lode", kServer);  // three left
    EXPECT_EQ(Models::LoginStandingOf(failing(4), kServer, t0_), S::kKnown);
    EXPECT_EQ(Models::LoginStandingOf(c.other, kServer, t0_), S::kClean);
    EXPECT_EQ(Models::LoginStandingOf(failing(1), kServer, t0_ + Models::kFailedLoginsKept), S::kClean);
  }
}

// A client whose login succeeded is known: it stands ahead of the clients never seen before
// of its network (an IPv4 /24, an IPv6 /48) once that network fails. A failure of its own ends
// that until its next success, a success that leaves failures of other users makes none known,
// and a week without a success forgets it.
TEST_F(LoginDelay, AClientThatLoggedInIsKnownUntilItFails) {
  using S = Models::LoginStanding;
  const struct {
    std::string known, failing, fresh;
  } cases[] = {{"127.5.0.1", "127.5.0.", "127.5.0.99"}, {"2001:db8:5:1::1", "2001:db8:5:", "2001:db8:5:99::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.known);
    Models::ForgetFailedLogins();
    EXPECT_EQ(Models::LoginStandingOf(c.known, kServer, t0_), S::kClean);
    Models::LoginSucceeded(c.known, "lode", kServer, t0_);
    EXPECT_EQ(Models::LoginStandingOf(c.known, kServer, t0_), S::kKnown);
    for (int i = 2; i <= 5; ++i) Fail(c.failing + std::to_string(i) + (c.failing.back() == ':' ? "::1" : ""), 1, t0_);
    EXPECT_EQ(Models::LoginStandingOf(c.fresh, kServer, t0_), S::kNetworkFailing);
    EXPECT_EQ(Models::LoginStandingOf(c.known, kServer, t0_), S::kKnown);
    Fail(c.known, 1, t0_, "kim");
    EXPECT_EQ(Models::LoginStandingOf(c.known, kServer, t0_), S::kFailing);
    Models::LoginSucceeded(c.known, "lode", kServer, t0_);  // kim's failure stays
    EXPECT_EQ(Models::LoginStandingOf(c.known, kServer, t0_), S::kFailing);
    Models::LoginSucceeded(c.known, "kim", kServer, t0_);
    EXPECT_EQ(Models::LoginStandingOf(c.known, kServer, t0_), S::kKnown);
    EXPECT_EQ(Models::LoginStandingOf(c.known, kServer, t0_ + Models::kKnownClientKept), S::kClean);
  }
}

// A known client never waits its network's turn (failures of the network's clients forgotten
// for room), while a client never seen before there does.
TEST_F(LoginDelay, AKnownClientNeverWaitsItsNetworksTurn) {
  Models::SetFailedLoginMemory(64 << 10);
  Models::LoginSucceeded("10.1.0.250", "lode", kServer, t0_);
  auto address = [](int i) { return "10.1." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200); };
  for (int i = 0; i < 2000; ++i) Fail(address(i), 2, t0_ + milliseconds(i));
  const auto later = t0_ + 10s;
  ASSERT_EQ(Models::TakeLoginTurn("10.1.0.240", kServer, later).wait, 0ms);
  EXPECT_EQ(Models::TakeLoginTurn("10.1.0.241", kServer, later).wait, 8000ms) << "its network's turn";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Models::TakeLoginTurn("10.1.0.250", kServer, later).wait, 0ms) << i;
  EXPECT_EQ(Models::LoginStandingOf("10.1.0.250", kServer, later), Models::LoginStanding::kKnown);
  // Known at another server, or at none that the login's key tells yet: the network's turn.
  for (const std::string& key : {kOther, std::string()})
    EXPECT_TRUE(Models::TakeLoginTurn("10.1.0.250", key, later).refused) << key << ": its network's turn, 16 s away";
}

// A client is known at the server it logged in to: a success at another earns nothing here,
// and a failure of its own, at any server, ends it at every server until a success again.
TEST_F(LoginDelay, AClientIsKnownAtTheServerItLoggedInTo) {
  using S = Models::LoginStanding;
  const std::string client = "2001:db8:6:1::1";
  Models::LoginSucceeded(client, "lode", kOther, t0_);
  for (int i = 2; i <= 5; ++i) Fail("2001:db8:6:" + std::to_string(i) + "::1", 1, t0_);
  EXPECT_EQ(Models::LoginStandingOf(client, kOther, t0_), S::kKnown);
  EXPECT_EQ(Models::LoginStandingOf(client, kServer, t0_), S::kNetworkFailing) << "as its network's fresh clients";
  Models::LoginSucceeded(client, "lode", kServer, t0_);
  EXPECT_EQ(Models::LoginStandingOf(client, kServer, t0_), S::kKnown);
  EXPECT_EQ(Models::KnownClientCount(), 2u);

  Fail(client, 1, t0_, "kim");
  EXPECT_EQ(Models::KnownClientCount(), 0u);
  Models::LoginSucceeded(client, "kim", kServer, t0_);
  EXPECT_EQ(Models::LoginStandingOf(client, kServer, t0_), S::kKnown);
  EXPECT_EQ(Models::LoginStandingOf(client, kOther, t0_), S::kNetworkFailing) << "its failure ended it there too";
  EXPECT_EQ(Models::LoginStandingOf(client, kServer, t0_ + Models::kKnownClientKept), S::kClean) << "a week on";
}

// The known clients are kept up to their bound: beyond it a server's success takes the place
// of its own least lately successful client, which stands as any other client again. However
// many succeed at another server, the clients known at this one stay.
TEST_F(LoginDelay, SuccessesAtAnotherServerLeaveAServersKnownClients) {
  using S = Models::LoginStanding;
  Models::SetKnownClientLimit(6);
  auto here = [](int i) { return "127.7.0." + std::to_string(i); };
  auto there = [](int i) { return "127.7.1." + std::to_string(i); };
  for (int i = 1; i <= 3; ++i) Models::LoginSucceeded(here(i), "lode", kServer, t0_ + seconds(i));
  for (int i = 1; i <= 200; ++i) Models::LoginSucceeded(there(i), "lode", kOther, t0_ + 10s + milliseconds(i));
  EXPECT_EQ(Models::KnownClientCount(), 6u);
  const auto later = t0_ + 20s;
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Models::LoginStandingOf(here(i), kServer, later), S::kKnown) << here(i);
  for (int i = 197; i <= 200; ++i)
    EXPECT_EQ(Models::LoginStandingOf(there(i), kOther, later), i == 197 ? S::kClean : S::kKnown) << there(i);

  // A server's own success makes room among its own.
  Models::LoginSucceeded(here(1), "lode", kServer, later);  // the least lately successful is .2 now
  Models::LoginSucceeded(here(4), "lode", kServer, later);
  EXPECT_EQ(Models::KnownClientCount(), 6u);
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(Models::LoginStandingOf(here(i), kServer, later), i == 2 ? S::kClean : S::kKnown) << here(i);
  for (int i = 198; i <= 200; ++i) EXPECT_EQ(Models::LoginStandingOf(there(i), kOther, later), S::kKnown) << there(i);
}

// A flood of successes at servers of its own, however many, makes room in a full table only
// among the clients known at each of those servers: every client known at a server it does not
// log in to stays known, and that server's new clients still become known there, each in place
// of its least lately successful. A flood's server holding none gets no room.
TEST_F(LoginDelay, AFloodOfSuccessesAtManyServersLeavesAServersKnownClients) {
  using S = Models::LoginStanding;
  constexpr int kLimit = 1000, kHonest = 100, kFlood = 5000;
  auto honest = [](int i) { return "127.8." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200); };
  const struct {
    std::string name;
    std::string (*client)(int);
    std::string (*key)(int);
  } cases[] = {
      {"one client at a server each", [](int) { return std::string("203.0.113.9"); },
       [](int i) { return "198.51.100.7:" + std::to_string(1 + i); }},
      {"a client of its own at a server each",
       [](int i) { return "10.9." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200); },
       [](int i) { return "198.51.100.7:" + std::to_string(1 + i); }},
      {"fifty clients at a server each, fewer than the server flooded holds",
       [](int i) { return "10.9." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200); },
       [](int i) { return "198.51.100.7:" + std::to_string(1 + i / 50); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Models::ForgetFailedLogins();
    Models::SetKnownClientLimit(kLimit);
    for (int i = 0; i < kHonest; ++i) Models::LoginSucceeded(honest(i), "lode", kServer, t0_ + milliseconds(i));
    for (int i = 0; i < kFlood; ++i) Models::LoginSucceeded(c.client(i), "x", c.key(i), t0_ + 1s + milliseconds(i));
    EXPECT_EQ(Models::KnownClientCount(), std::size_t{kLimit});
    const auto later = t0_ + 10s;
    int forgotten = 0;
    for (int i = 0; i < kHonest; ++i) forgotten += Models::LoginStandingOf(honest(i), kServer, later) != S::kKnown;
    EXPECT_EQ(forgotten, 0);
    EXPECT_EQ(Models::LoginStandingOf(c.client(0), c.key(0), later), S::kKnown) << "its first server's";
    EXPECT_EQ(Models::LoginStandingOf(c.client(kFlood - 1), c.key(kFlood - 1), later), S::kClean)
        << "its last server holds none";

    Models::LoginSucceeded(honest(kHonest), "lode", kServer, later);
    EXPECT_EQ(Models::KnownClientCount(), std::size_t{kLimit});
    EXPECT_EQ(Models::LoginStandingOf(honest(0), kServer, later), S::kClean) << "its least lately successful went";
    forgotten = 0;
    for (int i = 1; i <= kHonest; ++i) forgotten += Models::LoginStandingOf(honest(i), kServer, later) != S::kKnown;
    EXPECT_EQ(forgotten, 0);
  }
}

// A full table makes room with the entries of any server whose week has passed before it
// forgets a client known within the week: the clients a server keeps logging in stay known,
// and new ones become known there and at a server holding none.
TEST_F(LoginDelay, ExpiredKnownClientsMakeRoomFirst) {
  using S = Models::LoginStanding;
  constexpr int kLimit = 1000, kHonest = 100, kNew = 200;
  auto honest = [](int i) { return "127.8." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200); };
  auto flood = [](int i) { return "198.51.100.7:" + std::to_string(1 + i); };
  const std::string kThird = "198.51.100.1:5432";
  for (const std::string& key : {kServer, kThird}) {
    SCOPED_TRACE(key);
    Models::ForgetFailedLogins();
    Models::SetKnownClientLimit(kLimit);
    for (int i = 0; i < kHonest; ++i) Models::LoginSucceeded(honest(i), "lode", kServer, t0_ + milliseconds(i));
    for (int i = 0; i < kLimit; ++i) Models::LoginSucceeded("203.0.113.9", "x", flood(i), t0_ + 1s + milliseconds(i));
    const auto week = t0_ + Models::kKnownClientKept;
    for (int i = 0; i < kHonest; ++i)
      Models::LoginSucceeded(honest(i), "lode", kServer, week - 1h + milliseconds(i));  // within the week again
    const auto later = week + 1h;
    for (int i = kHonest; i < kHonest + kNew; ++i) Models::LoginSucceeded(honest(i), "lode", key, later);
    EXPECT_EQ(Models::KnownClientCount(), std::size_t{kLimit});
    int forgotten = 0;
    for (int i = 0; i < kHonest + kNew; ++i)
      forgotten += Models::LoginStandingOf(honest(i), i < kHonest ? kServer : key, later) != S::kKnown;
    EXPECT_EQ(forgotten, 0);
  }
}

// In a full table a success makes room only among its own server's known clients, the least
// lately successful going, however few that server holds beside another; at a server holding
// none it is not remembered, and takes nobody's place.
TEST_F(LoginDelay, InAFullTableASuccessMakesRoomOnlyAmongItsServersOwn) {
  using S = Models::LoginStanding;
  const std::string kThird = "198.51.100.1:5432";
  Models::SetKnownClientLimit(6);
  auto here = [](int i) { return "127.7.0." + std::to_string(i); };
  auto there = [](int i) { return "127.7.1." + std::to_string(i); };
  for (int i = 1; i <= 2; ++i) Models::LoginSucceeded(here(i), "lode", kServer, t0_ + seconds(i));
  for (int i = 1; i <= 4; ++i) Models::LoginSucceeded(there(i), "lode", kOther, t0_ + 10s + seconds(i));
  const auto later = t0_ + 20s;
  Models::LoginSucceeded(here(3), "lode", kServer, later);
  Models::LoginSucceeded("127.7.2.1", "lode", kThird, later);
  EXPECT_EQ(Models::KnownClientCount(), 6u);
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(Models::LoginStandingOf(here(i), kServer, later), i == 1 ? S::kClean : S::kKnown) << here(i);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(Models::LoginStandingOf(there(i), kOther, later), S::kKnown) << there(i);
  EXPECT_EQ(Models::LoginStandingOf("127.7.2.1", kThird, later), S::kClean);
}

// The known clients are kept up to their bound: beyond it the least lately successful is
// forgotten, and it stands as any other client again.
TEST_F(LoginDelay, TheKnownClientsAreBounded) {
  Models::SetKnownClientLimit(3);
  for (int i = 1; i <= 3; ++i)
    Models::LoginSucceeded("127.6.0." + std::to_string(i), "lode", kServer, t0_ + seconds(i));
  Models::LoginSucceeded("127.6.0.1", "lode", kServer, t0_ + 4s);  // the least lately successful is .2 now
  Models::LoginSucceeded("127.6.0.4", "lode", kServer, t0_ + 5s);
  EXPECT_EQ(Models::KnownClientCount(), 3u);
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(Models::LoginStandingOf("127.6.0." + std::to_string(i), kServer, t0_ + 6s),
              i == 2 ? Models::LoginStanding::kClean : Models::LoginStanding::kKnown)
        << i;
}

// Failures from 20,000 addresses, each failing twice, are all remembered: a spread does not
// wash the table out.
TEST_F(LoginDelay, ASpreadOfTwentyThousandAddressesIsRemembered) {
  auto address = [](int i) { return "127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
  for (int i = 0; i < 20000; ++i) Fail(address(i), 2, t0_ + milliseconds(i));
  int forgotten = 0;
  for (int i = 0; i < 20000; ++i)
    forgotten += Models::LoginStandingOf(address(i), kServer, t0_ + 30s) != Models::LoginStanding::kFailing;
  EXPECT_EQ(forgotten, 0);
  EXPECT_EQ(Spacing(address(0), t0_ + 30s), 250ms);
  EXPECT_LE(Models::FailedLoginMemoryUsed(), Models::kFailedLoginMemory);
}

// Beyond its memory the table forgets the clients with fewest failures, the oldest first, and
// keeps their failures in their network, whose forgotten clients then take one turn
// together; the worst offender is kept, and other networks are not slowed.
TEST_F(LoginDelay, BeyondItsMemoryTheWorstOffendersAndTheNetworksOfTheOthersAreKept) {
  constexpr std::size_t kMemory = 64 << 10;
  Models::SetFailedLoginMemory(kMemory);
  Fail("10.0.0.1", 7, t0_);  // 8 s apart
  auto address = [](int i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); };
  for (int i = 0; i < 2000; ++i) Fail(address(i), 2, t0_ + milliseconds(i));
  EXPECT_LE(Models::FailedLoginMemoryUsed(), kMemory);
  const auto later = t0_ + 10s;
  EXPECT_EQ(Spacing("10.0.0.1", later), 8000ms);
  EXPECT_EQ(Models::LoginStandingOf("10.1.0.1", kServer, later), Models::LoginStanding::kNetworkFailing);
  EXPECT_EQ(Models::TakeLoginTurn("10.1.0.1", kServer, later).wait, 0ms);
  EXPECT_EQ(Models::TakeLoginTurn("10.1.0.2", kServer, later).wait, 8000ms) << "its network's turn, taken";
  EXPECT_EQ(Spacing(address(1999), later), 250ms) << "the newest client is kept, with its own failures";
  EXPECT_EQ(Models::LoginStandingOf("10.2.0.1", kServer, later), Models::LoginStanding::kClean);
  EXPECT_EQ(Spacing("10.2.0.1", later), 0ms);
}

// Past its bound, each failure forgets only the few entries it needs room for, the next to go
// found at once; the table is never cut back by a pass over all of it, during which every
// login would wait for the table's lock.
TEST_F(LoginDelay, PastItsBoundEachFailureForgetsOnlyWhatItNeedsRoomFor) {
  constexpr std::size_t kMemory = 64 << 10;
  constexpr std::size_t kOneEntry = 1024;  // more than a client and its network take
  Models::SetFailedLoginMemory(kMemory);
  Fail("10.0.0.1", 7, t0_);
  auto address = [](int i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); };
  std::size_t least = kMemory;  // the least the table held past its bound
  bool full = false;
  for (int i = 0; i < 4000; ++i) {
    Fail(address(i), 1 + i % 3, t0_ + milliseconds(i));
    const std::size_t used = Models::FailedLoginMemoryUsed();
    ASSERT_LE(used, kMemory) << i;
    full = full || used + kOneEntry > kMemory;
    if (full) least = std::min(least, used);
  }
  ASSERT_TRUE(full);
  EXPECT_GT(least + kOneEntry, kMemory) << "a failure forgot more than it needed room for";
  const auto later = t0_ + 10s;
  EXPECT_EQ(Spacing("10.0.0.1", later), 8000ms) << "the worst offender is kept";
  EXPECT_EQ(Spacing(address(3999), later), 0ms) << "the newest client is kept, with its own failure";
  EXPECT_EQ(Models::LoginStandingOf(address(3999), kServer, later), Models::LoginStanding::kFailing);
  EXPECT_EQ(Models::LoginStandingOf(address(0), kServer, later), Models::LoginStanding::kNetworkFailing);
}

}  // namespace
