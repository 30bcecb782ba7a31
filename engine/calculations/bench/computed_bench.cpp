// The computed columns' refreshes through the built library, each against what plain libpq
// needs for the same result, on 10,000 boreholes with 50 samples (500,000 rows, 14 columns)
// and 5 inclinometry stations each (50,000 rows):
//
//   (a) a formula column, round((au * col_length)::numeric, 3), against the identical
//       UPDATE sent with PQexec;
//   (b) a list-of-formulas column of five items, against its two UPDATEs (clear, CASE);
//   (c) the true-thickness column, against a floor: one SELECT of every sample and one
//       set-based UPDATE of the same 500,000 values in one transaction;
//   (d) the placement column, against the plain join UPDATE of the samples with the
//       inclinometry by pid (whichever station the database picks).
// Each run starts from the same rows: before it, outside the timing, the column it writes is
// set NULL (the placement -1) in every row and the table vacuumed (and the table was updated once before the
// first run, so no run alone pays for growing it). A refresh writes only the rows whose
// value changes, so every run of it and of its baseline writes every row. Prints the times
// and each ratio, and the statements each refresh sends as the engine's SQL log shows them
// (reads: queries that answer rows; writes: the others) beside those of its baseline.
// LODE_BENCH_BOREHOLES sets a smaller number of boreholes.
//
// Needs the test cluster. From the build folder (built with LODE_BENCHMARKS):
//   ../scripts/pgtest start .
//   LODE_TEST_PGENV=pgtest/cluster.env bin/computed_bench
//   ../scripts/pgtest stop .
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "lode/test/bench.h"
#include "plain_pq.h"
#include "statement_count.h"
#include "lode/test/engine_host.h"

namespace {

using lode::test::CountStatement;
using lode::test::g_reads;
using lode::test::g_writes;
using lode::test::PqRun;
using lode::test::Statements;

using lode::Ref;
using lode::test::Arg;
using lode::test::DBNameOf;
using lode::test::Lib;

const int kBoreholes = [] {
  const char* n = std::getenv("LODE_BENCH_BOREHOLES");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 10000;
}();
constexpr int kSamples = 50;
constexpr int kStations = 5;

struct Fixture {
  Ref<IGeoConnectDB> session;
  Ref<IGeoColumnEditor> grade, cls, power, placement;
  std::string holes, inclin, samples;
  PGconn* pg = nullptr;
};

Ref<IGeoColumnEditor> NewColumn(IGeoTableEditor* table, const std::string& name, uint8_t type, uint8_t group) {
  Ref<IGeoColumnEditor> column;
  if (table->NewColumn(Arg("Колонка " + name), Arg(name), type, group, column.out()) != S_OK)
    throw std::runtime_error("column " + name + " not created");
  return column;
}

void Write(IGeoColumnEditor* column) {
  if (lode::test::WriteDB(column) != S_OK) throw std::runtime_error("column not written");
}

Fixture& Data() {
  static Fixture f = [] {
    Fixture d;
    if (Lib().getConnector(d.session.out()) != S_OK) throw std::runtime_error("no session");
    if (const auto c = lode::test::ConnectPg(d.session.get()); c.result != S_OK) throw std::runtime_error(c.msg);
    Ref<IGeoProjectEditor> project;
    if (d.session->NewProject(Arg("Эталон"), project.out()) != S_OK) throw std::runtime_error("no project");
    Ref<IGeoTable> holes, inclin, samples;
    if (project->New(Arg("Скважины"), ggTableBorehole, holes.out()) != S_OK) throw std::runtime_error("no table");
    holes->ChildTableByGroup(ggTableBoreholeInclin, 0, inclin.out());
    holes->ChildTableByGroup(ggTableBoreholeSample, 0, samples.out());
    const Ref<IGeoTableEditor> editor = samples.As<IGeoTableEditor>();
    NewColumn(editor.get(), "au", gtdDouble, ggColumn);
    d.grade = NewColumn(editor.get(), "grade", gtdDouble, ggColFormula);
    d.grade->SetFormula(Arg("round((au * col_length)::numeric, 3)"));
    Write(d.grade.get());
    d.cls = NewColumn(editor.get(), "cls", gtdInteger, ggColListFormuls);
    for (int i = 0; i < 5; ++i) {
      Ref<IGeoColumnItem> item;
      d.cls->ItemNew(i + 1, item.out());
      item->SetFormula(Arg("au >= " + std::to_string(4 - i)));
    }
    Write(d.cls.get());
    d.power = NewColumn(editor.get(), "tp", gtdDouble, ggColTruePower);
    Ref<IGeoColumn> placement;
    samples->ColumnByName(Arg("rtplacement"), placement.out());
    d.placement = placement.As<IGeoColumnEditor>();
    d.holes = DBNameOf(holes.get());
    d.inclin = DBNameOf(inclin.get());
    d.samples = DBNameOf(samples.get());

    d.pg = PQconnectdb(lode::test::ConnInfo(lode::test::FreshDatabase()).c_str());
    if (PQstatus(d.pg) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(d.pg));
    const std::string n = std::to_string(kBoreholes);
    PqRun(d.pg, "INSERT INTO " + d.holes +
                    " (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE "
                    "SELECT g, 'С-' || g, g, g, 100, 300 FROM generate_series(1, " +
                    n + ") g");
    PqRun(d.pg, "INSERT INTO " + d.inclin +
                    " (pid, borehole_name, depth, azimuth, corner) SELECT h, 'С-' || h, "
                    "s * 60, (h * 37 + s * 11) % 360, -60 - s * 3 FROM generate_series(1, " +
                    n +
                    ") h, "
                    "generate_series(0, " +
                    std::to_string(kStations - 1) + ") s");
    PqRun(d.pg,
          "INSERT INTO " + d.samples +
              " (pid, borehole_name, sample_number, col_from, col_before, col_length, au, "
              "rtangle, rtazimuth, rtplacement) SELECT h, 'С-' || h, 'N' || s, s * 5, s * 5 + 5, 5, (h * s % 97) / "
              "17.0, (h + s) % 90, (h * 13 + s) % 360, 0 FROM generate_series(1, " +
              n + ") h, generate_series(0, " + std::to_string(kSamples - 1) + ") s");
    PqRun(d.pg, "VACUUM ANALYZE " + d.holes + ", " + d.inclin + ", " + d.samples);
    // The first UPDATE of freshly loaded rows has to grow the table, each later one finds the
    // room a vacuumed UPDATE left: one untimed UPDATE first, so that whichever run comes
    // first is not the only one paying for that.
    PqRun(d.pg, "UPDATE " + d.samples + " SET tp = NULL");
    PqRun(d.pg, "VACUUM " + d.samples);
    return d;
  }();
  return f;
}

// Outside the timing: every row's value of the column set to one no run writes (the
// placement column is NOT NULL), the table vacuumed.
void Reset(benchmark::State& state, const std::string& column) {
  const Fixture& f = Data();
  state.PauseTiming();
  PqRun(f.pg, "UPDATE " + f.samples + " SET " + column + (column == "rtplacement" ? " = -1" : " = NULL"));
  PqRun(f.pg, "VACUUM " + f.samples);
  state.ResumeTiming();
}

void Refresh(benchmark::State& state, IGeoColumnEditor* column, const std::string& written, const char* name) {
  for (auto _ : state) {
    Reset(state, written);
    g_reads = g_writes = 0;
    Lib().setLogParams(lkSQL, CountStatement);
    Lib().setLogMode(1);
    const HRESULT r = column->RefreshColFormula();
    Lib().setLogMode(0);
    Statements()[name] = {g_reads.load(), g_writes.load()};
    if (r != S_OK) state.SkipWithError("refresh failed");
  }
}

void Plain(benchmark::State& state, const std::string& written, const std::vector<std::string>& statements) {
  const Fixture& f = Data();
  for (auto _ : state) {
    Reset(state, written);
    for (const std::string& sql : statements) PqRun(f.pg, sql);
  }
}

void BM_Formula(benchmark::State& state) { Refresh(state, Data().grade.get(), "grade", "BM_Formula"); }
void BM_FormulaLibpq(benchmark::State& state) {
  Plain(state, "grade", {"UPDATE " + Data().samples + " SET grade=round((au * col_length)::numeric, 3)"});
}
void BM_List(benchmark::State& state) { Refresh(state, Data().cls.get(), "cls", "BM_List"); }
void BM_ListLibpq(benchmark::State& state) {
  std::string cases = "CASE";
  for (int i = 0; i < 5; ++i) cases += " WHEN au >= " + std::to_string(4 - i) + " THEN " + std::to_string(i + 1) + " ";
  Plain(state, "cls",
        {"UPDATE " + Data().samples + " SET cls=NULL", "UPDATE " + Data().samples + " SET cls=" + cases + "END"});
}
void BM_TruePower(benchmark::State& state) { Refresh(state, Data().power.get(), "tp", "BM_TruePower"); }

// The floor: every sample read once, every value written by one UPDATE in one transaction.
void BM_TruePowerFloor(benchmark::State& state) {
  const Fixture& f = Data();
  for (auto _ : state) {
    Reset(state, "tp");
    PGresult* r = PQexec(f.pg, ("SELECT id, pid, col_from, col_length, rtangle, rtazimuth, rtplacement FROM " +
                                f.samples + " ORDER BY pid, id")
                                   .c_str());
    const int rows = PQntuples(r);
    std::string ids = "{", values = "{";
    for (int i = 0; i < rows; ++i) {
      const double length = std::strtod(PQgetvalue(r, i, 3), nullptr);
      ids += std::string(i ? "," : "") + PQgetvalue(r, i, 0);
      values += (i ? "," : "") + std::to_string(length * 0.5);
    }
    PQclear(r);
    ids += "}";
    values += "}";
    const char* params[2] = {ids.c_str(), values.c_str()};
    PqRun(f.pg, "BEGIN");
    r = PQexecParams(f.pg,
                     ("UPDATE " + f.samples +
                      " AS t SET tp = u.v FROM unnest($1::int4[], $2::float8[]) AS u(id, v) "
                      "WHERE t.id = u.id")
                         .c_str(),
                     2, nullptr, params, nullptr, nullptr, 0);
    PQclear(r);
    PqRun(f.pg, "COMMIT");
  }
}

void BM_Placement(benchmark::State& state) { Refresh(state, Data().placement.get(), "rtplacement", "BM_Placement"); }
void BM_PlacementJoin(benchmark::State& state) {
  const Fixture& f = Data();
  Plain(state, "rtplacement",
        {"UPDATE public." + f.samples +
         " AS a SET rtplacement=CASE WHEN (a.RTAZIMUTH - b.AZIMUTH < 90) THEN 0 WHEN (a.RTAZIMUTH - b.AZIMUTH "
         ">= 90) THEN 1 END FROM public." +
         f.inclin + " AS b WHERE a.PID = b.PID"});
}

BENCHMARK(BM_Formula)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FormulaLibpq)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListLibpq)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TruePower)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TruePowerFloor)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Placement)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlacementJoin)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Data();
  lode::test::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ratio = [&](const char* what, const char* engine, const char* baseline) {
    const auto te = reporter.Microseconds(engine), tb = reporter.Microseconds(baseline);
    if (te && tb)
      std::printf("%s: library %.0f ms, libpq %.0f ms: ratio %.2f\n", what, *te / 1e3, *tb / 1e3, *te / *tb);
  };
  ratio("(a) formula refresh", "BM_Formula/iterations:3", "BM_FormulaLibpq/iterations:3");
  ratio("(b) list of five formulas", "BM_List/iterations:3", "BM_ListLibpq/iterations:3");
  ratio("(c) true thickness against the floor", "BM_TruePower/iterations:1", "BM_TruePowerFloor/iterations:1");
  std::printf("(c) statements per refresh: floor 1 read, 1 write (BEGIN/COMMIT aside), for %d boreholes\n", kBoreholes);
  ratio("(d) placement against the plain join", "BM_Placement/iterations:3", "BM_PlacementJoin/iterations:3");
  for (const auto& [name, counts] : Statements())
    std::printf("%s: %d reads, %d writes per refresh (%d boreholes)\n", name.c_str(), counts.first, counts.second,
                kBoreholes);
  PQfinish(Data().pg);
}
