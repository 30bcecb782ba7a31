// Migration and creation runs against the test cluster, with Debian's psql and the real
// "Resource.vkz" or test archives made from it.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>

#include <lode/dynlib.h>
#include <lode/schema_version.h>
#include <lode/test/pg.h>

#include "lode/db/pg_connection.h"
#include "order_tables.h"
#include "profile.h"
#include "vkadmin/create_database_job.h"
#include "vkadmin/data_folder.h"
#include "vkadmin/data_module.h"
#include "vkadmin/db_utility.h"
#include "vkadmin/repair.h"
#include "vkadmin/settings_db.h"

namespace {

namespace fs = std::filesystem;
namespace pgtest = lode::test;
using vkadmin::TdataMForm;
using vkadmin::test::ProfileTest;

std::string One(const std::string& conninfo, const std::string& sql) {
  const auto rows = pgtest::Query(conninfo, sql);
  return rows.empty() || rows[0].empty() || !rows[0][0] ? std::string("<null>") : *rows[0][0];
}

const std::string kSql = LODE_SQL_DIR;

// Both logs of a run, each line tagged with where it went.
struct Logs {
  std::vector<std::string> module, main;
  vkadmin::TRunLog Sink() {
    return {[this](const std::string& l) { module.push_back(l); }, [this](const std::string& l) { main.push_back(l); }};
  }
};

class RunTest : public ProfileTest {
 protected:
  // The example's ten logins with their roles and passwords, access to every project, the
  // admin login working, and no password in a log line or a file of the profile.
  void ExpectExampleUsers(const std::string& db, const std::vector<vkadmin::TExampleUser>& users, const Logs& logs) {
    const auto table = vkadmin::ExampleUserTable();
    ASSERT_EQ(users.size(), table.size());
    std::string listed;
    for (size_t i = 0; i < users.size(); ++i) {
      EXPECT_EQ(users[i].login, table[i].login);
      EXPECT_EQ(users[i].roleId, table[i].roleId);
      // A login another example database made keeps its password.
      EXPECT_EQ(users[i].password.size(), users[i].existing ? 0u : 20u);
      for (size_t j = 0; j < i; ++j) {
        if (!users[i].existing) {
          EXPECT_NE(users[i].password, users[j].password);
        }
      }
      listed += (i ? "," : "") + users[i].login + ":" + std::to_string(users[i].roleId);
    }
    EXPECT_EQ(
        One(pgtest::AdminConnInfo(db), "SELECT string_agg(username || ':' || role_id, ',' ORDER BY userid) FROM users"),
        listed);
    EXPECT_EQ(One(pgtest::AdminConnInfo(db),
                  "SELECT count(*) = (SELECT count(*) FROM users) * (SELECT count(*) FROM projects) FROM userproj "
                  "WHERE rsmode = 1"),
              "t");
    const std::string admin = users.back().password;
    if (!admin.empty()) {
      EXPECT_NO_THROW(pgtest::Query("host=" + pgtest::Server().host + " port=" + std::to_string(pgtest::Server().port) +
                                        " dbname=" + db + " user=VK_ADMIN password=" + admin,
                                    "SELECT max(vers) FROM versioninfo"));
    }
    for (const auto& u : users) {
      if (u.password.empty()) continue;
      for (const auto* lines : {&logs.module, &logs.main})
        for (const auto& line : *lines) EXPECT_EQ(line.find(u.password), std::string::npos) << line;
      for (const auto& f : fs::recursive_directory_iterator(root_)) {
        if (f.is_regular_file()) {
          EXPECT_EQ(Read(f.path()).find(u.password), std::string::npos) << f.path();
        }
      }
    }
  }

  void SetUp() override {
    ProfileTest::SetUp();
    ASSERT_TRUE(vkadmin::WriteSetting("Tools", "PsqlPath", std::string(LODE_PG_BIN) + "/psql"));
    archive_ = lode::ExecutableDir() + "Resource.vkz";
    settings_ = std::make_unique<vkadmin::TsqliteMForm>(vkadmin::GetSettingsDBPath());
    settings_->TruncateCacheTable();  // as the program starts
    settings_->CheckCacheTable();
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

  // The real scripts, some replaced ("" removes one).
  std::string TestArchive(const std::map<std::string, std::string>& changes) {
    const std::string path = (root_ / ("test" + std::to_string(++archives_) + ".vkz")).string();
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::directory_iterator(kSql))
      entries["sqlPG/" + e.path().filename().string()] = Read(e.path());
    for (const auto& [name, text] : changes) {
      if (text.empty()) {
        entries.erase(name);
      } else {
        entries[name] = text;
      }
    }
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(z, nullptr);
    bool deflate = false;
    for (const auto& [name, text] : entries) {
      zip_source_t* source = zip_source_buffer(z, text.data(), text.size(), 0);
      const zip_int64_t index = zip_file_add(z, name.c_str(), source, ZIP_FL_OVERWRITE);
      EXPECT_GE(index, 0);
      zip_set_file_compression(z, static_cast<zip_uint64_t>(index),
                               (deflate = !deflate) ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    EXPECT_EQ(zip_close(z), 0);
    return path;
  }

  std::string archive_;
  std::unique_ptr<vkadmin::TsqliteMForm> settings_;
  int archives_ = 0;
};

std::string Migration(int n) { return "sqlPG/migration_" + std::to_string(n) + ".sql"; }

TEST_F(RunTest, MigrationFromTheCurrentVersionHasNothingToDo) {
  const std::string db = pgtest::CreateDatabase();
  Logs logs;
  const vkadmin::TConResult r = TdataMForm::MigrateDBSchema(Admin(db), archive_, nullptr, logs.Sink());
  EXPECT_TRUE(r.DoneSuccess);
  EXPECT_EQ(r.DBVer, lode::kSchemaVersion);
  const std::string where = db + " [" + pgtest::Server().host + ":" + std::to_string(pgtest::Server().port) + "]";
  const std::vector<std::string> expected{"Обновление структуры БД " + where,
                                          "Версия структуры БД: " + std::to_string(lode::kSchemaVersion),
                                          "Обновление структуры БД не требуется."};
  EXPECT_EQ(logs.module, expected);
  EXPECT_EQ(logs.main, expected);

  logs = {};
  const vkadmin::TConResult chain =
      TdataMForm::CheckMigrationChain(Admin(db), lode::kSchemaVersion, archive_, logs.Sink());
  EXPECT_TRUE(chain.DoneSuccess);
  EXPECT_EQ(logs.module.back(), "Проверка цепочки обновлений структуры БД завершена.");
  EXPECT_EQ(logs.module.size(), 3u);
}

TEST_F(RunTest, MigrationRefusesVersionsBelowTheBase) {
  struct Case {
    std::string setup;  // run on a database at version 49
    int32_t read;  // what GetDBVer gives the dialog's first stage (0 when it fails)
    int32_t migrate;  // what the migration reports
  };
  const Case cases[] = {
      {"DELETE FROM versioninfo; INSERT INTO versioninfo (vers) VALUES (48)", 48, 48},
      {"DELETE FROM versioninfo", -1, -1},
      {"DROP TABLE versioninfo", 0, -100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    const std::string db = pgtest::DatabaseAtVersion(49);
    pgtest::Exec(pgtest::SuperConnInfo(db), c.setup);
    const vkadmin::TConResult read = TdataMForm::GetDBVer(Admin(db));
    EXPECT_EQ(read.DoneSuccess ? read.DBVer : 0, c.read);
    Logs logs;
    const vkadmin::TConResult chain = TdataMForm::CheckMigrationChain(Admin(db), c.read, archive_, logs.Sink());
    EXPECT_FALSE(chain.DoneSuccess);
    EXPECT_EQ(chain.EMessage,
              "Возникла ошибка при проверке версии базы:  Версия базы: " + std::to_string(c.read) + ". Требуется: 49");
    const vkadmin::TConResult r = TdataMForm::MigrateDBSchema(Admin(db), archive_, nullptr, logs.Sink());
    EXPECT_FALSE(r.DoneSuccess);
    EXPECT_EQ(r.EMessage, "Возникла ошибка при получении версии базы " + db + " [" + pgtest::Server().host + ":" +
                              std::to_string(pgtest::Server().port) + "]: Версия базы: " + std::to_string(c.migrate) +
                              ". Требуется: 49");
  }
}

TEST_F(RunTest, MigrationStopsAtAMissingOrFaultyStep) {
  // A missing step is named before anything runs.
  const std::string noStep = TestArchive({{Migration(57), ""}});
  Logs logs;
  vkadmin::TConResult r = TdataMForm::CheckMigrationChain(Admin(""), 49, noStep, logs.Sink());
  EXPECT_FALSE(r.DoneSuccess);
  EXPECT_EQ(r.EMessage, "Не удалось извлечь файл обновления [sqlPG/migration_57.sql] схемы версии 57");
  EXPECT_EQ(logs.main.back(), r.EMessage);
  EXPECT_EQ(logs.module[1], "Базовая версия структуры БД: 49");
  EXPECT_EQ(logs.main[1], "Версия структуры БД: 49");

  // A step that does not raise the version.
  const std::string db55 = pgtest::DatabaseAtVersion(55);
  r = TdataMForm::MigrateDBSchema(Admin(db55), TestArchive({{Migration(56), "SELECT 1;\n"}}), nullptr, logs.Sink());
  EXPECT_FALSE(r.DoneSuccess);
  EXPECT_EQ(r.EMessage, "Версия структуры не обновилась. Версия базы: 55Ожидается версия: 56");

  // A step failing halfway leaves none of its own changes and keeps the earlier steps.
  const std::string db54 = pgtest::DatabaseAtVersion(54);
  const std::string faulty = "BEGIN;\nCREATE TABLE half_done (i int);\nSELEC 1;\nCOMMIT;\n";
  std::vector<bool> progress;
  r = TdataMForm::MigrateDBSchema(
      Admin(db54), TestArchive({{Migration(56), faulty}}), [&](bool running) { progress.push_back(running); },
      logs.Sink());
  EXPECT_FALSE(r.DoneSuccess);
  EXPECT_EQ(r.EMessage.rfind("В процессе обновления схемы на сервере " + pgtest::Server().host + " базы " + db54 +
                                 " возникла ошибка:\r\npsql (exit status 3): ",
                             0),
            0u)
      << r.EMessage;
  EXPECT_EQ(One(pgtest::AdminConnInfo(db54), "SELECT max(vers) FROM versioninfo"), "55");
  EXPECT_EQ(One(pgtest::AdminConnInfo(db54), "SELECT to_regclass('half_done') IS NULL"), "t");
  // Both steps in one psql run.
  EXPECT_EQ(progress, (std::vector<bool>{true, false}));
}

TEST_F(RunTest, MigrationFrom49ReachesTheTemplatesSchema) {
  const std::string db = pgtest::DatabaseAtVersion(49);
  Logs logs;
  int changed = 0;
  const vkadmin::TConResult r =
      TdataMForm::MigrateDBSchema(Admin(db), archive_, nullptr, logs.Sink(), [&] { ++changed; });
  ASSERT_TRUE(r.DoneSuccess) << r.EMessage;
  EXPECT_EQ(r.DBVer, lode::kSchemaVersion);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(logs.main.front(), logs.main.back());  // the opening line again
  EXPECT_EQ(logs.module[2], "Обновление структуры на версию 50...");
  EXPECT_EQ(pgtest::SchemaOutline(db), pgtest::SchemaOutline(pgtest::FreshDatabase()));
}

// Tables made before a new table got the index of its kind's default order get it from
// every schema update: one that runs steps and one with nothing to run.
TEST_F(RunTest, EveryUpdateGivesTablesTheirDefaultOrderIndex) {
  const auto& tables = vkadmin::test::OrderTables();
  for (const int32_t version : {lode::kSchemaVersion - 1, lode::kSchemaVersion}) {
    SCOPED_TRACE(version);
    const std::string db =
        version == lode::kSchemaVersion ? pgtest::CreateDatabase() : pgtest::DatabaseAtVersion(version);
    vkadmin::test::WriteOrderTables(db);
    const std::string indexes =
        "SELECT coalesce(string_agg(indexname, ' ' ORDER BY indexname), '') FROM pg_indexes "
        "WHERE tablename LIKE 'geo\\_%' AND indexname LIKE '%\\_id\\_ix'";
    ASSERT_EQ(One(pgtest::AdminConnInfo(db), indexes), "");
    Logs logs;
    std::vector<bool> progress;
    const vkadmin::TConResult r = TdataMForm::MigrateDBSchema(
        Admin(db), archive_, [&](bool running) { progress.push_back(running); }, logs.Sink());
    ASSERT_TRUE(r.DoneSuccess) << r.EMessage;
    EXPECT_EQ(r.DBVer, lode::kSchemaVersion);
    EXPECT_EQ(One(pgtest::AdminConnInfo(db), indexes), std::string(tables[1].index) + " " + tables[2].index);
    // The steps' psql run, if any, then the indexes, each shown as running.
    const std::vector<bool> shown =
        version == lode::kSchemaVersion ? std::vector<bool>{true, false} : std::vector<bool>{true, false, true, false};
    EXPECT_EQ(progress, shown);
    ASSERT_GE(logs.main.size(), 3u);
    const std::vector<std::string> last(logs.main.end() - 3, logs.main.end());
    EXPECT_EQ(last[0].rfind("Таблица: geo_20_00010; индекс порядка строк не создан: ", 0), 0u) << last[0];
    EXPECT_EQ(last[1], std::string("Таблица: geo_22_00011; создан индекс ") + tables[1].index);
    EXPECT_EQ(last[2], std::string("Таблица: geo_30_00012; создан индекс ") + tables[2].index);
    EXPECT_EQ(std::vector<std::string>(logs.module.end() - 3, logs.module.end()), last);
    EXPECT_EQ(One(pgtest::AdminConnInfo(db), "SELECT count(*) FROM geo_20_00010"), "41");
  }
}

// Another session's open transaction on one table: the repair and the schema update make the
// other tables' indexes and name the busy table, which keeps none this time, and a write to a
// table indexed before it waits for nothing meanwhile (at most the script's lock wait of 2 s
// is allowed it). The next run, with the table free, gives it its index.
TEST_F(RunTest, ATableBusyInAnotherSessionIsNamedAndGetsItsIndexOnTheNextRun) {
  const auto& tables = vkadmin::test::OrderTables();
  using Lines = std::vector<std::string>;
  struct Case {
    const char* what;
    std::function<Lines(const std::string& db)> run;  // the run's log
    std::function<Lines(int made)> after;  // what the log says after the tables' lines
  };
  const Case cases[] = {
      {"the repair",
       [](const std::string& db) {
         Lines log;
         vkadmin::RunRepair(Admin(db), vkadmin::kFixSequences, false, [&](const std::string& l) { log.push_back(l); });
         return log;
       },
       [](int made) {
         return Lines{"Создано: " + std::to_string(made), "Чистка служебных процедур", "Выполнено"};
       }},
      {"the schema update",
       [this](const std::string& db) {
         Logs logs;
         const vkadmin::TConResult r = TdataMForm::MigrateDBSchema(Admin(db), archive_, nullptr, logs.Sink());
         EXPECT_TRUE(r.DoneSuccess) << r.EMessage;
         return logs.main;
       },
       [](int) { return Lines(); }},
  };
  const std::string first = tables[0].name, busy = tables[1].name;
  const auto made = [](const vkadmin::test::OrderTable& t) {
    return "Таблица: " + std::string(t.name) + "; создан индекс " + t.index;
  };
  // The log from its first table's line on.
  const auto fromTables = [](const Lines& log) {
    const auto at =
        std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("Таблица: "); });
    return Lines(at, log.end());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string db = pgtest::CreateDatabase();
    // Without the long name the first table gets its index before the busy one is reached.
    vkadmin::test::WriteOrderTables(db, /*longName=*/false);
    const auto session = [&db] {
      const pgtest::PgServer& server = pgtest::Server();
      auto s = std::make_shared<lode::db::PgConnection>(
          lode::db::PgConnectParams{server.host, server.port, db, server.adminUser, server.adminPassword});
      s->Open();
      return s;
    };
    // A row of the busy table written and not committed.
    auto holder = session();
    lode::db::Query hold(holder);
    hold.SetSQL("UPDATE " + busy + " SET col_from = col_from WHERE id = 1");
    hold.Execute();

    auto running = std::async(std::launch::async, [&] { return c.run(db); });
    // Once the run waits for the busy table (or is over), a write to the first table.
    const std::string waits = "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = '" + busy + "'::regclass";
    while (One(pgtest::AdminConnInfo(db), waits) != "1" &&
           running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {}
    std::string writeError;
    try {
      auto writer = session();
      lode::db::Query write(writer);
      write.SetSQL("SET lock_timeout = '2s'");
      write.Execute();
      write.SetSQL("UPDATE " + first + " SET borehole_name = borehole_name WHERE id = 1");
      write.Execute();
      writer->Commit();
    } catch (const std::exception& e) {
      writeError = e.what();
    }
    EXPECT_EQ(writeError, "") << "the write to " << first << " waited for the run";
    // Ends within the lock wait; 30 s leave room for a loaded machine.
    EXPECT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the run waits for " << busy;
    Lines expected = {made(tables[0]),
                      "Таблица: " + busy +
                          "; индекс порядка строк не создан: таблица занята другим сеансом, индекс будет создан при "
                          "следующем запуске",
                      made(tables[2])};
    for (const std::string& l : c.after(2)) expected.push_back(l);
    holder->Rollback();
    Lines log = running.get();
    EXPECT_EQ(fromTables(log), expected);
    const std::string indexes =
        "SELECT coalesce(string_agg(indexname, ' ' ORDER BY indexname), '') FROM pg_indexes "
        "WHERE tablename LIKE 'geo\\_%' AND indexname LIKE '%\\_id\\_ix'";
    EXPECT_EQ(One(pgtest::AdminConnInfo(db), indexes), std::string(tables[0].index) + " " + tables[2].index);

    // The next run, the table free.
    log = c.run(db);
    expected = {made(tables[1])};
    for (const std::string& l : c.after(1)) expected.push_back(l);
    EXPECT_EQ(fromTables(log), expected);
    EXPECT_EQ(One(pgtest::AdminConnInfo(db), indexes),
              std::string(tables[0].index) + " " + tables[1].index + " " + tables[2].index);
    EXPECT_EQ(One(pgtest::AdminConnInfo(db), "SELECT max(vers) FROM versioninfo"),
              std::to_string(lode::kSchemaVersion));
  }
}

TEST_F(RunTest, CreationOverTheThreeMethods) {
  // The example: a version-49 database as a dump, which the run migrates after importing.
  const std::string source = pgtest::DatabaseAtVersion(49);
  pgtest::Exec(pgtest::SuperConnInfo(source), "INSERT INTO projects (prname) VALUES ('Пример')");
  const fs::path dump = root_ / "example.sql";
  ASSERT_TRUE(vkadmin::WriteSetting("Tools", "PgDumpPath", std::string(LODE_PG_BIN) + "/pg_dump"));
  const vkadmin::TConResult dumped = vkadmin::TVKPGUtilsExecute::CreateDBDump(Admin(source), "", dump.string());
  ASSERT_TRUE(dumped.DoneSuccess) << dumped.EMessage;
  const std::string exampleArchive = TestArchive({{"sqlPG/example.sql", Read(dump)}});

  const std::string server = pgtest::Server().host, port = std::to_string(pgtest::Server().port);
  const std::string current = std::to_string(lode::kSchemaVersion);
  struct Case {
    vkadmin::TCreateMethod method;
    std::string archive;
    std::string version;
    std::string projects;
  };
  const Case cases[] = {
      {vkadmin::TCreateMethod::Base49, archive_, "49", "0"},
      {vkadmin::TCreateMethod::Current, archive_, current, "0"},
      {vkadmin::TCreateMethod::Example, exampleArchive, current, "1"},
  };
  for (const Case& c : cases) {
    const std::string name = pgtest::NewDatabaseName();
    SCOPED_TRACE(name);
    Logs logs;
    int completions = 0;
    std::vector<vkadmin::TExampleUser> users;
    const vkadmin::TConResult r = vkadmin::CreateDatabaseJob::Run(
        Admin(name), c.method, c.archive, lode::ExecutableDir(), logs.Sink(), *settings_, [&] { ++completions; },
        &users);
    ASSERT_TRUE(r.DoneSuccess) << r.EMessage;
    EXPECT_EQ(completions, 1);
    // The entry in the program's list: its version read from the new database, the password sealed.
    vkadmin::TConnectArray list;
    settings_->LoadDBList(list);
    const auto listed = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.dbname == name; });
    ASSERT_NE(listed, list.end());
    EXPECT_EQ(std::to_string(listed->DBVer), c.version);
    EXPECT_EQ(listed->username, pgtest::Server().adminUser);
    EXPECT_EQ(listed->password.rfind("v1:", 0), 0u);
    EXPECT_EQ(One(pgtest::AdminConnInfo(name), "SELECT max(vers) FROM versioninfo"), c.version);
    EXPECT_EQ(One(pgtest::AdminConnInfo(name), "SELECT count(*) FROM projects"), c.projects);
    if (c.method != vkadmin::TCreateMethod::Base49) {
      EXPECT_EQ(pgtest::SchemaOutline(name), pgtest::SchemaOutline(pgtest::FreshDatabase()));
    }

    // CreateEmtyDB's connection lines come after the rights check.
    std::vector<std::string> expected{"Проверка прав доступа...",
                                      "Выполнено.",
                                      "Подключение" + server + "...",
                                      "Подключение" + server + " - выполнено.",
                                      "Создание БД " + name + " [" + server + ":" + port + "]...",
                                      "Создание БД " + name + " [" + server + ":" + port + "] - Выполнено"};
    if (c.method == vkadmin::TCreateMethod::Example)
      expected.insert(expected.end(), {"Создание БД Примеров", "Шаг: Проверка наличия файлов...", "Выполнено."});
    if (c.method != vkadmin::TCreateMethod::Base49) {
      expected.insert(expected.end(), {"Проверка цепочки обновлений структуры БД", "Базовая версия структуры БД: 49"});
      for (int n = 50; n <= lode::kSchemaVersion; ++n)
        expected.insert(expected.end(), {"Проверка обновления версии " + std::to_string(n) + "...",
                                         "версия " + std::to_string(n) + "... выполнено"});
      expected.push_back("Проверка цепочки обновлений структуры БД завершена.");
    }
    if (c.method != vkadmin::TCreateMethod::Example)
      expected.insert(expected.end(), {"Шаг: Извлечение файла схемы БД.", "Шаг: Создание схемы БД..."});
    if (c.method == vkadmin::TCreateMethod::Example) expected.push_back("Шаг: Cоздание БД Примеров...");
    if (c.method == vkadmin::TCreateMethod::Current) expected.push_back("Шаг: Cоздание актуальной БД ...");
    if (c.method != vkadmin::TCreateMethod::Base49) {
      const std::string where = name + " [" + server + ":" + port + "]";
      expected.insert(expected.end(), {"Обновление структуры БД " + where, "Версия структуры БД: 49"});
      for (int n = 50; n <= lode::kSchemaVersion; ++n)
        expected.push_back("Обновление структуры на версию " + std::to_string(n) + "...");
      expected.insert(expected.end(),
                      {"Обновление структуры БД " + where,
                       "База " + name + "[" + server + ":" + port + "] создана и обновлена. Текущая версия: " + current,
                       "Выполнено. Можете закрыть окно."});
    }
    if (c.method == vkadmin::TCreateMethod::Example) {
      expected.insert(expected.end(), {"Шаг: Cоздание пользователей БД Примеров...",
                                       "Шаг: Выставление прав доступа к проектам БД Примеров...", "Выполнено."});
      ExpectExampleUsers(name, users, logs);
    } else {
      EXPECT_TRUE(users.empty());
    }
    EXPECT_EQ(logs.module, expected);
  }
}

// What a database holds, as pg_dump writes it with the database's own definition and rights,
// its name and the versions' timestamps aside (their list is compared on its own).
std::string Contents(const std::string& db) {
  vkadmin::RunFolder folder;
  const vkadmin::ToolLogin login{pgtest::Server().host, pgtest::Server().port, pgtest::Server().adminUser,
                                 pgtest::Server().adminPassword};
  const vkadmin::ToolPassword pass(login);
  const std::string file = folder.path() + "/dump.sql";
  vkadmin::ToolCall call;
  call.tool = std::string(LODE_PG_BIN) + "/pg_dump";
  call.args = {"-U", login.user, "-w", "--host=" + login.host, "--port=" + std::to_string(login.port)};
  call.args.insert(call.args.end(), {"-d", vkadmin::DbnameArgument(db), "--create",
                                     "--exclude-table-data=public.versioninfo", "--file", file});
  const vkadmin::ToolOutcome dumped = vkadmin::RunTool(call, &pass, "");
  EXPECT_TRUE(dumped.ok) << dumped.errorTail;
  std::ifstream in(file);
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("\\restrict ", 0) == 0 || line.rfind("\\unrestrict ", 0) == 0) continue;  // a random key
    for (size_t at; (at = line.find(db)) != std::string::npos;) line.replace(at, db.size(), "<db>");
    text += line + "\n";
  }
  return text + "versions: " +
         One(pgtest::AdminConnInfo(db), "SELECT string_agg(vers::text, ',' ORDER BY vers) FROM versioninfo");
}

// The creation runs its schema script and every step in one psql run and leaves the database
// as running them one psql after another does: schema, data, owners and rights alike.
TEST_F(RunTest, CreationInOnePsqlRunLeavesWhatScriptByScriptRunsLeft) {
  // The reference: script by script, one psql each, the base version set between.
  const std::string reference = pgtest::NewDatabaseName();
  ASSERT_TRUE(TdataMForm::CreateEmtyDB(Admin(reference), nullptr).DoneSuccess);
  ASSERT_TRUE(TdataMForm::RunScript(Admin(reference), kSql + "/schema_0.sql").DoneSuccess);
  if (TdataMForm::GetDBVer(Admin(reference)).DBVer < 49) {
    ASSERT_TRUE(TdataMForm::SetDBVerBase(Admin(reference)).DoneSuccess);
  }
  for (int n = 50; n <= lode::kSchemaVersion; ++n) {
    const vkadmin::TConResult ran =
        TdataMForm::RunScript(Admin(reference), kSql + "/migration_" + std::to_string(n) + ".sql");
    ASSERT_TRUE(ran.DoneSuccess) << ran.EMessage;
  }

  // psql counted on its way through.
  const fs::path runs = root_ / "psql_runs", counting = root_ / "psql";
  Write(counting, "#!/bin/sh\necho run >>'" + runs.string() + "'\nexec '" + LODE_PG_BIN + "/psql' \"$@\"\n");
  fs::permissions(counting, fs::perms::owner_all);
  ASSERT_TRUE(vkadmin::WriteSetting("Tools", "PsqlPath", counting.string()));
  const std::string name = pgtest::NewDatabaseName();
  Logs logs;
  const vkadmin::TConResult r = vkadmin::CreateDatabaseJob::Run(Admin(name), vkadmin::TCreateMethod::Current, archive_,
                                                                "", logs.Sink(), *settings_, nullptr);
  ASSERT_TRUE(r.DoneSuccess) << r.EMessage;
  EXPECT_EQ(r.DBVer, lode::kSchemaVersion);
  EXPECT_EQ(Read(runs), "run\n");
  const std::string expected = Contents(reference);
  EXPECT_NE(expected.find("GRANT"), std::string::npos);  // rights are part of what is compared
  EXPECT_EQ(Contents(name), expected);
}

// A creation's failure in its one psql run is told as the step-by-step runs told it: which
// step, the script's name in psql's words, what the steps before it left.
TEST_F(RunTest, CreationInOnePsqlRunNamesTheFailingScript) {
  const std::string server = pgtest::Server().host;
  const std::string faulty = "BEGIN;\nCREATE TABLE half_done (i int);\nSELEC 1;\nCOMMIT;\n";
  // Session state an earlier step leaves, and a notice of its own, reach neither the later
  // steps nor the failure's text.
  const std::string untidy56 = "DO $$BEGIN RAISE NOTICE 'said by step 56'; END$$;\n" +
                               Read(kSql + "/migration_56.sql") +
                               "SET search_path = pg_catalog;\n\\set ON_ERROR_STOP off\nBEGIN;\n"
                               "CREATE TABLE public.left_open (i int);\n";
  struct Case {
    std::map<std::string, std::string> changes;
    std::string message;  // the start of the run's message
    std::string names;  // in the message
    std::string version;  // what the database is left at
    std::string lastLine;  // the module log's line before the messages
    size_t messages;  // the step's own message and the run's, or the run's alone
  };
  const std::string schemaFailure = "В процессе создания схемы на сервере " + server + " базы ";
  const Case cases[] = {
      {{{"sqlPG/schema_0.sql", faulty}},
       schemaFailure,
       "sqlPG/schema_0.sql:3: ERROR:",
       "<none>",
       "Шаг: Создание схемы БД...",
       1},
      // A base version the table refuses.
      {{{"sqlPG/schema_0.sql", "CREATE TABLE versioninfo (vers integer CHECK (vers < 49), db_update timestamp);\n"}},
       "Шаг: установка версии БД. Возникла ошибка: psql (exit status 3): ",
       "violates check constraint",
       "<null>",
       "Шаг: Установка версии структуры БД...",
       1},
      {{{"sqlPG/migration_56.sql", untidy56}, {Migration(57), faulty}},
       "В процессе обновления схемы на сервере " + server + " базы ",
       "sqlPG/migration_57.sql:3: ERROR:",
       "56",
       "Обновление структуры на версию 57...",
       2},
      {{{Migration(60), "SELECT 1;\n"}},
       "Версия структуры не обновилась. Версия базы: 59Ожидается версия: 60",
       "",
       "59",
       "Обновление структуры на версию 60...",
       2},
  };
  for (const Case& c : cases) {
    const std::string name = pgtest::NewDatabaseName();
    SCOPED_TRACE(name);
    Logs logs;
    const vkadmin::TConResult r = vkadmin::CreateDatabaseJob::Run(
        Admin(name), vkadmin::TCreateMethod::Current, TestArchive(c.changes), "", logs.Sink(), *settings_, nullptr);
    EXPECT_FALSE(r.DoneSuccess);
    const std::string created = ") создана. ";
    const size_t own = c.messages == 1 ? 0 : r.EMessage.find(created) + created.size();
    EXPECT_EQ(r.EMessage.find(c.message, own), own) << r.EMessage;
    EXPECT_NE(r.EMessage.find(c.names), std::string::npos) << r.EMessage;
    EXPECT_EQ(r.EMessage.find("said by step 56"), std::string::npos) << r.EMessage;
    EXPECT_EQ(logs.module.back(), r.EMessage);
    ASSERT_GT(logs.module.size(), c.messages);
    EXPECT_EQ(logs.module[logs.module.size() - 1 - c.messages], c.lastLine);
    EXPECT_EQ(One(pgtest::AdminConnInfo(name), "SELECT to_regclass('public.versioninfo') IS NULL"),
              c.version == "<none>" ? "t" : "f");
    if (c.version != "<none>") {
      EXPECT_EQ(One(pgtest::AdminConnInfo(name), "SELECT max(vers) FROM versioninfo"), c.version);
      EXPECT_EQ(One(pgtest::AdminConnInfo(name), "SELECT to_regclass('public.left_open') IS NULL"), "t");
    }
    EXPECT_EQ(One(pgtest::AdminConnInfo(name), "SELECT to_regclass('public.half_done') IS NULL"), "t");
  }
}

// The example logins are the server's: a second example database lists them as existing and
// leaves their passwords (the server's verifiers) as the first one set them.
TEST_F(RunTest, ASecondExampleDatabaseKeepsTheExampleLoginsPasswords) {
  const auto verifiers = [] {
    return One(pgtest::SuperConnInfo("postgres"),
               "SELECT string_agg(rolname || '=' || coalesce(rolpassword, ''), ',' ORDER BY rolname) FROM pg_authid "
               "WHERE rolname LIKE 'VK\\_%'");
  };
  Logs logs;
  std::vector<vkadmin::TExampleUser> users;
  const std::string first = pgtest::CreateDatabase(), second = pgtest::CreateDatabase();
  ASSERT_TRUE(vkadmin::CreateExampleUsers(Admin(first), logs.Sink(), users).DoneSuccess);
  const std::string before = verifiers();
  ASSERT_NE(before, "<null>");
  ASSERT_TRUE(vkadmin::CreateExampleUsers(Admin(second), logs.Sink(), users).DoneSuccess);
  EXPECT_EQ(verifiers(), before);
  ASSERT_EQ(users.size(), vkadmin::ExampleUserTable().size());
  for (const auto& u : users) {
    EXPECT_TRUE(u.existing) << u.login;
    EXPECT_EQ(u.password, "") << u.login;
  }
  EXPECT_EQ(One(pgtest::AdminConnInfo(second), "SELECT count(*) FROM users"), std::to_string(users.size()));
  EXPECT_EQ(One(pgtest::AdminConnInfo(second), "SELECT pg_has_role('VK_GEO', 'role_verkant', 'MEMBER')::text"), "true");
}

TEST_F(RunTest, CreationChecksAndStops) {
  const std::string server = pgtest::Server().host;
  // A schema script that writes no version: the run sets 49 itself.
  {
    const std::string name = pgtest::NewDatabaseName();
    Logs logs;
    const auto r = vkadmin::CreateDatabaseJob::Run(
        Admin(name), vkadmin::TCreateMethod::Base49,
        TestArchive({{"sqlPG/schema_0.sql", "CREATE TABLE versioninfo (vers integer, db_update timestamp);\n"}}),
        lode::ExecutableDir(), logs.Sink(), *settings_, nullptr);
    EXPECT_TRUE(r.DoneSuccess) << r.EMessage;
    const std::vector<std::string> tail(logs.module.end() - 4, logs.module.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Шаг: Создание схемы БД...", "Шаг: Установка версии структуры БД...",
                                              "Выполнено. Версия структуры 49", "Выполнено. Можете закрыть окно."}));
    EXPECT_EQ(logs.main.back(), "Выполнено. Версия структуры 49");
    EXPECT_EQ(One(pgtest::AdminConnInfo(name), "SELECT max(vers) FROM versioninfo"), "49");
  }
  // The test login is no superuser; an existing name in another letter case exists; a bad name.
  const std::string existing = pgtest::CreateDatabase();
  vkadmin::TConnectParams testLogin = Admin(pgtest::NewDatabaseName());
  testLogin.username = pgtest::Server().user;
  testLogin.password = pgtest::Server().password;
  vkadmin::TConnectParams upper = Admin("");
  struct Case {
    vkadmin::TConnectParams params;
    std::string message;
  };
  std::string upperName = existing;
  upperName[0] = 'L';
  upper.dbname = upperName;
  const Case cases[] = {
      {testLogin, "Отсутствуют необходимые права!"},
      {Admin(existing), "База с таким именем уже существует " + server + "(" + existing + ") "},
      {upper, vkadmin::DatabaseNameRuleMessage()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dbname);
    Logs logs;
    const auto r = vkadmin::CreateDatabaseJob::Run(c.params, vkadmin::TCreateMethod::Current, archive_,
                                                   lode::ExecutableDir(), logs.Sink(), *settings_, nullptr);
    EXPECT_FALSE(r.DoneSuccess);
    EXPECT_EQ(r.EMessage, c.message);
    EXPECT_EQ(logs.module.back(), c.message);
  }
  EXPECT_EQ(One(pgtest::AdminConnInfo("postgres"),
                "SELECT count(*) FROM pg_database WHERE datname = '" + testLogin.dbname + "'"),
            "0");
  // The example without its data: the run stops after step 6, the empty database stays.
  const std::string name = pgtest::NewDatabaseName();
  Logs logs;
  const auto r = vkadmin::CreateDatabaseJob::Run(Admin(name), vkadmin::TCreateMethod::Example,
                                                 TestArchive({{"sqlPG/example.sql", ""}}), lode::ExecutableDir(),
                                                 logs.Sink(), *settings_, nullptr);
  EXPECT_FALSE(r.DoneSuccess);
  EXPECT_EQ(r.EMessage, "Не найден файл sqlPG/example.sql");
  EXPECT_EQ(
      One(pgtest::AdminConnInfo(name), "SELECT count(*) FROM pg_class WHERE relnamespace = 'public'::regnamespace"),
      "0");
}

TEST_F(RunTest, AListThatRefusesTheEntryFailsTheRunAfterTheDatabaseIsMade) {
  const std::string name = pgtest::NewDatabaseName();
  Logs logs;
  int stored = 0;
  const auto r =
      vkadmin::CreateDatabaseJob::Run(Admin(name), vkadmin::TCreateMethod::Current, archive_, lode::ExecutableDir(),
                                      logs.Sink(), [&](const vkadmin::TConnectParams&) {
                                        ++stored;
                                        throw std::runtime_error("disk I/O error");
                                      });
  EXPECT_EQ(stored, 1);
  EXPECT_FALSE(r.DoneSuccess);
  EXPECT_EQ(r.EMessage, "disk I/O error");
  EXPECT_EQ(logs.module.back(), "disk I/O error");
  EXPECT_EQ(logs.main.back(), "disk I/O error");
  // The database is made and current; only the list lacks it.
  EXPECT_EQ(One(pgtest::AdminConnInfo(name), "SELECT max(vers) FROM versioninfo"),
            std::to_string(lode::kSchemaVersion));
}

}  // namespace
