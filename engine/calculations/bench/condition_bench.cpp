// Condition-column refreshes on 10,000 boreholes and 10,000 workings with 50 samples each
// (500,000 sample rows per table): vertical holes with one inclinometry station, so chords
// equal lengths, and grades from a fixed-seed generator of which about a third lie above the
// cut-off. Measured, each once from the same rows:
//
//   T 0 on the borehole samples and T 3 on the working samples, through the plug-in
//   "lodetools.so" beside this program; T 6 on the borehole samples and T 8 on the working
//   samples, rule-based in the engine.
//
// Each is printed with its parents per second and its ratio to a floor through plain libpq:
// one SELECT of every sample row ordered by pid and col_from, and one set-based UPDATE of the
// four result columns of all 500,000 rows in one transaction. For the plug-in runs it also
// prints how long the process-wide plug-in lock was held, as a thread waiting on it sees it,
// and its share of the refresh. Every run prints the statements it sent, as the engine's SQL
// log shows them (reads: queries that answer rows; writes: the others), beside the floor's.
// LODE_BENCH_PARENTS sets a smaller number of parents.
//
// The engine runs in this process (its own plug-in lock is the one measured). Needs the test
// cluster. From the build folder (built with LODE_BENCHMARKS):
//   ../scripts/pgtest start .
//   LODE_TEST_PGENV=pgtest/cluster.env bin/condition_bench
//   ../scripts/pgtest stop .
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "calculations/condition_plugin.h"
#include "core/base/kernellogger.h"
#include "core/object/factories.h"
#include "lode/bstr.h"
#include "lode/test/bench.h"
#include "plain_pq.h"
#include "statement_count.h"
#include "lode/test/pg.h"
#include "lodebase/columns.h"
#include "lodebase/projects.h"
#include "lodebase/session.h"
#include "lodebase/tables.h"

namespace lode::engine {
namespace {

using lode::test::CountStatement;
using lode::test::g_reads;
using lode::test::g_writes;
using lode::test::PqRun;
using lode::test::Statements;

const int kParents = [] {
  const char* n = std::getenv("LODE_BENCH_PARENTS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 10000;
}();
constexpr int kSamples = 50;
constexpr char kRun[] = "/iterations:1/real_time";  // how the reporter names each run

struct Arg {
  Arg(std::string_view utf8) : s(lode::BStr::FromUtf8(utf8)) {}
  operator const char16_t*() const { return s.get(); }
  lode::BStr s;
};

std::string DBNameOf(IGeoTable* table) {
  lode::BStr name;
  table->GetDBName(name.out());
  return name.utf8();
}

ComPtr<IGeoColumnEditor> NewColumn(IGeoTableEditor* table, const std::string& name, uint8_t type, uint8_t group) {
  ComPtr<IGeoColumnEditor> column;
  if (table->NewColumn(Arg("Колонка " + name), Arg(name), type, group, column.out()) != S_OK)
    throw std::runtime_error("column " + name + " not created");
  return column;
}

ComPtr<IGeoColumnEditor> ConditionColumn(IGeoTableEditor* table, const std::string& name, int32_t typmest,
                                         const std::vector<std::pair<const char*, double>>& params) {
  ComPtr<IGeoColumnEditor> column = NewColumn(table, name, gtdInteger, ggColCondition);
  ComPtr<IGeoCondition> condition;
  column->GetCondition(condition.out());
  condition->SetColName(Arg("au"));
  condition->SetTypmest(typmest);
  for (const auto& [key, value] : params) condition->SetParam(Arg(key), value);
  lode::BStr msg;
  if (column->WriteDB(msg.out()) != S_OK) throw std::runtime_error("condition not written");
  return column;
}

struct Fixture {
  ComPtr<IGeoConnectDB> session;
  ComPtr<IGeoColumnEditor> t0, t3, t6, t8;
  std::string holeSamples, workSamples;
  PGconn* pg = nullptr;
};

// Grades 0..3 from a fixed-seed generator: a third of them at or above 2.
std::string Grade(const char* parent, const char* sample) {
  return std::string("((") + parent + " * 7919 + " + sample + " * 104729) % 1000) * 0.003";
}

Fixture& Data() {
  static Fixture f = [] {
    Fixture d;
    d.session = NewSession();
    const auto& s = lode::test::Server();
    lode::BStr msg;
    if (d.session->ConnectDB(kDBTypePostgreSQL, Arg(s.user), Arg(s.password),
                             Arg(s.host + ":" + std::to_string(s.port)), Arg(lode::test::FreshDatabase()),
                             msg.out()) != S_OK)
      throw std::runtime_error("not connected: " + msg.utf8());
    ComPtr<IGeoProjectEditor> project;
    if (d.session->NewProject(Arg("Эталон"), project.out()) != S_OK) throw std::runtime_error("no project");
    ComPtr<IGeoTable> holes, inclin, holeSamples, workings, workSamples;
    if (project->New(Arg("Скважины"), ggTableBorehole, holes.out()) != S_OK ||
        project->New(Arg("Выработки"), ggTableWorking, workings.out()) != S_OK)
      throw std::runtime_error("no table");
    holes->ChildTableByGroup(ggTableBoreholeInclin, 0, inclin.out());
    holes->ChildTableByGroup(ggTableBoreholeSample, 0, holeSamples.out());
    workings->ChildTableByGroup(ggTableWorkingSample, 0, workSamples.out());
    const ComPtr<IGeoTableEditor> he = holeSamples.As<IGeoTableEditor>(), we = workSamples.As<IGeoTableEditor>();
    NewColumn(he.get(), "au", gtdDouble, ggColumn);
    NewColumn(we.get(), "au", gtdDouble, ggColumn);
    d.t0 = ConditionColumn(he.get(), "k0", 0, {{"minb", 2}, {"minz", 1}, {"minm", 2}, {"maxm", 1}});
    d.t6 = ConditionColumn(he.get(), "k6", 6, {{"cutoff", 2}, {"maxwaste", 2}, {"minore", 1}, {"calc_type", 1}});
    d.t3 = ConditionColumn(we.get(), "k3", 3,
                           {{"balans", 2}, {"zbalans", 0.5}, {"minmp", 2}, {"minsod", 2.5}, {"maxm", 1}});
    d.t8 = ConditionColumn(we.get(), "k8", 8, {{"cutoff", 2}, {"maxwaste", 2}, {"minore", 1}, {"calc_type", 1}});
    d.holeSamples = DBNameOf(holeSamples.get());
    d.workSamples = DBNameOf(workSamples.get());

    d.pg = PQconnectdb(lode::test::ConnInfo(lode::test::FreshDatabase()).c_str());
    if (PQstatus(d.pg) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(d.pg));
    const std::string n = std::to_string(kParents), last = std::to_string(kSamples - 1);
    PqRun(d.pg, "INSERT INTO " + DBNameOf(holes.get()) +
                    " (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE "
                    "SELECT g, 'С-' || g, g, g, 100, 300 FROM generate_series(1, " +
                    n + ") g");
    PqRun(d.pg, "INSERT INTO " + DBNameOf(inclin.get()) +
                    " (pid, borehole_name, depth, azimuth, corner) SELECT h, 'С-' || h, 0, 0, 0 FROM "
                    "generate_series(1, " +
                    n + ") h");
    PqRun(d.pg, "INSERT INTO " + d.holeSamples +
                    " (pid, borehole_name, sample_number, col_from, col_before, col_length, au) SELECT h, 'С-' || h, "
                    "'N' || s, s, s + 1, 1, " +
                    Grade("h", "s") + " FROM generate_series(1, " + n + ") h, generate_series(0, " + last + ") s");
    PqRun(d.pg, "INSERT INTO " + DBNameOf(workings.get()) +
                    " (id, production_name) OVERRIDING SYSTEM VALUE SELECT g, 'В-' || g FROM generate_series(1, " + n +
                    ") g");
    PqRun(d.pg, "INSERT INTO " + d.workSamples +
                    " (pid, production_name, sample_number, col_from, col_before, col_length, au) SELECT h, 'В-' || h, "
                    "'N' || s, s, s + 1, 1, " +
                    Grade("h", "s") + " FROM generate_series(1, " + n + ") h, generate_series(0, " + last + ") s");
    PqRun(d.pg, "VACUUM ANALYZE");
    return d;
  }();
  return f;
}

// The longest time the plug-in lock was held during a run, as a thread that keeps trying
// to take it sees it.
class LockWatch {
 public:
  LockWatch()
      : thread_([this] {
          while (!stop_.load()) {
            if (PluginMutex().try_lock()) {
              PluginMutex().unlock();
              std::this_thread::sleep_for(std::chrono::microseconds(50));
              continue;
            }
            const auto taken = std::chrono::steady_clock::now();
            std::lock_guard lock(PluginMutex());
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - taken).count();
            if (ms > longest_) longest_ = ms;
          }
        }) {}
  double Stop() {
    stop_ = true;
    thread_.join();
    return longest_;
  }

 private:
  std::atomic<bool> stop_{false};
  double longest_ = 0;
  std::thread thread_;
};

std::vector<std::pair<std::string, double>>& LockTimes() {
  static std::vector<std::pair<std::string, double>> times;
  return times;
}

void Refresh(benchmark::State& state, const char* name, IGeoColumnEditor* column, const std::string& table,
             bool plugin) {
  Fixture& f = Data();
  for (auto _ : state) {
    std::unique_ptr<LockWatch> watch = plugin ? std::make_unique<LockWatch>() : nullptr;
    g_reads = g_writes = 0;
    TKernelLogger::Instance().SetCallback(lkSQL, CountStatement);
    TKernelLogger::Instance().SetMode(1);
    const HRESULT r = column->RefreshColFormula();
    TKernelLogger::Instance().Reset();
    Statements()[name] = {g_reads.load(), g_writes.load()};
    state.PauseTiming();
    if (watch) LockTimes().emplace_back(std::string(name) + kRun, watch->Stop());
    if (r != S_OK) {
      lode::BStr text;
      column->GetLastError(text.out());
      state.SkipWithError(("refresh failed: " + text.utf8()).c_str());
    }
    PqRun(f.pg, "VACUUM " + table);
    state.ResumeTiming();
  }
  state.counters["parents/s"] =
      benchmark::Counter(kParents * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The floor: every sample read once in the drivers' order, the four result columns of
// every row written by one UPDATE in one transaction.
void Floor(benchmark::State& state, const std::string& table) {
  Fixture& f = Data();
  for (auto _ : state) {
    PGresult* r =
        PQexec(f.pg, ("SELECT id, pid, col_from, col_before, au FROM " + table + " ORDER BY pid, col_from").c_str());
    const int rows = PQntuples(r);
    std::string ids = "{", codes = "{", values = "{";
    for (int i = 0; i < rows; ++i) {
      const double grade = std::strtod(PQgetvalue(r, i, 4), nullptr);
      const char* sep = i ? "," : "";
      ids += sep + std::string(PQgetvalue(r, i, 0));
      codes += sep + std::string(grade >= 2 ? "1" : "0");
      values += sep + std::to_string(grade);
    }
    PQclear(r);
    ids += "}";
    codes += "}";
    values += "}";
    const char* params[3] = {ids.c_str(), codes.c_str(), values.c_str()};
    PqRun(f.pg, "BEGIN");
    r = PQexecParams(f.pg,
                     ("UPDATE " + table +
                      " AS t SET k0 = u.c, k0_len = 1, k0_grade = u.v, k0_metergrade = u.v FROM "
                      "unnest($1::int4[], $2::int4[], $3::float8[]) AS u(id, c, v) WHERE t.id = u.id")
                         .c_str(),
                     3, nullptr, params, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    PqRun(f.pg, ok ? "COMMIT" : "ROLLBACK");
    if (!ok) state.SkipWithError("floor update failed");
    state.PauseTiming();
    PqRun(f.pg, "VACUUM " + table);
    state.ResumeTiming();
  }
}

void BM_T0Boreholes(benchmark::State& state) {
  Refresh(state, "BM_T0Boreholes", Data().t0.get(), Data().holeSamples, true);
}
void BM_T3Workings(benchmark::State& state) {
  Refresh(state, "BM_T3Workings", Data().t3.get(), Data().workSamples, true);
}
void BM_T6Boreholes(benchmark::State& state) {
  Refresh(state, "BM_T6Boreholes", Data().t6.get(), Data().holeSamples, false);
}
void BM_T8Workings(benchmark::State& state) {
  Refresh(state, "BM_T8Workings", Data().t8.get(), Data().workSamples, false);
}
void BM_Floor(benchmark::State& state) { Floor(state, Data().holeSamples); }

BENCHMARK(BM_T0Boreholes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_T3Workings)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_T6Boreholes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_T8Workings)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace lode::engine

int main(int argc, char** argv) {
  using namespace lode::engine;
  benchmark::Initialize(&argc, argv);
  Data();
  lode::test::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto floor = reporter.Microseconds(std::string("BM_Floor") + kRun);
  for (const char* name : {"BM_T0Boreholes", "BM_T3Workings", "BM_T6Boreholes", "BM_T8Workings"}) {
    const auto t = reporter.Microseconds(std::string(name) + kRun);
    if (!t) continue;
    std::printf("%s (%d parents): %.0f ms, %.0f parents/s", name, kParents, *t / 1e3, kParents / (*t / 1e6));
    if (floor) std::printf(", floor %.0f ms, ratio %.1f", *floor / 1e3, *t / *floor);
    const auto& counts = Statements()[name];
    std::printf("; statements %d reads + %d writes (floor 1 + 1, BEGIN/COMMIT aside)\n", counts.first, counts.second);
  }
  for (const auto& [name, ms] : LockTimes()) {
    const auto t = reporter.Microseconds(name);
    std::printf("%s: plug-in lock held %.0f ms at a stretch, of a %.0f ms refresh (%.0f%%)\n", name.c_str(), ms,
                t ? *t / 1e3 : 0.0, t && *t > 0 ? 100 * ms / (*t / 1e3) : 0.0);
  }
  PQfinish(Data().pg);
}
