// The nine data checks through the built library (NewCheck, RunCheck, GetResultJson), each
// against the plain SQL that computes the same findings, sent with libpq on a connection
// of its own with every returned row read. The data: 10,000 boreholes with 100 samples
// (seven component columns) and 20 inclinometry stations each, 50,000 workings with 20
// samples each; about 1% of the rows carry each defect and 5% of the boreholes have no
// samples. Filling is not measured. Engine and SQL runs are interleaved (random
// interleaving of the repetitions); the medians stand for each side. Prints per check both
// times, the ratio, the findings of each side (for check 9 whether both flag the same rows)
// and the statements each side sends.
// LODE_BENCH_BOREHOLES sets a smaller number of boreholes (the workings follow: five per
// borehole).
//
// Needs the test cluster. From the build folder (built with LODE_BENCHMARKS):
//   ../scripts/pgtest start .
//   LODE_TEST_PGENV=pgtest/cluster.env bin/checks_bench
//   ../scripts/pgtest stop .
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "lode/test/bench.h"
#include "lode/test/engine_host.h"

namespace {

using lode::Ref;
using lode::bench::PqRun;
using lode::test::Arg;
using lode::test::DBNameOf;
using lode::test::Lib;

const int kBoreholes = [] {
  const char* n = std::getenv("LODE_BENCH_BOREHOLES");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 10000;
}();
const int kWorkings = kBoreholes * 5;

struct Fixture {
  Ref<IGeoConnectDB> session;
  Ref<IGeoTable> holes, workings, samples;
  Ref<IGeoColumnEditor> empty, ranged;
  std::string h, inc, s, w, ws;
  PGconn* pg = nullptr;
};

Ref<IGeoColumnEditor> Component(IGeoTable* table, const std::string& name) {
  Ref<IGeoColumnEditor> column;
  const auto editor = Ref<IGeoTable>::Share(table).As<IGeoTableEditor>();
  if (editor->NewColumn(Arg("Компонент " + name), Arg(name), gtdDouble, ggColumn, column.out()) != S_OK)
    throw std::runtime_error("column " + name + " not created");
  column->SetIsComp(true);
  column->SetMinMax(0, 10);
  if (lode::test::WriteDB(column.get()) != S_OK) throw std::runtime_error("column " + name + " not written");
  return column;
}

Fixture& Data() {
  static Fixture f = [] {
    Fixture d;
    d.session = lode::bench::LibrarySession();
    Ref<IGeoProjectEditor> project;
    if (d.session->NewProject(Arg("Эталон"), project.out()) != S_OK) throw std::runtime_error("no project");
    Ref<IGeoTable> inclin, wsamples;
    if (project->New(Arg("Скважины"), ggTableBorehole, d.holes.out()) != S_OK ||
        project->New(Arg("Выработки"), ggTableWorking, d.workings.out()) != S_OK)
      throw std::runtime_error("no table");
    d.holes->ChildTableByGroup(ggTableBoreholeInclin, 0, inclin.out());
    d.holes->ChildTableByGroup(ggTableBoreholeSample, 0, d.samples.out());
    d.workings->ChildTableByGroup(ggTableWorkingSample, 0, wsamples.out());
    d.empty = Component(d.samples.get(), "c1");
    d.ranged = Component(d.samples.get(), "c2");
    for (int i = 3; i <= 7; ++i) Component(d.samples.get(), "c" + std::to_string(i));
    d.h = DBNameOf(d.holes.get());
    d.inc = DBNameOf(inclin.get());
    d.s = DBNameOf(d.samples.get());
    d.w = DBNameOf(d.workings.get());
    d.ws = DBNameOf(wsamples.get());

    // The rows are written on a connection of their own. A server process that once ran a
    // statement of large memory (the filling) keeps such memory in its heap from then on, one
    // that never did maps and faults in a statement's larger blocks each time, as the
    // library's connection does: the plain statements run on a fresh connection as well.
    PGconn* fill = lode::bench::ConnectPq();
    const std::string n = std::to_string(kBoreholes), nw = std::to_string(kWorkings);
    // 1% of the boreholes are 150 long: their last samples and stations lie below it.
    PqRun(fill, "INSERT INTO " + d.h +
                    " (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE "
                    "SELECT g, 'С-' || g, g, g, 100, CASE WHEN g % 100 = 7 THEN 150 ELSE 200 END "
                    "FROM generate_series(1, " +
                    n + ") g");
    PqRun(fill, "INSERT INTO " + d.inc +
                    " (pid, borehole_name, depth, azimuth, corner) SELECT h, 'С-' || h, st * 10, "
                    "CASE WHEN (h * 5 + st) % 100 = 8 THEN 400 ELSE (h * 37 + st * 11) % 360 END, "
                    "CASE WHEN (h * 5 + st) % 100 = 9 THEN -100 ELSE -60 END "
                    "FROM generate_series(1, " +
                    n + ") h, generate_series(0, 19) st");
    // Samples of 2 m; 1% each start late (gap), early (overlap) or after their end.
    PqRun(fill, "INSERT INTO " + d.s +
                    " (pid, borehole_name, sample_number, col_from, col_before, col_length, c1, c2, c3, c4, c5, c6, "
                    "c7) SELECT h, 'С-' || h, 'N' || s, CASE (h * 7 + s) % 100 WHEN 1 THEN s * 2 + 0.5 WHEN 2 THEN "
                    "s * 2 - 0.5 WHEN 3 THEN s * 2 + 3 ELSE s * 2 END, s * 2 + 2, 2, "
                    "CASE WHEN (h * 3 + s) % 100 = 4 THEN NULL ELSE 1 END, "
                    "CASE WHEN (h + s) % 100 = 5 THEN 20 ELSE (h + s) % 10 END, 1, 2, 3, 4, 5 "
                    "FROM generate_series(1, " +
                    n + ") h, generate_series(0, 99) s WHERE h % 20 <> 0");
    PqRun(fill, "INSERT INTO " + d.w + " (id, production_name) OVERRIDING SYSTEM VALUE SELECT g, 'В-' || g " +
                    "FROM generate_series(1, " + nw + ") g");
    // 1% of the working samples repeat the coordinates of the sample before them.
    PqRun(fill, "INSERT INTO " + d.ws +
                    " (pid, production_name, sample_number, x_begin, y_begin, z_begin, x_end, y_end, z_end, "
                    "col_from, col_before) SELECT w, 'В-' || w, 'M' || s, w * 1000 + k, k, 0, w * 1000 + k + 1, k, "
                    "0, s, s + 1 FROM generate_series(1, " +
                    nw +
                    ") w, generate_series(0, 19) s, LATERAL (SELECT CASE WHEN s > 0 AND (w + s) % 100 = 10 THEN s - "
                    "1 ELSE s END AS k) kk");
    PqRun(fill, "VACUUM ANALYZE " + d.h + ", " + d.inc + ", " + d.s + ", " + d.w + ", " + d.ws);
    PQfinish(fill);
    d.pg = lode::bench::ConnectPq();
    return d;
  }();
  return f;
}

// The plain statement of each check, as the check's own text (2 and 3: the window statement
// that finds the same samples; 7: its two statements). Check 9's range of dip is the one of
// a new project (inclinangle 1: -90..90).
std::vector<std::string> PlainStatements(int number) {
  const Fixture& f = Data();
  const std::string h = f.h, s = "public." + f.s, inc = "public." + f.inc, w = f.w, ws = "public." + f.ws;
  switch (number) {
    case 1:
      return {"SELECT gw.ID, gw.BOREHOLE_NAME FROM " + h + " gw LEFT JOIN " + s +
              " gw2 ON gw.ID = gw2.PID WHERE gw2.PID IS NULL ORDER BY gw.ID"};
    case 2:
      return {
          "SELECT s.pid, s.pname, s.id, s.sample_number FROM (SELECT c.pid, p.BOREHOLE_NAME AS pname, c.id, "
          "c.sample_number, c.col_from, lag(c.col_before) OVER (PARTITION BY c.pid ORDER BY c.col_from, c.id) AS "
          "prev_before FROM " +
          s + " c JOIN public." + h +
          " p ON p.id = c.pid) s WHERE s.prev_before < s.col_from AND s.prev_before <> 'NaN' AND s.col_from <> "
          "'NaN' ORDER BY s.pid, s.col_from, s.id"};
    case 3:
      return {
          "SELECT s.pid, s.pname, s.id, s.sample_number, s.later, s.earlier FROM (SELECT c.pid, p.BOREHOLE_NAME "
          "AS pname, c.id, c.sample_number, c.col_from, COALESCE(lag(c.col_before) OVER w > c.col_from AND "
          "lag(c.col_before) OVER w <> 'NaN' AND c.col_from <> 'NaN', false) AS later, COALESCE(c.col_before > "
          "lead(c.col_from) OVER w AND c.col_before <> 'NaN' AND lead(c.col_from) OVER w <> 'NaN', false) AS "
          "earlier FROM " +
          s + " c JOIN public." + h +
          " p ON p.id = c.pid WINDOW w AS (PARTITION BY c.pid ORDER BY c.col_from, c.id)) s WHERE s.later OR "
          "s.earlier ORDER BY s.pid, s.col_from, s.id"};
    case 4:
      return {"SELECT b.ID, b.BOREHOLE_NAME, b2.ID as S_ID, b2.SAMPLE_NUMBER FROM " + h + " b JOIN " + s +
              " b2 ON b.ID = b2.PID WHERE b2.COL_FROM > b2.COL_BEFORE ORDER BY 1, 2, 3, 4"};
    case 5:
      return {"SELECT b.ID, b.BOREHOLE_NAME, b2.ID as S_ID, b2.SAMPLE_NUMBER FROM " + h + " b JOIN " + s +
              " b2 ON b.ID = b2.PID WHERE b2.c1 IS NULL ORDER BY 1, 2, 3, 4"};
    case 6:
      return {"SELECT b.ID, b.PRODUCTION_NAME, b2.ID as S_ID, b2.SAMPLE_NUMBER FROM " + w + "  b JOIN " + ws +
              " b2 ON b.ID = b2.PID JOIN " + ws +
              " b3 ON b.ID = b3.PID WHERE (b2.ID <> b3.ID) AND (ABS(b2.X_BEGIN - b3.X_BEGIN)<0.0001) AND "
              "(ABS(b2.Y_BEGIN - b3.Y_BEGIN)<0.0001) AND (ABS(b2.Z_BEGIN - b3.Z_BEGIN)<0.0001) AND (ABS(b2.X_END - "
              "b3.X_END)<0.0001) AND (ABS(b2.Y_END - b3.Y_END)<0.0001) AND (ABS(b2.Z_END - b3.Z_END)<0.0001) ORDER "
              "BY 1, 2, 3, 4"};
    case 7:
      return {
          "SELECT g20.id AS id, g20.borehole_name AS bh_name, g20.col_length, g21.\"depth\" ,g21.id as "
          "inc_rec_id FROM " +
              inc + " g21 INNER JOIN " + h +
              " g20 ON g21.pid=g20.id WHERE g21.\"depth\" > g20.col_length ORDER BY g20.id, g21.id",
          "SELECT g20.id AS id, g20.borehole_name AS bh_name, g20.col_length,g22.col_before, g22.id as "
          "sample_rec_id FROM " +
              s + " g22 INNER JOIN " + h +
              " g20 ON g22.pid=g20.id WHERE g22.col_before > g20.col_length ORDER BY g20.id, g22.id"};
    case 8:
      return {"SELECT b.ID, b.BOREHOLE_NAME, b2.ID as S_ID, b2.SAMPLE_NUMBER, b2.c2 as S_COMP FROM " + h + " b JOIN " +
              s + " b2 ON b.ID = b2.PID WHERE b2.c2 < 0 OR 10 < b2.c2 ORDER BY 1, 3"};
    case 9:
      return {
          "SET LOCAL max_parallel_workers_per_gather = 0; SELECT b.id, b.borehole_name, b2.id, CASE WHEN "
          "(b2.azimuth IS NULL) or (b2.azimuth < 0 or b2.azimuth > 360) THEN 1 ELSE 0 END AS err1, CASE WHEN "
          "(b2.corner IS NULL) or (b2.corner < -90 or b2.corner > 90) THEN 2 ELSE 0 END AS err2 FROM public." +
          h + " b JOIN " + inc +
          " b2 ON b.ID = b2.PID WHERE b2.azimuth IS NULL OR b2.azimuth < 0 OR b2.azimuth > 360 OR b2.corner IS NULL "
          "OR b2.corner < -90 OR b2.corner > 90 ORDER BY 1, 3"};
    default: return {};
  }
}

std::atomic<int> g_reads{0};
void CountReads(uint32_t, const char16_t* text) {
  if (std::u16string_view(text).starts_with(u"TConnectorBASE.Open:")) ++g_reads;
}

struct Seen {
  long findings = 0;
  int statements = 0;
  // Check 9: "borehole/station/error" of each finding, to show both sides flag the same rows.
  std::set<std::string> rows;
};
std::map<std::string, Seen>& Seens() {
  static std::map<std::string, Seen> seen;
  return seen;
}

// Findings of a result: the items of every list, or the objects of check 1.
long Findings(const std::string& text) {
  const auto j = nlohmann::json::parse(text);
  long n = 0;
  for (const auto& o : j) {
    if (!o.is_object()) continue;
    if (!o.contains("Samples") && !o.contains("Inclin")) ++n;
    for (const char* key : {"Samples", "Inclin"})
      if (o.contains(key)) n += static_cast<long>(o[key].size());
  }
  return n;
}

std::set<std::string> InclinRows(const std::string& text) {
  std::set<std::string> rows;
  for (const auto& o : nlohmann::json::parse(text))
    if (o.is_object() && o.contains("Inclin"))
      for (const auto& item : o["Inclin"])
        rows.insert(std::to_string(o["ID"].get<long>()) + "/" + std::to_string(item["ID"].get<long>()) + "/" +
                    std::to_string(item["Error"].get<long>()));
  return rows;
}

void BM_Check(benchmark::State& state) {
  Fixture& f = Data();
  const int number = static_cast<int>(state.range(0));
  IGeoTable* table = number == 6 ? f.workings.get() : f.holes.get();
  const auto editor = Ref<IGeoTable>::Share(table).As<IGeoTableEditor>();
  std::string json;  // read after the timed runs
  for (auto _ : state) {
    g_reads = 0;
    Lib().setLogParams(lkSQL, CountReads);
    Lib().setLogMode(1);
    Ref<IGeoTableCheck> check;
    if (editor->NewCheck(number, check.out()) != S_OK) state.SkipWithError("no check");
    if (number == 5) check->SetCheckComponent(lode::test::IdOf(f.empty.get()), lode::test::IdOf(f.samples.get()));
    if (number == 8) check->SetCheckComponent(lode::test::IdOf(f.ranged.get()), lode::test::IdOf(f.samples.get()));
    const HRESULT r = check->RunCheck();
    LbStr text = nullptr;
    check->GetResultJson(&text);
    Lib().setLogMode(0);
    json = lode::test::Take(text);
    if (r != S_OK) state.SkipWithError(("check failed: " + lode::test::LastError(check.get())).c_str());
  }
  if (json.empty()) return;
  Seens()["library " + std::to_string(number)] = {Findings(json), g_reads.load(),
                                                  number == 9 ? InclinRows(json) : std::set<std::string>()};
}

void BM_Sql(benchmark::State& state) {
  Fixture& f = Data();
  const int number = static_cast<int>(state.range(0));
  const auto statements = PlainStatements(number);
  for (auto _ : state) {
    long rows = 0;
    for (const std::string& sql : statements) {
      PGresult* r = PQexec(f.pg, sql.c_str());
      if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        state.SkipWithError(PQresultErrorMessage(r));
        PQclear(r);
        break;
      }
      // Every value read, as the engine reads its rows.
      const int n = PQntuples(r), cols = PQnfields(r);
      size_t bytes = 0;
      for (int i = 0; i < n; ++i)
        for (int c = 0; c < cols; ++c) bytes += PQgetlength(r, i, c) + (PQgetvalue(r, i, c)[0] != 0);
      benchmark::DoNotOptimize(bytes);
      // Check 3 lists a sample once per flag.
      if (number == 3)
        for (int i = 0; i < n; ++i) rows += (PQgetvalue(r, i, 4)[0] == 't') + (PQgetvalue(r, i, 5)[0] == 't');
      else
        rows += n;
      PQclear(r);
    }
    Seens()["sql " + std::to_string(number)] = {rows, static_cast<int>(statements.size()), {}};
  }
  if (number == 9) {  // the rows once more, untimed: borehole, station and err1 + err2
    PGresult* r = PQexec(f.pg, statements[0].c_str());
    std::set<std::string>& seen = Seens()["sql 9"].rows;
    for (int i = 0; i < PQntuples(r); ++i)
      seen.insert(std::string(PQgetvalue(r, i, 0)) + "/" + PQgetvalue(r, i, 2) + "/" +
                  std::to_string(std::atoi(PQgetvalue(r, i, 3)) + std::atoi(PQgetvalue(r, i, 4))));
    PQclear(r);
  }
}

void Register() {
  for (int number = 1; number <= 9; ++number) {
    benchmark::RegisterBenchmark(("library/" + std::to_string(number)).c_str(), BM_Check)
        ->Arg(number)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(5);
    benchmark::RegisterBenchmark(("sql/" + std::to_string(number)).c_str(), BM_Sql)
        ->Arg(number)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(5);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Engine and SQL runs interleaved, so that neither side has the warmer cache throughout.
  lode::bench::InitializeInterleaved(argc, argv);
  Data();
  Register();
  lode::test::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%d boreholes (%d samples, %d stations), %d workings (%d samples)\n", kBoreholes, kBoreholes * 95,
              kBoreholes * 20, kWorkings, kWorkings * 20);
  std::printf("check | library ms | sql ms | ratio | findings library/sql | statements library/sql\n");
  for (int number = 1; number <= 9; ++number) {
    const std::string n = std::to_string(number);
    const auto te = reporter.Microseconds("library/" + n + "/" + n + "/iterations:1/repeats:5");
    const auto ts = reporter.Microseconds("sql/" + n + "/" + n + "/iterations:1/repeats:5");
    const Seen& a = Seens()["library " + n];
    const Seen& b = Seens()["sql " + n];
    const char* same = a.rows.empty() && b.rows.empty() ? "" : a.rows == b.rows ? " (same rows)" : " (rows differ)";
    if (te && ts)
      std::printf("%d | %.1f | %.1f | %.2f | %ld/%ld%s | %d/%d\n", number, *te / 1e3, *ts / 1e3, *te / *ts, a.findings,
                  b.findings, same, a.statements, b.statements);
  }
  PQfinish(Data().pg);
}
