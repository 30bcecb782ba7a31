// vkadmin_users_bench: the users cache and the journal cache of Settings.db filled through
// the directory library, each against its floor: one plain libpq SELECT of the same rows
// plus one SQLite transaction of prepared inserts through the raw C API; and a journal page
// of the cache's view against the same LIMIT on the cache table alone. Not a test; run by
// hand against a started test cluster:
//
//   scripts/pgtest start build
//   LODE_TEST_PGENV=build/pgtest/cluster.env flock /tmp/lode_bench.lock build/bin/vkadmin_users_bench
//
// The database holds 10,000 users and 200,000 journal rows, a third of them with a backup.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <lode/test/bench.h>
#include <lode/test/pg.h>

#include "lode/db/sqlite_connection.h"
#include "vkadmin/journal_model.h"
#include "vkadmin/user_admin.h"
#include "vkadmin/wardlock_library.h"

namespace {

namespace pgtest = lode::test;

// Benchmarks the directory library's filling of the SQLite users and journal caches from a seeded
// PostgreSQL database against a hand-written floor, and times a journal page read through the
// cache's view against the same read on the table. TheWorld builds everything once, on first call:
// the seeded database, a temporary Settings.db with the cache schema and one DBList row, a
// connected entry, and a statement counter installed as the library's SQL sink. Each cache
// benchmark reads that counter before and after its call and leaves the difference in a global.
// main prints the statement counts beside the time ratios once every benchmark has run.
constexpr int kUsers = 10000;
constexpr int kJournalRows = 200000;

// Run in order: DistinctUsers reads CacheUsers, and v_CacheJournal joins CacheJournal, DBList and
// DistinctUsers, so the views come after the tables.
constexpr const char* kCacheSchema[] = {
    "CREATE TABLE IF NOT EXISTS \"DBList\" (\"id\" INTEGER NOT NULL UNIQUE, \"IP\" TEXT, \"Port\" TEXT, \"DBName\" "
    "TEXT, \"User\" TEXT, \"Password\" TEXT, \"db_ver\" TEXT, PRIMARY KEY(\"id\" AUTOINCREMENT))",
    "CREATE TABLE IF NOT EXISTS \"CacheUsers\" (\"id\" INTEGER NOT NULL UNIQUE, \"HostID\" TEXT, \"idUser\" TEXT, "
    "\"Name\" TEXT, \"FullName\" TEXT, \"Pass\" TEXT, \"RoleName\" TEXT, \"SamAcc\" TEXT, PRIMARY KEY(\"id\" "
    "AUTOINCREMENT))",
    "CREATE TABLE IF NOT EXISTS \"CacheJournal\" (\"id\" INTEGER NOT NULL UNIQUE, \"HostID\" TEXT, \"idAction\" "
    "TEXT, \"Acttype\" TEXT, \"UserName\" TEXT, \"ObjName\" TEXT, \"ActTime\" TEXT, \"Project\" TEXT, "
    "\"idObject\" TEXT, \"ObjType\" TEXT, \"ObjType_id\" TEXT, \"CanBeReverted\" TEXT, \"ObjGUID\" TEXT, "
    "PRIMARY KEY(\"id\" AUTOINCREMENT))",
    "CREATE VIEW IF NOT EXISTS DistinctUsers as select DISTINCT Name, FullName from CacheUsers cu; ",
    "create VIEW IF NOT EXISTS v_CacheJournal as SELECT cj.id, idAction, Acttype, UserName, cu.FullName,ObjName, "
    "ActTime, Project, idObject, ObjType_id,ObjType,CanBeReverted,ObjGUID,d.ip, d.DBName FROM CacheJournal cj left "
    "join DBList d ON cj.HostID = d.id LEFT join DistinctUsers cu ON cu.Name = cj.UserName ",
};

// Counts the library's statements (its SQL sink gets each statement text once).
class StatementCounter final : public wardlock::IVKEventSQL {
 public:
  // Benchmarks take the difference of count across one library call, which gives that call's
  // statements.
  void OnSQL(const std::string&) override { ++count; }
  std::atomic<int> count{0};
};

// Built once by TheWorld and shared by every benchmark and by main, which removes folder at the
// end.
struct World {
  std::string db;
  std::filesystem::path folder;
  vkadmin::SettingsDB settings;
  std::string settingsPath;
  vkadmin::TConnectArray list;
  std::shared_ptr<StatementCounter> counter = std::make_shared<StatementCounter>();
};

World& TheWorld() {
  // The lambda runs only on the first call; the World is never deleted, so its settings connection
  // and counter stay alive until the process ends.
  static World* w = [] {
    auto* w = new World;
    w->db = pgtest::CreateDatabase();
    // Seeds users with role_id cycling through 1..5 and journal rows whose usernames cycle through
    // user1..user50; a backup row goes to every id_action divisible by 3, so about 66,666 of the
    // 200,000.
    pgtest::Exec(pgtest::SuperConnInfo(w->db),
                 "INSERT INTO users (username, fullname, role_id, email) SELECT 'user' || g, 'Пользователь ' || g, 1 + "
                 "g % 5, 'user' || g || '@lode.test' FROM generate_series(1, " +
                     std::to_string(kUsers) +
                     ") g;"
                     "INSERT INTO actionlogs (act_type, username, obj_name, obj_type_id, act_time, project, "
                     "id_object) SELECT 1 + g % 5, 'user' || (1 + g % 50), 'Объект ' || g, 1, timestamp "
                     "'2026-01-01' + g * interval '1 second', 'Проект ' || (g % 10), g FROM generate_series(1, " +
                     std::to_string(kJournalRows) +
                     ") g;"
                     "INSERT INTO backup_geoprojects (id_action, gp_id, gp_name, gp_position) SELECT id_action, "
                     "gen_random_uuid(), 'Проект ' || id_action, 1 FROM actionlogs WHERE id_action % 3 = 0;"
                     "ANALYZE");
    // mkdtemp rewrites the XXXXXX in place, which is why this is a writable array.
    char folder[] = "/tmp/vkadmin_users_bench_XXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp");
    w->folder = folder;
    w->settingsPath = (w->folder / "Settings.db").string();
    w->settings = std::make_shared<lode::db::SqliteConnection>(w->settingsPath);
    // Each statement is committed on its own, so a view never waits on an uncommitted table.
    for (const char* ddl : kCacheSchema) {
      lode::db::Query q(w->settings);
      q.SetSQL(ddl);
      q.Execute();
      w->settings->Commit();
    }
    lode::db::Query q(w->settings);
    // id 1 is the HostID that Floor binds and the number given to the entry below, so
    // v_CacheJournal's join to DBList finds this row.
    q.SetSQL("INSERT INTO DBList (id, IP, Port, DBName, User) VALUES (1, '127.0.0.1', '5432', 'bench', 'admin')");
    q.Execute();
    w->settings->Commit();

    vkadmin::TConnectParams e;
    e.id = 1;
    e.idRecord = 1;
    e.serverName = pgtest::Server().host;
    e.serverPort = static_cast<uint16_t>(pgtest::Server().port);
    e.dbname = w->db;
    e.username = pgtest::Server().adminUser;
    e.password = pgtest::Server().adminPassword;
    std::string error;
    // A nonzero result means failure, with the reason in error.
    if (e.Connect(error) != 0) throw std::runtime_error("connect: " + error);
    e.GridSelected = true;
    w->list.push_back(std::move(e));
    const vkadmin::WardlockLibrary* library = vkadmin::WardlockLibrary::Get(&error);
    if (!library) throw std::runtime_error(error);
    // The counter goes in the fourth slot; the World's shared_ptr keeps it alive for as long as
    // the library may call it.
    library->SetSinks(nullptr, nullptr, nullptr, w->counter);
    return w;
  }();
  return *w;
}

std::string PgConnInfo(const std::string& db) {
  return "host=" + pgtest::Server().host + " port=" + std::to_string(pgtest::Server().port) + " dbname=" + db +
         " user=" + pgtest::Server().adminUser + " password=" + pgtest::Server().adminPassword;
}

// The floor: one SELECT through libpq, then the rows inserted in one SQLite transaction.
void Floor(const std::string& select, const std::string& remove, const std::string& insert, int columns) {
  // The floor does only what any fill must do: one query, one delete, then prepared inserts in a
  // single transaction.
  World& w = TheWorld();
  // Both connections stay open, as the program's do.
  static PGconn* pg = PQconnectdb(PgConnInfo(w.db).c_str());
  static sqlite3* lite = [&] {
    sqlite3* l = nullptr;
    sqlite3_open(w.settingsPath.c_str(), &l);
    return l;
  }();
  // The whole result set is held client-side until PQclear at the end.
  PGresult* r = PQexec(pg, select.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(pg));
  // The delete runs in its own implicit transaction, before BEGIN.
  sqlite3_exec(lite, remove.c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(lite, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(lite, insert.c_str(), -1, &s, nullptr);
  const int rows = PQntuples(r);
  for (int i = 0; i < rows; ++i) {
    // Parameter 1 is always HostID "1"; result column c goes to parameter c + 2. For the users
    // insert, 6 columns fill parameters 2 to 7 of its 7.
    sqlite3_bind_text(s, 1, "1", 1, SQLITE_STATIC);
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(r, i, c))
        sqlite3_bind_null(s, c + 2);
      else
        sqlite3_bind_text(s, c + 2, PQgetvalue(r, i, c), PQgetlength(r, i, c), SQLITE_STATIC);
    }
    sqlite3_step(s);
    // reset keeps the bindings, but every parameter is bound again for the next row anyway.
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr);
  PQclear(r);
}

// Hold the count of the last iteration, read by main after the run.
int gUsersStatements = 0, gJournalStatements = 0;

void BM_UsersCache(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    const int before = w.counter->count;
    // Passed by reference with false each iteration.
    bool checkTable = false;
    vkadmin::CacheUsersInsert(w.list[0], w.settings, nullptr, checkTable);
    gUsersStatements = w.counter->count - before;
  }
}
// Iterations(5) makes the reported name "BM_UsersCache/iterations:5", the name main looks up.
BENCHMARK(BM_UsersCache)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UsersFloor(benchmark::State& state) {
  for (auto _ : state)
    Floor(
        "SELECT u.userid, u.username, u.fullname, '', r.name, m.samaccountname FROM public.users u LEFT JOIN "
        "public.rolesuser r ON r.id = u.role_id LEFT JOIN public.activedirectory_map m ON m.userid = u.userid ORDER "
        "BY u.username",
        "DELETE FROM CacheUsers WHERE HostID = 1",
        "INSERT INTO CacheUsers (HostID, idUser, Name, FullName, Pass, RoleName, SamAcc) VALUES (?, ?, ?, ?, ?, ?, ?)",
        6);
}
BENCHMARK(BM_UsersFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_JournalLoad(benchmark::State& state) {
  World& w = TheWorld();
  vkadmin::TJournalLists lists;
  for (auto _ : state) {
    const int before = w.counter->count;
    // The same lists object is reused across iterations with keepLists set.
    vkadmin::LoadJournals(w.list, w.settings, vkadmin::TJournalOptions(), /*keepLists=*/true, lists);
    gJournalStatements = w.counter->count - before;
  }
}
BENCHMARK(BM_JournalLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_JournalFloor(benchmark::State& state) {
  for (auto _ : state)
    Floor(
        "SELECT a.id_action, a.act_type, a.username, a.obj_name, to_char(a.act_time, 'DD.MM.YYYY HH24:MI:SS'), "
        "a.project, a.id_object, t.object_type, a.obj_type_id, CASE a.obj_type_id WHEN 1 THEN EXISTS (SELECT 1 FROM "
        "public.backup_geoprojects b WHERE b.id_action = a.id_action) ELSE false END, a.obj_guid::text FROM "
        "public.actionlogs a LEFT JOIN public.al_object_types t ON t.id = a.obj_type_id ORDER BY a.act_time, "
        "a.id_action",
        "DELETE FROM CacheJournal",
        "INSERT INTO CacheJournal (HostID, idAction, Acttype, UserName, ObjName, ActTime, Project, idObject, ObjType, "
        "ObjType_id, CanBeReverted, ObjGUID) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        11);
}
BENCHMARK(BM_JournalFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

// A page of 100 from the view, as the window reads it, and the same LIMIT on the table.
void BM_JournalPageView(benchmark::State& state) {
  World& w = TheWorld();
  vkadmin::TPaging paging;
  paging.pageSize = 100;
  // Arguments 0 and kJournalRows - 100 = 199,900 give the first and last pages.
  paging.skip = state.range(0);
  for (auto _ : state) benchmark::DoNotOptimize(vkadmin::JournalPage(w.settings, false, paging));
}
// The argument becomes part of the name, as in "BM_JournalPageView/199900/iterations:5", which
// main looks up.
BENCHMARK(BM_JournalPageView)->Arg(0)->Arg(kJournalRows - 100)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_JournalPageTable(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    // A fresh connection each iteration, so its open and close fall inside the timing.
    sqlite3* lite = nullptr;
    sqlite3_open(w.settingsPath.c_str(), &lite);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(lite, ("SELECT * FROM CacheJournal LIMIT 100 OFFSET " + std::to_string(state.range(0))).c_str(),
                       -1, &s, nullptr);
    int n = 0;
    // Summing every column's byte count makes SQLite produce each value, as reading the view's
    // rows does.
    while (sqlite3_step(s) == SQLITE_ROW)
      for (int c = 0; c < sqlite3_column_count(s); ++c) n += sqlite3_column_bytes(s, c);
    benchmark::DoNotOptimize(n);
    sqlite3_finalize(s);
    sqlite3_close(lite);
  }
}
BENCHMARK(BM_JournalPageTable)->Arg(0)->Arg(kJournalRows - 100)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lode::test::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Prints nothing when either name has no recorded time, so a mistyped name or a filtered-out
  // benchmark drops the line.
  auto ratio = [&](const char* what, const std::string& ours, const std::string& floor, const char* goal) {
    const auto a = reporter.Microseconds(ours), b = reporter.Microseconds(floor);
    if (a && b) std::printf("%s: %.1f ms against %.1f ms, ratio %.2f (%s)\n", what, *a / 1e3, *b / 1e3, *a / *b, goal);
  };
  std::printf("\n");
  // Names carry the "/iterations:N" suffix set at registration; both sides of one ratio use the
  // same count.
  ratio("Users cache, 10,000 users", "BM_UsersCache/iterations:5", "BM_UsersFloor/iterations:5", "goal <= 1.5");
  std::printf(
      "  PostgreSQL statements per fill: ours %d (as the library's SQL sink reports them), floor 1; SQLite: 1 delete "
      "and %d inserts "
      "in one transaction on both sides\n",
      gUsersStatements, kUsers);
  ratio("Journal load, 200,000 rows", "BM_JournalLoad/iterations:3", "BM_JournalFloor/iterations:3", "goal <= 1.5");
  std::printf(
      "  PostgreSQL statements per load: ours %d (as the library's SQL sink reports them), floor 1; SQLite: the "
      "deletes and %d "
      "inserts in one transaction on both sides\n",
      gJournalStatements, kJournalRows);
  ratio("Journal page at offset 0, view against table", "BM_JournalPageView/0/iterations:5",
        "BM_JournalPageTable/0/iterations:5", "for information");
  ratio("Journal page at offset 199,900, view against table", "BM_JournalPageView/199900/iterations:5",
        "BM_JournalPageTable/199900/iterations:5", "for information");
  // Removes the temporary Settings.db folder; TheWorld is already built here, so this does not
  // seed anything again.
  std::filesystem::remove_all(TheWorld().folder);
  return 0;
}
