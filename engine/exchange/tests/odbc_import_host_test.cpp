// The table's ODBC import as a host sees it through the built library (dlopen), with two
// sessions as the server holds them: one of kind 3 on psqlODBC over a source database of
// the test cluster, which gives the importer, and one of kind 2 on the login's database,
// which gives the target table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lode/test/engine_host.h"
#include "lode/test/odbc.h"
#include "lodebase/exchange.h"

namespace {

using lode::Ref;
using lode::test::Arg;
using lode::test::Connect;
using lode::test::ConnectPg;
using lode::test::DBNameOf;
using lode::test::Exec;
using lode::test::FreshScalar;
using lode::test::LastError;
using lode::test::Lib;
using lode::test::Take;

class OdbcImportHost : public ::testing::Test {
 protected:
  // Holes repeats the stored BH-1, carries an apostrophe and a text of quotes and semicolons in
  // Note, and has a NULL depth. Empty has no rows. Nulls mixes NULL texts, an empty text and a
  // Boolean. Пробы has Cyrillic names, two of which differ only in letter case.
  static void SetUpTestSuite() {
    lode::test::OdbcConfig();
    const std::string db = lode::test::CreateDatabase("template0");
    lode::test::Exec(lode::test::SuperConnInfo(db),
                     "CREATE TABLE \"Holes\" (\"Name\" text, \"Depth\" double precision, \"Note\" text);"
                     "INSERT INTO \"Holes\" VALUES ('BH-1', 5, 'new'), ('BH-2', 12.5, 'O''Brien'), "
                     "('BH-3', NULL, '\"); DROP TABLE x; --');"
                     "CREATE TABLE \"Empty\" (\"Name\" text, \"Depth\" double precision, \"Note\" text);"
                     "CREATE TABLE \"Nulls\" (\"Name\" text, \"Depth\" double precision, \"Note\" text, "
                     "\"Cased\" boolean);"
                     "INSERT INTO \"Nulls\" VALUES ('BH-1', 9, NULL, NULL), ('BH-4', NULL, '', NULL), "
                     "('BH-5', 7, NULL, true);"
                     "CREATE TABLE \"Пробы\" (\"ИМЯ\" text, \"ГЛУБИНА\" double precision, \"проба\" text, "
                     "\"ПРОБА\" text);"
                     "INSERT INTO \"Пробы\" VALUES ('BH-6', 5, 'lower', 'upper'), ('BH-7', 42, 'lower', 'upper');"
                     "GRANT SELECT ON ALL TABLES IN SCHEMA public TO " +
                         lode::test::Server().user);
    dsn_ = new std::string(lode::test::OdbcPgSource(db));
  }

  // Runs before each test. It clears the engine tables, opens the target session (kind 2) and the
  // source session (kind 3 on the suite's data source), then builds a project with one borehole
  // table holding glub and note columns.
  void SetUp() override {
    lode::test::ClearEngineTables(/*technicalProjects=*/true);
    ASSERT_EQ(Lib().getConnector(session_.out()), S_OK);
    const auto c = ConnectPg(session_.get());
    ASSERT_EQ(c.result, S_OK) << c.msg;
    ASSERT_EQ(Lib().getConnector(source_.out()), S_OK);
    const auto& s = lode::test::Server();
    const auto o = Connect(source_.get(), kDBTypeODBC, s.user, s.password, "", *dsn_);
    ASSERT_EQ(o.result, S_OK) << o.msg << LastError(source_.get());

    ASSERT_EQ(session_->NewProject(Arg("Участок"), project_.out()), S_OK) << LastError(session_.get());
    ASSERT_EQ(project_->New(Arg("Скважины"), ggTableBorehole, holes_.out()), S_OK) << LastError(project_.get());
    auto editor = holes_.As<IGeoTableEditor>();
    Ref<IGeoColumnEditor> column;
    ASSERT_EQ(editor->NewColumn(Arg("Глубина"), Arg("glub"), gtdDouble, ggColumn, column.out()), S_OK);
    ASSERT_EQ(editor->NewColumn(Arg("Примечание"), Arg("note"), gtdString, ggColumn, column.out()), S_OK);
    // This single stored row is what imports collide with: a source row named BH-1 counts as a
    // duplicate of it.
    Exec("INSERT INTO " + DBNameOf(holes_.get()) + " (borehole_name, glub, note) VALUES ('BH-1', 1, 'old')");
  }

  // An importer as the server sets it up: source names that differ from the table's.
  Ref<IODBCImport> Importer(const std::string& table, const std::string& condition, uint8_t mode) {
    Ref<IODBCImport> i;
    EXPECT_EQ(source_->NewODBCImport(i.out()), S_OK) << LastError(source_.get());
    // When NewODBCImport fails, the failure is already recorded, and the empty reference goes back
    // without any setter being called on it.
    if (!i) return i;
    i->TableName(Arg(table));
    i->SetSQLFilter(Arg(condition));
    i->SetOnError(mode);
    i->SetColumnAutoincrement(Arg("id"));
    i->SetColumnsName(Arg(""), Arg("id"));
    i->SetColumnsName(Arg("Name"), Arg("borehole_name"));
    i->SetColumnsName(Arg("Depth"), Arg("glub"));
    i->SetColumnsName(Arg("Note"), Arg("note"));
    return i;
  }

  // Renders the stored rows as name/glub/note sorted by name, with "-" for NULL and " | " between
  // rows, so one string compares the whole table. With only the stored row, it reads "BH-1/1/old".
  std::string Holes() {
    return FreshScalar(
        "SELECT string_agg(borehole_name || '/' || coalesce(glub::text, '-') || '/' || "
        "coalesce(note, '-'), ' | ' ORDER BY borehole_name) FROM " +
        DBNameOf(holes_.get()));
  }

  static std::string* dsn_;
  Ref<IGeoConnectDB> session_, source_;
  Ref<IGeoProjectEditor> project_;
  Ref<IGeoTable> holes_;
};
std::string* OdbcImportHost::dsn_ = nullptr;

TEST_F(OdbcImportHost, ImportsASourceTableInEachMode) {
  struct Case {
    uint8_t mode;
    std::string condition;
    HRESULT result;
    std::string message, holes;
  };
  // The Note text must arrive verbatim in the stored row, quotes and semicolons included.
  const std::string drop = "\"); DROP TABLE x; --";
  // The cases share one table and run in order. Mode 1 meets BH-1 and stores nothing. Mode 3 with
  // the condition adds BH-2 (12.5) and BH-3 (NULL depth). Plain mode 3 then finds all three rows
  // already stored and changes nothing. Mode 2 finally replaces BH-1 with 5/new.
  for (const Case& c : std::vector<Case>{
           // A duplicate of a stored row stops the whole import.
           {1, "", E_SEQUENCE_OPERATIONS, "Incorrect data", "BH-1/1/old"},
           // Skipped; the condition selects the source rows by their listed column names.
           // The coordinates and length a borehole requires are not linked: said once rows go in.
           {3, "( DEPTH > 10 ) OR ( depth IS NULL )", S_OK, "Ok, Incorrect data",
            "BH-1/1/old | BH-2/12.5/O'Brien | BH-3/-/" + drop},
           {3, "", S_OK, "Duplicate data", "BH-1/1/old | BH-2/12.5/O'Brien | BH-3/-/" + drop},
           // Replaced.
           {2, "", S_OK, "Duplicate data", "BH-1/5/new | BH-2/12.5/O'Brien | BH-3/-/" + drop},
       }) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.condition);
    auto i = Importer("holes", c.condition, c.mode);
    LbStr msg = nullptr;
    // The check must pass with an empty message before each import is run.
    ASSERT_EQ(holes_->ODBCImportCheck(i.get(), &msg), S_OK) << Take(msg) << LastError(holes_.get());
    EXPECT_EQ(Take(msg), "");
    LbStr report = nullptr;
    // Both the table's and the importer's last errors are streamed, because a failure may be
    // recorded on either object.
    EXPECT_EQ(holes_->ODBCImport(i.get(), &report), c.result) << LastError(holes_.get()) << LastError(i.get());
    const std::string text = Take(report);
    // With exceptions turned off, malformed text parses to a discarded value instead of throwing,
    // so is_object fails and prints the raw report.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(json.is_object()) << text;
    EXPECT_EQ(json["message"], c.message) << text;
    EXPECT_EQ(Holes(), c.holes);
  }
}

// Adds a Boolean column, linked only for this test at the Importer call below.
TEST_F(OdbcImportHost, SourceNullsAreStoredAsNulls) {
  Ref<IGeoColumnEditor> column;
  ASSERT_EQ(holes_.As<IGeoTableEditor>()->NewColumn(Arg("Обсажена"), Arg("cased"), gtdBool, ggColumn, column.out()),
            S_OK);
  const std::string table = DBNameOf(holes_.get());
  // quote_literal makes an empty text show as '' and a NULL as NULL. cased::text is expected in
  // every row, since the Boolean column takes false rather than NULL.
  auto rows = [&] {
    return FreshScalar(
        "SELECT string_agg(concat_ws('/', borehole_name, coalesce(glub::text, 'NULL'), "
        "coalesce(quote_literal(note), 'NULL'), cased::text), ' | ' ORDER BY borehole_name) FROM " +
        table);
  };
  struct Case {
    uint8_t mode;
    std::string condition, rows;
  };
  // An empty text stays empty; NULL texts and numbers stay NULL, also where mode 2 replaces
  // the stored row; a Boolean column holds no NULL and takes false.
  const std::string added = " | BH-4/NULL/''/false | BH-5/7/NULL/true";
  // The table is reset at the start of each case, so the cases are independent. The mode 1
  // condition leaves out BH-1 (depth 9), so there is no duplicate to stop the import. Mode 3 skips
  // BH-1. Mode 2 overwrites it with 9, a NULL note and false.
  for (const Case& c : std::vector<Case>{
           {1, "( Depth IS NULL ) OR ( Depth < 8 )", "BH-1/1/'old'/false" + added},
           {3, "", "BH-1/1/'old'/false" + added},
           {2, "", "BH-1/9/NULL/false" + added},
       }) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.condition);
    Exec("DELETE FROM " + table + "; INSERT INTO " + table + " (borehole_name, glub, note) VALUES ('BH-1', 1, 'old')");
    auto i = Importer("Nulls", c.condition, c.mode);
    // Adds the Boolean link on top of those the Importer helper sets.
    i->SetColumnsName(Arg("Cased"), Arg("cased"));
    LbStr report = nullptr;
    EXPECT_EQ(holes_->ODBCImport(i.get(), &report), S_OK) << LastError(holes_.get()) << LastError(i.get());
    // Only frees the report; this test checks the stored rows, not the report text.
    Take(report);
    EXPECT_EQ(rows(), c.rows);
  }
}

// Source columns are found by the links' names in any letter case, Cyrillic included; a
// column of exactly the link's name comes first.
TEST_F(OdbcImportHost, LinksFindSourceColumnsInAnyLetterCase) {
  Ref<IODBCImport> i;
  ASSERT_EQ(source_->NewODBCImport(i.out()), S_OK) << LastError(source_.get());
  i->TableName(Arg("Пробы"));
  // The condition names the column in lower case while the source spells it in capitals. Only BH-7
  // (42) passes, so mode 1 meets no duplicate.
  i->SetSQLFilter(Arg("( глубина > 10 )"));
  i->SetOnError(1);
  i->SetColumnAutoincrement(Arg("id"));
  i->SetColumnsName(Arg(""), Arg("id"));
  i->SetColumnsName(Arg("имя"), Arg("borehole_name"));
  i->SetColumnsName(Arg("глубина"), Arg("glub"));
  // The source has both проба and ПРОБА. The exact match ПРОБА wins, so note receives "upper".
  i->SetColumnsName(Arg("ПРОБА"), Arg("note"));
  LbStr msg = nullptr;
  ASSERT_EQ(holes_->ODBCImportCheck(i.get(), &msg), S_OK) << Take(msg) << LastError(holes_.get());
  Take(msg);
  LbStr report = nullptr;
  EXPECT_EQ(holes_->ODBCImport(i.get(), &report), S_OK) << LastError(holes_.get()) << LastError(i.get());
  Take(report);
  EXPECT_EQ(Holes(), "BH-1/1/old | BH-7/42/upper");
}

// Each case runs in mode 3. When nothing is staged, from an empty table or from a condition that
// excludes every row, the result is E_EMPTY_LIST. A failed load gives S_FALSE and an importer
// error. The report stays empty and the table unchanged either way.
TEST_F(OdbcImportHost, LoadsThatStageNothingOrFailLeaveTheTableAsItWas) {
  struct Case {
    std::string table, condition;
    HRESULT result;
    std::string importerError;  // the start of it
  };
  for (const Case& c : std::vector<Case>{
           {"Empty", "", E_EMPTY_LIST, ""},
           {"Holes", "( Depth > 100 )", E_EMPTY_LIST, ""},
           {"Holes", "( Deep > 1 )", S_FALSE, "TODBCImport.LoadFromODBC: "},
           {"Holes", "1=1; DROP TABLE x", S_FALSE, "TODBCImport.LoadFromODBC: "},
           {"None", "", S_FALSE, "TODBCImport.LoadFromODBC: table None is not in the source's table list"},
       }) {
    SCOPED_TRACE(c.table + " " + c.condition);
    auto i = Importer(c.table, c.condition, 3);
    LbStr report = nullptr;
    EXPECT_EQ(holes_->ODBCImport(i.get(), &report), c.result) << LastError(i.get());
    EXPECT_EQ(Take(report), "");
    // Only the prefix is compared. An empty expected prefix matches any error, so the E_EMPTY_LIST
    // cases do not constrain the error text.
    EXPECT_EQ(LastError(i.get()).substr(0, c.importerError.size()), c.importerError);
    EXPECT_EQ(Holes(), "BH-1/1/old");
  }
}

TEST_F(OdbcImportHost, TheCheckRefusesWhatTheTableCannotTake) {
  LbStr msg = nullptr;
  // A null importer fails the interface query. The check reports that as S_FALSE through the
  // message.
  EXPECT_EQ(holes_->ODBCImportCheck(nullptr, &msg), S_FALSE);
  EXPECT_EQ(Take(msg), "TGeoTableEditor.ODBCImportCheck: QueryInterface ISystemODBCImport. S_FALSE");

  // The table as the project names it, the column as the link wrote it.
  auto i = Importer("Holes", "", 1);
  // Relinks Note to a column the table lacks. The message names the table by its project name,
  // Скважины, and the column as the link spells it.
  i->SetColumnsName(Arg("Note"), Arg("NoPe"));
  EXPECT_EQ(holes_->ODBCImportCheck(i.get(), &msg), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(Take(msg), "In table \"Скважины\" column \"NoPe\" not found.");
  EXPECT_EQ(LastError(holes_.get()),
            "TGeoTableEditor.ODBCCheckNonExistentFields: In table \"Скважины\" column \"NoPe\" not found.. "
            "E_SEQUENCE_OPERATIONS.");

  auto j = Importer("Holes", "", 1);
  // glub exists but is not a primary key, so it cannot serve as the autoincrement column.
  j->SetColumnAutoincrement(Arg("glub"));
  EXPECT_EQ(holes_->ODBCImportCheck(j.get(), &msg), S_FALSE);
  EXPECT_EQ(Take(msg), "TGeoTableEditor.ODBCImportCheck: \"glub\" is not a PrimaryKey. S_FALSE");

  // No table name is set. The check refuses with S_FALSE and records the same reason on the
  // importer as well.
  Ref<IODBCImport> unnamed;
  ASSERT_EQ(source_->NewODBCImport(unnamed.out()), S_OK);
  unnamed->SetColumnsName(Arg("Name"), Arg("borehole_name"));
  EXPECT_EQ(holes_->ODBCImportCheck(unnamed.get(), &msg), S_FALSE);
  EXPECT_EQ(Take(msg), "table name is missing");
  EXPECT_EQ(LastError(unnamed.get()), "TODBCImport.Check: table name is missing, S_FALSE");

  // A table read through ODBC takes no rows.
  Ref<IGeoTable> source;
  ASSERT_EQ(source_->GetTableByName(Arg("Holes"), source.out()), S_OK) << LastError(source_.get());
  LbStr report = nullptr;
  // The temporary reference from Importer lives until the end of the full expression, so the
  // pointer stays valid for the call. The ODBC-side table refuses the import, leaves the report
  // null and stores nothing.
  EXPECT_EQ(source->ODBCImport(Importer("Holes", "", 1).get(), &report), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(report, nullptr);
  EXPECT_EQ(Holes(), "BH-1/1/old");
}

}  // namespace
