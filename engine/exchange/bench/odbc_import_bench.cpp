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
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/db/odbc_connection.h"
#include "lode/test/bench.h"
#include "lode/test/engine_host.h"
#include "lode/test/odbc.h"
#include "lodebase/exchange.h"

namespace {

using lode::Ref;
using lode::test::Arg;
using lode::test::DBNameOf;
using lode::test::Lib;

const int kRows = [] {
  const char* n = std::getenv("LODE_BENCH_ROWS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 100000;
}();
constexpr int kPerBorehole = 100;
constexpr char kSource[] = "odbc_bench_source";
constexpr char kColumns[] =
    "pid, borehole_name, sample_number, col_from, col_before, col_length, c1, c2, c3, c4, c5, c6, c7";

struct Fixture {
  Ref<IGeoConnectDB> session, source;
  Ref<IGeoTable> holes, samples, twin;
  std::string s, t, csv;
  PGconn* pg = nullptr;
};

void PqRun(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  const ExecStatusType status = PQresultStatus(r);
  const std::string error = PQresultErrorMessage(r);
  PQclear(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(error + sql.substr(0, 200));
}

void Components(IGeoTable* table) {
  const auto editor = Ref<IGeoTable>::Share(table).As<IGeoTableEditor>();
  for (int i = 1; i <= 7; ++i) {
    Ref<IGeoColumnEditor> column;
    if (editor->NewColumn(Arg("Компонент " + std::to_string(i)), Arg("c" + std::to_string(i)), gtdDouble, ggColumn,
                          column.out()) != S_OK)
      throw std::runtime_error("no column");
  }
}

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
    if (Lib().getConnector(d.session.out()) != S_OK) throw std::runtime_error("no session");
    if (const auto c = lode::test::ConnectPg(d.session.get()); c.result != S_OK) throw std::runtime_error(c.msg);
    if (Lib().getConnector(d.source.out()) != S_OK) throw std::runtime_error("no session");
    const auto& s = lode::test::Server();
    if (const auto c = lode::test::Connect(d.source.get(), kDBTypeODBC, s.user, s.password, "", "lode_pg");
        c.result != S_OK)
      throw std::runtime_error(c.msg);
    Ref<IGeoProjectEditor> project;
    if (d.session->NewProject(Arg("Эталон"), project.out()) != S_OK) throw std::runtime_error("no project");
    if (project->New(Arg("Скважины"), ggTableBorehole, d.holes.out()) != S_OK) throw std::runtime_error("no table");
    d.holes->ChildTableByGroup(ggTableBoreholeSample, 0, d.samples.out());
    if (d.holes.As<IGeoTableEditor>()->NewChildTable(Arg("Двойник"), ggTableBoreholeSample, d.twin.out()) != S_OK)
      throw std::runtime_error("no twin");
    Components(d.samples.get());
    Components(d.twin.get());
    d.s = DBNameOf(d.samples.get());
    d.t = DBNameOf(d.twin.get());

    d.pg = PQconnectdb(lode::test::ConnInfo(lode::test::FreshDatabase()).c_str());
    if (PQstatus(d.pg) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(d.pg));
    const std::string boreholes = std::to_string((kRows + kPerBorehole - 1) / kPerBorehole);
    PqRun(d.pg, "INSERT INTO " + DBNameOf(d.holes.get()) +
                    " (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE "
                    "SELECT g, 'С-' || g, g, g, 100, 200 FROM generate_series(1, " +
                    boreholes + ") g");
    // The source rows, and the same rows as CSV for the COPY.
    const std::string rows =
        "SELECT r / " + std::to_string(kPerBorehole) + " + 1, 'С-' || (r / " + std::to_string(kPerBorehole) +
        " + 1), 'N' || (r % " + std::to_string(kPerBorehole) +
        "), (r % 100)::float8, (r % 100 + 2)::float8, 2::float8, (r % 10) + 0.5, (r % 7) + 0.25, "
        "1.125::float8, 2::float8, 3::float8, 4::float8, (r % 100)::float8 FROM generate_series(0, " +
        std::to_string(kRows - 1) + ") r";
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
  PGresult* r = PQexec(pg, ("COPY " + table + " (" + kColumns + ") FROM STDIN (FORMAT csv)").c_str());
  if (PQresultStatus(r) != PGRES_COPY_IN) throw std::runtime_error(PQresultErrorMessage(r));
  PQclear(r);
  constexpr size_t kBlock = 1 << 16;
  for (size_t at = 0; at < bytes.size(); at += kBlock)
    PQputCopyData(pg, bytes.data() + at, static_cast<int>(std::min(kBlock, bytes.size() - at)));
  PQputCopyEnd(pg, nullptr);
  r = PQgetResult(pg);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  const std::string error = PQresultErrorMessage(r);
  PQclear(r);
  while ((r = PQgetResult(pg))) PQclear(r);
  if (!ok) throw std::runtime_error(error);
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
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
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
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory of the process: %ld MB\n", usage.ru_maxrss / 1024);
  PqRun(f.pg, std::string("DROP TABLE ") + kSource);
  PQfinish(f.pg);
}
