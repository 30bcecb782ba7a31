// The administration program's database runs against running psql and pg_dump directly for
// the same work, with the same login and server. The tools do the work: the ratios show what
// the runner, the pass file, the version reads and the pipe add (aim: each at most 1.2, the
// dump and the restore at most 1.15).
//   create   CreateDatabaseJob (current method) | psql -c CREATE DATABASE, then -f schema_0.sql
//            and -f each migration
//   migrate  MigrateDBSchema 49 -> current of a clone of a version-49 database holding an
//            engine-style sample table | psql -X -q -v ON_ERROR_STOP=1 -f each migration, then
//            -f default_order_indexes.sql
//   dump     CreateDBDump of that database | pg_dump with the same arguments
//   restore  RestoreDBFromDump of that dump into a clone | psql with the same options and
//            commands, reading a copy of the dump rewritten beforehand; our process's own
//            CPU per run is printed too (the dump's text passes through it on its way to psql),
//            and for dump and restore the tool's own CPU on each side (what feeding psql
//            costs psql shows there, less noisy than the times on a shared machine)
// Our side finds psql and pg_dump as the program does (no [Tools] setting: the newest
// versioned PostgreSQL folder); the tools' side starts LODE_PG_BIN's directly.
// Both sides of an operation are interleaved (random interleaving of the repetitions); the
// medians stand for each side. Cloning and dropping are not measured. Afterwards one more
// run of each side is made with the server logging the administration login's statements
// and with our tools reached through a counting wrapper, and the counts of statements and
// of tool processes are printed beside the times; so is the growth of resident memory
// during the restores (the main script is streamed, never held).
// LODE_BENCH_ROWS sets the sample table's rows (default 1,000,000), LODE_BENCH_REPEATS the
// repetitions of each side (default 5).
//
// Needs the test cluster. From the build folder (built with LODE_BENCHMARKS):
//   ../scripts/pgtest start .
//   LODE_TEST_PGENV=pgtest/cluster.env bin/vkadmin_db_ops_bench
//   ../scripts/pgtest stop .
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <lode/dynlib.h>
#include <lode/schema_version.h>
#include <lode/test/bench.h>
#include <lode/test/pg.h>
#include <sstream>
#include <stdexcept>

#include "vkadmin/create_database_job.h"
#include "vkadmin/data_folder.h"
#include "vkadmin/data_module.h"
#include "vkadmin/db_utility.h"
#include "vkadmin/pg_tools.h"
#include "vkadmin/settings_db.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pgtest = lode::test;

const std::string kBin = LODE_PG_BIN;
const std::string kSql = LODE_SQL_DIR;

struct Setup {
  fs::path root;
  std::string archive;
  std::string templateDb;  // version 49 with the sample table
  std::string dump;  // pg_dump of templateDb
  std::string rewritten;  // the same with the schema line as the restore sends it
  long rows = 1000000;
  std::unique_ptr<vkadmin::TsqliteMForm> settings;
  long restoreGrowthKiB = 0;
  // Our process's own CPU (every thread, the tools' aside) per dump and per restore.
  std::vector<double> dumpCpuMs, restoreCpuMs;
  // The tool's own CPU (pg_dump's, psql's) per dump and per restore, ours [1] and direct [0].
  std::vector<double> dumpToolCpuMs[2], restoreToolCpuMs[2];
};

Setup& S() {
  static Setup s;
  return s;
}

vkadmin::TConnectParams Admin(const std::string& db) {
  vkadmin::TConnectParams e;
  e.Clear();
  e.serverName = pgtest::Server().host;
  e.serverPort = static_cast<uint16_t>(pgtest::Server().port);
  e.username = pgtest::Server().adminUser;
  e.password = pgtest::Server().adminPassword;
  e.dbname = db;
  return e;
}

void Super(const std::string& sql) { pgtest::Exec(pgtest::SuperConnInfo("postgres"), sql); }
std::string Clone() {
  const std::string name = pgtest::NewDatabaseName();
  Super("CREATE DATABASE \"" + name + "\" TEMPLATE \"" + S().templateDb + "\"");
  return name;
}
void Drop(const std::string& name) { Super("DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)"); }

long directRuns = 0;  // processes the tools' side started

// One tool run started directly, the password in its environment; throws on failure.
void Direct(const std::string& tool, std::vector<std::string> args) {
  std::vector<std::string> env{"PGPASSWORD=" + pgtest::Server().adminPassword, "PGAPPNAME=bench"};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("PG", 0) != 0) env.emplace_back(*e);
  args.insert(args.begin(), tool);
  ++directRuns;
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (failed != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(tool + " failed");
}

std::vector<std::string> Login(const std::string& db) {
  return {"-U",
          pgtest::Server().adminUser,
          "-w",
          "--host=" + pgtest::Server().host,
          "--port=" + std::to_string(pgtest::Server().port),
          "-d",
          "dbname='" + db + "'"};
}
void Psql(const std::string& db, const std::vector<std::string>& more) {
  std::vector<std::string> args{"-X", "-v", "ON_ERROR_STOP=1", "-q"};
  for (const std::string& a : Login(db)) args.push_back(a);
  args.insert(args.end(), more.begin(), more.end());
  Direct(kBin + "/psql", args);
}

std::vector<std::string> Migrations(int from) {
  std::vector<std::string> files;
  for (int n = from; n <= lode::kSchemaVersion; ++n) files.push_back(kSql + "/migration_" + std::to_string(n) + ".sql");
  return files;
}

// ---- the two sides of each operation ----

void CreateOurs(const std::string& name) {
  const vkadmin::TConResult r = vkadmin::CreateDatabaseJob::Run(Admin(name), vkadmin::TCreateMethod::Current,
                                                                S().archive, "", {}, *S().settings, nullptr);
  if (!r.DoneSuccess) throw std::runtime_error("create: " + r.EMessage);
}
void CreateDirect(const std::string& name) {
  Psql("postgres", {"-c", "CREATE DATABASE \"" + name +
                              "\" WITH OWNER = postgres ENCODING = 'UTF8' CONNECTION LIMIT = -1 IS_TEMPLATE = False;"});
  Psql(name, {"-f", kSql + "/schema_0.sql"});
  for (const std::string& f : Migrations(50)) Psql(name, {"-f", f});
}
void MigrateOurs(const std::string& db) {
  const vkadmin::TConResult r = vkadmin::TdataMForm::MigrateDBSchema(Admin(db), S().archive, nullptr, {});
  if (!r.DoneSuccess || r.DBVer != lode::kSchemaVersion) throw std::runtime_error("migrate: " + r.EMessage);
}
void MigrateDirect(const std::string& db) {
  for (const std::string& f : Migrations(50)) Psql(db, {"-f", f});
  Psql(db, {"-f", kSql + "/default_order_indexes.sql"});  // as every update of ours ends
}
void DumpOurs(const std::string& file) {
  const vkadmin::TConResult r = vkadmin::TVKPGUtilsExecute::CreateDBDump(Admin(S().templateDb), "", file);
  if (!r.DoneSuccess) throw std::runtime_error("dump: " + r.EMessage);
}
void DumpDirect(const std::string& file) {
  std::vector<std::string> args = Login(S().templateDb);
  for (const char* a : {"--lock-wait-timeout=60000", "--format=p", "--schema", "public", "--file"}) args.push_back(a);
  args.push_back(file);
  Direct(kBin + "/pg_dump", args);
}
void RestoreOurs(const std::string& db) {
  const vkadmin::TConResult r = vkadmin::TVKPGUtilsExecute::RestoreDBFromDump(Admin(db), S().archive, "", S().dump);
  if (!r.DoneSuccess) throw std::runtime_error("restore: " + r.EMessage);
}
void RestoreDirect(const std::string& db) {
  std::vector<std::string> args{"--single-transaction"};
  for (const char* c : {"DROP SCHEMA public CASCADE;", "CREATE SCHEMA public;",
                        "GRANT USAGE ON SCHEMA public TO PUBLIC;", "GRANT ALL ON SCHEMA public TO postgres;"}) {
    args.push_back("-c");
    args.push_back(c);
  }
  args.push_back("-f");
  args.push_back(kSql + "/create_roles.sql");
  std::ifstream list(kSql + "/extensions.sql");
  for (std::string line; std::getline(list, line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    args.push_back("-c");
    args.push_back("CREATE EXTENSION IF NOT EXISTS \"" + line.substr(0, line.find_last_not_of(" \t\r") + 1) + "\";");
  }
  args.push_back("-f");
  args.push_back(S().rewritten);
  args.push_back("-L");
  args.push_back((S().root / "direct_restore.log").string());
  Psql(db, args);
}

// The CPU this process has used so far, every thread; or its ended children's.
double ProcessCpuMs(int who = RUSAGE_SELF) {
  rusage use{};
  getrusage(who, &use);
  return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
}
double ToolsCpuMs() { return ProcessCpuMs(RUSAGE_CHILDREN); }

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

// ---- benchmarks ----

void BM_Create(benchmark::State& state, bool ours) {
  for (auto _ : state) {
    const std::string name = pgtest::NewDatabaseName();
    ours ? CreateOurs(name) : CreateDirect(name);
    state.PauseTiming();
    Drop(name);
    state.ResumeTiming();
  }
}
void BM_Migrate(benchmark::State& state, bool ours) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string db = Clone();
    state.ResumeTiming();
    ours ? MigrateOurs(db) : MigrateDirect(db);
    state.PauseTiming();
    Drop(db);
    state.ResumeTiming();
  }
}
void BM_Dump(benchmark::State& state, bool ours) {
  const std::string file = (S().root / (ours ? "ours.sql" : "direct.sql")).string();
  for (auto _ : state) {
    const double cpu = ProcessCpuMs(), tools = ToolsCpuMs();
    ours ? DumpOurs(file) : DumpDirect(file);
    state.PauseTiming();
    if (ours) S().dumpCpuMs.push_back(ProcessCpuMs() - cpu);
    S().dumpToolCpuMs[ours].push_back(ToolsCpuMs() - tools);
    fs::remove(file);
    state.ResumeTiming();
  }
}
void BM_Restore(benchmark::State& state, bool ours) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string db = Clone();
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long before = StatusKiB("VmRSS:");
    const double cpu = ProcessCpuMs(), tools = ToolsCpuMs();
    state.ResumeTiming();
    ours ? RestoreOurs(db) : RestoreDirect(db);
    state.PauseTiming();
    if (ours) S().restoreCpuMs.push_back(ProcessCpuMs() - cpu);
    S().restoreToolCpuMs[ours].push_back(ToolsCpuMs() - tools);
    if (ours) S().restoreGrowthKiB = std::max(S().restoreGrowthKiB, StatusKiB("VmHWM:") - before);
    Drop(db);
    state.ResumeTiming();
  }
}

// ---- statements, counted in the server's log ----

std::string LogPath() {
  return *pgtest::Query(pgtest::AdminConnInfo("postgres"),
                        "SELECT current_setting('data_directory') || '/../postgres.log'")[0][0];
}
long LogSize(const std::string& path) {
  return std::stol(
      *pgtest::Query(pgtest::AdminConnInfo("postgres"), "SELECT (pg_stat_file('" + path + "')).size")[0][0]);
}
// The administration login's statements logged since offset from, the counting's own aside.
long StatementsSince(const std::string& path, long from) {
  const long to = LogSize(path);
  return std::stol(*pgtest::Query(
      pgtest::AdminConnInfo("postgres"),
      "SELECT count(*) FROM regexp_split_to_table(pg_read_file('" + path + "', " + std::to_string(from) + ", " +
          std::to_string(to - from) +
          "), E'\\n') l WHERE l LIKE '%statement: %' AND l NOT LIKE '%pg_stat_file%' AND l NOT LIKE '%pg_read_file%'")
                       [0][0]);
}

// Our tools behind wrappers that count their starts into one file.
void CountingWrappers() {
  const std::string runs = (S().root / "tool_runs").string();
  for (const auto& [name, key] : {std::pair{"psql", "PsqlPath"}, std::pair{"pg_dump", "PgDumpPath"}}) {
    const std::string tool = vkadmin::FindTool(name, lode::ExecutableDir(), key);
    const fs::path wrapper = S().root / "counting" / name;
    fs::create_directories(wrapper.parent_path());
    std::ofstream(wrapper) << "#!/bin/sh\necho " << name << " >>'" << runs << "'\nexec '" << tool << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    vkadmin::WriteSetting("Tools", key, wrapper.string());
  }
}
long Lines(const std::string& path) {
  std::ifstream in(path);
  long n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

struct Count {
  long statements = 0, processes = 0;
};
template <class Run>
Count Counted(Run run, bool ours) {
  const std::string path = LogPath(), runs = (S().root / "tool_runs").string();
  const long from = LogSize(path), started = ours ? Lines(runs) : directRuns;
  run();
  return {StatementsSince(path, from), (ours ? Lines(runs) : directRuns) - started};
}

void Prepare() {
  if (const char* rows = std::getenv("LODE_BENCH_ROWS")) S().rows = std::stol(rows);
  char folder[] = "/tmp/vkadmin_bench_XXXXXX";
  if (!mkdtemp(folder)) throw std::runtime_error("no temporary folder");
  S().root = folder;
  setenv("HOME", (S().root / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (S().root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (S().root / "data").c_str(), 1);
  S().settings = std::make_unique<vkadmin::TsqliteMForm>(vkadmin::GetSettingsDBPath());
  S().settings->TruncateCacheTable();
  S().settings->CheckCacheTable();
  S().archive = lode::ExecutableDir() + "Resource.vkz";

  // The engine-style sample table: 12 columns, owned by the engine's role.
  S().templateDb = pgtest::DatabaseAtVersion(49);
  pgtest::Exec(pgtest::SuperConnInfo(S().templateDb),
               "CREATE TABLE public.geo_22_00001 (id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, pid integer, "
               "borehole_name text, sample_number text, col_from double precision, col_before double precision, "
               "col_length double precision, au double precision, ag double precision, cu double precision, "
               "zn double precision, note text);"
               "ALTER TABLE public.geo_22_00001 OWNER TO role_verkant;"
               "INSERT INTO public.geo_22_00001 (pid, borehole_name, sample_number, col_from, col_before, col_length, "
               "au, ag, cu, zn, note) SELECT g / 20 + 1, 'С-' || (g / 20 + 1), 'П-' || g, (g % 20) * 1.5, "
               "(g % 20) * 1.5 + 1.5, 1.5, random() * 5, random() * 50, random(), random(), 'проба ' || g "
               "FROM generate_series(1, " +
                   std::to_string(S().rows) + ") g; ANALYZE public.geo_22_00001");
  S().dump = (S().root / "template.sql").string();
  DumpDirect(S().dump);
  std::ifstream in(S().dump);
  std::ofstream out(S().rewritten = (S().root / "rewritten.sql").string());
  for (std::string line; std::getline(in, line);)
    out << (line == "CREATE SCHEMA public;" ? "CREATE SCHEMA IF NOT EXISTS public;" : line) << '\n';
}

int Repeats() {
  const char* repeats = std::getenv("LODE_BENCH_REPEATS");
  return repeats ? std::max(1, std::atoi(repeats)) : 5;
}

void Register() {
  const std::pair<const char*, void (*)(benchmark::State&, bool)> runs[] = {
      {"create", BM_Create}, {"migrate", BM_Migrate}, {"dump", BM_Dump}, {"restore", BM_Restore}};
  for (const auto& [op, run] : runs)
    for (bool ours : {true, false})
      benchmark::RegisterBenchmark((std::string(op) + (ours ? "/ours" : "/direct")).c_str(), run, ours)
          ->Iterations(1)
          ->Repetitions(Repeats())
          ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Prepare();
  Register();
  lode::test::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // One more run of each side with the administration login's statements logged and the
  // tool processes counted.
  const std::string psql = vkadmin::FindTool("psql", lode::ExecutableDir(), "PsqlPath");
  const std::string pgDump = vkadmin::FindTool("pg_dump", lode::ExecutableDir(), "PgDumpPath");
  CountingWrappers();
  pgtest::Exec(pgtest::SuperConnInfo("postgres"),
               "ALTER ROLE \"" + pgtest::Server().adminUser + "\" SET log_statement = 'all'");
  struct Both {
    const char* op;
    Count ours, direct;
  };
  std::vector<Both> counted;
  {
    const std::string a = pgtest::NewDatabaseName(), b = pgtest::NewDatabaseName();
    counted.push_back({"create", Counted([&] { CreateOurs(a); }, true), Counted([&] { CreateDirect(b); }, false)});
    Drop(a);
    Drop(b);
  }
  {
    const std::string a = Clone(), b = Clone();
    counted.push_back({"migrate", Counted([&] { MigrateOurs(a); }, true), Counted([&] { MigrateDirect(b); }, false)});
    Drop(a);
    Drop(b);
  }
  {
    const std::string a = (S().root / "a.sql").string(), b = (S().root / "b.sql").string();
    counted.push_back({"dump", Counted([&] { DumpOurs(a); }, true), Counted([&] { DumpDirect(b); }, false)});
  }
  {
    const std::string a = Clone(), b = Clone();
    counted.push_back({"restore", Counted([&] { RestoreOurs(a); }, true), Counted([&] { RestoreDirect(b); }, false)});
    Drop(a);
    Drop(b);
  }
  pgtest::Exec(pgtest::SuperConnInfo("postgres"),
               "ALTER ROLE \"" + pgtest::Server().adminUser + "\" RESET log_statement");

  std::printf("\nsample table: %ld rows, 12 columns; schema 49 -> %d\n", S().rows, lode::kSchemaVersion);
  std::printf("our tools: %s, %s; the tools' side: %s\n", psql.c_str(), pgDump.c_str(), kBin.c_str());
  std::printf("%-8s %10s %10s %7s %22s %22s\n", "run", "ours ms", "tools ms", "ratio", "statements ours/tools",
              "processes ours/tools");
  for (const Both& c : counted) {
    const std::string suffix = "/iterations:1/repeats:" + std::to_string(Repeats());
    const auto ours = reporter.Microseconds(std::string(c.op) + "/ours" + suffix);
    const auto direct = reporter.Microseconds(std::string(c.op) + "/direct" + suffix);
    if (!ours || !direct) continue;
    std::printf("%-8s %10.1f %10.1f %7.2f %14ld/%-7ld %14ld/%ld\n", c.op, *ours / 1e3, *direct / 1e3, *ours / *direct,
                c.ours.statements, c.direct.statements, c.ours.processes, c.direct.processes);
  }
  std::printf("resident memory growth during our restores: %.1f MiB (aim: under 32)\n", S().restoreGrowthKiB / 1024.0);
  std::printf("our process's CPU (median, the tools' own aside): %.1f ms per dump, %.1f ms per restore\n",
              Median(S().dumpCpuMs), Median(S().restoreCpuMs));
  std::printf("the tools' own CPU (median), ours/direct: pg_dump %.1f/%.1f ms (%.2f), psql %.1f/%.1f ms (%.2f)\n",
              Median(S().dumpToolCpuMs[1]), Median(S().dumpToolCpuMs[0]),
              Median(S().dumpToolCpuMs[1]) / std::max(1e-9, Median(S().dumpToolCpuMs[0])),
              Median(S().restoreToolCpuMs[1]), Median(S().restoreToolCpuMs[0]),
              Median(S().restoreToolCpuMs[1]) / std::max(1e-9, Median(S().restoreToolCpuMs[0])));
  std::printf("(aim: every ratio at most 1.2, the dump's and the restore's at most 1.15)\n");
  std::error_code ec;
  fs::remove_all(S().root, ec);
}
