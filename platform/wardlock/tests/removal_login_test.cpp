// A user removed through the directory library can no longer log in through the server:
// the real server in process, the real engine, the test cluster.
#include <gtest/gtest.h>
#include <json/json.h>

#include <lode/test/pg.h>

#include "library.h"
#include "lodegate/test/server.h"

namespace {

namespace pgtest = lode::test;
using lodegate::test::Client;
using lodegate::test::Reply;

const std::string kRefused = "неверный логин или пароль";

std::string Server() { return pgtest::Server().host + ":" + std::to_string(pgtest::Server().port); }

class RemovalLoginTest : public lodegate::test::EngineTest {
 protected:
  static std::shared_ptr<wardlock::IVKConnectDB> Admin(const std::string& db) {
    auto c = wardlock::test::NewConnector();
    std::string error;
    EXPECT_EQ(c->Connect(wardlock::kPostgreSQL, pgtest::Server().adminUser, pgtest::Server().adminPassword, Server(),
                         db, error),
              0)
        << error;
    return c;
  }

  static int32_t Save(wardlock::IVKConnectDB& c, const std::string& login, const std::string& password) {
    std::shared_ptr<wardlock::IVKUserInfoEdit> edit;
    EXPECT_EQ(c.NewUser(edit), 0);
    edit->SetLogin(login);
    edit->SetFullName("Removed Later");
    edit->SetPassword(password);
    std::string error;
    const int32_t r = c.SaveUser(edit->AsInfo(), error);
    EXPECT_EQ(error, "");
    return r;
  }
};

TEST_F(RemovalLoginTest, ARemovedUserIsRefusedEverywhereUntilSavedAgain) {
  const std::string login = pgtest::NewLoginName("_served");
  const std::string password = "Served-pw-7";
  const std::string second = pgtest::CreateDatabase();
  auto first = Admin(Database());
  auto other = Admin(second);
  ASSERT_EQ(Save(*first, login, password), 0);
  ASSERT_EQ(Save(*other, login, password), 0);

  Start();
  Client before = NewClient();
  const Reply in = before.Login(Credentials(login, password));
  ASSERT_EQ(in.status, 200) << in.body;
  const Reply listed = before.Send("GET", "/projects");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_TRUE(listed.json["Items"].isArray()) << listed.body;

  std::string error;
  ASSERT_EQ(first->RemoveUser(login, error), 0) << error;

  const Reply refused = NewClient().Login(Credentials(login, password));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json["message"].asString(), kRefused) << refused.body;
  // The open session loses its rights with its next statement.
  const Reply lost = before.Send("GET", "/projects");
  EXPECT_EQ(lost.status, 500) << lost.body;
  EXPECT_FALSE(lost.json.isMember("Items")) << lost.body;
  Restart();
  Client stored = NewClient();  // the server listens on a new port
  stored.authorization = in.json["session_id"].asString();
  EXPECT_EQ(stored.Send("GET", "/projects").status, 401);

  // Membership is server-wide: the database that still lists the user refuses it too,
  // until a save there grants it again.
  EXPECT_EQ(NewClient().Login(Credentials(login, password, second)).status, 401);
  ASSERT_EQ(Save(*other, login, ""), 0);
  Client again = NewClient();
  const Reply back = again.Login(Credentials(login, password, second));
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(again.Send("GET", "/projects").status, 200);
}

}  // namespace
