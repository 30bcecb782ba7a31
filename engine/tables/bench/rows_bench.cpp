// A table's rows as JSON through the built library, against PostgreSQL writing the JSON of
// the same rows in the same order itself (json_agg over the same SELECT, read as text by
// libpq). Prints both times and the ratio for each of the five layouts, for the whole
// table and for a page of 500 rows near its start.
//
// The table: 100,000 rows of 12 columns (the ID and two or three columns of every value
// type, with NULLs). The engine's road per iteration: DBSetFilter, DBSelect, GetJsonData
// (with the page's count for its "pagination").
//
// Needs the test cluster. From the build folder (built with LODE_BENCHMARKS):
//   ../scripts/pgtest start .
//   LODE_TEST_PGENV=pgtest/cluster.env bin/rows_bench
//   ../scripts/pgtest stop .
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "lode/test/bench.h"
#include "lode/test/engine_host.h"

namespace {

using lode::Ref;
using lode::test::Lib;

constexpr int kRows = 100000;
constexpr int kPage = 2, kPerPage = 500;

struct Arg {
  Arg(std::string_view utf8) : s(lode::BStr::FromUtf8(utf8)) {}
  operator const char16_t*() const { return s.get(); }
  lode::BStr s;
};

struct Fixture {
  Ref<IGeoConnectDB> session;
  Ref<IGeoTableEditor> table;
  std::string dbName;
  PGconn* pg = nullptr;
};

void Run(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  const auto status = PQresultStatus(r);
  const std::string error = PQresultErrorMessage(r);
  PQclear(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(error);
}

Fixture& Data() {
  static Fixture f = [] {
    Fixture d;
    if (Lib().getConnector(d.session.out()) != S_OK) throw std::runtime_error("no session");
    const auto c = lode::test::ConnectPg(d.session.get());
    if (c.result != S_OK) throw std::runtime_error(c.msg);
    Ref<IGeoProjectEditor> project;
    if (d.session->NewProject(Arg("Строки"), project.out()) != S_OK) throw std::runtime_error("no project");
    Ref<IGeoTable> table;
    if (project->New(Arg("Пробы"), ggTable, table.out()) != S_OK) throw std::runtime_error("no table");
    d.table = table.As<IGeoTableEditor>();
    const std::pair<const char*, uint8_t> columns[] = {
        {"hole", gtdString},    {"depth_from", gtdDouble}, {"depth_to", gtdDouble}, {"sampled", gtdBool},
        {"taken", gtdDatetime}, {"lab_no", gtdInteger},    {"grade", gtdDouble},    {"checked", gtdBool},
        {"note", gtdString},    {"assayed", gtdDatetime},  {"batch", gtdInteger}};
    for (const auto& [name, type] : columns) {
      Ref<IGeoColumnEditor> column;
      if (d.table->NewColumn(Arg(name), Arg(name), type, ggColumn, column.out()) != S_OK)
        throw std::runtime_error("column not created");
    }
    LbStr name = nullptr;
    d.table->GetDBName(&name);
    d.dbName = lode::test::Take(name);
    d.pg = PQconnectdb(lode::test::ConnInfo(lode::test::FreshDatabase()).c_str());
    if (PQstatus(d.pg) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(d.pg));
    Run(d.pg, "INSERT INTO public." + d.dbName +
                  " (hole, depth_from, depth_to, sampled, taken, lab_no, grade, checked, note, assayed, batch) "
                  "SELECT 'СКВ-' || (g / 100), g * 0.25, g * 0.25 + 0.25, g % 3 = 0, "
                  "timestamp '2020-01-01' + g * interval '17 minutes', g, "
                  "CASE WHEN g % 7 = 0 THEN NULL ELSE (g % 1000) / 3.0 END, g % 2 = 0, "
                  "CASE WHEN g % 5 = 0 THEN NULL ELSE 'проба \"' || g || '\"' END, "
                  "CASE WHEN g % 11 = 0 THEN NULL ELSE timestamp '2021-06-01' + g * interval '1 second' END, "
                  "CASE WHEN g % 13 = 0 THEN NULL ELSE g / 50 END "
                  "FROM generate_series(1, " +
                  std::to_string(kRows) + ") g");
    Run(d.pg, "ANALYZE public." + d.dbName);
    return d;
  }();
  return f;
}

// The engine: the filter, the selection, the text.
void BM_Engine(benchmark::State& state) {
  Fixture& f = Data();
  const int32_t format = static_cast<int32_t>(state.range(0));
  const bool page = state.range(1) != 0;
  size_t chars = 0;
  for (auto _ : state) {
    Ref<IGeoFilter> filter;
    f.session->NewFilter(filter.out());
    if (page) filter->SetPage(kPage, kPerPage);
    if (f.table->DBSetFilter(filter.get()) != S_OK || f.table->DBSelect() != S_OK) state.SkipWithError("no select");
    LbStr text = nullptr;
    if (f.table->GetJsonData(format, &text) != S_OK) state.SkipWithError("no JSON");
    chars += lode::test::Take(text).size();
  }
  benchmark::DoNotOptimize(chars);
}

// PostgreSQL: the JSON of the same rows in the same order, read as text; with count set,
// followed by the count of every row the filter matches, which a page's "pagination" needs
// and json_agg alone does not do.
void BM_JsonAgg(benchmark::State& state) {
  Fixture& f = Data();
  const bool page = state.range(1) != 0, count = state.range(2) != 0;
  const std::string countSql = "SELECT COUNT(*) AS C FROM (SELECT * FROM public." + f.dbName + ") as t";
  const std::string select =
      "SELECT * FROM public." + f.dbName + " ORDER BY id" +
      (page ? " LIMIT " + std::to_string(kPerPage) + " OFFSET " + std::to_string((kPage - 1) * kPerPage) : "");
  const std::string sql = "SELECT json_agg(t) FROM (" + select + ") t";
  size_t chars = 0;
  for (auto _ : state) {
    PGresult* r = PQexec(f.pg, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) state.SkipWithError(PQresultErrorMessage(r));
    chars += static_cast<size_t>(PQgetlength(r, 0, 0));
    PQclear(r);
    if (!count) continue;
    r = PQexec(f.pg, countSql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) state.SkipWithError(PQresultErrorMessage(r));
    chars += static_cast<size_t>(PQgetlength(r, 0, 0));
    PQclear(r);
  }
  benchmark::DoNotOptimize(chars);
}

void Cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"layout", "page"});
  for (int page : {0, 1})
    for (int layout = 0; layout <= 4; ++layout) b->Args({layout, page});
}

BENCHMARK(BM_Engine)->Apply(Cases)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonAgg)
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({0, 1, 1})
    ->ArgNames({"layout", "page", "count"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture& f = Data();
  lode::test::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-7s %-12s %10s %12s %7s %19s %7s\n", "layout", "rows", "engine ms", "json_agg ms", "ratio",
              "json_agg+count ms", "ratio");
  for (int page : {0, 1}) {
    const std::string p = std::to_string(page);
    const auto base = reporter.Microseconds("BM_JsonAgg/layout:0/page:" + p + "/count:0");
    const auto counted = reporter.Microseconds("BM_JsonAgg/layout:0/page:" + p + "/count:1");
    for (int layout = 0; layout <= 4; ++layout) {
      const auto engine = reporter.Microseconds("BM_Engine/layout:" + std::to_string(layout) + "/page:" + p);
      if (!engine || !base) continue;
      std::printf("%-7d %-12s %10.2f %12.2f %7.2f", layout, page ? "page of 500" : "all 100000", *engine / 1000,
                  *base / 1000, *engine / *base);
      if (counted) std::printf(" %19.2f %7.2f", *counted / 1000, *engine / *counted);
      std::printf("\n");
    }
  }
  std::printf("(aim: every ratio under 1.2; a page also counts every matching row for its \"pagination\")\n");
  PQfinish(f.pg);
}
