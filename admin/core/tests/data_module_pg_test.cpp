// The data module's operations, dumps and restores against the test cluster, with the
// real psql and pg_dump.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <lode/dynlib.h>
#include <lode/schema_version.h>
#include <lode/test/pg.h>

#include "lode/db/pg_connection.h"
#include "profile.h"
#include "vkadmin/test/pausing_proxy.h"
#include "vkadmin/data_folder.h"
#include "vkadmin/data_module.h"
#include "vkadmin/db_utility.h"
#include "vkadmin/pg_tools.h"

namespace {

namespace fs = std::filesystem;
namespace pgtest = lode::test;
using vkadmin::TdataMForm;
using vkadmin::test::ProfileTest;

std::string One(const std::string& conninfo, const std::string& sql) {
  const auto rows = pgtest::Query(conninfo, sql);
  return rows.empty() || rows[0].empty() || !rows[0][0] ? std::string("<null>") : *rows[0][0];
}

bool Exists(const std::string& name) {
  return One(pgtest::SuperConnInfo("postgres"), "SELECT count(*) FROM pg_database WHERE datname = '" + name + "'") ==
         "1";
}

class DataModuleTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    ASSERT_TRUE(vkadmin::WriteSetting("Tools", "PsqlPath", std::string(LODE_PG_BIN) + "/psql"));
    ASSERT_TRUE(vkadmin::WriteSetting("Tools", "PgDumpPath", std::string(LODE_PG_BIN) + "/pg_dump"));
  }

  static vkadmin::TConnectParams Admin(const std::string& db) {
    vkadmin::TConnectParams e;
    e.Clear();
    e.serverName = pgtest::Server().host;
    e.serverPort = static_cast<uint16_t>(pgtest::Server().port);
    e.username = pgtest::Server().adminUser;
    e.password = pgtest::Server().adminPassword;
    e.dbname = db;
    return e;
  }
  static vkadmin::TConnectParams TestLogin(const std::string& db) {
    vkadmin::TConnectParams e = Admin(db);
    e.username = pgtest::Server().user;
    e.password = pgtest::Server().password;
    return e;
  }
};

TEST_F(DataModuleTest, ServerConnectionWithoutADatabaseOfTheLoginsName) {
  std::shared_ptr<lode::db::PgConnection> connection;
  const vkadmin::TConResult r = TdataMForm::ConnectSrv(Admin(""), connection);  // no database "lode_admin"
  ASSERT_TRUE(r.DoneSuccess) << r.EMessage;
  EXPECT_EQ(connection->Params().dbname, "postgres");
}

TEST_F(DataModuleTest, CreateExistsAndDeleteTakeNamesAsTheyAre) {
  const std::string lower = pgtest::NewDatabaseName();  // "lt_..."
  const std::string upper = "LT" + lower.substr(2);
  pgtest::Exec(pgtest::AdminConnInfo("postgres"), "CREATE DATABASE " + lower);
  std::vector<std::string> log;
  const auto sink = [&](const std::string& line) { log.push_back(line); };

  // An existing name in another letter case exists; "'" is only a character of the name.
  EXPECT_TRUE(TdataMForm::CheckDBExists(Admin(upper)));
  EXPECT_FALSE(TdataMForm::CheckDBExists(Admin("x' OR '1'='1")));

  // A database whose name differs from another only in case is dropped by its own name.
  pgtest::Exec(pgtest::AdminConnInfo("postgres"), "CREATE DATABASE \"" + upper + "\"");
  const vkadmin::TConResult dropped = TdataMForm::DeleteDB(Admin(upper));
  EXPECT_TRUE(dropped.DoneSuccess) << dropped.EMessage;
  EXPECT_FALSE(Exists(upper));
  EXPECT_TRUE(Exists(lower));
  pgtest::Exec(pgtest::AdminConnInfo("postgres"), "DROP DATABASE IF EXISTS \"" + upper + "\"");

  const std::string fresh = pgtest::NewDatabaseName();
  const vkadmin::TConResult created = TdataMForm::CreateEmtyDB(Admin(fresh), sink);
  EXPECT_TRUE(created.DoneSuccess) << created.EMessage;
  EXPECT_TRUE(Exists(fresh));
  const std::string server = pgtest::Server().host;
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Подключение" + server + "...", "Подключение" + server + " - выполнено.",
                     "Создание БД " + fresh + " [" + server + ":" + std::to_string(pgtest::Server().port) + "]..."}));
  // Creating it again fails on the server, but the database is there: a success, with the
  // server's reason in its message.
  const vkadmin::TConResult again = TdataMForm::CreateEmtyDB(Admin(fresh), sink);
  EXPECT_TRUE(again.DoneSuccess);
  EXPECT_NE(again.EMessage.find("already exists"), std::string::npos) << again.EMessage;

  const vkadmin::TConResult missing = TdataMForm::DeleteDB(Admin(pgtest::NewDatabaseName()));
  EXPECT_FALSE(missing.DoneSuccess);
  EXPECT_NE(missing.EMessage.find(" — Ошибка подключения к серверу: psql (exit status 1): "), std::string::npos)
      << missing.EMessage;
  EXPECT_TRUE(missing.EMessage.ends_with(" "));
}

TEST_F(DataModuleTest, SchemaVersions) {
  const std::string db = pgtest::CreateDatabase();
  vkadmin::TConResult r = TdataMForm::GetDBVer(Admin(db));
  EXPECT_TRUE(r.DoneSuccess);
  EXPECT_EQ(r.DBVer, lode::kSchemaVersion);

  pgtest::Exec(pgtest::SuperConnInfo(db), "DELETE FROM versioninfo");
  r = TdataMForm::GetDBVer(Admin(db));
  EXPECT_TRUE(r.DoneSuccess);
  EXPECT_EQ(r.DBVer, -1);

  r = TdataMForm::SetDBVerBase(Admin(db));
  EXPECT_TRUE(r.DoneSuccess) << r.EMessage;
  EXPECT_EQ(r.DBVer, 49);
  EXPECT_EQ(TdataMForm::GetDBVer(Admin(db)).DBVer, 49);

  r = TdataMForm::GetDBVer(Admin(pgtest::DatabaseAtVersion(0)));  // no versioninfo at all
  EXPECT_FALSE(r.DoneSuccess);
  EXPECT_NE(r.EMessage.find("versioninfo"), std::string::npos) << r.EMessage;
}

TEST_F(DataModuleTest, RightsOfTheAdministrationAndTheTestLogin) {
  const std::string db = pgtest::FreshDatabase();
  std::vector<std::string> log;
  const auto sink = [&](const std::string& line) { log.push_back(line); };
  EXPECT_TRUE(TdataMForm::CheckRights(Admin("postgres")).DoneSuccess);
  EXPECT_FALSE(TdataMForm::CheckRights(TestLogin("postgres")).DoneSuccess);

  vkadmin::TConResult r = TdataMForm::CheckUserRights(Admin(db), sink);
  EXPECT_TRUE(r.DoneSuccess);
  EXPECT_EQ(log, (std::vector<std::string>{"Проверка прав доступа...", "Выполнено."}));
  log.clear();
  r = TdataMForm::CheckUserRights(TestLogin(db), sink);
  EXPECT_FALSE(r.DoneSuccess);
  EXPECT_EQ(r.EMessage, "Отсутствуют необходимые права!");
  EXPECT_EQ(log, (std::vector<std::string>{"Проверка прав доступа...", "Отсутствуют необходимые права!"}));

  bool roles = false;
  EXPECT_EQ(TdataMForm::CheckRolesExists(TestLogin(db), roles), 0);
  vkadmin::TConnectParams wrong = TestLogin(db);
  wrong.password += "x";
  EXPECT_EQ(TdataMForm::CheckRolesExists(wrong, roles), 1);
  r = TdataMForm::CheckRights(wrong);
  EXPECT_FALSE(r.DoneSuccess);
  EXPECT_NE(r.EMessage.find("password authentication failed"), std::string::npos);
}

TEST_F(DataModuleTest, BackupTablesAreListedAndEmptiedTogether) {
  const std::string db = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::AdminConnInfo(db),
               "CREATE TABLE backup_a (i int); CREATE TABLE \"backup_B\" (i int); CREATE TABLE backupx (i int);"
               "INSERT INTO backup_a VALUES (1); INSERT INTO \"backup_B\" VALUES (2); INSERT INTO backupx VALUES (3);");
  std::vector<std::string> tables;
  const vkadmin::TConResult listed = TdataMForm::GetBackupTablesList(Admin(db), tables, nullptr);
  EXPECT_TRUE(listed.DoneSuccess) << listed.EMessage;
  EXPECT_NE(std::find(tables.begin(), tables.end(), "backup_a"), tables.end());
  EXPECT_NE(std::find(tables.begin(), tables.end(), "backup_B"), tables.end());
  EXPECT_EQ(std::find(tables.begin(), tables.end(), "backupx"), tables.end());
  for (const std::string& t : tables) EXPECT_EQ(t.rfind("backup_", 0), 0u) << t;

  const auto count = [&](const char* table) {
    return One(pgtest::AdminConnInfo(db), std::string("SELECT count(*) FROM ") + table);
  };
  vkadmin::TConResult r = TdataMForm::ClearTables(Admin(db), {"backup_a", "no_such_table"}, nullptr);
  EXPECT_FALSE(r.DoneSuccess);
  EXPECT_NE(r.EMessage.find("no_such_table"), std::string::npos) << r.EMessage;
  EXPECT_EQ(count("backup_a"), "1");

  r = TdataMForm::ClearTables(Admin(db), {"backup_a", "backup_B"}, nullptr);
  EXPECT_TRUE(r.DoneSuccess) << r.EMessage;
  EXPECT_EQ(count("backup_a"), "0");
  EXPECT_EQ(count("\"backup_B\""), "0");
  EXPECT_EQ(count("backupx"), "1");
}

TEST_F(DataModuleTest, ScriptsRunThroughPsqlAndStopAtTheFirstError) {
  const std::string db = pgtest::CreateDatabase();
  std::vector<bool> progress;
  vkadmin::TConResult r = TdataMForm::RunScriptText(
      Admin(db), "CREATE TABLE s1 (i int);\nINSERT INTO s1 VALUES (1);\nSELEC 2;\nINSERT INTO s1 VALUES (3);\n",
      [&](bool running) { progress.push_back(running); });
  EXPECT_FALSE(r.DoneSuccess);
  EXPECT_NE(r.EMessage.find("psql (exit status 3): "), std::string::npos) << r.EMessage;
  EXPECT_NE(r.EMessage.find("syntax error"), std::string::npos) << r.EMessage;
  EXPECT_EQ(progress, (std::vector<bool>{true, false}));
  EXPECT_EQ(One(pgtest::AdminConnInfo(db), "SELECT string_agg(i::text, ',') FROM s1"), "1");
}

// The version, row counts and schema public's privileges of a database.
std::string Snapshot(const std::string& db) {
  return One(pgtest::AdminConnInfo(db),
             "SELECT (SELECT max(vers) FROM versioninfo) || '|' || (SELECT count(*) FROM projects) || '|' || "
             "(SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
             "WHERE n.nspname = 'public') || '|' || has_schema_privilege('public', 'public', 'CREATE')");
}

TEST_F(DataModuleTest, ADumpRestoresIntoItsDatabaseAllOrNothing) {
  const std::string db = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::AdminConnInfo(db),
               "INSERT INTO projects (idproject, prname) SELECT g, 'p' || g FROM generate_series(1, 3) g");
  const std::string before = Snapshot(db);
  ASSERT_TRUE(before.ends_with("|false")) << before;
  const fs::path dump = root_ / "dumps/geo.sql";
  fs::create_directories(dump.parent_path());
  std::string message;
  ASSERT_EQ(vkadmin::RunCreateDump(Admin(db), dump.string(), lode::ExecutableDir(), nullptr, message), 0) << message;
  EXPECT_EQ(Mode(dump), 0600u);

  const std::string archive = lode::ExecutableDir() + "Resource.vkz";
  EXPECT_EQ(vkadmin::RunRestoreDump(Admin(db), dump.string(), archive, lode::ExecutableDir(), nullptr, message), 0)
      << message;
  EXPECT_EQ(message, "Восстановление из файла дампа " + dump.string() + " завершено. ");
  EXPECT_EQ(Snapshot(db), before);

  // A whole dump with a broken row in its data: psql fails, nothing of the restore stays.
  const std::string text = Read(dump);
  const size_t data = text.find("COPY public.projects");
  ASSERT_NE(data, std::string::npos);
  const fs::path cut = root_ / "dumps/cut.sql";
  const size_t rows = text.find('\n', data) + 1;
  Write(cut, text.substr(0, rows) + "1\tbroken row without its columns\n" + text.substr(rows));
  pgtest::Exec(pgtest::AdminConnInfo(db), "INSERT INTO projects (idproject, prname) VALUES (9, 'kept')");
  const std::string withKept = Snapshot(db);
  EXPECT_EQ(vkadmin::RunRestoreDump(Admin(db), cut.string(), archive, lode::ExecutableDir(), nullptr, message), 1);
  // psql's error line leads (not the notices of the clean-up before it), and the message says
  // what became of the database.
  const std::string failed = "На этапе восстановления возникла ошибка: psql (exit status 3): psql:<stdin>:";
  EXPECT_EQ(message.substr(0, failed.size()), failed) << message;
  const std::string first = message.substr(0, message.find('\n'));
  EXPECT_NE(first.find(": ERROR:  "), std::string::npos) << message;
  EXPECT_NE(message.find("\nCONTEXT:  COPY projects, line 1"), std::string::npos) << message;
  EXPECT_EQ(message.find("NOTICE"), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with("\nБаза данных не изменена.")) << message;
  EXPECT_EQ(Snapshot(db), withKept);

  // A wrong password: psql's text, without the password.
  vkadmin::TConnectParams wrong = Admin(db);
  wrong.password = "Wr0ng-Secret-5";
  EXPECT_EQ(vkadmin::RunRestoreDump(wrong, dump.string(), archive, lode::ExecutableDir(), nullptr, message), 1);
  EXPECT_NE(message.find("password authentication failed"), std::string::npos) << message;
  EXPECT_EQ(message.find(wrong.password), std::string::npos);
  for (const auto& e : fs::directory_iterator(dump.parent_path()))
    EXPECT_EQ(Read(e.path()).find(wrong.password), std::string::npos) << e.path();
  EXPECT_EQ(Snapshot(db), withKept);
}

// A table locked by another session when pg_dump comes to it holds the dump up, not fails it:
// the lock is let go only once pg_dump waits for it, and a while after.
TEST_F(DataModuleTest, ADumpWaitsForATableAnotherSessionHoldsAMoment) {
  const std::string db = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::AdminConnInfo(db), "INSERT INTO projects (idproject, prname) VALUES (1, 'p1')");
  const auto waiting = [&db] {
    return One(pgtest::AdminConnInfo(db),
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND application_name = "
               "'VKAdmin' AND wait_event_type = 'Lock'") == "1";
  };
  std::promise<std::string> locked;
  std::atomic<bool> sawWaiting{false};
  std::thread holder([&] {
    bool told = false;
    try {
      auto connection = std::make_shared<lode::db::PgConnection>(
          lode::db::PgConnectParams{pgtest::Server().host, pgtest::Server().port, db, pgtest::Server().adminUser,
                                    pgtest::Server().adminPassword});
      connection->Open();
      connection->StartTransaction();
      lode::db::Query lock(connection);
      lock.SetSQL("LOCK TABLE projects IN ACCESS EXCLUSIVE MODE");
      lock.Execute();
      locked.set_value("");
      told = true;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!sawWaiting && std::chrono::steady_clock::now() < end) {
        sawWaiting = waiting();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well past 60 ms, all a wait bound of 60 allows
      connection->Rollback();
    } catch (const std::exception& e) {
      if (!told) locked.set_value(e.what());
    }
  });
  if (const std::string error = locked.get_future().get(); !error.empty()) {
    holder.join();
    FAIL() << error;
  }
  const fs::path dump = root_ / "dumps/geo.sql";
  fs::create_directories(dump.parent_path());
  std::string message;
  EXPECT_EQ(vkadmin::RunCreateDump(Admin(db), dump.string(), lode::ExecutableDir(), nullptr, message), 0) << message;
  holder.join();
  EXPECT_TRUE(sawWaiting);
  EXPECT_NE(Read(dump).find("COPY public.projects "), std::string::npos);
}

// pg_dump run as an administrator runs it: the whole database unless args say less.
std::string PgDump(const std::string& db, const fs::path& file, const std::vector<std::string>& args = {}) {
  const vkadmin::ToolLogin login{pgtest::Server().host, pgtest::Server().port, pgtest::Server().adminUser,
                                 pgtest::Server().adminPassword};
  vkadmin::ToolCall call;
  call.tool = std::string(LODE_PG_BIN) + "/pg_dump";
  call.args = {"-w",
               "--host=" + login.host,
               "--port=" + std::to_string(login.port),
               "-U",
               login.user,
               "--file",
               file.string(),
               "-d",
               vkadmin::DbnameArgument(db)};
  call.args.insert(call.args.end(), args.begin(), args.end());
  const vkadmin::ToolPassword pass(login);
  const vkadmin::ToolOutcome out = vkadmin::RunTool(call, &pass, "");
  return out.ok ? std::string() : vkadmin::DescribeFailure("pg_dump", out);
}

// What a restore may change: versions, users, row counts, indexes and constraints.
std::string Contents(const std::string& db) {
  return One(pgtest::AdminConnInfo(db),
             "SELECT (SELECT string_agg(vers::text, ',' ORDER BY vers) FROM versioninfo) || '|' || "
             "(SELECT string_agg(username, ',' ORDER BY username) FROM users) || '|' || "
             "(SELECT count(*) FROM projects) || '|' || "
             "(SELECT count(*) || ':' || sum(length(note)) FROM geo_samples) || '|' || "
             "(SELECT count(*) FROM zz_notes) || '|' || "
             "(SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE schemaname = 'public') || "
             "'|' || (SELECT count(*) FROM pg_constraint c JOIN pg_namespace n ON n.oid = c.connamespace "
             "WHERE n.nspname = 'public')");
}

// The name in the first TOC comment line holding `mark` from `from` on: the text after its
// `prefix` up to ";".
std::string NameAfter(const std::string& text, size_t from, const std::string& mark, const std::string& prefix = "") {
  size_t at = text.find(mark, from);
  if (at == std::string::npos) return "<none>";
  if (!prefix.empty()) at = text.rfind(prefix, at) + prefix.size();
  if (prefix.empty()) at += mark.size();
  return text.substr(at, text.find(';', at) - at);
}

// psql takes a dump cut anywhere and commits what it read (a cut after a whole row, a data
// block or a statement is no error to it): a dump that is not whole is refused, before
// anything is dropped or, found only by the whole read, by killing psql before its input ends.
TEST_F(DataModuleTest, ADumpCutShortIsRefusedAndTheDatabaseStaysAsItWas) {
  const std::string db = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::AdminConnInfo(db),
               "INSERT INTO users (username) VALUES ('ivan'), ('petr');"
               "INSERT INTO projects (idproject, prname) SELECT g, 'p' || g FROM generate_series(1, 3) g;"
               "CREATE TABLE geo_samples (id integer PRIMARY KEY, note text);"
               "INSERT INTO geo_samples SELECT g, 'sample ' || g || repeat('x', 40) FROM generate_series(1, 2000) g;"
               "CREATE INDEX geo_samples_note ON geo_samples (note);"
               "CREATE TABLE zz_notes (note text); INSERT INTO zz_notes VALUES ('first'), ('second');");
  const std::string before = Contents(db);
  const fs::path dump = root_ / "dumps/geo.sql";
  fs::create_directories(dump.parent_path());
  std::string message;
  ASSERT_EQ(vkadmin::RunCreateDump(Admin(db), dump.string(), lode::ExecutableDir(), nullptr, message), 0) << message;
  const std::string text = Read(dump);
  const size_t samples = text.find("COPY public.geo_samples ");
  const size_t row = text.find("\n500\tsample", samples);
  const size_t index = text.find("CREATE INDEX geo_samples_note");
  const size_t notes = text.find("COPY public.zz_notes ");
  ASSERT_NE(row, std::string::npos);
  ASSERT_NE(index, std::string::npos);
  ASSERT_EQ(notes, text.rfind("\nCOPY ") + 1);  // the last data block
  const std::string noEnd = "в конце нет строки pg_dump «-- PostgreSQL database dump complete»";
  const std::string kClosing = "\n--\n-- PostgreSQL database dump complete\n--\n\n";
  const size_t samplesEnd = text.find("\n\\.\n", samples) + 4;
  struct Case {
    const char* name;
    std::string text, why;
  };
  const Case cases[] = {
      {"inside a data row", text.substr(0, row + 10), noEnd},
      {"after a data block's end", text.substr(0, samplesEnd), noEnd},
      {"after a table's definition", text.substr(0, text.find(");\n", text.find("CREATE TABLE public.")) + 3), noEnd},
      {"after an index's definition", text.substr(0, text.find('\n', index) + 1), noEnd},
      {"inside an index's definition", text.substr(0, index + 20), noEnd},
      // The closing comment read as rows of the last data block, left open.
      {"inside the last data block, the closing comment after it",
       text.substr(0, text.find('\n', text.find('\n', notes) + 1) + 1) + kClosing,
       "последний блок данных (COPY) не завершён строкой «\\.»"},
      // Whole statements and blocks, but tables without their data, sequences without their
      // values (pg_dump writes them for every table and sequence).
      {"after a data block's end, the closing comment after it", text.substr(0, samplesEnd) + kClosing,
       "нет данных таблицы public." + NameAfter(text, samplesEnd, "-- Data for Name: ") +
           " (pg_dump пишет их для каждой таблицы, и для пустой)"},
      {"after the last data block's end, the closing comment after it",
       text.substr(0, text.find("\n\\.\n", notes) + 4) + kClosing,
       "нет значения последовательности public." + NameAfter(text, 0, "Type: SEQUENCE;", "-- Name: ")},
  };
  const std::string archive = lode::ExecutableDir() + "Resource.vkz";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cut = root_ / "dumps/cut.sql";
    Write(cut, c.text);
    EXPECT_EQ(vkadmin::RunRestoreDump(Admin(db), cut.string(), archive, lode::ExecutableDir(), nullptr, message), 1);
    EXPECT_EQ(message, "На этапе восстановления возникла ошибка: Файл дампа " + cut.string() + " неполный: " + c.why +
                           ". База данных не изменена.");
    EXPECT_EQ(Contents(db), before);
  }
  // Cut after the closing comment, before pg_dump's `\unrestrict` line: whole to the feed, but
  // psql still takes no command but that one when the program's mark before the COMMIT comes.
  const size_t unrestrict = text.rfind("\n\\unrestrict ");
  ASSERT_NE(unrestrict, std::string::npos);
  ASSERT_GT(unrestrict, text.rfind("-- PostgreSQL database dump complete"));
  const fs::path restricted = root_ / "dumps/restricted.sql";
  Write(restricted, text.substr(0, unrestrict + 1));
  EXPECT_EQ(vkadmin::RunRestoreDump(Admin(db), restricted.string(), archive, lode::ExecutableDir(), nullptr, message),
            1);
  const std::string failed = "На этапе восстановления возникла ошибка: psql (exit status 3): psql:<stdin>:";
  EXPECT_EQ(message.substr(0, failed.size()), failed) << message;
  EXPECT_TRUE(
      message.ends_with(": error: backslash commands are restricted; only \\unrestrict is allowed\n"
                        "База данных не изменена."))
      << message;
  EXPECT_EQ(Contents(db), before);
  // The whole dump still restores.
  pgtest::Exec(pgtest::AdminConnInfo(db), "DELETE FROM zz_notes");
  EXPECT_EQ(vkadmin::RunRestoreDump(Admin(db), dump.string(), archive, lode::ExecutableDir(), nullptr, message), 0)
      << message;
  EXPECT_EQ(Contents(db), before);

  // A dump without data (pg_dump --schema-only) is taken as it is: the tables, empty.
  const fs::path schemaOnly = root_ / "dumps/schema.sql";
  ASSERT_EQ(PgDump(db, schemaOnly, {"--schema-only", "--schema", "public"}), "");
  EXPECT_EQ(vkadmin::RunRestoreDump(Admin(db), schemaOnly.string(), archive, lode::ExecutableDir(), nullptr, message),
            0)
      << message;
  EXPECT_EQ(One(pgtest::AdminConnInfo(db),
                "SELECT (SELECT count(*) FROM projects) + (SELECT count(*) FROM users) + "
                "(SELECT count(*) FROM geo_samples) || '|' || (SELECT count(*) FROM pg_indexes "
                "WHERE schemaname = 'public' AND indexname = 'geo_samples_note')"),
            "0|1");
}

// What a whole-database dump below restores: its large object's bytes, its sequence, the
// partitioned table's rows, rows that read as statements, and the routines' texts with the
// BEGIN, COMMIT and END of their bodies.
std::string WholeContents(const std::string& db) {
  return One(pgtest::AdminConnInfo(db),
             "SELECT (SELECT count(*) || ':' || coalesce(string_agg(length(lo_get(oid))::text || ':' || "
             "md5(lo_get(oid)), ','), '') FROM pg_largeobject_metadata) || '|' || "
             "(SELECT string_agg(id || '=' || length(lo_get(body)), ',' ORDER BY id) FROM documents) || '|' || "
             "(SELECT last_value FROM doc_numbers) || '|' || "
             "(SELECT string_agg(at || v, ',' ORDER BY at) FROM readings) || '|' || "
             "(SELECT string_agg(line, ',' ORDER BY line) FROM notes) || '|' || "
             "pg_get_functiondef('commit_each'::regproc) || pg_get_functiondef('answer'::regproc)");
}

// pg_dump writes each large object's data between a BEGIN and a COMMIT of its own; psql's
// single transaction would end at that COMMIT, and a later failure would roll nothing back.
TEST_F(DataModuleTest, AWholeDatabaseDumpWithALargeObjectRestoresAllOrNothing) {
  const std::string source = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::AdminConnInfo(source),
               "CREATE TABLE documents (id integer PRIMARY KEY, body oid);"
               "INSERT INTO documents SELECT 1, lo_from_bytea(0, convert_to(repeat('керн ', 9000), 'UTF8') || "
               "'\\x00ff27'::bytea);"
               "CREATE SEQUENCE doc_numbers START 5; SELECT nextval('doc_numbers'), nextval('doc_numbers');"
               "CREATE TABLE readings (at integer, v text) PARTITION BY RANGE (at);"
               "CREATE TABLE readings_low PARTITION OF readings FOR VALUES FROM (0) TO (100);"
               "INSERT INTO readings VALUES (1, 'one'), (2, E'COMMIT;\\nEND;');"
               "CREATE TABLE notes (line text);"
               "INSERT INTO notes VALUES ('COMMIT;'), ('BEGIN;'), ('CREATE SCHEMA public;'), ('\\connect x');"
               "CREATE PROCEDURE commit_each() LANGUAGE plpgsql AS $$\nBEGIN\nCOMMIT;\nEND;\n$$;"
               "CREATE FUNCTION answer() RETURNS integer LANGUAGE sql\nBEGIN ATOMIC\nSELECT 42;\nEND;");
  const std::string whole = WholeContents(source);
  ASSERT_EQ(whole.substr(0, whole.find('|')),
            "1:81003:" + One(pgtest::AdminConnInfo(source), "SELECT md5(lo_get(body)) FROM documents"));
  const fs::path dump = root_ / "dumps/whole.sql";
  fs::create_directories(dump.parent_path());
  ASSERT_EQ(PgDump(source, dump), "");
  const std::string text = Read(dump);
  ASSERT_NE(text.find("\nBEGIN;\n"), std::string::npos);  // the large object's own transaction
  ASSERT_NE(text.find("\nCOMMIT;\n"), std::string::npos);

  // Restored into a database holding a table the dump does not, with a statement failing, or
  // a psql command that would go on in another session, after the large object's COMMIT:
  // nothing of the restore stays.
  const std::string target = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::AdminConnInfo(target), "CREATE TABLE kept (note text); INSERT INTO kept VALUES ('here')");
  const size_t end = text.rfind("--\n-- PostgreSQL database dump complete");
  ASSERT_GT(end, text.rfind("\nCOMMIT;\n"));
  const fs::path failing = root_ / "dumps/failing.sql";
  const std::string archive = lode::ExecutableDir() + "Resource.vkz";
  struct Case {
    std::string added, message, detail;
  };
  const Case cases[] = {
      {"SELECT 1 / 0;\n\n", "На этапе восстановления возникла ошибка: psql (exit status 3): ", "division by zero"},
      {"\\connect postgres\nCREATE TABLE elsewhere (i int);\n\n",
       "На этапе восстановления возникла ошибка: Файл дампа " + failing.string() +
           " не принят: команду psql «\\connect» восстановление одной транзакцией не выполняет. База данных не "
           "изменена.",
       ""},
  };
  std::string message;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.added);
    Write(failing, text.substr(0, end) + c.added + text.substr(end));
    EXPECT_EQ(
        vkadmin::RunRestoreDump(Admin(target), failing.string(), archive, lode::ExecutableDir(), nullptr, message), 1);
    EXPECT_EQ(message.substr(0, c.message.size()), c.message);
    EXPECT_NE(message.find(c.detail), std::string::npos) << message;
    ASSERT_EQ(One(pgtest::AdminConnInfo(target), "SELECT to_regclass('kept') IS NOT NULL"), "t") << message;
    EXPECT_EQ(One(pgtest::AdminConnInfo(target), "SELECT string_agg(note, ',') FROM kept"), "here");
    EXPECT_EQ(One(pgtest::AdminConnInfo(target), "SELECT count(*) FROM pg_largeobject_metadata"), "0");
    EXPECT_EQ(One(pgtest::AdminConnInfo(target), "SELECT to_regclass('documents') IS NULL"), "t");
  }
  EXPECT_EQ(One(pgtest::AdminConnInfo("postgres"), "SELECT to_regclass('elsewhere') IS NULL"), "t");

  // The whole dump restores: the object's bytes, the sequence, the rows and the routines.
  EXPECT_EQ(vkadmin::RunRestoreDump(Admin(target), dump.string(), archive, lode::ExecutableDir(), nullptr, message), 0)
      << message;
  EXPECT_EQ(WholeContents(target), whole);
  EXPECT_EQ(One(pgtest::AdminConnInfo(target), "SELECT to_regclass('kept') IS NULL"), "t");

  // Once more: the database now holds a large object of that number (the restore empties
  // schema public only), so psql fails and the database stays as it was.
  EXPECT_EQ(vkadmin::RunRestoreDump(Admin(target), dump.string(), archive, lode::ExecutableDir(), nullptr, message), 1);
  EXPECT_NE(message.find("pg_largeobject_metadata_oid_index"), std::string::npos) << message;
  EXPECT_EQ(WholeContents(target), whole);
}

// A dump whose connection is cut inside the data leaves no file: an earlier file of that name
// stays as it was, and nothing else is left in its folder.
TEST_F(DataModuleTest, ADumpCutShortLeavesNoFile) {
  const std::string db = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::AdminConnInfo(db),
               "CREATE TABLE geo_samples (id integer PRIMARY KEY, note text);"
               "INSERT INTO geo_samples SELECT g, 'sample ' || g || repeat('x', 90) FROM generate_series(1, 100000) g");
  const fs::path dump = root_ / "dumps/geo.sql";
  Write(dump, "earlier dump\n");
  fs::permissions(dump, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  vkadmin::test::PausingProxy proxy(pgtest::Server().host, static_cast<uint16_t>(pgtest::Server().port));
  ASSERT_NE(proxy.Port(), 0);
  proxy.CutAfter(3'000'000);  // past the catalogue's reads, within the table's 10 MB
  vkadmin::TConnectParams entry = Admin(db);
  entry.serverName = "127.0.0.1";
  entry.serverPort = proxy.Port();
  std::string message;
  EXPECT_EQ(vkadmin::RunCreateDump(entry, dump.string(), lode::ExecutableDir(), nullptr, message), 1);
  EXPECT_EQ(message.rfind("На этапе создания дампа БД возникла ошибка: pg_dump (exit status 1): ", 0), 0u) << message;
  EXPECT_NE(message.find("geo_samples"), std::string::npos) << message;  // cut inside its data
  EXPECT_EQ(Read(dump), "earlier dump\n");
  EXPECT_EQ(Mode(dump), 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dump.parent_path()), fs::directory_iterator()), 1);

  // Whole, the dump takes the name, private.
  EXPECT_EQ(vkadmin::RunCreateDump(Admin(db), dump.string(), lode::ExecutableDir(), nullptr, message), 0) << message;
  EXPECT_EQ(Mode(dump), 0600u);
  EXPECT_TRUE(vkadmin::PlainDumpTailFault(dump.string()).empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dump.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
