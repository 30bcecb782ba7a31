// The table's ODBC import through the built library against the sum of two plain steps.
// The source: a table of 100 samples under each of 1,000 boreholes (LODE_BENCH_ROWS sets
// another number of rows) on the test cluster, read through psqlODBC ("lode_pg"), 13
// columns (pid, borehole_name, sample_number, col_from, col_before, col_length and seven
// double components). Sides, interleaved:
//   odbc/import  NewODBCImport of an ODBC session and the sample table's ODBCImport (the
//                load into staging included), the source's pid linked;
//   odbc/read    SELECT * of the source through the layer's OdbcConnection, every row
//                fetched and every value read;
//   copy/twin    COPY ... FROM STDIN (FORMAT csv) of the same rows by libpq into a twin
//                sample table made by the engine under the same boreholes.
// The baseline is odbc/read + copy/twin. Every run starts from an empty target (emptied
// outside the measured time). Prints the medians, the ratio, the statements of each side
// and the process's peak resident memory.
//
// Needs the test cluster. From the build folder (built with LODE_BENCHMARKS):
//   ../scripts/pgtest start .
//   LODE_TEST_PGENV=pgtest/cluster.env bin/odbc_import_bench
//   ../scripts/pgtest stop .
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "lode/db/odbc_connection.h"
#include "lode/test/bench.h"
#include "lode/test/engine_host.h"
#include "lode/test/odbc.h"
#include "lodebase/exchange.h"

namespace {

using lode::Ref;
using lode::bench::kPerBorehole;
using lode::bench::PqRun;
using lode::test::Arg;
using lode::test::DBNameOf;
using lode::test::Lib;

const int kRows = lode::bench::RowsFromEnvironment();
constexpr char kSource[] = "odbc_bench_source";

struct Fixture {
  Ref<IGeoConnectDB> session, source;
  Ref<IGeoTable> holes, samples, twin;
  std::string s, t, csv;
  PGconn* pg = nullptr;
};

lode::db::OdbcConnectParams SourceParams() {
  lode::db::OdbcConnectParams p;
  p.dsn = "lode_pg";
  p.user = lode::test::Server().user;
  p.password = lode::test::Server().password;
  return p;
}

Fixture& Data() {
  static Fixture f = [] {
    Fixture d;
    lode::test::OdbcConfig();
    d.session = lode::bench::LibrarySession();
    if (Lib().getConnector(d.source.out()) != S_OK) throw std::runtime_error("no session");
    const auto& s = lode::test::Server();
    if (const auto c = lode::test::Connect(d.source.get(), kDBTypeODBC, s.user, s.password, "", "lode_pg");
        c.result != S_OK)
      throw std::runtime_error(c.msg);
    const lode::bench::SampleTables tables = lode::bench::NewSampleTables(d.session.get(), /*withTwin=*/true);
    d.holes = tables.holes;
    d.samples = tables.samples;
    d.twin = tables.twin;
    d.s = DBNameOf(d.samples.get());
    d.t = DBNameOf(d.twin.get());

    d.pg = lode::bench::ConnectPq();
    lode::bench::InsertBoreholes(d.pg, DBNameOf(d.holes.get()), (kRows + kPerBorehole - 1) / kPerBorehole);
    // The source rows, and the same rows as CSV for the COPY.
    const std::string rows = lode::bench::SampleRowsSql(kRows);
    PqRun(d.pg, std::string("DROP TABLE IF EXISTS ") + kSource + "; CREATE TABLE " + kSource +
                    " (pid int, borehole_name text, sample_number text, col_from float8, col_before float8, "
                    "col_length float8, c1 float8, c2 float8, c3 float8, c4 float8, c5 float8, c6 float8, c7 "
                    "float8); INSERT INTO " +
                    kSource + " " + rows);
    PGresult* r = PQexec(d.pg, ("COPY (" + rows + ") TO STDOUT (FORMAT csv)").c_str());
    if (PQresultStatus(r) != PGRES_COPY_OUT) throw std::runtime_error(PQresultErrorMessage(r));
    PQclear(r);
    char* line = nullptr;
    int n = 0;
    while ((n = PQgetCopyData(d.pg, &line, 0)) > 0) {
      d.csv.append(line, static_cast<size_t>(n));
      PQfreemem(line);
    }
    while ((r = PQgetResult(d.pg))) PQclear(r);
    return d;
  }();
  return f;
}

std::atomic<int> g_statements{0};
void CountStatements(uint32_t kind, const char16_t*) {
  if (kind == lkSQL) ++g_statements;
}

HRESULT Import(std::string& report) {
  Fixture& f = Data();
  Ref<IODBCImport> i;
  if (f.source->NewODBCImport(i.out()) != S_OK) return E_EXCEPT;
  i->TableName(Arg(kSource));
  i->SetOnError(1);
  i->SetColumnAutoincrement(Arg("id"));
  i->SetColumnsName(Arg(""), Arg("id"));
  for (const char* c : {"pid", "borehole_name", "sample_number", "col_from", "col_before", "col_length", "c1", "c2",
                        "c3", "c4", "c5", "c6", "c7"})
    i->SetColumnsName(Arg(c), Arg(c));
  LbStr text = nullptr;
  const HRESULT r = f.samples->ODBCImport(i.get(), &text);
  report = lode::test::Take(text);
  if (r != S_OK && report.empty()) report = lode::test::LastError(i.get()) + lode::test::LastError(f.samples.get());
  return r;
}

// Every row of the source through the layer, every value read.
size_t Read() {
  auto connection = std::make_shared<lode::db::OdbcConnection>(SourceParams());
  auto cursor = lode::db::OdbcConnection::OpenCursor(connection, std::string("SELECT * FROM ") + kSource);
  size_t bytes = 0;
  while (cursor->Next())
    for (int i = 0; i < cursor->FieldCount(); ++i) bytes += cursor->Text(i).size();
  return bytes;
}

void Copy(PGconn* pg, const std::string& table, const std::string& bytes) {
  lode::bench::CopyIn(pg, "COPY " + table + " (" + lode::bench::SampleColumnList() + ") FROM STDIN (FORMAT csv)",
                      bytes);
}

void Empty(const std::string& table) { PqRun(Data().pg, "DELETE FROM " + table); }

void BM_Import(benchmark::State& state) {
  Fixture& f = Data();
  for (auto _ : state) {
    state.PauseTiming();
    Empty(f.s);
    state.ResumeTiming();
    std::string report;
    if (Import(report) != S_OK) state.SkipWithError(("import failed: " + report).c_str());
  }
}

void BM_Read(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Read());
}

void BM_Copy(benchmark::State& state) {
  Fixture& f = Data();
  for (auto _ : state) {
    state.PauseTiming();
    Empty(f.t);
    state.ResumeTiming();
    Copy(f.pg, f.t, f.csv);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The sides interleaved, so that none has the warmer cache throughout.
  lode::bench::InitializeInterleaved(argc, argv);
  Fixture& f = Data();
  using Body = void (*)(benchmark::State&);
  const std::pair<const char*, Body> sides[] = {
      {"odbc/import", BM_Import}, {"odbc/read", BM_Read}, {"copy/twin", BM_Copy}};
  for (const auto& [name, body] : sides)
    benchmark::RegisterBenchmark(name, body)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
  lode::test::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // One more import, logged, for the statements.
  Empty(f.s);
  g_statements = 0;
  Lib().setLogParams(lkSQL, CountStatements);
  Lib().setLogMode(1);
  std::string report;
  const HRESULT r = Import(report);
  Lib().setLogMode(0);
  const auto import = reporter.Microseconds("odbc/import/iterations:1/repeats:5");
  const auto read = reporter.Microseconds("odbc/read/iterations:1/repeats:5");
  const auto copy = reporter.Microseconds("copy/twin/iterations:1/repeats:5");
  std::printf("\n%d rows under %d boreholes\n", kRows, (kRows + kPerBorehole - 1) / kPerBorehole);
  if (import && read && copy)
    std::printf(
        "odbc/import %.1f ms; odbc/read %.1f ms + copy/twin %.1f ms = %.1f ms; ratio %.2f (goal at most 2)\n"
        "statements: import %s, %d SQL log lines; baseline 2 (one SELECT, one COPY)\n",
        *import / 1e3, *read / 1e3, *copy / 1e3, (*read + *copy) / 1e3, *import / (*read + *copy),
        r == S_OK ? "S_OK" : report.c_str(), g_statements.load());
  std::printf("peak resident memory of the process: %ld MB\n", lode::bench::ProcessPeakMB());
  PqRun(f.pg, std::string("DROP TABLE ") + kSource);
  PQfinish(f.pg);
}
