// Opening tables and projects through the built library, against the catalogue reads they
// need sent by plain libpq over one connection (the same SELECTs, every cell walked).
// Prints both times, the ratios and how many statements each engine road runs.
//
//   (a) GetTableByID of a table two levels below a top-level table (the owner chain: the
//       project, the top-level table and the parent are made too, each table reading its
//       columns), then ToJSON;
//   (b) a project's ToJSONRecursive (20 top-level tables of 15 columns, one of them with
//       a child and a grandchild), from GetProjectByID on.
//
// Needs the test cluster. From the build folder (built with LODE_BENCHMARKS):
//   ../scripts/pgtest start .
//   LODE_TEST_PGENV=pgtest/cluster.env bin/projects_bench
//   ../scripts/pgtest stop .
// The benchmark works in a fresh database cloned from the test template and drops it at exit.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "lode/guid.h"
#include "lode/test/bench.h"
#include "lode/test/engine_host.h"

namespace {

using lode::Ref;
using lode::test::Lib;

constexpr int kTables = 20;
constexpr int kUserColumns = 14;  // with the ID column, 15 columns a table

struct Arg {
  Arg(std::string_view utf8) : s(lode::BStr::FromUtf8(utf8)) {}
  operator const char16_t*() const { return s.get(); }
  lode::BStr s;
};

std::string Lower(const GUID& g) {
  std::string s = lode::GuidToString(g);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

template <class T>
GUID IdOf(T* object) {
  GUID id = lode::kNullGuid;
  object->GetID(&id);
  return id;
}

struct Fixture {
  Ref<IGeoConnectDB> session;
  GUID project = lode::kNullGuid;
  GUID grandchild = lode::kNullGuid;
  std::vector<GUID> top;  // the top-level tables; top[0] holds the child
  GUID child = lode::kNullGuid;
  PGconn* pg = nullptr;
};

void AddColumns(IGeoTableEditor* table) {
  for (int c = 0; c < kUserColumns; ++c) {
    Ref<IGeoColumnEditor> column;
    const std::string name = "c" + std::to_string(c);
    if (table->NewColumn(Arg("Колонка " + name), Arg(name), static_cast<uint8_t>(c % 5), ggColumn, column.out()) !=
        S_OK)
      throw std::runtime_error("column not created");
  }
}

Fixture& Data() {
  static Fixture f = [] {
    Fixture d;
    if (Lib().getConnector(d.session.out()) != S_OK) throw std::runtime_error("no session");
    const auto c = lode::test::ConnectPg(d.session.get());
    if (c.result != S_OK) throw std::runtime_error(c.msg);
    Ref<IGeoProjectEditor> project;
    if (d.session->NewProject(Arg("Эталон"), project.out()) != S_OK) throw std::runtime_error("no project");
    d.project = IdOf(project.get());
    for (int t = 0; t < kTables; ++t) {
      Ref<IGeoTable> table;
      if (project->New(Arg("Таблица " + std::to_string(t)), ggTable, table.out()) != S_OK)
        throw std::runtime_error("table not created");
      AddColumns(table.As<IGeoTableEditor>().get());
      d.top.push_back(IdOf(table.get()));
      if (t != 0) continue;
      Ref<IGeoTable> child, grandchild;
      if (table.As<IGeoTableEditor>()->NewChildTable(Arg("Дочерняя"), ggTable, child.out()) != S_OK ||
          child.As<IGeoTableEditor>()->NewChildTable(Arg("Внучатая"), ggTable, grandchild.out()) != S_OK)
        throw std::runtime_error("child tables not created");
      AddColumns(child.As<IGeoTableEditor>().get());
      AddColumns(grandchild.As<IGeoTableEditor>().get());
      d.child = IdOf(child.get());
      d.grandchild = IdOf(grandchild.get());
    }
    // Measured on a session of its own, as the baseline's connection is new: the one that
    // made the data has run hundreds of DDL statements.
    d.session.reset();
    if (Lib().getConnector(d.session.out()) != S_OK) throw std::runtime_error("no session");
    if (const auto again = lode::test::ConnectPg(d.session.get()); again.result != S_OK)
      throw std::runtime_error(again.msg);
    d.pg = PQconnectdb(lode::test::ConnInfo(lode::test::FreshDatabase()).c_str());
    if (PQstatus(d.pg) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(d.pg));
    return d;
  }();
  return f;
}

// ---- the baseline: the engine's reads, each walked cell by cell ----

int walked = 0;  // statements sent, for the counts
int columnRows = 0;  // rows of the column statements, to check that both roads read the same

constexpr char kTableRow[] = "SELECT * FROM geotables WHERE gt_id = $1::uuid";
constexpr char kProjectRow[] = "SELECT * FROM geoprojects WHERE gp_id = $1::uuid";
constexpr char kBinding[] =
    "SELECT * FROM bind_geo_to_techno b LEFT JOIN projects p ON p.idproject = b.id_tech WHERE b.guidgeo = $1::uuid";
constexpr char kColumnsSql[] =
    "SELECT gc_projectid, gc_tableid, gc_id, gc_column, gc_name, gc_typedate, gc_typecol, gc_isusercol, gc_iscomp, "
    "gc_default, gc_data, gc_min, gc_max, gc_measure, gc_position, gc_color, gc_formula, gc_pid, gc_items, gc_isattr, "
    "gc_null_flag, gpr_json FROM vk_v_geodbcolumnsinfo LEFT JOIN geoparams ON gc_id = gpr_id WHERE gc_tableid = "
    "$1::uuid ORDER BY gc_isusercol ASC, gc_position ASC";
constexpr char kChildren[] =
    "SELECT * FROM geotables WHERE gt_projectid = $1::uuid AND gt_pid = $2::uuid ORDER BY gt_name ASC";
constexpr char kTopLevel[] =
    "SELECT * FROM geotables WHERE gt_projectid = $1::uuid AND gt_pid IS NULL ORDER BY gt_name ASC";
constexpr char kParams[] = "SELECT gpr_json FROM geoparams WHERE gpr_id = $1::uuid";
constexpr char kComponents[] =
    "SELECT *, 1 AS nullable FROM geocolumns gc LEFT JOIN geoparams ON gc_id = gpr_id WHERE gc_projectid = $1::uuid "
    "AND gc_tableid IS NULL ORDER BY gc_name ASC";

size_t Walk(PGconn* pg, const char* sql, std::initializer_list<std::string> params) {
  ++walked;
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  PGresult* r = PQexecParams(pg, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    const std::string error = PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error(error);
  }
  size_t bytes = 0;
  const int rows = PQntuples(r), fields = PQnfields(r);
  if (sql == kColumnsSql) columnRows += rows;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < fields; ++j) bytes += static_cast<size_t>(PQgetlength(r, i, j)) + (PQgetvalue(r, i, j)[0] != 0);
  PQclear(r);
  return bytes;
}

// What a table's JSON reads besides its columns: its child tables (each with its columns
// and, recursively, its JSON) and its parameters.
size_t TableJsonReads(PGconn* pg, const std::string& project, const std::string& table, bool recursive,
                      const std::vector<std::string>& children) {
  size_t bytes = Walk(pg, kChildren, {project, table});
  if (recursive)
    for (const auto& child : children) bytes += Walk(pg, kColumnsSql, {child});
  return bytes + Walk(pg, kParams, {table});
}

// (a) through the library.
void BM_TableByID(benchmark::State& state) {
  Fixture& f = Data();
  size_t chars = 0;
  for (auto _ : state) {
    Ref<IGeoTable> table;
    if (f.session->GetTableByID(f.grandchild, table.out()) != S_OK) state.SkipWithError("no table");
    LbStr text = nullptr;
    table->ToJSON(&text);
    chars += lode::test::Take(text).size();
  }
  benchmark::DoNotOptimize(chars);
}

// (a) by libpq: the chain's rows, the project and its binding, three column lists, then
// the JSON's child-table list and parameters.
size_t TableRoadLibpq(const Fixture& f) {
  const std::string project = Lower(f.project), top = Lower(f.top[0]), child = Lower(f.child),
                    grandchild = Lower(f.grandchild);
  size_t bytes = 0;
  for (const auto& id : {grandchild, child, top}) bytes += Walk(f.pg, kTableRow, {id});
  bytes += Walk(f.pg, kProjectRow, {project}) + Walk(f.pg, kBinding, {project});
  for (const auto& id : {top, child, grandchild}) bytes += Walk(f.pg, kColumnsSql, {id});
  return bytes + TableJsonReads(f.pg, project, grandchild, false, {});
}

void BM_TableByIDLibpq(benchmark::State& state) {
  Fixture& f = Data();
  size_t bytes = 0;
  for (auto _ : state) bytes += TableRoadLibpq(f);
  benchmark::DoNotOptimize(bytes);
}

// (b) through the library.
void BM_ProjectJson(benchmark::State& state) {
  Fixture& f = Data();
  size_t chars = 0;
  for (auto _ : state) {
    Ref<IGeoProject> project;
    if (f.session->GetProjectByID(f.project, project.out()) != S_OK) state.SkipWithError("no project");
    LbStr text = nullptr;
    project->ToJSONRecursive(&text);
    chars += lode::test::Take(text).size();
  }
  benchmark::DoNotOptimize(chars);
}

// (b) by libpq: the project, its binding, its top-level tables with their columns and
// parameters, each table's JSON reads (the child and grandchild below the first), the
// project columns.
size_t ProjectRoadLibpq(const Fixture& f) {
  const std::string project = Lower(f.project), child = Lower(f.child), grandchild = Lower(f.grandchild);
  size_t bytes = Walk(f.pg, kProjectRow, {project}) + Walk(f.pg, kBinding, {project});
  bytes += Walk(f.pg, kTopLevel, {project});
  for (const GUID& id : f.top) bytes += Walk(f.pg, kColumnsSql, {Lower(id)});
  bytes += Walk(f.pg, kParams, {project});
  for (size_t t = 0; t < f.top.size(); ++t) {
    if (t != 0) {
      bytes += TableJsonReads(f.pg, project, Lower(f.top[t]), true, {});
      continue;
    }
    bytes += TableJsonReads(f.pg, project, Lower(f.top[t]), true, {child});
    bytes += TableJsonReads(f.pg, project, child, true, {grandchild});
    bytes += TableJsonReads(f.pg, project, grandchild, true, {});
  }
  return bytes + Walk(f.pg, kComponents, {project});
}

void BM_ProjectJsonLibpq(benchmark::State& state) {
  Fixture& f = Data();
  size_t bytes = 0;
  for (auto _ : state) bytes += ProjectRoadLibpq(f);
  benchmark::DoNotOptimize(bytes);
}

BENCHMARK(BM_TableByID)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TableByIDLibpq)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProjectJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProjectJsonLibpq)->Unit(benchmark::kMicrosecond);

// ---- statement counts: the engine's SQL log of one road ----

std::mutex statementsMutex;
int statements = 0;

void CountStatement(uint32_t, const char16_t* text) {
  const std::string line = lode::ToUtf8(text);
  std::lock_guard lock(statementsMutex);
  if (line.rfind("TConnectorBASE.Open:", 0) == 0 || line.rfind("TConnectorBASE.Commit:", 0) == 0) ++statements;
}

template <class Road>
int StatementsOf(Road road) {
  Lib().setLogParams(lkSQL, CountStatement);
  Lib().setLogMode(1);
  statements = 0;
  road();
  Lib().setLogMode(0);
  return statements;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture& f = Data();
  const int tableStatements = StatementsOf([&] {
    Ref<IGeoTable> table;
    f.session->GetTableByID(f.grandchild, table.out());
    LbStr text = nullptr;
    table->ToJSON(&text);
    lode::test::Take(text);
  });
  const int projectStatements = StatementsOf([&] {
    Ref<IGeoProject> project;
    f.session->GetProjectByID(f.project, project.out());
    LbStr text = nullptr;
    project->ToJSONRecursive(&text);
    lode::test::Take(text);
  });

  walked = columnRows = 0;
  TableRoadLibpq(f);
  const int tableBaseline = walked, tableRows = columnRows;
  walked = columnRows = 0;
  ProjectRoadLibpq(f);
  const int projectBaseline = walked, projectRows = columnRows;
  // Every table has its ID column and kUserColumns more, a child table also its PID
  // column: the baseline reads what the engine reads.
  const int perTable = kUserColumns + 1;
  if (tableRows != 3 * perTable + 2 || projectRows != kTables * perTable + 2 * (perTable + 1)) {
    std::fprintf(stderr, "the baseline read %d and %d column rows\n", tableRows, projectRows);
    return 1;
  }

  lode::test::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ratio = [&](const char* what, const char* engine, const char* libpq, int count, int baseline,
                         const char* aim) {
    const auto te = reporter.Microseconds(engine), tb = reporter.Microseconds(libpq);
    if (!te || !tb) return;
    std::printf("%s: library %.0f us (%d statements), libpq %.0f us (%d statements): ratio %.2f%s\n", what, *te, count,
                *tb, baseline, *te / *tb, aim);
  };
  ratio("(a) GetTableByID two levels down + ToJSON", "BM_TableByID", "BM_TableByIDLibpq", tableStatements,
        tableBaseline, " (aim: under 3)");
  ratio("(b) project ToJSONRecursive", "BM_ProjectJson", "BM_ProjectJsonLibpq", projectStatements, projectBaseline, "");
  PQfinish(f.pg);
}
