// Users of the connected databases as the main window and the user dialog work with them:
// the users caches in a Settings.db of the test, the grid's query, removal, rights lines,
// project access and active sessions, through the built "Wardlock.so" against the test
// cluster.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <lode/test/pg.h>

#include "lode/db/sqlite_connection.h"
#include "profile.h"
#include "vkadmin/domain.h"
#include "vkadmin/journal_model.h"
#include "vkadmin/locked_objects.h"
#include "vkadmin/project_access.h"
#include "vkadmin/protocol_model.h"
#include "vkadmin/user_admin.h"
#include "vkadmin/user_dialog.h"
#include "vkadmin/wardlock_library.h"

namespace {

namespace pgtest = lode::test;
using vkadmin::test::ProfileTest;

// Quotes text as an SQL string literal by doubling every single quote, so a'b becomes 'a''b'. The
// tests use it to splice logins and names into statements for both the PostgreSQL databases and
// the SQLite cache.
std::string Literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Returns the first column of the first row of a superuser query on db. It gives nullopt when
// there is no row or no column, and the cell is passed through as it is, so a NULL cell also comes
// back as nullopt. string_agg over no rows is one such case, which the project-access checks rely
// on.
std::optional<std::string> One(const std::string& db, const std::string& sql) {
  auto rows = pgtest::Query(pgtest::SuperConnInfo(db), sql);
  return rows.empty() || rows[0].empty() ? std::nullopt : rows[0][0];
}

// The cache tables and views the grids read, as Settings.db declares them.
constexpr const char* kSettingsSchema[] = {
    "CREATE TABLE IF NOT EXISTS \"DBList\" (\"id\" INTEGER NOT NULL UNIQUE, \"IP\" TEXT, \"Port\" TEXT, \"DBName\" "
    "TEXT, \"User\" TEXT, \"Password\" TEXT, \"db_ver\" TEXT, PRIMARY KEY(\"id\" AUTOINCREMENT))",
    "CREATE TABLE IF NOT EXISTS \"CacheUsers\" (\"id\" INTEGER NOT NULL UNIQUE, \"HostID\" TEXT, \"idUser\" TEXT, "
    "\"Name\" TEXT, \"FullName\" TEXT, \"Pass\" TEXT, \"RoleName\" TEXT, \"SamAcc\" TEXT, PRIMARY KEY(\"id\" "
    "AUTOINCREMENT))",
    "CREATE TABLE IF NOT EXISTS \"CacheActiveUsers\" (\"id\" INTEGER NOT NULL UNIQUE, \"HostID\" TEXT, \"StatPID\" "
    "TEXT, \"StatUsername\" TEXT, \"StatAppName\" TEXT, \"StatClientAddr\" TEXT, \"StatClientHostname\" TEXT, "
    "\"StatState\" TEXT, \"StatSessionLong\" TEXT, \"StatSessionStart\" TEXT, \"StatQStart\" TEXT, "
    "\"StatStateChange\" TEXT, PRIMARY KEY(\"id\" AUTOINCREMENT))",
    "create VIEW IF NOT EXISTS v_CacheUsers as SELECT cu.*, d.ip, d.DBName from CacheUsers cu left join DBList d ON "
    "cu.HostID = d.id",
    "CREATE TABLE IF NOT EXISTS \"CacheJournal\" (\"id\" INTEGER NOT NULL UNIQUE, \"HostID\" TEXT, \"idAction\" "
    "TEXT, \"Acttype\" TEXT, \"UserName\" TEXT, \"ObjName\" TEXT, \"ActTime\" TEXT, \"Project\" TEXT, "
    "\"idObject\" TEXT, \"ObjType\" TEXT, \"ObjType_id\" TEXT, \"CanBeReverted\" TEXT, \"ObjGUID\" TEXT, "
    "PRIMARY KEY(\"id\" AUTOINCREMENT))",
    "CREATE VIEW IF NOT EXISTS DistinctUsers as select DISTINCT Name, FullName from CacheUsers cu; ",
    "create VIEW IF NOT EXISTS v_CacheJournal as SELECT cj.id, idAction, Acttype, UserName, cu.FullName,ObjName, "
    "ActTime, Project, idObject, ObjType_id,ObjType,CanBeReverted,ObjGUID,d.ip, d.DBName FROM CacheJournal cj left "
    "join DBList d ON cj.HostID = d.id LEFT join DistinctUsers cu ON cu.Name = cj.UserName ",
    "CREATE TABLE IF NOT EXISTS \"CacheProtocol\" (\"id\" INTEGER NOT NULL UNIQUE, \"HostID\" TEXT, \"RunSeans\" "
    "TEXT, \"StopSeans\" TEXT, \"SessionTime\" TEXT, \"Name_User\" TEXT, \"ApName\" TEXT, \"ProjectName\" TEXT, "
    "PRIMARY KEY(\"id\" AUTOINCREMENT))",
    "create VIEW IF NOT EXISTS v_CacheProtocol as SELECT cj.id, RunSeans, StopSeans,   SessionTime, Name_User, "
    "cu.FullName,ApName, ProjectName, d.ip, d.DBName FROM CacheProtocol cj left join DBList d ON cj.HostID = d.id "
    "LEFT join DistinctUsers cu ON cu.Name = cj.Name_User ",
};

// Fixture shared by the user, dialog, journal, protocol, lock and domain tests. Each test gets its
// own Settings.db under root_ with the cache schema, a list of connected entries as the main
// window keeps them, and a log sink whose lines the tests compare word for word.
class UserAdminTest : public ProfileTest {
 protected:
  // The schema is created before anything reads the cache. Its IF NOT EXISTS clauses make this
  // harmless when the file already holds the tables and views.
  void SetUp() override {
    ProfileTest::SetUp();
    settings_ = std::make_shared<lode::db::SqliteConnection>((root_ / "Settings.db").string());
    // The schema goes in before log_ is set up; Run commits each statement on its own.
    for (const char* ddl : kSettingsSchema) Run(ddl);
    // Each log line the code under test emits is appended to lines_, in order, so tests can assert
    // exact sequences and counts.
    log_ = [this](const std::string& line) { lines_.push_back(line); };
  }

  // Executes one statement and commits at once, so the code under test sees it through the same
  // connection and no transaction is left open. One test checks InTransaction afterwards.
  void Run(const std::string& sql) {
    lode::db::Query q(settings_);
    q.SetSQL(sql);
    q.Execute();
    settings_->Commit();
  }
  // Reads every field of every row as a string until Eof, so counts come back as text such as "7"
  // and comparisons stay string-based.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    lode::db::Query q(settings_);
    q.SetSQL(sql);
    q.Open();
    std::vector<std::vector<std::string>> rows;
    for (auto& d = q.Data(); !d.Eof(); d.Next()) {
      rows.emplace_back();
      for (int f = 0; f < d.FieldCount(); ++f) rows.back().push_back(d.Fields(f).AsString());
    }
    return rows;
  }

  // A connected entry of the list, as the main window holds it, with its DBList row.
  vkadmin::TConnectParams& Connect(const std::string& db, const std::string& user = pgtest::Server().adminUser,
                                   const std::string& password = pgtest::Server().adminPassword) {
    // Ids follow the list size, so the first entry connected gets 1, the second 2, and so on. The
    // same number becomes DBList.id and the HostID that cache rows carry, which is why tests query
    // HostID = '1' or '2'.
    vkadmin::TConnectParams e;
    e.id = static_cast<int32_t>(list_.size()) + 1;
    e.idRecord = e.id;
    e.serverName = pgtest::Server().host;
    e.serverPort = static_cast<uint16_t>(pgtest::Server().port);
    e.dbname = db;
    e.username = user;
    e.password = password;
    std::string error;
    // A failed connect is recorded as a test failure, but the entry is still added, so later steps
    // report their own errors rather than crashing on a missing entry.
    EXPECT_EQ(e.Connect(error), 0) << error;
    // Marks the entry as connected in the grid. RemoveUsers, FindUserEntry and the cache loaders
    // are shown below to skip entries with this flag cleared.
    e.GridSelected = true;
    // The DBList row lets the views join each cache row's HostID to the server name and database
    // name that the grid and the reports show. Port is stored as text, as the schema declares it.
    Run("INSERT INTO DBList (id, IP, Port, DBName, User) VALUES (" + std::to_string(e.id) + ", " +
        Literal(e.serverName) + ", '" + std::to_string(e.serverPort) + "', " + Literal(db) + ", " + Literal(user) +
        ")");
    // The entry is moved into list_ and a reference to the stored element is returned. The
    // reserve(8) in the constructor keeps earlier references valid while a test connects up to
    // eight entries.
    list_.push_back(std::move(e));
    return list_.back();
  }

  // Creates a user through the library's edit object, with password "pw-" plus the login and role
  // id 0 unless given. Failures are recorded with EXPECT and the result is returned, so callers
  // wrap it in ASSERT_EQ to stop the test there.
  static int32_t Save(wardlock::IVKConnectDB& c, const std::string& login, const std::string& fullName,
                      int64_t role = 0) {
    // NewUser fills edit; the setters below configure it before SaveUser stores it through the
    // same connection.
    std::shared_ptr<wardlock::IVKUserInfoEdit> edit;
    EXPECT_EQ(c.NewUser(edit), 0);
    edit->SetLogin(login);
    edit->SetFullName(fullName);
    edit->SetPassword("pw-" + login);
    edit->SetRoleID(role);
    std::string error;
    const int32_t r = c.SaveUser(edit->AsInfo(), error);
    EXPECT_EQ(r, 0) << error;
    return r;
  }

  // The SQLite connection that both the test's own queries and the code under test use, so each
  // side sees the other's committed rows.
  vkadmin::SettingsDB settings_;
  // The connected entries, in the order the main window would list them; ids are derived from
  // positions in it.
  vkadmin::TConnectArray list_ = vkadmin::TConnectArray();
  std::vector<std::string> lines_;
  vkadmin::TEventWriteLogMsg log_;

 public:
  // Connect hands out references into list_, so the capacity is reserved up front to keep them
  // from moving when later entries are added.
  UserAdminTest() { list_.reserve(8); }  // entries are handed out by reference
};

// Three databases: one at the current schema, one at schema version 49 and one at version 0, which
// lacks the users table, as the single logged error below shows.
TEST_F(UserAdminTest, TheCacheHoldsEachEntrysUsersAndTheGridShowsThem) {
  const std::string current = pgtest::CreateDatabase(), v49 = pgtest::DatabaseAtVersion(49),
                    bare = pgtest::DatabaseAtVersion(0);
  // NewLoginName gives a fresh login carrying the suffix, so the search cases below can count on
  // its underscore.
  const std::string geologist = pgtest::NewLoginName("_geo");
  auto& a = Connect(current);
  // Role 3 gives the geologist a named role in the current database, which the cache shows by
  // name.
  ASSERT_EQ(Save(*a.DB, geologist, "Геолог Один", 3), 0);
  // Extra rows without server logins. They carry %, _ and quotes in names, so the search checks
  // can tell literal matching from LIKE wildcards, and ghost_login is the user listed in the table
  // but missing on the server.
  pgtest::Exec(pgtest::SuperConnInfo(current),
               "INSERT INTO users (username, fullname) VALUES ('ghost_login', 'Ghost'), ('pct', '100% done'), ('und', "
               "'a_b'), ('quo', 'it''s'), ('aqb', 'a''b'), ('zz', 'az')");
  // The same login in the version-49 database, so one login is cached under two hosts with
  // different role handling.
  pgtest::Exec(pgtest::SuperConnInfo(v49),
               "INSERT INTO users (username, fullname) VALUES (" + Literal(geologist) + ", 'Old schema')");
  auto& b = Connect(v49);
  auto& c = Connect(bare);

  // CacheUsersInsert sets checkTable on each call: true when the entry's database has the users
  // table, false for the bare one.
  bool checkTable = false;
  vkadmin::CacheUsersInsert(a, settings_, log_, checkTable);
  EXPECT_TRUE(checkTable);
  vkadmin::CacheUsersInsert(b, settings_, log_, checkTable);
  EXPECT_TRUE(checkTable);
  vkadmin::CacheUsersInsert(c, settings_, log_, checkTable);
  EXPECT_FALSE(checkTable);
  // Only the bare entry's missing table is logged; the two other entries load without a message.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "[ОШИБКА] Отсутствует таблица USERS в базе данных " + c.serverName +
                           " рекомендуется создать базу данных средствами VKAdmin");
  // Again: the entry's rows are replaced, not added to.
  vkadmin::CacheUsersInsert(a, settings_, log_, checkTable);
  // 7 is the geologist plus the six inserted rows. Loading entry 1 a second time replaced its
  // rows; adding them would have given 14.
  EXPECT_EQ(Rows("SELECT count(*) FROM CacheUsers WHERE HostID = '1'")[0][0], "7");
  // A write given up (its read dropped) once it holds the file's lock leaves the rows as they were.
  EXPECT_FALSE(vkadmin::WriteUsersCache(settings_, a.id, vkadmin::ReadUsers(*a.DB), [] { return false; }));
  EXPECT_EQ(Rows("SELECT count(*) FROM CacheUsers WHERE HostID = '1'")[0][0], "7");
  EXPECT_FALSE(settings_->InTransaction());

  // Entry 1's rows were written again after entry 2's, so they now have the higher ids. ORDER BY
  // id therefore puts host 2's row first; its schema shows a dash for the role, and neither row
  // keeps a password in the cache.
  EXPECT_EQ(Rows("SELECT RoleName, Pass, HostID FROM CacheUsers WHERE Name = " + Literal(geologist) + " ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"—", "", "2"}, {"Геолог", "", "1"}}));
  // A row inserted with no role id shows the role name given here rather than a dash, because its
  // database is at the current schema.
  EXPECT_EQ(Rows("SELECT RoleName FROM CacheUsers WHERE Name = 'ghost_login'")[0][0], "Пользователь");
  // CacheUsersInsert also loads the entry's server logins into PGUsers, which PGUserExists
  // consults by entry id.
  ASSERT_NE(a.PGUsers, nullptr);
  EXPECT_TRUE(vkadmin::PGUserExists(list_, 1, geologist));
  EXPECT_FALSE(vkadmin::PGUserExists(list_, 1, "ghost_login"));
  // Entry 3 failed at the table check, so no logins were loaded for it and the lookup finds
  // nothing.
  EXPECT_FALSE(vkadmin::PGUserExists(list_, 3, geologist));  // the bare entry's logins were never loaded

  // The grid: every cached row, the ghost marked and logged, the entry's names.
  lines_.clear();
  std::vector<int32_t> hosts;
  // Sort key, ascending flag, search flag and search text, then the log and an optional per-row
  // host list. Entry 1 gives 7 rows and entry 2 gives 1; the bare entry gives none, hence 8.
  auto rows = vkadmin::LoadUsersGrid(settings_, list_, "scUsersUsername", true, false, "", log_, &hosts);
  ASSERT_EQ(rows.size(), 8u);
  const auto ghost = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r[1] == "ghost_login"; });
  ASSERT_NE(ghost, rows.end());
  // hosts runs parallel to rows, so the ghost's index in rows gives its entry id, and exactly one
  // row belongs to entry 2.
  ASSERT_EQ(hosts.size(), rows.size());
  EXPECT_EQ(hosts[static_cast<size_t>(ghost - rows.begin())], a.id);
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), b.id), 1);
  // Column 7 says whether the login exists on the server: "False" for the ghost. Columns 8 and 9
  // come from the DBList join, the entry's server name and database.
  EXPECT_EQ((*ghost)[7], "False");
  EXPECT_EQ((*ghost)[8], a.serverName);
  EXPECT_EQ((*ghost)[9], current);
  EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                      "[Info] Пользователь ghost_login присутствует в списке пользователей, но отсутствует на сервере  "
                      "PostgreSQL"),
            lines_.end());

  // Searches match literally, in the login, the full name or the account.
  struct Search {
    std::string text;
    std::vector<std::string> logins;
  };
  // Each search matches its text literally in login, full name or account. "%" finds only the row
  // whose full name holds a percent sign. "_" finds four rows: the ghost, the geologist under both
  // hosts, and the row whose full name is a_b. "'" finds both names with an apostrophe.
  // Surrounding spaces are trimmed.
  const Search searches[] = {
      {"%", {"pct"}},
      {"_", {"ghost_login", geologist, geologist, "und"}},
      {"'", {"aqb", "quo"}},
      {"a'b", {"aqb"}},
      {" ", {}},
      {"  quo ", {"quo"}},
  };
  for (const Search& s : searches) {
    SCOPED_TRACE(s.text);
    std::vector<std::string> logins;
    // The search flag is true here, so the text filters rows; the results come in username order
    // because the grid is sorted by scUsersUsername.
    for (const auto& r : vkadmin::LoadUsersGrid(settings_, list_, "scUsersUsername", true, true, s.text, log_))
      logins.push_back(r[1]);
    // A search of only spaces trims to nothing and is treated as no search, so all eight rows
    // return.
    if (s.text == " ") {
      EXPECT_EQ(logins.size(), 8u);  // a blank search is none
    } else {
      EXPECT_EQ(logins, s.logins);
    }
  }
  // The order comes from the fixed map only.
  rows = vkadmin::LoadUsersGrid(settings_, list_, "scRole", false, false, "", log_);
  EXPECT_EQ(rows.front()[4], "—");
  // UserOrderClause maps known sort keys to fixed ORDER BY text. A key it does not know, such as
  // the password column or text carrying SQL, yields an empty clause, so nothing from the key
  // reaches the query.
  EXPECT_EQ(vkadmin::UserOrderClause("scRole", false), " ORDER BY RoleName DESC ");
  EXPECT_EQ(vkadmin::UserOrderClause("scUsersPassword", true), "");
  EXPECT_EQ(vkadmin::UserOrderClause("Name; DROP TABLE CacheUsers", true), "");
}

// RemovalQuestion picks its wording from the user count n and the database count m. With one user,
// or none counted, it names the login and full name; with more it uses the counted forms shown.
TEST_F(UserAdminTest, RemovalQuestionsAndRemovalsInEveryConnectedDatabase) {
  struct Question {
    int n, m;
    std::string text;
  };
  const Question questions[] = {
      {1, 1, "Удалить пользователя «ivan» (Иван Петров)?"},
      {0, 3, "Удалить пользователя «ivan» (Иван Петров)?"},
      {2, 3, "Удалить 2-x пользователей в 3-x базах данных?"},
      {7, 1, "Удалить 7-мь пользователей в 1-ой базе данных?"},
      {5, 2, "Удалить 5-ть пользователей в 2-x базах данных?"},
      {11, 5, "Удалить 11-ть пользователей в 5-и базах данных?"},
  };
  // Every question says that the login is shut out of the whole server.
  const std::string scope =
      "\nЛогин будет исключён из роли role_verkant: вход в систему закроется во всех базах данных сервера, также в "
      "неподключённых сейчас; там пользователь останется в списке и будет показан удалённым.";
  // Every question ends with the same scope sentence, whatever n and m are.
  for (const Question& q : questions)
    EXPECT_EQ(vkadmin::RemovalQuestion(q.n, q.m, "ivan", "Иван Петров"), q.text + scope);
  // An empty full name drops the parenthesised part, leaving the login followed by a space and the
  // question mark.
  EXPECT_EQ(vkadmin::RemovalQuestion(1, 1, "ivan", ""), "Удалить пользователя «ivan» ?" + scope);

  // Three databases, with users saved only in the first two; the third shows how a login unknown
  // to a database is reported.
  const std::string first = pgtest::CreateDatabase(), second = pgtest::CreateDatabase(),
                    third = pgtest::CreateDatabase();
  const std::string one = pgtest::NewLoginName("_rm1"), two = pgtest::NewLoginName("_rm2");
  auto& a = Connect(first);
  auto& b = Connect(second);
  Connect(third);
  for (auto* e : {&a, &b}) {
    ASSERT_EQ(Save(*e->DB, one, "One"), 0);
    ASSERT_EQ(Save(*e->DB, two, "Two"), 0);
  }
  // Logs run database by database, then login by login: each removal in the first two databases,
  // followed by an error for each login from the third, in list order.
  vkadmin::RemoveUsers(list_, {one, two}, log_);
  const std::vector<std::string> expected = {
      first + " - Удалён: " + one,
      first + " - Удалён: " + two,
      second + " - Удалён: " + one,
      second + " - Удалён: " + two,
      "Ошибка при удалении «" + one + "»: Логин " + one + " не является пользователем этой базы данных",
      "Ошибка при удалении «" + two + "»: Логин " + two + " не является пользователем этой базы данных",
  };
  EXPECT_EQ(lines_, expected);
  // Both databases lose the users rows; count 0 means RemoveUsers deleted them and did not only
  // revoke the role.
  for (const auto& db : {first, second})
    EXPECT_EQ(One(db, "SELECT count(*) FROM users WHERE username IN (" + Literal(one) + ", " + Literal(two) + ")"),
              "0");
}

// A database not connected at the removal still lists the user: connected later, the grid
// shows it as removed, not with its role; a user the server has no login for keeps its role.
TEST_F(UserAdminTest, ADatabaseConnectedAfterARemovalShowsTheUserAsRemoved) {
  // The removed user and the kept one both have role 3 in both databases.
  const std::string first = pgtest::CreateDatabase(), later = pgtest::CreateDatabase();
  const std::string removed = pgtest::NewLoginName("_gone"), kept = pgtest::NewLoginName("_kept");
  for (auto* e : {&Connect(first), &Connect(later)}) {
    ASSERT_EQ(Save(*e->DB, removed, "Gone", 3), 0);
    ASSERT_EQ(Save(*e->DB, kept, "Kept", 3), 0);
  }
  // Clearing the flag on the later entry leaves it out of the removal, so its users table still
  // lists the removed login.
  list_.back().GridSelected = false;  // not connected at the removal
  vkadmin::RemoveUsers(list_, {removed}, log_);
  list_.back().GridSelected = true;

  bool checkTable = false;
  // Reloading the cache for that entry shows the removed login with kRemovedUserRole, because it
  // is no longer a member of role_verkant, while the kept login keeps its role name. ORDER BY Name
  // = kept sorts false before true, so the removed row comes first.
  vkadmin::CacheUsersInsert(list_.back(), settings_, log_, checkTable);
  EXPECT_EQ(Rows("SELECT Name, RoleName FROM CacheUsers WHERE HostID = '2' AND Name IN (" + Literal(removed) + ", " +
                 Literal(kept) + ") ORDER BY Name = " + Literal(kept)),
            (std::vector<std::vector<std::string>>{{removed, vkadmin::kRemovedUserRole}, {kept, "Геолог"}}));
  EXPECT_EQ(std::string(vkadmin::kRemovedUserRole), "Удалён (исключён из role_verkant)");
}

// Each case connects as a login with particular cluster options and checks the rights lines logged
// for it. The admin gets a single full-rights line. CREATEDB without membership of role_verkant
// produces no lines at all; the member cases add a limited-rights line after their rights.
TEST_F(UserAdminTest, RightsLinesFollowTheLoginsRights) {
  const std::string db = pgtest::FreshDatabase();
  struct Case {
    std::string suffix, options;
    std::vector<std::string> rights;
  };
  const Case cases[] = {
      {"", "", {"Полные права"}},
      {"_rmanager",
       "CREATEROLE IN ROLE role_verkant",
       {"Создание, редактирование, удаление пользователя", "Ограниченные права!"}},
      {"_rcreator", "CREATEDB", {}},
      {"_rcreatormember", "CREATEDB IN ROLE role_verkant", {"Создание БД", "Ограниченные права!"}},
      {"_rmember", "IN ROLE role_verkant", {"Ограниченные права!"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.suffix);
    // The empty suffix case uses the administration login unchanged.
    std::string login = pgtest::Server().adminUser, password = pgtest::Server().adminPassword;
    if (!k.suffix.empty()) {
      login = pgtest::NewLoginName(k.suffix);
      password = "pw";
      // Roles are cluster-wide, so creating them over the postgres database makes them usable for
      // the test database too.
      pgtest::Exec(pgtest::SuperConnInfo("postgres"), "CREATE ROLE \"" + login + "\" LOGIN PASSWORD 'pw' " + k.options);
    }
    // Each case adds another entry to list_; five cases stay within the reserved capacity.
    auto& e = Connect(db, login, password);
    std::shared_ptr<wardlock::IVKUserInfo> rights;
    ASSERT_EQ(e.DB->GetCurrentUserInfo(rights), 0);
    std::vector<std::string> expected;
    for (const auto& r : k.rights)
      expected.push_back("Выполнено подключение пользователя " + login + " с правами БД: " + r);
    EXPECT_EQ(vkadmin::ConnectionRightsLog(*rights), expected);
  }
}

// One user's project access in a single database, rewritten from the dialog's grid.
TEST_F(UserAdminTest, ProjectAccessIsRewrittenForOneDatabaseAllOrNothing) {
  const std::string db = pgtest::CreateDatabase();
  // Three projects, 11 to 13, so the grid can tick one, untick one and leave one out.
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "INSERT INTO projects (idproject, prname) VALUES (11, 'A'), (12, 'B'), (13, 'C')");
  const std::string login = pgtest::NewLoginName("_access");
  auto& e = Connect(db);
  ASSERT_EQ(Save(*e.DB, login, "Access"), 0);
  std::shared_ptr<wardlock::IVKUserInfo> user;
  ASSERT_EQ(e.DB->GetUserInfo(login, user), 0);
  // Reads the user's rows as "project:mode" pairs ordered by project id, or nullopt when there are
  // none.
  auto access = [&] {
    return One(db, "SELECT string_agg(id_proj || ':' || rsmode, ',' ORDER BY id_proj) FROM userproj WHERE id_user = " +
                       std::to_string(user->GetID()));
  };

  // The grid of the dialog: rows of this database and of another one.
  const vkadmin::TGridArray good = {
      {"1", "2", "3"}, {"11", "12", "13"}, {db, db, "other_db"}, {"A", "B", "X"}, {"True", "False", "True"}};
  EXPECT_NO_THROW(vkadmin::SetVKProjects(*user, db, e, good));
  EXPECT_EQ(access(), "11:1,12:0");

  // A failure at the second insert leaves the old rows.
  const vkadmin::TGridArray failing = {{"1", "2"}, {"13", "999"}, {db, db}, {"C", "?"}, {"True", "True"}};
  EXPECT_THROW(vkadmin::SetVKProjects(*user, db, e, failing), lode::db::Error);
  EXPECT_EQ(access(), "11:1,12:0");

  vkadmin::TProjectList projects;
  // Lists every project of the database, each with the user's mode and user id where a row exists.
  // Project 13 has no row, so mode 0 and user 0.
  ASSERT_TRUE(vkadmin::GetVKProjects(e, &projects, user->GetID()).DoneSuccess);
  ASSERT_EQ(projects.size(), 3u);
  // Sorted by AInd so each position maps to a known project for the checks below.
  std::sort(projects.begin(), projects.end(), [](const auto& x, const auto& y) { return x.AInd < y.AInd; });
  EXPECT_EQ(projects[0].APrUserMode, 1);
  EXPECT_EQ(projects[0].APrUser, user->GetID());
  EXPECT_EQ(projects[1].APrUserMode, 0);
  EXPECT_EQ(projects[2].APrUserMode, 0);
  EXPECT_EQ(projects[2].APrUser, 0);
  // A user id of -1 still lists all three projects.
  ASSERT_TRUE(vkadmin::GetVKProjects(e, &projects, -1).DoneSuccess);
  EXPECT_EQ(projects.size(), 3u);

  // An entry without a connection object writes nothing.
  vkadmin::TConnectParams unconnected = e;
  unconnected.DB.reset();
  vkadmin::SetVKProjects(*user, db, unconnected, vkadmin::TGridArray{{"1"}, {"13"}, {db}, {"C"}, {"True"}});
  EXPECT_EQ(access(), "11:1,12:0");
  // Deleting all of the user's rows leaves string_agg with no input, which One reports as nullopt.
  vkadmin::DelVKProjects(*user, e);
  EXPECT_EQ(access(), std::nullopt);
}

// Two connected entries plus a copy of the second with id 3 and no DB object, which the gathering
// skips, so only hosts 1 and 2 appear.
TEST_F(UserAdminTest, ActiveSessionsOfEveryConnectedEntryAreCachedUnderItsId) {
  const std::string first = pgtest::CreateDatabase(), second = pgtest::CreateDatabase();
  Connect(first);
  auto& b = Connect(second);
  vkadmin::TConnectParams withoutConnection = b;
  withoutConnection.id = 3;
  withoutConnection.DB.reset();
  list_.push_back(withoutConnection);
  vkadmin::GatherActiveUsers(list_, settings_);
  // DISTINCT collapses several sessions of the same login per host to one row each.
  const auto rows = Rows("SELECT DISTINCT HostID, StatUsername FROM CacheActiveUsers ORDER BY HostID");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"1", pgtest::Server().adminUser},
                                                         {"2", pgtest::Server().adminUser}}));
  const auto start = Rows("SELECT StatSessionStart FROM CacheActiveUsers LIMIT 1");
  ASSERT_EQ(start.size(), 1u);
  // The start time is formatted as day, month, year and time, 19 characters in all.
  EXPECT_EQ(start[0][0].size(), 19u) << start[0][0];  // DD.MM.YYYY HH:MM:SS
  // A second gathering starts over.
  vkadmin::GatherActiveUsers(list_, settings_);
  EXPECT_EQ(Rows("SELECT min(id) FROM CacheActiveUsers")[0][0], "1");
}

}  // namespace

namespace {

// Adds two readers, for a login's role id and its project access, to check what the dialog's save
// wrote in each database.
class UserDialogTest : public UserAdminTest {
 protected:
  // role_id is cast to text so results compare as strings like "3".
  std::optional<std::string> RoleOf(const std::string& db, const std::string& login) {
    return One(db, "SELECT role_id::text FROM users WHERE username = " + Literal(login));
  }
  // Pairs of project id and mode ordered by project, joined through users by login, or nullopt
  // when the login has no rows.
  std::optional<std::string> Access(const std::string& db, const std::string& login) {
    return One(db,
               "SELECT string_agg(p.id_proj || ':' || p.rsmode, ',' ORDER BY p.id_proj) FROM userproj p JOIN users u "
               "ON u.userid = p.id_user WHERE u.username = " +
                   Literal(login));
  }
};

// The second database renumbers role 3 to 33, so a role chosen by name has to resolve to each
// database's own id.
TEST_F(UserDialogTest, EachDatabaseGetsItsOwnRoleIdAndTheGridsAccessRows) {
  const std::string one = pgtest::CreateDatabase(), two = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(one), "INSERT INTO projects (idproject, prname) VALUES (21, 'A'), (22, 'B')");
  pgtest::Exec(pgtest::SuperConnInfo(two),
               "INSERT INTO projects (idproject, prname) VALUES (31, 'C'); UPDATE rolesuser SET id = 33 WHERE id = 3");
  Connect(one);
  Connect(two);
  const std::string login = pgtest::NewLoginName("_dialog");

  // Not editing and no login: one role row per database with an empty role name, the projects of
  // both databases (two plus one), and each database's full role list.
  auto grids = vkadmin::LoadRolesAndProjects(list_, false, "");
  EXPECT_EQ(grids.error, "");
  ASSERT_EQ(grids.roles.size(), 2u);
  EXPECT_EQ(grids.roles[0].roleName, "");
  ASSERT_EQ(grids.projects.size(), 3u);
  EXPECT_EQ(grids.roleLists[two].size(), 10u);
  // The same role name in every row; unticking 22 tests that an unticked project is stored with
  // mode 0.
  for (auto& row : grids.roles) row.roleName = "Геолог";
  for (auto& p : grids.projects) p.access = p.IDProject != 22;

  std::vector<std::string> asked;
  const vkadmin::TUserProfile profile{login, "Dialog User", login + "@example.org", "Dialog-pw-1", ""};
  // The callback is the dialog's yes/no question. It records each question and answers Yes; none
  // is asked here because each database has a ticked project.
  auto result = vkadmin::SaveUserRun(
      list_, false, "", profile, "", grids,
      [&](const std::string& q, bool) {
        asked.push_back(q);
        return true;
      },
      log_);
  EXPECT_FALSE(result.stopped);
  EXPECT_EQ(result.informations, (std::vector<std::string>{"Пользователь добавлен в базу данных " + one,
                                                           "Пользователь добавлен в базу данных " + two}));
  EXPECT_TRUE(asked.empty());
  // The role name resolved to 3 in one database and 33 in the other.
  EXPECT_EQ(RoleOf(one, login), "3");
  EXPECT_EQ(RoleOf(two, login), "33");
  EXPECT_EQ(Access(one, login), "21:1,22:0");
  EXPECT_EQ(Access(two, login), "31:1");

  // Edit: the grids list the user's own roles and access; untick everything in the second
  // database, whose question is answered No: only that database keeps its rows.
  grids = vkadmin::LoadRolesAndProjects(list_, true, login);
  ASSERT_EQ(grids.roles.size(), 2u);
  EXPECT_EQ(grids.roles[1].roleName, "Геолог");
  ASSERT_EQ(grids.projects.size(), 3u);
  // Only the first database's projects stay ticked; the second's are all unticked, so the question
  // for it is asked and answered No.
  for (auto& p : grids.projects) p.access = p.dbname == one;
  result = vkadmin::SaveUserRun(
      list_, true, login, profile, "", grids,
      [&](const std::string& q, bool) {
        asked.push_back(q);
        return false;
      },
      log_);
  // The No skips the second database entirely, so only the first is reported, its 22 turning to
  // mode 1 while the second keeps 31:1.
  EXPECT_EQ(asked,
            (std::vector<std::string>{"Изменить пользователя без доступных проектов в базе данных " + two + " ?"}));
  EXPECT_EQ(result.informations, (std::vector<std::string>{"Изменения внесены в базу данных " + one}));
  EXPECT_EQ(Access(one, login), "21:1,22:1");
  EXPECT_EQ(Access(two, login), "31:1");
}

// A database without projects, wherever it stands in the list, neither hides the projects of
// the databases after it nor lets a save rewrite their access rows from an empty grid.
TEST_F(UserDialogTest, EveryDatabasesProjectsAreListedAndKeptInEveryOrder) {
  // The first database has no projects and the other two have three and two. Every order of the
  // three is tried, six rounds in all.
  const std::string none = pgtest::CreateDatabase(), two = pgtest::CreateDatabase(), three = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(two),
               "INSERT INTO projects (idproject, prname) VALUES (21, 'A'), (22, 'B'), (23, 'C')");
  pgtest::Exec(pgtest::SuperConnInfo(three), "INSERT INTO projects (idproject, prname) VALUES (31, 'D'), (32, 'E')");
  for (const std::string& db : {none, two, three}) Connect(db);
  // A copy of the three connected entries; list_ is rebuilt from it in each round's order.
  const vkadmin::TConnectArray connected = list_;
  std::vector<size_t> order{0, 1, 2};
  int round = 0;
  do {
    list_.clear();
    std::string names;
    for (size_t i : order) {
      list_.push_back(connected[i]);
      names += connected[i].dbname + " ";
    }
    SCOPED_TRACE(names);
    // A fresh login per round, so earlier rounds' rows cannot satisfy this round's checks.
    const std::string login = pgtest::NewLoginName("_order" + std::to_string(++round));
    std::vector<std::string> asked;
    const auto yes = [&](const std::string& q, bool) {
      asked.push_back(q);
      return true;
    };

    auto grids = vkadmin::LoadRolesAndProjects(list_, false, "");
    EXPECT_EQ(grids.projects.size(), 5u);
    // The project-less database still counts as read, so it is in projectDatabases even though it
    // adds no projects.
    EXPECT_EQ(grids.projectDatabases, (std::set<std::string>{none, two, three}));
    for (auto& row : grids.roles) row.roleName = "Геолог";
    for (auto& p : grids.projects) p.access = p.IDProject == 21 || p.IDProject == 22 || p.IDProject == 31;
    vkadmin::TUserProfile profile{login, "Order User", login + "@example.org", "Order-pw-1", ""};
    auto result = vkadmin::SaveUserRun(list_, false, "", profile, "", grids, yes, log_);
    EXPECT_EQ(result.informations.size(), 3u);
    // Only the database with no ticked project prompts, wherever it sits in the list; answering
    // Yes saves it there too.
    EXPECT_EQ(asked,
              (std::vector<std::string>{"Создать пользователя без доступных проектов в базе данных " + none + " ?"}));
    EXPECT_EQ(Access(two, login), "21:1,22:1,23:0");
    EXPECT_EQ(Access(three, login), "31:1,32:0");

    // Only the e-mail changes: the grids show the stored access and the save keeps it.
    asked.clear();
    grids = vkadmin::LoadRolesAndProjects(list_, true, login);
    std::string shown;
    for (const auto& p : grids.projects) shown += std::to_string(p.IDProject) + (p.access ? "+" : "-");
    // Projects come grouped per database in list order, so two concatenations are possible
    // depending on which populated database comes first.
    EXPECT_TRUE(shown == "21+22+23-31+32-" || shown == "31+32-21+22+23-") << shown;
    profile.email = "changed-" + profile.email;
    // Only the e-mail changes between the saves; the password field is emptied before the second
    // save.
    profile.password.clear();
    result = vkadmin::SaveUserRun(list_, true, login, profile, "", grids, yes, log_);
    EXPECT_EQ(result.informations.size(), 3u);
    EXPECT_EQ(asked,
              (std::vector<std::string>{"Изменить пользователя без доступных проектов в базе данных " + none + " ?"}));
    // The grids came from the stored access and were saved back unchanged, so both databases keep
    // exactly the rows of the first save.
    EXPECT_EQ(Access(two, login), "21:1,22:1,23:0");
    EXPECT_EQ(Access(three, login), "31:1,32:0");
    EXPECT_EQ(One(three, "SELECT email FROM users WHERE username = " + Literal(login)), profile.email);
  } while (std::next_permutation(order.begin(), order.end()));
}

// A database connected after the grids were filled was never shown: its rows stay.
TEST_F(UserDialogTest, ADatabaseWhoseProjectsWereNotShownKeepsItsAccessRows) {
  // The later database's two projects are ticked in the first save, giving it 31:1,32:1.
  const std::string shown = pgtest::CreateDatabase(), late = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(shown), "INSERT INTO projects (idproject, prname) VALUES (21, 'A')");
  pgtest::Exec(pgtest::SuperConnInfo(late), "INSERT INTO projects (idproject, prname) VALUES (31, 'D'), (32, 'E')");
  Connect(shown);
  Connect(late);
  const std::string login = pgtest::NewLoginName("_late");
  auto grids = vkadmin::LoadRolesAndProjects(list_, false, "");
  for (auto& row : grids.roles) row.roleName = "Геолог";
  for (auto& p : grids.projects) p.access = true;
  const vkadmin::TUserProfile profile{login, "Late User", "", "Late-pw-1", ""};
  ASSERT_EQ(vkadmin::SaveUserRun(list_, false, "", profile, "", grids, nullptr, log_).informations.size(), 2u);
  ASSERT_EQ(Access(late, login), "31:1,32:1");

  // The edit grids are loaded from a list without the later database, then the full list is
  // restored for the save, as if the database had been connected after the dialog filled.
  vkadmin::TConnectArray both = list_;
  list_.pop_back();
  grids = vkadmin::LoadRolesAndProjects(list_, true, login);
  for (auto& row : grids.roles) row.roleName = "Геолог";
  // The later database gets a role row by hand, copying its role list from the other database, so
  // its user record is still saved.
  grids.roles.push_back({late, "Геолог"});
  grids.roleLists[late] = grids.roleLists[shown];
  list_ = both;
  std::vector<std::string> asked;
  const auto result = vkadmin::SaveUserRun(
      list_, true, login, profile, "", grids,
      [&](const std::string& q, bool) {
        asked.push_back(q);
        return true;
      },
      log_);
  // Both databases are saved. The later one's projects were never in projectDatabases, so its
  // access is left alone and no question is asked.
  EXPECT_EQ(result.informations.size(), 2u);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(Access(shown, login), "21:1");
  EXPECT_EQ(Access(late, login), "31:1,32:1");
}

// The dialog reads each database's projects over a connection of its own. A database whose
// read fails (the connect refused, the query failed) is named with the read's reason and left
// out of the grids, so that an edit saved from them keeps its access rows; it does not hide
// the projects of the database after it.
TEST_F(UserDialogTest, ADatabaseWhoseProjectsCannotBeReadIsNamedAndKeepsItsAccessRows) {
  // Two ways for the dialog's own read to fail: the login's password changes after the entry has
  // connected, or the projects table is renamed away.
  struct Case {
    const char* what;
    bool ownLogin;  // the entry logs in as a login of the test, whose password then changes
    std::string breaks;
    std::string reason;
  };
  // A superuser as the administration login is, whose password the test may change.
  const std::string owner = pgtest::NewLoginName("_unread");
  pgtest::Exec(pgtest::SuperConnInfo(pgtest::FreshDatabase()),
               "CREATE ROLE " + owner + " LOGIN SUPERUSER PASSWORD 'Unread-pw-1'");
  for (const Case& c :
       {Case{"connect refused", true, "ALTER ROLE " + owner + " PASSWORD 'Unread-pw-2'", "password authentication"},
        Case{"query failed", false, "ALTER TABLE projects RENAME TO projects_away", "\"projects\" does not exist"}}) {
    SCOPED_TRACE(c.what);
    // Each case starts with an empty list and an empty DBList, so entry ids start at 1 again
    // without colliding with the UNIQUE id of the earlier case's rows.
    list_.clear();
    Run("DELETE FROM DBList");
    const std::string unread = pgtest::CreateDatabase(), shown = pgtest::CreateDatabase();
    pgtest::Exec(pgtest::SuperConnInfo(unread), "INSERT INTO projects (idproject, prname) VALUES (31, 'D')");
    pgtest::Exec(pgtest::SuperConnInfo(shown), "INSERT INTO projects (idproject, prname) VALUES (21, 'A')");
    // The entry connects while the password still works; only the dialog's separate connection,
    // made after the change, is refused.
    if (c.ownLogin)
      Connect(unread, owner, "Unread-pw-1");
    else
      Connect(unread);
    Connect(shown);
    const std::string login = pgtest::NewLoginName(c.ownLogin ? "_unread1" : "_unread2");
    auto grids = vkadmin::LoadRolesAndProjects(list_, false, "");
    // Before anything breaks, both databases are read and nothing is listed as unread.
    EXPECT_TRUE(grids.unreadProjects.empty());
    for (auto& row : grids.roles) row.roleName = "Геолог";
    for (auto& p : grids.projects) p.access = true;
    const vkadmin::TUserProfile profile{login, "Unread User", "", "Unread-pw-u", ""};
    ASSERT_EQ(vkadmin::SaveUserRun(list_, false, "", profile, "", grids, nullptr, log_).informations.size(), 2u);
    ASSERT_EQ(Access(unread, login), "31:1");

    // Broken after the first save, so the unread database already holds 31:1 for the user.
    pgtest::Exec(pgtest::SuperConnInfo(unread), c.breaks);
    grids = vkadmin::LoadRolesAndProjects(list_, true, login);
    EXPECT_EQ(grids.error, "");
    EXPECT_EQ(grids.roles.size(), 2u);
    // The failing database is named once, with the reason found in its text, and it is missing
    // from projectDatabases and from the projects grid.
    ASSERT_EQ(grids.unreadProjects.size(), 1u);
    EXPECT_EQ(grids.unreadProjects[0].first, unread);
    EXPECT_NE(grids.unreadProjects[0].second.find(c.reason), std::string::npos) << grids.unreadProjects[0].second;
    EXPECT_EQ(grids.projectDatabases, (std::set<std::string>{shown}));
    ASSERT_EQ(grids.projects.size(), 1u);
    EXPECT_EQ(grids.projects[0].dbname, shown);

    // Everything shown unticked: the listed database's rows follow, the other's stay.
    grids.projects[0].access = false;
    const auto result = vkadmin::SaveUserRun(
        list_, true, login, profile, "", grids, [](const auto&, bool) { return true; }, log_);
    EXPECT_EQ(result.informations.size(), 2u);
    EXPECT_EQ(Access(shown, login), "21:0");
    EXPECT_EQ(Access(unread, login), "31:1");
  }
}

// Another application's login on the server: No leaves its password and roles as they were.
TEST_F(UserDialogTest, AddingAnExistingLoginOfTheServerChangesItOnlyAfterYes) {
  // A login created directly on the server, as another application's, with its own password.
  const std::string db = pgtest::FreshDatabase();
  const std::string login = pgtest::NewLoginName("_other");
  pgtest::Exec(pgtest::SuperConnInfo(db), "CREATE ROLE " + login + " LOGIN PASSWORD 'Other-app-pw'");
  Connect(db);
  // pg_has_role reports whether the login is a member of role_verkant, as text.
  const auto member = [&] {
    return One(db, "SELECT pg_has_role(" + Literal(login) + ", 'role_verkant', 'MEMBER')::text");
  };
  // Opens a direct connection as the login; any exception, such as failed authentication, counts
  // as not logging in.
  const auto logsIn = [&](const std::string& password) {
    try {
      pgtest::Query("host=" + pgtest::Server().host + " port=" + std::to_string(pgtest::Server().port) +
                        " dbname=" + db + " user=" + login + " password=" + password,
                    "SELECT 1");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  const vkadmin::TUserProfile profile{login, "Other", "", "System-pw-1", ""};
  // No comes first: it leaves the login as found, so the Yes round meets the same state and asks
  // the same question.
  for (const bool yes : {false, true}) {
    auto grids = vkadmin::LoadRolesAndProjects(list_, false, "");
    for (auto& row : grids.roles) row.roleName = "Геолог";
    std::vector<std::string> asked;
    const auto result = vkadmin::SaveUserRun(
        list_, false, "", profile, "", grids,
        [&](const std::string& q, bool) {
          asked.push_back(q);
          return yes;
        },
        log_);
    ASSERT_FALSE(asked.empty());
    // The first question is the existing-login one for this server, given as host:port.
    EXPECT_EQ(asked[0], vkadmin::ExistingLoginQuestion(
                            login, list_[0].serverName + ":" + std::to_string(list_[0].serverPort), true));
    // No stops the run: no membership, the old password still works and no users row exists. Yes
    // adds membership, sets the new password and creates the row.
    EXPECT_EQ(result.stopped, !yes);
    EXPECT_EQ(member(), yes ? "true" : "false");
    EXPECT_EQ(logsIn("Other-app-pw"), !yes);
    EXPECT_EQ(logsIn("System-pw-1"), yes);
    EXPECT_EQ(One(db, "SELECT count(*) FROM users WHERE username = " + Literal(login)), yes ? "1" : "0");
  }
}

TEST_F(UserDialogTest, AMissingRoleStopsTheRunBelowVersionFiftyRoleOneIsTaken) {
  // A version-49 database and a current one, in that order, with no role chosen for either.
  const std::string old = pgtest::DatabaseAtVersion(49), current = pgtest::CreateDatabase();
  Connect(old);
  Connect(current);
  const std::string login = pgtest::NewLoginName("_norole");
  auto grids = vkadmin::LoadRolesAndProjects(list_, false, "");
  ASSERT_EQ(grids.roles.size(), 2u);  // no role chosen anywhere
  const vkadmin::TUserProfile profile{login, "No Role", "", "NoRole-pw", ""};
  // The old database takes the user without a role, and the run then stops at the current one with
  // the warning, which is also the last log line.
  const auto result = vkadmin::SaveUserRun(list_, false, "", profile, "", grids, nullptr, log_);
  EXPECT_TRUE(result.stopped);
  const std::string warning =
      "Не выбрана роль пользователя. Укажите роль пользователя " + login + " для базы " + current;
  EXPECT_EQ(result.warning, warning);
  EXPECT_EQ(lines_.back(), warning);
  // Only the database before the stop is reported and holds the user.
  EXPECT_EQ(result.informations, (std::vector<std::string>{"Пользователь добавлен в базу данных " + old}));
  EXPECT_EQ(One(old, "SELECT count(*) FROM users WHERE username = " + Literal(login)), "1");
  EXPECT_EQ(One(current, "SELECT count(*) FROM users WHERE username = " + Literal(login)), "0");
}

TEST_F(UserDialogTest, AFailedStoreIsLoggedAndTheNextDatabaseIsSaved) {
  const std::string refused = pgtest::CreateDatabase(), accepted = pgtest::CreateDatabase();
  // This entry logs in as a login without CREATEROLE, so creating the user's role there is
  // refused.
  Connect(refused, pgtest::Server().user, pgtest::Server().password);  // no CREATEROLE
  Connect(accepted);
  const std::string login = pgtest::NewLoginName("_partly");
  auto grids = vkadmin::LoadRolesAndProjects(list_, false, "");
  for (auto& row : grids.roles) row.roleName = "Пользователь";
  const vkadmin::TUserProfile profile{login, "Partly", "", "Partly-pw", ""};
  const auto result = vkadmin::SaveUserRun(
      list_, false, "", profile, "", grids, [](const auto&, bool) { return true; }, log_);
  // The refusal is logged, not fatal: the run goes on, the next database saves the user, and the
  // chosen role name resolves to id 1 there.
  EXPECT_FALSE(result.stopped);
  EXPECT_EQ(result.informations, (std::vector<std::string>{"Пользователь добавлен в базу данных " + accepted}));
  ASSERT_FALSE(lines_.empty());
  EXPECT_NE(lines_[0].find("permission denied to create role"), std::string::npos) << lines_[0];
  EXPECT_EQ(RoleOf(accepted, login), "1");
}

// CurrentUserInfo builds the dialog's profile from a user record.
TEST_F(UserDialogTest, TheProfileOfADomainUserTakesTheGeneratedPassword) {
  const std::string db = pgtest::FreshDatabase();
  auto& e = Connect(db);
  std::shared_ptr<wardlock::IVKUserInfoEdit> edit;
  ASSERT_EQ(e.DB->NewUser(edit), 0);
  edit->SetLogin("p");
  edit->SetFullName("Full");
  edit->SetEmail("m@x");
  edit->SetPassword("never shown");
  auto gen = [](const std::string& l, const std::string& f, const std::string& m) { return "gen:" + l + f + m; };
  // Without a domain account the password field is empty, whatever password was set.
  EXPECT_EQ(vkadmin::CurrentUserInfo(*edit->AsInfo(), gen).password, "");
  edit->SetSamAccountName("DOMAIN\\p");
  // With a domain account the password comes from the generator, given login, full name and
  // e-mail: "gen:" + "p" + "Full" + "m@x" gives "gen:pFullm@x".
  const auto profile = vkadmin::CurrentUserInfo(*edit->AsInfo(), gen);
  EXPECT_EQ(profile.password, "gen:pFullm@x");
  EXPECT_EQ(profile.samAccount, "DOMAIN\\p");
  EXPECT_EQ(profile.email, "m@x");
}

}  // namespace

namespace {

// Reuses the user fixture's cache, connections and log.
class JournalModelTest : public UserAdminTest {};

TEST(JournalPagingRule, LastPagesAndPageSizes) {
  struct Case {
    int64_t rows;
    int size, last;
  };
  // LastPage rounds up and returns at least 1: 250 rows in pages of 100 give 3, 100 give 1, 0 give
  // 1, and 1001 in pages of 1000 give 2.
  for (const Case& c : {Case{250, 100, 3}, Case{100, 100, 1}, Case{99, 100, 1}, Case{0, 100, 1}, Case{1001, 1000, 2}})
    EXPECT_EQ(vkadmin::LastPage(c.rows, c.size), c.last) << c.rows << "/" << c.size;
  // PageSizeOf as these cases pin it: "5000" gives 1000, "250" stays 250, and "20", empty text,
  // "abc" and "-5" give 100.
  for (const auto& [text, size] : std::vector<std::pair<std::string, int>>{
           {"5000", 1000}, {"20", 100}, {"", 100}, {"250", 250}, {"abc", 100}, {"-5", 100}})
    EXPECT_EQ(vkadmin::PageSizeOf(text), size) << text;
}

TEST_F(JournalModelTest, EveryConnectedDatabaseIsReadAndPagedAndRolledBackInItsOwnDatabase) {
  // One database without actions, one with 150 actions by one user, and one with 100 by another,
  // 250 in all. Only the third's first action carries the project's GUID.
  const std::string empty = pgtest::CreateDatabase(), second = pgtest::CreateDatabase(),
                    third = pgtest::CreateDatabase();
  const std::string guid = "6f1c7a52-3a0e-4f55-9a43-0a2b6cf5d0aa";
  pgtest::Exec(pgtest::SuperConnInfo(second),
               "INSERT INTO users (username) VALUES ('ivan'); INSERT INTO actionlogs (act_type, username, obj_name, "
               "obj_type_id, act_time, project) SELECT 2, 'ivan', 'o' || n, 1, '2024-03-01'::timestamp + n * "
               "interval '1 minute', 'P1' FROM generate_series(1, 150) n");
  pgtest::Exec(
      pgtest::SuperConnInfo(third),
      "INSERT INTO users (username, fullname) VALUES ('petr', 'Пётр'); INSERT INTO geoprojects (gp_id, "
      "gp_name) VALUES ('" +
          guid +
          "', 'Now'); INSERT INTO actionlogs (act_type, username, obj_name, "
          "obj_type_id, act_time, project, obj_guid) SELECT 2, 'petr', 'q' || n, 1, '2024-04-01'::timestamp + n "
          "* interval '1 minute', 'P2', CASE WHEN n = 1 THEN '" +
          guid +
          "'::uuid END FROM generate_series(1, "
          "100) n; INSERT INTO backup_geoprojects (id_action, gp_id, gp_name) VALUES (1, '" +
          guid + "', 'Earlier'), (2, '" + guid + "', 'Other')");
  // The second database's action 1 has a backup too, of another row: only the third's may change.
  pgtest::Exec(pgtest::SuperConnInfo(second), "INSERT INTO geoprojects (gp_id, gp_name) VALUES ('" + guid +
                                                  "', 'Second'); INSERT INTO backup_geoprojects (id_action, gp_id, "
                                                  "gp_name) VALUES (1, '" +
                                                  guid + "', 'Wrong')");
  Connect(empty);
  Connect(second);
  Connect(third);
  // Caching the users lets the journal view join full names to actions.
  for (auto& e : list_) {
    bool checkTable = false;
    vkadmin::CacheUsersInsert(e, settings_, log_, checkTable);
  }

  vkadmin::TJournalLists lists;
  // Loads every connected database's actions into the cache and fills the filter lists: the users
  // and projects that occur, and six categories headed by the all entry.
  vkadmin::LoadJournals(list_, settings_, vkadmin::TJournalOptions(), false, lists);
  EXPECT_EQ(lists.users, (std::vector<std::string>{"ivan", "petr"}));
  EXPECT_EQ(lists.projects, (std::vector<std::string>{"P1", "P2"}));
  ASSERT_EQ(lists.categories.size(), 6u);
  EXPECT_EQ(lists.categories[0], "Все");

  struct Page {
    std::string page, size;
    int last, shown, rows;
  };
  // The page number is clamped to 1..last: "0" shows 1 and "9" shows 3. The last page of 250 in
  // pages of 100 holds 50. Size 5000 becomes 1000, one page of 250, and size 20 becomes 100, so
  // page 2 holds 100.
  const Page pages[] = {
      {"3", "100", 3, 3, 50}, {"1", "100", 3, 1, 100},  {"0", "100", 3, 1, 100},
      {"9", "100", 3, 3, 50}, {"1", "5000", 1, 1, 250}, {"2", "20", 3, 2, 100},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.page + "/" + p.size);
    const auto paging = vkadmin::JournalPaging(settings_, false, p.page, p.size);
    EXPECT_EQ(paging.count, 250);
    EXPECT_EQ(paging.lastPage, p.last);
    EXPECT_EQ(paging.page, p.shown);
    EXPECT_EQ(vkadmin::JournalPage(settings_, false, paging).size(), static_cast<size_t>(p.rows));
  }
  // Revertible only: the two actions of the third database and the one of the second.
  const auto revertible = vkadmin::JournalPaging(settings_, true, "1", "100");
  EXPECT_EQ(revertible.count, 3);
  const auto rows = vkadmin::JournalPage(settings_, true, revertible);
  ASSERT_EQ(rows.size(), 3u);
  const auto mine =
      std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.dbName == third && r.idAction == "1"; });
  ASSERT_NE(mine, rows.end());
  // When the action has a GUID it is shown in place of the object id.
  EXPECT_EQ(mine->objectId, guid);  // the GUID in place of the object id
  EXPECT_EQ(mine->fullName, "Пётр");
  // act_time is one minute after midnight, shown as day, month, year and time.
  EXPECT_EQ(mine->actTime, "01.04.2024 00:01:00");

  std::vector<std::string> asked;
  // The callback records the question and answers Yes through the comma expression. The rollback
  // restores the third database's geoprojects from its backup for action 1, leaving the second
  // database's row as it was.
  const std::string shown = vkadmin::JournalRollback(
      list_, lists, *mine, [&](const std::string& q) { return asked.push_back(q), true; }, log_);
  EXPECT_EQ(asked,
            (std::vector<std::string>{"Вы действительно хотите откатить значения на 1 (ID объекта: " + guid + ") ?"}));
  EXPECT_EQ(shown, "Значения для \"P2\" восстановлено на 01.04.2024 00:01:00 успешно.");
  EXPECT_EQ(One(third, "SELECT gp_name FROM geoprojects"), "Earlier");
  EXPECT_EQ(One(second, "SELECT gp_name FROM geoprojects"), "Second");

  // A filter with a category looks it up per database; the user filter is exact.
  vkadmin::TJournalOptions byUser;
  byUser.useUser = true;
  byUser.user = "petr";
  // A user filter of an exact login leaves the third database's 100 actions. The last argument
  // true keeps the earlier filter lists, so users still holds two.
  vkadmin::LoadJournals(list_, settings_, byUser, true, lists);
  EXPECT_EQ(vkadmin::JournalPaging(settings_, false, "1", "100").count, 100);
  EXPECT_EQ(lists.users.size(), 2u);  // kept

  // Depth: the largest, then set everywhere; deleting stops at nothing here.
  EXPECT_EQ(vkadmin::JournalRollbackDepth(list_), 10);
  EXPECT_EQ(vkadmin::SetJournalRollbackDepth(list_, 12).size(), 3u);
  EXPECT_EQ(vkadmin::JournalRollbackDepth(list_), 12);
  // The day number stands for the third database's first day of actions. All of the second's
  // earlier rows go, and the third's 100 rows, all after midnight of that day, stay.
  EXPECT_TRUE(vkadmin::DeleteJournalOlderThan(list_, 45383.0 /* 2024-04-01 */, log_));
  EXPECT_EQ(One(second, "SELECT count(*) FROM actionlogs"), "0");
  EXPECT_EQ(One(third, "SELECT count(*) FROM actionlogs"), "100");
}

}  // namespace

namespace {

// Reuses the user fixture for session protocols cached from every connected database.
class ProtocolModelTest : public UserAdminTest {};

TEST_F(ProtocolModelTest, EveryConnectedDatabaseIsReadWithTheWindowsTimesApplied) {
  const std::string empty = pgtest::CreateDatabase(), second = pgtest::CreateDatabase(),
                    third = pgtest::CreateDatabase();
  // One closed and one open session in the second database, one short session in the third.
  pgtest::Exec(pgtest::SuperConnInfo(second),
               "INSERT INTO protocol_sessions (username, app_name, project_name, run_time, stop_time) VALUES "
               "('ivan', 'GeoApp', 'P1', '2024-01-01 10:00:00', '2024-01-02 12:30:05'), "
               "('ivan', 'GeoApp', 'P1', '2024-01-05 09:00:00', NULL)");
  pgtest::Exec(pgtest::SuperConnInfo(third),
               "INSERT INTO protocol_sessions (username, app_name, project_name, run_time, stop_time) VALUES "
               "('petr', 'Other', 'P2', '2024-01-01 08:00:00', '2024-01-01 08:00:30')");
  Connect(empty);
  Connect(second);
  Connect(third);
  vkadmin::LoadProtocols(list_, settings_, vkadmin::TProtocolOptions());
  auto paging = vkadmin::ProtocolPaging(settings_, "1", "100");
  EXPECT_EQ(paging.count, 3);
  const auto rows = vkadmin::ProtocolPage(settings_, paging);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].runSeans, "01.01.2024 10:00:00");
  EXPECT_EQ(rows[0].stopSeans, "02.01.2024 12:30:05");
  // 10:00:00 one day to 12:30:05 the next is 26 h 30 min 5 s. Hours run past 24 and are not
  // wrapped into days.
  EXPECT_EQ(rows[0].sessionTime, "26:30:05");
  EXPECT_EQ(rows[1].stopSeans, "");  // still open
  // Rows follow list order, so the third database's session comes last.
  EXPECT_EQ(rows[2].dbName, third);
  std::vector<std::string> users, projects;
  vkadmin::ProtocolLists(settings_, users, projects);
  EXPECT_EQ(users, (std::vector<std::string>{"ivan", "petr"}));
  EXPECT_EQ(projects.size(), 2u);

  // The period from 2024-01-01 09:00 to 2024-01-05 08:59:59: the times count.
  vkadmin::TProtocolOptions period;
  period.useDate = true;
  period.dateFrom = 45292;  // 2024-01-01
  period.timeFrom = 9.0 / 24;
  period.dateTo = 45296;  // 2024-01-05
  period.timeTo = (9.0 * 3600 - 1) / 86400;
  vkadmin::LoadProtocols(list_, settings_, period);
  paging = vkadmin::ProtocolPaging(settings_, "1", "100");
  ASSERT_EQ(paging.count, 1);
  EXPECT_EQ(vkadmin::ProtocolPage(settings_, paging)[0].runSeans, "01.01.2024 10:00:00");

  // Deleting before the given day logs a header, one OK line per entry starting with the empty
  // database, and a footer. The second database keeps its later session and the third loses its
  // only one.
  vkadmin::DeleteProtocolOlderThan(list_, 45293, log_);  // 2024-01-02
  EXPECT_EQ(lines_.front(), "Удаление записей протокола старше 02.01.2024");
  EXPECT_EQ(lines_[1], " [OK] " + list_[0].GetInfoString() + " ");
  EXPECT_EQ(lines_.back(), "Удаление записей завершено.");
  EXPECT_EQ(One(second, "SELECT count(*) FROM protocol_sessions"), "1");
  EXPECT_EQ(One(third, "SELECT count(*) FROM protocol_sessions"), "0");
}

}  // namespace

namespace {

class LockedObjectsTest : public UserAdminTest {};

// Three locks, one with an id above the 32-bit range and one with no group.
TEST_F(LockedObjectsTest, LocksAreListedAndUnlockedSelectedOrAll) {
  const std::string db = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "INSERT INTO vk_object_locks (id, object_name, group_name, project_name, locked_by) VALUES "
               "(5000000001, 'Скв-1', 'Скважины', 'P1', 'ivan'), (7, 'Скв-2', NULL, 'P2', 'petr'), "
               "(8, 'Скв-3', 'Канавы', 'P2', 'petr')");
  auto& e = Connect(db);
  std::vector<vkadmin::TLockedRow> rows;
  // The list comes ordered with 7 and 8 first and the large id last; that id stays exact as text,
  // and a NULL group becomes an empty string.
  ASSERT_EQ(vkadmin::LoadLockedObjects(e.DB, rows), 0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].id, "5000000001");
  EXPECT_EQ(rows[2].objectName, "Скв-1");
  EXPECT_EQ(rows[0].groupName, "");

  // No row selected and not all: nothing is unlocked and the list is just reloaded.
  EXPECT_EQ(vkadmin::UnlockObjects(e.DB, false, -1, rows), 0);  // nothing selected: a reload
  EXPECT_EQ(rows.size(), 3u);
  // Index 2 is the large id's lock, so 7 and 8 remain, 7 first.
  EXPECT_EQ(vkadmin::UnlockObjects(e.DB, false, 2, rows), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "7");
  EXPECT_EQ(vkadmin::UnlockObjects(e.DB, true, -1, rows), 0);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(One(db, "SELECT count(*) FROM vk_object_locks"), "0");
  // A null connection is refused with 1, and nothing is read.
  EXPECT_EQ(vkadmin::LoadLockedObjects(nullptr, rows), 1);
}

// Only the second and third databases hold the login; the lookup goes through the connected
// entries in list order.
TEST_F(UserAdminTest, TheEditedUserIsLookedUpInTheConnectedDatabasesInOrder) {
  const std::string first = pgtest::CreateDatabase(), second = pgtest::CreateDatabase(),
                    third = pgtest::CreateDatabase();
  const std::string login = pgtest::NewLoginName("_edit");
  auto& a = Connect(first);
  auto& b = Connect(second);
  auto& c = Connect(third);
  ASSERT_EQ(Save(*b.DB, login, "Редактируемый"), 0);
  ASSERT_EQ(Save(*c.DB, login, "Редактируемый"), 0);
  const std::string missing = "В базе данных [" + a.serverName + ":" + first + "] нет пользователя " + login + ".";
  // The first database answers without the login and is logged as missing it; the second is the
  // first that has it.
  EXPECT_EQ(vkadmin::FindUserEntry(list_, login, log_), &b);
  EXPECT_EQ(lines_, std::vector<std::string>{missing});

  // An entry no longer connected is not asked.
  lines_.clear();
  // With the second entry no longer selected it is not asked, so the third is found, after the
  // same single missing line.
  b.GridSelected = false;
  EXPECT_EQ(vkadmin::FindUserEntry(list_, login, log_), &c);
  EXPECT_EQ(lines_, std::vector<std::string>{missing});

  lines_.clear();
  // An unknown login is looked for in the two selected entries that remain, one line each, and
  // nothing is found.
  EXPECT_EQ(vkadmin::FindUserEntry(list_, "nobody_here", log_), nullptr);
  EXPECT_EQ(lines_.size(), 2u);
}

// Only a database that answered without the login is logged as having no such user: a read
// that failed is logged with its reason, one interrupted or disconnected meanwhile not at all.
TEST_F(UserAdminTest, TheEditedUsersLookupTellsAMissingUserFromAFailedRead) {
  const std::string login = pgtest::NewLoginName("_look");
  // Each case connects a new database and does something to its entry first; the line field is the
  // expected log line, only its start when prefix is set, and empty when nothing is to be logged.
  struct Case {
    const char* what;
    std::function<void(vkadmin::TConnectParams&)> before;  // what happens to the entry first
    std::string line;  // its log line, or its start when `prefix`; empty: none
    bool prefix;
  };
  // Ends the program's sessions on the entry's database from the server side, waiting up to 5000
  // ms; VKAdmin is the application name the connections carry.
  const auto terminated = [](vkadmin::TConnectParams& e) {
    pgtest::Exec(pgtest::SuperConnInfo(e.dbname),
                 "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE datname = current_database() "
                 "AND application_name = 'VKAdmin'");
  };
  const Case cases[] = {
      {"no such user", [](vkadmin::TConnectParams&) {}, "нет пользователя " + login + ".", false},
      {"the connection cut by the server", terminated, "Ошибка чтения пользователя " + login + " в базе данных ", true},
      {"interrupted", [](vkadmin::TConnectParams& e) { e.DB->Interrupt(); }, "", false},
      {"disconnected", [](vkadmin::TConnectParams& e) { e.DB->Disconnect(); }, "", false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    vkadmin::TConnectParams& e = Connect(pgtest::CreateDatabase());
    c.before(e);
    const std::string where = "[" + e.serverName + ":" + e.dbname + "]";
    // Interrupted and disconnected entries add nothing to the expected lines.
    if (c.line.empty()) continue;
    expected.push_back(c.prefix ? c.line + where + ": " : "В базе данных " + where + " " + c.line);
  }
  // The database that holds the login is connected last, so every case above is asked before it.
  auto& owner = Connect(pgtest::CreateDatabase());
  ASSERT_EQ(Save(*owner.DB, login, "Найденный"), 0);
  EXPECT_EQ(vkadmin::FindUserEntry(list_, login, log_), &owner);
  ASSERT_EQ(lines_.size(), expected.size()) << ::testing::PrintToString(lines_);
  EXPECT_EQ(lines_[0], expected[0]);
  // The reason follows the database.
  EXPECT_EQ(lines_[1].rfind(expected[1], 0), 0u) << lines_[1];
  EXPECT_GT(lines_[1].size(), expected[1].size() + 5) << lines_[1];
}

TEST_F(UserAdminTest, JournalAndProtocolReportsCarryTheWindowsLabels) {
  // Cache rows written directly under host 4, matching a DBList row of id 4, so the reports can
  // join the server and database names.
  Run("INSERT INTO DBList (id, IP, Port, DBName, User) VALUES (4, '127.0.0.1', '5432', 'geo', 'u')");
  Run("INSERT INTO CacheUsers (HostID, idUser, Name, FullName) VALUES ('4', '7', 'ivanov', 'Иванов И.')");
  Run("INSERT INTO CacheJournal (HostID, idAction, Acttype, UserName, ObjName, ActTime, Project, idObject, ObjType, "
      "ObjType_id, CanBeReverted, ObjGUID) VALUES ('4', '12', 'Обновление', 'ivanov', 'Скв \"1\"; a', "
      "'01.02.2026 10:00:00', 'Участок', '99', 'Таблица', '3', '1', NULL)");
  Run("INSERT INTO CacheProtocol (HostID, RunSeans, StopSeans, SessionTime, Name_User, ApName, ProjectName) VALUES "
      "('4', '01.02.2026 09:00:00', '', '01:00:00', 'ivanov', 'Lodegate', 'Участок')");

  const std::string journal = (root_ / "journal").string(), protocol = (root_ / "protocol.csv").string();
  // The journal export appends ".csv" to the name given, while the protocol export below writes to
  // its path as given.
  ASSERT_TRUE(vkadmin::ExportJournalReport(settings_, journal));
  // Files start with the UTF-8 byte order mark, separate fields with semicolons, quote every
  // field, double inner quotes, and end rows with CRLF; the object name with quotes and a
  // semicolon shows the escaping.
  EXPECT_EQ(Read(journal + ".csv"),
            "\xEF\xBB\xBF\"№\";\"Id действия\";\"Действие\";\"Пользователь\";\"Полное имя\";\"Объект\";\"Дата и "
            "время\";\"Проект\";\"Id объекта\";\"ObjType_id\";\"ObjType\";\"CanBeReverted\";\"ObjGUID\";\"Сервер\";"
            "\"База данных\"\r\n"
            "\"1\";\"12\";\"Обновление\";\"ivanov\";\"Иванов И.\";\"Скв \"\"1\"\"; a\";\"01.02.2026 "
            "10:00:00\";\"Участок\";\"99\";\"3\";\"Таблица\";\"1\";\"\";\"127.0.0.1\";\"geo\"\r\n");
  ASSERT_TRUE(vkadmin::ExportProtocolReport(settings_, protocol));
  EXPECT_EQ(Read(protocol),
            "\xEF\xBB\xBF\"№\";\"Начало сеанса\";\"Конец сеанса\";\"Время работы\";\"Имя пользователя\";\"Полное "
            "имя \";\"Приложение\";\"Проект\";\"Сервер\";\"База данных\"\r\n"
            "\"1\";\"01.02.2026 09:00:00\";\"\";\"01:00:00\";\"ivanov\";\"Иванов И.\";\"Lodegate\";\"Участок\";"
            "\"127.0.0.1\";\"geo\"\r\n");
  // A folder that does not exist: the window's "Ошибка экспорта".
  EXPECT_FALSE(vkadmin::ExportProtocolReport(settings_, (root_ / "no" / "such" / "p.csv").string()));
}

// ---- the directory: the private slapd of the tests (scripts/ldaptest) ----

class DomainTest : public UserAdminTest {
 protected:
  // Reads KEY=VALUE lines from the file named by LODE_TEST_LDAPENV. Without that variable the path
  // is empty, nothing is read, and the URI check fails the test. It then takes the library's
  // directory object and writes a 48-byte key file with mode 0600.
  void SetUp() override {
    UserAdminTest::SetUp();
    std::ifstream in(std::getenv("LODE_TEST_LDAPENV") ? std::getenv("LODE_TEST_LDAPENV") : "");
    std::string line;
    while (std::getline(in, line))
      if (auto eq = line.find('='); eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    ASSERT_FALSE(env_["LODE_TEST_LDAPURI"].empty()) << "LODE_TEST_LDAPENV names no directory server";
    std::string error;
    const vkadmin::WardlockLibrary* library = vkadmin::WardlockLibrary::Get(&error);
    ASSERT_NE(library, nullptr) << error;
    ASSERT_EQ(library->GetDirectory(directory_), 0);
    key_ = (root_ / "key").string();
    WriteMode(key_, std::string(48, 'z'), 0600);
  }
  // WARDLOCK_SETTINGS is unset so a later test does not read this test's settings file.
  void TearDown() override {
    unsetenv("WARDLOCK_SETTINGS");
    UserAdminTest::TearDown();
  }
  // Writes the file, then restricts its mode; the domain test shows the library refusing a
  // settings file others can read.
  static void WriteMode(const std::string& path, const std::string& text, mode_t mode) {
    Write(path, text);
    chmod(path.c_str(), mode);
  }
  // Wardlock.json: extra members (JSON text without braces) and the test directory.
  void Settings(const std::string& members, bool withLdap = true) {
    std::string text = "{" + members;
    if (withLdap) {
      text += std::string(members.empty() ? "" : ", ") + R"("ldap": {"uri": ")" + env_["LODE_TEST_LDAPURI"] +
              R"(", "base": ")" + env_["LODE_TEST_LDAPBASE"] + R"(", "bind": "simple", "bind_dn": ")" +
              env_["LODE_TEST_LDAPBINDDN"] + R"(", "bind_password_file": ")" + env_["LODE_TEST_LDAPPASSWORDFILE"] +
              R"(", "object_class": "inetOrgPerson", "attributes": {"login": "uid", "full_name": "cn",)"
              R"( "email": "mail", "phone": "telephoneNumber", "company": "o", "job": "title",)"
              R"( "department": "ou", "location": "l"}})";
    }
    const std::string path = (root_ / "Wardlock.json").string();
    WriteMode(path, text + "}", 0600);
    setenv("WARDLOCK_SETTINGS", path.c_str(), 1);
  }
  // The URI and base joined with a slash, the form stored as GlobalLDAP and passed to the
  // searches.
  std::string Path() { return env_["LODE_TEST_LDAPURI"] + "/" + env_["LODE_TEST_LDAPBASE"]; }

  std::map<std::string, std::string> env_;
  std::shared_ptr<wardlock::IVKDirectory> directory_;
  std::string key_;
};

// Three local lines come first: the operating system, the user name from the environment file, and
// the workgroup or domain. The user's details then come from the directory.
TEST_F(DomainTest, StartReadsTheComputerThenTheDomain) {
  Settings(R"("domain": "GEO", "user": "иванов", "password": "p")");
  vkadmin::TDomainInformation d = vkadmin::ReadDomainInformation(*directory_, log_);
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[1], "Имя пользователя: " + env_["LODE_TEST_LDAPOSUSER"]);
  EXPECT_EQ(lines_[2], "Рабочая группа/Домен: GEO");
  EXPECT_EQ(lines_[0].rfind("Операционная система: ", 0), 0u);
  EXPECT_TRUE(d.userInformation);
  EXPECT_TRUE(d.DomainAvailable);
  EXPECT_EQ(d.GlobalADWG, "GEO");
  EXPECT_EQ(d.GlobalLDAP, Path());
  EXPECT_EQ(d.FIO, "Иванов Иван Иванович");
  EXPECT_EQ(d.UserLogin, "иванов");
  EXPECT_EQ(d.Org, "ГРП «Север»");
  EXPECT_EQ(d.Location, "Норильск");
  EXPECT_EQ(d.hint, "Имеется подключение к домену GEO");
  EXPECT_EQ(d.glyph, 3);
  // Four lines for the directory form, the last of which is the DomainData text itself.
  ASSERT_EQ(d.adFormLines.size(), 4u);
  EXPECT_EQ(d.adFormLines[2], "DomainName: GEO");
  EXPECT_EQ(d.adFormLines[3], d.DomainData);

  // No domain: the three local lines, then the library's text; the glyph stays 4.
  lines_.clear();
  // Without the ldap block no domain is reached: a fourth line carries the library's no-domain
  // text, the glyph is 4 and the LDAP path and hint stay empty.
  Settings(R"("domain": "GEO")", false);
  d = vkadmin::ReadDomainInformation(*directory_, log_);
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_NE(lines_[3].find("Нет домена"), std::string::npos) << lines_[3];
  EXPECT_TRUE(d.userInformation);
  EXPECT_FALSE(d.DomainAvailable);
  EXPECT_EQ(d.glyph, 4);
  EXPECT_EQ(d.GlobalLDAP, "");
  EXPECT_EQ(d.hint, "");

  // A settings file others may read: the first call fails and the start stops there.
  lines_.clear();
  // Once others may read the settings file, the first call fails with a message asking for chmod
  // 0600, and nothing more is read.
  chmod((root_ / "Wardlock.json").c_str(), 0644);
  d = vkadmin::ReadDomainInformation(*directory_, log_);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("chmod 0600"), std::string::npos) << lines_[0];
  EXPECT_FALSE(d.userInformation);
  EXPECT_FALSE(d.DomainAvailable);
}

TEST_F(DomainTest, TheRefreshStoresEachRowsDataInItsOwnDatabase) {
  Settings("");
  const std::string dbA = pgtest::CreateDatabase(), dbB = pgtest::CreateDatabase();
  auto& a = Connect(dbA);
  auto& b = Connect(dbB);
  const std::string loginA = "user001", loginB = "user002";
  // The directory's logins are fixed; the databases are the test's own.
  pgtest::Exec(pgtest::SuperConnInfo(dbA),
               "INSERT INTO users (username, fullname) VALUES ('user001', 'A'), "
               "('user003', 'C'), ('ghost', 'G')");
  pgtest::Exec(pgtest::SuperConnInfo(dbB),
               "INSERT INTO users (username, fullname) VALUES ('user001', 'A'), "
               "('user002', 'B')");
  // Each row holds a login, its account cell, whether it is marked, and its entry id. Row 2 is
  // unmarked and row 4 has no account, so neither is refreshed.
  std::vector<vkadmin::TDomainRefreshRow> rows = {
      {loginA, "user001", true, a.id}, {loginB, "user002", true, b.id}, {"user003", "user003", false, a.id},
      {"ghost", "ghost", true, a.id},  {"user001", "", true, b.id},
  };
  std::vector<std::pair<size_t, int>> points;
  const vkadmin::TDomainRefreshResult r = vkadmin::DomainRefreshRun(
      rows, list_, *directory_, Path(), log_, [&](size_t row, int point) { points.emplace_back(row, point); });
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(r.information, "Обновление завершено.");
  EXPECT_EQ(r.adFormLines.size(), 3u);
  // Refreshed rows report progress at 33, 66 and 100. The ghost, missing from the directory,
  // reports 33 then jumps to 100 and logs the removal of its access.
  EXPECT_EQ(points, (std::vector<std::pair<size_t, int>>{
                        {0, 33}, {0, 66}, {0, 100}, {1, 33}, {1, 66}, {1, 100}, {3, 33}, {3, 100}}));
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "Пользователь ghost отсутствует в домене. Запущен процес удаления доступов в базе данных."}));
  // The refreshed rows are unmarked and lose their account cell; the others are as they were.
  EXPECT_FALSE(rows[0].marked);
  EXPECT_EQ(rows[0].samAccount, "");
  EXPECT_EQ(rows[2].samAccount, "user003");
  EXPECT_TRUE(rows[4].marked);

  auto data = [](const std::string& db, const std::string& login) {
    return One(db,
               "SELECT d.data::json->>'FIO' FROM activedirectory_data d JOIN users u USING (userid) WHERE "
               "u.username = " +
                   Literal(login));
  };
  EXPECT_EQ(data(dbA, "user001"), "User 001");
  EXPECT_EQ(data(dbB, "user002"), "User 002");
  EXPECT_EQ(data(dbB, "user001"), std::nullopt) << "row 4 has no account and was not refreshed";
  // The ghost stored no data, so the first database holds only the data of the one user refreshed
  // there.
  EXPECT_EQ(One(dbA, "SELECT count(*) FROM activedirectory_data"), "1");

  // A failed search ends the refresh with its text.
  rows[0].marked = true;
  rows[0].samAccount = "user001";
  const vkadmin::TDomainRefreshResult failed =
      vkadmin::DomainRefreshRun(rows, list_, *directory_, "ldap://127.0.0.1:1/dc=other", log_);
  EXPECT_FALSE(failed.completed);
  EXPECT_NE(failed.information.find("Поиск идёт только в настроенном каталоге"), std::string::npos)
      << failed.information;
}

TEST_F(DomainTest, TheRefreshStoresUnderTheRowsLoginAndLeavesNothingForTheNextSave) {
  Settings("");
  const std::string db = pgtest::CreateDatabase();
  auto& a = Connect(db);
  // An entry with id 99 and no connection, so a row pointing at it cannot be stored.
  vkadmin::TConnectParams off;  // an entry of the grid that is not connected
  off.id = 99;
  list_.push_back(std::move(off));
  // The database spells user004 in upper case; user006 is in the directory but not a user here.
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "INSERT INTO users (username, fullname) VALUES ('User004', 'D'), ('user005', 'E')");
  // The first row's login differs in case from its account. The second is in the directory but not
  // a user of the database, and the third belongs to the unconnected entry.
  std::vector<vkadmin::TDomainRefreshRow> rows = {
      {"User004", "user004", true, a.id}, {"user006", "user006", true, a.id}, {"user005", "user005", true, 99}};
  const vkadmin::TDomainRefreshResult r = vkadmin::DomainRefreshRun(rows, list_, *directory_, Path(), log_);
  EXPECT_TRUE(r.completed);
  // Two of the three rows fail and each logs a line; the first is still stored under the row's own
  // login, User004.
  EXPECT_EQ(r.failed, 2u);
  EXPECT_NE(r.information, "Обновление завершено.");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].rfind("Данные домена пользователя user006 не сохранены: ", 0), 0u) << lines_[0];
  EXPECT_NE(lines_[0].find("не является пользователем этой базы данных"), std::string::npos) << lines_[0];
  EXPECT_EQ(lines_[1], "Данные домена пользователя user005 не сохранены: база данных не подключена");

  auto data = [&](const std::string& login) {
    return One(db,
               "SELECT d.data::json->>'FIO' FROM activedirectory_data d JOIN users u USING (userid) WHERE "
               "u.username = " +
                   Literal(login));
  };
  EXPECT_EQ(data("User004"), "User 004");
  EXPECT_EQ(data("user005"), std::nullopt);

  // The next user saved over that connection gets nobody's directory data.
  const std::string other = pgtest::NewLoginName("_after_refresh");
  ASSERT_EQ(Save(*a.DB, other, "Other"), 0);
  EXPECT_EQ(data(other), std::nullopt);
  EXPECT_EQ(One(db, "SELECT count(*) FROM activedirectory_data"), "1");

  // The dialog's data waits for its save: a failed save stores nothing, the next save stores it.
  std::string pending = R"({"UserLogin": "user005", "FIO": "Pending"})";
  // SetDomainUserData only holds the data for the connection's next save; nothing is stored yet.
  ASSERT_EQ(a.DB->SetDomainUserData(pending), 0);
  EXPECT_EQ(data("user005"), std::nullopt);
  std::shared_ptr<wardlock::IVKUserInfoEdit> edit;
  ASSERT_EQ(a.DB->NewUser(edit), 0);
  // A 64-character login makes the save fail with 1, and the held data goes with the failed save.
  edit->SetLogin(std::string(64, 'x'));
  std::string error;
  EXPECT_EQ(a.DB->SaveUser(edit->AsInfo(), error), 1);
  EXPECT_EQ(One(db, "SELECT count(*) FROM activedirectory_data"), "1");
  const std::string unpicked = pgtest::NewLoginName("_unpicked"), picked = pgtest::NewLoginName("_picked");
  ASSERT_EQ(Save(*a.DB, unpicked, "Unpicked"), 0);
  EXPECT_EQ(data(unpicked), std::nullopt) << "the failed save's data went with it";
  // Held again, the data is stored with the next successful save, under the user just saved rather
  // than the login named in the JSON.
  ASSERT_EQ(a.DB->SetDomainUserData(pending), 0);
  ASSERT_EQ(Save(*a.DB, picked, "Picked"), 0);
  EXPECT_EQ(data(picked), "Pending");
  EXPECT_EQ(data("user005"), std::nullopt);

  // The immediate store refuses what is not a JSON object.
  for (const char* text : {"not json", "[1]", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(a.DB->StoreDomainUserData("User004", text, error), 1);
    EXPECT_NE(error.find("не являются объектом JSON"), std::string::npos) << error;
  }
  EXPECT_EQ(data("User004"), "User 004");
}

TEST_F(DomainTest, TheDialogsSearchAndPick) {
  Settings(R"("password_key_file": ")" + key_ + "\"");
  // A prefix search returns ten names, first user010, with no warning.
  vkadmin::TDomainSearchResult s = vkadmin::DomainListSearch(*directory_, Path(), "user01", log_);
  EXPECT_EQ(s.names.size(), 10u);
  EXPECT_EQ(s.names.front(), "user010");
  EXPECT_EQ(s.warning, "");
  // Text shaped like a filter is matched as plain text, finds nobody, and gives the not-found
  // warning.
  s = vkadmin::DomainListSearch(*directory_, Path(), "*)(uid=*", log_);
  EXPECT_TRUE(s.names.empty());
  EXPECT_EQ(s.warning, "Пользователь не найден.");
  // A base outside the configured directory returns no names and no warning; the reason goes to
  // the log instead.
  s = vkadmin::DomainListSearch(*directory_, "ldap://127.0.0.1:1/dc=other", "user", log_);
  EXPECT_TRUE(s.names.empty());
  EXPECT_EQ(s.warning, "");
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_EQ(lines_[0], "Поиск: user01");
  EXPECT_EQ(lines_[1], "Поиск: *)(uid=*");
  EXPECT_EQ(lines_[3].rfind("Поиск: Поиск идёт только в настроенном каталоге", 0), 0u) << lines_[3];

  // The clicked name is looked up, not the search field's text.
  vkadmin::TDomainPick p = vkadmin::DomainPickUser(*directory_, Path(), "user013", log_);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.login, "user013");
  EXPECT_EQ(p.fullName, "User 013");
  EXPECT_EQ(p.email, "user013@lode.test");
  EXPECT_EQ(p.samAccount, "user013");
  EXPECT_EQ(p.password.size(), 20u);
  EXPECT_EQ(p.password, directory_->GenPass("user013", "", ""));
  EXPECT_NE(p.DomainData.find("\"UserLogin\":\"user013\""), std::string::npos) << p.DomainData;

  // Without the site's key the password field stays empty and editable.
  Settings("");
  p = vkadmin::DomainPickUser(*directory_, Path(), "user013", log_);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.password, "");
  lines_.clear();
  // A pick against another base fails, and its error is logged once with the handler's name in
  // front.
  p = vkadmin::DomainPickUser(*directory_, "ldap://127.0.0.1:1/dc=other", "user013", log_);
  EXPECT_FALSE(p.ok);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "lstDomainUserDblClick: " + p.error);
}

}  // namespace
