// The ODBC importer in process, against psqlODBC on a database of the test cluster that
// holds only the source tables made here: what it stages, and what it refuses with
// nothing staged.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/geoarray/geoarray.h"
#include "core/iface/system.h"
#include "core/object/factories.h"
#include "core/object/tests/live_objects.h"
#include "core/sql/odbc.h"
#include "exchange/odbc_import.h"
#include "lode/bstr.h"
#include "lode/test/odbc.h"
#include "lode/test/pg.h"
#include "tables/tests/test_helpers.h"

namespace lode::engine {
namespace {

class OdbcImportPg : public test::LiveObjects {
 protected:
  // Holes mixes text, double, integer and numeric(6,2) values, including NULLs, quotes and
  // Cyrillic. ab gives the plainest two-column case. Скважины has only Cyrillic names. x holds one
  // row, counted after the loads to show that the source was not changed.
  static void SetUpTestSuite() {
    lode::test::OdbcConfig();
    const std::string db = lode::test::CreateDatabase("template0");
    const std::string user = lode::test::Server().user;
    lode::test::Exec(lode::test::SuperConnInfo(db),
                     "CREATE TABLE \"Holes\" (\"Name\" text, \"Depth\" double precision, \"KOD\" integer, "
                     "\"Grade\" numeric(6, 2));"
                     "INSERT INTO \"Holes\" VALUES ('BH-1', 5, 1, 1.5), ('BH-2', 12.5, NULL, NULL), "
                     "('O''Brien', 20, 3, 2.25), ('\"); DROP TABLE x; --', 11, 4, NULL), ('Скв-1', NULL, 5, 0.5);"
                     "CREATE TABLE ab (\"A\" text, \"B\" text); INSERT INTO ab VALUES ('1', '2'), ('3', '4');"
                     "CREATE TABLE \"Скважины\" (\"Имя\" text); INSERT INTO \"Скважины\" VALUES ('Ю-1');"
                     "CREATE TABLE x (v int); INSERT INTO x VALUES (1);"
                     "GRANT SELECT ON ALL TABLES IN SCHEMA public TO " +
                         user);
    dsn_ = new std::string(lode::test::OdbcPgSource(db));
    // Kept so the tests can query the source database directly over the superuser connection.
    db_ = new std::string(db);
  }

  // Each test gets its own TOdbc connected with the UTF-8 option, after the base fixture has set
  // up.
  void SetUp() override {
    LiveObjects::SetUp();
    odbc_ = MakeObject<TOdbc>();
    odbc_->SetConnectOption(u"UTF-8");
    std::u16string msg;
    const auto& s = lode::test::Server();
    ASSERT_EQ(odbc_->ConnectDB(Utf16(s.user), Utf16(s.password), u"", Utf16(*dsn_), msg), S_OK) << Utf8(msg);
  }
  // Teardown runs in reverse of SetUp: the connection is released before the base fixture tears
  // down.
  void TearDown() override {
    odbc_.reset();
    LiveObjects::TearDown();
  }

  // An empty table leaves TableName unset, which the "table name is missing" case relies on. The
  // result is cast to ISystemODBCImport to reach loading and the staged data.
  ComPtr<ISystemODBCImport> Importer(std::u16string_view table, std::u16string_view condition) {
    ComPtr<IODBCImport> i;
    EXPECT_EQ(CreateODBCImport(i.out(), odbc_.get()), S_OK);
    if (!table.empty()) i->TableName(test::Arg(table));
    i->SetSQLFilter(test::Arg(condition));
    return i.As<ISystemODBCImport>();
  }

  // "field|field;..." of the staged rows.
  static std::string Staged(ISystemODBCImport* i) {
    db::SqliteStatement* rows = i->GetDataSet();
    if (!rows) return "nothing staged";
    std::string out;
    while (rows->Next()) {
      std::string line;
      for (int k = 0; k < rows->FieldCount(); ++k)
        line += (k ? "|" : "") + (rows->IsNull(k) ? std::string("<null>") : std::string(rows->Text(k)));
      out += (out.empty() ? "" : ";") + line;
    }
    return out;
  }
  static std::string Header(ISystemODBCImport* i) { return Utf8(JoinStrings(i->GetTableHeader(), u"|")); }
  static std::string LastError(ISystemODBCImport* i) {
    lode::BStr text;
    i->GetLastError(text.out());
    return text.utf8();
  }

  static std::string* dsn_;
  static std::string* db_;
  ComPtr<TOdbc> odbc_;
};
std::string* OdbcImportPg::dsn_ = nullptr;
std::string* OdbcImportPg::db_ = nullptr;

// Each case stages every source field under the source's own column name, whatever the single link
// names.
TEST_F(OdbcImportPg, StagesEverySourceFieldUnderItsSourceName) {
  struct Case {
    std::u16string_view table, condition;
    std::u16string_view defaultColumn;  // declared without a value
    std::u16string_view defaultValue;  // and then given this one (none when empty)
    std::string header, rows;
    int32_t count;
  };
  const std::string holes = "Name|Depth|KOD|Grade";
  const Case cases[] = {
      // The links do not choose the staged fields.
      {u"ab", u"", u"", u"", "A|B", "1|2;3|4", 2},
      {u"Holes", u"", u"", u"", holes,
       "BH-1|5|1|1.50;BH-2|12.5|<null>|<null>;O'Brien|20|3|2.25;\"); DROP TABLE x; --|11|4|<null>;Скв-1|<null>|5|0.50",
       5},
      // The table as listed, whatever the letter case of the caller's name.
      {u"HOLES", u"( depth > 10 )", u"", u"", holes,
       "BH-2|12.5|<null>|<null>;O'Brien|20|3|2.25;\"); DROP TABLE x; --|11|4|<null>", 3},
      {u"Holes", u"( Name = \"O'Brien\" )", u"", u"", holes, "O'Brien|20|3|2.25", 1},
      {u"Holes", u"( KOD > 3 ) AND ( GRADE IS NULL )", u"", u"", holes, "\"); DROP TABLE x; --|11|4|<null>", 1},
      // A default column takes the text NULL in place of a source NULL too.
      {u"Holes", u"( Depth = 12.5 )", u"KOD", u"", holes, "BH-2|12.5|NULL|<null>", 1},
      // A default column: the text NULL without a value, the value once it has one.
      {u"Holes", u"( Depth < 6 )", u"KOD", u"", holes, "BH-1|5|NULL|1.50", 1},
      {u"Holes", u"( Depth < 6 )", u"kod", u"5", holes, "BH-1|5|5|1.50", 1},
      {u"Скважины", u"", u"", u"", "Имя", "Ю-1", 1},
  };
  // Case "( Depth < 6 )" with KOD as default column: BH-1's KOD of 1 stages as the text NULL. Once
  // the value 5 is set through the lower-case name kod, it stages as 5.
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.table) + " " + Utf8(c.condition));
    auto i = Importer(c.table, c.condition);
    i->SetColumnsName(test::Arg(u"Name"), test::Arg(u"borehole_name"));
    if (!c.defaultColumn.empty()) i->SetColumnDefaultValue(test::Arg(c.defaultColumn));
    if (!c.defaultValue.empty()) i->SetColumnsNameDefaultValue(u"kod", u"kod", c.defaultValue);
    ASSERT_EQ(i->LoadFromODBC(), S_OK) << LastError(i.get());
    EXPECT_EQ(Header(i.get()), c.header);
    EXPECT_EQ(Staged(i.get()), c.rows);
    // Two numbers are expected: the count from GetRowCount and the number of rows Staged printed.
    EXPECT_EQ(i->GetRowCount(), c.count);
  }
  // The source table is untouched.
  EXPECT_EQ(lode::test::Query(lode::test::SuperConnInfo(*db_), "SELECT count(*) FROM x")[0][0], "1");
}

// Bad conditions and unknown table names give E_EXCEPT. A missing table name gives S_FALSE. No
// links give E_SEQUENCE_OPERATIONS. Every refusal leaves no data set and a row count of -1.
TEST_F(OdbcImportPg, RefusalsStageNothing) {
  struct Case {
    std::u16string_view table, condition;
    bool link;
    HRESULT result;
    std::string error;
  };
  const Case cases[] = {
      {u"Holes", u"1=1; DROP TABLE x", true, E_EXCEPT, "TODBCImport.LoadFromODBC: "},
      {u"Holes", u"( Deep > 10 )", true, E_EXCEPT, "TODBCImport.LoadFromODBC: "},
      {u"Holes\"; DROP TABLE x; --", u"", true, E_EXCEPT,
       "TODBCImport.LoadFromODBC: table Holes\"; DROP TABLE x; -- is not in the source's table list"},
      {u"none", u"", true, E_EXCEPT, "TODBCImport.LoadFromODBC: table none is not in the source's table list"},
      {u"", u"", true, S_FALSE, "TODBCImport.Check: table name is missing, S_FALSE"},
      {u"Holes", u"", false, E_SEQUENCE_OPERATIONS,
       "TODBCImport.Check: items count 0 in GetColumns <> 0 in GetSource, E_SEQUENCE_OPERATIONS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.table) + " " + Utf8(c.condition));
    auto i = Importer(c.table, c.condition);
    if (c.link) i->SetColumnsName(test::Arg(u"Name"), test::Arg(u"borehole_name"));
    EXPECT_EQ(i->LoadFromODBC(), c.result);
    const std::string error = LastError(i.get());
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(Staged(i.get()), "nothing staged");
    EXPECT_EQ(i->GetRowCount(), -1);
  }
  EXPECT_EQ(lode::test::Query(lode::test::SuperConnInfo(*db_), "SELECT count(*) FROM x")[0][0], "1");

  // One load per importer.
  auto i = Importer(u"ab", u"");
  i->SetColumnsName(test::Arg(u"A"), test::Arg(u"a"));
  ASSERT_EQ(i->LoadFromODBC(), S_OK);
  EXPECT_EQ(i->LoadFromODBC(), E_EXCEPT);
  EXPECT_EQ(LastError(i.get()).substr(0, 26), "TODBCImport.LoadFromODBC: ");
}

TEST_F(OdbcImportPg, FloatingPointFieldsTakeTheDecimalSeparator) {
  ComPtr<IODBCImport> i;
  ASSERT_EQ(CreateODBCImport(i.out(), odbc_.get()), S_OK);
  // StagedValue is reached through the concrete class, which the interface does not expose.
  auto* core = dynamic_cast<TODBCImportCore*>(ComObject::FromInterface(i.get()));
  ASSERT_TRUE(core);
  // With the last argument true, the comma becomes a dot while DecimalSeparator keeps its default.
  // With false, the text passes unchanged. With the second argument true, there is no value at
  // all.
  EXPECT_EQ(core->StagedValue(0, false, "1,5", true), "1.5");
  EXPECT_EQ(core->StagedValue(0, false, "1,5", false), "1,5");
  EXPECT_EQ(core->StagedValue(0, true, "", true), std::nullopt);
  // Once the separator is set to a comma, "1,5" stays as it is.
  core->DecimalSeparator = ',';
  EXPECT_EQ(core->StagedValue(0, false, "1,5", true), "1,5");
}

}  // namespace
}  // namespace lode::engine
