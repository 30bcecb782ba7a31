// The login gate: one request of a login at a time uses its engine session, and a request
// that waits for the gate holds no I/O thread meanwhile. Against the fake engine.
#include <gtest/gtest.h>
#include <web/app.h>
#include <web/log.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "Components/Constants.h"
#include "lodegate/test/server.h"

using lodegate::test::Client;
using lodegate::test::Reply;

namespace {

std::mutex gOrderMutex;
std::vector<std::string> gOrder;  // the test routes' handlers, as they ran
std::atomic<bool> gSlowStarted{false};
std::promise<void> gRelease;

void Ran(const std::string& name) {
  std::lock_guard lock(gOrderMutex);
  gOrder.push_back(name);
}

class LoginGate : public lodegate::test::FakeEngineTest {
 protected:
  static void SetUpTestSuite() {
    auto& app = web::app();
    // A long-running request of a login, held until the test lets it go.
    app.registerHandler("/test/gate/slow",
                        [](const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
                          gSlowStarted = true;
                          gRelease.get_future().wait();
                          Ran("slow");
                          callback(web::HttpResponse::newHttpResponse());
                        },
                        {web::Get, Constants::Filter::kDebug, Constants::Filter::kCommon, web::kLongRunning});
    app.registerHandler("/test/gate/quick",
                        [](const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
                          Ran("quick");
                          callback(web::HttpResponse::newHttpResponse());
                        },
                        {web::Get, Constants::Filter::kDebug, Constants::Filter::kCommon});
  }
};

TEST_F(LoginGate, AWaitingRequestHoldsNoIoThread) {
  web::LogCapture log;
  Json::Value overrides;
  overrides["app"]["number_of_threads"] = 1;  // one I/O thread, one worker
  Start(overrides);
  Client owner = LoggedInClient();

  auto slow = std::async(std::launch::async, [&] {
    Client c = NewClient();
    c.authorization = owner.authorization;
    return c.Send("GET", "/test/gate/slow").status;
  });
  ASSERT_TRUE(lodegate::test::Eventually([] { return gSlowStarted.load(); }));
  // A quick request of the same login waits for the slow one to leave the gate.
  auto quick = std::async(std::launch::async, [&] {
    Client c = NewClient();
    c.authorization = owner.authorization;
    return c.Send("GET", "/test/gate/quick").status;
  });
  ASSERT_TRUE(lodegate::test::Eventually([&] { return log.contains("a request waits for the one before it"); }));

  // Meanwhile the only I/O thread serves other clients.
  EXPECT_TRUE(lodegate::test::AnswersServerInfo(port())) << "no answer while a request waited for its login";
  EXPECT_EQ(quick.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  gRelease.set_value();
  EXPECT_EQ(slow.get(), 200);
  EXPECT_EQ(quick.get(), 200);
  std::lock_guard lock(gOrderMutex);
  EXPECT_EQ(gOrder, (std::vector<std::string>{"slow", "quick"}));
}

}  // namespace
