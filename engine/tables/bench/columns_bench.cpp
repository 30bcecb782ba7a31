// Cost of the column objects on a table read: loading the column list of a 60-column table
// (every kind and value type, items on the list columns, a condition, a parameter row per
// column) and writing its recursive JSON, against opening the same catalogue statement and
// walking its cells through the database layer alone. Prints both times and their ratio;
// the objects should add little to the round trip (a ratio under 2).
//
// Needs the test cluster. From the build folder (built with LODE_BENCHMARKS):
//   ../scripts/pgtest start .
//   LODE_TEST_PGENV=pgtest/cluster.env bin/columns_bench
//   ../scripts/pgtest stop .
// The benchmark works in a fresh database cloned from the test template and drops it at exit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>

#include "core/base/json_writer.h"
#include "core/catalogue/systables.h"
#include "core/db/db.h"
#include "core/sql/postgresql.h"
#include "lode/test/bench.h"
#include "lode/test/pg.h"
#include "tables/column_data.h"
#include "tables/tests/test_tables.h"

namespace lode::engine {
namespace {

const GUID kProject = lode::MakeGuid("11111111-1111-1111-1111-111111111111");
const GUID kTableId = lode::MakeGuid("22222222-2222-2222-2222-222222222222");
constexpr char16_t kTable[] = u"GEO_22_60060";
constexpr int kColumns = 60;

ComPtr<TPostgreSQL> Connect() {
  const lode::test::PgServer& s = lode::test::Server();
  auto pg = MakeObject<TPostgreSQL>();
  std::u16string msg;
  if (pg->ConnectDB(Utf16(s.user), Utf16(s.password), Utf16(s.host + ":" + std::to_string(s.port)),
                    Utf16(lode::test::FreshDatabase()), msg) != S_OK)
    throw std::runtime_error("no connection: " + Utf8(msg));
  return pg;
}

// The table with its 60 columns: ID and PID, then user columns of every kind and value
// type (kind 140 is an integer key to MPOINTS). Kind-123 columns name no book, so that
// their JSON adds no statement of its own.
void CreateTable(IQueryBuilder* pg) {
  if (pg->DB_CreateTable(kTable) != S_OK) throw std::runtime_error("table not created");
  const int32_t kinds[] = {ggColumn,       ggColFormula,   ggColListValue, ggColListFormuls, ggColBookValues,
                           ggColCondition, ggColTruePower, ggColMPoint,    ggColMethodValue};
  for (int i = 0; i < kColumns; ++i) {
    TGeoColumnData d;
    d.Init();
    d.ProjectID = kProject;
    d.TableID = kTableId;
    d.TableDBName = kTable;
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
}

IQueryBuilder* Session() {
  static ComPtr<TPostgreSQL> pg = [] {
    ComPtr<TPostgreSQL> c = Connect();
    CreateTable(c.get());
    return c;
  }();
  return pg.get();
}

// (a) the column list made by LoadFromDataSet from the open statement, and its JSON.
void BM_ColumnList(benchmark::State& state) {
  IQueryBuilder* pg = Session();
  size_t bytes = 0;
  for (auto _ : state) {
    auto table = MakeObject<TGeoTableEditor>(pg, test::TableRecord(nullptr, kProject, kTableId, kTable));
    if (table->Count() != kColumns) state.SkipWithError("wrong column count");
    bytes += WriteJson(table->TGeoColumnsCore::GetJsonObject(true)).size();
  }
  state.counters["json_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

// (b) the same statement, its cells walked through the database layer.
void BM_DatabaseLayer(benchmark::State& state) {
  IQueryBuilder* pg = Session();
  size_t bytes = 0;
  for (auto _ : state) {
    StatementScope q = StatementScope::OnClone(pg);
    if (test::OpenColumnRows(q.get(), kProject, kTableId) != S_OK) state.SkipWithError("statement failed");
    lode::db::Dataset& d = q->Fields();
    if (d.RecordCount() != kColumns) state.SkipWithError("wrong row count");
    for (d.First(); !d.Eof(); d.Next())
      for (int c = 0; c < d.FieldCount(); ++c) bytes += d.Fields(c).Text().size();
  }
  benchmark::DoNotOptimize(bytes);
}

BENCHMARK(BM_ColumnList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DatabaseLayer)->Unit(benchmark::kMicrosecond);

void Summary(const lode::test::TimesReporter& times) {
  const auto a = times.Microseconds("BM_ColumnList"), b = times.Microseconds("BM_DatabaseLayer");
  if (!a || !b) return;
  std::printf("column list with JSON %.0f us, database layer alone %.0f us: ratio a/b %.2f (aim: under 2)\n", *a, *b,
              *a / *b);
}

}  // namespace
}  // namespace lode::engine

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lode::test::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  lode::engine::Summary(reporter);
}
