// A server whose engine hands out no engine sessions: the two 500 replies of the login
// check and of the login. No database needed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <unistd.h>

#include <filesystem>

#include <web/app.h>
#include <web/testing.h>

#include "Components/Common.h"
#include "Components/DB/Authentification.h"
#include "Models/Session.h"
#include "Models/SessionList.h"
#include "lodegate/test/files.h"

namespace fs = std::filesystem;

TEST(AuthWithoutEngine, SessionsWithoutConnectorAnswer500) {
  const fs::path dir = fs::temp_directory_path() / ("lodegate_noengine_" + std::to_string(getpid()));
  fs::remove_all(dir);
  Models::SetSessionDir((dir / "sessions").string() + "/");
  // A stored login: its reload gets no engine session (the engine was never bound).
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(lodegate::test::StoreLogin(id, "p"));

  Json::Value config(Json::objectValue);
  config["app"]["max_connections"] = 10;
  web::app().loadConfig(config);
  Components::Common::InitCommon(false, false);
  Components::DB::InitAuthentification();
  ASSERT_EQ(Models::SessionList::Size(), 1u);
  web::testing::TestServer server(config);
  httplib::Client http("127.0.0.1", server.port());

  const auto user = http.Get("/auth", httplib::Headers{{"Authorization", id}});
  ASSERT_TRUE(user);
  EXPECT_EQ(user->status, 500);
  EXPECT_EQ(user->body, "");

  const auto login =
      http.Post("/auth", R"({"user": "u", "passwd": "p", "server": "h", "database": "d"})", "application/json");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 500);
  Json::Value body;
  std::istringstream(login->body) >> body;
  EXPECT_EQ(body["status"].asString(), "500 Kernel UnknownError");
  EXPECT_EQ(body["message"].asString(), "Cannot connect to DB. Connector null pointer");
  EXPECT_EQ(Models::SessionList::Size(), 1u);  // the failed login is not kept

  Models::SessionList::Clear();
  fs::remove_all(dir);
}
