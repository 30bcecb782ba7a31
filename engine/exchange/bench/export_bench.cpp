// The table's CSV export through the engine's code against a plain COPY ... TO STDOUT of
// the same columns in the same order, written to a file. The table: 100 samples under each
// of 1,000 boreholes (LODE_BENCH_ROWS sets another number of rows), the 13 columns of
// import_bench (pid, borehole_name, sample_number, col_from, col_before, col_length and
// seven double components). Sides, interleaved:
//   export/table  NewCSVExport and the sample table's Export (no filter, UTF-8, header);
//   copy/file     COPY (SELECT <the columns> FROM <the table> ORDER BY borehole_name,
//                 col_from) TO STDOUT (FORMAT csv, DELIMITER ';', HEADER) by libpq, each
//                 block written to a file: the baseline.
// Prints the medians, the ratio, the statements of each side, the medians of the export's
// phases (the selection into the columns' value arrays, the formatting into encoded lines,
// the writing of the file), the time per row and the peak resident memory: of one export on
// its own (the high-water mark reset before it, with its growth over what was resident
// before) and of the whole process.
//
// The engine is linked in (lodebase_core, the code of the built library) rather than
// loaded, so that the export's phase times, which the library does not hand out, can be
// read; the objects are still used only through their interfaces.
//
// Needs the test cluster. From the build folder (built with LODE_BENCHMARKS):
//   ../scripts/pgtest start .
//   LODE_TEST_PGENV=pgtest/cluster.env bin/export_bench
//   ../scripts/pgtest stop .
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/base/kernellogger.h"
#include "core/object/factories.h"
#include "exchange/csv_export.h"
#include "lode/test/bench.h"
#include "lode/test/engine_host.h"
#include "lodebase/exchange.h"

namespace {

using lode::Ref;
using lode::bench::kPerBorehole;
using lode::bench::kSampleColumns;
using lode::bench::PqRun;
using lode::test::Arg;
using lode::test::DBNameOf;

const int kRows = lode::bench::RowsFromEnvironment();

struct Fixture {
  Ref<IGeoConnectDB> session;
  Ref<IGeoTable> holes, samples;
  std::string s, dir;
  PGconn* pg = nullptr;
};

Fixture& Data() {
  static Fixture f = [] {
    Fixture d;
    // As the library's GetConnector hands out a session.
    const auto created = lode::engine::NewSession();
    if (!created || created->QueryInterface(IGeoConnectDB::kIid, reinterpret_cast<void**>(d.session.out())) != S_OK)
      throw std::runtime_error("no session");
    if (const auto c = lode::test::ConnectPg(d.session.get()); c.result != S_OK) throw std::runtime_error(c.msg);
    const lode::bench::SampleTables tables = lode::bench::NewSampleTables(d.session.get(), /*withTwin=*/false);
    // A project without coordinate parameters exports none of its tables.
    Ref<IGeoParams> params;
    if (tables.project->GetParams(params.out()) != S_OK) throw std::runtime_error("no parameters");
    for (const char* name : {"xgeo", "ygeo", "xmin", "ymin", "azimuth"}) params->SetFloat(Arg(name), 0);
    if (lode::test::WriteDB(tables.project.get()) != S_OK) throw std::runtime_error("parameters not written");
    d.holes = tables.holes;
    d.samples = tables.samples;
    d.s = DBNameOf(d.samples.get());
    d.pg = lode::bench::ConnectPq();
    lode::bench::InsertBoreholes(d.pg, DBNameOf(d.holes.get()), (kRows + kPerBorehole - 1) / kPerBorehole);
    PqRun(d.pg,
          "INSERT INTO " + d.s + " (" + lode::bench::SampleColumnList() + ") " + lode::bench::SampleRowsSql(kRows));
    char tmpl[] = "/tmp/export_benchXXXXXX";
    d.dir = mkdtemp(tmpl);
    return d;
  }();
  return f;
}

std::atomic<int> g_statements{0};
void CountStatements(uint32_t kind, const char16_t*) {
  if (kind == lkSQL) ++g_statements;
}

HRESULT Export() {
  Fixture& f = Data();
  Ref<ICSVExport> e;
  if (f.session->NewCSVExport(e.out()) != S_OK) return E_EXCEPT;
  e->CSVFile(Arg(f.dir + "/export.csv"));
  for (const std::string& c : kSampleColumns) e->SetColumnsName(Arg(c), Arg(c));
  return f.samples->Export(e.get());
}

void CopyToFile() {
  Fixture& f = Data();
  PGresult* r = PQexec(f.pg, ("COPY (SELECT " + lode::bench::SampleColumnList() + " FROM " + f.s +
                              " ORDER BY borehole_name, col_from) TO STDOUT (FORMAT csv, DELIMITER ';', HEADER)")
                                 .c_str());
  if (PQresultStatus(r) != PGRES_COPY_OUT) throw std::runtime_error(PQresultErrorMessage(r));
  PQclear(r);
  FILE* out = std::fopen((f.dir + "/copy.csv").c_str(), "wb");
  if (!out) throw std::runtime_error("cannot write the copy");
  char* line = nullptr;
  int n = 0;
  while ((n = PQgetCopyData(f.pg, &line, 0)) > 0) {
    std::fwrite(line, 1, static_cast<size_t>(n), out);
    PQfreemem(line);
  }
  std::fclose(out);
  while ((r = PQgetResult(f.pg))) PQclear(r);
}

// The phases of every timed export, in milliseconds.
std::vector<double> g_select, g_format, g_write;

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_Export(benchmark::State& state) {
  for (auto _ : state) {
    if (Export() != S_OK) {
      state.SkipWithError(("export failed: " + lode::test::LastError(Data().samples.get())).c_str());
      continue;
    }
    const lode::engine::CsvExportPhases& p = lode::engine::LastCsvExportPhases();
    g_select.push_back(Ms(p.select));
    g_format.push_back(Ms(p.format));
    g_write.push_back(Ms(p.write));
  }
}

void BM_Copy(benchmark::State& state) {
  for (auto _ : state) CopyToFile();
}

}  // namespace

int main(int argc, char** argv) {
  // The sides interleaved, so that neither has the warmer cache throughout.
  lode::bench::InitializeInterleaved(argc, argv);
  Fixture& f = Data();
  benchmark::RegisterBenchmark("export/table", BM_Export)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
  benchmark::RegisterBenchmark("copy/file", BM_Copy)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
  lode::test::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // One more export, logged, for the statements; the memory high-water mark is reset before
  // it, so that its peak is the export's own.
  std::ofstream clear("/proc/self/clear_refs");
  const bool peakReset = static_cast<bool>(clear << "5" << std::flush);
  const long before = lode::bench::StatusKb("VmRSS");
  g_statements = 0;
  auto& logger = lode::engine::TKernelLogger::Instance();
  logger.SetCallback(lkSQL, CountStatements);
  logger.SetMode(1);
  const HRESULT r = Export();
  logger.SetMode(0);
  const long peak = lode::bench::StatusKb("VmHWM");
  const auto exported = reporter.Microseconds("export/table/iterations:1/repeats:5");
  const auto copy = reporter.Microseconds("copy/file/iterations:1/repeats:5");
  std::error_code none;
  std::printf("\n%d rows under %d boreholes; export files of %ju and %ju bytes\n", kRows,
              (kRows + kPerBorehole - 1) / kPerBorehole,
              static_cast<uintmax_t>(std::filesystem::file_size(f.dir + "/export.csv", none)),
              static_cast<uintmax_t>(std::filesystem::file_size(f.dir + "/copy.csv", none)));
  if (exported && copy)
    std::printf(
        "export/table %.1f ms, copy/file %.1f ms, ratio %.2f (goal at most 3); statements: export %s, %d SQL "
        "log lines; copy 1\n",
        *exported / 1e3, *copy / 1e3, *exported / *copy, r == S_OK ? "S_OK" : "failed", g_statements.load());
  std::printf(
      "export phases (medians of %zu): selection into value arrays %.1f ms, formatting %.1f ms, writing %.1f ms\n",
      g_select.size(), Median(g_select), Median(g_format), Median(g_write));
  if (exported)
    std::printf("export time per row %.3f us (linear in rows: the same at every size)\n", *exported / kRows);
  if (peakReset && before >= 0 && peak >= 0)
    std::printf("peak resident memory of one export: %ld MB (%ld MB before it: growth %ld MB, goal under 64)\n",
                peak / 1024, before / 1024, (peak - before) / 1024);
  else
    std::printf("peak resident memory of one export: not measured (no /proc/self/clear_refs)\n");
  std::printf("peak resident memory of the process: %ld MB\n", lode::bench::ProcessPeakMB());
  PQfinish(f.pg);
  std::filesystem::remove_all(f.dir);
}
