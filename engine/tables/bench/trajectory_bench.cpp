// Sample lengths over every borehole of a project, as true thickness and sample intervals
// walk them: 10,000 boreholes with 20 inclinometry stations and 10 samples each.
//
//   (a) the engine's road: the samples selected once, then per borehole one
//       TCachedInclin.Load (a borehole select and an inclinometry select) and
//       GetSampleLengthCached for its samples;
//   (a2) the engine's set road: the samples selected once, every trajectory read by
//       TBoreholeTrajectories (two selections) and filled into TCachedInclin per borehole;
//   (b) three plain libpq SELECTs (collars, all stations ordered by pid and depth, all
//       samples) and the same arithmetic in a plain loop;
//   (c) TCachedInclin.GetInclinPointCoord on trajectories already loaded, against
//   (d) the plain loop alone over the same data in memory.
// Prints the times, a/b and a2/b with the statements of each road (the engine's SQL log),
// and c/d (aim: near 1). LODE_BENCH_BOREHOLES sets a smaller number of boreholes.
//
// Needs the test cluster. From the build folder (built with LODE_BENCHMARKS):
//   ../scripts/pgtest start .
//   LODE_TEST_PGENV=pgtest/cluster.env bin/trajectory_bench
//   ../scripts/pgtest stop .
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/kernellogger.h"
#include "core/catalogue/systables.h"
#include "core/object/factories.h"
#include "core/sql/postgresql.h"
#include "lode/test/bench.h"
#include "lode/test/pg.h"
#include "tables/inclin.h"
#include "tables/tests/test_tables.h"

namespace lode::engine {
namespace {

// Read once during static initialization; an unset, zero, negative or unparsable value gives
// 10000. So "abc" or "0" run the full set, and "500" runs 500 boreholes.
const int kBoreholes = [] {
  const char* n = std::getenv("LODE_BENCH_BOREHOLES");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 10000;
}();
constexpr int kStations = 20;
constexpr int kSamples = 10;
const GUID kProject = lode::MakeGuid("44444444-4444-4444-4444-444444444444");

// One hole in plain arrays: collar and stations (angles from the vertical).
struct PlainHole {
  double x = 0, y = 0, z = 0;
  // Index i of depth, azimuth and angle describes one station. PlainPoint expects the stations in
  // ascending depth, which ReadPlain gets from its ORDER BY. Samples are (from, before) depth
  // pairs.
  std::vector<double> depth, azimuth, angle;
  std::vector<std::pair<double, double>> samples;
};

// The walk written out on its own: straight courses in the upper station's direction,
// from the collar at depth 0.
void PlainPoint(const PlainHole& h, double l, double& x, double& y, double& z) {
  constexpr double k = 0.017453292519943295;
  x = h.x;
  y = h.y;
  z = h.z;
  // Advances the point by run along the straight course of station i. The horizontal part
  // run·sin(angle) is split between x by sin(azimuth) and y by cos(azimuth), and z drops by
  // run·cos(angle), so angle 0 goes straight down.
  auto step = [&](size_t i, double run) {
    const double s = run * std::sin(h.angle[i] * k);
    x += s * std::sin(h.azimuth[i] * k);
    y += s * std::cos(h.azimuth[i] * k);
    z -= run * std::cos(h.angle[i] * k);
  };
  // With no stations the loop does nothing and the point stays at the collar.
  const size_t n = h.depth.size();
  double at = 0;
  for (size_t i = 0; i < n; ++i) {
    // The last course has no lower station, so 1e300 lets it run on in the last direction for any
    // depth beyond it.
    const double next = i + 1 < n ? h.depth[i + 1] : 1e300;
    // Whole courses are taken until l falls inside one, then only part of it. With stations at 0,
    // 10, 20 and l = 15, course 0 is taken whole (10) and at becomes 10; course 1 then gives the
    // last 5. A depth exactly on a station ends in the course above it.
    if (l <= next) return step(i, l - at);
    step(i, next - at);
    at = next;
  }
}

double PlainLength(const PlainHole& h, double from, double before) {
  double x1, y1, z1, x2, y2, z2;
  PlainPoint(h, from, x1, y1, z1);
  PlainPoint(h, before, x2, y2, z2);
  return std::hypot(x2 - x1, y2 - y1, z2 - z1);
}

// Built once by Bench() and shared by every benchmark. pg and the three table editors serve the
// engine roads, and the *Table strings hold the database names used in the plain SQL. plain is the
// raw libpq connection for the bulk inserts and the plain road.
struct Data {
  ComPtr<TPostgreSQL> pg;
  ComPtr<IGeoTableEditor> holes, inclin, samples;
  std::string holesTable, inclinTable, samplesTable;
  ComPtr<test::TTestProject> project;
  PGconn* plain = nullptr;
};

// Returns a result the caller must PQclear. COMMAND_OK is accepted alongside TUPLES_OK, so the
// same helper serves INSERT and ANALYZE; any other status frees the result and throws with the
// server's message.
PGresult* Query(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  const ExecStatusType s = PQresultStatus(r);
  if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK) {
    const std::string error = PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error(error);
  }
  return r;
}

// The table's name in the database, in UTF-8, for building the plain statements.
std::string NameOf(IGeoTable* table) {
  lode::BStr name;
  table->GetDBName(name.out());
  return name.utf8();
}

Data& Bench() {
  // A function-local static, so the whole setup runs once, on the first call. Every benchmark
  // calls Bench() or LoadedHoles() before its timed loop, so setup stays out of the timings. Any
  // failure throws.
  static Data d = [] {
    Data d;
    const lode::test::PgServer& s = lode::test::Server();
    d.pg = MakeObject<TPostgreSQL>();
    std::u16string msg;
    if (d.pg->ConnectDB(Utf16(s.user), Utf16(s.password), Utf16(s.host + ":" + std::to_string(s.port)),
                        Utf16(lode::test::FreshDatabase()), msg) != S_OK)
      throw std::runtime_error("no connection: " + Utf8(msg));
    if (test::StoreProjectRow(d.pg.get(), kProject) != S_OK) throw std::runtime_error("no project row");
    d.project = MakeObject<test::TTestProject>(kProject);
    const catalogue::TTableData data =
        test::TableRecord(d.project->Interface<IGeoInterface>(), kProject, lode::NewGuid(),
                          catalogue::NewFreeTableDBName(d.pg.get(), ggTableBorehole), ggTableBorehole, u"Скважины");
    ComPtr<IGeoTable> table;
    CreateTableObject(table.out(), d.pg.get(), data);
    // The borehole table and its child tables are created in the database before the children are
    // fetched by group below.
    auto system = table.As<ISystemTableEditor>();
    if (system->CreateDB() != S_OK || system->CreateChildTables() != S_OK)
      throw std::runtime_error("no borehole tables");
    d.holes = table.As<IGeoTableEditor>();
    ComPtr<IGeoTable> child;
    d.holes->ChildTableByGroup(ggTableBoreholeInclin, 0, child.out());
    d.inclin = child.As<IGeoTableEditor>();
    d.holes->ChildTableByGroup(ggTableBoreholeSample, 0, child.out());
    d.samples = child.As<IGeoTableEditor>();
    d.holesTable = NameOf(d.holes.get());
    d.inclinTable = NameOf(d.inclin.get());
    d.samplesTable = NameOf(d.samples.get());

    d.plain = PQconnectdb(lode::test::ConnInfo(lode::test::FreshDatabase()).c_str());
    if (PQstatus(d.plain) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(d.plain));
    const std::string n = std::to_string(kBoreholes);
    // Curving holes: the angle grows with depth, the azimuth turns with the hole.
    PQclear(Query(d.plain, "INSERT INTO " + d.holesTable +
                               " (borehole_name, x, y, z, col_length) SELECT 'B' || lpad(g::text, 6, '0'), g, 2 * g, "
                               "500, 200 FROM generate_series(1, " +
                               n + ") g"));
    // Station s of hole h lies at depth 10·s with azimuth (h + 7·s) mod 360 and angle 2·s. So hole
    // 1 has stations at depths 0..190, and its station 3 is at depth 30, azimuth 22, angle 6.
    PQclear(Query(d.plain, "INSERT INTO " + d.inclinTable +
                               " (pid, borehole_name, depth, azimuth, corner) SELECT h, 'B' || lpad(h::text, 6, '0'), "
                               "10 * s, (h + 7 * s) % 360, 2 * s FROM generate_series(1, " +
                               n + ") h, generate_series(0, " + std::to_string(kStations - 1) + ") s"));
    // Sample s of a hole spans 15·s + 1 to 15·s + 9, eight units of depth. The last, s = 9, spans
    // 136 to 144, inside the station range 0..190.
    PQclear(Query(d.plain, "INSERT INTO " + d.samplesTable +
                               " (pid, borehole_name, col_from, col_before) SELECT h, 'B' || lpad(h::text, 6, '0'), "
                               "15 * s + 1, 15 * s + 9 FROM generate_series(1, " +
                               n + ") h, generate_series(0, " + std::to_string(kSamples - 1) + ") s"));
    // Refreshes the planner statistics after the bulk load, so the timed selects are planned on
    // the real row counts.
    PQclear(Query(d.plain, "ANALYZE"));
    return d;
  }();
  return d;
}

// The plain road's data, read with three statements.
std::vector<PlainHole> ReadPlain(PGconn* pg, const Data& d) {
  // Indexed by borehole id, with one spare slot so that ids 1..kBoreholes fit; slot 0 stays empty.
  // .at throws on an id outside the vector.
  std::vector<PlainHole> holes(kBoreholes + 1);
  PGresult* r = Query(pg, "SELECT id, x, y, z FROM " + d.holesTable);
  for (int i = 0; i < PQntuples(r); ++i) {
    PlainHole& h = holes.at(static_cast<size_t>(std::atoi(PQgetvalue(r, i, 0))));
    h.x = std::atof(PQgetvalue(r, i, 1));
    h.y = std::atof(PQgetvalue(r, i, 2));
    h.z = std::atof(PQgetvalue(r, i, 3));
  }
  PQclear(r);
  // ORDER BY pid, depth makes each hole's push_back sequence ascend in depth, as PlainPoint
  // requires.
  r = Query(pg, "SELECT pid, depth, azimuth, corner FROM " + d.inclinTable + " ORDER BY pid, depth");
  for (int i = 0; i < PQntuples(r); ++i) {
    PlainHole& h = holes.at(static_cast<size_t>(std::atoi(PQgetvalue(r, i, 0))));
    h.depth.push_back(std::atof(PQgetvalue(r, i, 1)));
    h.azimuth.push_back(std::atof(PQgetvalue(r, i, 2)));
    h.angle.push_back(std::atof(PQgetvalue(r, i, 3)));
  }
  PQclear(r);
  r = Query(pg, "SELECT pid, col_from, col_before FROM " + d.samplesTable + " ORDER BY pid, col_from");
  for (int i = 0; i < PQntuples(r); ++i)
    holes.at(static_cast<size_t>(std::atoi(PQgetvalue(r, i, 0))))
        .samples.emplace_back(std::atof(PQgetvalue(r, i, 1)), std::atof(PQgetvalue(r, i, 2)));
  PQclear(r);
  return holes;
}

// Sums the chord of every sample of every hole; the empty slot 0 adds nothing.
double PlainLoop(const std::vector<PlainHole>& holes) {
  double total = 0;
  for (const PlainHole& h : holes)
    for (const auto& [from, before] : h.samples) total += PlainLength(h, from, before);
  return total;
}

// The statements a road sends, from the engine's SQL log; the totals both engine roads reach.
std::atomic<int> g_statements{0};
// Counts only log lines that start with the connector's Open marker, one per statement the engine
// opens.
void CountStatement(uint32_t, const char16_t* text) {
  if (std::u16string_view(text).starts_with(u"TConnectorBASE.Open:")) ++g_statements;
}
// Slot 0 belongs to BM_EngineRoad and slot 1 to BM_EngineSetRoad. main prints both, and a road
// that did not run leaves zeros.
int g_roadStatements[2] = {0, 0};
double g_roadTotals[2] = {0, 0};

void BM_EngineRoad(benchmark::State& state) {
  Data& d = Bench();
  auto samples = d.samples.As<IBoreholeSample>();
  auto inclin = d.inclin.As<IBoreholeInclin>();
  for (auto _ : state) {
    g_statements = 0;
    // The callback and mode are set here and Reset after the loop, so only this road's statements
    // are counted, not the setup in Bench().
    TKernelLogger::Instance().SetCallback(lkSQL, CountStatement);
    TKernelLogger::Instance().SetMode(1);
    // The sample select is part of the road and is counted too.
    if (d.samples->DBSelect() != S_OK) throw std::runtime_error("no samples");
    double total = 0;
    TCachedInclin hole;
    for (int32_t row = 0; row < d.samples->GetRowCount(); ++row) {
      const int32_t pid = samples->ColPID(row);
      // The cache is reloaded only when the pid changes. One load per borehole therefore needs the
      // sample rows grouped by borehole; interleaved pids would reload on every change.
      if (pid != hole.BoreholeID) hole.Load(inclin.get(), pid);
      total += samples->GetSampleLengthCached(row, &hole);
    }
    TKernelLogger::Instance().Reset();
    g_roadStatements[0] = g_statements;
    g_roadTotals[0] = total;
    benchmark::DoNotOptimize(total);
  }
}

void BM_EngineSetRoad(benchmark::State& state) {
  Data& d = Bench();
  auto samples = d.samples.As<IBoreholeSample>();
  for (auto _ : state) {
    g_statements = 0;
    TKernelLogger::Instance().SetCallback(lkSQL, CountStatement);
    TKernelLogger::Instance().SetMode(1);
    if (d.samples->DBSelect() != S_OK) throw std::runtime_error("no samples");
    // Select reads every trajectory up front. Fill then copies one borehole's trajectory out of it
    // on each pid change, with no further statements.
    TBoreholeTrajectories trajectories;
    if (!trajectories.Select(d.holes.As<IBorehole>().get(), d.inclin.As<IBoreholeInclin>().get()))
      throw std::runtime_error("no trajectories");
    double total = 0;
    TCachedInclin hole;
    for (int32_t row = 0; row < d.samples->GetRowCount(); ++row) {
      const int32_t pid = samples->ColPID(row);
      if (pid != hole.BoreholeID) trajectories.Fill(pid, hole);
      total += samples->GetSampleLengthCached(row, &hole);
    }
    TKernelLogger::Instance().Reset();
    g_roadStatements[1] = g_statements;
    g_roadTotals[1] = total;
    benchmark::DoNotOptimize(total);
  }
}

void BM_PlainRoad(benchmark::State& state) {
  Data& d = Bench();
  // Reading and arithmetic are timed together, just as the engine roads include their selects.
  for (auto _ : state) benchmark::DoNotOptimize(PlainLoop(ReadPlain(d.plain, d)));
}

// The loaded trajectories and the plain arrays of the same holes.
struct Loaded {
  // cached[i] and plain[i] describe the same hole i; slot 0 of both stays empty.
  std::vector<TCachedInclin> cached;
  std::vector<PlainHole> plain;
};

const Loaded& LoadedHoles() {
  // The cached trajectories are filled from the plain arrays, not through the engine's selects, so
  // c and d time only the point arithmetic on the same data.
  static const Loaded loaded = [] {
    Data& d = Bench();
    Loaded l;
    l.plain = ReadPlain(d.plain, d);
    l.cached.resize(l.plain.size());
    for (size_t id = 1; id < l.plain.size(); ++id) {
      const PlainHole& p = l.plain[id];
      TCachedInclin& c = l.cached[id];
      c.BoreholeID = static_cast<int32_t>(id);
      c.X = p.x;
      c.Y = p.y;
      c.Z = p.z;
      for (size_t i = 0; i < p.depth.size(); ++i) AppendInclinRec(c.Rows, p.depth[i], p.azimuth[i], p.angle[i]);
    }
    // Both roads must agree before their times mean anything.
    for (size_t id = 1; id < l.plain.size(); id += 997)
      for (const auto& [from, before] : l.plain[id].samples) {
        // Holes 1, 998, 1995 and so on are checked: each sample's engine chord must match
        // PlainLength within 1e-9 absolute, or the setup throws.
        const TInclinPoint a = l.cached[id].GetInclinPointCoord(from), b = l.cached[id].GetInclinPointCoord(before);
        if (std::fabs(std::hypot(b.X - a.X, b.Y - a.Y, b.Z - a.Z) - PlainLength(l.plain[id], from, before)) > 1e-9)
          throw std::runtime_error("the engine and the plain loop disagree");
      }
    return l;
  }();
  return loaded;
}

void BM_CachedPoints(benchmark::State& state) {
  const Loaded& l = LoadedHoles();
  for (auto _ : state) {
    double total = 0;
    for (size_t id = 1; id < l.plain.size(); ++id)
      for (const auto& [from, before] : l.plain[id].samples) {
        // The same walk and chord as PlainLoop, through GetInclinPointCoord instead of PlainPoint.
        const TInclinPoint a = l.cached[id].GetInclinPointCoord(from), b = l.cached[id].GetInclinPointCoord(before);
        total += std::hypot(b.X - a.X, b.Y - a.Y, b.Z - a.Z);
      }
    benchmark::DoNotOptimize(total);
  }
}

void BM_PlainLoop(benchmark::State& state) {
  const Loaded& l = LoadedHoles();
  for (auto _ : state) benchmark::DoNotOptimize(PlainLoop(l.plain));
}

// The database roads run one iteration each, since every iteration repeats the full selects.
BENCHMARK(BM_EngineRoad)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EngineSetRoad)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PlainRoad)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CachedPoints)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lode::engine

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lode::test::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Google Benchmark reports the roads fixed to one iteration under names with the /iterations:1
  // suffix, so they are looked up that way.
  const auto a = reporter.Microseconds("BM_EngineRoad/iterations:1");
  const auto b = reporter.Microseconds("BM_PlainRoad/iterations:1");
  const auto c = reporter.Microseconds("BM_CachedPoints"), d = reporter.Microseconds("BM_PlainLoop");
  // Printed only when both times exist. The times are in microseconds, so *a / kBoreholes gives
  // microseconds per hole; for example, 500000 over 10000 holes is 50.
  if (a && b)
    std::printf(
        "sample lengths of %d boreholes: engine %.0f ms (%.1f us per borehole), plain libpq %.0f ms: ratio a/b %.2f\n",
        lode::engine::kBoreholes, *a / 1000, *a / lode::engine::kBoreholes, *b / 1000, *a / *b);
  const auto a2 = reporter.Microseconds("BM_EngineSetRoad/iterations:1");
  if (a2 && b)
    std::printf("the same through TBoreholeTrajectories: engine %.0f ms, plain libpq %.0f ms: ratio a2/b %.2f\n",
                *a2 / 1000, *b / 1000, *a2 / *b);
  // Printed whatever ran. The plain road's count is written as 3 because ReadPlain always sends
  // three statements.
  std::printf("statements: a %d, a2 %d, b 3; totals of the sample lengths: a %.6f, a2 %.6f (equal)\n",
              lode::engine::g_roadStatements[0], lode::engine::g_roadStatements[1], lode::engine::g_roadTotals[0],
              lode::engine::g_roadTotals[1]);
  if (c && d)
    std::printf("points on loaded trajectories: engine %.1f ms, plain loop %.1f ms: ratio c/d %.2f (aim: near 1)\n",
                *c / 1000, *d / 1000, *c / *d);
}
