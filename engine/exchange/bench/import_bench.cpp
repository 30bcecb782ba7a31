// The table's CSV import through the built library against a plain COPY of the same file.
// The file: 100 samples under each of 1,000 boreholes (LODE_BENCH_ROWS sets another number
// of rows), 13 columns (pid, borehole_name, sample_number, col_from, col_before, col_length
// and seven double components). Sides, interleaved:
//   import/pid   the engine's Import (staging included) into a sample table, the file's pid
//                linked;
//   import/name  the same with pid resolved by borehole name, as the server links it;
//   copy/twin    COPY ... FROM STDIN (FORMAT csv, HEADER, DELIMITER ';') by libpq into a
//                twin sample table made by the engine under the same boreholes (the same
//                identity, key, pid index and foreign key): the baseline;
//   copy/plain   the same COPY into a table of the same columns without any constraint,
//                for scale only.
// Every run starts from an empty target (emptied outside the measured time). Prints the
// medians, import/copy-twin ratios, the statements of each side and the phases of an
// import; then, for files of 300,000 and 1,000,000 rows (LODE_BENCH_MEMORY_ROWS, a
// comma-separated list; 0 skips them), one import by pid and one by name, each with its time
// against one COPY of the same file into the twin and its peak resident memory, and the
// ratio of each peak to that of the smallest file (an import whose memory does not grow
// with its file stays near 1), and the largest the staging file grew (the files the process
// holds open that no folder lists, sampled every 10 ms).
//
// Needs the test cluster. From the build folder (built with LODE_BENCHMARKS):
//   ../scripts/pgtest start .
//   LODE_TEST_PGENV=pgtest/cluster.env bin/import_bench
//   ../scripts/pgtest stop .
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <malloc.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "lode/test/bench.h"
#include "lode/test/engine_host.h"
#include "lodebase/exchange.h"

namespace {

using lode::Ref;
using lode::bench::kPerBorehole;
using lode::bench::PqRun;
using lode::test::Arg;
using lode::test::DBNameOf;
using lode::test::Lib;

const int kRows = lode::bench::RowsFromEnvironment();
const std::vector<int> kMemoryRows = [] {
  const char* list = std::getenv("LODE_BENCH_MEMORY_ROWS");
  std::vector<int> rows;
  for (const char* p = list ? list : "300000,1000000"; *p;) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (end == p) break;
    if (n > 0) rows.push_back(static_cast<int>(n));
    p = *end == ',' ? end + 1 : end;
  }
  return rows;
}();

// The CSV text of rows samples, kPerBorehole under each borehole.
std::string SampleFile(int rows) {
  std::string bytes = "pid;borehole_name;sample_number;col_from;col_before;col_length;c1;c2;c3;c4;c5;c6;c7\n";
  for (int r = 0; r < rows; ++r) {
    const int h = r / kPerBorehole + 1, k = r % kPerBorehole;
    char line[256];
    std::snprintf(line, sizeof line, "%d;С-%d;N%d;%d;%d;2;%d.5;%d.25;1.125;2;3;4;%d\n", h, h, k, k * 2, k * 2 + 2,
                  r % 10, r % 7, r % 100);
    bytes += line;
  }
  return bytes;
}

struct Fixture {
  Ref<IGeoConnectDB> session;
  Ref<IGeoTable> holes, samples, twin;
  std::string h, s, t, plain;
  std::string dir, file, bytes;
  PGconn* pg = nullptr;
};

Fixture& Data() {
  static Fixture f = [] {
    Fixture d;
    d.session = lode::bench::LibrarySession();
    const lode::bench::SampleTables tables = lode::bench::NewSampleTables(d.session.get(), /*withTwin=*/true);
    d.holes = tables.holes;
    d.samples = tables.samples;
    d.twin = tables.twin;
    d.h = DBNameOf(d.holes.get());
    d.s = DBNameOf(d.samples.get());
    d.t = DBNameOf(d.twin.get());
    d.plain = "import_bench_plain";

    d.pg = lode::bench::ConnectPq();
    lode::bench::InsertBoreholes(d.pg, d.h, (kRows + kPerBorehole - 1) / kPerBorehole);
    PqRun(d.pg, "DROP TABLE IF EXISTS " + d.plain + "; CREATE TABLE " + d.plain +
                    " (pid int, borehole_name varchar(1500), sample_number varchar(1500), col_from float8, "
                    "col_before float8, col_length float8, c1 float8, c2 float8, c3 float8, c4 float8, c5 float8, "
                    "c6 float8, c7 float8)");
    char tmpl[] = "/tmp/import_benchXXXXXX";
    d.dir = mkdtemp(tmpl);
    d.file = d.dir + "/samples.csv";
    d.bytes = SampleFile(kRows);
    std::ofstream(d.file, std::ios::binary).write(d.bytes.data(), static_cast<std::streamsize>(d.bytes.size()));
    return d;
  }();
  return f;
}

std::atomic<int> g_statements{0};
std::chrono::steady_clock::time_point g_writeStart;
void CountStatements(uint32_t kind, const char16_t* text) {
  const std::u16string_view t(text);
  if (kind == lkSQL) ++g_statements;
  if (kind == lkProcStart && t == u"TGeoTableEditor.Import") g_writeStart = std::chrono::steady_clock::now();
}

// The bytes of the regular files the process holds open that no folder lists any more: the
// staging database once the importer has made it.
long long UnlinkedBytes() {
  long long bytes = 0;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code e;
    const std::string target = std::filesystem::read_symlink(fd.path(), e).string();
    struct stat st {};
    if (!e && target.ends_with(" (deleted)") && ::stat(fd.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      bytes += st.st_size;
  }
  return bytes;
}

// The largest UnlinkedBytes while it lives.
class StagingSampler {
 public:
  StagingSampler()
      : thread_([this] {
          while (!stop_) {
            largest_ = std::max(largest_.load(), UnlinkedBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  long long Stop() {
    stop_ = true;
    thread_.join();
    return largest_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long long> largest_{0};
  std::thread thread_;
};

// One import of the file (the benchmark's unless given); pid from the file or by borehole
// name.
HRESULT Import(bool byName, std::string& report, const std::string& file = "") {
  Fixture& f = Data();
  Ref<ICSVImport> i;
  if (f.session->NewCSVImport(i.out()) != S_OK) return E_EXCEPT;
  i->CSVFile(Arg(file.empty() ? f.file : file));
  i->SetDelimiter(';');
  i->SetDecimalSeparator('.');
  i->SetOnError(1);
  i->SetColumnAutoincrement(Arg("id"));
  i->SetColumnsName(Arg(""), Arg("id"));
  if (byName)
    i->SetColumnDefaultValue(Arg("pid"));
  else
    i->SetColumnsName(Arg("pid"), Arg("pid"));
  for (const char* c : {"borehole_name", "sample_number", "col_from", "col_before", "col_length", "c1", "c2", "c3",
                        "c4", "c5", "c6", "c7"})
    i->SetColumnsName(Arg(c), Arg(c));
  LbStr text = nullptr;
  const HRESULT r = f.samples->Import(i.get(), &text);
  report = lode::test::Take(text);
  return r;
}

void Copy(PGconn* pg, const std::string& table, const std::string& bytes) {
  lode::bench::CopyIn(
      pg, "COPY " + table + " (" + lode::bench::SampleColumnList() + ") FROM STDIN (FORMAT csv, HEADER, DELIMITER ';')",
      bytes);
}

void Empty(const std::string& table) { PqRun(Data().pg, "DELETE FROM " + table); }

void BM_Import(benchmark::State& state) {
  Fixture& f = Data();
  const bool byName = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    Empty(f.s);
    state.ResumeTiming();
    std::string report;
    if (Import(byName, report) != S_OK) state.SkipWithError(("import failed: " + report).c_str());
  }
}

void BM_Copy(benchmark::State& state) {
  Fixture& f = Data();
  const std::string& table = state.range(0) == 0 ? f.t : f.plain;
  for (auto _ : state) {
    state.PauseTiming();
    Empty(table);
    state.ResumeTiming();
    Copy(f.pg, table, f.bytes);
  }
}

void Register() {
  for (int byName : {0, 1})
    benchmark::RegisterBenchmark(byName ? "import/name" : "import/pid", BM_Import)
        ->Arg(byName)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(5);
  for (int plain : {0, 1})
    benchmark::RegisterBenchmark(plain ? "copy/plain" : "copy/twin", BM_Copy)
        ->Arg(plain)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(5);
}

}  // namespace

int main(int argc, char** argv) {
  // Import and COPY runs interleaved, so that neither side has the warmer cache throughout.
  lode::bench::InitializeInterleaved(argc, argv);
  Fixture& f = Data();
  Register();
  lode::test::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // One more import of each kind, logged, for the statements and the phases.
  std::printf("\n%d rows under %d boreholes\n", kRows, (kRows + kPerBorehole - 1) / kPerBorehole);
  const auto twin = reporter.Microseconds("copy/twin/0/iterations:1/repeats:5");
  const auto plain = reporter.Microseconds("copy/plain/1/iterations:1/repeats:5");
  for (int byName : {0, 1}) {
    Empty(f.s);
    g_statements = 0;
    Lib().setLogParams(lkSQL, CountStatements);  // a callback per kind
    Lib().setLogParams(lkProcStart, CountStatements);
    Lib().setLogMode(1);
    const auto start = std::chrono::steady_clock::now();
    std::string report;
    const HRESULT r = Import(byName, report);
    const auto end = std::chrono::steady_clock::now();
    Lib().setLogMode(0);
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const std::string name = byName ? "import/name" : "import/pid";
    const auto t = reporter.Microseconds(name + "/" + std::to_string(byName) + "/iterations:1/repeats:5");
    std::printf(
        "%s: %s, %.1f ms, ratio to copy/twin %.2f, SQL log lines (statements) %d (copy: 1 statement); logged run: "
        "staging %.1f ms, "
        "reads, walk and write %.1f ms\n",
        name.c_str(), r == S_OK ? "S_OK" : report.c_str(), t ? *t / 1e3 : 0.0, t && twin ? *t / *twin : 0.0,
        g_statements.load(), ms(g_writeStart - start), ms(end - g_writeStart));
  }
  if (twin && plain) std::printf("copy/twin %.1f ms, copy/plain %.1f ms\n", *twin / 1e3, *plain / 1e3);
  std::printf("peak resident memory of the process: %ld MB\n", lode::bench::ProcessPeakMB());

  // Each file's boreholes, then each import alone: freed memory goes back first, and the
  // peak is reset, so that each figure is that import's.
  std::map<int, long> firstPeak;  // by kind, of the smallest file
  for (const int rows : kMemoryRows) {
    const int boreholes = (rows + kPerBorehole - 1) / kPerBorehole;
    lode::bench::InsertBoreholes(f.pg, f.h, boreholes, /*skipExisting=*/true);
    const std::string large = f.dir + "/large.csv";
    const std::string bytes = SampleFile(rows);
    std::ofstream(large, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    Empty(f.t);
    const auto copyStart = std::chrono::steady_clock::now();
    Copy(f.pg, f.t, bytes);
    const double copyMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - copyStart).count();
    Empty(f.t);
    std::printf("\n%d rows under %d boreholes (%.1f MB), one import each; COPY into the twin %.1f ms:\n", rows,
                boreholes, static_cast<double>(bytes.size()) / 1e6, copyMs);
    for (int byName : {0, 1}) {
      Empty(f.s);
      malloc_trim(0);
      std::ofstream("/proc/self/clear_refs") << "5";
      const long before = lode::bench::StatusKb("VmRSS") / 1024;
      const auto start = std::chrono::steady_clock::now();
      std::string report;
      StagingSampler staging;
      const HRESULT r = Import(byName, report, large);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      const long long stagingBytes = staging.Stop();
      const long peak = lode::bench::StatusKb("VmHWM") / 1024;
      const long above = peak - before;
      if (!firstPeak.count(byName)) firstPeak[byName] = above;
      std::printf(
          "%s: %s, %.1f ms, ratio to COPY %.2f, peak resident memory %ld MB (%ld MB before the import, %ld MB above "
          "it, %.2f times that of %d rows), staging file at most %.1f MB\n",
          byName ? "import/name" : "import/pid", r == S_OK ? "S_OK" : report.c_str(), ms, ms / copyMs, peak, before,
          above, firstPeak[byName] > 0 ? static_cast<double>(above) / static_cast<double>(firstPeak[byName]) : 0.0,
          kMemoryRows.front(), static_cast<double>(stagingBytes) / 1e6);
    }
    Empty(f.s);
  }
  PqRun(f.pg, "DROP TABLE " + f.plain);
  PQfinish(f.pg);
  std::filesystem::remove_all(f.dir);
}
