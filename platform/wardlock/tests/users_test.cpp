// Users, roles, logins and rights of the directory library's connector, through the built
// library against the test cluster. The logins a test makes are named after this program's
// database and dropped at exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include <libpq-fe.h>

#include <lode/test/pg.h>

#include "library.h"

namespace {

namespace pgtest = lode::test;
using wardlock::test::Recorder;

// Checks how the connector creates, lists, reads and removes users. A saved user is a server
// login, a member of role_verkant, and a users row with per-project rights in the connected
// database. Tests create databases and logins through superuser SQL, act through the connector as
// the administration login or as logins with chosen attributes, and then verify the outcome three
// ways: catalog queries, a fresh libpq login that must read versioninfo, and the lines the library
// reported to a Recorder. Removal is expected to revoke membership of role_verkant rather than
// drop the login, shutting it out of every database at once, and to refuse whenever the login
// would keep working.
std::string Ident(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The same rule as Ident, applied to string literals: single quotes are doubled and the text is
// wrapped in them. Ident doubles double quotes instead, so the name part a "b becomes "a ""b".
std::string Literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A login name of this program, dropped at exit.
std::string LoginName(const std::string& suffix) { return pgtest::NewLoginName(suffix); }

// A login made by the superuser, as the tests need one.
std::string MakeLogin(const std::string& suffix, const std::string& password, const std::string& options) {
  // options is appended unquoted after the password, so callers pass role attributes such as
  // SUPERUSER or IN ROLE role_verkant.
  const std::string login = LoginName(suffix);
  pgtest::Exec(pgtest::SuperConnInfo("postgres"),
               "CREATE ROLE " + Ident(login) + " LOGIN PASSWORD " + Literal(password) + " " + options);
  return login;
}

std::string Server() { return pgtest::Server().host + ":" + std::to_string(pgtest::Server().port); }

// Whether libpq logs in with these credentials and can read versioninfo, as the engine's
// ConnectDB does.
bool LogsIn(const std::string& login, const std::string& password, const std::string& db) {
  // The arrays are parallel and end with nullptr. expand_dbname 0 keeps db as a plain database
  // name, and the attempt gives up after 10 seconds.
  const char* keys[] = {"host", "port", "dbname", "user", "password", "connect_timeout", nullptr};
  const std::string port = std::to_string(pgtest::Server().port);
  const char* values[] = {
      pgtest::Server().host.c_str(), port.c_str(), db.c_str(), login.c_str(), password.c_str(), "10", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    // A successful connection is not enough: a login that connects but cannot read versioninfo
    // counts as shut out, as a removed login is below.
    PGresult* r = PQexec(conn, "SELECT max(vers) FROM public.versioninfo");
    ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
  }
  PQfinish(conn);
  return ok;
}

std::optional<std::string> One(const std::string& db, const std::string& sql) {
  auto rows = pgtest::Query(pgtest::SuperConnInfo(db), sql);
  return rows.empty() || rows[0].empty() ? std::nullopt : rows[0][0];
}

// Counts direct membership rows of the login in role_verkant; the count must be exactly 1.
bool IsMember(const std::string& login) {
  return One("postgres",
             "SELECT count(*) FROM pg_auth_members m JOIN pg_roles g ON g.oid = m.roleid JOIN pg_roles r ON r.oid = "
             "m.member WHERE g.rolname = 'role_verkant' AND r.rolname = " +
                 Literal(login)) == "1";
}

class UsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wardlock::test::Lib().getConnector);
    recorder_ = std::make_shared<Recorder>();
    wardlock::test::RegisterSinks(recorder_);
  }
  void TearDown() override { wardlock::test::RegisterSinks(nullptr); }

  static std::shared_ptr<wardlock::IVKConnectDB> Connected(const std::string& db, const std::string& login,
                                                           const std::string& password) {
    auto c = wardlock::test::NewConnector();
    std::string error;
    EXPECT_EQ(c->Connect(wardlock::kPostgreSQL, login, password, Server(), db, error), 0) << error;
    return c;
  }
  // The administration login: a superuser, as the program's administrator.
  static std::shared_ptr<wardlock::IVKConnectDB> Admin(const std::string& db) {
    return Connected(db, pgtest::Server().adminUser, pgtest::Server().adminPassword);
  }

  // Edits the existing user when GetUserInfo finds one and otherwise starts a new one. Each pair
  // sets one project's access, and projects left unnamed keep their current mode.
  static int32_t Save(wardlock::IVKConnectDB& c, const std::string& login, const std::string& password,
                      const std::string& fullName, std::string& error,
                      const std::vector<std::pair<int64_t, bool>>& projects = {}) {
    std::shared_ptr<wardlock::IVKUserInfoEdit> edit;
    std::shared_ptr<wardlock::IVKUserInfo> existing;
    if (c.GetUserInfo(login, existing) == 0) {
      edit = existing->AsEdit();
    } else {
      EXPECT_EQ(c.NewUser(edit), 0);
      edit->SetLogin(login);
    }
    edit->SetFullName(fullName);
    // An empty password leaves the stored one unchanged, as the rename further down shows.
    edit->SetPassword(password);
    edit->SetEmail(login + "@example.org");
    for (const auto& [project, on] : projects) edit->SetProjectAccess(project, on);
    return c.SaveUser(edit->AsInfo(), error);
  }

  std::shared_ptr<Recorder> recorder_;
};

TEST_F(UsersTest, SavedUsersAreLoginsOfTheSystemWithTheirRows) {
  // The two projects are needed for the access pairs; ON CONFLICT lets the insert pass when they
  // already exist.
  const std::string db = pgtest::FreshDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "INSERT INTO projects (idproject, prname) VALUES (901, 'p1'), (902, 'p2') ON CONFLICT DO NOTHING");
  // 63 bytes: the prefix in ASCII, the rest in two-byte Cyrillic letters.
  auto cyrillic = [&](size_t bytes) {
    // The fresh database name is also the prefix that LoginName puts on each login, so the padding
    // is computed over the full name and the prefix is cut off again.
    std::string login = pgtest::FreshDatabase();
    // Each ж takes two bytes, so the parity is fixed first. With a 20-byte prefix, 63 leaves 43,
    // which is odd, so one _ is added and 21 letters fill the remaining 42 bytes.
    if ((bytes - login.size()) % 2) login += "_";
    while (login.size() < bytes) login += "ж";
    return login.substr(pgtest::FreshDatabase().size());
  };
  const std::string known = MakeLogin("_known", "known-pw-1", "");
  struct Case {
    std::string suffix;  // of the login; empty: `known`
    std::string password;
    int32_t result;
    bool logsIn;
  };
  // The 64-byte name is one byte over the server's 63-byte identifier limit and must fail
  // entirely. The empty suffix reuses the login the superuser made above and only gives it a new
  // password.
  const Case cases[] = {
      {"_NEWUSER", "Upper-Case-pw1", 0, true},
      {cyrillic(63), "cyr-pw-63", 0, true},
      {cyrillic(64), "cyr-pw-64", 1, false},
      {"_a \"b", "quote pw", 0, true},
      {"", "known-pw-2", 0, true},
  };
  auto c = Admin(db);
  for (const Case& k : cases) {
    const std::string login = k.suffix.empty() ? known : LoginName(k.suffix);
    SCOPED_TRACE(login);
    std::string error;
    EXPECT_EQ(Save(*c, login, k.password, "Full " + k.suffix, error, {{901, true}, {902, false}}), k.result) << error;
    // Success means exactly one server role with that name; failure means none.
    EXPECT_EQ(One(db, "SELECT count(*) FROM pg_roles WHERE rolname = " + Literal(login)), k.result == 0 ? "1" : "0");
    EXPECT_EQ(IsMember(login), k.result == 0);
    EXPECT_EQ(LogsIn(login, k.password, db), k.logsIn);
    EXPECT_EQ(
        One(db, "SELECT fullname || '|' || email FROM users WHERE username = " + Literal(login)),
        k.result == 0 ? std::optional<std::string>("Full " + k.suffix + "|" + login + "@example.org") : std::nullopt);
    EXPECT_EQ(One(db,
                  "SELECT string_agg(id_proj || ':' || rsmode, ',' ORDER BY id_proj) FROM userproj p JOIN users u ON "
                  "u.userid = p.id_user WHERE u.username = " +
                      Literal(login)),
              k.result == 0 ? std::optional<std::string>("901:1,902:0") : std::nullopt);
    if (k.result == 0) {
      // The stored password is a SCRAM-SHA-256 verifier, and reading the user back never returns a
      // password.
      EXPECT_EQ(One("postgres", "SELECT left(rolpassword, 14) FROM pg_authid WHERE rolname = " + Literal(login)),
                "SCRAM-SHA-256$");
      std::shared_ptr<wardlock::IVKUserInfo> info;
      ASSERT_EQ(c->GetUserInfo(login, info), 0);
      EXPECT_EQ(info->GetLogin(), login);
      EXPECT_EQ(info->GetPassword(), "");
    } else {
      EXPECT_EQ(error, "Логин должен занимать от 1 до 63 байт");
    }
  }

  // An edit without a password keeps it; one with a password replaces it.
  const std::string upper = pgtest::FreshDatabase() + "_NEWUSER";
  std::string error;
  // Only project 902 is named here; 901 keeps mode 1 from the first save.
  EXPECT_EQ(Save(*c, upper, "", "Renamed", error, {{902, true}}), 0) << error;
  EXPECT_TRUE(LogsIn(upper, "Upper-Case-pw1", db));
  EXPECT_EQ(One(db, "SELECT fullname FROM users WHERE username = " + Literal(upper)), "Renamed");
  EXPECT_EQ(One(db,
                "SELECT string_agg(id_proj || ':' || rsmode, ',' ORDER BY id_proj) FROM userproj p JOIN users u ON "
                "u.userid = p.id_user WHERE u.username = " +
                    Literal(upper)),
            "901:1,902:1");
  EXPECT_EQ(Save(*c, upper, "Second-pw", "Renamed", error), 0) << error;
  EXPECT_TRUE(LogsIn(upper, "Second-pw", db));
  EXPECT_FALSE(LogsIn(upper, "Upper-Case-pw1", db));

  // No clear password in any statement text the library sent or gave its sink.
  for (const auto& line : recorder_->Lines())
    for (const char* pw : {"Upper-Case-pw1", "cyr-pw-63", "quote pw", "known-pw-2", "Second-pw"})
      EXPECT_EQ(line.find(pw), std::string::npos) << line;
}

TEST_F(UsersTest, TheServersStatementLogHoldsNoClearPassword) {
  const std::string db = pgtest::CreateDatabase();
  // Makes the server log every statement run in this database, so whatever the library sends for
  // both saves reaches the log.
  pgtest::Exec(pgtest::SuperConnInfo("postgres"), "ALTER DATABASE " + Ident(db) + " SET log_statement = 'all'");
  // The cluster's server log sits beside its socket folder.
  const auto logPath = std::filesystem::path(pgtest::Server().socketDir).parent_path() / "postgres.log";
  ASSERT_TRUE(std::filesystem::exists(logPath)) << logPath;
  // Only the part of the log written after this size is read back below.
  const auto before = std::filesystem::file_size(logPath);

  const std::string login = LoginName("_logged");
  const std::string password = "Never-In-The-Log-42";
  auto c = Admin(db);
  std::string error;
  ASSERT_EQ(Save(*c, login, password, "Logged", error), 0) << error;
  ASSERT_EQ(Save(*c, login, password + "b", "Logged", error), 0) << error;
  c->Disconnect();

  std::ifstream in(logPath, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(before));
  std::stringstream text;
  text << in.rdbuf();
  // The role is created with a SCRAM verifier, not with the clear text.
  EXPECT_NE(text.str().find("CREATE ROLE " + Ident(login) + " LOGIN IN ROLE role_verkant PASSWORD 'SCRAM-SHA-256$"),
            std::string::npos)
      << "the statement log is on";
  // The second password extends the first, so this one search covers both saves.
  EXPECT_EQ(text.str().find(password), std::string::npos);
}

TEST_F(UsersTest, SavingNeedsTheRightToManageLoginsAndAUsersTable) {
  const std::string db = pgtest::FreshDatabase();
  // The test login: CREATEDB, member of role_verkant, no CREATEROLE.
  auto c = Connected(db, pgtest::Server().user, pgtest::Server().password);
  const std::string login = LoginName("_refused");
  std::string error;
  // Without CREATEROLE the server refuses CREATE ROLE. The server's error text comes back, and no
  // users row remains.
  EXPECT_EQ(Save(*c, login, "pw", "x", error), 1);
  EXPECT_NE(error.find("permission denied to create role"), std::string::npos) << error;
  EXPECT_EQ(One(db, "SELECT count(*) FROM users WHERE username = " + Literal(login)), "0");

  // Version 0 has no users table: the save fails and, as checked below, leaves no login on the
  // server.
  auto bare = Admin(pgtest::DatabaseAtVersion(0));
  EXPECT_EQ(Save(*bare, login, "pw", "x", error), 1);
  std::shared_ptr<wardlock::IVKUserList> users;
  // Listing fails with 1 and leaves the list null.
  EXPECT_EQ(bare->GetUsers(0, users), 1);
  EXPECT_EQ(users, nullptr);
  EXPECT_EQ(One("postgres", "SELECT count(*) FROM pg_roles WHERE rolname = " + Literal(login)), "0");
}

TEST_F(UsersTest, UsersAndRolesFollowTheSchemaVersion) {
  // Version 49 has no roles, so its users read role 0 with an empty name and its role list is
  // empty; version 55 has ten roles.
  const std::string v49 = pgtest::DatabaseAtVersion(49), v55 = pgtest::DatabaseAtVersion(55);
  const std::string login = MakeLogin("_listed", "listed-pw", "");
  for (const std::string& db : {v49, v55}) {
    SCOPED_TRACE(db);
    // The ghost row has no server login, and its name embeds the database name, so each database
    // gets a different ghost.
    pgtest::Exec(pgtest::SuperConnInfo(db), "INSERT INTO users (username, fullname) VALUES (" + Literal(login) +
                                                ", 'Listed'), ('ghost_of_" + db + "', NULL)");
    auto c = Admin(db);
    std::shared_ptr<wardlock::IVKUserList> users;
    ASSERT_EQ(c->GetUsers(0, users), 0);
    // Both rows are listed, the ghost included, with the real login first.
    ASSERT_EQ(users->Count(), 2);
    std::shared_ptr<wardlock::IVKUserInfo> u;
    ASSERT_EQ(users->Get(0, u), 0);
    EXPECT_EQ(u->GetLogin(), login);
    EXPECT_EQ(u->GetFullName(), "Listed");
    int64_t roleId = -5;
    std::string roleName = "stale";
    // Both role fields are overwritten, so the stale values must not survive.
    u->GetRole(roleId, roleName);
    EXPECT_EQ(roleId, db == v49 ? 0 : 1);  // version 50 gave every user role 1
    EXPECT_EQ(roleName, db == v49 ? "" : "Пользователь");
    // Index 2 is past the end: the call answers 1 and nulls the out pointer.
    EXPECT_EQ(users->Get(2, u), 1);
    EXPECT_EQ(u, nullptr);

    std::shared_ptr<wardlock::IVKRoleList> roles;
    ASSERT_EQ(c->GetRoles(roles), 0);
    EXPECT_EQ(roles->Count(), db == v49 ? 0 : 10);
    std::shared_ptr<wardlock::IVKRoleInfo> role;
    EXPECT_EQ(roles->Find(8, role), db == v49 ? 1 : 0);
    if (role) {
      EXPECT_EQ(role->GetName(), "Главный геолог");
    }

    // Only server logins count: the ghost has just a users row, and role_verkant cannot log in.
    std::shared_ptr<wardlock::IPGUserList> logins;
    ASSERT_EQ(c->GetPGUsers(logins), 0);
    EXPECT_TRUE(logins->Exists(login));
    EXPECT_FALSE(logins->Exists("ghost_of_" + db));
    EXPECT_FALSE(logins->Exists("role_verkant"));  // not a login
    std::shared_ptr<wardlock::IVKUserInfo> info;
    // A users row is enough for GetUserInfo even without a login; a name with neither answers 1.
    EXPECT_EQ(c->GetUserInfo("ghost_of_" + db, info), 0);
    EXPECT_EQ(c->GetUserInfo("nobody_of_" + db, info), 1);
  }
}

TEST_F(UsersTest, RightsComeFromTheLoginsRoleAttributesAndGroups) {
  const std::string db = pgtest::FreshDatabase();
  struct Case {
    std::string suffix, options;
    bool full, createDb, manage, dbRights;
  };
  // full, createDb, manage and dbRights follow SUPERUSER, CREATEDB, CREATEROLE and membership of
  // role_verkant respectively; a superuser holds all four.
  const Case cases[] = {
      {"", "", true, true, true, true},  // the administration login: superuser
      {"_manager", "CREATEROLE IN ROLE role_verkant", false, false, true, true},
      {"_creator", "CREATEDB", false, true, false, false},
      {"_member", "IN ROLE role_verkant", false, false, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.suffix);
    const std::string login = k.suffix.empty() ? pgtest::Server().adminUser : MakeLogin(k.suffix, "r-pw", k.options);
    auto c = Connected(db, login, k.suffix.empty() ? pgtest::Server().adminPassword : "r-pw");
    std::shared_ptr<wardlock::IVKUserInfo> cached, loaded;
    ASSERT_EQ(c->GetCurrentUserInfo(cached), 0);
    ASSERT_EQ(c->LoadCurrentUserInfo(loaded), 0);
    // The info cached at Connect and a fresh load must agree on every right.
    for (const auto& u : {cached, loaded}) {
      EXPECT_EQ(u->GetLogin(), login);
      EXPECT_EQ(u->HasFullRights(), k.full);
      EXPECT_EQ(u->CanCreateDB(), k.createDb);
      EXPECT_EQ(u->CanManageUsers(), k.manage);
      EXPECT_EQ(u->HasDBRights(), k.dbRights);
    }
  }
  // A users row names the login's id and full name.
  const std::string login = MakeLogin("_withrow", "r-pw", "IN ROLE role_verkant");
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "INSERT INTO users (username, fullname) VALUES (" + Literal(login) + ", 'With Row')");
  auto c = Connected(db, login, "r-pw");
  std::shared_ptr<wardlock::IVKUserInfo> u;
  ASSERT_EQ(c->GetCurrentUserInfo(u), 0);
  EXPECT_EQ(u->GetFullName(), "With Row");
  // The id comes from that users row.
  EXPECT_GT(u->GetID(), 0);
  c->Disconnect();
  // After Disconnect both calls answer 1.
  EXPECT_EQ(c->GetCurrentUserInfo(u), 1);
  EXPECT_EQ(c->LoadCurrentUserInfo(u), 1);
}

TEST_F(UsersTest, ARemovedLoginCannotReadTheSchemaVersionAnyMore) {
  const std::string db = pgtest::FreshDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "INSERT INTO projects (idproject, prname) VALUES (901, 'p1') ON CONFLICT DO NOTHING");
  auto c = Admin(db);
  const std::string login = LoginName("_removed");
  std::string error;
  ASSERT_EQ(Save(*c, login, "rm-pw", "Removed", error, {{901, true}}), 0) << error;
  ASSERT_TRUE(LogsIn(login, "rm-pw", db));
  const auto id = One(db, "SELECT userid FROM users WHERE username = " + Literal(login));
  ASSERT_TRUE(id);
  EXPECT_EQ(c->RemoveUser(login, error), 0) << error;
  EXPECT_EQ(error, "");
  // The login still exists and may still log in, but outside role_verkant it can no longer read
  // versioninfo; its users and userproj rows are gone.
  EXPECT_FALSE(LogsIn(login, "rm-pw", db));
  EXPECT_FALSE(IsMember(login));
  EXPECT_EQ(One("postgres", "SELECT rolcanlogin::text FROM pg_roles WHERE rolname = " + Literal(login)), "true");
  EXPECT_EQ(One(db, "SELECT count(*) FROM users WHERE username = " + Literal(login)), "0");
  EXPECT_EQ(One(db, "SELECT count(*) FROM userproj WHERE id_user = " + *id), "0");
  // The library reports the removal as an info line that names the server, since membership is
  // server-wide.
  const auto lines = recorder_->Lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "info: Логин " + login +
                    " исключён из роли role_verkant: вход в систему через сервер закрыт во всех базах " + Server()),
      lines.end());

  // Again: no longer a user of this database.
  EXPECT_EQ(c->RemoveUser(login, error), 1);
  // The second removal fails with 1 because the users row is already gone.
  EXPECT_EQ(error, "Логин " + login + " не является пользователем этой базы данных");

  // A row whose login the server does not have just goes.
  const std::string ghost = "ghost_of_" + db;
  // A row whose name has no server login is deleted without touching any role.
  pgtest::Exec(pgtest::SuperConnInfo(db), "INSERT INTO users (username) VALUES (" + Literal(ghost) + ")");
  EXPECT_EQ(c->RemoveUser(ghost, error), 0) << error;
  EXPECT_EQ(One(db, "SELECT count(*) FROM users WHERE username = " + Literal(ghost)), "0");
}

// A database that still lists a removed user marks it as shut out: membership is the server's.
TEST_F(UsersTest, AnotherDatabaseListsARemovedUserAsShutOut) {
  const std::string first = pgtest::FreshDatabase(), second = pgtest::CreateDatabase();
  auto a = Admin(first), b = Admin(second);
  const std::string login = LoginName("_elsewhere");
  std::string error;
  ASSERT_EQ(Save(*a, login, "else-pw", "Elsewhere", error, {}), 0) << error;
  // This save gives no password, so b reuses the login the first save made, together with its
  // password.
  ASSERT_EQ(Save(*b, login, "", "Elsewhere", error, {}), 0) << error;
  // nullopt when b does not list the login at all; otherwise whether it may use the database.
  const auto listed = [&](wardlock::IVKConnectDB& c) {
    std::shared_ptr<wardlock::IVKUserList> users;
    EXPECT_EQ(c.GetUsers(0, users), 0);
    for (int32_t i = 0; users && i < users->Count(); ++i) {
      std::shared_ptr<wardlock::IVKUserInfo> u;
      if (users->Get(i, u) == 0 && u->GetLogin() == login) return std::optional<bool>(u->HasDBRights());
    }
    return std::optional<bool>();
  };
  const auto found = [&](wardlock::IVKConnectDB& c) {
    std::shared_ptr<wardlock::IVKUserInfo> u;
    return c.GetUserInfo(login, u) == 0 && u->HasDBRights();
  };
  EXPECT_EQ(listed(*b), std::optional<bool>(true));
  EXPECT_TRUE(found(*b));
  ASSERT_EQ(a->RemoveUser(login, error), 0) << error;
  // Removal through a revokes the server-wide membership, so b still lists the row, but without
  // rights.
  EXPECT_EQ(listed(*b), std::optional<bool>(false));
  EXPECT_FALSE(found(*b));
  // A save there lets the login in again.
  ASSERT_EQ(Save(*b, login, "", "Elsewhere", error, {}), 0) << error;
  EXPECT_EQ(listed(*b), std::optional<bool>(true));
}

TEST_F(UsersTest, RemovalsThatWouldLeaveTheLoginWorkingChangeNothing) {
  const std::string db = pgtest::FreshDatabase();
  const std::string reader = LoginName("_reader_group");
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "CREATE ROLE " + Ident(reader) + " NOLOGIN; GRANT SELECT ON versioninfo TO " + Ident(reader));
  struct Case {
    std::string name;
    std::string login;  // empty: the remover's own
    std::string remover, removerPassword;
    std::string error;  // a part of the answer
  };
  const std::string super = MakeLogin("_super", "s-pw", "SUPERUSER");
  const std::string twoRoles = MakeLogin("_two_roles", "t-pw", "IN ROLE role_verkant, " + Ident(reader));
  const std::string plain = MakeLogin("_plain", "p-pw", "IN ROLE role_verkant");
  const std::string self = MakeLogin("_self", "self-pw", "CREATEROLE IN ROLE role_verkant");
  // Each case is refused for its own reason: the connection's own login; a superuser or a login
  // with a second role, either of which would still read versioninfo; and a remover without
  // CREATEROLE, whose revoke the server rejects.
  const Case cases[] = {
      {"own login", self, self, "self-pw", "логин этого подключения"},
      {"superuser", super, pgtest::Server().adminUser, pgtest::Server().adminPassword,
       "по-прежнему читает versioninfo"},
      {"second role", twoRoles, pgtest::Server().adminUser, pgtest::Server().adminPassword,
       "по-прежнему читает versioninfo"},
      {"no CREATEROLE", plain, pgtest::Server().user, pgtest::Server().password, "must have admin option"},
  };
  const std::map<std::string, std::string> passwords = {
      {self, "self-pw"}, {super, "s-pw"}, {twoRoles, "t-pw"}, {plain, "p-pw"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each target gets a users row and membership first, so only the refusal keeps them in place.
    pgtest::Exec(pgtest::SuperConnInfo(db), "INSERT INTO users (username) VALUES (" + Literal(k.login) + ")");
    pgtest::Exec(pgtest::SuperConnInfo(db), "GRANT role_verkant TO " + Ident(k.login));
    auto c = Connected(db, k.remover, k.removerPassword);
    std::string error;
    EXPECT_EQ(c->RemoveUser(k.login, error), 1);
    EXPECT_NE(error.find(k.error), std::string::npos) << error;
    // After the refusal the row, the membership and the working login all remain.
    EXPECT_EQ(One(db, "SELECT count(*) FROM users WHERE username = " + Literal(k.login)), "1");
    EXPECT_TRUE(IsMember(k.login));
    EXPECT_TRUE(LogsIn(k.login, passwords.at(k.login), db));
  }
}

}  // namespace
