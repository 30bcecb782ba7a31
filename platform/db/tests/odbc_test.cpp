// ODBC through the layer, with real drivers: psqlODBC on the test cluster and the SQLite
// ODBC driver on a file (the data sources of lode/test/odbc.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "lode/db/odbc_connection.h"
#include "lode/db/sqlite_connection.h"
#include "lode/test/odbc.h"
#include "lode/test/pg.h"

namespace lode::db {
namespace {

// The DSNs exist before the first ODBC call of the process.
class OdbcDsns : public testing::Environment {
 public:
  // Global environments run SetUp before every suite's SetUpTestSuite and every test. The SQLite
  // test reads sqliteFile from the same OdbcConfig.
  void SetUp() override { test::OdbcConfig(); }
};
// Registered during static initialisation, before the tests run; gtest owns the object from here.
testing::Environment* const kDsns = testing::AddGlobalTestEnvironment(new OdbcDsns);

// The "lode_pg" data source with the test server's credentials; tests copy it and change single
// fields to build failing variants.
OdbcConnectParams PgDsn() {
  OdbcConnectParams p;
  p.dsn = "lode_pg";
  p.user = test::Server().user;
  p.password = test::Server().password;
  return p;
}

// Runs through the test support's own connection to the fresh database, not through ODBC, so setup
// does not depend on the layer under test.
void PgExec(const std::string& sql) { test::Exec(test::ConnInfo(test::FreshDatabase()), sql); }

bool Contains(const std::vector<std::u16string>& v, const std::u16string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The cast to unsigned char keeps bytes above 127 out of tolower's undefined negative range.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class OdbcPg : public testing::Test {
 protected:
  // Runs once for the suite. The DELETE lets the table, created only if missing, start each run
  // with the same three rows. Row 2 holds a quote, a semicolon and a comment marker, and row 3
  // leaves name and flag NULL. geo_1_2 and geox1x2 differ only where '_' stands, so a pattern
  // match would pick both.
  static void SetUpTestSuite() {
    PgExec(
        "CREATE TABLE IF NOT EXISTS odbc_samples (id int PRIMARY KEY, name text, val double precision, "
        "at timestamp, flag boolean, big bigint);"
        "DELETE FROM odbc_samples;"
        "INSERT INTO odbc_samples VALUES (1, 'Скважина 1', 12.5, '2024-02-29 13:45:30', true, 9000000000),"
        "(2, 'O''Brien; --', NULL, NULL, false, NULL), (3, NULL, -0.25, '1999-12-31 23:59:59.5', NULL, 3);"
        "CREATE TABLE IF NOT EXISTS geo_1_2 (only_here int);"
        "CREATE TABLE IF NOT EXISTS geox1x2 (decoy int);");
  }
};

TEST_F(OdbcPg, DriverInfoNamesPostgreSQL) {
  OdbcConnection conn(PgDsn());
  const std::string info = conn.DriverInfoText();
  EXPECT_NE(info.find("PostgreSQL"), std::string::npos) << info;
  // DriverInfoText works on a connection never opened and leaves it connected.
  EXPECT_TRUE(conn.Connected());
}

TEST_F(OdbcPg, TheDriversIdentifierQuoteIsTheDoubleQuote) {
  OdbcConnection conn(PgDsn());
  EXPECT_EQ(conn.IdentifierQuote(), u"\"");
  OdbcConnectParams p;
  p.dsn = "lode_sqlite";
  // The SQLite data source is given no user or password, and its quote character is checked too.
  EXPECT_EQ(OdbcConnection(p).IdentifierQuote(), u"\"");
}

TEST_F(OdbcPg, ListsUserTablesAndAppends) {
  OdbcConnection conn(PgDsn());
  // The list starts non-empty, so the test shows TableNames appends instead of replacing.
  std::vector<std::u16string> names{u"kept"};
  conn.TableNames(names);
  EXPECT_EQ(names.front(), u"kept");
  EXPECT_TRUE(Contains(names, u"odbc_samples"));
  EXPECT_TRUE(Contains(names, u"geo_1_2"));
  EXPECT_FALSE(Contains(names, u"pg_class"));  // no system tables
  EXPECT_FALSE(Contains(names, u"pg_tables"));
}

TEST_F(OdbcPg, ColumnNamesTakeTheTableNameLiterally) {
  OdbcConnection conn(PgDsn());
  std::vector<std::u16string> names{u"kept"};
  conn.ColumnNames(u"odbc_samples", names);
  // Columns come in table order, after the entry already there.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"kept", u"id", u"name", u"val", u"at", u"flag", u"big"}));
  names.clear();
  conn.ColumnNames(u"geo_1_2", names);  // "_" is no wildcard: geox1x2 stays out
  EXPECT_EQ(names, std::vector<std::u16string>{u"only_here"});
  names.clear();
  conn.ColumnNames(u"public.odbc_samples", names);  // the caller retries with the part after the point
  EXPECT_TRUE(names.empty());
  conn.ColumnNames(u"no_such_table", names);
  EXPECT_TRUE(names.empty());
}

TEST_F(OdbcPg, ReadsATableWithKindsAndParameters) {
  auto conn = std::make_shared<OdbcConnection>(PgDsn());
  Query q(conn);
  q.SetSQL("SELECT * FROM odbc_samples ORDER BY id");
  q.Open();
  Dataset& d = q.Data();
  ASSERT_EQ(d.RecordCount(), 3);
  // Field names match in any case ("ID" finds id), and bigint is Integer just as int is.
  EXPECT_EQ(d.FieldByName("ID").Kind(), FieldKind::Integer);
  EXPECT_EQ(d.FieldByName("name").Kind(), FieldKind::String);
  EXPECT_EQ(d.FieldByName("val").Kind(), FieldKind::Float);
  EXPECT_EQ(d.FieldByName("at").Kind(), FieldKind::DateTime);
  EXPECT_EQ(d.FieldByName("big").Kind(), FieldKind::Integer);
  EXPECT_EQ(d.FieldByName("name").AsWString(), u"Скважина 1");
  EXPECT_EQ(d.FieldByName("val").AsFloat(), 12.5);
  // 45351 is 2024-02-29 counted from 1899-12-30; 13:45:30 is 49530 s, or 0.57326... of a day.
  EXPECT_NEAR(d.FieldByName("at").AsDateTime(), 45351 + (13 * 3600 + 45 * 60 + 30) / 86400.0, 1e-9);
  EXPECT_TRUE(d.FieldByName("flag").AsBoolean());
  // 9000000000 is past the int32 range, so it is read as a float.
  EXPECT_EQ(d.FieldByName("big").AsFloat(), 9000000000.0);
  d.Next();
  EXPECT_EQ(d.FieldByName("name").AsString(), "O'Brien; --");
  EXPECT_TRUE(d.FieldByName("val").IsNull());
  EXPECT_FALSE(d.FieldByName("flag").AsBoolean());
  d.Next();
  EXPECT_TRUE(d.FieldByName("name").IsNull());
  // 36525 is 1999-12-31, and 23:59:59.5 is 86399.5 s into that day.
  EXPECT_NEAR(d.FieldByName("at").AsDateTime(), 36525 + (86399.5 / 86400.0), 1e-9);

  // A repeated name is bound once per occurrence; unbound ones go as NULL.
  q.SetSQL("SELECT id FROM odbc_samples WHERE (id = :id OR id = :id + 1) AND name <> :name AND :none::int IS NULL");
  // Both :id occurrences get 1, so ids 1 and 2 match. :none is never set, so it is NULL and its IS
  // NULL test holds.
  q.SetInt32("id", 1);
  q.SetWString("name", u"nobody's");
  q.Open();
  ASSERT_EQ(q.Data().RecordCount(), 2);
  EXPECT_EQ(q.Data().Fields(0).AsInteger(), 1);
  q.Data().Next();
  EXPECT_EQ(q.Data().Fields(0).AsInteger(), 2);

  q.SetSQL("SELECT count(*) AS c FROM odbc_samples WHERE name = :n");
  // The text with a quote, a semicolon and "--" goes as a parameter and matches row 2 exactly.
  q.SetString("n", "O'Brien; --");
  q.Open();
  EXPECT_EQ(q.Data().FieldByName("c").AsInteger(), 1);
}

TEST_F(OdbcPg, ACursorReadsForwardOneRowAtATime) {
  auto conn = std::make_shared<OdbcConnection>(PgDsn());
  // OpenCursor is static and takes the shared connection, so other queries on that connection can
  // run while the cursor lives.
  std::unique_ptr<OdbcCursor> cursor =
      OdbcConnection::OpenCursor(conn, "SELECT id, name, val FROM odbc_samples ORDER BY id");
  ASSERT_EQ(cursor->FieldCount(), 3);
  EXPECT_EQ(cursor->FieldName(1), "name");
  EXPECT_EQ(cursor->Kind(0), FieldKind::Integer);
  EXPECT_EQ(cursor->Kind(2), FieldKind::Float);
  EXPECT_TRUE(cursor->IsNull(0));  // no row before the first fetch
  std::string rows;
  while (cursor->Next()) {
    // Other statements run on the connection between two fetches.
    Query q(conn);
    q.SetSQL("SELECT 1");
    q.Open();
    for (int i = 0; i < cursor->FieldCount(); ++i)
      rows += (i ? "|" : "") + (cursor->IsNull(i) ? std::string("NULL") : std::string(cursor->Text(i)));
    rows += "\n";
  }
  EXPECT_EQ(rows, "1|Скважина 1|12.5\n2|O'Brien; --|NULL\n3|NULL|-0.25\n");
  // After the last row Next stays false and each field reads as NULL. Index 3 equals FieldCount,
  // so it throws.
  EXPECT_FALSE(cursor->Next());
  EXPECT_TRUE(cursor->IsNull(1));
  EXPECT_THROW(cursor->IsNull(3), Error);

  // A statement the source refuses fails at once, with the driver's text.
  try {
    // OpenCursor throws on its own, before any fetch, and the driver's message names the missing
    // table.
    OdbcConnection::OpenCursor(conn, "SELECT * FROM no_such_table");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_table"), std::string::npos) << e.what();
  }
}

TEST_F(OdbcPg, ReconnectsAfterClose) {
  auto conn = std::make_shared<OdbcConnection>(PgDsn());
  // The query that follows opens the closed connection again.
  conn->Open();
  conn->Close();
  EXPECT_FALSE(conn->Connected());
  Query q(conn);
  q.SetSQL("SELECT 1 AS one");
  q.Open();
  EXPECT_TRUE(conn->Connected());
  EXPECT_EQ(q.Data().FieldByName("one").AsInteger(), 1);
}

TEST_F(OdbcPg, WritesRunInATransactionThatCloseCommits) {
  PgExec("CREATE TABLE IF NOT EXISTS odbc_tx (v int)");
  // Counts through a separate connection, which sees only committed rows.
  auto count = [] { return test::Query(test::ConnInfo(test::FreshDatabase()), "SELECT count(*) FROM odbc_tx")[0][0]; };
  auto conn = std::make_shared<OdbcConnection>(PgDsn());
  Query q(conn);
  q.SetSQL("INSERT INTO odbc_tx VALUES (:v)");
  q.SetInt32("v", 1);
  // One row is inserted and the write leaves a transaction open, so the other connection still
  // counts 0.
  EXPECT_EQ(q.Execute(), 1);
  EXPECT_TRUE(conn->InTransaction());
  EXPECT_EQ(count(), "0");
  conn->Rollback();
  EXPECT_FALSE(conn->InTransaction());
  // This Execute opens a new transaction, and Commit makes its row visible: count 1.
  q.Execute();
  conn->Commit();
  EXPECT_EQ(count(), "1");
  q.Execute();
  conn->Close();  // the end action of ODBC sessions is commit
  EXPECT_EQ(count(), "2");
}

TEST_F(OdbcPg, ConnectionStringValuesWithSeparators) {
  // A password holding the connection string's own syntax still reaches the server intact.
  const std::string password = "a;b}c=d{e";
  // Created through a superuser connection; the role name is fixed, so each run drops and creates
  // it again.
  test::Exec(test::SuperConnInfo(test::FreshDatabase()),
             "DROP ROLE IF EXISTS lode_odbc_semi; CREATE ROLE lode_odbc_semi LOGIN PASSWORD 'a;b}c=d{e'");
  OdbcConnectParams p = PgDsn();
  p.user = "lode_odbc_semi";
  p.password = password;
  OdbcConnection conn(p);
  EXPECT_NO_THROW(conn.Open());
  // The part before the first ';' fails to log in, which shows the full password reached the
  // server rather than one cut at the separator.
  p.password = "a;b";
  EXPECT_THROW(OdbcConnection(p).Open(), Error);
}

TEST(Odbc, DataSourceNamesAreCheckedBeforeTheDriver) {
  // The whole message is compared, so every refused name gets the same text, before any driver is
  // asked.
  const std::string refusal =
      "invalid data source name: 1 to 32 characters without []{}(),;?*=!@\\ or control characters";
  // There is one case per rule: ';' with a key after it, braces, 33 characters, empty, a control
  // byte, a newline, '=', a backslash and '@'.
  for (const std::string& dsn : {std::string("lode_pg;DRIVER=/x"), std::string("{lode_pg}"), std::string(33, 'a'),
                                 std::string(), std::string("lode\x01pg"), std::string("lode_pg\n"),
                                 std::string("FILEDSN=x"), std::string("a\\b"), std::string("lode_pg@")}) {
    OdbcConnectParams p = PgDsn();
    p.dsn = dsn;
    try {
      OdbcConnection(p).Open();
      FAIL() << "connected to " << dsn;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), refusal) << dsn;
    }
  }
  // 32 characters pass the rule and reach the driver manager, which does not know the name.
  OdbcConnectParams p = PgDsn();
  p.dsn = std::string(32, 'a');
  try {
    OdbcConnection(p).Open();
    FAIL() << "connected to a missing DSN";
  } catch (const Error& e) {
    // IM002 is the ODBC driver manager's state for a data source name it does not know.
    EXPECT_NE(std::string(e.what()).find("IM002"), std::string::npos) << e.what();
  }
}

TEST(Odbc, BadSourcesFailWithDriverText) {
  OdbcConnectParams p = PgDsn();
  p.password = "wrong";
  try {
    OdbcConnection(p).Open();
    FAIL() << "connected with a wrong password";
  } catch (const Error& e) {
    // Finding "password" in the text shows that the driver's own message is passed on.
    EXPECT_NE(std::string(e.what()).find("password"), std::string::npos) << e.what();
  }
  // The password is still wrong, but the unknown name now fails at the driver manager first.
  p.dsn = "lode_no_such_dsn";
  try {
    OdbcConnection(p).Open();
    FAIL() << "connected to a missing DSN";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("IM002"), std::string::npos) << e.what();
  }
}

TEST(OdbcSqlite, UnrecognisedSourceStillListsAndReads) {
  {
    // Rows are written through the native SQLite connection to the file the ODBC data source uses,
    // and committed before ODBC reads them.
    auto file = std::make_shared<SqliteConnection>(test::OdbcConfig().sqliteFile);
    Query q(file);
    q.SetSQL(
        "CREATE TABLE IF NOT EXISTS holes (id INTEGER, name TEXT, depth REAL); DELETE FROM holes;"
        "INSERT INTO holes VALUES (1, 'Скв-1', 12.5), (2, NULL, NULL)");
    q.Execute();
    file->Commit();
  }
  OdbcConnectParams p;
  p.dsn = "lode_sqlite";
  auto conn = std::make_shared<OdbcConnection>(p);
  // Lowercased so the checks below ignore case. Naming neither PostgreSQL nor Oracle keeps this
  // source on the path for sources the layer does not recognise.
  const std::string info = Lower(conn->DriverInfoText());
  EXPECT_FALSE(info.empty());
  EXPECT_EQ(info.find("postgresql"), std::string::npos) << info;
  EXPECT_EQ(info.find("oracle"), std::string::npos) << info;
  std::vector<std::u16string> tables;
  conn->TableNames(tables);
  EXPECT_TRUE(Contains(tables, u"holes"));
  Query q(conn);
  q.SetSQL("SELECT * FROM holes WHERE id >= :min ORDER BY id");
  // Named parameters bind through this driver too; :min set to 1 lets both rows through.
  q.SetInt32("min", 1);
  q.Open();
  ASSERT_EQ(q.Data().RecordCount(), 2);
  EXPECT_EQ(q.Data().FieldByName("name").AsWString(), u"Скв-1");
  EXPECT_EQ(q.Data().FieldByName("depth").AsFloat(), 12.5);
  q.Data().Next();
  // Row 2's NULL name stays NULL through the SQLite driver.
  EXPECT_TRUE(q.Data().FieldByName("name").IsNull());
}

}  // namespace
}  // namespace lode::db
