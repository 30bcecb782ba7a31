// The table's check of a CSV importer against the test cluster: links, autoincrement,
// code columns and the defaults handed to the importer.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <tuple>
#include <string>
#include <vector>

#include "core/catalogue/systables.h"
#include "core/object/factories.h"
#include "core/object/tests/live_objects.h"
#include "core/sql/tests/test_connector.h"
#include "exchange/csv_import.h"
#include "lode/test/pg.h"
#include "tables/tests/test_helpers.h"
#include "tables/tests/test_tables.h"

namespace lode::engine {
namespace {

using outside::Exec;
using test::Arg;
using test::LastError;

// The fixed project ID whose row each test stores.
const GUID kProject = lode::MakeGuid("22222222-2222-2222-2222-222222222222");

// Empties the catalogue tables and drops every public table whose name starts with "geo_". The
// backslash makes LIKE match the underscore literally, and CASCADE takes dependent objects with
// each table.
constexpr char kClean[] =
    "DELETE FROM geocolumns; DELETE FROM geoparams; DELETE FROM geotables;"
    "DO $$DECLARE t record; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = 'public' AND "
    "tablename LIKE 'geo\\_%' LOOP EXECUTE 'DROP TABLE public.' || quote_ident(t.tablename) || ' CASCADE'; END LOOP; "
    "END$$;";

// Each test gets a cleaned database and a stored project. It also gets a table captioned "Samples"
// with a fresh database name, created in the database. The table has integer, double, bool,
// datetime and string columns n, d, b, t, s, plus an integer list column lith.
class TableImportCheck : public test::LiveObjects {
 protected:
  void SetUp() override {
    pg_ = ConnectTestConnector();
    LiveObjects::SetUp();
    Exec(kClean);
    ASSERT_EQ(test::StoreProjectRow(pg_.get(), kProject), S_OK);
    project_ = MakeObject<test::TTestProject>(kProject);
    // The caption "Samples" is what the refusal messages quote. The database name is asked of the
    // database so it is free.
    const catalogue::TTableData data =
        test::TableRecord(project_->Interface<IGeoInterface>(), kProject, lode::NewGuid(),
                          catalogue::NewFreeTableDBName(pg_.get(), ggTable), ggTable, u"Samples");
    ComPtr<IGeoTable> table;
    CreateTableObject(table.out(), pg_.get(), data);
    ASSERT_EQ(table.As<ISystemTableEditor>()->CreateDB(), S_OK) << LastError(table.get());
    table_ = table;
    auto editor = table.As<IGeoTableEditor>();
    for (auto [name, type, group] :
         std::vector<std::tuple<const char16_t*, TGeoTypeData, uint8_t>>{{u"n", gtdInteger, ggColumn},
                                                                         {u"d", gtdDouble, ggColumn},
                                                                         {u"b", gtdBool, ggColumn},
                                                                         {u"t", gtdDatetime, ggColumn},
                                                                         {u"s", gtdString, ggColumn},
                                                                         {u"lith", gtdInteger, ggColListValue}}) {
      ComPtr<IGeoColumnEditor> column;
      ASSERT_EQ(editor->NewColumn(Arg(std::u16string(u"C ") + name), Arg(name), type, group, column.out()), S_OK)
          << LastError(editor.get());
    }
  }
  void TearDown() override {
    // Releases the table and the project before the base class tears down.
    table_.reset();
    project_.reset();
    LiveObjects::TearDown();
  }

  // An importer of an existing file, its links given as (source, table column).
  ComPtr<ISystemCSVImport> Importer(std::vector<std::pair<const char*, const char*>> links, bool file = true) {
    // /dev/null stands for an existing file, so the check gets past the file name. Without file,
    // no name is set, which the "no file name" case needs.
    ComPtr<ICSVImport> i;
    EXPECT_EQ(CreateCSVImport(i.out()), S_OK);
    if (file) i->CSVFile(Arg(u"/dev/null"));
    for (auto [s, t] : links) i->SetColumnsName(Arg(Utf16(s)), Arg(Utf16(t)));
    return i.As<ISystemCSVImport>();
  }

  // Runs the table's ImportCheck and takes ownership of its text as UTF-8. msg is overwritten on
  // every call.
  HRESULT Check(ICSVImport* importer, std::string& msg) {
    LbStr text = nullptr;
    const HRESULT r = table_->ImportCheck(importer, &text);
    msg = lode::BStr::Adopt(text).utf8();
    return r;
  }

  ComPtr<TPostgreSQL> pg_;
  ComPtr<test::TTestProject> project_;
  ComPtr<IGeoTable> table_;
};

TEST_F(TableImportCheck, RefusalsNameTheirReason) {
  struct Case {
    const char* what;
    std::function<void(ISystemCSVImport*)> setUp;
    std::vector<std::pair<const char*, const char*>> links;
    bool file;
    HRESULT result;
    std::string msg, lastError;
  };
  // A linked column the table lacks is named as the link wrote it, in the table named as the
  // project names it: nothing of the data table.
  const std::vector<Case> cases = {
      {"a linked column the table lacks",
       nullptr,
       {{"a", "n"}, {"b", "NoPe"}},
       true,
       E_SEQUENCE_OPERATIONS,
       "In table \"Samples\" column \"NoPe\" not found.",
       // The message's own stop, then the format's.
       "TGeoTableEditor.CheckNonExistentFields: In table \"Samples\" column \"NoPe\" not found.. "
       "E_SEQUENCE_OPERATIONS."},
      {"a linked column the table lacks, linked twice",
       nullptr,
       {{"a", "n"}, {"b", "nope"}, {"c", "Nope"}},
       true,
       E_SEQUENCE_OPERATIONS,
       "In table \"Samples\" column \"Nope\" not found.",
       "TGeoTableEditor.CheckNonExistentFields: In table \"Samples\" column \"Nope\" not found.. "
       "E_SEQUENCE_OPERATIONS."},
      {"no file name",
       nullptr,
       {{"a", "n"}},
       false,
       S_FALSE,
       "file name is missing",
       "TCSVImport.Check: file name is missing. S_FALSE"},
      {"no link",
       nullptr,
       {},
       true,
       E_SEQUENCE_OPERATIONS,
       "Items count of GetColumns (0) <> GetSource(0)",
       "TCSVImport.Check: Items count of GetColumns (0) <> GetSource(0). E_SEQUENCE_OPERATIONS"},
      {"autoincrement not the ID column",
       [](ISystemCSVImport* i) { i->SetColumnAutoincrement(Arg(u"n")); },
       {{"a", "n"}},
       true,
       S_FALSE,
       "TGeoTableEditor.ImportCheck: field \"n\" is not a PrimaryKey. S_FALSE",
       "TGeoTableEditor.ImportCheck: field \"n\" is not a PrimaryKey. S_FALSE"},
      {"code column of kind 101",
       [](ISystemCSVImport* i) { i->SetColumnIsCode(Arg(u"s"), true); },
       {{"a", "s"}},
       true,
       E_SEQUENCE_OPERATIONS,
       "TGeoTableEditor.ImportCheck: wrong type column for code",
       "ERROR: TGeoTableEditor.ImportCheck: wrong type column for code, 101. E_SEQUENCE_OPERATIONS"},
      {"code column the table lacks",
       [](ISystemCSVImport* i) { i->SetColumnIsCode(Arg(u"kod"), true); },
       {{"a", "s"}},
       true,
       S_FALSE,
       "TGeoTableEditor.ImportCheck: column \"kod\" not found. S_FALSE",
       "TGeoTableEditor.ImportCheck: column \"kod\" not found. S_FALSE"},
  };
  // Each case builds a fresh importer, so no setting carries over from the case before.
  for (const Case& c : cases) {
    auto i = Importer(c.links, c.file);
    if (c.setUp) c.setUp(i.get());
    std::string msg;
    EXPECT_EQ(Check(i.get(), msg), c.result) << c.what;
    EXPECT_EQ(msg, c.msg) << c.what;
    // The importer's own check keeps its text on the importer.
    const std::string lastError =
        c.lastError.rfind("TCSVImport", 0) == 0 ? LastError(i.get()) : LastError(table_.get());
    EXPECT_EQ(lastError, c.lastError) << c.what;
  }
  std::string msg;
  // With no importer at all, the check fails on the interface query, with S_FALSE.
  EXPECT_EQ(Check(nullptr, msg), S_FALSE);
  EXPECT_EQ(msg, "ERROR: QueryInterface ISystemCSVImport");
}

TEST_F(TableImportCheck, AcceptedSettingsGetTheDefaultsOfTheirDefaultColumns) {
  // "S" is linked in upper case and comes out as "s" below, so table column names are lower-cased
  // too.
  auto i = Importer({{"A", "S"}, {"L", "lith"}});
  i->SetColumnAutoincrement(Arg(u"ID"));  // lower-cased by the importer: the ID column
  i->SetColumnIsCode(Arg(u"lith"), true);
  for (const char16_t* c : {u"n", u"d", u"b", u"t", u"s", u"id"}) i->SetColumnDefaultValue(Arg(c));
  // A stale value proves Check clears the message on success.
  std::string msg = "stale";
  EXPECT_EQ(Check(i.get(), msg), S_OK) << LastError(table_.get());
  EXPECT_EQ(msg, "");
  // Every default column gets a value (s is linked already and is refused, as specified).
  auto* core = static_cast<TCSVImport*>(i.get());
  std::vector<std::string> links, values;
  for (size_t k = 0; k < core->TableColumns.size(); ++k)
    links.push_back(Utf8(core->SourceColumns[k]) + ">" + Utf8(core->TableColumns[k]));
  for (const auto& v : core->DefaultValues) values.push_back(Utf8(v));
  // The default columns are appended after the links in the order given: id first, then n, d, b,
  // t. s is absent because it was already linked.
  EXPECT_EQ(links, (std::vector<std::string>{"A>s", "L>lith", "id>id", "n>n", "d>d", "b>b", "t>t"}));
  // One value for each appended column. The id, integer, double and bool get "0", and the datetime
  // gets a timestamp.
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[0], "0") << "id";
  EXPECT_EQ(values[1], "0");
  EXPECT_EQ(values[2], "0");
  EXPECT_EQ(values[3], "0");
  // The datetime default has the form "YYYY-MM-DD HH:MM:SS".
  EXPECT_TRUE(std::regex_match(values[4], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << values[4];
  // The refused default for s is logged on the importer, with the index of s among the links (0).
  EXPECT_EQ(LastError(i.get()),
            "TImport.SetColumnsNameDefaultValue. Trying to refresh default value for column s. Column index: 0. Exit");
}

}  // namespace
}  // namespace lode::engine
