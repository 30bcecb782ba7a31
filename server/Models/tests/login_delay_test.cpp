// The pacing of an address's logins after its failed ones: none after a single typo, then
// one login after another, spaced more with each failure up to its bound, turns beyond the
// bound of a wait refused, forgotten at a success or after an hour, one address's apart from
// another's.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Models/LoginDelay.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

class LoginDelay : public ::testing::Test {
 protected:
  void SetUp() override { Models::ForgetFailedLogins(); }
  void TearDown() override { Models::ForgetFailedLogins(); }
  void Fail(const std::string& client, int times, Models::LoginClock::time_point at) {
    for (int i = 0; i < times; ++i) Models::LoginFailed(client, at);
  }
  // The wait of a login taking its turn now, which must not be refused.
  static milliseconds Wait(const std::string& client, Models::LoginClock::time_point now) {
    const Models::LoginTurn turn = Models::TakeLoginTurn(client, now);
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
// whose turn would come later than the bound of a wait are refused, told when it comes.
TEST_F(LoginDelay, TurnsBeyondTheBoundOfAWaitAreRefused) {
  Fail("::1", 10, t0_);  // 8 s apart
  EXPECT_EQ(Wait("::1", t0_), 8s);
  EXPECT_EQ(Wait("::1", t0_), 16s);
  EXPECT_EQ(Wait("::1", t0_), 24s);
  for (int i = 0; i < 3; ++i) {
    const Models::LoginTurn refused = Models::TakeLoginTurn("::1", t0_);
    EXPECT_TRUE(refused.refused) << i;
    EXPECT_EQ(refused.wait, 8s) << i << ": held for the spacing before it is refused";
    EXPECT_EQ(refused.retryAfter, 32s) << i;
  }
  EXPECT_EQ(Wait("::1", t0_ + 9s), 23s) << "the refused ones took no turn";
}

// A success forgets the address's failures, and so does an hour without one.
TEST_F(LoginDelay, ASuccessOrAnHourForgetsTheFailures) {
  Fail("127.0.1.3", 5, t0_);
  Fail("127.0.1.4", 5, t0_);
  ASSERT_EQ(Wait("127.0.1.3", t0_), 2000ms);
  Models::LoginSucceeded("127.0.1.3");
  EXPECT_EQ(Wait("127.0.1.3", t0_), 0ms);
  Fail("127.0.1.3", 1, t0_);  // a typo after the success
  EXPECT_EQ(Wait("127.0.1.3", t0_), 0ms);
  EXPECT_EQ(Wait("127.0.1.4", t0_), 2000ms) << "another address keeps its own";

  const auto later = t0_ + Models::kFailedLoginsKept + 1s;
  EXPECT_EQ(Wait("127.0.1.4", later), 0ms);
  Fail("127.0.1.4", 1, later);  // counted afresh
  EXPECT_EQ(Wait("127.0.1.4", later), 0ms);
}

}  // namespace
