// Tables against the test cluster: creating a table with its data table and system columns,
// child tables, names, columns added and deleted (date-time triggers, condition and
// true-thickness groups), positions, deleting tables with their subtree, the table list,
// the table JSON and the services; failures made real by locks a second session holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/conventions.h"
#include "core/base/json_writer.h"
#include "core/base/kernellogger.h"
#include "core/catalogue/systables.h"
#include "core/object/factories.h"
#include "core/object/tests/live_objects.h"
#include "core/sql/object_name.h"
#include "core/sql/tests/test_connector.h"
#include "lodebase/column_names.h"
#include "lode/test/pg.h"
#include "tables/column_data.h"
#include "tables/table_editor.h"
#include "tables/table_factory.h"
#include "tables/table_list.h"
#include "tables/tests/test_helpers.h"
#include "tables/tests/test_tables.h"

namespace lode::engine {
namespace {

using outside::Exec;
using outside::LockHolder;
using outside::Scalar;
using test::Arg;
using test::DBNameOf;
using test::IdOf;
using test::LastError;

const GUID kProject = lode::MakeGuid("11111111-1111-1111-1111-111111111111");
const GUID kUnknown = lode::MakeGuid("99999999-9999-9999-9999-999999999999");

std::string Lower(const GUID& g) { return AsciiLower(GuidToClearString(g)); }
std::string Quoted(const GUID& g) { return "'" + Lower(g) + "'"; }

// The first column of every row, NULL as "<null>".
std::vector<std::string> Column(const std::string& sql) {
  std::vector<std::string> values;
  for (const auto& row : lode::test::Query(lode::test::ConnInfo(lode::test::FreshDatabase()), sql))
    values.push_back(row.at(0) ? *row.at(0) : "<null>");
  return values;
}

bool DataTableExists(const std::string& name) {
  return Scalar("SELECT to_regclass('public." + name + "') IS NOT NULL") == "t";
}

// How many sessions of the test's database wait for a lock, once n do or 20 s have passed.
std::string LockWaitersWithin20s(int n) {
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Scalar(waiting) != std::to_string(n) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return Scalar(waiting);
}

// "name0 name1 ..." of a table's columns in the order of their stored positions.
std::string Positions(const GUID& table) {
  return Scalar(
      "SELECT string_agg(gc_column || gc_position, ' ' ORDER BY gc_position) FROM geocolumns "
      "WHERE gc_tableid = " +
      Quoted(table));
}

// Every row of the catalogue and every data table of the tests go before each test.
constexpr char kClean[] =
    "DELETE FROM geocolumns; DELETE FROM geoparams; DELETE FROM geotables;"
    "DO $$DECLARE t record; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = 'public' AND "
    "tablename LIKE 'geo\\_%' LOOP EXECUTE 'DROP TABLE public.' || quote_ident(t.tablename) || ' CASCADE'; END LOOP; "
    "END$$;";

class TablesPg : public test::LiveObjects {
 protected:
  void SetUp() override {
    pg_ = ConnectTestConnector();  // before the count starts: it lives as long as the fixture
    LiveObjects::SetUp();
    Exec(kClean);
    ASSERT_EQ(test::StoreProjectRow(pg_.get(), kProject), S_OK);
    project_ = MakeObject<test::TTestProject>(kProject);
  }
  void TearDown() override {
    project_.reset();
    LiveObjects::TearDown();
  }

  IGeoInterface* Project() { return project_->Interface<IGeoInterface>(); }

  // A new top-level table made as the project makes one: the factory, then CreateDB.
  ComPtr<IGeoTableEditor> NewTable(std::u16string_view name, int32_t group = ggTable) {
    const catalogue::TTableData data = test::TableRecord(Project(), kProject, lode::NewGuid(),
                                                         catalogue::NewFreeTableDBName(pg_.get(), group), group, name);
    ComPtr<IGeoTable> table;
    CreateTableObject(table.out(), pg_.get(), data);
    EXPECT_EQ(table.As<ISystemTableEditor>()->CreateDB(), S_OK) << LastError(table.get());
    return table.As<IGeoTableEditor>();
  }

  static ComPtr<IGeoTableEditor> NewChild(IGeoTableEditor* parent, std::u16string_view name, uint8_t group = ggTable) {
    ComPtr<IGeoTable> child;
    EXPECT_EQ(parent->NewChildTable(Arg(name), group, child.out()), S_OK) << LastError(parent);
    return child.As<IGeoTableEditor>();
  }

  static ComPtr<IGeoColumnEditor> NewColumn(IGeoTableEditor* table, std::u16string_view dbName,
                                            TGeoTypeData type = gtdInteger, uint8_t group = ggColumn) {
    ComPtr<IGeoColumnEditor> column;
    EXPECT_EQ(table->NewColumn(Arg(u"Caption " + std::u16string(dbName)), Arg(dbName), type, group, column.out()), S_OK)
        << Utf8(dbName) << ": " << LastError(table);
    return column;
  }

  static GUID ColumnId(IGeoTable* table, std::u16string_view dbName) {
    ComPtr<IGeoColumn> column;
    EXPECT_EQ(table->ColumnByName(Arg(dbName), column.out()), S_OK) << Utf8(dbName);
    return column ? IdOf(column.get()) : lode::kNullGuid;
  }

  static std::string Rows(const std::string& table, const GUID& id) {
    return Scalar("SELECT count(*) FROM " + table + " WHERE " +
                  (table == "geotables"    ? "gt_id"
                   : table == "geocolumns" ? "gc_tableid"
                                           : "gpr_id") +
                  " = " + Quoted(id));
  }

  ComPtr<TPostgreSQL> pg_;
  ComPtr<test::TTestProject> project_;
};

// ---- creation ----

TEST_F(TablesPg, ATopLevelTableAndAChildWithTheirDataTablesAndSystemColumns) {
  auto top = NewTable(u"Скважины");
  auto child = NewChild(top.get(), u"Пробы");
  const GUID topId = IdOf(top.get()), childId = IdOf(child.get());
  const std::string topTable = DBNameOf(top.get()), childTable = DBNameOf(child.get());

  // Catalogue rows: NULL parent at the top, the parent's ID below it.
  EXPECT_EQ(Scalar("SELECT gt_projectid || ' ' || coalesce(gt_pid::text, 'null') || ' ' || gt_name || ' ' || "
                   "gt_type || ' ' || lower(gt_table) FROM geotables WHERE gt_id = " +
                   Quoted(topId)),
            Lower(kProject) + " null Скважины 11 " + topTable);
  EXPECT_EQ(Scalar("SELECT gt_pid FROM geotables WHERE gt_id = " + Quoted(childId)), Lower(topId));

  for (const std::string& table : {topTable, childTable}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Scalar("SELECT tableowner FROM pg_tables WHERE tablename = '" + table + "'"), "role_verkant");
    EXPECT_EQ(Scalar("SELECT attidentity FROM pg_attribute WHERE attrelid = 'public." + table +
                     "'::regclass AND attname = 'id'"),
              "a");
    EXPECT_EQ(Scalar("SELECT count(*) FROM pg_constraint WHERE conrelid = 'public." + table +
                     "'::regclass AND contype = 'p'"),
              "1");
  }
  // The system columns with their positions, kinds and parameters; no user flag.
  const std::string columns =
      "SELECT string_agg(gc_column || ':' || gc_position || ':' || gc_typecol || ':' || gc_isusercol || ':' || "
      "(gpr_json::json->>'Unique') || ':' || (gpr_json::json->>'IsRequired'), ' ' ORDER BY gc_position) "
      "FROM geocolumns LEFT JOIN geoparams ON gpr_id = gc_id WHERE gc_tableid = ";
  EXPECT_EQ(Scalar(columns + Quoted(topId)), "ID:0:102:false:true:true");
  EXPECT_EQ(Scalar(columns + Quoted(childId)), "ID:0:102:false:true:true PID:1:103:false:false:true");
  // The child's key to its parent, not checked against existing rows, and its index.
  EXPECT_EQ(Scalar("SELECT confrelid::regclass::text || ' ' || convalidated FROM pg_constraint WHERE conname = '" +
                   childTable + "_pid_fk'"),
            topTable + " false");
  EXPECT_EQ(Scalar("SELECT indexdef FROM pg_indexes WHERE indexname = '" + childTable + "_pid_ix'"),
            "CREATE INDEX " + childTable + "_pid_ix ON public." + childTable + " USING btree (pid)");
  EXPECT_EQ(Scalar("SELECT count(*) FROM geoparams"), "3");

  // What the objects answer.
  EXPECT_EQ(child->Count(), 2);
  EXPECT_EQ(child->GetIDColumnIndex(), 0);
  EXPECT_EQ(child->GetPIDColumnIndex(), 1);
  EXPECT_EQ(top->GetPIDColumnIndex(), -1);
  EXPECT_EQ(child->GetRowCount(), -1);
  EXPECT_FALSE(child->GetRecalcCoords());
  child->SetRecalcCoords(true);
  EXPECT_TRUE(child->GetRecalcCoords());
  ComPtr<IGeoInterface> owner;
  ASSERT_EQ(child->GetOwner(owner.out()), S_OK);
  EXPECT_EQ(IdOf(owner.get()), topId);
  ComPtr<IGeoTables> children;
  ASSERT_EQ(top->GetChildTables(children.out()), S_OK);
  EXPECT_EQ(children->Count(), 1);
  ComPtr<IGeoTable> first;
  ASSERT_EQ(children->GetTable(0, first.out()), S_OK);
  EXPECT_EQ(IdOf(first.get()), childId);
  EXPECT_EQ(first->Count(), 2);  // the factory read its columns
}

TEST_F(TablesPg, OneObjectAnswersTheThreeTableInterfaces) {
  auto table = NewTable(u"T");
  ComObject* object = ComObject::FromInterface(table.get());
  for (const GUID& iid : {IGeoTable::kIid, IGeoTableEditor::kIid, ISystemTableEditor::kIid, IGeoColumns::kIid,
                          IGeoListEditor::kIid, ISystemGeoInterface::kIid}) {
    IUnknown* answer = nullptr;
    ASSERT_EQ(table->QueryInterface(iid, reinterpret_cast<void**>(&answer)), S_OK);
    EXPECT_EQ(ComObject::FromInterface(answer), object);
    // One count: a reference taken through one interface is given back through another.
    answer->AddRef();
    table->Release();
    answer->Release();
    table->AddRef();
    answer->Release();
  }
  // The full name carries the schema prefix while one is set.
  lode::BStr full;
  table->GetFullDBName(full.out());
  EXPECT_EQ(AsciiLower(full.utf8()), DBNameOf(table.get()));
  SetSchemaPrefix(u"geo");
  table->GetFullDBName(full.out());
  SetSchemaPrefix(u"");
  EXPECT_EQ(AsciiLower(full.utf8()), "geo." + DBNameOf(table.get()));

  auto system = table.As<ISystemTableEditor>();
  EXPECT_EQ(system->SystemColumnCount(), 1);
  int64_t first = 7, second = 7;
  system->GetValuePair(3, 4, &first, &second);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  // No child tables: no list, no index.
  ComPtr<IGeoTables> children;
  EXPECT_EQ(table->GetChildTables(children.out()), S_FALSE);
  EXPECT_FALSE(children);
  void* found = reinterpret_cast<void*>(1);
  EXPECT_EQ(table->IndexOfChildInterface(IGeoTable::kIid, 0, &found), -1);
  EXPECT_EQ(found, nullptr);
}

TEST_F(TablesPg, AFailingStepLeavesNothingBehind) {
  auto parent = NewTable(u"Parent");
  const std::string parentTable = DBNameOf(parent.get());
  const std::string before = Scalar("SELECT count(*) FROM geotables") + "/" +
                             Scalar("SELECT count(*) FROM geocolumns") + "/" + Scalar("SELECT count(*) FROM geoparams");

  // The parent locked: the child's key to it waits 10 ms and fails inside the run.
  {
    LockHolder lock("public." + parentTable, "ACCESS EXCLUSIVE");
    ComPtr<IGeoTable> child;
    EXPECT_EQ(parent->NewChildTable(Arg(u"Child"), ggTable, child.out()), E_EXCEPT);
    ASSERT_TRUE(child);  // handed out all the same
    EXPECT_NE(LastError(parent.get()).find("lock timeout"), std::string::npos) << LastError(parent.get());
    EXPECT_FALSE(DataTableExists(DBNameOf(child.get())));
    EXPECT_EQ(Rows("geotables", IdOf(child.get())), "0");
    EXPECT_EQ(Rows("geocolumns", IdOf(child.get())), "0");
  }
  // A key to the measurement points that times out: no row, no physical column.
  {
    LockHolder lock("public.mpoints", "ACCESS EXCLUSIVE");
    ComPtr<IGeoColumnEditor> column;
    EXPECT_EQ(parent->NewColumn(Arg(u"Point"), Arg(u"C_POINT"), gtdInteger, ggColMPoint, column.out()), E_TABLE_BUSY);
    EXPECT_FALSE(column);
    // The table's name in the text in its stored letter case.
    EXPECT_EQ(AsciiLower(LastError(parent.get())),
              "tgeotableeditor.newcolumn: table " + parentTable +
                  ", or a table the change needs, is in use by another session (a refresh or another change of its "
                  "data); nothing was changed. e_table_busy");
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = '" + parentTable +
                   "' AND column_name = 'c_point'"),
            "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM geotables") + "/" + Scalar("SELECT count(*) FROM geocolumns") + "/" +
                Scalar("SELECT count(*) FROM geoparams"),
            before);
  EXPECT_EQ(parent->Count(), 1);
  // The lock gone, the same calls succeed.
  auto child = NewChild(parent.get(), u"Child");
  EXPECT_EQ(child->Count(), 2);
  NewColumn(parent.get(), u"C_POINT", gtdInteger, ggColMPoint);
  EXPECT_EQ(Positions(IdOf(parent.get())), "ID0 C_POINT1");
}

TEST_F(TablesPg, CreateDataTableAddsNothingToAnExistingTable) {
  auto table = NewTable(u"T");
  EXPECT_EQ(table.As<ISystemTableEditor>()->CreateDataTable(), S_OK);
  EXPECT_EQ(Positions(IdOf(table.get())), "ID0");
  // A row whose data table is missing gets it, with its system columns.
  Exec("DROP TABLE public." + DBNameOf(table.get()) + "; DELETE FROM geocolumns; DELETE FROM geoparams;");
  EXPECT_EQ(table.As<ISystemTableEditor>()->CreateDataTable(), S_OK) << LastError(table.get());
  EXPECT_TRUE(DataTableExists(DBNameOf(table.get())));
  EXPECT_EQ(Positions(IdOf(table.get())), "ID0");
  // The ID column's row kept from before: found by its name, its parameters written to it.
  const std::string id = Scalar("SELECT gc_id FROM geocolumns");
  Exec("DROP TABLE public." + DBNameOf(table.get()) + "; DELETE FROM geoparams;");
  EXPECT_EQ(table.As<ISystemTableEditor>()->CreateDataTable(), S_OK) << LastError(table.get());
  EXPECT_EQ(Scalar("SELECT gc_id FROM geocolumns"), id);
  EXPECT_EQ(Scalar("SELECT gpr_id || ' ' || (gpr_json::json->>'Unique') FROM geoparams"), id + " true");
}

// The system columns are read back by name for their parameters; when they cannot be,
// the parameters are not written, the result says so and the creation leaves nothing.
TEST_F(TablesPg, SystemColumnsThatCannotBeReadBackFailTheCreation) {
  const catalogue::TTableData data = test::TableRecord(
      Project(), kProject, lode::NewGuid(), catalogue::NewFreeTableDBName(pg_.get(), ggTable), ggTable, u"T");
  ComPtr<IGeoTable> table;
  CreateTableObject(table.out(), pg_.get(), data);
  const std::string owner = lode::test::SuperConnInfo(lode::test::FreshDatabase());
  lode::test::Exec(owner, "ALTER VIEW vk_v_geodbcolumnsinfo RENAME TO vk_v_geodbcolumnsinfo_away");
  const HRESULT created = table.As<ISystemTableEditor>()->CreateDB();
  const std::string error = LastError(table.get());
  lode::test::Exec(owner, "ALTER VIEW vk_v_geodbcolumnsinfo_away RENAME TO vk_v_geodbcolumnsinfo");
  EXPECT_EQ(created, S_FALSE);
  EXPECT_NE(error.find("vk_v_geodbcolumnsinfo"), std::string::npos) << error;
  EXPECT_FALSE(DataTableExists(AsciiLower(Utf8(data.DBName))));
  EXPECT_EQ(Scalar("SELECT count(*) FROM geotables") + "/" + Scalar("SELECT count(*) FROM geocolumns") + "/" +
                Scalar("SELECT count(*) FROM geoparams"),
            "0/0/0");
}

// ---- names ----

TEST_F(TablesPg, ColumnNamesAreCheckedBeforeAnythingIsWritten) {
  auto table = NewTable(u"T");
  const std::string physical = DBNameOf(table.get());
  enum Verdict { kTaken, kNotValid, kReserved, kNoRoomForResults };
  struct Case {
    std::u16string dbName;
    Verdict verdict;
    int32_t kind = ggColumn;
  };
  const Case cases[] = {
      {u"select", kReserved},
      {u"Select", kReserved},
      {u"selection", kTaken},
      {u"a(b)", kNotValid},
      {u"x;drop", kNotValid},
      {u"1abc", kNotValid},
      {u"C" + std::u16string(62, u'x'), kTaken},  // 63 bytes
      {u"D" + std::u16string(63, u'x'), kNotValid},  // 64 bytes
      {u"дата", kNotValid},
      {u"pg_sleep", kTaken},
      {u"", kNotValid},
      // PostgreSQL's reserved keywords and its system columns' names.
      {u"as", kReserved},
      {u"XMin", kReserved},
      {u"cmin", kReserved},
      {u"xmax", kReserved},
      {u"CMAX", kReserved},
      {u"ctid", kReserved},
      {u"tableoid", kReserved},
      {u"_x", kTaken},
      {u"oid", kTaken},
      // A condition column's results add "_metergrade" to its name.
      {u"K" + std::u16string(51, u'x'), kTaken, ggColCondition},  // 52 bytes
      {u"L" + std::u16string(52, u'x'), kNoRoomForResults, ggColCondition},
  };
  for (const Case& c : cases) {
    const std::string name = Utf8(c.dbName);
    SCOPED_TRACE(name);
    const HRESULT result = c.verdict == kTaken ? S_OK : S_FALSE;
    ComPtr<IGeoColumnEditor> column;
    EXPECT_EQ(table->NewColumn(Arg(u"N " + c.dbName), Arg(c.dbName), c.kind == ggColumn ? gtdInteger : gtdDouble,
                               static_cast<uint8_t>(c.kind), column.out()),
              result);
    EXPECT_EQ(static_cast<bool>(column), result == S_OK);
    const std::string exists = Scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = '" +
                                      physical + "' AND column_name = lower('" + (result == S_OK ? name : "") + "')");
    EXPECT_EQ(exists, result == S_OK ? "1" : "0");
    // The refusal says why, so that the client learns it.
    if (c.verdict != kTaken) {
      const std::string rule = c.verdict == kReserved           ? std::string("the name is reserved")
                               : c.verdict == kNoRoomForResults ? std::string(lode::kConditionColumnNameRule)
                                                                : std::string(lode::kColumnNameRule);
      EXPECT_EQ(LastError(table.get()),
                "TGeoTableEditor.NewColumn: invalid column name \"" + name + "\": " + rule + ". S_FALSE");
    }
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM geocolumns"), "7");  // ID and the six accepted

  // A name taken in another letter case, or a caption taken, is a duplicate.
  NewColumn(table.get(), u"Depth");
  ComPtr<IGeoColumnEditor> column;
  EXPECT_EQ(table->NewColumn(Arg(u"Other"), Arg(u"DEPTH"), gtdDouble, ggColumn, column.out()), E_DUPLICATE_NAME);
  EXPECT_EQ(table->NewColumn(Arg(u"Caption Depth"), Arg(u"D2"), gtdDouble, ggColumn, column.out()), E_DUPLICATE_NAME);
  // Kinds that are parts of the structure are never added.
  for (uint8_t kind : {ggColumns, ggColID, ggColPID, ggComponents, ggColListItem}) {
    EXPECT_EQ(table->NewColumn(Arg(u"K"), Arg(u"K" + Utf16(std::to_string(kind))), gtdInteger, kind, column.out()),
              S_FALSE)
        << static_cast<int>(kind);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM geocolumns"), "8");
}

TEST_F(TablesPg, TableNamesAreUniqueAmongSiblings) {
  auto a = NewTable(u"A");
  auto b = NewTable(u"B");
  NewChild(a.get(), u"Child");
  ComPtr<IGeoTable> second;
  EXPECT_EQ(a->NewChildTable(Arg(u"Child"), ggTable, second.out()), E_DUPLICATE_NAME);
  EXPECT_FALSE(second);
  NewChild(b.get(), u"Child");  // the same caption under another parent
  EXPECT_EQ(Scalar("SELECT count(*) FROM geotables WHERE gt_name = 'Child'"), "2");

  // Renaming: a sibling's name, and the table's own, are refused and the old name stays.
  EXPECT_EQ(a->SetName(Arg(u"B")), E_DUPLICATE_NAME);
  EXPECT_EQ(LastError(a.get()), "TGeoTableEditor.SetName: table B exists. E_DUPLICATE_NAME");
  EXPECT_EQ(a->SetName(Arg(u"A")), E_DUPLICATE_NAME);
  EXPECT_EQ(LastError(a.get()), "TGeoTableEditor.SetName: table A exists. E_DUPLICATE_NAME");
  lode::BStr name;
  a->GetName(name.out());
  EXPECT_EQ(name.utf8(), "A");
  EXPECT_EQ(a->SetName(Arg(u"Child")), S_OK);  // a child's name is not a sibling's
  EXPECT_EQ(Scalar("SELECT gt_name FROM geotables WHERE gt_id = " + Quoted(IdOf(a.get()))), "A");  // until WriteDB
  ComPtr<IGeoParams> params;
  ASSERT_EQ(a->GetParams(params.out()), S_OK);
  params->SetString(Arg(u"note"), Arg(u"O'Brien"));
  lode::BStr msg;
  EXPECT_EQ(a->WriteDB(msg.out()), S_OK);
  EXPECT_EQ(Scalar("SELECT gt_name FROM geotables WHERE gt_id = " + Quoted(IdOf(a.get()))), "Child");
  EXPECT_EQ(Scalar("SELECT gpr_json::json->>'note' FROM geoparams WHERE gpr_id = " + Quoted(IdOf(a.get()))), "O'Brien");
}

// ---- columns ----

TEST_F(TablesPg, EachDateTimeColumnIsFilledAndDroppingOneKeepsTheTableInsertable) {
  auto table = NewTable(u"T");
  const std::string physical = DBNameOf(table.get());
  for (const char16_t* name : {u"D1", u"D2", u"D3"}) NewColumn(table.get(), name, gtdDatetime);
  NewColumn(table.get(), u"N");
  Exec("INSERT INTO public." + physical + " (n) VALUES (1)");
  EXPECT_EQ(Scalar("SELECT (d1 IS NOT NULL)::text || (d2 IS NOT NULL)::text FROM public." + physical), "truetrue");

  // D3 as an older database holds it: the table's single trigger runs its function.
  const std::string d3Function = AsciiLower(sql::MakeObjectName(
      "trg_func", Scalar("SELECT gt_table FROM geotables WHERE gt_id = " + Quoted(IdOf(table.get()))), "D3"));
  Exec("CREATE TRIGGER trg_" + physical + "_bi0 BEFORE INSERT ON public." + physical +
       " FOR EACH ROW EXECUTE FUNCTION public." + d3Function + "()");

  for (const char16_t* name : {u"D1", u"D3"}) EXPECT_EQ(table->DeleteByID(ColumnId(table.get(), name)), S_OK);
  Exec("INSERT INTO public." + physical + " (n) VALUES (2)");
  EXPECT_EQ(Scalar("SELECT (d2 IS NOT NULL)::text FROM public." + physical + " WHERE n = 2"), "true");
  // Only D2's trigger and function are left.
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_trigger WHERE tgrelid = 'public." + physical +
                   "'::regclass AND NOT tgisinternal"),
            "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_proc WHERE proname LIKE 'trg_func_%'"), "1");
  EXPECT_EQ(Positions(IdOf(table.get())), "ID0 D21 N2");
}

// A deletion whose catalogue step fails after the data table's column and its trigger were
// dropped takes nothing with it: the column, its trigger and function, its rows stay.
TEST_F(TablesPg, AColumnDeletionThatFailsHalfwayLeavesTheColumnWhole) {
  outside::BoundedLockWaits waits;
  pg_ = ConnectTestConnector();
  auto table = NewTable(u"T");
  const std::string physical = DBNameOf(table.get());
  for (const char16_t* name : {u"D1", u"D2"}) NewColumn(table.get(), name, gtdDatetime);
  NewColumn(table.get(), u"N");
  const GUID id = IdOf(table.get()), d1 = ColumnId(table.get(), u"D1");
  const std::string stored = Scalar("SELECT gt_table FROM geotables WHERE gt_id = " + Quoted(id));
  const std::string triggers =
      "SELECT count(*) FROM pg_trigger WHERE tgrelid = 'public." + physical + "'::regclass AND NOT tgisinternal";
  const std::string functions = "SELECT count(*) FROM pg_proc WHERE proname IN ('" +
                                AsciiLower(sql::MakeObjectName("trg_func", stored, "D1")) + "', '" +
                                AsciiLower(sql::MakeObjectName("trg_func", stored, "D2")) + "')";
  const std::string dataColumns =
      "SELECT string_agg(column_name, ' ' ORDER BY ordinal_position) FROM information_schema.columns "
      "WHERE table_name = '" +
      physical + "'";
  {
    LockHolder lock("geoparams", "SHARE");  // the parameter rows wait, after the drops
    EXPECT_EQ(table->DeleteByID(d1), E_TABLE_BUSY);
    EXPECT_NE(AsciiLower(LastError(table.get()))
                  .find("deletecolumnbyid: table " + physical + ", or a table the change needs, is in use by another"),
              std::string::npos);
  }
  EXPECT_EQ(Positions(id), "ID0 D11 D22 N3");
  EXPECT_EQ(Scalar(dataColumns), "id d1 d2 n");
  EXPECT_EQ(Scalar(triggers), "2");
  EXPECT_EQ(Scalar(functions), "2");
  Exec("INSERT INTO public." + physical + " (n) VALUES (1)");
  EXPECT_EQ(Scalar("SELECT (d1 IS NOT NULL)::text || (d2 IS NOT NULL)::text FROM public." + physical), "truetrue");
  EXPECT_EQ(table->Count(), 4);

  // The lock gone, the same call succeeds.
  EXPECT_EQ(table->DeleteByID(d1), S_OK) << LastError(table.get());
  EXPECT_EQ(Positions(id), "ID0 D21 N2");
  EXPECT_EQ(Scalar(dataColumns), "id d2 n");
  EXPECT_EQ(Scalar(triggers), "1");
  EXPECT_EQ(Scalar(functions), "1");
}

TEST_F(TablesPg, DeletingColumnsKeepsPositionsDenseAndSystemColumnsStay) {
  auto parent = NewTable(u"Parent");
  auto table = NewChild(parent.get(), u"T");
  for (const char16_t* name : {u"A", u"B", u"C", u"D"}) NewColumn(table.get(), name);
  const GUID id = IdOf(table.get());
  EXPECT_EQ(Positions(id), "ID0 PID1 A2 B3 C4 D5");

  EXPECT_EQ(table->DeleteByID(ColumnId(table.get(), u"B")), S_OK);
  EXPECT_EQ(table.As<IGeoListEditor>()->Delete(3), S_OK);  // C, by its index in the reloaded list
  EXPECT_EQ(Positions(id), "ID0 PID1 A2 D3");
  EXPECT_EQ(Scalar("SELECT string_agg(column_name, ' ' ORDER BY ordinal_position) FROM information_schema.columns "
                   "WHERE table_name = '" +
                   DBNameOf(table.get()) + "'"),
            "id pid a d");
  EXPECT_EQ(table->Count(), 4);

  // The ID and PID columns are never deleted.
  for (const char16_t* name : {u"ID", u"PID"}) {
    const GUID column = ColumnId(table.get(), name);
    EXPECT_EQ(table->DeleteByID(column), E_SYSTEM_ELEMENT);
    EXPECT_EQ(LastError(table.get()),
              "TGeoTableEditor.DeleteColumnByID: " + GuidToBraced(column) + ". E_SYSTEM_ELEMENT");
  }
  // An ID that is neither a column nor a child table.
  EXPECT_EQ(table->DeleteByID(kUnknown), S_FALSE);
  EXPECT_EQ(LastError(table.get()), "NO ColumnByID " + GuidToBraced(kUnknown));
  EXPECT_EQ(Positions(id), "ID0 PID1 A2 D3");

  // Moving: never before ID and PID, never beyond the last, dense afterwards.
  struct Case {
    const char16_t* column;
    int32_t position;
    HRESULT result;
    const char* after;
  } moves[] = {
      {u"D", 0, S_OK, "ID0 PID1 D2 A3"},
      {u"D", 999, S_OK, "ID0 PID1 A2 D3"},
      {u"PID", 3, E_SYSTEM_ELEMENT, "ID0 PID1 A2 D3"},
  };
  for (const auto& m : moves) {
    ComPtr<IGeoColumn> column;
    ASSERT_EQ(table->ColumnByName(Arg(m.column), column.out()), S_OK);
    EXPECT_EQ(column.As<IGeoColumnEditor>()->SetPosition(m.position), m.result) << Utf8(m.column) << m.position;
    EXPECT_EQ(Positions(id), m.after);
  }
}

// A move renumbers several rows; when one of them cannot be written, none is.
TEST_F(TablesPg, AMoveThatFailsHalfwayKeepsEveryPosition) {
  outside::BoundedLockWaits waits;
  pg_ = ConnectTestConnector();
  auto table = NewTable(u"T");
  for (const char16_t* name : {u"A", u"B", u"C", u"D"}) NewColumn(table.get(), name);
  const GUID id = IdOf(table.get());
  ComPtr<IGeoColumn> a;
  ASSERT_EQ(table->ColumnByName(Arg(u"A"), a.out()), S_OK);
  auto editor = a.As<IGeoColumnEditor>();
  {
    // B, C and D move up first; A's own row is held by another session.
    auto lock = LockHolder::Rows("geocolumns", "gc_id = " + Quoted(IdOf(a.get())));
    EXPECT_EQ(editor->SetPosition(999), E_EXCEPT);
    EXPECT_NE(LastError(editor.get()).find("lock timeout"), std::string::npos) << LastError(editor.get());
  }
  EXPECT_EQ(Positions(id), "ID0 A1 B2 C3 D4");
  EXPECT_EQ(a.As<ISystemColumnEditor>()->GetColumnData().Position, 1);

  EXPECT_EQ(editor->SetPosition(999), S_OK) << LastError(editor.get());
  EXPECT_EQ(Positions(id), "ID0 B1 C2 D3 A4");
  EXPECT_EQ(a.As<ISystemColumnEditor>()->GetColumnData().Position, 4);
}

// Two sessions adding a column to one table at once, each through its own object that
// loaded the table before: the second waits for the first and takes the next place.
TEST_F(TablesPg, TwoSessionsAddingColumnsAtOnceTakeDistinctPlaces) {
  auto table = NewTable(u"T");
  const GUID id = IdOf(table.get());
  const ComPtr<TPostgreSQL> second = ConnectTestConnector();
  ComPtr<IGeoTable> opened;
  std::string error;
  ASSERT_EQ(OpenTableByID(second.get(), id, Project(), opened.out(), error), S_OK) << error;
  const auto other = opened.As<IGeoTableEditor>();
  ASSERT_EQ(table->Count(), 1);
  ASSERT_EQ(other->Count(), 1);
  {
    // No column row is written until both sessions are inside their addition.
    LockHolder hold("geocolumns", "SHARE");
    std::thread first([&] { NewColumn(table.get(), u"A"); });
    std::thread next([&] { NewColumn(other.get(), u"B"); });
    EXPECT_EQ(LockWaitersWithin20s(2), "2");
    hold.Release();
    first.join();
    next.join();
  }
  EXPECT_EQ(Scalar("SELECT string_agg(gc_position::text, ' ' ORDER BY gc_position) FROM geocolumns "
                   "WHERE gc_tableid = " +
                   Quoted(id)),
            "0 1 2");
  // A later addition follows them, whatever the object had loaded meanwhile.
  NewColumn(other.get(), u"C");
  EXPECT_EQ(Scalar("SELECT gc_position FROM geocolumns WHERE gc_tableid = " + Quoted(id) + " AND gc_column = 'C'"),
            "3");
}

// A second session's objects still hold a table, a column and a child table that the first
// session has deleted: each write on them stops at the table's row, answers E_EMPTY_LIST
// with a text naming the table, and writes nothing.
TEST_F(TablesPg, WritesOnATableAnotherSessionDeletedStopAtItsRow) {
  auto table = NewTable(u"T");
  NewColumn(table.get(), u"A");
  const GUID id = IdOf(table.get());
  const std::string dbName = DBNameOf(table.get());
  const ComPtr<TPostgreSQL> second = ConnectTestConnector();
  ComPtr<IGeoTable> opened;
  std::string error;
  ASSERT_EQ(OpenTableByID(second.get(), id, Project(), opened.out(), error), S_OK) << error;
  const auto stale = opened.As<IGeoTableEditor>();
  ASSERT_EQ(stale->Count(), 2);
  ComPtr<IGeoColumn> column;
  ASSERT_EQ(stale->ColumnByName(Arg(u"A"), column.out()), S_OK);
  const auto columnEditor = column.As<IGeoColumnEditor>();

  // The first session's deletion, as the table list makes it.
  Exec("DELETE FROM geoparams WHERE gpr_id IN (SELECT gc_id FROM geocolumns WHERE gc_tableid = " + Quoted(id) +
       "); DELETE FROM geocolumns WHERE gc_tableid = " + Quoted(id) + "; DELETE FROM geotables WHERE gt_id = " +
       Quoted(id) + "; DELETE FROM geoparams WHERE gpr_id = " + Quoted(id) + "; DROP TABLE public." + dbName);

  const std::string gone = "table " + AsciiUpper(dbName) + " " + GuidToBraced(id) + " does not exist. E_EMPTY_LIST";
  lode::BStr msg;
  columnEditor->SetName(Arg(u"Caption A2"));
  EXPECT_EQ(columnEditor->WriteDB(msg.out()), E_EMPTY_LIST);
  EXPECT_EQ(msg.utf8(),
            "TGeoColumnEditor.WriteDB: column a of table " + AsciiUpper(dbName) + " does not exist. E_EMPTY_LIST");
  EXPECT_EQ(stale->DeleteByID(IdOf(column.get())), E_EMPTY_LIST);
  EXPECT_EQ(LastError(stale.get()), "TGeoTableEditor.DeleteColumnByID: " + gone);
  ComPtr<IGeoColumnEditor> added;
  EXPECT_EQ(stale->NewColumn(Arg(u"Caption B"), Arg(u"B"), gtdInteger, ggColumn, added.out()), E_EMPTY_LIST);
  EXPECT_EQ(LastError(stale.get()), "TGeoTableEditor.NewColumn: " + gone);
  EXPECT_EQ(stale->SetName(Arg(u"Renamed")), S_OK);
  EXPECT_EQ(stale->WriteDB(msg.out()), E_EMPTY_LIST);
  EXPECT_EQ(msg.utf8(), "TGeoTableEditor.WriteDB: " + gone);
  EXPECT_EQ(Scalar("SELECT count(*) FROM geocolumns WHERE gc_tableid = " + Quoted(id)), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM geotables WHERE gt_id = " + Quoted(id)), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM geoparams"), "0");
}

// Two sessions delete one column at once, each through an object that loaded it: the
// second finds it gone under the table's lock and answers as for an unknown column.
TEST_F(TablesPg, TwoSessionsDeletingOneColumnDeleteItOnce) {
  auto table = NewTable(u"T");
  NewColumn(table.get(), u"A");
  NewColumn(table.get(), u"B");
  const GUID id = IdOf(table.get());
  const GUID columnId = ColumnId(table.get(), u"A");
  const ComPtr<TPostgreSQL> second = ConnectTestConnector();
  ComPtr<IGeoTable> opened;
  std::string error;
  ASSERT_EQ(OpenTableByID(second.get(), id, Project(), opened.out(), error), S_OK) << error;
  const auto other = opened.As<IGeoTableEditor>();
  ASSERT_EQ(other->Count(), 3);
  HRESULT first = S_FALSE, next = S_FALSE;
  {
    // Both wait at the table's row until both are inside their deletion.
    LockHolder hold("geotables", "EXCLUSIVE");
    std::thread a([&] { first = table->DeleteByID(columnId); });
    std::thread b([&] { next = other->DeleteByID(columnId); });
    EXPECT_EQ(LockWaitersWithin20s(2), "2");
    hold.Release();
    a.join();
    b.join();
  }
  EXPECT_TRUE((first == S_OK && next == E_EMPTY_LIST) || (first == E_EMPTY_LIST && next == S_OK))
      << ResultCodeName(first) << " " << ResultCodeName(next);
  const std::string text = first == S_OK ? LastError(other.get()) : LastError(table.get());
  EXPECT_EQ(AsciiLower(text), AsciiLower("TGeoTableEditor.DeleteColumnByID: column A " + GuidToBraced(columnId) +
                                         " of table " + DBNameOf(table.get()) + " does not exist. E_EMPTY_LIST"));
  EXPECT_EQ(Positions(id), "ID0 B1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = '" + DBNameOf(table.get()) +
                   "' AND column_name = 'a'"),
            "0");
}

TEST_F(TablesPg, AConditionColumnTakesItsDerivedColumns) {
  auto table = NewTable(u"T");
  NewColumn(table.get(), u"cut", gtdDouble, ggColCondition);
  for (const char16_t* name : {u"cut_len", u"Keep", u"cut_grade", u"cut_metergrade", u"cutting"})
    NewColumn(table.get(), name, gtdDouble);
  EXPECT_EQ(table->DeleteByID(ColumnId(table.get(), u"cut")), S_OK) << LastError(table.get());
  EXPECT_EQ(Positions(IdOf(table.get())), "ID0 Keep1 cutting2");
}

// ---- several columns in one run ----

int g_tableLocks = 0;

void CountTableLocks(uint32_t, const char16_t* text) {
  const std::string line = Utf8(std::u16string_view(text));
  if (line.find("FROM GEOTABLES WHERE GT_ID") != std::string::npos && line.find("FOR UPDATE") != std::string::npos)
    ++g_tableLocks;
}

TTableCore& Core(IGeoTable* table) { return *dynamic_cast<TTableCore*>(ComObject::FromInterface(table)); }

// AddColumns with the table's row locks counted from the SQL log.
HRESULT AddColumns(IGeoTable* table, const std::vector<TTableCore::TNewColumn>& columns, size_t& failed) {
  g_tableLocks = 0;
  TKernelLogger::Instance().SetCallback(lkSQL, CountTableLocks);
  TKernelLogger::Instance().SetMode(1);
  const HRESULT r = Core(table).AddColumns(columns, failed);
  TKernelLogger::Instance().Reset();
  return r;
}

// Several columns at once: the table's row locked once, their places in order after the
// stored columns (a true-thickness column's group right after it), each with its caption,
// type and data column, and the table's columns loaded again.
TEST_F(TablesPg, SeveralColumnsAreAddedInOneRun) {
  auto table = NewTable(u"T");
  NewColumn(table.get(), u"A");
  size_t failed = 9;
  ASSERT_EQ(AddColumns(table.get(),
                       {{u"Caption B", u"B", gtdDouble, ggColumn},
                        {u"Caption C", u"C", gtdString, ggColumn},
                        {u"Caption D", u"D", gtdDatetime, ggColumn}},
                       failed),
            S_OK)
      << LastError(table.get());
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(g_tableLocks, 1);
  const GUID id = IdOf(table.get());
  EXPECT_EQ(Positions(id), "ID0 A1 B2 C3 D4");
  EXPECT_EQ(Scalar("SELECT string_agg(gc_name || ':' || gc_typedate || ':' || gc_typecol || ':' || gc_isusercol, ' ' "
                   "ORDER BY gc_position) FROM geocolumns WHERE gc_position > 1 AND gc_tableid = " +
                   Quoted(id)),
            "Caption B:1:101:true Caption C:3:101:true Caption D:4:101:true");
  EXPECT_EQ(Scalar("SELECT string_agg(column_name || ':' || data_type, ' ' ORDER BY ordinal_position) FROM "
                   "information_schema.columns WHERE table_name = '" +
                   DBNameOf(table.get()) + "' AND column_name IN ('b', 'c', 'd')"),
            "b:double precision c:character varying d:timestamp without time zone");
  EXPECT_EQ(table->Count(), 5);
  ComPtr<IGeoColumn> d;
  EXPECT_EQ(table->ColumnByName(Arg(u"d"), d.out()), S_OK);

  auto holes = NewTable(u"Holes", ggTableBorehole);
  auto samples = NewChild(holes.get(), u"Samples", ggTableBoreholeSample);
  ASSERT_EQ(AddColumns(samples.get(),
                       {{u"X", u"X", gtdDouble, ggColumn},
                        {u"TP", u"TP", gtdDouble, ggColTruePower},
                        {u"Y", u"Y", gtdDouble, ggColumn}},
                       failed),
            S_OK)
      << LastError(samples.get());
  EXPECT_EQ(Positions(IdOf(samples.get())),
            "ID0 PID1 borehole_name2 sample_number3 col_from4 col_before5 col_length6 X7 TP8 RTAngle9 RTAzimuth10 "
            "RTPlacement11 Y12");
}

// A failure at the third column leaves none of them, data columns included: failed names
// it and the last error is NewColumn's. Each case on a table of its own, loaded before the
// cause is made.
TEST_F(TablesPg, SeveralColumnsAreAddedAllOrNone) {
  const std::string owner = lode::test::SuperConnInfo(lode::test::FreshDatabase());
  const ComPtr<TPostgreSQL> second = ConnectTestConnector();
  struct Case {
    std::string name;
    TTableCore::TNewColumn third;
    // Makes the cause on the table (another session's doing); answers what takes it away.
    std::function<std::function<void()>(IGeoTableEditor* table)> cause;
    HRESULT result;
    size_t failed;
    std::string text;  // in the last error
    std::string positions = "ID0 A1";
  };
  const auto nothing = [](IGeoTableEditor*) { return std::function<void()>([] {}); };
  const std::vector<Case> cases = {
      {"invalid name", {u"X", u"x;drop"}, nothing, S_FALSE, 2, "invalid column name \"x;drop\""},
      {"structural kind", {u"K", u"K", gtdInteger, ggColID}, nothing, S_FALSE, 2, "a column of kind 102"},
      {"a loaded column's name",
       {u"Other", u"a"},
       nothing,
       E_DUPLICATE_NAME,
       2,
       "TGeoTableEditor.NewColumn: column A exists. E_DUPLICATE_NAME"},
      {"a stored caption",
       {u"Caption A", u"D"},
       nothing,
       E_DUPLICATE_NAME,
       2,
       "TGeoTableEditor.NewColumn: column A has the display name \"Caption A\". E_DUPLICATE_NAME"},
      {"a name earlier in the list",
       {u"Other", u"b"},
       nothing,
       E_DUPLICATE_NAME,
       2,
       "TGeoTableEditor.NewColumn: column B exists. E_DUPLICATE_NAME"},
      {"a name another session stored",
       {u"Caption D", u"D"},
       [&](IGeoTableEditor* table) {
         ComPtr<IGeoTable> opened;
         std::string error;
         EXPECT_EQ(OpenTableByID(second.get(), IdOf(table), Project(), opened.out(), error), S_OK) << error;
         NewColumn(opened.As<IGeoTableEditor>().get(), u"d", gtdString);
         return std::function<void()>([] {});
       },
       E_DUPLICATE_NAME,
       2,
       "TGeoTableEditor.NewColumn: column d exists. E_DUPLICATE_NAME",
       "ID0 A1 d2"},
      {"a row the catalogue refuses",
       {u"Caption D", u"D"},
       [&](IGeoTableEditor*) {
         lode::test::Exec(owner,
                          "CREATE FUNCTION refuse_d() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF NEW.gc_column = "
                          "'D' THEN RAISE EXCEPTION 'D refused'; END IF; RETURN NEW; END$$;"
                          "CREATE TRIGGER refuse_d BEFORE INSERT ON geocolumns FOR EACH ROW EXECUTE FUNCTION "
                          "refuse_d()");
         return std::function<void()>(
             [&] { lode::test::Exec(owner, "DROP TRIGGER refuse_d ON geocolumns; DROP FUNCTION refuse_d()"); });
       },
       S_FALSE,
       2,
       "D refused"},
      {"the table another session deleted",
       {u"Caption D", u"D"},
       [&](IGeoTableEditor* table) {
         const std::string id = Quoted(IdOf(table));
         Exec("DELETE FROM geoparams WHERE gpr_id IN (SELECT gc_id FROM geocolumns WHERE gc_tableid = " + id +
              "); DELETE FROM geocolumns WHERE gc_tableid = " + id + "; DELETE FROM geotables WHERE gt_id = " + id +
              "; DROP TABLE public." + DBNameOf(table));
         return std::function<void()>([] {});
       },
       E_EMPTY_LIST,
       0,
       "TGeoTableEditor.NewColumn: table ",
       "<null>"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = NewTable(u"T" + Utf16(std::to_string(n++)));
    NewColumn(table.get(), u"A");
    ASSERT_EQ(table->Count(), 2);
    const std::string physical = DBNameOf(table.get());
    const std::function<void()> undo = c.cause(table.get());
    size_t failed = 9;
    EXPECT_EQ(
        AddColumns(table.get(),
                   {{u"Caption B", u"B", gtdDouble, ggColumn}, {u"Caption C", u"C", gtdDouble, ggColumn}, c.third},
                   failed),
        c.result);
    undo();
    EXPECT_EQ(failed, c.failed);
    EXPECT_NE(LastError(table.get()).find(c.text), std::string::npos) << LastError(table.get());
    EXPECT_EQ(Positions(IdOf(table.get())), c.positions);
    EXPECT_EQ(Scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = '" + physical +
                     "' AND column_name IN ('b', 'c')"),
              "0");
  }
}

TEST_F(TablesPg, TheTrueThicknessGroupComesAndGoesAsAWhole) {
  auto holes = NewTable(u"Holes", ggTableBorehole);
  auto samples = NewChild(holes.get(), u"Samples", ggTableBoreholeSample);
  const std::string physical = DBNameOf(samples.get());
  NewColumn(samples.get(), u"Au", gtdDouble);
  Exec("INSERT INTO public." + physical + " (au) VALUES (1), (2)");
  NewColumn(samples.get(), u"TP1", gtdDouble, ggColTruePower);
  const GUID id = IdOf(samples.get());
  EXPECT_EQ(Positions(id),
            "ID0 PID1 borehole_name2 sample_number3 col_from4 col_before5 col_length6 Au7 TP18 RTAngle9 RTAzimuth10 "
            "RTPlacement11");
  // The placement: a list of two directions, 1 in every row, NULL not allowed.
  EXPECT_EQ(Scalar("SELECT gc_typecol || ' ' || gc_default || ' ' || gc_null_flag || ' ' || gc_items FROM geocolumns "
                   "WHERE gc_column = 'RTPlacement'"),
            "121 1 false "
            R"({"Count":2,"0":{"Name":"Одно направление","Num":0,"CodTO":"","Color":0,"Formula":""},)"
            R"("1":{"Name":"Встречное направление","Num":1,"CodTO":"","Color":0,"Formula":""}})");
  EXPECT_EQ(Column("SELECT rtplacement::text FROM public." + physical + " ORDER BY id"),
            (std::vector<std::string>{"1", "1"}));

  // A second one adds only itself.
  NewColumn(samples.get(), u"TP2", gtdDouble, ggColTruePower);
  EXPECT_EQ(Positions(id),
            "ID0 PID1 borehole_name2 sample_number3 col_from4 col_before5 col_length6 Au7 TP18 RTAngle9 RTAzimuth10 "
            "RTPlacement11 TP212");
  // One member takes the whole group.
  EXPECT_EQ(samples->DeleteByID(ColumnId(samples.get(), u"RTAzimuth")), S_OK) << LastError(samples.get());
  EXPECT_EQ(Positions(id), "ID0 PID1 borehole_name2 sample_number3 col_from4 col_before5 col_length6 Au7");
  EXPECT_EQ(Scalar("SELECT string_agg(column_name, ' ' ORDER BY ordinal_position) FROM information_schema.columns "
                   "WHERE table_name = '" +
                   physical + "'"),
            "id pid borehole_name sample_number col_from col_before col_length au");

  // Outside a borehole-sample table a true-thickness column is a column like any other.
  auto plain = NewTable(u"Plain");
  NewColumn(plain.get(), u"TP", gtdDouble, ggColTruePower);
  EXPECT_EQ(Positions(IdOf(plain.get())), "ID0 TP1");
}

TEST_F(TablesPg, UserColumnsDistinctValuesAndFindingItems) {
  auto table = NewTable(u"T");
  ComPtr<IGeoColumns> user;
  EXPECT_EQ(table->GetUserColumns(user.out()), S_FALSE);  // only ID
  EXPECT_FALSE(user);
  NewColumn(table.get(), u"Rock", gtdString);
  NewColumn(table.get(), u"N");
  ASSERT_EQ(table->GetUserColumns(user.out()), S_OK);
  EXPECT_EQ(user->Count(), 2);
  ComPtr<IGeoColumn> rock;
  ASSERT_EQ(user->ColumnByName(Arg(u"ROCK"), rock.out()), S_OK);
  EXPECT_EQ(IdOf(rock.get()), ColumnId(table.get(), u"Rock"));

  const std::string physical = DBNameOf(table.get());
  Exec("INSERT INTO public." + physical + " (rock, n) VALUES ('кварц', 1), ('O''Brien', 2), ('кварц', 3), (NULL, 4)");
  auto system = table.As<ISystemTableEditor>();
  TGeoArrayWidestring values;
  system->GetDistinctValues(values, u"ROCK");
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (TGeoArrayWidestring{u"", u"O'Brien", u"кварц"}));
  // Only a column of the table becomes SQL.
  for (const char16_t* name : {u"rock FROM geotables --", u"gt_name", u"nothing"}) {
    system->GetDistinctValues(values, name);
    EXPECT_TRUE(values.empty()) << Utf8(std::u16string_view(name));
  }
  EXPECT_EQ(table->DBRowCount(), 4);

  // FindItem: a column, then a child table (also without recursion).
  auto child = NewChild(table.get(), u"Child");
  ComPtr<IGeoInterface> found;
  EXPECT_EQ(table->FindItem(IdOf(rock.get()), false, found.out()), S_OK);
  EXPECT_EQ(table->FindItem(IdOf(child.get()), false, found.out()), S_OK);
  EXPECT_EQ(IdOf(found.get()), IdOf(child.get()));
  EXPECT_EQ(table->FindItem(kUnknown, true, found.out()), S_FALSE);

  // NewQuery hands out a clone: closing it keeps the session connected.
  ComPtr<IQueryBuilder> query;
  system->NewQuery(query.out());
  ASSERT_TRUE(query);
  EXPECT_NE(ComObject::FromInterface(query.get()), ComObject::FromInterface(pg_.get()));
  query->Close();
  EXPECT_TRUE(pg_->HasConnection());
  system->ResetLoaded();
  EXPECT_EQ(table->Count(), 3);
}

// ---- deleting tables ----

class TableTree : public TablesPg {
 protected:
  // Top -> A -> (A1 -> A11, A2), each with a user column and parameters of its own.
  void SetUp() override {
    TablesPg::SetUp();
    top_ = NewTable(u"Top");
    a_ = NewChild(top_.get(), u"A");
    auto a1 = NewChild(a_.get(), u"A1");
    auto a11 = NewChild(a1.get(), u"A11");
    auto a2 = NewChild(a_.get(), u"A2");
    for (const auto& t : {top_, a_, a1, a11, a2}) {
      auto column = NewColumn(t.get(), u"V");
      column->SetIsRequired(true);
      lode::BStr msg;
      ASSERT_EQ(column->WriteDB(msg.out()), S_OK);
      ComPtr<IGeoParams> params;
      ASSERT_EQ(t->GetParams(params.out()), S_OK);
      params->SetInteger(Arg(u"n"), 1);
      ASSERT_EQ(t->WriteDB(msg.out()), S_OK);
      ids_.push_back(IdOf(t.get()));
      tables_.push_back(DBNameOf(t.get()));
    }
  }
  void TearDown() override {
    top_.reset();
    a_.reset();
    TablesPg::TearDown();
  }

  // "rows tables/columns/params/data tables" of the tables from index first on.
  std::string Left(size_t first) {
    int rows = 0, columns = 0, params = 0, data = 0;
    for (size_t i = first; i < ids_.size(); ++i) {
      rows += std::stoi(Rows("geotables", ids_[i]));
      columns += std::stoi(Rows("geocolumns", ids_[i]));
      params += std::stoi(Rows("geoparams", ids_[i]));
      params += std::stoi(Scalar(
          "SELECT count(*) FROM geoparams JOIN geocolumns ON gpr_id = gc_id WHERE gc_tableid = " + Quoted(ids_[i])));
      data += DataTableExists(tables_[i]) ? 1 : 0;
    }
    return std::to_string(rows) + "/" + std::to_string(columns) + "/" + std::to_string(params) + "/" +
           std::to_string(data);
  }

  ComPtr<IGeoTableEditor> top_, a_;
  std::vector<GUID> ids_;
  std::vector<std::string> tables_;
};

TEST_F(TableTree, DeletingATableTakesItsWholeSubtree) {
  EXPECT_EQ(Left(1), "4/12/16/4");  // per table ID, PID and V with their parameters, and the table's own
  ComPtr<IGeoTables> children;
  ASSERT_EQ(top_->GetChildTables(children.out()), S_OK);
  auto editor = children.As<IGeoTablesEditor>();
  EXPECT_EQ(editor->DeleteByID(kUnknown), S_FALSE);
  EXPECT_EQ(Left(1), "4/12/16/4");

  EXPECT_EQ(editor->DeleteByID(ids_[1]), S_OK) << LastError(editor.get());
  EXPECT_EQ(Left(1), "0/0/0/0");
  EXPECT_EQ(Left(0), "1/2/3/1");  // the top table keeps everything
  EXPECT_EQ(children->Count(), 0);  // read again
  EXPECT_EQ(top_->GetChildTables(children.out()), S_FALSE);
}

TEST_F(TableTree, ALockedGrandchildStopsTheDeletionWithEverythingIntact) {
  {
    LockHolder lock("public." + tables_[3], "ACCESS EXCLUSIVE");
    EXPECT_EQ(top_->DeleteByID(ids_[1]), E_EXCEPT);  // through the table: a child table
    EXPECT_NE(LastError(top_.get()).find("lock timeout"), std::string::npos) << LastError(top_.get());
  }
  EXPECT_EQ(Left(0), "5/14/19/5");
  // A data table that is already gone does not stand in the way.
  Exec("DROP TABLE public." + tables_[3]);
  EXPECT_EQ(top_->DeleteByID(ids_[1]), S_OK) << LastError(top_.get());
  EXPECT_EQ(Left(1), "0/0/0/0");
}

TEST_F(TableTree, ADamagedCatalogueIsNotFollowedForEver) {
  // A loop: two rows that are each other's parent, reached through one of them. The data table
  // names here have six digits: the engine draws its own from five, for the fixture's tables.
  const GUID x = lode::NewGuid(), y = lode::NewGuid();
  Exec("INSERT INTO geotables (gt_projectid, gt_id, gt_pid, gt_name, gt_type, gt_table) VALUES (" + Quoted(kProject) +
       ", " + Quoted(x) + ", " + Quoted(y) + ", 'X', 11, 'GEO_11_777771'), (" + Quoted(kProject) + ", " + Quoted(y) +
       ", " + Quoted(x) + ", 'Y', 11, 'GEO_11_777772')");
  catalogue::TTableData data;
  ASSERT_TRUE(catalogue::ReadTableData(pg_.get(), y, data));
  data.Owner = Project();
  ComPtr<IGeoTable> yTable;
  CreateTableObject(yTable.out(), pg_.get(), data);
  ComPtr<IGeoTables> children;
  ASSERT_EQ(yTable->GetChildTables(children.out()), S_OK);
  EXPECT_EQ(children.As<IGeoTablesEditor>()->DeleteByID(x), S_FALSE);
  EXPECT_NE(LastError(children.get()).find("form a loop"), std::string::npos) << LastError(children.get());
  EXPECT_EQ(Scalar("SELECT count(*) FROM geotables"), "7");

  // A chain of child rows deeper than a catalogue can be.
  GUID parent = ids_[4];
  std::string rows;
  for (int i = 0; i < 70; ++i) {
    const GUID next = lode::NewGuid();
    rows += std::string(i ? ", " : "") + "(" + Quoted(kProject) + ", " + Quoted(next) + ", " + Quoted(parent) +
            ", 'L', 11, 'GEO_11_" + std::to_string(810000 + i) + "')";
    parent = next;
  }
  Exec("INSERT INTO geotables (gt_projectid, gt_id, gt_pid, gt_name, gt_type, gt_table) VALUES " + rows);
  EXPECT_EQ(top_->DeleteByID(ids_[1]), S_FALSE);
  EXPECT_NE(LastError(top_.get()).find("deeper than 64"), std::string::npos) << LastError(top_.get());
  EXPECT_EQ(Left(0), "5/14/19/5");
}

// ---- the table list ----

TEST_F(TableTree, TheListFindsByPositionNameAndKindAndSortsAsAsked) {
  auto b = NewChild(top_.get(), u"B", ggTableBoreholeSample);
  auto c = NewChild(top_.get(), u"C", ggTableBoreholeSample);
  Exec("UPDATE geotables SET gt_position = CASE gt_name WHEN 'A' THEN 2 WHEN 'B' THEN 3 ELSE 1 END");
  ComPtr<IGeoTables> children;
  ASSERT_EQ(top_->GetChildTables(children.out()), S_OK);
  auto names = [&] {
    std::string all;
    for (int32_t i = 0; i < children->Count(); ++i) {
      ComPtr<IGeoTable> t;
      EXPECT_EQ(children->GetTable(i, t.out()), S_OK);
      lode::BStr name;
      t->GetName(name.out());
      all += name.utf8();
    }
    return all;
  };
  EXPECT_EQ(names(), "ABC");
  children->SortBy(2, true);
  EXPECT_EQ(names(), "ABC");  // the setting waits for the next load
  ASSERT_EQ(children->Load(), S_OK);
  EXPECT_EQ(names(), "BAC");
  children->SortBy(1, true);
  ASSERT_EQ(children->Load(), S_OK);
  EXPECT_EQ(names(), "CBA");

  ComPtr<IGeoTable> found;
  const std::string physical = DBNameOf(b.get());
  EXPECT_EQ(children->TableByName(Arg(Utf16(physical)), found.out()), S_OK);  // lower case finds GEO_...
  EXPECT_EQ(IdOf(found.get()), IdOf(b.get()));
  EXPECT_EQ(children->TableByName(Arg(u"B"), found.out()), E_EMPTY_LIST);  // a caption never matches
  EXPECT_FALSE(found);
  EXPECT_EQ(children->TableByGroup(ggTableBoreholeSample, 0, found.out()), S_OK);
  EXPECT_EQ(IdOf(found.get()), IdOf(c.get()));
  EXPECT_EQ(children->TableByGroup(ggTableBoreholeSample, 1, found.out()), S_OK);
  EXPECT_EQ(IdOf(found.get()), IdOf(b.get()));
  EXPECT_EQ(children->TableByGroup(ggTableBoreholeSample, 2, found.out()), S_FALSE);
  EXPECT_EQ(children->TableByGroup(ggTableBoreholeSample, 200, found.out()), S_FALSE);
  EXPECT_EQ(children->GetTable(3, found.out()), S_FALSE);

  // A list is never written as such.
  ComPtr<TGeoTables> list = ComPtr<TGeoTables>(dynamic_cast<TGeoTables*>(ComObject::FromInterface(children.get())));
  ASSERT_TRUE(list);
  lode::BStr msg;
  EXPECT_EQ(list->WriteDB(msg.out()), S_FALSE);
  EXPECT_EQ(msg.utf8(), "TGeoTables.WriteDB: not implemented");
}

TEST_F(TableTree, ALoadWhoseQueryFailsSaysSo) {
  ComPtr<IGeoTables> children;
  ASSERT_EQ(top_->GetChildTables(children.out()), S_OK);
  // The catalogue objects out of the way for a moment (their owner may rename them).
  const std::string owner = lode::test::SuperConnInfo(lode::test::FreshDatabase());
  lode::test::Exec(owner,
                   "ALTER TABLE geotables RENAME TO geotables_away; "
                   "ALTER VIEW vk_v_geodbcolumnsinfo RENAME TO vk_v_geodbcolumnsinfo_away");
  const HRESULT list = children->Load();
  const int32_t count = children->Count();
  const std::string listError = LastError(children.get());
  const HRESULT table = top_->Load();
  const std::string tableError = LastError(top_.get());
  lode::test::Exec(owner,
                   "ALTER TABLE geotables_away RENAME TO geotables; "
                   "ALTER VIEW vk_v_geodbcolumnsinfo_away RENAME TO vk_v_geodbcolumnsinfo");
  // The list stays empty; the table keeps the columns it has.
  EXPECT_EQ(list, E_EXCEPT);
  EXPECT_EQ(count, 0);
  EXPECT_NE(listError.find("TGeoTables.Load"), std::string::npos) << listError;
  EXPECT_EQ(table, E_EXCEPT);
  EXPECT_NE(tableError.find("TGeoTableEditor.Load"), std::string::npos) << tableError;
  EXPECT_EQ(top_->Count(), 2);
}

// ---- JSON, the factory's other roads, slots of later work ----

TEST_F(TableTree, TheTableDescribesItselfWithItsChildTables) {
  const Json brief = Json::parse(WriteJson(a_.As<ISystemGeoInterface>()->GetJsonObject(false)));
  EXPECT_EQ(brief["ID"], GuidToClearString(ids_[1]));
  EXPECT_EQ(brief["Owner"], GuidToClearString(ids_[0]));
  EXPECT_EQ(brief["Count"], 3);
  EXPECT_EQ(brief["Items"][2]["Name"], "Caption V");
  EXPECT_EQ(brief["DBName"], AsciiUpper(tables_[1]));
  EXPECT_EQ(brief["CountChildTables"], 2);
  EXPECT_EQ(brief["ChildTables"][0].size(), 6u);  // the brief form
  EXPECT_EQ(brief["ChildTables"][0]["Name"], "A1");
  EXPECT_EQ(test::Compact(brief["Params"]), R"({"n":1})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : brief.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "Name", "Group", "GroupName", "ProjectID", "Owner", "Count", "Items",
                                            "DBName", "CountChildTables", "ChildTables", "Params"}));

  lode::BStr text;
  ASSERT_EQ(a_->ToJSONRecursive(text.out()), S_OK);
  const Json full = Json::parse(text.utf8());
  EXPECT_EQ(full["ChildTables"][0]["ChildTables"][0]["Name"], "A11");
  EXPECT_EQ(full["ChildTables"][0]["ChildTables"][0]["Items"][1]["Column"]["DBName"], "pid");
  EXPECT_EQ(full["ChildTables"][1]["CountChildTables"], 0);
}

// The catalogue reads of a table are prepared on the connection once, with their ids bound
// (none is spliced into a text), and a second read runs the same statements again.
TEST_F(TableTree, CatalogueReadsArePreparedOnceWithTheirIdsBound) {
  const auto prepared = [&] {
    StatementScope q = StatementScope::OnClone(pg_.get());
    q->SetSelectFields(u"SELECT statement FROM pg_prepared_statements ORDER BY statement");
    q->PrepareFields();
    EXPECT_EQ(q->Open(), S_OK) << Utf8(q->GetLastError());
    std::vector<std::string> texts;
    for (q->First(); !q->Eof(); q->Next()) texts.push_back(q->FieldByNameA("statement").AsString());
    return texts;
  };
  const auto read = [&] {
    // Made as a list item, so its columns are not read yet.
    ComPtr<IGeoTables> children;
    EXPECT_EQ(top_->GetChildTables(children.out()), S_OK);
    ComPtr<IGeoInterface> item;
    EXPECT_EQ(children->ItemByID(ids_[1], item.out()), S_OK);
    const auto table = item.As<IGeoTable>();
    ComPtr<IGeoInterface> column;
    EXPECT_EQ(table->ItemByID(ColumnId(a_.get(), u"V"), column.out()), S_OK) << LastError(table.get());
    lode::BStr text;
    EXPECT_EQ(table->ToJSONRecursive(text.out()), S_OK) << LastError(table.get());
    return text.utf8();
  };
  const std::string once = read();
  const std::vector<std::string> statements = prepared();
  const auto holds = [&](std::string_view part) {
    return std::any_of(statements.begin(), statements.end(),
                       [&](const std::string& s) { return s.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(holds("WITH RECURSIVE tree")) << ::testing::PrintToString(statements);
  EXPECT_TRUE(holds("GC_ID=$2")) << ::testing::PrintToString(statements);
  EXPECT_FALSE(holds("::uuid")) << ::testing::PrintToString(statements);
  EXPECT_EQ(read(), once);
  EXPECT_EQ(prepared(), statements);
}

TEST_F(TablesPg, NewCheckHandsOutTheChecksOfItsNumbers) {
  auto table = NewTable(u"T");
  ComPtr<IGeoTableCheck> check;
  EXPECT_EQ(table->NewCheck(1, check.out()), S_OK) << LastError(table.get());
  ASSERT_TRUE(check);
  // A plain table has no sample child: the check fails when it runs.
  EXPECT_EQ(check->RunCheck(), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(table->NewCheck(10, check.out()), S_FALSE);
  EXPECT_FALSE(check);
  EXPECT_EQ(table->GetRowID(0), -1);  // nothing selected
}

TEST_F(TablesPg, ImportWithoutACSVImporterAnswersItsCheck) {
  auto table = NewTable(u"T");
  LbStr result = nullptr;
  EXPECT_EQ(table->Import(nullptr, &result), S_FALSE);
  EXPECT_EQ(lode::BStr::Adopt(result).utf8(), "ERROR: QueryInterface ISystemCSVImport");
  EXPECT_EQ(LastError(table.get()), "TGeoTableEditor.ImportCheck: ERROR: QueryInterface ISystemCSVImport. S_FALSE");
}

TEST_F(TablesPg, TheFactoryOpensATableWithItsOwnerChain) {
  auto top = NewTable(u"Top");
  auto child = NewChild(top.get(), u"Child");
  auto book = NewTable(u"Book", ggTableBook);
  ComPtr<IGeoTable> opened;
  std::string error;
  ASSERT_EQ(OpenTableByID(pg_.get(), IdOf(child.get()), Project(), opened.out(), error), S_OK) << error;
  EXPECT_NE(ComObject::FromInterface(opened.get()), ComObject::FromInterface(child.get()));  // a new object
  EXPECT_EQ(opened->Count(), 2);
  ComPtr<IGeoInterface> owner, project;
  ASSERT_EQ(opened->GetOwner(owner.out()), S_OK);
  EXPECT_EQ(IdOf(owner.get()), IdOf(top.get()));
  ASSERT_EQ(owner->GetOwner(project.out()), S_OK);
  EXPECT_EQ(project.get(), Project());
  // Another project's table, or none, is not opened.
  auto other = MakeObject<test::TTestProject>(kUnknown);
  EXPECT_EQ(OpenTableByID(pg_.get(), IdOf(child.get()), other->Interface<IGeoInterface>(), opened.out(), error),
            S_FALSE);
  EXPECT_FALSE(opened);
  EXPECT_NE(error.find("another project"), std::string::npos);
  EXPECT_EQ(OpenTableByID(pg_.get(), kUnknown, Project(), opened.out(), error), S_FALSE);

  // A reference-book column reaches its book through the factory, as the book's kind; a
  // plain table is no book.
  auto column = NewColumn(top.get(), u"Mineral", gtdInteger, ggColBookValues);
  column->SetAssociatedTableID(IdOf(book.get()));
  ComPtr<IGeoBook> bookTable;
  ASSERT_EQ(column->GetAssociatedTable(bookTable.out()), S_OK) << LastError(column.get());
  EXPECT_EQ(IdOf(bookTable.get()), IdOf(book.get()));
  column->SetAssociatedTableID(IdOf(top.get()));
  EXPECT_EQ(column->GetAssociatedTable(bookTable.out()), S_FALSE);
  EXPECT_FALSE(bookTable);
  EXPECT_EQ(LastError(column.get()), "TGeoColumnEditor.GetAssociatedTableID. Unable to get IGeoBook. S_FALSE");
}

// Whatever is released first, releasing the rest frees every object the tables made.
TEST_F(TablesPg, NothingOutlivesItsLastReference) {
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(order);
    auto top = NewTable(u"Top" + Utf16(std::to_string(order)));
    auto child = NewChild(top.get(), u"Child");
    auto column = NewColumn(child.get(), u"L", gtdInteger, ggColListValue);
    ComPtr<IGeoColumnItem> item;
    ASSERT_EQ(column->ItemNew(1, item.out()), S_OK);
    ComPtr<IGeoTables> children;
    ASSERT_EQ(top->GetChildTables(children.out()), S_OK);
    ComPtr<IGeoColumns> user;
    ASSERT_EQ(child->GetUserColumns(user.out()), S_OK);
    const Json json = top.As<ISystemGeoInterface>()->GetJsonObject(true);
    switch (order) {
      case 0:
        top.reset();
        children.reset();
        break;
      case 1:
        item.reset();
        column.reset();
        break;
      default: ASSERT_EQ(top->DeleteByID(IdOf(child.get())), S_OK); break;
    }
  }
  project_.reset();
  EXPECT_EQ(Live(), 0);
}

}  // namespace
}  // namespace lode::engine
