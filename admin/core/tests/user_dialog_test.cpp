// The user dialog's and the users cache's answers to failures the real library cannot be
// made to give on demand, over the fake connector.
#include <gtest/gtest.h>

#include "lode/db/sqlite_connection.h"
#include "vkadmin/test/fake_connector.h"
#include "vkadmin/user_admin.h"
#include "vkadmin/user_dialog.h"

namespace {

using vkadmin::test::FakeConnector;

// Builds a connection entry backed by the given fake, with id and idRecord set to the same value
// and DBVer fixed at 62. The caller's own pointer to the fake stays valid, so the test can read
// the fake's state after the run.
vkadmin::TConnectParams Entry(int32_t id, const std::string& db, std::shared_ptr<FakeConnector> fake) {
  vkadmin::TConnectParams e;
  e.id = id;
  e.idRecord = id;
  e.serverName = "fake";
  e.dbname = db;
  e.DBVer = 62;
  e.GridSelected = true;
  e.DB = std::move(fake);
  return e;
}

// Each call returns a new fake with the same three roles (ids 1, 2 and 3), so one database can be
// made to fail without changing the others.
std::shared_ptr<FakeConnector> WithRoles() {
  auto fake = std::make_shared<FakeConnector>();
  fake->roles = {{1, "Пользователь"}, {2, "Администратор"}, {3, "Геолог"}};
  return fake;
}

// Only the second database's role list is set to fail part way. The expected result shows that the
// filling stops there: the error text is reported, only database "one" has a role row, and
// "three", which comes after the failure, gets no role list at all.
TEST(UserDialogFake, ARoleListFailingPartWayEndsTheFilling) {
  auto first = WithRoles(), second = WithRoles();
  second->rolesFailAt = 2;
  auto third = WithRoles();
  vkadmin::TConnectArray list = {Entry(1, "one", first), Entry(2, "two", second), Entry(3, "three", third)};
  const auto grids = vkadmin::LoadRolesAndProjects(list, false, "");
  EXPECT_EQ(grids.error, "Ошибка получения роли.");
  ASSERT_EQ(grids.roles.size(), 1u);  // the first database only
  EXPECT_EQ(grids.roles[0].dbname, "one");
  EXPECT_EQ(grids.roleLists.count("three"), 0u);
}

// Each database resolves the chosen role by its name in that database's own list. "Геолог" is 3 in
// "one" and 7 in "two", so the stored user in "two" must carry 7. A failing save is logged and
// does not stop the run.
TEST(UserDialogFake, ASaveFailingInOneDatabaseLeavesTheOtherSaved) {
  auto failing = WithRoles(), working = WithRoles();
  failing->saveUserError = "the server said no";
  vkadmin::TConnectArray list = {Entry(1, "one", failing), Entry(2, "two", working)};
  vkadmin::TUserDialogGrids grids;
  grids.roles = {{"one", "Геолог"}, {"two", "Геолог"}};
  grids.roleLists = {{"one", {{3, "Геолог"}}}, {"two", {{7, "Геолог"}}}};
  std::vector<std::string> log;
  // Counts the questions the run asks; the callback always answers Yes.
  int asked = 0;
  const auto result = vkadmin::SaveUserRun(
      list, false, "", {"new_user", "New User", "", "pw", ""}, "{\"UserLogin\":\"new_user\"}", grids,
      [&](const std::string&, bool) { return ++asked, true; }, [&](const std::string& l) { log.push_back(l); });
  EXPECT_FALSE(result.stopped);
  EXPECT_EQ(asked, 2);  // no ticked project in either database
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "the server said no");
  // The failing fake still records the save attempt, but it keeps no user.
  EXPECT_EQ(failing->saves, 1);
  EXPECT_TRUE(failing->users.empty());
  ASSERT_EQ(working->users.count("new_user"), 1u);
  EXPECT_EQ(working->users["new_user"].roleId, 7);  // the id of the name in that database's list
  EXPECT_TRUE(working->users["new_user"].passwordSet);
  EXPECT_EQ(working->domainData, "{\"UserLogin\":\"new_user\"}");

  // A save without directory data sets none, so nothing an earlier one left goes with it.
  vkadmin::SaveUserRun(
      list, true, "new_user", {"new_user", "New User", "", "", ""}, "", grids,
      [](const std::string&, bool) { return true; }, [](const std::string&) {});
  // The second run passes true and the login and leaves the directory data empty. The working
  // database sees a second save, and its stored domain data is cleared to an empty string.
  EXPECT_EQ(working->saves, 2);
  EXPECT_EQ(working->domainData, "");
}

// A login the server already has is another login's to lose: the dialog asks once per server
// before anything is stored, and No stores nothing anywhere.
TEST(UserDialogFake, AddingALoginTheServerHasAsksFirst) {
  // Runs once answering No and once answering Yes to the login question. Databases "one" and "two"
  // share server "fake" and both already have other_app. Database "three" is moved to server
  // "another", where the login is unknown.
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    auto one = WithRoles(), two = WithRoles(), elsewhere = WithRoles();
    one->serverLogins = two->serverLogins = {"other_app"};
    vkadmin::TConnectArray list = {Entry(1, "one", one), Entry(2, "two", two), Entry(3, "three", elsewhere)};
    list[2].serverName = "another";
    vkadmin::TUserDialogGrids grids;
    grids.roles = {{"one", "Геолог"}, {"two", "Геолог"}, {"three", "Геолог"}};
    grids.roleLists = {{"one", {{3, "Геолог"}}}, {"two", {{3, "Геолог"}}}, {"three", {{3, "Геолог"}}}};
    std::vector<std::pair<std::string, bool>> asked;
    const auto result = vkadmin::SaveUserRun(
        list, false, "", {"other_app", "Other", "", "new-pw", ""}, "", grids,
        [&](const std::string& q, bool defaultYes) {
          asked.emplace_back(q, defaultYes);
          // Only the question that starts with "Логин " gets the loop's answer. Every per-database
          // question gets Yes, so the outcome depends on the login answer alone.
          return q.rfind("Логин ", 0) == 0 ? yes : true;
        },
        [](const std::string&) {});
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].first,
              "Логин other_app уже есть на сервере fake:0. Его пароль будет заменён паролем пользователя, и логин "
              "войдёт в роль системы role_verkant. Добавить пользователя?");
    EXPECT_FALSE(asked[0].second);  // No is the default
    EXPECT_EQ(result.stopped, !yes);
    EXPECT_EQ(result.warning, "");
    // No stops all three saves, including the one on "another", whose server never had the login.
    // Yes saves in all three.
    EXPECT_EQ(one->saves + two->saves + elsewhere->saves, yes ? 3 : 0);
    if (yes) {
      EXPECT_EQ(asked.size(), 4u);  // once for the server, then one per database without projects
    }
  }
  // With false as the third argument, the question leaves out the sentence about replacing the
  // password, unlike the question in the loop, where a password was given.
  EXPECT_EQ(vkadmin::ExistingLoginQuestion("x", "s:1", false),
            "Логин x уже есть на сервере s:1. Логин войдёт в роль системы role_verkant. Добавить пользователя?");
}

// The settings side is an in-memory SQLite database that holds only an empty CacheUsers table. The
// fake reports that it has no users table.
TEST(UserCacheFake, ADatabaseWithoutUsersTableIsLoggedAndLeavesNoRows) {
  auto settings = std::make_shared<lode::db::SqliteConnection>(":memory:");
  {
    lode::db::Query q(settings);
    q.SetSQL(
        "CREATE TABLE CacheUsers (id INTEGER NOT NULL UNIQUE, HostID TEXT, idUser TEXT, Name TEXT, FullName TEXT, "
        "Pass TEXT, RoleName TEXT, SamAcc TEXT, PRIMARY KEY(id AUTOINCREMENT))");
    q.Execute();
    // The table is committed inside its own scope, so it is in place before CacheUsersInsert works
    // on the same connection.
    settings->Commit();
  }
  auto fake = WithRoles();
  fake->noUsersTable = true;
  vkadmin::TConnectParams entry = Entry(4, "nousers", fake);
  entry.serverName = "srv";
  std::vector<std::string> log;
  // checkTable is passed in and out and starts true, so its false value after the call can only
  // come from CacheUsersInsert.
  bool checkTable = true;
  vkadmin::CacheUsersInsert(
      entry, settings, [&](const std::string& l) { log.push_back(l); }, checkTable);
  EXPECT_FALSE(checkTable);
  EXPECT_EQ(log, (std::vector<std::string>{"[ОШИБКА] Отсутствует таблица USERS в базе данных srv рекомендуется создать "
                                           "базу данных средствами VKAdmin"}));
  lode::db::Query count(settings);
  count.SetSQL("SELECT count(*) AS n FROM CacheUsers");
  count.Open();
  // A count of 0 shows that the missing table stopped the insert before any cache rows were
  // written.
  EXPECT_EQ(count.Data().FieldByName("n").AsInteger(), 0);
}

}  // namespace
