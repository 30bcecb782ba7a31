// Each login's share of the long-running lane, against the fake engine: one share per login
// whatever spelling its server was typed in, and waiting requests whose clients have gone
// give up their turn.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Components/DB/Connector.h"
#include "Models/LoginShare.h"
#include "Models/Session.h"
#include "Models/SessionFile.h"
#include "lodegate/test/fake_engine.h"
#include "lodegate/test/files.h"
#include "lodegate/test/server.h"

namespace fs = std::filesystem;

namespace {

class LoginShare : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Components::DB::InitConnector(lodegate::test::FakeEnginePath(), {})); }
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lodegate_share_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Models::SetSessionDir(dir_.string() + "/");
    Models::SetLongRunningShare(1, 1);
  }
  void TearDown() override {
    Models::SetLongRunningShare(1, 16);
    fs::remove_all(dir_);
  }
  static std::shared_ptr<Models::Session> Login(const std::string& user, const std::string& server) {
    auto session = std::make_shared<Models::Session>(lodegate::test::NewSessionId(), user, "secret", server, "mine");
    EXPECT_TRUE(session->isConnected());
    return session;
  }

  // One request's view of the share: the place it got, whether it was told its client had
  // gone, and the step handed to its lane, run when the test says.
  struct Request {
    Models::SharePlace place;
    bool ran = false, toldGone = false, refused = false;
    bool clientGone = false;
    std::function<void()> step;

    void Enter(const Models::Session& session) {
      Models::ShareRequest request;
      request.go = [this](Models::SharePlace p) {
        if (!p) {
          toldGone = true;
          return;
        }
        ran = true;
        place = std::move(p);
      };
      request.resume = [this](std::function<void()> s) { step = std::move(s); };
      request.gone = [this] { return clientGone; };
      refused = !Models::EnterLoginShare(session, std::move(request));
    }
    // Runs the step its lane was handed, as the lane would.
    void RunStep() {
      ASSERT_TRUE(step);
      std::exchange(step, {})();
    }
  };

  fs::path dir_;
};

// Every spelling of one server (letter case, the default port, numeric forms, IPv4-mapped
// IPv6) is one server: logins to it share one place; another port is another login.
TEST_F(LoginShare, OneLoginWhateverSpellingOfItsServer) {
  const auto first = Login("geologist", "localhost:5432");
  const std::string sameServer[] = {"LOCALHOST",   "LocalHost:5432",     "127.0.0.1",           "0x7f.0.0.1:5432",
                                    "0x7f.0.0.01", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]:5432"};
  for (const std::string& server : sameServer) {
    SCOPED_TRACE(server);
    Request running, waiting, other;
    running.Enter(*first);
    ASSERT_TRUE(running.ran);
    waiting.Enter(*Login("geologist", server));
    EXPECT_FALSE(waiting.ran) << "a second share for the same server";
    EXPECT_FALSE(waiting.refused);
    other.Enter(*Login("geologist", "localhost:6432"));
    EXPECT_TRUE(other.ran) << "another port is another server";

    running.place.reset();
    waiting.RunStep();
    EXPECT_TRUE(waiting.ran);
    waiting.place.reset();
    other.place.reset();
  }
}

// A waiting request whose client has gone makes room in a full queue, and is passed over
// when a place frees; either way it is told so and never runs.
TEST_F(LoginShare, WaitingRequestsWhoseClientsHaveGoneGiveUpTheirTurn) {
  const auto session = Login("geologist", "127.0.0.1:6432");
  Request running, gone, next, refused;
  running.Enter(*session);
  gone.Enter(*session);
  ASSERT_FALSE(gone.ran);

  refused.Enter(*session);  // the queue of one is full, and its client is there
  EXPECT_TRUE(refused.refused);
  gone.clientGone = true;
  next.Enter(*session);
  EXPECT_FALSE(next.refused) << "the gone request kept its room";
  EXPECT_TRUE(gone.toldGone);
  EXPECT_FALSE(gone.ran);

  // A place that frees passes over a waiting request whose client has gone.
  Request later;
  next.clientGone = true;
  later.Enter(*session);  // makes room: next is told and leaves
  EXPECT_TRUE(next.toldGone);
  later.clientGone = true;
  running.place.reset();
  EXPECT_TRUE(later.toldGone);
  EXPECT_FALSE(later.step) << "a gone request was handed the place";

  // The place was left: a new request runs at once.
  Request fresh;
  fresh.Enter(*session);
  EXPECT_TRUE(fresh.ran);
}

}  // namespace
