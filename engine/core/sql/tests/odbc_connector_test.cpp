// The ODBC connector through the real driver manager: psqlODBC on the test cluster (a
// PostgreSQL source: tables listed, rows read) and the SQLite ODBC driver (a source of
// another kind: nothing listed).
#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/text.h"
#include "lode/db/sqlite_connection.h"
#include "core/sql/odbc.h"
#include "lode/test/odbc.h"
#include "lode/test/pg.h"

namespace lode::engine {
namespace {

namespace pgtest = lode::test;

std::string Text(const std::u16string& s) { return Utf8(s); }

// Builds the test ODBC configuration, then connects a fresh TOdbc to the data source name with the
// test server's user and password and an empty server, checking the result and that the preset msg
// comes back empty.
ComPtr<TOdbc> ConnectDsn(const char16_t* dsn, HRESULT expected = S_OK) {
  pgtest::OdbcConfig();
  const auto& s = pgtest::Server();
  auto odbc = MakeObject<TOdbc>();
  odbc->SetConnectOption(u"UTF-8");
  std::u16string msg = u"untouched";
  EXPECT_EQ(odbc->ConnectDB(Utf16(s.user), Utf16(s.password), u"", dsn, msg), expected);
  EXPECT_EQ(msg, u"");  // the ODBC dialect leaves Msg empty
  return odbc;
}

bool Contains(const TGeoArrayWidestring& names, std::u16string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(OdbcConnector, PostgreSqlSourceListsAndReadsTables) {
  // Rows 1 to 30 carry Cyrillic text and row 31 a quote, a semicolon and a comment marker, so both
  // must come back unchanged as data.
  pgtest::Exec(pgtest::ConnInfo(pgtest::FreshDatabase()),
               "CREATE TABLE odbc_rows (id integer, name text); "
               "INSERT INTO odbc_rows SELECT g, 'Проба ' || g FROM generate_series(1, 30) g; "
               "INSERT INTO odbc_rows VALUES (31, 'O''Brien; --');");
  auto odbc = ConnectDsn(u"lode_pg");
  EXPECT_EQ(odbc->ODBCType(), sql::odbc::Kind::PostgreSQL);
  ComPtr<IODBCQueryBuilder> listing = ComPtr<IQueryBuilder>(odbc.get()).As<IODBCQueryBuilder>();
  ASSERT_TRUE(listing);

  TGeoArrayWidestring names = {u"kept"};
  listing->GetTableNames(names);
  EXPECT_EQ(names.front(), u"kept");  // appended, not replaced
  EXPECT_TRUE(Contains(names, u"odbc_rows"));
  EXPECT_TRUE(Contains(names, u"geoprojects"));
  EXPECT_FALSE(Contains(names, u"pg_class"));  // no system tables

  TGeoArrayWidestring columns;
  listing->GetFieldNames(u"public.odbc_rows", columns);  // found on the second try
  EXPECT_EQ(columns, (TGeoArrayWidestring{u"id", u"name"}));

  odbc->Reset();
  odbc->SetTable(u"odbc_rows");
  // id > 25 ordered ascending with limit 4 yields ids 26 to 29, so the first row's name is Проба
  // 26; the column created as name is found under NAME.
  odbc->SetWhereA("id > 25");
  odbc->AddOrderBy(u"id", kOrderAscending);
  odbc->SetLimit(4);
  odbc->PrepareSelect();
  ASSERT_EQ(odbc->Open(), S_OK) << Text(odbc->GetLastError());
  EXPECT_EQ(odbc->RecordCount(), 4);
  EXPECT_EQ(odbc->FieldByNameA("NAME").AsWString(), u"Проба 26");
  odbc->Reset();
  odbc->SetTable(u"odbc_rows");
  odbc->SetWhereIntA("id", 31);
  // PrepareCount counts the selected rows into column C; the id 31 condition matches exactly one
  // row.
  odbc->PrepareCount();
  ASSERT_EQ(odbc->Open(), S_OK);
  EXPECT_EQ(odbc->FieldByNameA("C").AsInteger(), 1);
  odbc->Reset();
  odbc->SetTable(u"odbc_rows");
  odbc->SetWhereIntA("id", 31);
  odbc->PrepareSelect();
  ASSERT_EQ(odbc->Open(), S_OK);
  EXPECT_EQ(odbc->FieldByNameA("name").AsString(), "O'Brien; --");
}

TEST(OdbcConnector, SourceOfAnotherKindListsNothing) {
  {
    // The SQLite file is given a table so the source is not empty, yet nothing is listed for a
    // source of Unknown kind.
    auto file = std::make_shared<lode::db::SqliteConnection>(pgtest::OdbcConfig().sqliteFile);
    lode::db::Query create(file);
    create.SetSQL("CREATE TABLE IF NOT EXISTS samples (id integer, grade real)");
    create.Execute();
    file->Commit();
  }
  auto odbc = ConnectDsn(u"lode_sqlite");
  EXPECT_EQ(odbc->ODBCType(), sql::odbc::Kind::Unknown);
  TGeoArrayWidestring names;
  odbc->GetTableNames(names);
  EXPECT_TRUE(names.empty());
  odbc->SetPage(10, 5);
  // A source of Unknown kind pages with the base text, LIMIT n OFFSET m.
  EXPECT_EQ(Text(odbc->GetLimitSQL()), "LIMIT 5 OFFSET 10");
}

TEST(OdbcConnector, UnknownDataSourceFailsAtTheConnectStep) {
  // The failure surfaces as E_EXCEPT with an error text that names the connect step.
  auto odbc = ConnectDsn(u"lode_no_such_dsn", E_EXCEPT);
  const std::string error = Text(odbc->GetLastError());
  EXPECT_EQ(error.rfind("TOdbc.ConnectDB: except ", 0), 0u) << error;
  EXPECT_NE(error.find("at step try connect"), std::string::npos) << error;
}

TEST(OdbcConnector, ADataSourceNameThatComposesAConnectionIsRefusedAsAConnectFailure) {
  // Each name either reshapes the connection string with a separator, braces or a key, or is
  // empty; all fail at the connect step with the same fixed message.
  for (const char16_t* dsn : {u"lode_pg;DRIVER=/x", u"{lode_pg}", u"DSN=lode_pg", u""}) {
    auto odbc = ConnectDsn(dsn, E_EXCEPT);
    EXPECT_EQ(Text(odbc->GetLastError()),
              "TOdbc.ConnectDB: except invalid data source name: 1 to 32 characters without []{}(),;?*=!@\\ or "
              "control characters at step try connect")
        << Text(dsn);
  }
}

}  // namespace
}  // namespace lode::engine
