// Cost of the column and table objects on a table read, against the same catalogue
// statements walked through the database layer alone. Prints the times and their ratios;
// the objects should add little to the round trips (ratios under 2).
//
//   (a) the column list of a 60-column table (every kind and value type, items on the list
//       columns, a condition, a parameter row per column) with its recursive JSON, against
//       (b) its column statement;
//   (c) the table's own path: the table factory (which reads the columns) and
//       ToJSONRecursive (with the child-table list and the table's parameters), against (b);
//   (d) the same for a table with 10 child tables of 12 columns each, against (e) the
//       column statements of the 11 tables and the statement listing the children.
//
// Needs the test cluster. From the build folder (built with LODE_BENCHMARKS):
//   ../scripts/pgtest start .
//   LODE_TEST_PGENV=pgtest/cluster.env bin/columns_bench
//   ../scripts/pgtest stop .
// The benchmark works in a fresh database cloned from the test template and drops it at exit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "core/base/json_writer.h"
#include "core/catalogue/systables.h"
#include "lode/db/db.h"
#include "core/object/factories.h"
#include "core/sql/postgresql.h"
#include "lode/test/bench.h"
#include "lode/test/pg.h"
#include "tables/column_data.h"
#include "tables/tests/test_tables.h"

namespace lode::engine {
namespace {

const GUID kProject = lode::MakeGuid("11111111-1111-1111-1111-111111111111");
const GUID kTableId = lode::MakeGuid("22222222-2222-2222-2222-222222222222");
const GUID kParentId = lode::MakeGuid("33333333-3333-3333-3333-333333333333");
constexpr char16_t kTable[] = u"GEO_22_60060";
constexpr char16_t kParent[] = u"GEO_20_60061";
constexpr int kColumns = 60;
constexpr int kChildren = 10;
constexpr int kChildColumns = 12;

ComPtr<TPostgreSQL> Connect() {
  const lode::test::PgServer& s = lode::test::Server();
  auto pg = MakeObject<TPostgreSQL>();
  std::u16string msg;
  if (pg->ConnectDB(Utf16(s.user), Utf16(s.password), Utf16(s.host + ":" + std::to_string(s.port)),
                    Utf16(lode::test::FreshDatabase()), msg) != S_OK)
    throw std::runtime_error("no connection: " + Utf8(msg));
  return pg;
}

// A table with its GEOTABLES row and its columns: ID and PID, then user columns of every
// kind and value type (kind 140 is an integer key to MPOINTS). Kind-123 columns name no
// book, so that their JSON adds no statement of its own.
void CreateTable(IQueryBuilder* pg, const catalogue::TTableData& table, int columns) {
  if (catalogue::InsertTableRow(pg, table) != S_OK || pg->DB_CreateTable(table.DBName) != S_OK)
    throw std::runtime_error("table not created");
  const int32_t kinds[] = {ggColumn,       ggColFormula,   ggColListValue, ggColListFormuls, ggColBookValues,
                           ggColCondition, ggColTruePower, ggColMPoint,    ggColMethodValue};
  for (int i = 0; i < columns; ++i) {
    TGeoColumnData d;
    d.Init();
    d.ProjectID = kProject;
    d.TableID = table.ID;
    d.TableDBName = table.DBName;
    d.Position = i;
    d.Formula = u"x * 2";
    d.Default = u"0";
    catalogue::ColumnRow row;
    if (i < 2) {
      d.DBName = i == 0 ? u"ID" : u"PID";
      d.Group = i == 0 ? ggColID : ggColPID;
      d.TypeData = gtdInteger;
      d.IsUserCol = false;
      row = ToColumnRow(d);
      if (catalogue::AddSystemColumn(pg, row) != S_OK) throw std::runtime_error("system column not created");
    } else {
      d.DBName = u"C" + Utf16(std::to_string(i));
      d.Name = u"Колонка " + Utf16(std::to_string(i));
      d.Group = kinds[i % std::size(kinds)];
      d.TypeData = d.Group == ggColMPoint ? gtdInteger : static_cast<TGeoTypeData>(i % 5);
      if (d.Group == ggColCondition)
        d.SetData(R"({"Condition":{"ColName":"au","Typmest":6,"Params":{"minb":0.5,"cutoff":1.2},)"
                  R"("Components":["cu","ag"]}})");
      row = ToColumnRow(d);
      if (d.Group == ggColListValue || d.Group == ggColListFormuls) {
        row.HasItems = true;
        row.ItemsJson = R"({"Count":3,"0":{"Name":"Песок","Num":1,"CodTO":"S","Color":255,"Formula":"a"},)"
                        R"("1":{"Name":"Глина","Num":2,"CodTO":"G","Color":65280,"Formula":"b"},)"
                        R"("2":{"Name":"Гравий","Num":3,"CodTO":"R","Color":16711680,"Formula":"c"}})";
      }
      if (catalogue::InsertColumnRow(pg, row) != S_OK) throw std::runtime_error("column not created");
    }
    catalogue::UpdateColumnRow(pg, row);
    catalogue::WriteParamsRow(pg, d.ID, R"({"Unique":false,"IsRequired":true,"Note":"параметр"})");
  }
  catalogue::WriteParamsRow(pg, table.ID, R"({"Note":"таблица"})");
}

struct Session {
  ComPtr<TPostgreSQL> pg;
  ComPtr<test::TTestProject> project;
  catalogue::TTableData table, parent;
  std::vector<GUID> children;
};

Session& Data() {
  static Session s = [] {
    Session d;
    d.pg = Connect();
    if (test::StoreProjectRow(d.pg.get(), kProject) != S_OK) throw std::runtime_error("no project row");
    d.project = MakeObject<test::TTestProject>(kProject);
    IGeoInterface* project = d.project->Interface<IGeoInterface>();
    d.table = test::TableRecord(project, kProject, kTableId, kTable, ggTableBoreholeSample, u"Пробы");
    CreateTable(d.pg.get(), d.table, kColumns);
    d.parent = test::TableRecord(project, kProject, kParentId, kParent, ggTableBorehole, u"Скважины");
    CreateTable(d.pg.get(), d.parent, kColumns);
    for (int i = 0; i < kChildren; ++i) {
      const GUID id = lode::NewGuid();
      CreateTable(d.pg.get(),
                  test::TableRecord(nullptr, kProject, id, u"GEO_22_6007" + Utf16(std::to_string(i)),
                                    ggTableBoreholeSample, u"Дочерняя " + Utf16(std::to_string(i)), kParentId),
                  kChildColumns);
      d.children.push_back(id);
    }
    return d;
  }();
  return s;
}

// Opens the column statement of a table and reads every cell; the number of rows.
int WalkColumnRows(IQueryBuilder* pg, const GUID& tableId, size_t& bytes) {
  StatementScope q = StatementScope::OnClone(pg);
  if (test::OpenColumnRows(q.get(), kProject, tableId) != S_OK) return -1;
  lode::db::Dataset& d = q->Fields();
  for (d.First(); !d.Eof(); d.Next())
    for (int c = 0; c < d.FieldCount(); ++c) bytes += d.Fields(c).Text().size();
  return d.RecordCount();
}

// (a) the column list made by LoadFromDataSet from the open statement, and its JSON.
void BM_ColumnList(benchmark::State& state) {
  Session& s = Data();
  size_t bytes = 0;
  for (auto _ : state) {
    auto table = MakeObject<TGeoTableEditor>(s.pg.get(), test::TableRecord(nullptr, kProject, kTableId, kTable));
    if (table->Count() != kColumns) state.SkipWithError("wrong column count");
    bytes += WriteJson(table->TGeoColumnsCore::GetJsonObject(true)).size();
  }
  state.counters["json_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

// (b) the same statement, its cells walked through the database layer.
void BM_DatabaseLayer(benchmark::State& state) {
  Session& s = Data();
  size_t bytes = 0;
  for (auto _ : state)
    if (WalkColumnRows(s.pg.get(), kTableId, bytes) != kColumns) state.SkipWithError("wrong row count");
  benchmark::DoNotOptimize(bytes);
}

// (c) and (d): the table factory and the table's recursive JSON through its interface.
void TablePath(benchmark::State& state, const catalogue::TTableData& record, int columns) {
  Session& s = Data();
  size_t bytes = 0;
  for (auto _ : state) {
    ComPtr<IGeoTable> table;
    CreateTableObject(table.out(), s.pg.get(), record);
    if (!table || table->Count() != columns) state.SkipWithError("wrong column count");
    lode::BStr text;
    table->ToJSONRecursive(text.out());
    bytes += text.view().size();
  }
  state.counters["json_chars"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_TablePath(benchmark::State& state) { TablePath(state, Data().table, kColumns); }
void BM_TableWithChildren(benchmark::State& state) { TablePath(state, Data().parent, kColumns); }

// (e) the column statements of the parent and its children, and the statement that lists
// the children, walked through the database layer.
void BM_DatabaseLayerWithChildren(benchmark::State& state) {
  Session& s = Data();
  size_t bytes = 0;
  for (auto _ : state) {
    if (WalkColumnRows(s.pg.get(), kParentId, bytes) != kColumns) state.SkipWithError("wrong row count");
    StatementScope q = StatementScope::OnClone(s.pg.get());
    q->SetTable(u"GEOTABLES");
    q->SetWhereA("GT_PROJECTID=:GT_PROJECTID and GT_PID=:GT_PID");
    q->AddOrderBy(u"GT_NAME", kOrderAscending);
    q->PrepareSelect();
    q->ParamByNameGuid("GT_PROJECTID", kProject);
    q->ParamByNameGuid("GT_PID", kParentId);
    if (q->Open() != S_OK || q->RecordCount() != kChildren) state.SkipWithError("wrong child count");
    for (const GUID& child : s.children)
      if (WalkColumnRows(s.pg.get(), child, bytes) != kChildColumns) state.SkipWithError("wrong row count");
  }
  benchmark::DoNotOptimize(bytes);
}

BENCHMARK(BM_ColumnList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DatabaseLayer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TablePath)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TableWithChildren)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DatabaseLayerWithChildren)->Unit(benchmark::kMicrosecond);

void Ratio(const lode::test::TimesReporter& times, const char* what, const char* a, const char* b) {
  const auto ta = times.Microseconds(a), tb = times.Microseconds(b);
  if (!ta || !tb) return;
  std::printf("%s: %.0f us, database layer alone %.0f us: ratio %.2f (aim: under 2)\n", what, *ta, *tb, *ta / *tb);
}

}  // namespace
}  // namespace lode::engine

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lode::test::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  using lode::engine::Ratio;
  Ratio(reporter, "column list with JSON", "BM_ColumnList", "BM_DatabaseLayer");
  Ratio(reporter, "table factory and ToJSONRecursive", "BM_TablePath", "BM_DatabaseLayer");
  Ratio(reporter, "the same with 10 child tables", "BM_TableWithChildren", "BM_DatabaseLayerWithChildren");
}
