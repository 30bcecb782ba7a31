// The sessions one login (one user on one server and database) keeps, on the real engine:
// past "app"/"sessions_per_user" its least recently used sessions end as at a logout, so
// that one user's logins never take the places of others, also after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <lode/test/pg.h>

#include "Models/Session.h"
#include "Models/SessionFile.h"
#include "Models/SessionList.h"
#include "lodegate/test/server.h"

namespace fs = std::filesystem;
using lodegate::test::Client;
using lodegate::test::Eventually;
using lodegate::test::NewSessionId;

namespace {

constexpr int kBound = static_cast<int>(Models::kDefaultSessionsPerUser);

class SessionsPerUser : public lodegate::test::EngineTest {
 protected:
  // A start-up with the bound's default (the test configuration has none) and this limit.
  void StartWithLimit(int64_t maxConnections) {
    Json::Value overrides(Json::objectValue);
    overrides["app"]["sessions_per_user"] = Json::Value();  // taken out: the default
    overrides["app"]["max_connections"] = Json::Int64(maxConnections);
    Start(overrides);
  }
  // A login of the test login with an id of its own; "" when it was refused.
  std::string LogIn(const Json::Value& credentials) {
    Client client = NewClient();
    client.authorization = NewSessionId();
    const lodegate::test::Reply r = client.Login(credentials);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? client.authorization : "";
  }
  int AuthOf(const std::string& id) {
    Client client = NewClient();
    client.authorization = id;
    return client.Send("GET", "/auth").status;
  }
  // The database sessions the server holds for the test login.
  int Backends() {
    const auto rows = lode::test::Query(lode::test::SuperConnInfo(Database()),
                                        "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + Database() +
                                            "' AND usename = '" + lode::test::Server().user + "'");
    return std::stoi(*rows.at(0).at(0));
  }
  // A second login of the cluster, with its password.
  Json::Value OtherUser() {
    static const std::string name = lode::test::NewLoginName("_other_user");
    static const bool created = [] {
      lode::test::Exec(lode::test::SuperConnInfo(Database()),
                       "CREATE ROLE " + name + " LOGIN PASSWORD 'other pw' IN ROLE role_verkant");
      return true;
    }();
    EXPECT_TRUE(created);
    return Credentials(name, "other pw");
  }
};

// 110 logins of one user without a logout: the user keeps its 16 most recently used
// sessions, each older one ends (its file removed, its database session closed), and another
// user still logs in; after a restart the same sessions are back.
TEST_F(SessionsPerUser, OneUsersLoginsLeaveRoomForOthers) {
  StartWithLimit(100);  // 101 places, as the run script writes
  // 84 at once, as a client that logs in for each request without logging out.
  std::vector<std::future<std::string>> first;
  for (int t = 0; t < 6; ++t)
    first.push_back(std::async(std::launch::async, [&] {
      std::string ids;
      for (int i = 0; i < 14; ++i) ids += LogIn(GoodCredentials()) + " ";
      return ids;
    }));
  std::vector<std::string> older;
  for (auto& f : first)
    for (std::string ids = f.get(); !ids.empty(); ids.erase(0, 37)) older.push_back(ids.substr(0, 36));
  ASSERT_EQ(older.size(), 84u);

  // Then 16 more, one after the other; the first of them is used again after them.
  std::vector<std::string> newer;
  for (int i = 0; i < kBound; ++i) newer.push_back(LogIn(GoodCredentials()));
  EXPECT_EQ(AuthOf(newer[0]), 200);
  // Ten more end the ten least recently used: newer[1..10].
  std::vector<std::string> newest;
  for (int i = 0; i < 10; ++i) newest.push_back(LogIn(GoodCredentials()));

  const std::string other = LogIn(OtherUser());
  EXPECT_EQ(AuthOf(other), 200);
  EXPECT_EQ(Models::SessionList::Size(), static_cast<size_t>(kBound + 1));

  std::vector<std::string> kept{newer[0]}, ended(older);
  kept.insert(kept.end(), newer.begin() + 11, newer.end());
  kept.insert(kept.end(), newest.begin(), newest.end());
  ended.insert(ended.end(), newer.begin() + 1, newer.begin() + 11);
  ASSERT_EQ(kept.size(), static_cast<size_t>(kBound));
  for (const std::string& id : kept) {
    EXPECT_EQ(AuthOf(id), 200) << id;
    EXPECT_TRUE(fs::is_regular_file(SessionFile(id))) << id;
  }
  for (const std::string& id : ended) {
    EXPECT_EQ(AuthOf(id), 401) << id;
    EXPECT_FALSE(fs::exists(SessionFile(id))) << id;
  }
  // The engine sessions of the ended ones are closed: one database session per kept one.
  EXPECT_TRUE(Eventually([&] { return Backends() == kBound; })) << Backends();

  Restart();
  EXPECT_EQ(Models::SessionList::Size(), static_cast<size_t>(kBound + 1));
  for (const std::string& id : {newer[0], newest.back(), other}) EXPECT_EQ(AuthOf(id), 200) << id;
  for (const std::string& id : {newer[1], older.back()}) EXPECT_EQ(AuthOf(id), 401) << id;
  EXPECT_NE(LogIn(OtherUser()), "");
}

// Stored sessions of one user beyond the bound (an older server's, or stored under a higher
// bound) end at the reload, the least recently used first, so that the user's sessions do
// not fill the login limit after a restart; the newest reconnect and work.
TEST_F(SessionsPerUser, StoredSessionsBeyondTheBoundEndAtTheReload) {
  StartWithLimit(20);  // 21 places
  Stop();
  std::vector<std::string> stored;
  const int64_t now = Models::Now();
  for (int i = 0; i < 40; ++i) {
    Models::SessionFile::Content content;
    content.user = lode::test::Server().user;
    content.passwd = lode::test::Server().password;
    content.server = GoodCredentials()["server"].asString();
    content.database = Database();
    content.timestamp = now - 4000 + 60 * i;  // in the order of the list, the newest last
    stored.push_back(NewSessionId());
    ASSERT_TRUE(Models::SessionFile::Write(stored.back(), content));
  }
  StartWithLimit(20);
  EXPECT_EQ(Models::SessionList::Size(), static_cast<size_t>(kBound));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(fs::exists(SessionFile(stored[i])), i >= 40 - kBound) << i;
  EXPECT_EQ(AuthOf(stored.back()), 200);
  EXPECT_EQ(AuthOf(stored[40 - kBound]), 200);
  EXPECT_EQ(AuthOf(stored[0]), 401);
  EXPECT_NE(LogIn(OtherUser()), "");
}

// The server of a login compares as servers do: its host in any letter case, and the default
// port whether named or not; a name and the address it resolves to are one server.
TEST_F(SessionsPerUser, ServerNamesInOtherLettersAreOneLogin) {
  Json::Value overrides(Json::objectValue);
  overrides["app"]["sessions_per_user"] = 2;
  Start(overrides);
  const std::string port = std::to_string(lode::test::Server().port);
  std::vector<std::string> ids;
  for (const std::string& server : {"localhost:" + port, "LOCALHOST:" + port, "LocalHost:" + port}) {
    Json::Value credentials = GoodCredentials();
    credentials["server"] = server;
    ids.push_back(LogIn(credentials));
  }
  EXPECT_EQ(AuthOf(ids[0]), 401);
  EXPECT_EQ(AuthOf(ids[1]), 200);
  EXPECT_EQ(AuthOf(ids[2]), 200);
  // The address "localhost" resolves to is the same server: the least recently used goes.
  EXPECT_EQ(GoodCredentials()["server"].asString(), "127.0.0.1:" + port);
  EXPECT_NE(LogIn(GoodCredentials()), "");
  EXPECT_EQ(AuthOf(ids[1]), 401);
  EXPECT_EQ(AuthOf(ids[2]), 200);
  EXPECT_EQ(Models::SessionList::Size(), 2u);
}

// Sixteen logins of one user through each spelling of the server (names, numeric forms,
// IPv4-mapped IPv6 addresses) are logins of one user: the user keeps at most its bound of
// sessions, and another user logs in, also after a restart.
TEST_F(SessionsPerUser, EverySpellingOfTheServerIsOneLogin) {
  StartWithLimit(100);  // 101 places, as the run script writes
  const std::string port = std::to_string(lode::test::Server().port);
  const std::string spellings[] = {"127.0.0.1:",   "localhost:",          "LocalHost:",       "0x7f.0.0.1:",
                                   "0x7f.0.0.01:", "[::ffff:127.0.0.1]:", "[::ffff:7f00:1]:", "[::FFFF:7F00:0001]:"};
  std::vector<std::future<std::vector<std::string>>> logins;
  for (const std::string& spelling : spellings)
    logins.push_back(std::async(std::launch::async, [&, server = spelling + port] {
      Json::Value credentials = GoodCredentials();
      credentials["server"] = server;
      std::vector<std::string> ids;
      for (int i = 0; i < kBound; ++i) ids.push_back(LogIn(credentials));
      return ids;
    }));
  std::vector<std::string> ids;
  for (auto& f : logins)
    for (const std::string& id : f.get()) ids.push_back(id);
  ASSERT_EQ(std::count(ids.begin(), ids.end(), ""), 0);
  const auto live = std::count_if(ids.begin(), ids.end(), [&](const std::string& id) { return AuthOf(id) == 200; });
  EXPECT_EQ(live, kBound);
  EXPECT_EQ(Models::SessionList::Size(), static_cast<size_t>(kBound));
  EXPECT_NE(LogIn(OtherUser()), "");

  Restart();
  EXPECT_EQ(Models::SessionList::Size(), static_cast<size_t>(kBound + 1));
  EXPECT_NE(LogIn(OtherUser()), "");
}

}  // namespace
