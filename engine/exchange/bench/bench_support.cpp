#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace lode::bench {

using lode::test::Arg;

const std::vector<std::string> kSampleColumns = {
    "pid", "borehole_name", "sample_number", "col_from", "col_before", "col_length", "c1", "c2", "c3", "c4", "c5", "c6",
    "c7"};

std::string SampleColumnList() {
  std::string out;
  for (const std::string& c : kSampleColumns) out += (out.empty() ? "" : ", ") + c;
  return out;
}

int RowsFromEnvironment() {
  const char* n = std::getenv("LODE_BENCH_ROWS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 100000;
}

void InitializeInterleaved(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
}

Ref<IGeoConnectDB> LibrarySession() {
  Ref<IGeoConnectDB> session;
  if (lode::test::Lib().getConnector(session.out()) != S_OK) throw std::runtime_error("no session");
  if (const auto c = lode::test::ConnectPg(session.get()); c.result != S_OK) throw std::runtime_error(c.msg);
  return session;
}

PGconn* ConnectPq() {
  PGconn* pg = PQconnectdb(lode::test::ConnInfo(lode::test::FreshDatabase()).c_str());
  if (PQstatus(pg) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(pg));
  return pg;
}

void PqRun(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  const ExecStatusType status = PQresultStatus(r);
  const std::string error = PQresultErrorMessage(r);
  PQclear(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(error + sql.substr(0, 200));
}

void CopyIn(PGconn* pg, const std::string& copy, const std::string& bytes) {
  PGresult* r = PQexec(pg, copy.c_str());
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

void AddComponents(IGeoTable* table) {
  const auto editor = Ref<IGeoTable>::Share(table).As<IGeoTableEditor>();
  for (int i = 1; i <= 7; ++i) {
    Ref<IGeoColumnEditor> column;
    if (editor->NewColumn(Arg("Компонент " + std::to_string(i)), Arg("c" + std::to_string(i)), gtdDouble, ggColumn,
                          column.out()) != S_OK)
      throw std::runtime_error("no column");
  }
}

SampleTables NewSampleTables(IGeoConnectDB* session, bool withTwin) {
  SampleTables t;
  if (session->NewProject(Arg("Эталон"), t.project.out()) != S_OK) throw std::runtime_error("no project");
  if (t.project->New(Arg("Скважины"), ggTableBorehole, t.holes.out()) != S_OK) throw std::runtime_error("no table");
  t.holes->ChildTableByGroup(ggTableBoreholeSample, 0, t.samples.out());
  if (withTwin &&
      t.holes.As<IGeoTableEditor>()->NewChildTable(Arg("Двойник"), ggTableBoreholeSample, t.twin.out()) != S_OK)
    throw std::runtime_error("no twin");
  AddComponents(t.samples.get());
  if (withTwin) AddComponents(t.twin.get());
  return t;
}

void InsertBoreholes(PGconn* pg, const std::string& holes, int count, bool skipExisting) {
  PqRun(pg, "INSERT INTO " + holes +
                " (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE "
                "SELECT g, 'С-' || g, g, g, 100, 200 FROM generate_series(1, " +
                std::to_string(count) + ") g" + (skipExisting ? " ON CONFLICT DO NOTHING" : ""));
}

std::string SampleRowsSql(int rows) {
  const std::string per = std::to_string(kPerBorehole);
  return "SELECT r / " + per + " + 1, 'С-' || (r / " + per + " + 1), 'N' || (r % " + per +
         "), (r % 100)::float8, (r % 100 + 2)::float8, 2::float8, (r % 10) + 0.5, (r % 7) + 0.25, "
         "1.125::float8, 2::float8, 3::float8, 4::float8, (r % 100)::float8 FROM generate_series(0, " +
         std::to_string(rows - 1) + ") r";
}

long StatusKb(std::string_view field) {
  const std::string key = std::string(field) + ":";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

long ProcessPeakMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace lode::bench
