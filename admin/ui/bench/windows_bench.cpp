// vkadmin_windows_bench: the main window's users grid and the journal window's pages, each
// against its floor: the same SQLite query through the raw C API plus a bare fill of a plain
// QTableWidget with the same texts in one pass. Not a test; run by hand, offscreen:
//
//   flock /tmp/lode_bench.lock build/bin/vkadmin_windows_bench
//
// Settings.db's caches hold 10,000 users over three entries and 200,000 journal rows; both
// are the windows' only source here, so no database server is needed.
#include <sqlite3.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <lode/test/bench.h>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <wardlock/users.h>

#include "vkadmin_ui/journal_form.h"
#include "vkadmin_ui/main_window.h"

namespace {

using namespace vkadmin;
using namespace vkadmin::ui;

// kPageSize must equal the journal window's page size, because the page benchmarks expect exactly
// 100 rows.
constexpr int kUsers = 10000;
constexpr int kJournalRows = 200000;
constexpr int kPageSize = 100;

// The server's logins as a connection loads them: every cached user has one.
class Logins final : public wardlock::IPGUserList {
 public:
  int32_t Count() const override { return static_cast<int32_t>(names.size()); }
  int32_t Get(int32_t, std::string&) const override { return 1; }
  bool Exists(const std::string& login) const override { return names.count(login) > 0; }
  // Filled with user1 to user10000, the same names as the cached users, so Exists holds for every
  // one of them.
  std::unordered_set<std::string> names;
};

// Every message is dropped and every confirmation is declined, so no prompt can stop a run.
class Silent final : public Prompter {
 public:
  void Error(const QString&) override {}
  void Information(const QString&) override {}
  void Warning(const QString&) override {}
  bool Confirm(const QString&, bool) override { return false; }
};

class NoFiles final : public FileDialogs {
 public:
  QString SaveFile(const QString&, const QString&) override { return {}; }
  QString OpenFile(const QString&, const QString&) override { return {}; }
};

// The error text is copied before sqlite3_free releases it, then thrown with the SQL appended; "?"
// stands in when SQLite gives no message.
void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(text + ": " + sql);
  }
}

struct World {
  std::filesystem::path folder;
  std::string settingsPath;
  Silent prompter;
  NoFiles files;
  std::unique_ptr<TfrmBase> window;
  sqlite3* lite = nullptr;  // the floor's connection, open throughout as the window's is
  QTableWidget* plainUsers = nullptr;
  QTableWidget* plainJournal = nullptr;
};

// Built once on the first call by a function-local static and never deleted; main releases its
// parts at the end. Every benchmark shares this window and these caches.
World& TheWorld() {
  static World* w = [] {
    auto* w = new World;
    char folder[] = "/tmp/vkadmin_windows_bench_XXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp");
    w->folder = folder;
    // The home and XDG folders are set before the window is made, so paths derived from them fall
    // inside the folder removed at exit.
    setenv("HOME", (w->folder / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (w->folder / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (w->folder / "data").c_str(), 1);
    w->settingsPath = (w->folder / "Settings.db").string();
    // All three entries share one Logins object.
    auto logins = std::make_shared<Logins>();
    for (int i = 1; i <= kUsers; ++i) logins->names.insert("user" + std::to_string(i));
    ConnectList.clear();
    for (int id = 1; id <= 3; ++id) {
      TConnectParams e;
      e.id = id;
      e.idRecord = id;
      e.serverName = "127.0.0.1";
      e.serverPort = 1;  // nothing listens: the start's port checks end at once
      e.dbname = "bench" + std::to_string(id);
      e.username = "admin";
      e.PGUsers = logins;
      ConnectList.push_back(e);
    }
    MainWindowOptions options;
    options.settingsPath = w->settingsPath;
    // A short timeout keeps the start's port checks on port 1 from delaying the setup.
    options.portCheckTimeoutMs = 200;
    w->window = std::make_unique<TfrmBase>(w->prompter, w->files, options);
    w->window->show();  // makes Settings.db's caches anew
    w->window->WaitForPortChecks();
    w->window->JournalWindow()->show();  // reads the (empty) journals of no connection
    w->window->JournalWindow()->WaitForLoad();  // before the cache is filled below

    // The caches as the connections would have filled them.
    if (sqlite3_open(w->settingsPath.c_str(), &w->lite) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
    // DBList's rows are replaced by ids 1 to 3, the ids of the ConnectList entries; the cache rows
    // below use these values as HostID.
    Exec(w->lite, "DELETE FROM DBList");
    // One transaction covers all 210,000 inserts, committed once below.
    Exec(w->lite, "BEGIN");
    for (int id = 1; id <= 3; ++id)
      Exec(w->lite, "INSERT INTO DBList (id, IP, Port, DBName, User) VALUES (" + std::to_string(id) +
                        ", '127.0.0.1', '1', 'bench" + std::to_string(id) + "', 'admin')");
    const char* roles[] = {"Администратор", "Пользователь", "Геолог", "Маркшейдер", "Оператор"};
    sqlite3_stmt* s = nullptr;
    // The statement is prepared once, then rebound and reset for each row; Pass is always the
    // empty string.
    sqlite3_prepare_v2(w->lite,
                       "INSERT INTO CacheUsers (HostID, idUser, Name, FullName, Pass, RoleName, SamAcc) VALUES (?, ?, "
                       "?, ?, '', ?, ?)",
                       -1, &s, nullptr);
    for (int i = 1; i <= kUsers; ++i) {
      // For i = 3: HostID 1, user3, role roles[3], and FullName "Пользователь 3757" because 3 ×
      // 7919 = 23757. 7919 shares no factor with 10,000, so the full names are all distinct and
      // their order differs from the ids'. Every tenth user gets a SamAcc.
      const std::string host = std::to_string(1 + i % 3), id = std::to_string(i), name = "user" + id,
                        full = "Пользователь " + std::to_string((i * 7919) % kUsers),
                        sam = i % 10 == 0 ? "LODE\\" + name : "";
      sqlite3_bind_text(s, 1, host.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 4, full.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 5, roles[i % 5], -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 6, sam.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(s);
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    // ObjType and ObjType_id are the same for every row and ObjGUID is always NULL.
    sqlite3_prepare_v2(w->lite,
                       "INSERT INTO CacheJournal (HostID, idAction, Acttype, UserName, ObjName, ActTime, Project, "
                       "idObject, ObjType, ObjType_id, CanBeReverted, ObjGUID) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                       "'Проект', '1', ?, NULL)",
                       -1, &s, nullptr);
    const char* actions[] = {"Добавление", "Изменение", "Удаление", "Утверждение", "Отзыв"};
    for (int i = 1; i <= kJournalRows; ++i) {
      char time[32];
      // For i = 3661 this gives day 22, month 02 and time 01:01:01. The user runs from user1 to
      // user50, idObject equals idAction, and every third row can be reverted.
      std::snprintf(time, sizeof time, "%02d.%02d.2026 %02d:%02d:%02d", 1 + i % 28, 1 + i % 12, i / 3600 % 24,
                    i / 60 % 60, i % 60);
      const std::string host = std::to_string(1 + i % 3), id = std::to_string(i),
                        user = "user" + std::to_string(1 + i % 50), object = "Объект " + id,
                        project = "Проект " + std::to_string(i % 10), revertible = i % 3 == 0 ? "1" : "0";
      sqlite3_bind_text(s, 1, host.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 3, actions[i % 5], -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 4, user.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 5, object.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 6, time, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 7, project.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 8, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 9, revertible.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(s);
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    Exec(w->lite, "COMMIT");

    // The plain grids are sized like the window's grids and shown, so both sides fill a visible
    // grid of the same size; 13 columns match kJournalColumns.
    w->plainUsers = new QTableWidget(0, kUsersColumns);
    w->plainUsers->resize(w->window->findChild<QTableWidget*>("sgVKUsers")->size());
    w->plainUsers->show();
    w->plainJournal = new QTableWidget(0, 13);
    w->plainJournal->resize(w->window->JournalWindow()->findChild<QTableWidget*>("sgJournal")->size());
    w->plainJournal->show();
    return w;
  }();
  return *w;
}

// The floor: one query, every column of every row put into a plain grid as its text.
int BareFill(QTableWidget* grid, const std::string& sql, const std::vector<int>& columns) {
  // Emptying the grid first makes each iteration pay for removing the old items, as a reload does.
  grid->setRowCount(0);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(TheWorld().lite, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(TheWorld().lite));
  std::vector<std::vector<QString>> rows;
  // All rows are read before the grid is touched, then the grid is sized once and filled in one
  // pass. A column index of -1 gives an empty text.
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::vector<QString> row;
    row.reserve(columns.size());
    for (int c : columns)
      row.push_back(c < 0 ? QString() : QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, c))));
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(s);
  grid->setRowCount(static_cast<int>(rows.size()));
  for (int r = 0; r < static_cast<int>(rows.size()); ++r)
    for (int c = 0; c < static_cast<int>(rows[r].size()); ++c) grid->setItem(r, c, new QTableWidgetItem(rows[r][c]));
  return static_cast<int>(rows.size());
}

// v_CacheUsers: id, HostID, idUser, Name, FullName, Pass, RoleName, SamAcc, ip, DBName. The
// grid's columns: idUser, Name, FullName, Pass, RoleName, SamAcc, mark, progress, server, database.
const std::vector<int> kUserColumns = {2, 3, 4, 5, 6, 7, -1, -1, 8, 9};

void BM_UsersGrid(benchmark::State& state) {
  World& w = TheWorld();
  auto* grid = w.window->findChild<QTableWidget*>("sgVKUsers");
  // Each of the 10 iterations reloads the whole grid; afterwards it must hold all 10,000 users of
  // the three entries.
  for (auto _ : state) w.window->LoadUsersGrid();
  if (grid->rowCount() != kUsers) state.SkipWithError("the grid does not hold every user");
}
BENCHMARK(BM_UsersGrid)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_UsersGridFloor(benchmark::State& state) {
  World& w = TheWorld();
  // The floor reads the same view, ordered by FullName, on the long-open connection.
  for (auto _ : state) BareFill(w.plainUsers, "SELECT * FROM v_CacheUsers  ORDER BY FullName ASC ", kUserColumns);
  if (w.plainUsers->rowCount() != kUsers) state.SkipWithError("the plain grid does not hold every user");
}
BENCHMARK(BM_UsersGridFloor)->Unit(benchmark::kMillisecond)->Iterations(10);

// A click on the "Роль" header: the order flips every time.
void BM_UsersResort(benchmark::State& state) {
  World& w = TheWorld();
  QHeaderView* header = w.window->findChild<QTableWidget*>("sgVKUsers")->horizontalHeader();
  // The click lands 5 px inside the role section and 5 px down; with 10 iterations the order flips
  // an even number of times.
  const QPoint at(header->sectionViewportPosition(scRole) + 5, 5);
  for (auto _ : state) QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
}
BENCHMARK(BM_UsersResort)->Unit(benchmark::kMillisecond)->Iterations(10);

// One keystroke in the search field: "user1" becomes "user12" (111 users).
void BM_UsersSearchKey(benchmark::State& state) {
  World& w = TheWorld();
  // A connection enables the search; here nothing is connected.
  QAction* search = w.window->findChild<QAction*>("aUserSearch");
  // Set by hand because a connection would normally enable it.
  search->setEnabled(true);
  search->setChecked(true);
  auto* field = w.window->findChild<QLineEdit*>("edSearchUser");
  for (auto _ : state) {
    state.PauseTiming();
    // Resetting the text is kept out of the timing; only the keystroke is measured.
    field->setText("user1");
    state.ResumeTiming();
    QTest::keyClick(field, Qt::Key_2);
  }
  // 111 is user12, user120 to user129 and user1200 to user1299, i.e. 1 + 10 + 100 matches among
  // user1 to user10000.
  if (w.window->findChild<QTableWidget*>("sgVKUsers")->rowCount() != 111) state.SkipWithError("unexpected match");
  // Cleared and unchecked, so the grid goes back to every user for the benchmarks that follow.
  field->clear();
  search->setChecked(false);
}
BENCHMARK(BM_UsersSearchKey)->Unit(benchmark::kMillisecond)->Iterations(10);

// v_CacheJournal: id, idAction, Acttype, UserName, FullName, ObjName, ActTime, Project, idObject,
// ObjType_id, ObjType, CanBeReverted, ObjGUID, ip, DBName. The grid's columns: id, idAction,
// Acttype, UserName, FullName, ObjName, ActTime, Project, idObject, ip, DBName, ObjType, CanBeReverted.
const std::vector<int> kJournalColumns = {0, 1, 2, 3, 4, 5, 6, 7, 8, 13, 14, 10, 11};

// A switch between two neighbouring pages of 100, starting at page state.range(0).
void BM_JournalPage(benchmark::State& state) {
  World& w = TheWorld();
  auto* page = w.window->JournalWindow()->findChild<QLineEdit*>("edPage");
  auto* grid = w.window->JournalWindow()->findChild<QTableWidget*>("sgJournal");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The page alternates between range(0) and range(0) + 1, so each Return loads a page other
    // than the one shown.
    page->setText(QString::number(state.range(0) + n++ % 2));
    state.ResumeTiming();
    QTest::keyClick(page, Qt::Key_Return);
  }
  if (grid->rowCount() != kPageSize) state.SkipWithError("the page does not hold 100 rows");
}
// Arg 1999 is 200,000 / 100 − 1, so its runs switch between pages 1999 and 2000; page 2000 is the
// last full page.
BENCHMARK(BM_JournalPage)->Arg(2)->Arg(kJournalRows / kPageSize - 1)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_JournalPageFloor(benchmark::State& state) {
  World& w = TheWorld();
  int n = 0;
  for (auto _ : state) {
    // Pages count from 1: with range 2, n = 0 gives skip (2 + 0 − 1) × 100 = 100 and n = 1 gives
    // 200. With 1999 the skips are 199,800 and 199,900, and the second page is the last 100 rows.
    const int64_t skip = (state.range(0) + n++ % 2 - 1) * int64_t{kPageSize};
    BareFill(w.plainJournal,
             "SELECT * FROM v_CacheJournal LIMIT " + std::to_string(skip) + "," + std::to_string(kPageSize),
             kJournalColumns);
  }
  if (w.plainJournal->rowCount() != kPageSize) state.SkipWithError("the page does not hold 100 rows");
}
BENCHMARK(BM_JournalPageFloor)
    ->Arg(2)
    ->Arg(kJournalRows / kPageSize - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  // Offscreen is used only when no platform is already set.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  // The reporter keeps each run's time by its name; the summaries below read them after all runs
  // finish.
  lode::test::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A line is printed only when both runs have times, so a filtered run leaves its ratio out.
  auto ratio = [&](const char* what, const std::string& ours, const std::string& floor, const char* goal) {
    const auto a = reporter.Microseconds(ours), b = reporter.Microseconds(floor);
    if (a && b) std::printf("%s: %.1f ms against %.1f ms, ratio %.2f (%s)\n", what, *a / 1e3, *b / 1e3, *a / *b, goal);
  };
  auto alone = [&](const char* what, const std::string& name) {
    if (const auto a = reporter.Microseconds(name)) std::printf("%s: %.1f ms\n", what, *a / 1e3);
  };
  std::printf("\n");
  // The names carry "/iterations:10" because each benchmark is registered with Iterations(10).
  ratio("Users grid, 10,000 users over three entries", "BM_UsersGrid/iterations:10", "BM_UsersGridFloor/iterations:10",
        "goal <= 1.5");
  std::printf(
      "  SQLite statements: ours 2 (the grid's query and the total count, on the window's open connection), floor 1\n");
  alone("  re-sort by a header click", "BM_UsersResort/iterations:10");
  alone("  one keystroke of the search", "BM_UsersSearchKey/iterations:10");
  const std::string last = std::to_string(kJournalRows / kPageSize - 1);
  ratio("Journal page switch near the start, 100 of 200,000 rows", "BM_JournalPage/2/iterations:10",
        "BM_JournalPageFloor/2/iterations:10", "goal <= 1.5");
  ratio("Journal page switch at the end, 100 of 200,000 rows", "BM_JournalPage/" + last + "/iterations:10",
        "BM_JournalPageFloor/" + last + "/iterations:10", "goal <= 1.5");
  std::printf(
      "  SQLite statements: ours 2 (the cache's change stamp and the page, on the window's open connection; the count "
      "only after a change), floor 1\n");
  // The window is released before the floor's SQLite connection is closed and the folder is
  // removed.
  delete TheWorld().plainUsers;
  delete TheWorld().plainJournal;
  TheWorld().window.reset();
  sqlite3_close(TheWorld().lite);
  std::filesystem::remove_all(TheWorld().folder);
  return 0;
}
