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
// the writing of the file) and the peak resident memory: of one export on its own (the
// high-water mark reset before it) and of the whole process.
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
#include <sys/resource.h>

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

#include "core/base/kernellogger.h"
#include "core/object/factories.h"
#include "exchange/csv_export.h"
#include "lode/test/bench.h"
#include "lode/test/engine_host.h"
#include "lodebase/exchange.h"

namespace {

using lode::Ref;
using lode::test::Arg;
using lode::test::DBNameOf;

const int kRows = [] {
  const char* n = std::getenv("LODE_BENCH_ROWS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 100000;
}();
constexpr int kPerBorehole = 100;
const std::vector<std::string> kColumns = {
    "pid", "borehole_name", "sample_number", "col_from", "col_before", "col_length", "c1", "c2", "c3", "c4", "c5", "c6",
    "c7"};

struct Fixture {
  Ref<IGeoConnectDB> session;
  Ref<IGeoTable> holes, samples;
  std::string s, dir;
  PGconn* pg = nullptr;
};

void PqRun(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  const ExecStatusType status = PQresultStatus(r);
  const std::string error = PQresultErrorMessage(r);
  PQclear(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(error + sql.substr(0, 200));
}

Fixture& Data() {
  static Fixture f = [] {
    Fixture d;
    // As the library's GetConnector hands out a session.
    const auto created = lode::engine::NewSession();
    if (!created || created->QueryInterface(IGeoConnectDB::kIid, reinterpret_cast<void**>(d.session.out())) != S_OK)
      throw std::runtime_error("no session");
    if (const auto c = lode::test::ConnectPg(d.session.get()); c.result != S_OK) throw std::runtime_error(c.msg);
    Ref<IGeoProjectEditor> project;
    if (d.session->NewProject(Arg("Эталон"), project.out()) != S_OK) throw std::runtime_error("no project");
    // A project without coordinate parameters exports none of its tables.
    Ref<IGeoParams> params;
    if (project->GetParams(params.out()) != S_OK) throw std::runtime_error("no parameters");
    for (const char* name : {"xgeo", "ygeo", "xmin", "ymin", "azimuth"}) params->SetFloat(Arg(name), 0);
    if (lode::test::WriteDB(project.get()) != S_OK) throw std::runtime_error("parameters not written");
    if (project->New(Arg("Скважины"), ggTableBorehole, d.holes.out()) != S_OK) throw std::runtime_error("no table");
    d.holes->ChildTableByGroup(ggTableBoreholeSample, 0, d.samples.out());
    const auto editor = d.samples.As<IGeoTableEditor>();
    for (int i = 1; i <= 7; ++i) {
      Ref<IGeoColumnEditor> column;
      if (editor->NewColumn(Arg("Компонент " + std::to_string(i)), Arg("c" + std::to_string(i)), gtdDouble, ggColumn,
                            column.out()) != S_OK)
        throw std::runtime_error("no column");
    }
    d.s = DBNameOf(d.samples.get());
    d.pg = PQconnectdb(lode::test::ConnInfo(lode::test::FreshDatabase()).c_str());
    if (PQstatus(d.pg) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(d.pg));
    const std::string per = std::to_string(kPerBorehole);
    PqRun(d.pg, "INSERT INTO " + DBNameOf(d.holes.get()) +
                    " (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE "
                    "SELECT g, 'С-' || g, g, g, 100, 200 FROM generate_series(1, " +
                    std::to_string((kRows + kPerBorehole - 1) / kPerBorehole) + ") g");
    PqRun(d.pg, "INSERT INTO " + d.s +
                    " (pid, borehole_name, sample_number, col_from, col_before, col_length, c1, c2, c3, c4, c5, c6, "
                    "c7) SELECT r / " +
                    per + " + 1, 'С-' || (r / " + per + " + 1), 'N' || (r % " + per +
                    "), r % 100, r % 100 + 2, 2, (r % 10) + 0.5, (r % 7) + 0.25, 1.125, 2, 3, 4, r % 100 "
                    "FROM generate_series(0, " +
                    std::to_string(kRows - 1) + ") r");
    char tmpl[] = "/tmp/export_benchXXXXXX";
    d.dir = mkdtemp(tmpl);
    return d;
  }();
  return f;
}

// A "Vm…:" line of /proc/self/status in kB; -1 when missing.
long StatusKb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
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
  for (const std::string& c : kColumns) e->SetColumnsName(Arg(c), Arg(c));
  return f.samples->Export(e.get());
}

void CopyToFile() {
  Fixture& f = Data();
  std::string select;
  for (const std::string& c : kColumns) select += (select.empty() ? "" : ", ") + c;
  PGresult* r = PQexec(f.pg, ("COPY (SELECT " + select + " FROM " + f.s +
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
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Fixture& f = Data();
  benchmark::RegisterBenchmark("export/table", BM_Export)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
  benchmark::RegisterBenchmark("copy/file", BM_Copy)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
  lode::test::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // One more export, logged, for the statements; the memory high-water mark is reset before
  // it, so that its peak is the export's own.
  std::ofstream clear("/proc/self/clear_refs");
  const bool peakReset = static_cast<bool>(clear << "5" << std::flush);
  const long before = StatusKb("VmRSS:");
  g_statements = 0;
  auto& logger = lode::engine::TKernelLogger::Instance();
  logger.SetCallback(lkSQL, CountStatements);
  logger.SetMode(1);
  const HRESULT r = Export();
  logger.SetMode(0);
  const long peak = StatusKb("VmHWM:");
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
  if (peakReset && before >= 0 && peak >= 0)
    std::printf("peak resident memory of one export: %ld MB (%ld MB before it)\n", peak / 1024, before / 1024);
  else
    std::printf("peak resident memory of one export: not measured (no /proc/self/clear_refs)\n");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory of the process: %ld MB\n", usage.ru_maxrss / 1024);
  PQfinish(f.pg);
  std::filesystem::remove_all(f.dir);
}
