// The select-rights check, emptying backup tables, the speed test and CSV reports against
// the test cluster.
#include "vkadmin/maintenance.h"

#include <gtest/gtest.h>

#include <lode/test/pg.h>

#include "lode/db/pg_connection.h"
#include "profile.h"
#include "vkadmin/text_resources.h"

namespace {

namespace fs = std::filesystem;
namespace pgtest = lode::test;
using vkadmin::test::ProfileTest;

// Builds connection parameters for the test cluster from lode::test::Server(), taking either the
// admin login or the ordinary test login. Clear() runs first, so any field not set here keeps its
// cleared value.
vkadmin::TConnectParams Login(const std::string& db, bool admin) {
  vkadmin::TConnectParams e;
  e.Clear();
  e.serverName = pgtest::Server().host;
  e.serverPort = static_cast<uint16_t>(pgtest::Server().port);
  e.username = admin ? pgtest::Server().adminUser : pgtest::Server().user;
  e.password = admin ? pgtest::Server().adminPassword : pgtest::Server().password;
  e.dbname = db;
  return e;
}

TEST(HasSelectRightsTest, EveryRelationReadableOrNot) {
  std::string text;
  EXPECT_TRUE(vkadmin::LoadResText("has_select_rights", text));  // letter case aside
  EXPECT_NE(text.find("has_table_privilege"), std::string::npos);
  EXPECT_FALSE(vkadmin::LoadResText("NO_SUCH_RESOURCE", text));

  struct Case {
    const char* what;
    std::string setup;  // run by the superuser on a clone; "-" for a database without relations
    bool admin;
    bool expected;
  };
  // HasSelectRights must be true only when the login can read every relation. A sequence without a
  // grant is enough to make it false. A database with no relations gives false even to the
  // superuser.
  const Case cases[] = {
      {"superuser", "", true, true},
      {"the test login on the schema", "", false, true},
      {"a sequence without the grant", "CREATE SEQUENCE lonely_seq", false, false},
      {"a quoted name with the grant",
       "CREATE TABLE \"Quoted Name\" (i int); GRANT SELECT ON \"Quoted Name\" TO role_verkant", false, true},
      {"a quoted name without the grant", "CREATE TABLE \"Quoted Name\" (i int)", false, false},
      {"another schema with the grant",
       "CREATE SCHEMA other; CREATE TABLE other.t (i int); GRANT SELECT ON other.t TO role_verkant", false, true},
      {"no relations", "-", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The "-" case takes the database at version 0, which has no relations. Every other case gets
    // a fresh clone from CreateDatabase.
    const std::string db = c.setup == "-" ? pgtest::DatabaseAtVersion(0) : pgtest::CreateDatabase();
    // An empty setup runs nothing. Any other setup runs through SuperConnInfo, so its CREATE and
    // GRANT succeed whichever login is then checked.
    if (!c.setup.empty() && c.setup != "-") pgtest::Exec(pgtest::SuperConnInfo(db), c.setup);
    EXPECT_EQ(vkadmin::HasSelectRights(Login(db, c.admin)), c.expected);
  }
  // A refused login gives false rather than an exception, so a failed connection counts as no
  // rights.
  vkadmin::TConnectParams wrong = Login(pgtest::FreshDatabase(), true);
  wrong.password += "x";
  EXPECT_FALSE(vkadmin::HasSelectRights(wrong));
}

TEST(ClearBackupTablesTest, OneStatementAndTheMainLogsLines) {
  const std::string db = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::AdminConnInfo(db),
               "CREATE TABLE backup_a (i int); CREATE TABLE backup_b (i int);"
               "INSERT INTO backup_a VALUES (1); INSERT INTO backup_b VALUES (2)");
  std::vector<std::string> log;
  const auto sink = [&](const std::string& l) { log.push_back(l); };
  std::string message;
  // The missing table backup_gone fails the whole run, and backup_a still holds its row
  // afterwards. So the tables are emptied by one statement that fails as a whole.
  EXPECT_FALSE(vkadmin::RunClearBackupTables(Login(db, true), {"backup_a", "backup_gone"}, sink, message));
  EXPECT_EQ(message.rfind("В процессе очистки возникла ошибка: ", 0), 0u) << message;
  EXPECT_EQ(pgtest::Query(pgtest::AdminConnInfo(db), "SELECT count(*) FROM backup_a")[0][0], "1");
  // The log is cleared so the successful run's lines are compared on their own.
  log.clear();
  EXPECT_TRUE(vkadmin::RunClearBackupTables(Login(db, true), {"backup_a", "backup_b"}, sink, message));
  EXPECT_EQ(message, "");
  // A successful run writes exactly three lines to the main log: the heading with GetInfoString,
  // the comma-joined list of tables, and the success line.
  EXPECT_EQ(log, (std::vector<std::string>{"Очистка таблиц бэкапов БД " + Login(db, true).GetInfoString() + " :",
                                           "Выбранные таблицы: backup_a, backup_b", "Очистка завершена успешно"}));
  EXPECT_EQ(pgtest::Query(pgtest::AdminConnInfo(db), "SELECT count(*) FROM backup_a")[0][0], "0");
  EXPECT_EQ(pgtest::Query(pgtest::AdminConnInfo(db), "SELECT count(*) FROM backup_b")[0][0], "0");
}

TEST(SpeedTest, FiguresAndProgress) {
  for (int n : {1, 5}) {
    SCOPED_TRACE(n);
    std::vector<std::string> lines;
    std::vector<int> progress;
    vkadmin::RunSpeedTest(
        Login("", true), n, [&](const std::string& l) { lines.push_back(l); }, [&](int p) { progress.push_back(p); });
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("Мин:     ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("Макс:    ", 0), 0u);
    EXPECT_EQ(lines[2].rfind("Среднее: ", 0), 0u);
    EXPECT_EQ(lines[3].rfind("Общее время теста : ", 0), 0u);
    EXPECT_TRUE(lines[3].ends_with(" миллисекунд"));
    // With one run, the minimum, maximum, mean and total are all the single measured figure. So
    // the other three lines are built from the figure cut out of the first line.
    if (n == 1) {
      const std::string value = lines[0].substr(std::string("Мин:     ").size());
      EXPECT_EQ(lines[1], "Макс:    " + value);
      EXPECT_EQ(lines[2], "Среднее: " + value);
      EXPECT_EQ(lines[3], "Общее время теста : " + value + " миллисекунд");
      EXPECT_EQ(progress, (std::vector<int>{0, 100}));
    } else {
      // Progress starts at 0 and rises by 100/n after each run: with 5 runs, 100/5 = 20 per step.
      EXPECT_EQ(progress, (std::vector<int>{0, 20, 40, 60, 80, 100}));
    }
  }
  vkadmin::TConnectParams wrong = Login("", true);
  wrong.password += "x";
  std::vector<std::string> lines;
  // A null progress callback is accepted. After a refused login, the only line is the server's
  // error text.
  vkadmin::RunSpeedTest(
      wrong, 3, [&](const std::string& l) { lines.push_back(l); }, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("password authentication failed"), std::string::npos);
}

// CsvTest adds nothing to ProfileTest; it uses root_ as the output folder and Read to load files.
class CsvTest : public ProfileTest {};

TEST_F(CsvTest, ReportFiles) {
  // One connection to a fresh database as the ordinary login, shared by every Query below.
  auto connection = std::make_shared<lode::db::PgConnection>(
      lode::db::PgConnectParams{pgtest::Server().host, pgtest::Server().port, pgtest::FreshDatabase(),
                                pgtest::Server().user, pgtest::Server().password});
  struct Case {
    const char* what;
    std::string sql;
    std::string name;  // given
    std::string file;  // written
    std::string text;  // after the BOM; empty: no file
  };
  // The UTF-8 byte order mark that starts every written file.
  const std::string bom = "\xEF\xBB\xBF";
  // A name without ".csv" gets it appended. "x.CSV" also gets it appended, so the extension is
  // matched by case. Every value is quoted, with inner quotes doubled. Fields are separated by ';'
  // and rows end in CRLF. A newline stays inside its quotes, and NULL becomes "". A result with no
  // fields writes no file.
  const Case cases[] = {
      {"header only", "SELECT 1 AS a, 2 AS b WHERE false", "r1", "r1.csv", "\"a\";\"b\"\r\n"},
      {"quotes, separators and NULL",
       "SELECT 'say \"hi\"' AS a, 'x;y' || chr(10) || 'z' AS b, NULL AS c UNION ALL SELECT '', 'v', 'w'", "r2.csv",
       "r2.csv", "\"a\";\"b\";\"c\"\r\n\"say \"\"hi\"\"\";\"x;y\nz\";\"\"\r\n\"\";\"v\";\"w\"\r\n"},
      {"upper-case extension", "SELECT 1 AS n", "x.CSV", "x.CSV.csv", "\"n\"\r\n\"1\"\r\n"},
      {"no fields", "SELECT FROM generate_series(1, 2)", "r4", "r4.csv", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lode::db::Query q(connection);
    q.SetSQL(c.sql);
    q.Open();
    const bool written = vkadmin::ExportDataSetToCSV((root_ / c.name).string(), q.Data());
    // The return value is true exactly when a file was written.
    EXPECT_EQ(written, !c.text.empty());
    EXPECT_EQ(fs::exists(root_ / c.file), !c.text.empty());
    if (written) {
      EXPECT_EQ(Read(root_ / c.file), bom + c.text);
    }
  }
  lode::db::Query q(connection);
  q.SetSQL("SELECT 1 AS a, 2 AS b");
  q.Open();
  // A label list shorter than the fields replaces only the first headers; the rest keep their
  // field names.
  ASSERT_TRUE(vkadmin::ExportDataSetToCSV((root_ / "labels").string(), q.Data(), {"Первый"}));
  EXPECT_EQ(Read(root_ / "labels.csv"), bom + "\"Первый\";\"b\"\r\n\"1\";\"2\"\r\n");
  // A folder that does not exist makes the export throw std::runtime_error rather than return
  // false.
  EXPECT_THROW(vkadmin::ExportDataSetToCSV((root_ / "no/such/folder/r").string(), q.Data()), std::runtime_error);
}

}  // namespace
