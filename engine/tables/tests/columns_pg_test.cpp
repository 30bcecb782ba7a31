// The column model against the test cluster: column lists loaded from the catalogue view,
// stored texts, values, emptying columns, writing definitions and parameters, renaming,
// moving, reference-book items, and that loaded lists free everything they made.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/base/conventions.h"
#include "core/base/json_writer.h"
#include "core/catalogue/systables.h"
#include "core/sql/tests/test_connector.h"
#include "lode/test/pg.h"
#include "core/object/factories.h"
#include "tables/column_editor.h"
#include "tables/column_item.h"
#include "tables/params.h"
#include "core/object/tests/live_objects.h"
#include "tables/tests/test_helpers.h"
#include "tables/tests/test_tables.h"

namespace lode::engine {
namespace {

namespace pgtest = lode::test;
using test::Arg;
using test::Compact;
using test::LastError;

// Fixed GUIDs, so expected error texts can contain them literally, as in the DeleteByID message
// below.
const GUID kProject = lode::MakeGuid("11111111-1111-1111-1111-111111111111");
const GUID kTableId = lode::MakeGuid("22222222-2222-2222-2222-222222222222");
const GUID kOtherId = lode::MakeGuid("33333333-3333-3333-3333-333333333333");
const GUID kBookId = lode::MakeGuid("44444444-4444-4444-4444-444444444444");
// Physical table names. Group 11 is used for the two ordinary tables and group 13 for the book in
// SetUp.
constexpr char16_t kTable[] = u"GEO_11_40001";
constexpr char16_t kOther[] = u"GEO_11_40002";
constexpr char16_t kBook[] = u"GEO_13_40003";

// The lower-case text form used in every SQL literal and WHERE clause of these tests.
std::string Lower(const GUID& g) { return AsciiLower(GuidToClearString(g)); }
std::string Db() { return pgtest::ConnInfo(pgtest::FreshDatabase()); }
void Exec(const std::string& sql) { pgtest::Exec(Db(), sql); }

// The first column of every row, NULL as "<null>".
std::vector<std::string> Column(const std::string& sql) {
  std::vector<std::string> values;
  for (const auto& row : pgtest::Query(Db(), sql)) values.push_back(row.at(0) ? *row.at(0) : "<null>");
  return values;
}
// Gives the first column of the first row, or "<no row>" when the query returns nothing.
std::string Scalar(const std::string& sql) {
  const auto values = Column(sql);
  return values.empty() ? "<no row>" : values[0];
}

class ColumnsPg : public test::LiveObjects {
 protected:
  void SetUp() override {
    pg_ = ConnectTestConnector();  // before the count starts: it lives as long as the fixture
    LiveObjects::SetUp();
    // Empties the three catalogue tables, so each test starts with no table, column or parameter
    // rows.
    Exec("DELETE FROM geocolumns; DELETE FROM geoparams; DELETE FROM geotables;");
    for (const char16_t* table : {kTable, kOther, kBook}) pg_->DB_DropTable(table);  // absent at first
    // Each table gets a physical table and a GEOTABLES row. The row's GT_NAME is "T " plus the
    // physical name, for example "T GEO_11_40002", which later appears in caption refusals.
    for (const auto& [id, table, type] :
         {std::tuple{kTableId, kTable, 11}, std::tuple{kOtherId, kOther, 11}, std::tuple{kBookId, kBook, 13}}) {
      ASSERT_EQ(pg_->DB_CreateTable(table), S_OK) << Utf8(pg_->GetLastError());
      Exec("INSERT INTO geotables (gt_projectid, gt_id, gt_name, gt_type, gt_table) VALUES ('" + Lower(kProject) +
           "', '" + Lower(id) + "', 'T " + Utf8(std::u16string_view(table)) + "', " + std::to_string(type) + ", '" +
           Utf8(std::u16string_view(table)) + "')");
    }
  }
  // A column definition of kTable (of a project with a null table).
  std::unique_ptr<TGeoColumnData> Def(std::u16string dbName, int32_t group, TGeoTypeData type, int32_t position,
                                      const GUID& tableId = kTableId, std::u16string_view tableDBName = kTable) {
    auto d = std::make_unique<TGeoColumnData>();
    d->Init();
    // Captions are "Caption " plus the DBName, for example "Caption AU". Tests compare against
    // these defaults after a refusal.
    d->Name = u"Caption " + dbName;
    d->DBName = std::move(dbName);
    d->Group = group;
    d->TypeData = type;
    d->Position = position;
    d->ProjectID = kProject;
    d->TableID = tableId;
    d->TableDBName = tableDBName;
    // Only the ID and PID groups are system columns. The catalogue order GC_ISUSERCOL ASC puts
    // them ahead of the user columns.
    d->IsUserCol = group != ggColID && group != ggColPID;
    return d;
  }

  // Stores the definition with its physical column, its GC_ITEMS text and its parameters.
  void Store(const TGeoColumnData& d, const std::string& items = "", const std::string& params = "") {
    catalogue::ColumnRow row = ToColumnRow(d);
    // The items text is marked as present only when one is given.
    row.HasItems = !items.empty();
    row.ItemsJson = items;
    // User columns are inserted with InsertColumnRow and system columns with AddSystemColumn. The
    // stored row is then updated from the same record.
    ASSERT_EQ(d.IsUserCol ? catalogue::InsertColumnRow(pg_.get(), row) : catalogue::AddSystemColumn(pg_.get(), row),
              S_OK)
        << Utf8(d.DBName);
    ASSERT_EQ(catalogue::UpdateColumnRow(pg_.get(), row), S_OK);
    // A parameter row is written only for non-empty params, so tests that give none start with no
    // GEOPARAMS rows.
    if (!params.empty()) {
      ASSERT_EQ(catalogue::WriteParamsRow(pg_.get(), d.ID, params), S_OK);
    }
  }

  // The project column "AU" with a copy in kTable and one in kOther (IDs in copies); its ID.
  GUID StoreProjectColumnWithCopies(std::vector<GUID>& copies) {
    // The project column has a null TableID and an empty TableDBName. Its two copies sit at
    // position 3 of their tables and point to it through PID, and tests check that this position
    // survives writes.
    auto project = Def(u"AU", ggColumn, gtdDouble, 0, lode::kNullGuid, u"");
    Store(*project);
    for (const auto& [id, table] : {std::pair{kTableId, kTable}, std::pair{kOtherId, kOther}}) {
      auto copy = Def(u"AU", ggColumn, gtdDouble, 3, id, table);
      copy->PID = project->ID;
      Store(*copy);
      copies.push_back(copy->ID);
    }
    return project->ID;
  }

  // The table as the table factory makes it, without an owner unless one is given.
  ComPtr<TGeoTableEditor> Table(const GUID& id = kTableId, std::u16string_view dbName = kTable,
                                IGeoInterface* owner = nullptr) {
    return MakeObject<TGeoTableEditor>(pg_.get(), test::TableRecord(owner, kProject, id, dbName));
  }

  // The project's project columns, a list that owns them.
  ComPtr<TGeoColumns> ProjectColumns() {
    // The project GUID is passed for both of the first two arguments. OpenColumnRows with a null
    // table opens the project-level column rows, and the list loads from them, owned by itself.
    auto list = MakeObject<TGeoColumns>(kProject, kProject, u"GeoComponents", ggComponents, nullptr);
    StatementScope q = StatementScope::OnClone(pg_.get());
    EXPECT_EQ(test::OpenColumnRows(q.get(), kProject, lode::kNullGuid), S_OK);
    list->LoadFromDataSet(pg_.get(), q.get(), list->Interface<IGeoInterface>());
    return list;
  }

  static ComPtr<IGeoColumnEditor> Editor(IGeoColumns* list, std::u16string_view dbName) {
    ComPtr<IGeoColumn> column;
    // Lookup goes by DBName. A missing column fails the expectation but still returns what As
    // gives for an empty pointer.
    EXPECT_EQ(list->ColumnByName(Arg(dbName), column.out()), S_OK) << Utf8(dbName);
    return column.As<IGeoColumnEditor>();
  }

  static TGeoColumnData& Record(const ComPtr<IGeoColumnEditor>& editor) {
    return editor.As<ISystemColumnEditor>()->GetColumnData();
  }

  ComPtr<TPostgreSQL> pg_;
};

TEST_F(ColumnsPg, ATableLoadsItsCatalogueRows) {
  auto id = Def(u"ID", ggColID, gtdInteger, 0);
  auto pid = Def(u"PID", ggColPID, gtdInteger, 1);
  auto depth = Def(u"Depth", ggColumn, gtdDouble, 2);
  depth->Min = -1.5;
  depth->Default = u"0";
  auto rock = Def(u"Rock", ggColListValue, gtdInteger, 3);
  auto grade = Def(u"Grade", ggColCondition, gtdDouble, 4);
  grade->SetData(R"({"Condition":{"ColName":"au","Typmest":6,"Params":{"minb":0.5}}})");
  auto copy = Def(u"Copied", ggColumn, gtdInteger, 5);
  copy->PID = lode::NewGuid();
  // Stored out of order: the list follows the catalogue's ordering.
  Store(*grade);
  Store(*copy);
  Store(*rock, R"({"Count":2,"0":{"Name":"Песок","Num":1,"CodTO":"S","Color":3,"Formula":""},"1":{"Num":2}})");
  Store(*depth, "", R"({"Unique":true,"IsRequired":true,"Note":"x"})");
  Store(*pid);
  Store(*id);

  auto table = Table();
  // All six stored rows load, whatever order they were inserted in.
  ASSERT_EQ(table->Count(), 6);
  // Names are reported in lower case. Order follows the catalogue: the ID and PID system columns
  // first, then user columns by position 2 to 5.
  EXPECT_EQ(table->ColumnNames(), (TGeoArrayWidestring{u"id", u"pid", u"depth", u"rock", u"grade", u"copied"}));
  EXPECT_EQ(table->ColumnTypes(),
            (TArrayTypeData{gtdInteger, gtdInteger, gtdDouble, gtdInteger, gtdDouble, gtdInteger}));
  EXPECT_EQ(table->GetIDColumnIndex(), 0);
  EXPECT_EQ(table->GetPIDColumnIndex(), 1);

  ComPtr<IGeoColumn> column;
  // Lookup by name ignores case: "DEPTH" finds the column stored as "Depth".
  ASSERT_EQ(table->ColumnByName(Arg(u"DEPTH"), column.out()), S_OK);
  lode::BStr text;
  column->GetDBName(text.out());
  EXPECT_EQ(text.utf8(), "depth");
  // Unique and IsRequired come from the GEOPARAMS text stored for depth, not from the column row.
  EXPECT_TRUE(column->IsUnique());
  EXPECT_TRUE(column->IsRequired());
  EXPECT_TRUE(column->IsUserCol());
  double min = 0, max = 1;
  column->GetMinMax(&min, &max);
  EXPECT_EQ(min, -1.5);
  TGeoColumnData& record = column.As<ISystemColumnEditor>()->GetColumnData();
  EXPECT_EQ(record.TableDBName, kTable);
  EXPECT_EQ(record.ID, depth->ID);
  EXPECT_EQ(record.Default, u"0");
  EXPECT_EQ(Json::parse(record.ParamsJson), Json::parse(R"({"Unique":true,"IsRequired":true,"Note":"x"})"));

  // The rock column's items come from its GC_ITEMS text, which declares two items.
  ASSERT_EQ(table->ColumnByID(rock->ID, column.out()), S_OK);
  EXPECT_EQ(column->ItemsCount(), 2);
  ComPtr<IGeoColumnItem> item;
  // ItemsByNum searches by the item's Num, so 1 finds the item named "Песок" rather than the item
  // at index 1.
  ASSERT_EQ(column->ItemsByNum(1, item.out()), S_OK);
  item->GetItemName(text.out());
  EXPECT_EQ(text.utf8(), "Песок");
  // Index 4 is grade, whose condition and its minb parameter were parsed from the GC_DATA text set
  // with SetData.
  ASSERT_EQ(table->GetColumn(4, column.out()), S_OK);
  ComPtr<IGeoCondition> condition;
  ASSERT_EQ(column->GetCondition(condition.out()), S_OK);
  double minb = 0;
  EXPECT_EQ(condition->GetParam(Arg(u"minb"), &minb), S_OK);
  EXPECT_EQ(minb, 0.5);
  // Index 5 is the column given a non-null PID, which makes it count as a copy of a project
  // column.
  ASSERT_EQ(table->GetColumn(5, column.out()), S_OK);
  EXPECT_TRUE(column->IsCompColumn());

  // Indexes outside the list and unknown names answer S_FALSE and nothing.
  for (int32_t index : {-1, 6}) {
    // Starting from a non-null value shows that the call really writes nullptr.
    IGeoColumn* none = reinterpret_cast<IGeoColumn*>(1);
    EXPECT_EQ(table->GetColumn(index, &none), S_FALSE);
    EXPECT_EQ(none, nullptr);
  }
  EXPECT_EQ(table->ColumnByName(Arg(u"nothing"), column.out()), S_FALSE);
  // An unknown name leaves no error text, while an unknown ID, next, records one.
  EXPECT_EQ(LastError(table.get()), "");
  const GUID unknown = lode::MakeGuid("99999999-9999-9999-9999-999999999999");
  EXPECT_EQ(table->ColumnByID(unknown, column.out()), S_FALSE);
  EXPECT_EQ(LastError(table.get()),
            "TGeoListInterface.ItemByID. Item {99999999-9999-9999-9999-999999999999} not found. S_FALSE");

  // A query without rows leaves the list as it is.
  StatementScope q = StatementScope::OnClone(pg_.get());
  // kOther has no columns stored, so the query returns no rows and reloading leaves the six
  // columns in place.
  ASSERT_EQ(test::OpenColumnRows(q.get(), kProject, kOtherId), S_OK);
  table->LoadFromDataSet(pg_.get(), q.get(), table->Interface<IGeoInterface>());
  EXPECT_EQ(table->Count(), 6);
}

TEST_F(ColumnsPg, ProjectColumnsHaveNoTable) {
  auto project = Def(u"Au", ggColumn, gtdDouble, 0, lode::kNullGuid, u"");
  Store(*project);
  auto list = ProjectColumns();
  ASSERT_EQ(list->Count(), 1);
  // Project columns include no ID or PID column, so both indexes are -1.
  EXPECT_EQ(list->PIDIndex(), -1);
  EXPECT_EQ(list->IDIndex(), -1);
  auto editor = Editor(list.get(), u"au");
  EXPECT_TRUE(Record(editor).TableDBName.empty());
  EXPECT_TRUE(Record(editor).IsProjectColumn);
  ComPtr<IGeoTable> table;
  editor.As<ISystemColumnEditor>()->GetTable(table.out());
  EXPECT_FALSE(table);
  // A project column has no place among a table's columns.
  EXPECT_EQ(editor->SetPosition(3), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(editor.get()),
            "TGeoColumnEditor.SetPosition: the column belongs to no table. E_SEQUENCE_OPERATIONS");
  // A plain list writes, loads and removes nothing; SortBy only records.
  EXPECT_EQ(list->Delete(0), E_EXCEPT);
  EXPECT_EQ(LastError(list.get()), "TGeoColumns.Delete(0)");
  EXPECT_EQ(list->DeleteByID(kTableId), E_EXCEPT);
  EXPECT_EQ(LastError(list.get()), "TGeoColumns.DeleteByID({22222222-2222-2222-2222-222222222222})");
  EXPECT_EQ(list->Load(), S_FALSE);
  EXPECT_EQ(list->Count(), 1);
  // Index 2 selects GC_POSITION, and with true SortAscending reads false. An unknown index such as
  // 7 leaves the sort field empty.
  list->SortBy(2, true);
  EXPECT_EQ(list->SortField(), u"GC_POSITION");
  EXPECT_FALSE(list->SortAscending());
  list->SortBy(7, false);
  EXPECT_EQ(list->SortField(), u"");
}

// GC_DATA, GC_ITEMS and GPR_JSON are stored as written and read back unchanged.
TEST_F(ColumnsPg, StoredTextsRoundTripByteForByte) {
  // The text mixes Cyrillic, double and single quotes, a backslash and a newline. escaped is the
  // same text as it appears inside stored JSON.
  const std::u16string tricky = u"кварц \"Q\" 'x' \\ \nконец";
  const std::string escaped = R"(кварц \"Q\" 'x' \\ \nконец)";
  Store(*Def(u"Rock", ggColListValue, gtdInteger, 0));
  Store(*Def(u"Grade", ggColCondition, gtdDouble, 1));
  Json before;
  {
    auto table = Table();
    auto rock = Editor(table.get(), u"rock");
    ComPtr<IGeoColumnItem> item;
    // A new item with Num 7. Fields that are not set are stored with their defaults, Color 0 and
    // an empty Formula.
    ASSERT_EQ(rock->ItemNew(7, item.out()), S_OK);
    item->SetName(Arg(tricky));
    item->SetCodTO(Arg(u"O'Brien"));
    ComPtr<IGeoParams> params;
    ASSERT_EQ(rock->GetParams(params.out()), S_OK);
    params->SetString(Arg(u"Note"), Arg(tricky));
    auto grade = Editor(table.get(), u"grade");
    ComPtr<IGeoCondition> condition;
    ASSERT_EQ(grade->GetCondition(condition.out()), S_OK);
    condition->SetColName(Arg(tricky));
    condition->SetParam(Arg(u"cutoff"), 0.3);
    for (const auto& editor : {rock, grade}) {
      lode::BStr msg;
      EXPECT_EQ(editor->WriteDB(msg.out()), S_OK);
    }
    // The items JSON as written is kept so it can be compared with a fresh load.
    before = table->GetJsonObject(true)["Items"];
  }
  EXPECT_EQ(Scalar("SELECT gc_items FROM geocolumns WHERE gc_column = 'Rock'"),
            R"({"Count":1,"0":{"Name":")" + escaped + R"(","Num":7,"CodTO":"O'Brien","Color":0,"Formula":""}})");
  // The condition's Typmest was never set and is stored as -1.
  EXPECT_EQ(Scalar("SELECT gc_data FROM geocolumns WHERE gc_column = 'Grade'"),
            R"({"Condition":{"ColName":")" + escaped + R"(","Typmest":-1,"Params":{"cutoff":0.3}}})");
  // Parameter texts are stored indented by two spaces with a line break after each member, as the
  // other GPR_JSON checks also expect.
  EXPECT_EQ(Scalar("SELECT gpr_json FROM geoparams JOIN geocolumns ON gpr_id = gc_id WHERE gc_column = 'Rock'"),
            "{\n  \"Note\": \"" + escaped + "\"\n}");

  auto reloaded = Table();
  // Compact removes layout differences, so only content is compared.
  EXPECT_EQ(Compact(reloaded->GetJsonObject(true)["Items"]), Compact(before));
  lode::BStr text;
  ComPtr<IGeoColumnItem> item;
  ASSERT_EQ(Editor(reloaded.get(), u"rock")->Items(0, item.out()), S_OK);
  item->GetItemName(text.out());
  EXPECT_EQ(text.str(), tricky);
}

TEST_F(ColumnsPg, NonFiniteDoublesBecomeTheMarker) {
  auto value = Def(u"VAL", ggColumn, gtdDouble, 0);
  Store(*value);
  // The catalogue's own min and max are made non-finite as well.
  Exec("UPDATE geocolumns SET gc_min = 'NaN', gc_max = '-Infinity'");
  // Five rows: NaN, both infinities, one finite value and a NULL.
  Exec("INSERT INTO geo_11_40001 (val) VALUES ('NaN'), ('Infinity'), ('-Infinity'), (2.5), (NULL)");
  auto table = Table();
  auto editor = Editor(table.get(), u"val");
  auto system = editor.As<ISystemColumnEditor>();

  StatementScope q = StatementScope::OnClone(pg_.get());
  q->SetSelectFields(u"ID, VAL");
  q->SetTable(kTable);
  q->AddOrderBy(u"ID", kOrderAscending);
  q->PrepareSelect();
  ASSERT_EQ(q->Open(), S_OK);
  system->LoadValues(q.get());
  Json values;
  system->ValuesToJSON(values);
  // Every non-finite value and the NULL load as the marker -9999999.9. Only 2.5 is kept as stored.
  EXPECT_EQ(Compact(values), "[-9999999.9,-9999999.9,-9999999.9,2.5,-9999999.9]");
  EXPECT_EQ(editor->GetDataCount(), 5);
  EXPECT_EQ(system->AsFloat(3), 2.5);

  // A select without the column keeps the values.
  q.Next();
  // The next select lacks VAL, and loading from it keeps the five values loaded before.
  q->SetSelectFields(u"ID");
  q->SetTable(kTable);
  q->PrepareSelect();
  ASSERT_EQ(q->Open(), S_OK);
  system->LoadValues(q.get());
  EXPECT_EQ(editor->GetDataCount(), 5);

  const Json column = editor.As<ISystemGeoInterface>()->GetJsonObject(false)["Column"];
  // The non-finite catalogue min and max are also reported as the marker.
  EXPECT_EQ(Compact(column["Min"]), "-9999999.9");
  EXPECT_EQ(Compact(column["Max"]), "-9999999.9");
}

TEST_F(ColumnsPg, ClearDataBindsTheDefaultAsAValueOfTheColumnsType) {
  struct Case {
    const char16_t* dbName;
    TGeoTypeData type;
    const char16_t* defaultText;
    bool nullFlag;
    const char* initial;  // SQL literal of both rows before
    HRESULT result;
    std::vector<std::string> after;
  };
  // Each case gives the column's default text, its NOT NULL flag, the starting value of both rows,
  // and the expected result and values. A refused default leaves the rows unchanged. For example,
  // "1" and "T" become true for a boolean, and "NaN", an SQL fragment or a non-date text are
  // refused.
  const Case cases[] = {
      {u"B_NONE", gtdBool, u"", false, "true", S_OK, {"false", "false"}},
      {u"B_NULLFLAG", gtdBool, u"", true, "true", S_OK, {"false", "false"}},  // NOT NULL: false
      {u"B_ONE", gtdBool, u"1", false, "false", S_OK, {"true", "true"}},
      {u"B_WORD", gtdBool, u"T", false, "false", S_OK, {"true", "true"}},
      {u"S_QUOTE", gtdString, u"O'Brien\\", false, "'x'", S_OK, {"O'Brien\\", "O'Brien\\"}},
      {u"S_NONE", gtdString, u"", false, "'x'", S_OK, {"<null>", "<null>"}},
      {u"I_INJECT", gtdInteger, u"0; DROP TABLE x", false, "7", E_SEQUENCE_OPERATIONS, {"7", "7"}},
      {u"I_NULLFLAG", gtdInteger, u"", true, "7", S_OK, {"<null>", "<null>"}},
      {u"I_VALUE", gtdInteger, u" 42 ", false, "7", S_OK, {"42", "42"}},
      {u"D_VALUE", gtdDouble, u"2.5", false, "1", S_OK, {"2.5", "2.5"}},
      {u"D_WORD", gtdDouble, u"NaN", false, "1", E_SEQUENCE_OPERATIONS, {"1", "1"}},
      {u"T_VALUE",
       gtdDatetime,
       u"2024-05-01 12:30:00",
       false,
       "'2000-01-01'",
       S_OK,
       {"2024-05-01 12:30:00", "2024-05-01 12:30:00"}},
      {u"T_TEXT",
       gtdDatetime,
       u"tomorrow'",
       false,
       "'2000-01-01'",
       E_SEQUENCE_OPERATIONS,
       {"2000-01-01 00:00:00", "2000-01-01 00:00:00"}},
  };
  std::string columns, values;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto d = Def(cases[i].dbName, ggColumn, cases[i].type, static_cast<int32_t>(i));
    d->Default = cases[i].defaultText;
    d->NullFlag = cases[i].nullFlag;
    Store(*d);
    columns += (i ? "," : "") + Utf8(std::u16string_view(cases[i].dbName));
    values += (i ? "," : "") + std::string(cases[i].initial);
  }
  // Two identical rows, so every clear has to reach both rows.
  Exec("INSERT INTO geo_11_40001 (" + columns + ") VALUES (" + values + "), (" + values + ")");

  auto table = Table();
  for (const Case& c : cases) {
    const std::string name = Utf8(std::u16string_view(c.dbName));
    auto editor = Editor(table.get(), c.dbName);
    // ClearData sets every row of the column to its default, bound as a value of the column's
    // type.
    EXPECT_EQ(editor->ClearData(), c.result) << name;
    EXPECT_EQ(Column("SELECT " + name + "::text FROM geo_11_40001 ORDER BY id"), c.after) << name;
    if (c.result == E_SEQUENCE_OPERATIONS) {
      // A refusal names the column in lower case.
      EXPECT_NE(LastError(editor.get()).find(AsciiLower(name)), std::string::npos) << name;
    }
  }
  // Clearing changes values but removes no rows.
  EXPECT_EQ(Scalar("SELECT count(*) FROM geo_11_40001"), "2");

  // Names that would change the statement run nothing.
  for (const auto& [column, physical] : {std::pair{u"I_VALUE = 1; DROP TABLE geo_11_40002; --", kTable},
                                         std::pair{u"I_VALUE", u"geo_11_40001 SET i_value = 1; --"}}) {
    TGeoColumnData d;
    d.Init();
    d.DBName = column;
    d.TableDBName = physical;
    d.TableID = kTableId;
    d.Group = ggColumn;
    d.TypeData = gtdInteger;
    auto editor = NewColumnEditorObject(pg_.get(), nullptr, d);
    // Each editor is built directly from a record, and both names are refused with S_FALSE and an
    // error text containing "invalid".
    EXPECT_EQ(editor->ClearData(), S_FALSE) << Utf8(std::u16string_view(column));
    EXPECT_NE(LastError(editor.get()).find("invalid"), std::string::npos);
  }
  // i_value still holds 42 from the I_VALUE case, so neither crafted name updated it.
  EXPECT_EQ(Column("SELECT i_value::text FROM geo_11_40001 ORDER BY id"), (std::vector<std::string>{"42", "42"}));
  EXPECT_EQ(pg_->TableExists(kOther), S_OK);
}

TEST_F(ColumnsPg, ClearDataOfAProjectColumnEmptiesEveryCopy) {
  auto project = Def(u"PC", ggColumn, gtdInteger, 0, lode::kNullGuid, u"");
  // The default of 5 is what ClearData of the project column writes into every copy.
  project->Default = u"5";
  Store(*project);
  for (const auto& [id, table] : {std::pair{kTableId, kTable}, std::pair{kOtherId, kOther}}) {
    auto copy = Def(u"PC", ggColumn, gtdInteger, 0, id, table);
    copy->PID = project->ID;
    Store(*copy);
    Exec("INSERT INTO " + Utf8(std::u16string_view(table)) + " (pc) VALUES (1), (2)");
  }
  Exec("INSERT INTO geo_13_40003 DEFAULT VALUES");  // a table without a copy stays as it is
  auto list = ProjectColumns();
  // All four rows in the two copy tables become 5.
  EXPECT_EQ(Editor(list.get(), u"pc")->ClearData(), S_OK);
  EXPECT_EQ(Column("SELECT pc::text FROM geo_11_40001 UNION ALL SELECT pc::text FROM geo_11_40002"),
            (std::vector<std::string>{"5", "5", "5", "5"}));
}

TEST_F(ColumnsPg, WriteDBOfACopyWritesNothing) {
  auto copy = Def(u"CP", ggColumn, gtdInteger, 0);
  copy->PID = lode::NewGuid();
  copy->Formula = u"before";
  Store(*copy);
  auto table = Table();
  auto editor = Editor(table.get(), u"cp");
  editor->SetFormula(Arg(u"after"));
  editor->SetIsRequired(true);
  lode::BStr msg;
  // A copy refuses WriteDB with E_SYSTEM_ELEMENT. Its stored formula stays unchanged and no
  // parameter row is created.
  EXPECT_EQ(editor->WriteDB(msg.out()), E_SYSTEM_ELEMENT);
  EXPECT_EQ(Scalar("SELECT gc_formula FROM geocolumns"), "before");
  EXPECT_EQ(Scalar("SELECT count(*) FROM geoparams"), "0");
}

TEST_F(ColumnsPg, AProjectColumnsChangeReachesItsCopies) {
  std::vector<GUID> copies;
  const GUID project = StoreProjectColumnWithCopies(copies);
  auto list = ProjectColumns();
  auto editor = Editor(list.get(), u"au");
  ASSERT_EQ(editor->SetName(Arg(u"Золото")), S_OK);
  editor->SetFormula(Arg(u"x*2"));
  editor->SetUnique(true);
  lode::BStr msg;
  // The write succeeds with an empty message.
  ASSERT_EQ(editor->WriteDB(msg.out()), S_OK);
  EXPECT_TRUE(msg.empty());
  const std::string params = "{\n  \"Unique\": true\n}";
  EXPECT_EQ(Scalar("SELECT gpr_json FROM geoparams WHERE gpr_id = '" + Lower(project) + "'"), params);
  for (const GUID& copy : copies) {
    const std::string where = " WHERE gc_id = '" + Lower(copy) + "'";
    // Each copy takes the new caption and formula but keeps its own position 3.
    EXPECT_EQ(Scalar("SELECT gc_name || ' ' || gc_formula || ' ' || gc_position FROM geocolumns" + where),
              "Золото x*2 3");
    // Each copy gets the same parameter text as the project column.
    EXPECT_EQ(Scalar("SELECT gpr_json FROM geoparams WHERE gpr_id = '" + Lower(copy) + "'"), params);
  }
}

// The project column's row is written first; when its copies cannot be, it is not either.
TEST_F(ColumnsPg, AProjectColumnsChangeThatFailsHalfwayWritesNothing) {
  outside::BoundedLockWaits waits;
  // pg_ is connected again after waits is created.
  pg_ = ConnectTestConnector();
  std::vector<GUID> copies;
  StoreProjectColumnWithCopies(copies);
  auto list = ProjectColumns();
  auto editor = Editor(list.get(), u"au");
  ASSERT_EQ(editor->SetName(Arg(u"Золото")), S_OK);
  editor->SetUnique(true);
  const std::string names = "SELECT string_agg(gc_name, ',' ORDER BY gc_position) FROM geocolumns";
  {
    // Holds a lock on the second copy's row until the end of this block, so writing that copy runs
    // into the lock.
    outside::LockHolder lock = outside::LockHolder::Rows("geocolumns", "gc_id = '" + Lower(copies[1]) + "'");
    lode::BStr msg;
    // The write fails with E_EXCEPT, and the error text contains "lock timeout".
    EXPECT_EQ(editor->WriteDB(msg.out()), E_EXCEPT);
    EXPECT_NE(LastError(editor.get()).find("lock timeout"), std::string::npos) << LastError(editor.get());
  }
  // All three captions are unchanged, so the project column's row, written first, was not kept
  // either.
  EXPECT_EQ(Scalar(names), "Caption AU,Caption AU,Caption AU");
  EXPECT_EQ(Scalar("SELECT count(*) FROM geoparams"), "0");

  lode::BStr msg;
  // With the lock released, the same editor writes successfully: three captions, and three
  // parameter rows for the project column and its two copies.
  EXPECT_EQ(editor->WriteDB(msg.out()), S_OK) << LastError(editor.get());
  EXPECT_EQ(Scalar(names), "Золото,Золото,Золото");
  EXPECT_EQ(Scalar("SELECT count(*) FROM geoparams"), "3");
}

TEST_F(ColumnsPg, ParametersAreWrittenAsOneRowAndReadOnce) {
  auto column = Def(u"P", ggColumn, gtdInteger, 0);
  Store(*column);
  auto table = Table();
  auto editor = Editor(table.get(), u"p");
  ComPtr<IGeoParams> params;
  ASSERT_EQ(editor->GetParams(params.out()), S_OK);
  auto system = params.As<ISysParams>();
  const std::string where = " FROM geoparams WHERE gpr_id = '" + Lower(column->ID) + "'";

  params->SetInteger(Arg(u"n"), 1);
  std::u16string msg;
  EXPECT_EQ(system->WriteDB(pg_.get(), msg), S_OK);
  params->SetInteger(Arg(u"n"), 2);
  EXPECT_EQ(system->WriteDB(pg_.get(), msg), S_OK);
  // Two writes leave a single row holding the later value.
  EXPECT_EQ(Scalar("SELECT count(*)" + where), "1");
  EXPECT_EQ(Scalar("SELECT gpr_json" + where), "{\n  \"n\": 2\n}");

  ASSERT_EQ(params->SetJson(Arg(u"{}")), S_OK);  // nothing to store: the stored row stays
  EXPECT_EQ(system->WriteDB(pg_.get(), msg), S_OK);
  EXPECT_EQ(Scalar("SELECT gpr_json" + where), "{\n  \"n\": 2\n}");

  // Read once unless forced.
  EXPECT_EQ(system->SelectDB(pg_.get(), msg, false), S_OK);
  int32_t n = 0;
  EXPECT_EQ(params->GetInteger(Arg(u"n"), &n), S_OK);
  EXPECT_EQ(n, 2);
  // A change made outside the editor is not seen by an unforced SelectDB, because the parameters
  // were already read.
  Exec("UPDATE geoparams SET gpr_json = '{\"n\": 3}'");
  EXPECT_EQ(system->SelectDB(pg_.get(), msg, false), S_OK);
  params->GetInteger(Arg(u"n"), &n);
  EXPECT_EQ(n, 2);
  // Forcing the read picks up the stored 3.
  EXPECT_EQ(system->SelectDB(pg_.get(), msg, true), S_OK);
  params->GetInteger(Arg(u"n"), &n);
  EXPECT_EQ(n, 3);

  EXPECT_EQ(system->DeleteDB(pg_.get(), msg), S_OK);
  EXPECT_EQ(Scalar("SELECT count(*)" + where), "0");
  // A row written directly is removed by DeleteParamsByID.
  ASSERT_EQ(catalogue::WriteParamsRow(pg_.get(), column->ID, "{}"), S_OK);
  EXPECT_EQ(DeleteParamsByID(pg_.get(), column->ID), S_OK);
  EXPECT_EQ(Scalar("SELECT count(*)" + where), "0");
}

TEST_F(ColumnsPg, RenamingChecksCaptionsOnAClone) {
  Store(*Def(u"A", ggColumn, gtdInteger, 0));
  auto taken = Def(u"B", ggColumn, gtdInteger, 1);
  taken->Name = u"O'Taken";
  Store(*taken);
  Store(*Def(u"C", ggColumn, gtdInteger, 0, kOtherId, kOther));
  auto table = Table();
  auto editor = Editor(table.get(), u"a");

  // The session's connector has a statement prepared: the check must not touch it.
  pg_->Reset();
  pg_->SetTable(u"GEOTABLES");
  pg_->SetWhereA("GT_TABLE=:GT_TABLE");
  pg_->PrepareSelect();
  pg_->ParamByNameW("GT_TABLE", kOther);
  // The column's own current caption does not clash.
  EXPECT_EQ(editor->SetName(Arg(u"Caption A")), S_OK);  // its own caption is no clash
  // B's caption does clash, and the message names column B.
  EXPECT_EQ(editor->SetName(Arg(u"O'Taken")), E_DUPLICATE_NAME);
  EXPECT_EQ(LastError(editor.get()),
            "TGeoColumnEditor.SetName: column B has the display name \"O'Taken\". E_DUPLICATE_NAME");
  // Captions of another table's columns are allowed.
  EXPECT_EQ(editor->SetName(Arg(u"Caption C")), S_OK);  // a caption of another table
  EXPECT_EQ(Record(editor).Name, u"Caption C");
  // The statement prepared on the session connector still opens with its bound parameter and finds
  // kOther's one GEOTABLES row.
  ASSERT_EQ(pg_->Open(), S_OK);
  ASSERT_EQ(pg_->RecordCount(), 1);
  pg_->Close();
  // Renaming writes nothing until WriteDB.
  EXPECT_EQ(Scalar("SELECT gc_name FROM geocolumns WHERE gc_column = 'A'"), "Caption A");
}

// A project column's new caption follows the rule of a new project column: refused when
// another project column has it (letters a-z in any case) or a column of one of the tables
// holding its copies has it, naming that column (and its table); its copies' own caption is
// no clash.
TEST_F(ColumnsPg, AProjectColumnsCaptionMeetsTheProjectsColumnsAndItsCopiesTables) {
  std::vector<GUID> copies;
  StoreProjectColumnWithCopies(copies);
  // A second project column, with the caption "Cu".
  auto cu = Def(u"CU", ggColumn, gtdDouble, 1, lode::kNullGuid, u"");
  cu->Name = u"Cu";
  Store(*cu);
  auto gold = Def(u"X", ggColumn, gtdDouble, 0, kOtherId, kOther);
  gold->Name = u"Gold";
  Store(*gold);
  Store(*Def(u"Y", ggColumn, gtdDouble, 1, kOtherId, kOther));
  auto list = ProjectColumns();
  auto editor = Editor(list.get(), u"au");
  const struct {
    std::u16string_view caption;
    const char* refusal;
  } cases[] = {
      {u"Gold", "column X in table T GEO_11_40002 has the display name \"Gold\""},
      {u"cU", "project column CU has the display name \"Cu\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.caption));
    EXPECT_EQ(editor->SetName(Arg(c.caption)), E_DUPLICATE_NAME);
    EXPECT_EQ(LastError(editor.get()), std::string("TGeoColumnEditor.SetName: ") + c.refusal + ". E_DUPLICATE_NAME");
    // After each refusal the editor keeps its earlier caption.
    EXPECT_EQ(Record(editor).Name, u"Caption AU");
  }
  EXPECT_EQ(editor->SetName(Arg(u"Caption AU")), S_OK);
  EXPECT_EQ(editor->SetName(Arg(u"Caption Y ")), S_OK);  // as written: another caption
}

// A caption is checked again when it is written, under the locks a new column takes: one
// another session gave to a column of the table (or of a copy's table) since SetName is
// refused naming it, nothing is written, and the column keeps its stored caption. An
// unchanged caption is not checked again, so a table that holds two columns of one caption
// from before still takes their other changes.
TEST_F(ColumnsPg, ACaptionTakenMeanwhileIsRefusedWhenWritten) {
  Store(*Def(u"A", ggColumn, gtdInteger, 0));
  Store(*Def(u"B", ggColumn, gtdInteger, 1));
  auto table = Table();
  auto editor = Editor(table.get(), u"a");
  ASSERT_EQ(editor->SetName(Arg(u"Free")), S_OK);
  editor->SetFormula(Arg(u"changed"));
  // A direct update plays the other session, giving B the caption A is about to take.
  Exec("UPDATE geocolumns SET gc_name = 'Free' WHERE gc_column = 'B'");
  lode::BStr msg;
  EXPECT_EQ(editor->WriteDB(msg.out()), E_DUPLICATE_NAME);
  const std::string refusal = "TGeoColumnEditor.WriteDB: column B has the display name \"Free\". E_DUPLICATE_NAME";
  EXPECT_EQ(msg.utf8(), refusal);
  EXPECT_EQ(LastError(editor.get()), refusal);
  // Nothing is written: A keeps its stored caption and its formula stays empty, shown as an empty
  // text by coalesce.
  EXPECT_EQ(Scalar("SELECT gc_name || ':' || coalesce(gc_formula, '') FROM geocolumns WHERE gc_column = 'A'"),
            "Caption A:");
  // The editor's record goes back to the stored caption "Caption A".
  EXPECT_EQ(Record(editor).Name, u"Caption A");

  // B now shares A's stored caption. A's caption is unchanged, so it is not checked, and the
  // pending formula change is written.
  Exec("UPDATE geocolumns SET gc_name = 'Caption A' WHERE gc_column = 'B'");
  EXPECT_EQ(editor->WriteDB(msg.out()), S_OK) << LastError(editor.get());
  EXPECT_EQ(Scalar("SELECT gc_formula FROM geocolumns WHERE gc_column = 'A'"), "changed");

  // A project column: the caption given meanwhile in one of its copies' tables.
  std::vector<GUID> copies;
  StoreProjectColumnWithCopies(copies);
  Store(*Def(u"X", ggColumn, gtdDouble, 0, kOtherId, kOther));
  auto list = ProjectColumns();
  auto project = Editor(list.get(), u"au");
  ASSERT_EQ(project->SetName(Arg(u"Silver")), S_OK);
  // The clash is made in kOther, which holds one of the project column's copies.
  Exec("UPDATE geocolumns SET gc_name = 'Silver' WHERE gc_column = 'X'");
  EXPECT_EQ(project->WriteDB(msg.out()), E_DUPLICATE_NAME);
  EXPECT_EQ(msg.utf8(),
            "TGeoColumnEditor.WriteDB: column X in table T GEO_11_40002 has the display name \"Silver\". "
            "E_DUPLICATE_NAME");
  // NULLS FIRST lists the project column's row, with its null table, ahead of its copies. None of
  // the three changed.
  EXPECT_EQ(Scalar("SELECT string_agg(gc_name, ',' ORDER BY gc_tableid NULLS FIRST) FROM geocolumns WHERE gc_column "
                   "= 'AU'"),
            "Caption AU,Caption AU,Caption AU");
  EXPECT_EQ(Record(project).Name, u"Caption AU");
  ASSERT_EQ(project->SetName(Arg(u"Platinum")), S_OK);
  // A caption that no column holds is written to the project column and both copies.
  EXPECT_EQ(project->WriteDB(msg.out()), S_OK) << LastError(project.get());
  EXPECT_EQ(Scalar("SELECT string_agg(gc_name, ',') FROM geocolumns WHERE gc_column = 'AU'"),
            "Platinum,Platinum,Platinum");
}

TEST_F(ColumnsPg, MovingAColumnKeepsPositionsDense) {
  Store(*Def(u"ID", ggColID, gtdInteger, 0));
  Store(*Def(u"PID", ggColPID, gtdInteger, 1));
  // A, B and C are stored at positions 2, 3 and 4, after ID at 0 and PID at 1.
  for (const char16_t* name : {u"A", u"B", u"C"}) Store(*Def(name, ggColumn, gtdInteger, 2 + (name[0] - u'A')));
  // kOther has no ID or PID column. Its X and Y are stored at 1 and 2.
  Store(*Def(u"X", ggColumn, gtdInteger, 1, kOtherId, kOther));
  Store(*Def(u"Y", ggColumn, gtdInteger, 2, kOtherId, kOther));
  const std::string order = "SELECT string_agg(gc_column || gc_position, ' ' ORDER BY gc_position) FROM geocolumns ";
  struct Case {
    GUID table;
    const char16_t* tableName;
    const char16_t* column;
    int32_t position;
    HRESULT result;
    std::string after;
  };
  // The cases run in order on the same rows, so each expected order starts from the one before it.
  const Case cases[] = {
      {kTableId, kTable, u"C", 0, S_OK, "ID0 PID1 C2 A3 B4"},  // not before ID and PID
      {kTableId, kTable, u"C", 999, S_OK, "ID0 PID1 A2 B3 C4"},  // not beyond the last
      {kTableId, kTable, u"C", 4, S_FALSE, "ID0 PID1 A2 B3 C4"},  // already there
      {kTableId, kTable, u"PID", 3, E_SYSTEM_ELEMENT, "ID0 PID1 A2 B3 C4"},
      {kTableId, kTable, u"B", 2, S_OK, "ID0 PID1 B2 A3 C4"},
      // Without a PID column the lowest place is 1; the stored 1, 2 become dense.
      {kOtherId, kOther, u"Y", 0, S_OK, "X0 Y1"},
  };
  for (const Case& c : cases) {
    auto table = Table(c.table, c.tableName);
    auto editor = Editor(table.get(), c.column);
    EXPECT_EQ(editor->SetPosition(c.position), c.result) << Utf8(std::u16string_view(c.column)) << c.position;
    EXPECT_EQ(Scalar(order + "WHERE gc_tableid = '" + Lower(c.table) + "'"), c.after);
  }
}

TEST_F(ColumnsPg, ABookColumnListsTheRowsOfItsBook) {
  // The book gets five columns of different types. Their keys appear in the items JSON with only
  // the first letter capitalized, for example NAME becomes Name and at becomes At.
  for (const auto& [name, type] :
       {std::pair{u"NAME", gtdString}, std::pair{u"Code", gtdInteger}, std::pair{u"flag", gtdBool},
        std::pair{u"ratio", gtdDouble}, std::pair{u"at", gtdDatetime}})
    Store(*Def(name, ggColumn, type, 1, kBookId, kBook));
  Exec(
      "INSERT INTO geo_13_40003 (name, code, flag, ratio, at) VALUES ('Кварц', 5, true, 0.5, "
      "'2024-05-01 12:30:00'), ('O''Brien', NULL, false, 2, '1970-01-02')");
  auto book = Def(u"Mineral", ggColBookValues, gtdInteger, 0);
  // The column's parameters point at the book through the text form of kBookId.
  Store(*book, "", "{\"Associated\":\"" + GuidToClearString(kBookId) + "\"}");
  auto noBook = Def(u"Nothing", ggColBookValues, gtdInteger, 1);
  Store(*noBook);

  // The table gets a test project as its owner.
  auto project = MakeObject<test::TTestProject>(kProject);
  auto table = Table(kTableId, kTable, project->Interface<IGeoInterface>());
  auto editor = Editor(table.get(), u"mineral");
  const Json j = editor.As<ISystemGeoInterface>()->GetJsonObject(false);
  // Items are listed with IDs 1 and 2. A NULL Code appears as 0, and datetimes appear as seconds
  // since 1970-01-01, so 1970-01-02 gives 86400.
  EXPECT_EQ(Compact(j["Column"]["Items"]),
            R"([{"ID":1,"Name":"Кварц","Code":5,"Flag":true,"Ratio":0.5,"At":1714566600},)"
            R"({"ID":2,"Name":"O'Brien","Code":0,"Flag":false,"Ratio":2.0,"At":86400}])");
  EXPECT_EQ(Compact(j["Params"]), R"({"Associated":"44444444-4444-4444-4444-444444444444"})");
  GUID id;
  EXPECT_EQ(editor->GetAssociatedTableID(&id), S_OK);
  EXPECT_EQ(id, kBookId);

  const Json none = Editor(table.get(), u"nothing").As<ISystemGeoInterface>()->GetJsonObject(false);
  EXPECT_EQ(Compact(none["Column"]["Items"]), "[]");
  // A book column without parameters lists no items, and its Associated value is empty.
  EXPECT_EQ(Compact(none["Params"]), R"({"Associated":""})");

  // The book is found in the catalogue and opened by the table factory in the column's
  // project, as the book kind.
  ComPtr<IGeoBook> bookTable;
  ASSERT_EQ(editor->GetAssociatedTable(bookTable.out()), S_OK) << LastError(editor.get());
  GUID bookId;
  bookTable->GetID(&bookId);
  EXPECT_EQ(bookId, kBookId);
  auto unknown = Editor(table.get(), u"nothing");
  // An ID with no catalogue row gives S_FALSE and no table, and the message names that ID.
  unknown->SetAssociatedTableID(lode::MakeGuid("99999999-9999-9999-9999-999999999999"));
  EXPECT_EQ(unknown->GetAssociatedTable(bookTable.out()), S_FALSE);
  EXPECT_FALSE(bookTable);
  EXPECT_EQ(LastError(unknown.get()),
            "TGeoColumnEditor.GetAssociatedTable. Unable to get associated table "
            "99999999-9999-9999-9999-999999999999. S_FALSE");
}

// A loaded list with list items and a condition, one item handed out: whichever is
// released first, releasing the other frees every object the list made.
TEST_F(ColumnsPg, ALoadedListFreesEverythingItMade) {
  Store(*Def(u"Rock", ggColListValue, gtdInteger, 0),
        R"({"Count":2,"0":{"Name":"a","Num":1},"1":{"Name":"b","Num":2}})", R"({"Unique":true})");
  {
    auto grade = Def(u"Grade", ggColCondition, gtdDouble, 1);
    grade->SetData(R"({"Condition":{"ColName":"au"}})");  // the record's own condition goes with it
    Store(*grade);
  }
  // The same checks run for both release orders, each on a freshly loaded table.
  for (bool listFirst : {true, false}) {
    SCOPED_TRACE(listFirst ? "list first" : "item first");
    auto table = Table();
    ASSERT_EQ(table->Count(), 2);
    // The table, two columns with their parameters, two items, a condition.
    EXPECT_EQ(Live(), 8);
    ComPtr<IGeoColumnItem> item;
    // The item at index 1 is handed out and kept while the table is released.
    ASSERT_EQ(Editor(table.get(), u"rock")->Items(1, item.out()), S_OK);
    if (listFirst) {
      table.reset();
      EXPECT_EQ(Live(), 8);  // the item keeps its column and table
      ComPtr<IGeoInterface> owner;
      // From the item, owner leads to its column and that column's owner to the table, which still
      // lists both columns.
      ASSERT_EQ(item->GetOwner(owner.out()), S_OK);
      ComPtr<IGeoInterface> list;
      ASSERT_EQ(owner->GetOwner(list.out()), S_OK);
      EXPECT_EQ(list.As<IGeoTable>()->Count(), 2);
      owner.reset();
      list.reset();
      item.reset();
    } else {
      item.reset();
      EXPECT_EQ(Live(), 8);
      table.reset();
    }
    // No object made by the loaded table remains once the last reference is released.
    EXPECT_EQ(Live(), 0);
  }
}

}  // namespace
}  // namespace lode::engine
