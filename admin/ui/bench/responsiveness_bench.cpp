// How the main window answers during its slow work: a 10 ms timer beats on the UI thread,
// first idle, then during each piece of work, from the start as a click makes it up to the
// first beat after the work's end, so a last step on the UI thread is measured too:
// - connecting an entry of the test cluster by its check box, its users read included, and
//   one of a database with 20,000 users;
// - the migration of a version-49 database holding a 1,000,000-row engine-style table through
//   the schema-update dialog's "Обновить";
// - connecting an entry whose server accepts and never answers, until it goes away (2 s);
// - "Считать версию базы данных" over an entry whose server never answers (2 s);
// - storing an entry through the entry dialog, whose version read meets such a server (2 s);
// - opening the journal of a database with 200,000 events, and the protocol with as many
//   sessions;
// - while the journal's read waits for a lock another session holds on its table, a click on a
//   user of that database and "Добавить пользователя" until the dialog is up;
// - "Редактировать пользователя" of a database whose server stops answering after the connect
//   (a proxy that stops forwarding, 2 s) until the dialog is up.
// Last, the time closing the window takes while the journal's read waits for such a lock.
// The longest gap between beats during each is printed against the longest idle gap of the
// same run (aim: at most 5 times; a long step on the UI thread shows as a gap as long as the
// step).
// The steps 50 to the current version change the program's own tables, functions and grants
// (a grant on all tables touches the catalogue only); none of them reads or rewrites the
// sample table, so its rows hardly matter: the run's length is that of the psql steps.
// LODE_BENCH_ROWS sets the table's rows (default 1,000,000), LODE_BENCH_JOURNAL_ROWS the events
// and sessions (default 200,000), LODE_BENCH_USERS the users (default 20,000), LODE_BENCH_IDLE_MS the idle measurement (default 3000).
//
// Needs the test cluster. From the build folder (built with LODE_BENCHMARKS):
//   ../scripts/pgtest start .
//   LODE_TEST_PGENV=pgtest/cluster.env bin/vkadmin_ui_responsiveness_bench
//   ../scripts/pgtest stop .
#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <lode/schema_version.h>
#include <lode/test/pg.h>
#include <stdexcept>
#include <vector>

#include "lode/db/pg_connection.h"
#include "vkadmin/data_folder.h"
#include "vkadmin/test/pausing_proxy.h"
#include "vkadmin/test/silent_server.h"
#include "vkadmin_ui/entry_form.h"
#include "vkadmin_ui/entry_store.h"
#include "vkadmin_ui/journal_form.h"
#include "vkadmin_ui/main_window.h"
#include "vkadmin_ui/protocol_form.h"
#include "vkadmin_ui/update_db_ver_form.h"
#include "vkadmin_ui/user_form.h"

namespace {

namespace fs = std::filesystem;
namespace pgtest = lode::test;
using namespace vkadmin;
using namespace vkadmin::ui;

class ErrorsKept final : public Prompter {
 public:
  void Error(const QString& text) override { errors << text; }
  void Information(const QString&) override {}
  void Warning(const QString& text) override { errors << text; }
  bool Confirm(const QString&, bool) override { return false; }
  QStringList errors;
};

class NoFiles final : public FileDialogs {
 public:
  QString SaveFile(const QString&, const QString&) override { return {}; }
  QString OpenFile(const QString&, const QString&) override { return {}; }
};

class Entries final : public EntryStore {
 public:
  explicit Entries(std::vector<TConnectParams> entries) : entries_(std::move(entries)) {}
  void LoadDBList(TConnectArray& list, const TEventWriteLogMsg&) override {
    list.clear();
    for (TConnectParams e : entries_) {
      e.Status = 2;
      list.push_back(e);
    }
  }
  // As the settings' store does, the version is read by connecting.
  int32_t Insert(const TConnectParams& entry) override {
    TConnectParams e = entry;
    std::string error;
    e.DBVer = e.Connect(error) == 0 ? e.DBVer : 0;
    if (e.DB) e.DB->Disconnect();
    e.DB.reset();
    e.id = static_cast<int32_t>(entries_.size()) + 1;
    entries_.push_back(e);
    return e.id;
  }
  bool Update(int32_t, const TConnectParams&) override { return false; }
  bool Delete(int32_t) override { return false; }
  bool StoreVersion(int32_t id, int32_t version) override {
    for (TConnectParams& e : entries_)
      if (e.id == id) e.DBVer = version;
    return true;
  }

 private:
  std::vector<TConnectParams> entries_;
};

// Beats of a 10 ms timer on the UI thread: the longest gap between two of them.
class Beats {
 public:
  Beats() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      if (last_ >= 0) {
        longest_ = std::max(longest_, now - last_);
        ++count_;
      }
      last_ = now;
      if (afterBeat_) afterBeat_();
    });
  }
  // Runs after each beat is counted.
  void AfterBeat(std::function<void()> fn) { afterBeat_ = std::move(fn); }
  // The first gap runs from here: work done before the first beat counts.
  void Start() {
    longest_ = 0;
    count_ = 0;
    last_ = 0;
    clock_.start();
    timer_.start();
  }
  void Stop() { timer_.stop(); }
  double LongestMs() const { return longest_ / 1e6; }
  long Count() const { return count_; }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = -1;
  qint64 longest_ = 0;
  long count_ = 0;
  std::function<void()> afterBeat_;
};

// A lock on a table of db, held by a session of its own until the object goes.
class TableLock {
 public:
  TableLock(const std::string& db, const std::string& table) {
    const pgtest::PgServer& server = pgtest::Server();
    connection_ = std::make_shared<lode::db::PgConnection>(
        lode::db::PgConnectParams{server.host, server.port, db, server.adminUser, server.adminPassword});
    connection_->StartTransaction();
    lode::db::Query lock(connection_);
    lock.SetSQL("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
    lock.Execute();
  }
  ~TableLock() {
    try {
      connection_->Rollback();
    } catch (const std::exception&) {}
  }

 private:
  std::shared_ptr<lode::db::PgConnection> connection_;
};

// A click on the users grid's row of login, as the grid reports it.
bool ClickUser(TfrmBase& window, const QString& login) {
  auto* users = window.findChild<QTableWidget*>("sgVKUsers");
  for (int r = 0; r < users->rowCount(); ++r) {
    if (users->item(r, 1)->text() != login) continue;
    users->setCurrentCell(r, 1);
    emit users->cellClicked(r, 1);
    return true;
  }
  return false;
}

long EnvLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v ? std::atol(v) : fallback;
}

struct Measured {
  double longestMs = 0;
  long beats = 0;
  double tookMs = 0;
};

// The beats from start(), called as a click calls it, to the first beat once ended() holds.
Measured Measure(Beats& beats, const std::function<void()>& start, const std::function<bool()>& ended) {
  QEventLoop loop;
  beats.AfterBeat([&] {
    if (ended()) loop.quit();
  });
  QElapsedTimer took;
  beats.Start();
  took.start();
  start();
  loop.exec();
  Measured m{0, 0, took.nsecsElapsed() / 1e6};
  beats.Stop();
  beats.AfterBeat(nullptr);
  m.longestMs = beats.LongestMs();
  m.beats = beats.Count();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  const long rows = EnvLong("LODE_BENCH_ROWS", 1000000);
  const long journalRows = EnvLong("LODE_BENCH_JOURNAL_ROWS", 200000);
  const long idleMs = EnvLong("LODE_BENCH_IDLE_MS", 3000);
  const long userRows = EnvLong("LODE_BENCH_USERS", 20000);

  char folder[] = "/tmp/vkadmin_ui_bench_XXXXXX";
  if (!mkdtemp(folder)) throw std::runtime_error("no temporary folder");
  const fs::path root = folder;
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  WriteSetting("Tools", "PsqlPath", std::string(LODE_PG_BIN) + "/psql");

  // The engine-style sample table: 12 columns, owned by the engine's role.
  const std::string db = pgtest::DatabaseAtVersion(49);
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "CREATE TABLE public.geo_22_00001 (id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, pid integer, "
               "borehole_name text, sample_number text, col_from double precision, col_before double precision, "
               "col_length double precision, au double precision, ag double precision, cu double precision, "
               "zn double precision, note text);"
               "ALTER TABLE public.geo_22_00001 OWNER TO role_verkant;"
               "INSERT INTO public.geo_22_00001 (pid, borehole_name, sample_number, col_from, col_before, col_length, "
               "au, ag, cu, zn, note) SELECT g / 20 + 1, 'С-' || (g / 20 + 1), 'П-' || g, (g % 20) * 1.5, "
               "(g % 20) * 1.5 + 1.5, 1.5, random() * 5, random() * 50, random(), random(), 'проба ' || g "
               "FROM generate_series(1, " +
                   std::to_string(rows) + ") g; ANALYZE public.geo_22_00001");
  // The journal's and the protocol's database at the current version.
  const std::string journalDb = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(journalDb),
               "INSERT INTO users (username) VALUES ('ivan'); INSERT INTO actionlogs (act_type, username, obj_name, "
               "obj_type_id, act_time, project) SELECT 2, 'ivan', 'o' || n, 1, '2024-03-01'::timestamp + n * "
               "interval '1 second', 'P1' FROM generate_series(1, " +
                   std::to_string(journalRows) +
                   ") n; INSERT INTO protocol_sessions (id, username, app_name, project_name, run_time, stop_time) "
                   "SELECT n, 'ivan', 'GeoApp', 'P1', '2024-01-01'::timestamp + n * interval '1 minute', NULL FROM "
                   "generate_series(1, " +
                   std::to_string(journalRows) + ") n");
  const std::string proxiedDb = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(proxiedDb), "INSERT INTO users (username, fullname) VALUES ('petr', 'Петров')");
  const std::string usersDb = pgtest::CreateDatabase();
  pgtest::Exec(
      pgtest::SuperConnInfo(usersDb),
      "INSERT INTO users (username) SELECT 'user_' || n FROM generate_series(1, " + std::to_string(userRows) + ") n");
  vkadmin::test::SilentServer silent, silentVersions, silentStore;
  if (silent.Port() == 0 || silentVersions.Port() == 0 || silentStore.Port() == 0)
    throw std::runtime_error("no local server");

  TConnectParams entry;
  entry.id = 1;
  entry.serverName = pgtest::Server().host;
  entry.serverPort = static_cast<uint16_t>(pgtest::Server().port);
  entry.dbname = db;
  entry.username = pgtest::Server().adminUser;
  entry.password = pgtest::Server().adminPassword;
  TConnectParams journalEntry = entry;
  journalEntry.id = 2;
  journalEntry.dbname = journalDb;
  TConnectParams silentEntry = entry;
  silentEntry.id = 3;
  silentEntry.serverName = "127.0.0.1";
  silentEntry.serverPort = silent.Port();
  silentEntry.dbname = "silent";
  TConnectParams versionsEntry = silentEntry;
  versionsEntry.id = 4;
  versionsEntry.serverPort = silentVersions.Port();
  versionsEntry.dbname = "silent_versions";
  if (!silentVersions.Listen() || !silentStore.Listen()) throw std::runtime_error("the local server does not listen");
  TConnectParams usersEntry = entry;
  usersEntry.id = 5;
  usersEntry.dbname = usersDb;
  vkadmin::test::PausingProxy proxy(pgtest::Server().host, static_cast<uint16_t>(pgtest::Server().port));
  if (proxy.Port() == 0) throw std::runtime_error("no proxy");
  TConnectParams proxiedEntry = entry;
  proxiedEntry.id = 6;
  proxiedEntry.serverName = "127.0.0.1";
  proxiedEntry.serverPort = proxy.Port();
  proxiedEntry.dbname = proxiedDb;
  Entries store({entry, journalEntry, silentEntry, versionsEntry, usersEntry, proxiedEntry});
  constexpr int kUsers = 4, kProxied = 5;
  constexpr int kMigrated = 0, kJournal = 1, kSilent = 2;
  ErrorsKept prompter;
  NoFiles files;
  MainWindowOptions options;
  options.store = &store;
  options.settingsPath = (root / "Settings.db").string();
  int status = 0;
  {
    TfrmBase window(prompter, files, options);
    window.show();
    window.WaitForPortChecks();

    Beats beats;
    QEventLoop loop;
    // Idle: the window shown, nothing running.
    beats.Start();
    QTimer::singleShot(idleMs, &loop, &QEventLoop::quit);
    loop.exec();
    beats.Stop();
    const double idle = beats.LongestMs();
    const long idleBeats = beats.Count();

    struct Row {
      std::string name;
      Measured m;
    };
    std::vector<Row> measured;
    const auto connected = [&](int row) {
      return !window.IsConnecting(row) && !window.IsReadingUsers(row) && window.StatusCell(row) == 5;
    };
    const auto failed = [&](const std::string& what) {
      std::printf("%s: %s\n", what.c_str(), prompter.errors.join(" | ").toStdString().c_str());
      status = 1;
    };

    measured.push_back({"connect an entry",
                        Measure(
                            beats, [&] { window.ConnectingToDatabase(kMigrated); },
                            [&] { return !window.IsConnecting(kMigrated) && !window.IsReadingUsers(kMigrated); })});
    if (!connected(kMigrated)) {
      failed("the entry did not connect");
      return 1;
    }

    // The migration, started as a click starts it, measured until the first beat after the
    // run's end, however it ended: that beat's gap holds the run's last step on this thread.
    TfrmUpdateDBVer* dialog = window.UpdateDBVerDialog();
    dialog->Open();
    auto* update = dialog->findChild<QPushButton*>("btnUpdate");
    auto* protocol = dialog->findChild<QPlainTextEdit*>("meProtocol");
    bool ended = false;
    QObject::connect(dialog, &TfrmUpdateDBVer::runEnded, &loop, [&] { ended = true; });
    measured.push_back({"migration through the dialog", Measure(
                                                            beats, [&] { update->click(); }, [&] { return ended; })});
    dialog->close();
    const int32_t version = ConnectList.empty() ? -1 : ConnectList.front().DBVer;
    std::printf("sample table: %ld rows, 12 columns; schema 49 -> %d (reached: %d)\n", rows, lode::kSchemaVersion,
                version);
    if (!prompter.errors.isEmpty() || version != lode::kSchemaVersion) {
      // A first stage that fails shows no error: its reason is the protocol's end.
      const QString said =
          prompter.errors.isEmpty() ? protocol->toPlainText().section('\n', -3) : prompter.errors.join(" | ");
      std::printf("the migration failed: %s\n", said.toStdString().c_str());
      status = 1;
    }

    // The silent server's connect fails once it goes away; its error is the expected one.
    const auto connectSilent = [&] {
      if (!silent.Listen()) throw std::runtime_error("the local server does not listen");
      window.ConnectingToDatabase(kSilent);
      QTimer::singleShot(2000, [&] { silent.Close(); });
    };
    measured.push_back({"connect, server never answers 2 s",
                        Measure(beats, connectSilent, [&] { return !window.IsConnecting(kSilent); })});
    if (window.StatusCell(kSilent) != 1 || prompter.errors.size() != 1) failed("the silent server's connect");
    prompter.errors.clear();

    measured.push_back({"connect, " + std::to_string(userRows) + " users",
                        Measure(
                            beats, [&] { window.ConnectingToDatabase(kUsers); }, [&] { return connected(kUsers); })});
    if (window.findChild<QTableWidget*>("sgVKUsers")->rowCount() < userRows) failed("the users' entry");

    // The versions: every other entry is connected or failed, the last one's server never answers.
    const auto readVersions = [&] {
      window.findChild<QAction*>("miReloadDbVersions")->trigger();
      QTimer::singleShot(2000, [&] { silentVersions.Close(); });
    };
    measured.push_back(
        {"read versions, never answers 2 s", Measure(beats, readVersions, [&] { return !window.ReadingVersions(); })});
    if (!window.findChild<QPlainTextEdit*>("meActivityLog")->toPlainText().contains("[Ошибка]"))
      failed("the silent server's version read");

    // A new entry of a server that never answers, stored without the dialog's connection test.
    window.findChild<QAction*>("aDBServerAdd")->trigger();
    TfrmEDForm* entryDialog = window.EntryDialog();
    TConnectParams added = silentEntry;
    added.serverPort = silentStore.Port();
    added.dbname = "silent_store";
    entryDialog->Frame()->SetConnectParams(added);
    auto* storeButton = entryDialog->findChild<QPushButton*>("sbEdit");
    storeButton->setEnabled(true);
    const auto storeEntry = [&] {
      storeButton->click();
      QTimer::singleShot(2000, [&] { silentStore.Close(); });
    };
    measured.push_back({"store an entry, never answers 2 s", Measure(beats, storeEntry, [&] {
                          return !entryDialog->Storing() && !entryDialog->isVisible();
                        })});
    if (window.findChild<QTableWidget*>("sgDBList")->rowCount() != 7) failed("the stored entry");

    window.ConnectingToDatabase(kJournal);
    window.WaitForConnects();
    if (!connected(kJournal)) failed("the journal's entry did not connect");
    // The migrated database has no events of its own: the journal's are the other's.
    TfrmJournal* journal = window.JournalWindow();
    TfrmProtocol* sessions = window.ProtocolWindow();
    const auto filled = [](QWidget* w) { return w->findChild<QTableWidget*>()->rowCount() > 0; };
    measured.push_back({"journal, " + std::to_string(journalRows) + " events",
                        Measure(
                            beats, [&] { window.findChild<QAction*>("miJournal")->trigger(); },
                            [&] { return !journal->Loading() && filled(journal); })});
    journal->close();
    measured.push_back({"protocol, " + std::to_string(journalRows) + " sessions",
                        Measure(
                            beats, [&] { window.findChild<QAction*>("miProtocol")->trigger(); },
                            [&] { return !sessions->Loading() && filled(sessions); })});
    sessions->close();

    // The journal's read waits for a lock on its table; the user actions of its database do not.
    TfrmUser* userDialog = window.UserDialog();
    {
      TableLock lock(journalDb, "actionlogs");
      window.findChild<QAction*>("miJournal")->trigger();
      measured.push_back(
          {"journal under a lock: user click, add", Measure(
                                                        beats,
                                                        [&] {
                                                          if (!ClickUser(window, "ivan"))
                                                            failed("the journal database's user");
                                                          window.findChild<QAction*>("aUserAdd")->trigger();
                                                        },
                                                        [&] { return userDialog->isVisible(); })});
      if (!journal->Loading()) failed("the journal's read did not wait for the lock");
    }
    journal->WaitForLoad();
    journal->close();
    userDialog->close();

    // A database whose server stops answering after the connect: its user edited.
    window.ConnectingToDatabase(kProxied);
    window.WaitForConnects();
    if (!connected(kProxied) || !ClickUser(window, "petr")) failed("the proxied entry");
    proxy.Pause();
    const auto editStuck = [&] {
      window.findChild<QAction*>("aUserEdit")->trigger();
      QTimer::singleShot(2000, [&] { proxy.Resume(); });
    };
    measured.push_back(
        {"edit a user, server stops 2 s", Measure(beats, editStuck, [&] { return userDialog->isVisible(); })});
    userDialog->close();

    std::printf("%-36s %10s %8s\n", "10 ms timer on the UI thread", "longest ms", "beats");
    std::printf("%-36s %10.2f %8ld  (%ld ms)\n", "idle", idle, idleBeats, idleMs);
    for (const Row& r : measured)
      std::printf("%-36s %10.2f %8ld  (%.0f ms)\n", r.name.c_str(), r.m.longestMs, r.m.beats, r.m.tookMs);
    for (const Row& r : measured)
      std::printf("ratio longest gap %s/idle: %.2f (aim: at most 5)\n", r.name.c_str(),
                  idle > 0 ? r.m.longestMs / idle : 0.0);

    // Closing while the journal's read waits for a lock: the read is interrupted, not waited for.
    TableLock lock(journalDb, "actionlogs");
    window.findChild<QAction*>("miJournal")->trigger();
    QElapsedTimer closing;
    closing.start();
    window.close();
    std::printf("closing while the journal's read waits for a lock: %.1f ms (the lock is held for good)\n",
                closing.nsecsElapsed() / 1e6);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
