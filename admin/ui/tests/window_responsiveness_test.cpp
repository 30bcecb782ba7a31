// Slow work of the main window and the journal and protocol windows runs on workers: the
// window's event loop keeps turning meanwhile and the outcome lands once the work is over.
// Offscreen, against the test cluster and a local server that accepts and never answers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <lode/db/pg_connection.h>
#include <lode/schema_version.h>
#include <mutex>
#include <optional>
#include <thread>

#include "lode/db/sqlite_connection.h"
#include "vkadmin/data_folder.h"
#include "vkadmin/db_utility.h"
#include "vkadmin/settings_db.h"
#include "vkadmin/test/pausing_proxy.h"
#include "vkadmin/test/silent_server.h"
#include "vkadmin_ui/backup_restore_form.h"
#include "vkadmin_ui/create_db_form.h"
#include "vkadmin_ui/database_work.h"
#include "vkadmin_ui/entry_form.h"
#include "vkadmin_ui/journal_form.h"
#include "vkadmin_ui/main_window.h"
#include "vkadmin_ui/protocol_form.h"
#include "vkadmin_ui/update_db_ver_form.h"
#include "vkadmin_ui/user_form.h"
#include "window_test_support.h"

namespace vkadmin::ui {
namespace {

namespace pgtest = lode::test;
using test::Q;
using vkadmin::test::SilentServer;

QString T(const char* s) { return QString::fromUtf8(s); }

// A table of a test database locked by another session until Release, or at the latest
// after kMaxHold, so that work left on the UI thread ends the test instead of hanging it.
class TableLock {
 public:
  static constexpr std::chrono::seconds kMaxHold{6};

  TableLock(const std::string& db, const std::string& table, std::chrono::milliseconds hold = kMaxHold) {
    std::future<std::string> held = locked_.get_future();
    thread_ = std::thread([this, db, table, hold] {
      const pgtest::PgServer& server = pgtest::Server();
      bool told = false;
      try {
        auto connection = std::make_shared<lode::db::PgConnection>(
            lode::db::PgConnectParams{server.host, server.port, db, server.adminUser, server.adminPassword});
        connection->Open();
        connection->StartTransaction();
        lode::db::Query lock(connection);
        lock.SetSQL("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
        lock.Execute();
        locked_.set_value(std::string());
        told = true;
        std::unique_lock wait(mutex_);
        released_.wait_for(wait, hold, [this] { return release_; });
        connection->Rollback();
      } catch (const std::exception& e) {
        if (!told) locked_.set_value(e.what());
      }
    });
    error_ = held.get();
  }
  ~TableLock() {
    Release();
    thread_.join();
  }
  const std::string& Error() const { return error_; }
  void Release() {
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
  }

 private:
  std::promise<std::string> locked_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  std::string error_;
};

// Settings.db read in a transaction of another connection, open until Release: a write of the
// file takes its lock but cannot commit meanwhile, as on a disk slow to sync. A probe that
// does not wait sees such a write waiting: it keeps new readers out.
class SettingsReadHold {
 public:
  explicit SettingsReadHold(const std::string& path)
      : held_(TsqliteMForm(path).Open()), probe_(TsqliteMForm(path).Open()) {
    held_->StartTransaction();
    Read(held_);
    lode::db::Query noWait(probe_);
    noWait.SetSQL("PRAGMA busy_timeout = 0");
    noWait.Open();
  }
  ~SettingsReadHold() { Release(); }
  void Release() {
    if (held_->InTransaction()) held_->Rollback();
  }
  bool WriteWaits() {
    try {
      Read(probe_);
      return false;
    } catch (const lode::db::Error& e) {
      if (std::string(e.what()).find("locked") == std::string::npos) throw;
      return true;
    }
  }

 private:
  static void Read(const std::shared_ptr<lode::db::SqliteConnection>& connection) {
    lode::db::Query q(connection);
    q.SetSQL("SELECT count(*) FROM CacheUsers");
    q.Open();
  }
  std::shared_ptr<lode::db::SqliteConnection> held_, probe_;
};

class ResponsivenessTest : public test::ClusterWindowTest {
 protected:
  // Turns the event loop until a timer of the UI thread has fired ten times.
  bool EventLoopTurns() {
    int ticks = 0;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start();
    return QTest::qWaitFor([&ticks] { return ticks >= 10; }, 5000);
  }
  // Waits for every worker to end, then delivers what they posted to the window's thread.
  static void LetWorkersEnd() {
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  // An entry of the silent server, its check box clicked: the row, connecting.
  void PressSilentEntry(SilentServer& silent, int& row) {
    ASSERT_NE(silent.Port(), 0);
    AddUnreachable("silent", silent.Port());
    ASSERT_TRUE(silent.Listen());
    Open();
    row = RowOf("silent");
    ASSERT_EQ(window_->StatusCell(row), 0) << "the port answers";
    Press(Servers(), row, scSelect);
    ASSERT_TRUE(window_->IsConnecting(row));
  }
  QStringList LogLines() {
    QStringList lines = window_->findChild<QPlainTextEdit*>("meActivityLog")->toPlainText().split('\n');
    for (QString& l : lines) l = l.section(" - ", 1);
    return lines;
  }
  // The log's error lines: the program's "[Except] ...", the directory library's "[SQL Except]
  // ...", and any other that tells of a connection cut or interrupted.
  QStringList ErrorLines(qsizetype from = 0) {
    QStringList errors;
    for (const QString& l : LogLines().mid(from))
      if (l.contains("Except]") || l.contains("interrupted") || l.contains("closed the connection") ||
          l.contains(T("Ошибка")))
        errors << l;
    return errors;
  }
  // The row's check box pressed, and db's users table locked as soon as the window logs the
  // connect: the connect is over, the read of its users not begun.
  void PressLockingUsers(const std::string& db, int row, std::optional<TableLock>& lock) {
    const QString connected = T("Подключено к ") + Q(ConnectList[row].GetInfoString());
    QObject hook;
    QObject::connect(window_->findChild<QPlainTextEdit*>("meActivityLog"), &QPlainTextEdit::textChanged, &hook, [&] {
      if (!lock && LogLines().contains(connected)) lock.emplace(db, "users");
    });
    Press(Servers(), row, scSelect);
    ASSERT_TRUE(QTest::qWaitFor([&] { return lock.has_value(); }, 20000)) << LogLines().join("\n").toStdString();
    ASSERT_EQ(lock->Error(), "");
    ASSERT_EQ(window_->StatusCell(row), 5);
  }
  // The logins of Settings.db's users cache under an entry's id, in order.
  QStringList CachedUsers(int32_t id) {
    lode::db::Query q(TsqliteMForm(path_).Open());
    q.SetSQL("SELECT Name FROM CacheUsers WHERE HostID = " + std::to_string(id) + " ORDER BY Name");
    q.Open();
    QStringList names;
    for (auto& d = q.Data(); !d.Eof(); d.Next()) names << Q(d.Fields(0).AsString());
    return names;
  }
  // Lists db (given the user ivan), opens the window and connects it: its row.
  int ConnectedWithAUser(const std::string& db) {
    pgtest::Exec(pgtest::SuperConnInfo(db), "INSERT INTO users (username) VALUES ('ivan')");
    AddDatabase(db);
    Open();
    const int row = RowOf(db);
    Connect(db);
    return row;
  }
  // Reads entry id's users again and waits until their cache write waits behind hold.
  void ReloadUntilTheWriteWaits(int32_t id, SettingsReadHold& hold) {
    window_->ReloadUsers(id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return hold.WriteWaits(); }, 20000)) << LogLines().join("\n").toStdString();
  }
  int Sessions(const std::string& db) {
    return std::stoi(*pgtest::Query(pgtest::SuperConnInfo(db),
                                    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                    "application_name = 'VKAdmin'")[0][0]);
  }
};

TEST_F(ResponsivenessTest, AConnectToAServerThatNeverAnswersLeavesTheWindowTurning) {
  SilentServer silent;
  int row = -1;
  ASSERT_NO_FATAL_FAILURE(PressSilentEntry(silent, row));
  // The click has returned with the connect under way, marked on the row.
  EXPECT_EQ(window_->StatusCell(row), 2);
  EXPECT_EQ(Servers()->viewport()->cursor().shape(), Qt::BusyCursor);
  EXPECT_TRUE(EventLoopTurns());
  EXPECT_TRUE(window_->IsConnecting(row));
  EXPECT_TRUE(prompter_.asked.isEmpty());

  // The server goes away: the failure lands on the row.
  silent.Close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->IsConnecting(row); }, 20000));
  EXPECT_EQ(window_->StatusCell(row), 1);
  EXPECT_FALSE(ConnectList[0].GridSelected);
  ASSERT_EQ(prompter_.asked.size(), 1);
  EXPECT_TRUE(prompter_.asked[0].startsWith("error: ")) << prompter_.asked[0].toStdString();
  EXPECT_NE(Servers()->viewport()->cursor().shape(), Qt::BusyCursor);
}

TEST_F(ResponsivenessTest, ANewerRequestForAnEntryDropsTheOlderOnesConnection) {
  const std::string db = pgtest::CreateDatabase();
  AddDatabase(db);
  Open();
  const int row = RowOf(db);
  ASSERT_EQ(window_->StatusCell(row), 0);
  // Connect, withdraw while connecting, connect again.
  Press(Servers(), row, scSelect);
  ASSERT_TRUE(window_->IsConnecting(row));
  Press(Servers(), row, scSelect);
  EXPECT_FALSE(window_->IsConnecting(row));
  EXPECT_EQ(window_->StatusCell(row), 0);
  Press(Servers(), row, scSelect);
  ASSERT_TRUE(window_->IsConnecting(row));
  window_->WaitForConnects();
  EXPECT_EQ(window_->StatusCell(row), 5) << prompter_.asked.join("|").toStdString();
  EXPECT_TRUE(ConnectList[0].GridSelected);
  EXPECT_EQ(LogLines().filter(T("Подключено к ")).size(), 1) << "the withdrawn connect is never applied";

  // Disconnecting leaves the program no session on the database: the withdrawn connect's closed too.
  Click(Servers(), row, scSelect);
  ASSERT_EQ(window_->StatusCell(row), 0);
  QThreadPool::globalInstance()->waitForDone();
  const auto sessions = [&] {
    return *pgtest::Query(pgtest::SuperConnInfo(db),
                          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                          "application_name = 'VKAdmin'")[0][0];
  };
  EXPECT_TRUE(QTest::qWaitFor([&] { return sessions() == "0"; }, 10000)) << sessions();
}

TEST_F(ResponsivenessTest, ClosingTheWindowWhileAConnectRunsDropsItsOutcome) {
  SilentServer silent;
  int row = -1;
  ASSERT_NO_FATAL_FAILURE(PressSilentEntry(silent, row));
  window_->close();
  window_.reset();
  // The connect fails after the window has gone, and nothing of it reaches anyone.
  silent.Close();
  LetWorkersEnd();
  EXPECT_TRUE(prompter_.asked.isEmpty()) << prompter_.asked.join("|").toStdString();
}

TEST_F(ResponsivenessTest, AConnectOutlivesAListReloadOnlyWhileItsEntryStaysTheSame) {
  SilentServer silent;
  int row = -1;
  ASSERT_NO_FATAL_FAILURE(PressSilentEntry(silent, row));
  // Unchanged, the entry keeps its connect and its mark.
  window_->RefreshDBList();
  EXPECT_TRUE(window_->IsConnecting(RowOf("silent")));
  EXPECT_EQ(window_->StatusCell(RowOf("silent")), 2);
  // Pointed at another server (one that refuses), it drops it: the outcome belongs to the
  // old parameters.
  SilentServer refusing;
  TConnectParams edited = ConnectList[0];
  edited.serverPort = refusing.Port();
  ASSERT_TRUE(store_->Update(edited.id, edited));
  window_->RefreshDBList();
  ASSERT_EQ(ConnectList[0].serverPort, refusing.Port());
  EXPECT_FALSE(window_->IsConnecting(RowOf("silent")));
  silent.Close();
  QThreadPool::globalInstance()->waitForDone();
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(prompter_.asked.isEmpty()) << prompter_.asked.join("|").toStdString();
  EXPECT_FALSE(ConnectList[0].GridSelected);
}

TEST_F(ResponsivenessTest, TheJournalAndTheProtocolLoadOnAWorkerAndFillTheirPagesAfterwards) {
  const std::string db = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "INSERT INTO users (username) VALUES ('ivan'); INSERT INTO actionlogs (act_type, username, obj_name, "
               "obj_type_id, act_time, project) SELECT 2, 'ivan', 'o' || n, 1, '2024-03-01'::timestamp + n * "
               "interval '1 minute', 'P1' FROM generate_series(1, 150) n; INSERT INTO protocol_sessions (id, "
               "username, app_name, project_name, run_time, stop_time) SELECT n, 'ivan', 'GeoApp', 'P1', "
               "'2024-01-01'::timestamp + n * interval '1 hour', NULL FROM generate_series(1, 150) n");
  AddDatabase(db);
  Open();
  Connect(db);
  struct Case {
    const char* action;
    const char* table;  // what the load reads, locked meanwhile
    QDialog* window;
    std::function<bool()> loading;
    std::function<void()> waitForLoad;
  };
  TfrmJournal* journal = window_->JournalWindow();
  TfrmProtocol* protocol = window_->ProtocolWindow();
  const Case cases[] = {
      {"miJournal", "actionlogs", journal, [journal] { return journal->Loading(); },
       [journal] { journal->WaitForLoad(); }},
      {"miProtocol", "protocol_sessions", protocol, [protocol] { return protocol->Loading(); },
       [protocol] { protocol->WaitForLoad(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    auto* grid = c.window->findChild<QTableWidget*>();
    auto* busy = c.window->findChild<QProgressBar*>("pbLoad");
    ASSERT_TRUE(grid && busy);
    {
      TableLock lock(db, c.table);
      ASSERT_EQ(lock.Error(), "");
      Action(c.action)->trigger();
      ASSERT_TRUE(c.window->isVisible());
      // The window is up, empty and marked busy while its read waits for the lock.
      EXPECT_TRUE(c.loading());
      EXPECT_TRUE(busy->isVisibleTo(c.window));
      EXPECT_EQ(grid->rowCount(), 0);
      EXPECT_TRUE(EventLoopTurns());
      EXPECT_TRUE(c.loading()) << "the lock still holds the read";
    }
    c.waitForLoad();
    EXPECT_FALSE(busy->isVisibleTo(c.window));
    EXPECT_EQ(c.window->findChild<QLabel*>("lbCount")->text(), T("Количество записей: 150"));
    ASSERT_EQ(grid->rowCount(), 100);
    // The pages read the filled cache.
    QTest::mouseClick(c.window->findChild<QToolButton*>("sbNext"), Qt::LeftButton);
    EXPECT_EQ(c.window->findChild<QLineEdit*>("edPage")->text(), "2");
    EXPECT_EQ(grid->rowCount(), 50);
    c.window->close();
  }
}

TEST_F(ResponsivenessTest, TheWindowGoesOnlyOnceAJournalReadWritingItsSettingsHasEnded) {
  const std::string db = pgtest::CreateDatabase();
  AddDatabase(db);
  Open();
  Connect(db);
  LetWorkersEnd();  // the checks after the connect: only the journal's read runs below
  TableLock lock(db, "actionlogs", std::chrono::seconds(1));
  ASSERT_EQ(lock.Error(), "");
  Action("miJournal")->trigger();
  ASSERT_TRUE(window_->JournalWindow()->Loading());
  // The read waits for the lock; the window's end waits for the read.
  window_.reset();
  EXPECT_EQ(QThreadPool::globalInstance()->activeThreadCount(), 0);
}

TEST_F(ResponsivenessTest, ReadingTheVersionsConnectsOnAWorkerAndAppliesEachEntryAsItLands) {
  const std::string db = pgtest::CreateDatabase();
  AddDatabase(db);
  SilentServer silent;
  ASSERT_NE(silent.Port(), 0);
  AddUnreachable("silent", silent.Port());
  ASSERT_TRUE(silent.Listen());
  Open();
  const int row = RowOf(db);
  // The stored version is off: the read corrects it.
  ASSERT_TRUE(store_->StoreVersion(ConnectList[row].id, 1));
  window_->RefreshDBList();
  window_->WaitForPortChecks();
  ASSERT_EQ(Servers()->item(row, scVersionDB)->text(), "1");
  ASSERT_EQ(window_->StatusCell(row), 0);
  ASSERT_EQ(window_->StatusCell(RowOf("silent")), 0) << "the port answers";
  const QString version = QString::number(lode::kSchemaVersion);
  const QString stored =
      T(">") + Q(ConnectList[row].GetInfoString()) + T(" Сохранение номера версии в БД [") + version + T("] - Успешно");
  const QString silentLine =
      T(">") + Q(ConnectList[RowOf("silent")].GetInfoString()) + T(" Сохранение номера версии в БД  [Ошибка] ");

  Action("miReloadDbVersions")->trigger();
  // The menu has returned with the reads under way, the list disabled and marked busy.
  EXPECT_TRUE(window_->ReadingVersions());
  EXPECT_FALSE(Servers()->isEnabled());
  EXPECT_EQ(Servers()->viewport()->cursor().shape(), Qt::BusyCursor);
  // The cluster's entry lands while the silent server's still waits.
  ASSERT_TRUE(QTest::qWaitFor([&] { return LogLines().contains(stored); }, 20000))
      << LogLines().join("\n").toStdString();
  EXPECT_EQ(Servers()->item(row, scVersionDB)->text(), version);
  EXPECT_TRUE(EventLoopTurns());
  EXPECT_TRUE(window_->ReadingVersions());
  EXPECT_FALSE(LogLines().contains(T("Операция завершена успешно.")));

  // The server goes away: its failure and the end land, the list is given back.
  silent.Close();
  window_->WaitForVersionReads();
  EXPECT_FALSE(window_->ReadingVersions());
  EXPECT_TRUE(Servers()->isEnabled());
  EXPECT_NE(Servers()->viewport()->cursor().shape(), Qt::BusyCursor);
  // The operation's own lines, in the list's order (the library's lines and the server's
  // text run between them).
  const QString end = T("Операция завершена успешно.");
  const QStringList lines = LogLines();
  const auto start = lines.indexOf(T("Получение номеров баз данных для всех активных серверов в списке."));
  ASSERT_GE(start, 0);
  QStringList own;
  for (auto i = start + 1; i < lines.size(); ++i)
    if (lines[i].startsWith('>') || lines[i] == end) own << lines[i];
  ASSERT_EQ(own.size(), 3) << lines.join("\n").toStdString();
  EXPECT_EQ(own[0], stored);
  EXPECT_TRUE(own[1].startsWith(silentLine)) << own[1].toStdString();
  EXPECT_EQ(own[2], end);
  EXPECT_EQ(lines.last(), end);
  TConnectArray kept;
  store_->LoadDBList(kept, nullptr);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[row].DBVer, lode::kSchemaVersion);
  EXPECT_TRUE(prompter_.asked.isEmpty()) << prompter_.asked.join("|").toStdString();
}

TEST_F(ResponsivenessTest, ClosingTheWindowWhileTheVersionsAreReadDropsTheirOutcome) {
  SilentServer silent;
  ASSERT_NE(silent.Port(), 0);
  AddUnreachable("silent", silent.Port());
  ASSERT_TRUE(silent.Listen());
  Open();
  ASSERT_EQ(window_->StatusCell(RowOf("silent")), 0);
  Action("miReloadDbVersions")->trigger();
  ASSERT_TRUE(window_->ReadingVersions());
  window_->close();
  window_.reset();
  silent.Close();
  LetWorkersEnd();
  EXPECT_EQ(ConnectList[0].DBVer, 0) << "nothing of the read reached the entry";
  EXPECT_FALSE(ConnectList[0].DB);
}

TEST_F(ResponsivenessTest, StoringAnEntryReadsItsVersionOnAWorkerAndRefreshesTheListAfterwards) {
  const pgtest::PgServer& server = pgtest::Server();
  const std::string db = pgtest::CreateDatabase();
  Open();
  ASSERT_EQ(Servers()->rowCount(), 0);
  Action("aDBServerAdd")->trigger();
  TfrmEDForm* dialog = window_->EntryDialog();
  ASSERT_TRUE(dialog->isVisible());
  dialog->findChild<QLineEdit*>("edServerAddress")->setText(Q(server.host));
  dialog->findChild<QSpinBox*>("sbPort")->setValue(server.port);
  dialog->findChild<QLineEdit*>("edDBName")->setText(Q(db));
  dialog->findChild<QLineEdit*>("edUsername")->setText(Q(server.adminUser));
  dialog->findChild<QLineEdit*>("edPassword")->setText(Q(server.adminPassword));
  QTest::mouseClick(dialog->findChild<QPushButton*>("sbTestConnection"), Qt::LeftButton);
  dialog->WaitForTest();
  auto* sbEdit = dialog->findChild<QPushButton*>("sbEdit");
  ASSERT_TRUE(sbEdit->isEnabled()) << prompter_.asked.join("|").toStdString();
  {
    // The store's connect reads the schema version, which the lock holds.
    TableLock lock(db, "versioninfo");
    ASSERT_EQ(lock.Error(), "");
    QTest::mouseClick(sbEdit, Qt::LeftButton);
    EXPECT_TRUE(dialog->Storing());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(sbEdit->isEnabled());
    EXPECT_EQ(dialog->cursor().shape(), Qt::BusyCursor);
    EXPECT_TRUE(EventLoopTurns());
    EXPECT_TRUE(dialog->Storing()) << "the lock still holds the read";
    EXPECT_EQ(Servers()->rowCount(), 0);
  }
  dialog->WaitForStore();
  EXPECT_FALSE(dialog->isVisible());
  ASSERT_EQ(Servers()->rowCount(), 1);
  EXPECT_EQ(Servers()->item(0, scDBName)->text(), Q(db));
  EXPECT_EQ(Servers()->item(0, scVersionDB)->text(), QString::number(lode::kSchemaVersion));
  TConnectArray kept;
  store_->LoadDBList(kept, nullptr);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].DBVer, lode::kSchemaVersion);
}

TEST_F(ResponsivenessTest, TheUsersOfAConnectedDatabaseAreReadOnAWorkerAndFillTheGridAfterwards) {
  const std::string db = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(db), "INSERT INTO users (username) VALUES ('ivan'), ('olga')");
  AddDatabase(db);
  Open();
  const int row = RowOf(db);
  ASSERT_EQ(window_->StatusCell(row), 0);
  std::optional<TableLock> lock;
  ASSERT_NO_FATAL_FAILURE(PressLockingUsers(db, row, lock));
  // Connected, the row waits for its users; the entry holds no connection meanwhile.
  EXPECT_TRUE(window_->IsReadingUsers(row));
  EXPECT_EQ(Servers()->viewport()->cursor().shape(), Qt::BusyCursor);
  EXPECT_FALSE(ConnectList[row].DB);
  EXPECT_TRUE(EventLoopTurns());
  EXPECT_TRUE(window_->IsReadingUsers(row)) << "the lock still holds the read";
  EXPECT_EQ(Users()->rowCount(), 0);

  lock.reset();
  window_->WaitForConnects();
  EXPECT_FALSE(window_->IsReadingUsers(row));
  EXPECT_NE(Servers()->viewport()->cursor().shape(), Qt::BusyCursor);
  ASSERT_TRUE(ConnectList[row].DB);
  const std::string users = *pgtest::Query(pgtest::SuperConnInfo(db), "SELECT count(*) FROM users")[0][0];
  ASSERT_GE(std::stoi(users), 2);
  EXPECT_EQ(Users()->rowCount(), std::stoi(users));
  QStringList names;
  for (int r = 0; r < Users()->rowCount(); ++r) names << Users()->item(r, scUsersUsername)->text();
  EXPECT_TRUE(names.contains("ivan") && names.contains("olga")) << names.join(",").toStdString();
  // The rights decided with the connection, once its users are known.
  EXPECT_TRUE(Action("aUserAdd")->isEnabled());
}

TEST_F(ResponsivenessTest, DisconnectingWhileItsUsersAreReadDropsTheRead) {
  const std::string db = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(db), "INSERT INTO users (username) VALUES ('ivan')");
  AddDatabase(db);
  Open();
  const int row = RowOf(db);
  std::optional<TableLock> lock;
  ASSERT_NO_FATAL_FAILURE(PressLockingUsers(db, row, lock));
  ASSERT_TRUE(window_->IsReadingUsers(row));
  // The check box again: disconnected at once, without waiting for the read.
  Press(Servers(), row, scSelect);
  EXPECT_FALSE(window_->IsReadingUsers(row));
  EXPECT_EQ(window_->StatusCell(row), 0);
  EXPECT_FALSE(ConnectList[row].GridSelected);
  lock.reset();
  LetWorkersEnd();
  EXPECT_EQ(Users()->rowCount(), 0);
  EXPECT_FALSE(ConnectList[row].DB);
  EXPECT_EQ(window_->StatusCell(row), 0);
  // The read's connection closed with its dropped outcome.
  EXPECT_TRUE(QTest::qWaitFor([&] { return Sessions(db) == 0; }, 10000)) << Sessions(db);
}

TEST_F(ResponsivenessTest, TheUsersListRefreshReadsTheConnectedDatabasesOnWorkersAndFillsTheGridAfterwards) {
  const std::string db = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(db), "INSERT INTO users (username) VALUES ('ivan')");
  AddDatabase(db);
  Open();
  const int row = RowOf(db);
  Press(Servers(), row, scSelect);
  window_->WaitForConnects();
  ASSERT_EQ(window_->StatusCell(row), 5);
  pgtest::Exec(pgtest::SuperConnInfo(db), "INSERT INTO users (username) VALUES ('olga')");
  const std::string users = *pgtest::Query(pgtest::SuperConnInfo(db), "SELECT count(*) FROM users")[0][0];
  ASSERT_EQ(Users()->rowCount(), std::stoi(users) - 1);
  {
    TableLock lock(db, "users");
    ASSERT_EQ(lock.Error(), "");
    ASSERT_TRUE(Action("aUsersListRefresh")->isEnabled());
    Action("aUsersListRefresh")->trigger();
    // The refresh has returned with the read under way; the worker owns the connection.
    EXPECT_TRUE(window_->IsReadingUsers(row));
    EXPECT_EQ(Servers()->viewport()->cursor().shape(), Qt::BusyCursor);
    EXPECT_FALSE(ConnectList[row].DB);
    EXPECT_TRUE(EventLoopTurns());
    EXPECT_TRUE(window_->IsReadingUsers(row)) << "the lock still holds the read";
    EXPECT_EQ(Users()->rowCount(), 0);
  }
  window_->WaitForConnects();
  EXPECT_FALSE(window_->IsReadingUsers(row));
  EXPECT_NE(Servers()->viewport()->cursor().shape(), Qt::BusyCursor);
  EXPECT_TRUE(ConnectList[row].DB);
  EXPECT_EQ(Users()->rowCount(), std::stoi(users));
  QStringList names;
  for (int r = 0; r < Users()->rowCount(); ++r) names << Users()->item(r, scUsersUsername)->text();
  EXPECT_TRUE(names.contains("ivan") && names.contains("olga")) << names.join(",").toStdString();
  EXPECT_TRUE(prompter_.asked.isEmpty()) << prompter_.asked.join("|").toStdString();
}

// The users cache is written by the worker that read the users, and the window only shows
// them: a write that cannot commit yet (as on a disk slow to sync) holds up neither a connect
// nor a read again after a restore.
TEST_F(ResponsivenessTest, TheUsersCacheIsWrittenByItsReadWhileTheWindowTurns) {
  const std::string db = pgtest::CreateDatabase();
  // The first connect stores the database's version: the window writes nothing of its own below.
  const int row = ConnectedWithAUser(db);
  for (const bool connect : {true, false}) {
    SCOPED_TRACE(connect ? "a connect" : "a read again, as after a restore");
    if (connect) {
      Click(Servers(), row, scSelect);
      ASSERT_EQ(window_->StatusCell(row), 0);
    }
    pgtest::Exec(pgtest::SuperConnInfo(db),
                 std::string("INSERT INTO users (username) VALUES ('") + (connect ? "olga" : "petr") + "')");
    const std::string users = *pgtest::Query(pgtest::SuperConnInfo(db), "SELECT count(*) FROM users")[0][0];
    const qsizetype logFrom = LogLines().size();
    SettingsReadHold hold(path_);
    if (connect)
      Press(Servers(), row, scSelect);
    else
      window_->ReloadUsers(ConnectList[row].id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return hold.WriteWaits(); }, 20000))
        << "no write of the cache waited while the window turned: " << LogLines().join("\n").toStdString();
    // The write belongs to the read, which is under way while the window turns.
    EXPECT_TRUE(window_->IsReadingUsers(row));
    EXPECT_TRUE(EventLoopTurns());
    EXPECT_TRUE(hold.WriteWaits());
    hold.Release();
    window_->WaitForConnects();
    EXPECT_FALSE(window_->IsReadingUsers(row));
    EXPECT_EQ(window_->StatusCell(row), 5);
    EXPECT_EQ(Users()->rowCount(), std::stoi(users));
    EXPECT_EQ(ErrorLines(logFrom), QStringList{});
  }
}

// A disconnect while the entry's cache write cannot commit (a read of Settings.db held by
// another connection): the window turns, the entry's rows go once the file is free, and
// nothing of the dropped write comes back.
TEST_F(ResponsivenessTest, DisconnectingWhileItsUsersCacheWriteWaitsLeavesNoRowsOfTheEntry) {
  const std::string db = pgtest::CreateDatabase();
  const int row = ConnectedWithAUser(db);
  const int32_t id = ConnectList[row].id;
  ASSERT_GT(CachedUsers(id).size(), 0u);
  pgtest::Exec(pgtest::SuperConnInfo(db), "INSERT INTO users (username) VALUES ('olga')");
  const qsizetype logFrom = LogLines().size();
  SettingsReadHold hold(path_);
  ASSERT_NO_FATAL_FAILURE(ReloadUntilTheWriteWaits(id, hold));
  Press(Servers(), row, scSelect);
  EXPECT_EQ(window_->StatusCell(row), 0);
  EXPECT_FALSE(window_->IsReadingUsers(row));
  EXPECT_TRUE(EventLoopTurns());
  hold.Release();
  window_->WaitForConnects();
  LetWorkersEnd();
  EXPECT_EQ(CachedUsers(id).join(",").toStdString(), "");
  EXPECT_EQ(Users()->rowCount(), 0);
  EXPECT_EQ(ErrorLines(logFrom).join("\n").toStdString(), "");
}

// The window's end while a users read's cache write cannot commit: the write is given up with
// the read, so that nothing of it is left waiting once the window has gone, or written later.
TEST_F(ResponsivenessTest, TheWindowsEndGivesUpAUsersCacheWriteWaitingForTheFile) {
  const std::string db = pgtest::CreateDatabase();
  const int32_t id = ConnectList[ConnectedWithAUser(db)].id;
  const QStringList before = CachedUsers(id);
  ASSERT_TRUE(before.contains("ivan")) << before.join(",").toStdString();
  pgtest::Exec(pgtest::SuperConnInfo(db), "INSERT INTO users (username) VALUES ('olga')");
  SettingsReadHold hold(path_);
  ASSERT_NO_FATAL_FAILURE(ReloadUntilTheWriteWaits(id, hold));
  window_.reset();
  EXPECT_FALSE(hold.WriteWaits()) << "a write still waits after the window's end";
  hold.Release();
  LetWorkersEnd();
  EXPECT_EQ(CachedUsers(id).join(",").toStdString(), before.join(",").toStdString());
}

TEST_F(ResponsivenessTest, TheRolesCheckAfterAConnectRunsOnAWorkerAndAsksOnceItLands) {
  const std::string db = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "DELETE FROM roles_actions; DELETE FROM actions; DELETE FROM rolesuser WHERE id > 1");
  AddDatabase(db);
  Open();
  const int row = RowOf(db);
  const QString question = T("confirm: Отсутствуют роли в БД. Создать?");
  prompter_.answer = false;
  // Only the roles check reads roles_actions: the connect and its users read go past the lock.
  const auto pressLocked = [&](std::optional<TableLock>& lock) {
    lock.emplace(db, "roles_actions");
    ASSERT_EQ(lock->Error(), "");
    Press(Servers(), row, scSelect);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window_->CheckingRoles(); }, 20000))
        << LogLines().join("\n").toStdString();
    ASSERT_EQ(window_->StatusCell(row), 5);
    EXPECT_FALSE(window_->IsConnecting(row));
    EXPECT_FALSE(window_->IsReadingUsers(row));
  };
  {
    std::optional<TableLock> lock;
    ASSERT_NO_FATAL_FAILURE(pressLocked(lock));
    EXPECT_EQ(Servers()->viewport()->cursor().shape(), Qt::BusyCursor);
    EXPECT_TRUE(EventLoopTurns());
    EXPECT_TRUE(window_->CheckingRoles()) << "the lock still holds the check";
    EXPECT_TRUE(prompter_.asked.isEmpty()) << prompter_.asked.join("|").toStdString();
  }
  window_->WaitForConnects();
  EXPECT_FALSE(window_->CheckingRoles());
  EXPECT_NE(Servers()->viewport()->cursor().shape(), Qt::BusyCursor);
  EXPECT_EQ(prompter_.asked, QStringList{question});
  EXPECT_TRUE(Action("aDBCreateVKRights")->isEnabled());

  // Disconnected while it runs, the check's answer is dropped: nothing is asked.
  Press(Servers(), row, scSelect);
  ASSERT_EQ(window_->StatusCell(row), 0);
  prompter_.asked.clear();
  {
    std::optional<TableLock> lock;
    ASSERT_NO_FATAL_FAILURE(pressLocked(lock));
    Press(Servers(), row, scSelect);
    ASSERT_EQ(window_->StatusCell(row), 0);
  }
  window_->WaitForConnects();
  EXPECT_FALSE(window_->CheckingRoles());
  EXPECT_TRUE(prompter_.asked.isEmpty()) << prompter_.asked.join("|").toStdString();
}

TEST_F(ResponsivenessTest, TheDumpsSelectRightsAreReadOnAWorkerAndEnableTheDumpOnceTheyLand) {
  ASSERT_TRUE(WriteSetting("Tools", "PgDumpPath", std::string(LODE_PG_BIN) + "/pg_dump"));
  const pgtest::PgServer& server = pgtest::Server();
  const std::string db = pgtest::CreateDatabase();
  // The test login: without full rights the dump needs the select rights.
  TConnectParams e;
  e.serverName = server.host;
  e.serverPort = static_cast<uint16_t>(server.port);
  e.dbname = db;
  e.username = server.user;
  e.password = server.password;
  ASSERT_GT(store_->Insert(e), 0);
  Open();
  const int row = RowOf(db);
  // The catalogue locked once the connection's rights are logged, just before the dump's check
  // starts: only a fresh connection, the check's own, meets the lock then.
  const QString rightsLine = T("Выполнено подключение пользователя ") + Q(server.user);
  std::optional<TableLock> lock;
  QObject hook;
  QObject::connect(window_->findChild<QPlainTextEdit*>("meActivityLog"), &QPlainTextEdit::textChanged, &hook, [&] {
    if (!lock && LogLines().filter(rightsLine).size() > 0) lock.emplace(db, "pg_catalog.pg_namespace");
  });
  Press(Servers(), row, scSelect);
  ASSERT_TRUE(QTest::qWaitFor([&] { return lock.has_value(); }, 20000)) << LogLines().join("\n").toStdString();
  ASSERT_EQ(lock->Error(), "");
  ASSERT_EQ(window_->StatusCell(row), 5);
  EXPECT_TRUE(window_->CheckingSelectRights(row));
  EXPECT_FALSE(Action("aDBCreateDump")->isEnabled());
  EXPECT_TRUE(EventLoopTurns());
  EXPECT_TRUE(window_->CheckingSelectRights(row)) << "the lock still holds the check";
  EXPECT_EQ(Servers()->viewport()->cursor().shape(), Qt::BusyCursor);
  EXPECT_FALSE(Action("aDBCreateDump")->isEnabled());

  lock.reset();
  window_->WaitForConnects();
  EXPECT_FALSE(window_->CheckingSelectRights(row));
  EXPECT_NE(Servers()->viewport()->cursor().shape(), Qt::BusyCursor);
  EXPECT_TRUE(Action("aDBCreateDump")->isEnabled());
}

}  // namespace
}  // namespace vkadmin::ui

namespace vkadmin::ui {
namespace {

// What a user action may take at most while a database keeps a read waiting: room for a
// loaded machine (closing the window, which ends its workers, took 1.6 s under the sanitizers
// beside the whole test suite), far below the waits it stands against (a lock held for 30 s,
// a server that does not answer).
constexpr auto kAnswers = std::chrono::seconds(5);

template <class Action>
std::chrono::milliseconds Timed(Action&& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

class StuckDatabaseTest : public ResponsivenessTest {
 protected:
  // The program's sessions on db that wait for a lock, once their count is `count` (or after
  // a generous bound).
  static std::string LockWaiters(const std::string& db, const std::string& count) {
    const auto waiters = [&db] {
      return *pgtest::Query(pgtest::SuperConnInfo(db),
                            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                            "application_name = 'VKAdmin' AND wait_event_type = 'Lock'")[0][0];
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (waiters() != count && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return waiters();
  }
  int UserRow(const QString& login) {
    for (int r = 0; r < Users()->rowCount(); ++r)
      if (Users()->item(r, scUsersUsername)->text() == login) return r;
    return -1;
  }
  static bool Busy() {
    return QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::BusyCursor;
  }
  // The user ivan in db, and an entry of db that reaches the server through proxy.
  void AddIvanThroughProxy(const std::string& db, const vkadmin::test::PausingProxy& proxy) {
    const pgtest::PgServer& server = pgtest::Server();
    pgtest::Exec(pgtest::SuperConnInfo(db), "INSERT INTO users (username, fullname) VALUES ('ivan', 'Иванов Иван')");
    ASSERT_NE(proxy.Port(), 0);
    TConnectParams entry;
    entry.serverName = "127.0.0.1";
    entry.serverPort = proxy.Port();
    entry.dbname = db;
    entry.username = server.adminUser;
    entry.password = server.adminPassword;
    ASSERT_GT(store_->Insert(entry), 0);
  }
};

// The journal reads over a connection of its own: while its read waits for a lock, the users
// grid and the user actions of that database answer at once, and closing interrupts the read
// (the server stops waiting too) instead of waiting for it.
TEST_F(StuckDatabaseTest, AJournalReadWaitingForALockHoldsUpNeitherTheUserActionsNorTheClose) {
  const std::string db = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(db), "INSERT INTO users (username, fullname) VALUES ('ivan', 'Иванов Иван')");
  AddDatabase(db);
  Open();
  Connect(db);
  LetWorkersEnd();
  TableLock lock(db, "actionlogs", std::chrono::seconds(30));
  ASSERT_EQ(lock.Error(), "");
  Action("miJournal")->trigger();
  TfrmJournal* journal = window_->JournalWindow();
  ASSERT_TRUE(journal->Loading());
  ASSERT_EQ(LockWaiters(db, "1"), "1");

  const int row = UserRow("ivan");
  ASSERT_GE(row, 0);
  EXPECT_LT(Timed([&] { Press(Users(), row, scUsersUsername); }), kAnswers);
  EXPECT_TRUE(Action("aUserEdit")->isEnabled()) << "the rights of the row's database";
  EXPECT_LT(Timed([&] { Action("aUserAdd")->trigger(); }), kAnswers);
  window_->WaitForDatabaseWork();
  EXPECT_TRUE(window_->UserDialog()->isVisible());
  EXPECT_TRUE(journal->Loading());
  EXPECT_EQ(LockWaiters(db, "1"), "1") << "the dialog opened only once the journal's read had its lock";
  window_->UserDialog()->close();

  EXPECT_LT(Timed([&] {
              window_->close();
              window_.reset();
            }),
            kAnswers);
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(10000)) << "a worker still waits";
  EXPECT_EQ(LockWaiters(db, "0"), "0") << "the server still waits for the lock, which is still held";
}

// Closing the journal or the protocol window while its read waits for a lock ends the read on
// the server too, drops its outcome, and the window reads afresh when it opens again.
TEST_F(StuckDatabaseTest, ClosingTheJournalOrTheProtocolWindowEndsItsReadOnTheServer) {
  const std::string db = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "INSERT INTO users (username) VALUES ('ivan'); INSERT INTO actionlogs (act_type, username, obj_name, "
               "obj_type_id, act_time, project) SELECT 2, 'ivan', 'o' || n, 1, '2024-03-01'::timestamp + n * "
               "interval '1 minute', 'P1' FROM generate_series(1, 3) n; INSERT INTO protocol_sessions (id, "
               "username, app_name, project_name, run_time, stop_time) SELECT n, 'ivan', 'GeoApp', 'P1', "
               "'2024-01-01'::timestamp + n * interval '1 hour', NULL FROM generate_series(1, 3) n");
  AddDatabase(db);
  Open();
  Connect(db);
  LetWorkersEnd();
  struct Case {
    const char* action;
    const char* table;  // what the read waits for
    QDialog* window;
    std::function<bool()> loading;
    std::function<void()> waitForLoad;
    std::function<void()> close;
  };
  TfrmJournal* journal = window_->JournalWindow();
  TfrmProtocol* protocol = window_->ProtocolWindow();
  const Case cases[] = {
      {"miJournal", "actionlogs", journal, [journal] { return journal->Loading(); },
       [journal] { journal->WaitForLoad(); }, [journal] { journal->close(); }},
      {"miProtocol", "protocol_sessions", protocol, [protocol] { return protocol->Loading(); },
       [protocol] { protocol->WaitForLoad(); }, [protocol] { QTest::keyClick(protocol, Qt::Key_Escape); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    auto* grid = c.window->findChild<QTableWidget*>();
    ASSERT_TRUE(grid);
    {
      TableLock lock(db, c.table, std::chrono::seconds(30));
      ASSERT_EQ(lock.Error(), "");
      Action(c.action)->trigger();
      ASSERT_TRUE(c.loading());
      ASSERT_EQ(LockWaiters(db, "1"), "1");
      c.close();
      EXPECT_FALSE(c.window->isVisible());
      EXPECT_EQ(LockWaiters(db, "0"), "0") << "the server still waits for the lock, which is still held";
      c.waitForLoad();
      EXPECT_EQ(grid->rowCount(), 0) << "the closed window's outcome was shown";
    }
    LetWorkersEnd();
    EXPECT_EQ(ErrorLines().join('\n').toStdString(), "");
    Action(c.action)->trigger();
    c.waitForLoad();
    EXPECT_EQ(grid->rowCount(), 3);
    c.window->close();
  }
}

// Closing the journal or the protocol window stops its read on purpose: nothing of it reaches
// the log as an error, with one database or several, closed at once or while the read waits
// for a lock in the first database (the others' reads still to come).
TEST_F(StuckDatabaseTest, ClosingTheJournalOrTheProtocolWindowLogsNoError) {
  const std::string dbs[] = {pgtest::CreateDatabase(), pgtest::CreateDatabase(), pgtest::CreateDatabase()};
  for (const std::string& db : dbs) {
    pgtest::Exec(pgtest::SuperConnInfo(db),
                 "INSERT INTO users (username) VALUES ('ivan'); INSERT INTO actionlogs (act_type, username, "
                 "obj_name, obj_type_id, act_time, project) VALUES (2, 'ivan', 'o', 1, '2024-03-01', 'P1'); INSERT "
                 "INTO protocol_sessions (id, username, app_name, project_name, run_time) VALUES (1, 'ivan', "
                 "'GeoApp', 'P1', '2024-01-01')");
    AddDatabase(db);
  }
  Open();
  TfrmJournal* journal = window_->JournalWindow();
  TfrmProtocol* protocol = window_->ProtocolWindow();
  struct Window {
    const char* action;
    const char* table;  // what the read waits for
    QDialog* window;
    std::function<void()> waitForLoad;
    std::function<void()> close;
  };
  const Window windows[] = {
      {"miJournal", "actionlogs", journal, [journal] { journal->WaitForLoad(); }, [journal] { journal->close(); }},
      {"miProtocol", "protocol_sessions", protocol, [protocol] { protocol->WaitForLoad(); },
       [protocol] { QTest::keyClick(protocol, Qt::Key_Escape); }},
  };
  for (const size_t connected : {size_t{1}, std::size(dbs)}) {
    const qsizetype connecting = LogLines().size();
    for (size_t i = 0; i < connected; ++i)
      if (window_->StatusCell(RowOf(dbs[i])) != 5) Connect(dbs[i]);
    LetWorkersEnd();
    ASSERT_EQ(ErrorLines(connecting).join('\n').toStdString(), "");
    for (const Window& w : windows) {
      for (const bool waiting : {false, true}) {
        SCOPED_TRACE(std::string(w.action) + ", " + std::to_string(connected) + " database(s), " +
                     (waiting ? "closed while the read waits for a lock" : "closed at once"));
        const qsizetype before = LogLines().size();
        {
          std::optional<TableLock> lock;
          if (waiting) {
            lock.emplace(dbs[0], w.table, std::chrono::seconds(30));
            ASSERT_EQ(lock->Error(), "");
          }
          Action(w.action)->trigger();
          if (waiting) {
            ASSERT_EQ(LockWaiters(dbs[0], "1"), "1");
          }
          w.close();
          EXPECT_FALSE(w.window->isVisible());
          if (waiting) {
            EXPECT_EQ(LockWaiters(dbs[0], "0"), "0") << "the read still waits on the server";
          }
          w.waitForLoad();
        }
        LetWorkersEnd();
        EXPECT_EQ(ErrorLines(before).join('\n').toStdString(), "");
      }
    }
  }
}

// A users read that began before a schema update changed the users and lands after it ended
// (it waited for a lock the update then waited for too) is followed by another read: the grid
// shows the roles the update gave, not what the read found before.
TEST_F(StuckDatabaseTest, AUsersReadOlderThanASchemaUpdateIsFollowedByAnother) {
  ASSERT_TRUE(WriteSetting("Tools", "PsqlPath", std::string(LODE_PG_BIN) + "/psql"));
  const std::string db = pgtest::DatabaseAtVersion(49);
  pgtest::Exec(pgtest::SuperConnInfo(db), "INSERT INTO users (username) VALUES ('old_timer')");
  AddDatabase(db);
  Open();
  Connect(db);
  LetWorkersEnd();
  const auto roles = [&] {
    QStringList cells;
    for (int r = 0; r < Users()->rowCount(); ++r) cells << Users()->item(r, scRole)->text();
    return cells.join('|').toStdString();
  };
  ASSERT_EQ(roles(), "—");
  Click(Servers(), RowOf(db), scDBName);
  Action("aDBStructUpdate")->trigger();
  window_->WaitForDatabaseWork();
  TfrmUpdateDBVer* dialog = window_->UpdateDBVerDialog();
  ASSERT_TRUE(dialog->isVisible());
  const auto waiters = [&db] {
    return *pgtest::Query(pgtest::SuperConnInfo(db),
                          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                          "wait_event_type = 'Lock'")[0][0];
  };
  {
    TableLock lock(db, "users", std::chrono::seconds(30));
    ASSERT_EQ(lock.Error(), "");
    Action("aUsersListRefresh")->trigger();
    ASSERT_EQ(LockWaiters(db, "1"), "1") << "the read waits for the users";
    QTest::mouseClick(dialog->findChild<QPushButton*>("btnUpdate"), Qt::LeftButton);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (waiters() != "2" && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(waiters(), "2") << "the update waits for the users behind the read";
  }
  // The read goes first, then the update; the read's outcome lands only now.
  dialog->WaitForRun();
  EXPECT_TRUE(window_->IsReadingUsers(RowOf(db)));
  window_->WaitForConnects();
  const std::string role = *pgtest::Query(pgtest::SuperConnInfo(db),
                                          "SELECT r.name FROM users u JOIN rolesuser r ON r.id = u.role_id "
                                          "WHERE u.username = 'old_timer'")[0][0];
  EXPECT_EQ(roles(), role);
  EXPECT_EQ(window_->StatusCell(RowOf(db)), 5);
  dialog->close();
}

// A server that stops answering after the connect: editing a user of its database leaves the
// window answering under the busy cursor, the dialog opens once the server answers again, and
// closing while it does not answer cuts the connection instead of waiting for it.
TEST_F(StuckDatabaseTest, AServerThatStopsAnsweringHoldsUpNeitherEditingAUserNorTheClose) {
  const pgtest::PgServer& server = pgtest::Server();
  const std::string db = pgtest::CreateDatabase();
  vkadmin::test::PausingProxy proxy(server.host, static_cast<uint16_t>(server.port));
  ASSERT_NO_FATAL_FAILURE(AddIvanThroughProxy(db, proxy));
  Open();
  Connect(db);
  LetWorkersEnd();
  const int row = UserRow("ivan");
  ASSERT_GE(row, 0);
  Press(Users(), row, scUsersUsername);
  ASSERT_TRUE(Action("aUserEdit")->isEnabled());
  TfrmUser* dialog = window_->UserDialog();

  proxy.Pause();
  EXPECT_LT(Timed([&] { Action("aUserEdit")->trigger(); }), kAnswers);
  EXPECT_TRUE(Busy());
  EXPECT_TRUE(EventLoopTurns());
  EXPECT_FALSE(dialog->isVisible());
  proxy.Resume();
  window_->WaitForDatabaseWork();
  EXPECT_FALSE(Busy());
  ASSERT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->findChild<QLineEdit*>("edFIO")->text(), T("Иванов Иван"));
  dialog->close();

  proxy.Pause();
  Action("aUserEdit")->trigger();
  EXPECT_TRUE(Busy());
  EXPECT_LT(Timed([&] {
              window_->close();
              window_.reset();
            }),
            kAnswers);
  EXPECT_FALSE(Busy());
}

// The edit's lookup of a user whose database does not answer: unticking the entry meanwhile
// interrupts it and nothing is logged of it; a read that fails is logged with its reason. Neither
// is logged as a missing user, and no dialog opens.
TEST_F(StuckDatabaseTest, AnInterruptedOrFailedEditLookupIsNotLoggedAsAMissingUser) {
  const pgtest::PgServer& server = pgtest::Server();
  const std::string db = pgtest::CreateDatabase();
  vkadmin::test::PausingProxy proxy(server.host, static_cast<uint16_t>(server.port));
  ASSERT_NO_FATAL_FAILURE(AddIvanThroughProxy(db, proxy));
  Open();
  Connect(db);
  LetWorkersEnd();
  const int row = RowOf(db);
  const QString where = T("[127.0.0.1:") + Q(db) + "]";
  struct Case {
    const char* what;
    std::function<void()> lookUp;  // triggers the edit and what befalls its lookup
    QString line;  // the start of the lookup's one log line; empty: no line
  };
  const Case cases[] = {
      {"the connection cut by the server",
       [&] {
         pgtest::Exec(pgtest::SuperConnInfo(db),
                      "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE datname = "
                      "current_database() AND application_name = 'VKAdmin'");
         Action("aUserEdit")->trigger();
         window_->WaitForDatabaseWork();
       },
       T("Ошибка чтения пользователя ivan в базе данных ") + where + ": "},
      {"the entry unticked while the server does not answer",
       [&] {
         proxy.Pause();
         Action("aUserEdit")->trigger();
         ASSERT_TRUE(Busy());
         Press(Servers(), row, scSelect);
         window_->WaitForDatabaseWork();
         proxy.Resume();
         EXPECT_FALSE(ConnectList[row].GridSelected);
       },
       QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int userRow = UserRow("ivan");
    ASSERT_GE(userRow, 0);
    Press(Users(), userRow, scUsersUsername);
    ASSERT_TRUE(Action("aUserEdit")->isEnabled());
    const qsizetype before = LogLines().size();
    c.lookUp();
    // The library's own SQL error lines reach the log when their posts are delivered.
    QStringList lines;
    for (const QString& l : LogLines().mid(before))
      if (!l.startsWith("[SQL") && !l.isEmpty()) lines << l;
    SCOPED_TRACE(lines.join(QChar('\n')).toStdString());
    if (c.line.isEmpty()) {
      EXPECT_TRUE(lines.isEmpty());
    } else {
      ASSERT_EQ(lines.count(), 1);
      EXPECT_TRUE(lines[0].startsWith(c.line));
      EXPECT_GT(lines[0].size(), c.line.size() + 5) << "no reason";
    }
    EXPECT_FALSE(window_->UserDialog()->isVisible());
  }
}

// Rights checks of the creation dialog against a server that never answers: a newer one
// supersedes the older (interrupted, or never started while older ones still end), and they
// run on workers of the dialog's own, so a connect of the main window starts at once.
TEST_F(StuckDatabaseTest, AbandonedRightsChecksNeitherPileUpNorDelayAConnect) {
  const std::string db = pgtest::CreateDatabase();
  AddDatabase(db);
  SilentServer silent;
  ASSERT_NE(silent.Port(), 0);
  ASSERT_TRUE(silent.Listen());
  Open();
  Action("aDBCreate")->trigger();
  TcreateDBForm* dialog = window_->CreateDBDialog();
  ASSERT_TRUE(dialog->isVisible());
  dialog->findChild<QLineEdit*>("edServerAddress")->setText("127.0.0.1");
  dialog->findChild<QSpinBox*>("sbPort")->setValue(silent.Port());
  dialog->findChild<QLineEdit*>("edDBName")->setText("checked");
  dialog->findChild<QLineEdit*>("edUsername")->setText("someone");
  auto* edPassword = dialog->findChild<QLineEdit*>("edPassword");
  edPassword->setText("secret");
  // Ten times a key in the password field, then leaving it.
  for (int i = 0; i < 10; ++i) {
    QTest::keyClick(edPassword, Qt::Key_End);
    QMetaObject::invokeMethod(edPassword, "editingFinished");
  }
  EXPECT_EQ(dialog->RightsChecksStarted(), TcreateDBForm::kMaxRightsChecks) << "superseded checks started";
  EXPECT_TRUE(dialog->RightsCheckRunning());
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(5000)) << "checks hold the workers connects use";
  dialog->reject();

  // The checks still wait for the silent server; the connect goes past them.
  const int row = RowOf(db);
  Press(Servers(), row, scSelect);
  window_->WaitForConnects();
  EXPECT_EQ(window_->StatusCell(row), 5);
  EXPECT_TRUE(dialog->RightsCheckRunning()) << "the checks ended first: the connect may have waited for them";

  // The server goes: the newest check alone runs and answers.
  silent.Close();
  dialog->WaitForRightsCheck();
  EXPECT_FALSE(dialog->RightsCheckRunning());
  EXPECT_EQ(dialog->RightsChecksStarted(), TcreateDBForm::kMaxRightsChecks + 1);
  const QString memo = dialog->findChild<QPlainTextEdit*>("meDBCreateLog")->toPlainText();
  EXPECT_TRUE(memo.startsWith(T("Ошибка подключения к серверу 127.0.0.1: "))) << memo.toStdString();
}

// The pg_dump and psql processes of this program not yet reaped (a zombie counts).
std::vector<pid_t> ToolProcesses() {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    std::getline(in, line);
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && (comm == "pg_dump" || comm == "psql")) found.push_back(std::stoi(name));
  }
  return found;
}

// A database with some 16 MB of rows, reached through a pausing proxy, and the dialog's runs
// against it stalled in the middle of their data.
class StalledDumpTest : public StuckDatabaseTest {
 protected:
  // Longer than any close may take, so that a close that waits for the run shows.
  static constexpr auto kMaxPause = std::chrono::seconds(30);
  // What the close may take: the program's own waits (for the stopped run and for the users
  // cache's writes, kStopWaitMs each at most) and room for a loaded machine. A close that
  // waited for the stalled run would take kMaxPause.
  static constexpr auto kCloseBound =
      2 * std::chrono::milliseconds(TDatabaseWork::kStopWaitMs) + std::chrono::seconds(4);

  void SetUp() override {
    StuckDatabaseTest::SetUp();
    ASSERT_TRUE(WriteSetting("Tools", "PsqlPath", std::string(LODE_PG_BIN) + "/psql"));
    ASSERT_TRUE(WriteSetting("Tools", "PgDumpPath", std::string(LODE_PG_BIN) + "/pg_dump"));
    db_ = pgtest::CreateDatabase();
    pgtest::Exec(pgtest::SuperConnInfo(db_),
                 "CREATE TABLE filler (id int PRIMARY KEY, text text); INSERT INTO filler SELECT n, "
                 "repeat(md5(n::text), 32) FROM generate_series(1, 16000) n; INSERT INTO users (username) VALUES "
                 "('before_dump')");
    // The dump the restores read, made directly; the database then differs from it.
    const TConnectParams direct = AdminEntry(db_);
    dump_ = root_ / "source/geo.sql";
    std::filesystem::create_directories(dump_.parent_path());
    const TConResult dumped = TVKPGUtilsExecute::CreateDBDump(direct, "", dump_.string());
    ASSERT_TRUE(dumped.DoneSuccess) << dumped.EMessage;
    pgtest::Exec(pgtest::SuperConnInfo(db_),
                 "CREATE TABLE kept_after_dump (a int); INSERT INTO users (username) VALUES ('after_dump')");
    proxy_.emplace(direct.serverName, direct.serverPort, kMaxPause);
    ASSERT_NE(proxy_->Port(), 0);
    TConnectParams entry = direct;
    entry.serverName = "127.0.0.1";
    entry.serverPort = proxy_->Port();
    ASSERT_GT(store_->Insert(entry), 0);
  }
  void TearDown() override {
    window_.reset();
    proxy_.reset();
    StuckDatabaseTest::TearDown();
  }

  // The public tables, the users and the rows of filler.
  std::string State() {
    return *pgtest::Query(pgtest::SuperConnInfo(db_),
                          "SELECT (SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE "
                          "schemaname = 'public') || ' | ' || (SELECT string_agg(username, ',' ORDER BY username) "
                          "FROM users) || ' | ' || (SELECT count(*) FROM filler)")[0][0];
  }
  // The file's first bytes, enough to tell the earlier file from a dump.
  static std::string Head(const std::filesystem::path& file) {
    std::string head(64, '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    return head;
  }
  static std::vector<std::string> Files(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // What the program logged and showed about the runs, for a failure's message: a run that
  // ended early says why there.
  std::string RunReport() {
    return "\nthe activity log:\n" + LogLines().join('\n').toStdString() + "\nthe messages shown:\n" +
           prompter_.asked.join('\n').toStdString();
  }
  // The dialog's dump into file or restore from it, started through the window as the user
  // does and stalled once a few megabytes have passed; the one tool it runs.
  TfrmBackupRestore* StartStalled(bool dump, const std::filesystem::path& file, pid_t& tool) {
    Open();
    TfrmBackupRestore* dialog = window_->BackupRestoreDialog();
    if (dump)
      dialog->CreateDump(ConnectList[RowOf(db_)]);
    else
      dialog->RestoryDump(true, ConnectList[RowOf(db_)]);
    files_.path = Q(file.string());
    QTest::mouseClick(dialog->findChild<QToolButton*>("sbDumpPath"), Qt::LeftButton);
    proxy_->PauseAfter(4 << 20);
    QTest::mouseClick(dialog->findChild<QPushButton*>("sbExecute"), Qt::LeftButton);
    // A run that ends early closes the dialog: its reason is then in the log.
    EXPECT_TRUE(QTest::qWaitFor([&] { return proxy_->Paused() || !dialog->isVisible(); }, 20000))
        << "the run neither stalled nor ended" << RunReport();
    EXPECT_TRUE(proxy_->Paused()) << "the run never got so far" << RunReport();
    const std::vector<pid_t> tools = ToolProcesses();
    EXPECT_EQ(tools.size(), 1u);
    tool = tools.empty() ? 0 : tools[0];
    EXPECT_TRUE(dialog->isVisible());
    return dialog;
  }
  // Once the proxy forwards again, the server ends the stopped tool's session (a restore's
  // transaction rolled back) or lets a run that goes on finish.
  void ResumeAndLetTheSessionsEnd() {
    proxy_->Resume();
    EXPECT_TRUE(QTest::qWaitFor([&] { return Sessions(db_) == 0; }, 20000)) << "a tool's session stays";
  }

  std::string db_;
  std::filesystem::path dump_;
  std::optional<vkadmin::test::PausingProxy> proxy_;
};

// Closing during a dump or a restore that waits for a server asks whether to stop it; stopped,
// pg_dump or psql is killed at once and the program ends within its bound: no file at the
// chosen name (an earlier one as it was, no temporary beside it), the database as it was, and
// nothing changes once the server answers again.
TEST_F(StalledDumpTest, ClosingDuringAStalledDumpOrRestoreEndsItsToolAndChangesNothing) {
  enum class Close { kEscapeThenWindow, kWindow, kWindowEnded };
  struct Case {
    const char* what;
    bool dump;
    Close close;
    bool earlierFile;  // a dump's target exists before
  };
  const Case cases[] = {
      {"a dump, Escape on its dialog, then the window closed", true, Close::kEscapeThenWindow, true},
      {"a dump, the window closed", true, Close::kWindow, false},
      {"a dump, the window ended without a close", true, Close::kWindowEnded, true},
      {"a restore, Escape on its dialog, then the window closed", false, Close::kEscapeThenWindow, false},
      {"a restore, the window closed", false, Close::kWindow, false},
      {"a restore, the window ended without a close", false, Close::kWindowEnded, false},
  };
  const std::string before = State();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path folder = root_ / ("dumps" + std::to_string(++n));
    const std::filesystem::path file = c.dump ? folder / "geo.sql" : dump_;
    std::filesystem::create_directories(folder);
    if (c.earlierFile) std::ofstream(file) << "an earlier dump";
    const std::vector<std::string> files = Files(folder);
    prompter_.asked.clear();
    prompter_.answer = true;
    pid_t tool = 0;
    TfrmBackupRestore* dialog = StartStalled(c.dump, file, tool);
    ASSERT_GT(tool, 0);
    if (c.dump) {
      EXPECT_EQ(Files(folder).size(), files.size() + 1) << "pg_dump writes its temporary file";
    }
    const QString info = Q(ConnectList[RowOf(db_)].GetInfoString());
    const QString stopped = c.dump ? T("Создание файла дампа ") + Q(file.string()) + T(" прервано, файл не записан.")
                                   : T("Восстановление из файла дампа ") + Q(file.string()) +
                                         T(" прервано: psql остановлен до конца файла, база данных не изменена.");
    std::chrono::milliseconds took{0};
    if (c.close == Close::kEscapeThenWindow) {
      took += Timed([&] { QTest::keyClick(dialog, Qt::Key_Escape); });
      EXPECT_FALSE(dialog->isVisible());
      EXPECT_TRUE(window_->isVisible());
    }
    if (c.close != Close::kWindowEnded) {
      took += Timed([&] { EXPECT_TRUE(window_->close()); });
      EXPECT_TRUE(LogLines().contains(stopped)) << LogLines().join('\n').toStdString();
      const QString question = (c.dump ? T("Создание дампа базы данных «") : T("Восстановление базы данных «")) + info +
                               T("» ещё не завершено. Прервать его?");
      EXPECT_TRUE(prompter_.asked.contains("confirm: " + question)) << prompter_.asked.join('\n').toStdString();
      EXPECT_EQ(prompter_.asked.filter("error: ").join('\n').toStdString(), "") << "a stop asked for is no error";
    }
    took += Timed([&] { window_.reset(); });
    EXPECT_LT(took, kCloseBound);
    EXPECT_TRUE(ToolProcesses().empty()) << "the tool is left running";
    EXPECT_EQ(Files(folder), files);
    if (c.earlierFile) {
      EXPECT_EQ(Head(file), "an earlier dump");
    }
    ResumeAndLetTheSessionsEnd();
    EXPECT_EQ(Files(folder), files);
    EXPECT_EQ(State(), before);
  }
}

// The user who does not stop a stalled run keeps it: Escape, the dialog's close button and the
// window's close each ask and leave the dialog, the program and the tool as they were; once the
// server answers, the run ends as it would have, and the window then closes without asking.
TEST_F(StalledDumpTest, AStalledRunTheUserKeepsHoldsTheDialogAndTheProgramUntilItEnds) {
  for (const bool dump : {true, false}) {
    SCOPED_TRACE(dump ? "a dump" : "a restore");
    const std::filesystem::path file = dump ? root_ / "dumps/geo.sql" : dump_;
    std::filesystem::create_directories(file.parent_path());
    prompter_.asked.clear();
    prompter_.answer = true;
    pid_t tool = 0;
    TfrmBackupRestore* dialog = StartStalled(dump, file, tool);
    ASSERT_GT(tool, 0);
    prompter_.answer = false;
    prompter_.asked.clear();
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->close());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(window_->close());
    EXPECT_TRUE(window_->isVisible());
    EXPECT_EQ(prompter_.asked.size(), 3) << prompter_.asked.join('\n').toStdString();
    EXPECT_EQ(ToolProcesses(), std::vector<pid_t>{tool});

    prompter_.asked.clear();
    proxy_->Resume();
    dialog->WaitForRun();
    EXPECT_FALSE(dialog->isVisible());
    const QString done = dump ? T("information: Создание файла дампа ") + Q(file.string()) + T(" завершено. ")
                              : T("information: Восстановление из файла дампа ") + Q(file.string()) + T(" завершено. ");
    EXPECT_EQ(prompter_.asked, QStringList{done}) << RunReport();
    EXPECT_TRUE(ToolProcesses().empty());
    if (dump) {
      EXPECT_EQ(Files(file.parent_path()), std::vector<std::string>{"geo.sql"});
    } else {
      // The dump's content: the table and the user made after it are gone.
      EXPECT_EQ(*pgtest::Query(pgtest::SuperConnInfo(db_),
                               "SELECT (to_regclass('public.kept_after_dump') IS NULL) || ' ' || (SELECT "
                               "string_agg(username, ',' ORDER BY username) FROM users) || ' ' || (SELECT count(*) "
                               "FROM filler)")[0][0],
                "true before_dump 16000");
    }
    prompter_.asked.clear();
    EXPECT_TRUE(window_->close());
    EXPECT_TRUE(prompter_.asked.isEmpty()) << prompter_.asked.join('\n').toStdString();
    window_.reset();
  }
}

}  // namespace
}  // namespace vkadmin::ui
