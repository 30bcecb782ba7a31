// A page of a sample table read in its kind's default order (borehole_name, col_from, id)
// against the same page ordered by ID, through the built library, 500 rows each. Prints
// both times with their ratio (goal: within 2, about 1 where the table is settled) and the
// plan of each statement as the engine sent it (EXPLAIN ANALYZE, run once after the timed
// runs, after the statements the engine sent before it in its transaction).
//
// The tables: samples of 35 intervals under each borehole, 13 columns (pid, borehole_name,
// sample_number, col_from, col_before, col_length and seven grades), the holes named
// "DH-1", "DH-2", ... (so the name order is not the order of writing).
//   - settled, 35,000 and 1,000,000 rows: written hole by hole by SQL, then VACUUM ANALYZE;
//     the first page, one in the middle and the last.
//   - as the engine's own work leaves them, with autovacuum off on them so that only that
//     work counts: "refreshed", 35,000 settled rows and a formula column refreshed ten times
//     through the engine; "imported", 1,000,000 rows imported from a CSV file through the
//     engine into the empty table, read right after. The middle page and the last.
//   - rewritten, 35,000 and 1,000,000 settled rows (autovacuum off, its work done by VACUUM
//     ANALYZE after each step): a new formula column's first refresh through the engine,
//     which writes every row; then a tenth of the rows corrected (c1) and the column
//     refreshed again. After each step the last page in the default order and in
//     "borehole_name desc" against the last page by ID, with the plans (goal: within 2,
//     no plan sorting the table).
//   - an assay table, 35,000 samples with a note of some 60 characters (so that PostgreSQL
//     weighs a parallel scan of it), written in scattered order, every row rewritten once
//     (a grade corrected), then VACUUM ANALYZE: every page from the middle to
//     the last in the default order and in "borehole_name desc" against the same page by
//     ID (the median of seven reads each, taken in turns); prints each page's ratios, the
//     worst, and whether any plan sorts (goal: within 2 on every page).
//
// A page of the whole table in an order an index gives (all of these) is one transaction
// of four round trips: BEGIN, the planner's setting, the page's statement, COMMIT; a page
// under a condition is the statement alone.
//
// Needs the test cluster. From the build folder (built with LODE_BENCHMARKS):
//   ../scripts/pgtest start .
//   LODE_TEST_PGENV=pgtest/cluster.env bin/default_order_bench
//   ../scripts/pgtest stop .
// LODE_BENCH_REWRITTEN_ONLY=1 runs only the rewritten tables, LODE_BENCH_ASSAY_ONLY=1 only
// the assay table.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lode/test/bench.h"
#include "lode/test/engine_host.h"

namespace {

using lode::Ref;
using lode::test::Arg;
using lode::test::Lib;

constexpr int kPerPage = 500;
constexpr int kSamplesPerHole = 35;
constexpr int kSizes[] = {35000, 1000000};
constexpr const char* kDepths[] = {"first", "middle", "last"};
// The tables the engine's work leaves: their names and rows.
constexpr const char* kWorked[] = {"refreshed", "imported"};
constexpr int kWorkedRows[] = {35000, 1000000};
constexpr int kRefreshes = 10;

void Run(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  const auto status = PQresultStatus(r);
  const std::string error = PQresultErrorMessage(r);
  PQclear(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(error + sql);
}

std::vector<std::string> Lines(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    const std::string error = PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error(error + sql);
  }
  std::vector<std::string> lines;
  for (int i = 0; i < PQntuples(r); ++i) lines.emplace_back(PQgetvalue(r, i, 0));
  PQclear(r);
  return lines;
}

struct Samples {
  Ref<IGeoTable> table;
  std::string dbName;
};

struct Fixture {
  Ref<IGeoConnectDB> session;
  Ref<IGeoProjectEditor> project;
  std::map<int, Samples> tables;  // by rows
  std::map<int, Samples> worked;  // by index of kWorked
  PGconn* pg = nullptr;
};

// Autovacuum's work on the table, done at once. The test cluster commits asynchronously and
// VACUUM marks rows visible to all only once the log holding their commit is flushed (as it
// is by the time autovacuum comes): the first ANALYZE, committed synchronously on this
// session, flushes it.
void Settle(PGconn* pg, const std::string& table) {
  Run(pg, "ANALYZE public." + table);
  Run(pg, "VACUUM ANALYZE public." + table);
}

// The sample table of a new borehole table, its holes written and its rows none; grades: its
// grade columns c1, c2, ...
Samples MakeSamples(Fixture& d, IGeoProjectEditor* project, int rows, const std::string& name, bool autovacuum = true,
                    int grades = 7) {
  Samples s;
  Ref<IGeoTable> holes;
  if (project->New(Arg("Скважины " + name), ggTableBorehole, holes.out()) != S_OK)
    throw std::runtime_error("no borehole table");
  if (holes->ChildTableByGroup(ggTableBoreholeSample, 0, s.table.out()) != S_OK)
    throw std::runtime_error("no sample table");
  const auto editor = s.table.As<IGeoTableEditor>();
  for (int i = 1; i <= grades; ++i) {
    Ref<IGeoColumnEditor> column;
    const std::string name = "c" + std::to_string(i);
    if (editor->NewColumn(Arg(name), Arg(name), gtdDouble, ggColumn, column.out()) != S_OK)
      throw std::runtime_error("column not created");
  }
  s.dbName = lode::test::DBNameOf(s.table.get());
  const std::string holeTable = lode::test::DBNameOf(holes.get());
  const int holeCount = (rows + kSamplesPerHole - 1) / kSamplesPerHole;
  Run(d.pg, "INSERT INTO public." + holeTable +
                " (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE SELECT h, 'DH-' || h, h, h, 300, "
                "200 FROM generate_series(1, " +
                std::to_string(holeCount) + ") h");
  Run(d.pg, "VACUUM ANALYZE public." + holeTable);
  if (!autovacuum) Run(d.pg, "ALTER TABLE public." + s.dbName + " SET (autovacuum_enabled = false)");
  return s;
}

// Samples written hole by hole by SQL, then VACUUM ANALYZE.
Samples SettledSamples(Fixture& d, IGeoProjectEditor* project, int rows, const std::string& name,
                       bool autovacuum = true) {
  Samples s = MakeSamples(d, project, rows, name, autovacuum);
  Run(d.pg, "INSERT INTO public." + s.dbName +
                " (pid, borehole_name, sample_number, col_from, col_before, col_length, c1, c2, c3, c4, c5, c6, c7) "
                "SELECT g / 35 + 1, 'DH-' || (g / 35 + 1), 'N' || (g % 35), (g % 35) * 2, (g % 35) * 2 + 2, 2, "
                "(g % 10) + 0.5, (g % 7) + 0.25, 1.125, 2, 3, 4, g % 100 FROM generate_series(0, " +
                std::to_string(rows - 1) + ") g");
  Settle(d.pg, s.dbName);
  return s;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Settled samples and a formula column over them, refreshed kRefreshes times through the engine.
Samples RefreshedSamples(Fixture& d, IGeoProjectEditor* project) {
  Samples s = SettledSamples(d, project, kWorkedRows[0], kWorked[0], false);
  Ref<IGeoColumnEditor> grade;
  if (s.table.As<IGeoTableEditor>()->NewColumn(Arg("Метропроцент"), Arg("grade"), gtdDouble, ggColFormula,
                                               grade.out()) != S_OK)
    throw std::runtime_error("no formula column");
  grade->SetFormula(Arg("c1 * col_length"));
  if (lode::test::WriteDB(grade.get()) != S_OK) throw std::runtime_error("formula not written");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRefreshes; ++i)
    if (grade->RefreshColFormula() != S_OK) throw std::runtime_error("refresh failed");
  std::printf("%d refreshes of %d rows: %.2f s; the table now takes %s\n", kRefreshes, kWorkedRows[0], Seconds(start),
              Lines(d.pg, "SELECT pg_size_pretty(pg_total_relation_size('public." + s.dbName + "'))").at(0).c_str());
  return s;
}

// Samples imported from a CSV file through the engine into the empty table.
Samples ImportedSamples(Fixture& d, IGeoProjectEditor* project) {
  const int rows = kWorkedRows[1];
  Samples s = MakeSamples(d, project, rows, kWorked[1], false);
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "default_order_bench_samples.csv";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "borehole_name;sample_number;col_from;col_before;col_length;c1;c2;c3;c4;c5;c6;c7\n";
    for (int g = 0; g < rows; ++g) {
      const int k = g % kSamplesPerHole;
      out << "DH-" << g / kSamplesPerHole + 1 << ";N" << k << ';' << k * 2 << ';' << k * 2 + 2 << ";2;" << g % 10
          << ".5;" << g % 7 << ".25;1.125;2;3;4;" << g % 100 << '\n';
    }
  }
  Ref<ICSVImport> i;
  if (d.session->NewCSVImport(i.out()) != S_OK) throw std::runtime_error("no importer");
  i->CSVFile(Arg(file.string()));
  i->SetDelimiter(';');
  i->SetDecimalSeparator('.');
  i->SetOnError(1);
  i->SetColumnAutoincrement(Arg("id"));
  i->SetColumnsName(Arg(""), Arg("id"));
  i->SetColumnDefaultValue(Arg("pid"));
  for (const char* c : {"borehole_name", "sample_number", "col_from", "col_before", "col_length", "c1", "c2", "c3",
                        "c4", "c5", "c6", "c7"})
    i->SetColumnsName(Arg(c), Arg(c));
  const auto start = std::chrono::steady_clock::now();
  LbStr report = nullptr;
  const HRESULT r = s.table->Import(i.get(), &report);
  const std::string text = lode::test::Take(report);
  std::filesystem::remove(file);
  if (r != S_OK) throw std::runtime_error("import failed: " + text);
  std::fflush(stdout);
  std::printf(
      "import of %d rows: %.2f s; analysed since: %s\n", rows, Seconds(start),
      Lines(d.pg, "SELECT coalesce(last_analyze::text, 'never') FROM pg_stat_user_tables WHERE relname = lower('" +
                      s.dbName + "')")
          .at(0)
          .c_str());
  return s;
}

bool Only(const char* variable) {
  const char* only = std::getenv(variable);
  return only && std::string(only) == "1";
}

bool RewrittenOnly() { return Only("LODE_BENCH_REWRITTEN_ONLY"); }
bool AssayOnly() { return Only("LODE_BENCH_ASSAY_ONLY"); }

Fixture& Data() {
  static Fixture f = [] {
    Fixture d;
    if (Lib().getConnector(d.session.out()) != S_OK) throw std::runtime_error("no session");
    const auto c = lode::test::ConnectPg(d.session.get());
    if (c.result != S_OK) throw std::runtime_error(c.msg);
    d.pg = PQconnectdb(lode::test::ConnInfo(lode::test::FreshDatabase()).c_str());
    if (PQstatus(d.pg) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(d.pg));
    Run(d.pg, "SET synchronous_commit = on");
    if (d.session->NewProject(Arg("Порядок"), d.project.out()) != S_OK) throw std::runtime_error("no project");
    if (RewrittenOnly() || AssayOnly()) return d;
    for (int rows : kSizes) d.tables[rows] = SettledSamples(d, d.project.get(), rows, std::to_string(rows));
    d.worked[0] = RefreshedSamples(d, d.project.get());
    d.worked[1] = ImportedSamples(d, d.project.get());
    return d;
  }();
  return f;
}

int32_t PageAt(int rows, int depth) {
  const int32_t last = (rows + kPerPage - 1) / kPerPage;
  return depth == 0 ? 1 : depth == 1 ? last / 2 : last;
}

// One page read by the engine: the filter and the selection; order: the client's, none for
// the default order.
bool ReadPage(IGeoTable* table, IGeoConnectDB* session, int32_t page, const char* order) {
  Ref<IGeoFilter> filter;
  session->NewFilter(filter.out());
  filter->SetPage(page, kPerPage);
  if (*order) filter->SetSQLOrder(Arg(order));
  return table->DBSetFilter(filter.get()) == S_OK && table->DBSelect() == S_OK && table->GetRowCount() > 0;
}

bool ReadPage(IGeoTable* table, IGeoConnectDB* session, int32_t page, bool byId) {
  return ReadPage(table, session, page, byId ? "id" : "");
}

void BM_Page(benchmark::State& state) {
  Fixture& f = Data();
  const int rows = static_cast<int>(state.range(0));
  const bool byId = state.range(1) != 0;
  const int32_t page = PageAt(rows, static_cast<int>(state.range(2)));
  IGeoTable* table = f.tables.at(rows).table.get();
  for (auto _ : state)
    if (!ReadPage(table, f.session.get(), page, byId)) state.SkipWithError("no page");
}

void Cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "by_id", "depth"});
  for (int rows : kSizes)
    for (int depth = 0; depth < 3; ++depth)
      for (int byId : {0, 1}) b->Args({rows, byId, depth});
}

BENCHMARK(BM_Page)->Apply(Cases)->Unit(benchmark::kMillisecond);

void BM_WorkedPage(benchmark::State& state) {
  Fixture& f = Data();
  const int kind = static_cast<int>(state.range(0));
  const bool byId = state.range(1) != 0;
  const int32_t page = PageAt(kWorkedRows[kind], static_cast<int>(state.range(2)));
  IGeoTable* table = f.worked.at(kind).table.get();
  for (auto _ : state)
    if (!ReadPage(table, f.session.get(), page, byId)) state.SkipWithError("no page");
}

void WorkedCases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"table", "by_id", "depth"});
  for (int kind = 0; kind < 2; ++kind)
    for (int depth = 1; depth < 3; ++depth)
      for (int byId : {0, 1}) b->Args({kind, byId, depth});
}

BENCHMARK(BM_WorkedPage)->Apply(WorkedCases)->Unit(benchmark::kMillisecond);

// The statements the engine logged at kind SQL: its selections, and the statements sent
// before them in their transactions (the planner's setting).
std::vector<std::string> g_selects, g_settings;

void KeepSelects(uint32_t, const char16_t* text) {
  constexpr std::string_view kSelect = "TGeoTableEditor.DBSelect: ", kSent = "TConnectorBASE.Commit: ";
  const std::string line = lode::BStr(std::u16string_view(text)).utf8();
  if (line.rfind(kSelect, 0) == 0) g_selects.push_back(line.substr(kSelect.size()));
  if (line.rfind(kSent, 0) == 0) g_settings.push_back(line.substr(kSent.size()));
}

// Reads a page with the selections logged; false when none was.
bool LoggedPage(IGeoTable* table, IGeoConnectDB* session, int32_t page, const char* order) {
  g_selects.clear();
  g_settings.clear();
  ReadPage(table, session, page, order);
  return !g_selects.empty();
}

// The plan of the last selection logged (explain: "EXPLAIN ..."), planned as the engine's
// statements are: after the statements sent before it in its transaction.
std::vector<std::string> PlanAsSent(PGconn* pg, const std::string& explain) {
  std::string settings;
  for (const std::string& sent : g_settings) settings += sent + "; ";
  Run(pg, "BEGIN");
  if (!settings.empty()) Run(pg, settings);
  std::vector<std::string> plan = Lines(pg, explain + g_selects.back());
  Run(pg, "ROLLBACK");
  return plan;
}

// ---- rewritten tables ----

constexpr int kRewrittenSizes[] = {35000, 1000000};
constexpr const char* kSteps[] = {"one full refresh", "a tenth corrected and refreshed"};
// The reads of the last page: the client's order (none: the default order), the last by ID.
constexpr const char* kReads[] = {"", "borehole_name desc", "id"};
constexpr const char* kReadNames[] = {"default order", "borehole_name desc", "by id"};

struct Rewritten {
  Samples samples;
  Ref<IGeoColumnEditor> grade;
};

// Settled samples and a new formula column over them, not yet refreshed.
Rewritten RewrittenSamples(Fixture& d, int rows) {
  Rewritten r;
  r.samples = SettledSamples(d, d.project.get(), rows, "rewritten " + std::to_string(rows), false);
  if (r.samples.table.As<IGeoTableEditor>()->NewColumn(Arg("Метропроцент"), Arg("grade"), gtdDouble, ggColFormula,
                                                       r.grade.out()) != S_OK)
    throw std::runtime_error("no formula column");
  r.grade->SetFormula(Arg("c1 * col_length"));
  if (lode::test::WriteDB(r.grade.get()) != S_OK) throw std::runtime_error("formula not written");
  return r;
}

// A step on the table: the first refresh (every row), or a tenth of c1 corrected and the
// refresh (that tenth); then autovacuum's work.
void Step(Fixture& d, Rewritten& r, int step) {
  const std::string& t = r.samples.dbName;
  if (step == 1) Run(d.pg, "UPDATE public." + t + " SET c1 = c1 + 1 WHERE id % 10 = 0");
  const auto start = std::chrono::steady_clock::now();
  if (r.grade->RefreshColFormula() != S_OK) throw std::runtime_error("refresh failed");
  const double seconds = Seconds(start);
  Settle(d.pg, t);
  std::printf("%s, %s: refresh %.2f s; the table now takes %s\n", t.c_str(), kSteps[step], seconds,
              Lines(d.pg, "SELECT pg_size_pretty(pg_total_relation_size('public." + t + "'))").at(0).c_str());
  std::fflush(stdout);
}

void BM_RewrittenPage(benchmark::State& state, IGeoTable* table, int rows, const char* order) {
  Fixture& f = Data();
  const int32_t page = PageAt(rows, 2);
  for (auto _ : state)
    if (!ReadPage(table, f.session.get(), page, order)) state.SkipWithError("no page");
}

std::string RewrittenName(int step, int rows, int read) {
  return "BM_RewrittenPage/step:" + std::to_string(step) + "/rows:" + std::to_string(rows) +
         "/read:" + std::to_string(read);
}

// Each step on every rewritten table, then its reads timed, their ratios and plans printed.
void RunRewritten(Fixture& f) {
  std::map<int, Rewritten> tables;
  for (int rows : kRewrittenSizes) tables[rows] = RewrittenSamples(f, rows);
  for (int step = 0; step < 2; ++step) {
    benchmark::ClearRegisteredBenchmarks();
    for (auto& [rows, r] : tables) {
      Step(f, r, step);
      for (int read = 0; read < 3; ++read)
        benchmark::RegisterBenchmark(RewrittenName(step, rows, read).c_str(), BM_RewrittenPage, r.samples.table.get(),
                                     rows, kReads[read])
            ->Unit(benchmark::kMillisecond);
    }
    lode::test::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nafter %s: the last page of %d rows\n%-9s %16s %20s %12s %7s %7s\n", kSteps[step], kPerPage, "rows",
                "default order ms", "borehole_name desc ms", "by id ms", "ratio", "ratio");
    for (const auto& [rows, r] : tables) {
      std::optional<double> us[3];
      for (int read = 0; read < 3; ++read) us[read] = reporter.Microseconds(RewrittenName(step, rows, read));
      if (!us[0] || !us[1] || !us[2]) continue;
      std::printf("%-9d %16.2f %20.2f %12.2f %7.2f %7.2f\n", rows, *us[0] / 1000, *us[1] / 1000, *us[2] / 1000,
                  *us[0] / *us[2], *us[1] / *us[2]);
    }
    std::printf(
        "(each read one transaction of four round trips; goal: both ratios within 2, no plan sorting the "
        "table)\n");
    Lib().setLogParams(4, KeepSelects);
    Lib().setLogMode(1);
    for (const auto& [rows, r] : tables)
      for (int read = 0; read < 3; ++read) {
        if (!LoggedPage(r.samples.table.get(), f.session.get(), PageAt(rows, 2), kReads[read])) continue;
        const std::vector<std::string> plan = PlanAsSent(f.pg, "EXPLAIN (ANALYZE, BUFFERS) ");
        const bool sorts = std::any_of(plan.begin(), plan.end(),
                                       [](const std::string& line) { return line.find("Sort") != std::string::npos; });
        std::printf("\nafter %s, %d rows, last page, %s (%s):\n%s\n", kSteps[step], rows, kReadNames[read],
                    sorts ? "SORTS" : "no sort", g_selects.back().c_str());
        for (const std::string& line : plan) std::printf("  %s\n", line.c_str());
      }
    Lib().setLogMode(0);
    Lib().resetLogger();
  }
}

// ---- an assay table, page by page ----

// The reads of each page: the client's order (none: the default order), then by ID.
constexpr const char* kAssayReads[] = {"", "borehole_name desc", "id"};
constexpr int kAssayRows = 35000, kAssayRounds = 7;

// Samples of one grade with a note of some 60 characters, written in scattered order, and
// every row rewritten once (the grade corrected); then autovacuum's work. Its heap, some
// 11 MB, is of a size where PostgreSQL 15 weighs a parallel sort of the table against the
// index, and guessed the sort cheaper for late pages.
Samples AssaySamples(Fixture& d) {
  Samples s = MakeSamples(d, d.project.get(), kAssayRows, "assay", false, 1);
  const auto editor = s.table.As<IGeoTableEditor>();
  Ref<IGeoColumnEditor> note;
  if (editor->NewColumn(Arg("Описание"), Arg("note"), gtdString, ggColumn, note.out()) != S_OK)
    throw std::runtime_error("no note column");
  Run(d.pg, "INSERT INTO public." + s.dbName +
                " (pid, borehole_name, sample_number, col_from, col_before, col_length, c1, note) SELECT g / 35 + 1, "
                "'DH-' || (g / 35 + 1), 'N' || (g % 35), (g % 35) * 2, (g % 35) * 2 + 2, 2, (g % 10) + 0.5, "
                "'Кварц, пирит, халькопирит ' || md5(g::text) FROM generate_series(0, " +
                std::to_string(kAssayRows - 1) + ") g ORDER BY md5(g::text)");
  Settle(d.pg, s.dbName);
  Run(d.pg, "UPDATE public." + s.dbName + " SET c1 = c1 + 0.125");
  Settle(d.pg, s.dbName);
  std::printf("\nassay table %s: %d rows, heap %s, parallel scans from %s\n", s.dbName.c_str(), kAssayRows,
              Lines(d.pg, "SELECT pg_size_pretty(pg_relation_size('public." + s.dbName + "'))").at(0).c_str(),
              Lines(d.pg, "SHOW min_parallel_table_scan_size").at(0).c_str());
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void RunAssay(Fixture& f) {
  const Samples s = AssaySamples(f);
  const int32_t last = (kAssayRows + kPerPage - 1) / kPerPage;
  std::printf("%-5s %16s %20s %12s %7s %7s\n", "page", "default order ms", "borehole_name desc ms", "by id ms", "ratio",
              "ratio");
  // Every page once in each order first, so that no page's first read finds cold buffers.
  for (int32_t page = last / 2; page <= last; ++page)
    for (const char* order : kAssayReads) ReadPage(s.table.get(), f.session.get(), page, order);
  double worst = 0;
  int32_t worstPage = 0;
  for (int32_t page = last / 2; page <= last; ++page) {
    std::vector<double> ms[3];
    for (int round = 0; round < kAssayRounds; ++round)
      for (int read = 0; read < 3; ++read) {
        const auto start = std::chrono::steady_clock::now();
        if (!ReadPage(s.table.get(), f.session.get(), page, kAssayReads[read]))
          throw std::runtime_error("no page " + std::to_string(page));
        ms[read].push_back(Seconds(start) * 1000);
      }
    const double byId = Median(ms[2]), ratios[] = {Median(ms[0]) / byId, Median(ms[1]) / byId};
    for (const double ratio : ratios)
      if (ratio > worst) {
        worst = ratio;
        worstPage = page;
      }
    std::printf("%-5d %16.2f %20.2f %12.2f %7.2f %7.2f\n", page, Median(ms[0]), Median(ms[1]), byId, ratios[0],
                ratios[1]);
  }
  std::printf("worst page %d: %.2f times its page by ID (goal: within 2 on every page)\n", worstPage, worst);

  // The plans as the engine's statements are planned: the page with its setting.
  Lib().setLogParams(4, KeepSelects);
  Lib().setLogMode(1);
  int sorting = 0;
  for (int32_t page = last / 2; page <= last; ++page)
    for (int read = 0; read < 3; ++read) {
      if (!LoggedPage(s.table.get(), f.session.get(), page, kAssayReads[read])) continue;
      const std::vector<std::string> plan = PlanAsSent(f.pg, "EXPLAIN ");
      if (std::any_of(plan.begin(), plan.end(), [](const std::string& line) {
            return line.find("Sort") != std::string::npos || line.find("Seq Scan") != std::string::npos;
          })) {
        ++sorting;
        std::printf("\npage %d, %s sorts or scans the table:\n", page, kReadNames[read]);
        for (const std::string& line : plan) std::printf("  %s\n", line.c_str());
      }
    }
  Lib().setLogMode(0);
  Lib().resetLogger();
  std::printf("plans sorting or scanning the table: %d of %d\n", sorting, (last - last / 2 + 1) * 3);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture& f = Data();
  if (RewrittenOnly() || AssayOnly()) {
    if (RewrittenOnly()) RunRewritten(f);
    if (AssayOnly()) RunAssay(f);
    PQfinish(f.pg);
    return 0;
  }
  lode::test::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-9s %-7s %6s %16s %12s %7s\n", "rows", "page", "number", "default order ms", "by id ms", "ratio");
  for (int rows : kSizes)
    for (int depth = 0; depth < 3; ++depth) {
      const std::string name = "BM_Page/rows:" + std::to_string(rows) + "/by_id:";
      const std::string at = "/depth:" + std::to_string(depth);
      const auto ordered = reporter.Microseconds(name + "0" + at), byId = reporter.Microseconds(name + "1" + at);
      if (!ordered || !byId) continue;
      std::printf("%-9d %-7s %6d %16.2f %12.2f %7.2f\n", rows, kDepths[depth], PageAt(rows, depth), *ordered / 1000,
                  *byId / 1000, *ordered / *byId);
    }
  for (int kind = 0; kind < 2; ++kind)
    for (int depth = 1; depth < 3; ++depth) {
      const std::string name = "BM_WorkedPage/table:" + std::to_string(kind) + "/by_id:";
      const std::string at = "/depth:" + std::to_string(depth);
      const auto ordered = reporter.Microseconds(name + "0" + at), byId = reporter.Microseconds(name + "1" + at);
      if (!ordered || !byId) continue;
      std::printf("%-9s %-7s %6d %16.2f %12.2f %7.2f\n", kWorked[kind], kDepths[depth],
                  PageAt(kWorkedRows[kind], depth), *ordered / 1000, *byId / 1000, *ordered / *byId);
    }
  std::printf(
      "(a page of %d rows, each one transaction of four round trips; goal: every ratio within 2, about 1 where "
      "settled)\n",
      kPerPage);

  // The plans of the statements as the engine sends them.
  Lib().setLogParams(4, KeepSelects);
  Lib().setLogMode(1);
  for (int rows : kSizes)
    for (int depth = 0; depth < 3; ++depth)
      for (bool byId : {false, true}) {
        if (!LoggedPage(f.tables.at(rows).table.get(), f.session.get(), PageAt(rows, depth), byId ? "id" : ""))
          continue;
        std::printf("\n%d rows, %s page, %s:\n%s\n", rows, kDepths[depth], byId ? "by id" : "default order",
                    g_selects.back().c_str());
        for (const std::string& line : PlanAsSent(f.pg, "EXPLAIN (ANALYZE, BUFFERS) "))
          std::printf("  %s\n", line.c_str());
      }
  for (int kind = 0; kind < 2; ++kind)
    for (int depth = 1; depth < 3; ++depth)
      for (bool byId : {false, true}) {
        if (!LoggedPage(f.worked.at(kind).table.get(), f.session.get(), PageAt(kWorkedRows[kind], depth),
                        byId ? "id" : ""))
          continue;
        std::printf("\n%s, %s page, %s:\n%s\n", kWorked[kind], kDepths[depth], byId ? "by id" : "default order",
                    g_selects.back().c_str());
        for (const std::string& line : PlanAsSent(f.pg, "EXPLAIN (ANALYZE, BUFFERS) "))
          std::printf("  %s\n", line.c_str());
      }
  Lib().setLogMode(0);
  Lib().resetLogger();
  RunRewritten(f);
  RunAssay(f);
  PQfinish(f.pg);
}
