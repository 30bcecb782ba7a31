// The schema update, the repair and dropping a database through the main window, offscreen,
// against the test cluster through the built "Wardlock.so".
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <optional>
#include <lode/schema_version.h>
#include <lode/test/pg.h>

#include "vkadmin/data_folder.h"
#include "vkadmin/test/fake_connector.h"
#include "vkadmin_ui/fix_db_form.h"
#include "vkadmin_ui/main_window.h"
#include "vkadmin_ui/settings_entry_store.h"
#include "vkadmin_ui/update_db_ver_form.h"
#include "window_test_support.h"

namespace vkadmin::ui {
namespace {

namespace pgtest = lode::test;

// Literals are UTF-8, so the Cyrillic expectations compare equal to the widgets' text.
QString T(const char* s) { return QString::fromUtf8(s); }
using test::Q;

// The entries kept in memory, handed out in insertion order.
class ListStore final : public EntryStore {
 public:
  // As the settings database's list: an entry already listed keeps its connection state.
  void LoadDBList(TConnectArray& list, const TEventWriteLogMsg&) override {
    // The list is rebuilt from rows, and any entry in the old list whose id is not among the rows
    // is dropped.
    TConnectArray filled;
    for (TConnectParams e : rows) {
      e.DB.reset();
      e.GridSelected = false;
      // Every entry starts disconnected, unselected and with status 2, and a matching old entry
      // then restores its connection, selection, grid row and PGUsers.
      e.Status = 2;
      for (TConnectParams& before : list) {
        if (before.id != e.id) continue;
        e.DB = std::move(before.DB);
        e.GridSelected = before.GridSelected;
        e.GridRow = before.GridRow;
        e.PGUsers = std::move(before.PGUsers);
      }
      filled.push_back(std::move(e));
    }
    list = std::move(filled);
  }
  // Ids start at 1 and increase with each insertion. Only the stored copy receives the id, not the
  // argument.
  int32_t Insert(const TConnectParams& entry) override {
    rows.push_back(entry);
    rows.back().id = ++lastId;
    return lastId;
  }
  bool Update(int32_t, const TConnectParams&) override { return true; }
  bool Delete(int32_t id) override {
    std::erase_if(rows, [id](const TConnectParams& r) { return r.id == id; });
    return true;
  }
  // The stored version lets tests check what the window saved after a migration.
  bool StoreVersion(int32_t id, int32_t version) override {
    for (TConnectParams& row : rows)
      if (row.id == id) row.DBVer = version;
    return true;
  }
  std::vector<TConnectParams> rows;
  int32_t lastId = 0;
};

// Returns the first column of the first row, or "<null>" when there is no row or the value is SQL
// NULL.
std::string One(const std::string& db, const std::string& sql) {
  const auto rows = pgtest::Query(pgtest::SuperConnInfo(db), sql);
  return rows.empty() || rows[0].empty() || !rows[0][0] ? std::string("<null>") : *rows[0][0];
}

bool DatabaseExists(const std::string& db) {
  // The name is pasted into the SQL as it is; the generated test names need no quoting.
  return One("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + db + "'") == "1";
}

class DatabaseWindowsTest : public ::testing::Test {
 protected:
  // Each test gets a private profile whose psql and pg_dump paths point at the test server's
  // binaries. ConnectList is global and is emptied so entries do not carry over from earlier
  // tests.
  void SetUp() override {
    root_ = test::MakePrivateProfile("vkadmin_dbw");
    ASSERT_FALSE(root_.empty());
    ASSERT_TRUE(WriteSetting("Tools", "PsqlPath", std::string(LODE_PG_BIN) + "/psql"));
    ASSERT_TRUE(WriteSetting("Tools", "PgDumpPath", std::string(LODE_PG_BIN) + "/pg_dump"));
    ConnectList.clear();
  }
  void TearDown() override {
    // The window goes first, because it still refers to ConnectList and to the profile folder
    // removed after it.
    window_.reset();
    ConnectList.clear();
    std::filesystem::remove_all(root_);
  }

  // Entries for the databases, in order, with the administration login.
  TfrmBase& OpenWith(const std::vector<std::string>& databases, EntryStore* store = nullptr,
                     const std::string& settingsPath = {}) {
    const pgtest::PgServer& server = pgtest::Server();
    // Entries go into the given store, or into store_ when none is given, before the window is
    // built. The wait for port checks lets every row settle its status before a test clicks.
    EntryStore& entries = store ? *store : store_;
    for (const std::string& db : databases) {
      TConnectParams e;
      e.serverName = server.host;
      e.serverPort = static_cast<uint16_t>(server.port);
      e.dbname = db;
      e.username = server.adminUser;
      e.password = server.adminPassword;
      entries.Insert(e);
    }
    MainWindowOptions options;
    options.store = &entries;
    options.settingsPath = settingsPath;
    window_ = std::make_unique<TfrmBase>(prompter_, files_, options);
    window_->show();
    window_->WaitForPortChecks();
    return *window_;
  }
  QTableWidget* Grid() { return window_->findChild<QTableWidget*>("sgDBList"); }
  void Click(int row, int column) {
    QTableWidget* grid = Grid();
    const QRect rect = grid->visualRect(grid->model()->index(row, column));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    // A click on the select column starts a connection, so the click waits for it to finish before
    // returning.
    if (column == scSelect) window_->WaitForConnects();
  }
  void Connect(int row) {
    Click(row, scSelect);
    // Status 5 is the connected state these tests expect; a failure prints the prompter's recorded
    // messages.
    ASSERT_EQ(window_->StatusCell(row), 5) << prompter_.asked.join("|").toStdString();
  }
  QAction* Action(const char* name) { return window_->findChild<QAction*>(name); }
  QStringList LogLines() {
    QStringList lines = window_->findChild<QPlainTextEdit*>("meActivityLog")->toPlainText().split('\n');
    // Each line keeps only the text after its first " - ", so tests compare messages without the
    // log's prefix.
    for (QString& l : lines) l = l.section(" - ", 1);
    return lines;
  }
  static QStringList Lines(QPlainTextEdit* memo) { return memo->toPlainText().split('\n'); }
  static QStringList Column(QTableWidget* grid, int column) {
    QStringList cells;
    for (int r = 0; r < grid->rowCount(); ++r) cells << grid->item(r, column)->text();
    return cells;
  }

  std::filesystem::path root_;
  test::RecordingPrompter prompter_;
  test::NoFiles files_;
  ListStore store_;
  std::unique_ptr<TfrmBase> window_;
};

TEST_F(DatabaseWindowsTest, TheUpdateDialogMigratesEverySelectedDatabase) {
  // One database needs migrating from 49 and one is already current; both are connected and
  // selected before the dialog opens.
  const std::string old = pgtest::DatabaseAtVersion(49);
  const std::string current = pgtest::CreateDatabase();
  const std::string current62 = std::to_string(lode::kSchemaVersion);
  TfrmBase& w = OpenWith({old, current});
  Connect(0);
  Connect(1);
  Click(0, scDBName);
  ASSERT_TRUE(Action("aDBStructUpdate")->isEnabled());
  Action("aDBStructUpdate")->trigger();
  window_->WaitForDatabaseWork();
  TfrmUpdateDBVer* dialog = w.UpdateDBVerDialog();
  ASSERT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle(), T("Обновление структуры базы данных"));
  EXPECT_EQ(dialog->minimumSize(), QSize(500, 400));
  auto* list = dialog->findChild<QTableWidget*>("sgUpdateList");
  const QString host = Q(pgtest::Server().host);
  const QString port = QString::number(pgtest::Server().port);
  EXPECT_EQ(Column(list, 0), (QStringList{host, host}));
  EXPECT_EQ(Column(list, 1), (QStringList{port, port}));
  EXPECT_EQ(Column(list, 2), (QStringList{Q(old), Q(current)}));
  EXPECT_EQ(Column(list, 3), (QStringList{"49", Q(current62)}));
  // The hidden fifth column holds each entry's position in the main window's list, 0 and 1 here.
  EXPECT_EQ(Column(list, 4), (QStringList{"0", "1"}));
  EXPECT_TRUE(list->isColumnHidden(4));
  auto* update = dialog->findChild<QPushButton*>("btnUpdate");
  ASSERT_TRUE(update->isEnabled());
  auto* protocol = dialog->findChild<QPlainTextEdit*>("meProtocol");
  auto* save = dialog->findChild<QAction*>("miProtocolSave");
  // Emitting the signal builds the menu's state, and the menu is hidden at once, so the save
  // action's enabled flag can be read without a menu left open.
  const auto popUp = [&] {
    emit protocol->customContextMenuRequested(QPoint(1, 1));
    dialog->findChild<QMenu*>("pmProtocol")->hide();
  };
  // "Сохранить" only with something to save.
  popUp();
  EXPECT_FALSE(save->isEnabled());

  QTest::mouseClick(update, Qt::LeftButton);
  // The click returns at once: the run is on a worker and the button is off meanwhile.
  EXPECT_FALSE(update->isEnabled());
  dialog->WaitForRun();

  const QStringList lines = Lines(protocol);
  SCOPED_TRACE(protocol->toPlainText().toStdString());
  EXPECT_EQ(lines.first(), T("Сервер: ") + host + ":" + port + T(" база данных: ") + Q(old));
  EXPECT_EQ(lines[1], T("[Этап 1]"));
  EXPECT_EQ(lines[2], T("Проверка цепочки обновлений структуры БД"));
  // Stage 2 runs once for each of the two databases, including the one that needs no change.
  EXPECT_EQ(lines.count(T("[Этап 2]")), 2);
  EXPECT_TRUE(lines.contains(T("Обновление структуры на версию 50...")));
  EXPECT_TRUE(lines.contains(T("Обновление структуры БД не требуется.")));
  EXPECT_TRUE(lines.contains(T("Сервер: ") + host + ":" + port + T(" база данных: ") + Q(current)));
  EXPECT_EQ(lines.last(), T("Выполнено. Можете закрыть окно."));
  EXPECT_EQ(Column(list, 3), (QStringList{Q(current62), Q(current62)}));
  EXPECT_EQ(dialog->dbInfo().DBVer, lode::kSchemaVersion);
  // The migrated database reports the current version and has the same schema outline as a freshly
  // created one.
  EXPECT_EQ(One(old, "SELECT max(vers) FROM versioninfo"), current62);
  EXPECT_EQ(pgtest::SchemaOutline(old), pgtest::SchemaOutline(current));
  // The indicator is hidden again; a migrated database keeps "Обновить" off until the next opening.
  EXPECT_FALSE(dialog->findChild<QProgressBar*>("pbBusy")->isVisible());
  EXPECT_FALSE(dialog->findChild<QLabel*>("lbWait")->isVisible());
  EXPECT_FALSE(update->isEnabled());

  const QStringList log = LogLines();
  for (const std::string& db : {old, current})
    EXPECT_TRUE(log.contains(T("База ") + Q(db) + "(" + host + T(") обновлена. Текущая версия: ") + Q(current62)))
        << db;
  EXPECT_TRUE(log.contains(T("Получение номеров баз данных для всех активных серверов в списке.")));
  EXPECT_TRUE(log.contains(T("Версия структуры БД: 49")));
  // The main window shows and keeps the version the database has now; both stay connected.
  EXPECT_EQ(Grid()->item(0, scVersionDB)->text(), Q(current62));
  EXPECT_EQ(store_.rows[0].DBVer, lode::kSchemaVersion);
  EXPECT_EQ(w.StatusCell(0), 5);
  EXPECT_EQ(w.StatusCell(1), 5);
  EXPECT_TRUE(prompter_.asked.isEmpty()) << prompter_.asked.join("|").toStdString();

  // The protocol's pop-up saves the memo, and opens a text file into it.
  popUp();
  ASSERT_TRUE(save->isEnabled());
  // This path is used for both the save and the open action below, so the memo is written to it
  // and read back from it.
  files_.path = Q((root_ / "protocol.txt").string());
  save->trigger();
  QFile saved(files_.path);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  const QString text = protocol->toPlainText();
  // The saved file holds exactly the memo's text, and reopening it restores that text into the
  // cleared memo.
  EXPECT_EQ(QString::fromUtf8(saved.readAll()), text);
  protocol->clear();
  dialog->findChild<QAction*>("miProtocolOpen")->trigger();
  EXPECT_EQ(protocol->toPlainText(), text);

  // Opened again, "Обновить" is on, over the same two databases.
  dialog->close();
  // Clicking the name cell focuses row 0 again before the action is triggered a second time.
  Click(0, scDBName);
  Action("aDBStructUpdate")->trigger();
  window_->WaitForDatabaseWork();
  EXPECT_TRUE(update->isEnabled());
  EXPECT_EQ(Column(list, 2), (QStringList{Q(old), Q(current)}));
  EXPECT_EQ(Column(list, 3), (QStringList{Q(current62), Q(current62)}));
}

// Every column of the update list is at least as wide as its header needs.
TEST_F(DatabaseWindowsTest, TheUpdateListShowsEveryHeaderWhole) {
  // One current database is enough, because the check concerns only the list's header widths.
  TfrmBase& w = OpenWith({pgtest::CreateDatabase()});
  Connect(0);
  Click(0, scDBName);
  Action("aDBStructUpdate")->trigger();
  window_->WaitForDatabaseWork();
  TfrmUpdateDBVer* dialog = w.UpdateDBVerDialog();
  ASSERT_TRUE(dialog->isVisible());
  auto* list = dialog->findChild<QTableWidget*>("sgUpdateList");
  const QHeaderView* header = list->horizontalHeader();
  int shown = 0;
  for (int c = 0; c < list->columnCount(); ++c) {
    if (list->isColumnHidden(c)) continue;
    ++shown;
    const QString text = list->horizontalHeaderItem(c)->text();
    // Each visible section must be at least as wide as the header's size hint and wider than its
    // text's advance in the list font.
    EXPECT_GE(header->sectionSize(c), header->sectionSizeHint(c)) << text.toStdString();
    EXPECT_GT(header->sectionSize(c), list->fontMetrics().horizontalAdvance(text)) << text.toStdString();
  }
  // Four columns are visible; the fifth, holding list positions, stays hidden.
  EXPECT_EQ(shown, 4);
  dialog->close();
}

TEST_F(DatabaseWindowsTest, AFailedStageEndsTheRunBeforeTheNextDatabase) {
  const QString host = Q(pgtest::Server().host);
  struct Case {
    const char* what;
    int version;  // the database's version before the setup
    std::string setup;
    int failedStage;
    QString message;  // the start of the failure's text
  };
  const Case cases[] = {
      {"below the base version", 49, "DELETE FROM versioninfo; INSERT INTO versioninfo (vers) VALUES (48)", 1,
       T("Возникла ошибка при проверке версии базы:  Версия базы: 48. Требуется: 49")},
      // The last step revokes rights on a view that is gone.
      {"a failing step", 61, "DROP VIEW vk_v_sequencename", 2,
       T("В процессе обновления схемы на сервере ") + host + T(" базы %1 возникла ошибка:")},
  };
  // Each case starts with a fresh window, store and prompter. The first database is broken by its
  // setup, and a second one at version 49 must come out untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window_.reset();
    ConnectList.clear();
    // A new store also resets lastId, so the ids start from 1 again.
    store_ = ListStore();
    prompter_.asked.clear();
    const std::string db = pgtest::DatabaseAtVersion(c.version);
    pgtest::Exec(pgtest::SuperConnInfo(db), c.setup);
    const std::string next = pgtest::DatabaseAtVersion(49);
    const std::string before = One(db, "SELECT max(vers) FROM versioninfo");
    TfrmBase& w = OpenWith({db, next});
    Connect(0);
    Connect(1);
    Click(0, scDBName);
    Action("aDBStructUpdate")->trigger();
    window_->WaitForDatabaseWork();
    TfrmUpdateDBVer* dialog = w.UpdateDBVerDialog();
    ASSERT_TRUE(dialog->isVisible());
    auto* update = dialog->findChild<QPushButton*>("btnUpdate");
    QSignalSpy ended(dialog, &TfrmUpdateDBVer::runEnded);
    QTest::mouseClick(update, Qt::LeftButton);
    dialog->WaitForRun();
    // A failed run still says it ended.
    EXPECT_EQ(ended.count(), 1);
    // A "%1" in the expected message is replaced by the database name, which is known only at run
    // time.
    const QString message = c.message.contains("%1") ? c.message.arg(Q(db)) : c.message;
    const QString protocol = dialog->findChild<QPlainTextEdit*>("meProtocol")->toPlainText();
    SCOPED_TRACE(protocol.toStdString());
    EXPECT_TRUE(protocol.contains(message));
    // The database after it is not touched.
    EXPECT_FALSE(protocol.contains(Q(next)));
    EXPECT_EQ(One(next, "SELECT max(vers) FROM versioninfo"), "49");
    EXPECT_EQ(One(db, "SELECT max(vers) FROM versioninfo"), before);
    EXPECT_FALSE(protocol.contains(T("Выполнено. Можете закрыть окно.")));
    if (c.failedStage == 2) {
      // Shown in a message box and logged once more by the dialog.
      ASSERT_EQ(prompter_.asked.size(), 1);
      // Recorded messages carry a kind prefix; "error: " is seven characters, which the mid(7)
      // below strips off before comparing with the dialog's stored message.
      EXPECT_TRUE(prompter_.asked[0].startsWith("error: " + message + "\r\npsql (exit status 3): "))
          << prompter_.asked[0].toStdString();
      EXPECT_EQ(dialog->dbInfo().EMessage, prompter_.asked[0].mid(7).toStdString());
      const QString head = T("В процессе обновления схемы на сервере ") + host + T(" базы ") + Q(db);
      int logged = 0;
      for (const QString& line : LogLines()) logged += line.startsWith(head) ? 1 : 0;
      // The same failure head appears twice in the activity log, as the preceding comment says.
      EXPECT_EQ(logged, 2);
    } else {
      EXPECT_TRUE(prompter_.asked.isEmpty());
      // A stage-1 failure never reaches stage 2 and asks nothing.
      EXPECT_FALSE(protocol.contains(T("[Этап 2]")));
    }
    // Nothing was migrated: another try is allowed.
    EXPECT_TRUE(update->isEnabled());
  }

  // A connection that cannot tell its version opens nothing and says nothing.
  window_.reset();
  ConnectList.clear();
  store_ = ListStore();
  prompter_.asked.clear();
  const std::string empty = pgtest::DatabaseAtVersion(49);
  // Emptying versioninfo leaves the connection with no version to report.
  pgtest::Exec(pgtest::SuperConnInfo(empty), "DELETE FROM versioninfo");
  TfrmBase& w = OpenWith({empty});
  Connect(0);
  Click(0, scDBName);
  Action("aDBStructUpdate")->trigger();
  window_->WaitForDatabaseWork();
  // The dialog stays hidden and no message is recorded.
  EXPECT_FALSE(w.UpdateDBVerDialog()->isVisible());
  EXPECT_TRUE(prompter_.asked.isEmpty());
}

// A connection whose rights cannot be read.
class NoRightsRead final : public vkadmin::test::FakeConnector {
 public:
  // Both readers of the current user report failure with a null user.
  int32_t GetCurrentUserInfo(std::shared_ptr<wardlock::IVKUserInfo>& user) override {
    user.reset();
    return 1;
  }
  int32_t LoadCurrentUserInfo(std::shared_ptr<wardlock::IVKUserInfo>& user) override {
    user.reset();
    return 1;
  }
};

// Three databases at version 49 get, after the window opens, a connection that cannot read rights,
// one with fullRights off, and a full one.
TEST_F(DatabaseWindowsTest, DatabasesWithoutRightsAreLeftOutAndTheOthersStillMatchTheirRows) {
  const std::string unread = pgtest::DatabaseAtVersion(49);
  const std::string limited = pgtest::DatabaseAtVersion(49);
  const std::string full = pgtest::DatabaseAtVersion(49);
  TfrmBase& w = OpenWith({unread, limited, full});
  // Connections in the states the real library cannot be driven into on demand.
  auto noRights = std::make_shared<vkadmin::test::FakeConnector>();
  noRights->fullRights = false;
  const std::vector<std::shared_ptr<wardlock::IVKConnectDB>> connections = {
      std::make_shared<NoRightsRead>(), noRights, std::make_shared<vkadmin::test::FakeConnector>()};
  // The window filled ConnectList with one entry per database, and each entry is given its fake
  // connection and marked selected and connected.
  ASSERT_EQ(ConnectList.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ConnectList[i].DB = connections[i];
    ConnectList[i].GridSelected = true;
    ConnectList[i].Status = 5;
  }
  TfrmUpdateDBVer* dialog = w.UpdateDBVerDialog();
  // Open is called directly, without going through the main window's action.
  dialog->Open();
  auto* list = dialog->findChild<QTableWidget*>("sgUpdateList");
  auto* protocol = dialog->findChild<QPlainTextEdit*>("meProtocol");
  // Only the fully privileged database is listed, and the hidden column still holds its position 2
  // in ConnectList even though it is the list's first row.
  EXPECT_EQ(Column(list, 2), QStringList{Q(full)});
  EXPECT_EQ(Column(list, 4), QStringList{"2"});
  // Only the entry whose rights could not be read is reported. The one with limited rights is left
  // out silently.
  EXPECT_EQ(Lines(protocol), QStringList{T("Ошибка получения прав доступа к ") + Q(ConnectList[0].GetInfoString())});

  QTest::mouseClick(dialog->findChild<QPushButton*>("btnUpdate"), Qt::LeftButton);
  dialog->WaitForRun();
  SCOPED_TRACE(protocol->toPlainText().toStdString());
  EXPECT_EQ(Lines(protocol).last(), T("Выполнено. Можете закрыть окно."));
  EXPECT_EQ(Column(list, 3), QStringList{QString::number(lode::kSchemaVersion)});
  // The real database behind the full entry is migrated, while the two left out stay at 49.
  EXPECT_EQ(One(full, "SELECT max(vers) FROM versioninfo"), std::to_string(lode::kSchemaVersion));
  for (const std::string& db : {unread, limited}) {
    EXPECT_EQ(One(db, "SELECT max(vers) FROM versioninfo"), "49") << db;
    EXPECT_FALSE(protocol->toPlainText().contains(Q(db))) << db;
  }
}

TEST_F(DatabaseWindowsTest, TheRepairDialogRunsTheTickedProceduresOnTheFocusedEntry) {
  // An engine data table whose identity sequence lags behind its rows.
  const std::string db = pgtest::CreateDatabase();
  // Rows 1 to 10 are inserted overriding the identity, so the sequence still lags behind them; the
  // repair should move it to 10.
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "CREATE TABLE public.geo_11_00001 (id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY);"
               "ALTER TABLE public.geo_11_00001 OWNER TO role_verkant;"
               "INSERT INTO public.geo_11_00001 (id) OVERRIDING SYSTEM VALUE SELECT generate_series(1, 10);");
  // The owner is recorded so that the show-only run can be shown to leave it unchanged.
  const std::string ownerBefore =
      One(db, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = current_database()");
  TfrmBase& w = OpenWith({db});
  Connect(0);
  Click(0, scDBName);
  ASSERT_TRUE(Action("aFixDB")->isEnabled());
  Action("aFixDB")->trigger();
  TfrmFixDB* dialog = w.FixDBDialog();
  ASSERT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle(), T("Исправление ошибок в базе данных"));
  auto* list = dialog->findChild<QListWidget*>("lbFix");
  auto* memo = dialog->findChild<QPlainTextEdit*>("meFixDBProtocol");
  auto* showOnly = dialog->findChild<QCheckBox*>("cbShowOnly");
  auto* selectAll = dialog->findChild<QPushButton*>("btnSelectAll");
  auto* fix = dialog->findChild<QPushButton*>("btnFix");
  // The list offers two procedures, sequences and owners, and both start unticked.
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(0)->text(), T("Последовательности"));
  EXPECT_EQ(list->item(1)->text(), T("Владельца базы данных и объектов (экспериментальное)"));
  EXPECT_EQ(showOnly->toolTip(), T("Показывает предварительно найденые ошибки в БД, без исправления "));
  const auto ticked = [&] {
    return QList<bool>{list->item(0)->checkState() == Qt::Checked, list->item(1)->checkState() == Qt::Checked};
  };
  EXPECT_EQ(ticked(), (QList<bool>{false, false}));

  // Nothing ticked: nothing runs.
  QTest::mouseClick(fix, Qt::LeftButton);
  // With nothing ticked, no run starts: the memo stays empty and the button stays enabled.
  dialog->WaitForRun();
  EXPECT_TRUE(memo->toPlainText().isEmpty());
  EXPECT_TRUE(fix->isEnabled());

  // "Выбрать все" gives every item the opposite of the first one's state.
  list->item(1)->setCheckState(Qt::Checked);
  QTest::mouseClick(selectAll, Qt::LeftButton);
  EXPECT_EQ(ticked(), (QList<bool>{true, true}));
  QTest::mouseClick(selectAll, Qt::LeftButton);
  EXPECT_EQ(ticked(), (QList<bool>{false, false}));

  // The owners in show-only mode change nothing; the sequences part runs as well.
  list->item(0)->setCheckState(Qt::Checked);
  list->item(1)->setCheckState(Qt::Checked);
  showOnly->setChecked(true);
  QTest::mouseClick(fix, Qt::LeftButton);
  // The button turns off as soon as the run starts and comes back when it ends.
  EXPECT_FALSE(fix->isEnabled());
  dialog->WaitForRun();
  QStringList lines = Lines(memo);
  SCOPED_TRACE(memo->toPlainText().toStdString());
  EXPECT_TRUE(lines.contains(T("Последовательности:")));
  EXPECT_TRUE(lines.contains(T("Тип объектов: Таблицы и Представления (кроме geo-таблиц) (на текущий момент) ")));
  // The last two protocol lines are the cleanup of the service procedures and the completion line.
  EXPECT_EQ(lines.mid(lines.size() - 2), (QStringList{T("Чистка служебных процедур"), T("Выполнено")}));
  EXPECT_FALSE(memo->toPlainText().contains(T(">Возникла ошибка")));
  EXPECT_EQ(One(db, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = current_database()"), ownerBefore);
  EXPECT_TRUE(fix->isEnabled());

  // Opened again: nothing ticked, the memo empty; the sequences alone, for real.
  Action("aFixDB")->trigger();
  EXPECT_EQ(ticked(), (QList<bool>{false, false}));
  EXPECT_TRUE(memo->toPlainText().isEmpty());
  showOnly->setChecked(false);
  list->item(0)->setCheckState(Qt::Checked);
  QTest::mouseClick(fix, Qt::LeftButton);
  dialog->WaitForRun();
  lines = Lines(memo);
  // With only sequences ticked and show-only off, the protocol lists the fixed table and the value
  // 10, then the row-order indexes and the cleanup.
  EXPECT_EQ(lines, (QStringList{T("Последовательности:"),
                                T("Таблица: geo_11_00001; установленное значение последовательности: 10"),
                                T("Исправлено: 1"), T("Индексы порядка строк:"), T("Создано: 0"),
                                T("Чистка служебных процедур"), T("Выполнено")}));
  // The next generated id is 11, which shows the sequence was set to 10.
  EXPECT_EQ(One(db, "INSERT INTO public.geo_11_00001 DEFAULT VALUES RETURNING id"), "11");
  // No routine whose name starts with vk_adm_ is left after the run.
  EXPECT_EQ(One(db, "SELECT count(*) FROM pg_proc WHERE proname LIKE 'vk\\_adm\\_%'"), "0");
}

TEST_F(DatabaseWindowsTest, ARepairThatCannotPrepareRunsNothingElse) {
  // A login that may not hand the service routines to postgres.
  const std::string db = pgtest::CreateDatabase();
  // The window starts with no entries, and the repair dialog is opened directly on an entry built
  // from the server's non-admin login.
  TfrmBase& w = OpenWith({});
  TConnectParams entry;
  entry.serverName = pgtest::Server().host;
  entry.serverPort = static_cast<uint16_t>(pgtest::Server().port);
  entry.dbname = db;
  entry.username = pgtest::Server().user;
  entry.password = pgtest::Server().password;
  TfrmFixDB* dialog = w.FixDBDialog();
  dialog->ShowForm(entry);
  auto* list = dialog->findChild<QListWidget*>("lbFix");
  QTest::mouseClick(dialog->findChild<QPushButton*>("btnSelectAll"), Qt::LeftButton);
  QTest::mouseClick(dialog->findChild<QPushButton*>("btnFix"), Qt::LeftButton);
  dialog->WaitForRun();
  const QStringList lines = Lines(dialog->findChild<QPlainTextEdit*>("meFixDBProtocol"));
  // Preparation fails with the FIX_SCRIPT_BEFORE error as the only protocol line. The ticks stay
  // as they were and nothing is asked.
  ASSERT_EQ(lines.size(), 1) << lines.join("\n").toStdString();
  EXPECT_TRUE(lines[0].startsWith(T(">Возникла ошибка: [FIX_SCRIPT_BEFORE] "))) << lines[0].toStdString();
  EXPECT_EQ(list->item(0)->checkState(), Qt::Checked);
  EXPECT_TRUE(prompter_.asked.isEmpty());
}

TEST_F(DatabaseWindowsTest, DroppingADatabaseAsksFirstAndRemovesItsEntry) {
  const std::string keep = pgtest::CreateDatabase();
  const std::string drop = pgtest::CreateDatabase();
  TfrmBase& w = OpenWith({keep, drop});
  Connect(1);
  Click(1, scDBName);
  ASSERT_TRUE(Action("aDBDelete")->isEnabled());
  // The question names the database being dropped, in quotes.
  const QString question = T("База данных «") + Q(drop) + T("» будет удалена безвозвратно. Продолжить?");

  // No: nothing happens.
  prompter_.answer = false;
  Action("aDBDelete")->trigger();
  w.WaitForDatabaseDrop();
  // Answering no leaves both the database and the stored entries in place.
  EXPECT_EQ(prompter_.asked, QStringList{"confirm: " + question});
  EXPECT_TRUE(DatabaseExists(drop));
  EXPECT_EQ(store_.rows.size(), 2u);

  // Yes: dropped on a worker, the entry gone from the settings and the list.
  prompter_.answer = true;
  prompter_.asked.clear();
  Action("aDBDelete")->trigger();
  // The action turns off while the drop runs on its worker.
  EXPECT_FALSE(Action("aDBDelete")->isEnabled());
  w.WaitForDatabaseDrop();
  EXPECT_EQ(prompter_.asked, QStringList{"confirm: " + question});
  EXPECT_FALSE(DatabaseExists(drop));
  EXPECT_TRUE(DatabaseExists(keep));
  ASSERT_EQ(store_.rows.size(), 1u);
  EXPECT_EQ(store_.rows[0].dbname, keep);
  ASSERT_EQ(Grid()->rowCount(), 1);
  EXPECT_EQ(Grid()->item(0, scDBName)->text(), Q(keep));
  // The entry is removed from the store, the grid and ConnectList together.
  EXPECT_EQ(ConnectList.size(), 1u);
  EXPECT_EQ(LogLines().last(), Q(drop) + T(" — база данных удалена"));

  // A database gone meanwhile: the failure is logged and the entry stays.
  w.WaitForPortChecks();
  Connect(0);
  Click(0, scDBName);
  // The database is dropped behind the window's back, and FORCE ends its open connections, the
  // window's own included.
  pgtest::Exec(pgtest::SuperConnInfo("postgres"), "DROP DATABASE \"" + keep + "\" WITH (FORCE)");
  Action("aDBDelete")->trigger();
  w.WaitForDatabaseDrop();
  const QString failure = T("Ошибка удаления базы данных ") + Q(keep) + T(" PG : ");
  EXPECT_TRUE(LogLines().last().startsWith(failure)) << LogLines().last().toStdString();
  // A failed drop is logged and leaves the entry in the store and the grid.
  EXPECT_EQ(store_.rows.size(), 1u);
  EXPECT_EQ(Grid()->rowCount(), 1);
}

// The text of today's activity-log file.
std::string ActivityLogText() {
  std::string text;
  // Every file in the logs folder is concatenated; the caller empties the folder first, so only
  // the current case's file is read.
  for (const auto& f : std::filesystem::directory_iterator(GetLogsFolder())) {
    std::ifstream in(f.path(), std::ios::binary);
    text += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return text;
}

TEST_F(DatabaseWindowsTest, ClosingTheWindowLetsARunningJobEndAndRecordsItsOutcome) {
  const QString host = Q(pgtest::Server().host);
  const std::string current = std::to_string(lode::kSchemaVersion);
  struct Case {
    const char* what;
    const char* action;
  };
  // One case migrates and one drops. Each uses a settings store at its own path and a fresh logs
  // folder.
  for (const Case c : {Case{"a migration", "aDBStructUpdate"}, Case{"a drop", "aDBDelete"}}) {
    SCOPED_TRACE(c.what);
    window_.reset();
    ConnectList.clear();
    std::filesystem::remove_all(GetLogsFolder());
    const std::string settingsPath = (root_ / (std::string(c.action) + ".db")).string();
    SettingsEntryStore settings(settingsPath);
    const std::string db = pgtest::DatabaseAtVersion(49);
    TfrmBase& w = OpenWith({db}, &settings, settingsPath);
    Connect(0);
    Click(0, scDBName);
    ASSERT_TRUE(Action(c.action)->isEnabled());
    Action(c.action)->trigger();
    window_->WaitForDatabaseWork();  // the update's check of the version
    // Only the migration opens a dialog, whose update button starts the job; the drop starts as
    // soon as it is triggered.
    if (TfrmUpdateDBVer* dialog = w.UpdateDBVerDialog(); dialog->isVisible())
      QTest::mouseClick(dialog->findChild<QPushButton*>("btnUpdate"), Qt::LeftButton);
    // Closed at once, with the job still going.
    w.close();

    // A fresh store over the same file, read after close returns, shows the outcome the job saved.
    TConnectArray stored;
    SettingsEntryStore(settingsPath).LoadDBList(stored, nullptr);
    const std::string log = ActivityLogText();
    SCOPED_TRACE(log);
    EXPECT_NE(log.find("Завершение работы приложения."), std::string::npos);
    // The drop removes both the database and its stored entry; the migration stores the current
    // version. Each logs its own line.
    if (std::string(c.action) == "aDBDelete") {
      EXPECT_FALSE(DatabaseExists(db));
      EXPECT_TRUE(stored.empty());
      EXPECT_NE(log.find(db + " — база данных удалена"), std::string::npos);
    } else {
      EXPECT_EQ(One(db, "SELECT max(vers) FROM versioninfo"), current);
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0].DBVer, lode::kSchemaVersion);
      EXPECT_NE(log.find("База " + db + "(" + host.toStdString() + ") обновлена. Текущая версия: " + current),
                std::string::npos);
    }
    // The window goes before the store it reads.
    window_.reset();
  }
}

// Points the temporary folder elsewhere while alive: a run folder for the tools' scripts then
// cannot be made, and the workers that need one throw.
class MissingTempFolder {
 public:
  explicit MissingTempFolder(const std::filesystem::path& missing) {
    // The previous value is saved so the destructor can restore it, or remove the variable if it
    // was unset.
    if (const char* now = std::getenv("TMPDIR")) before_ = now;
    // temp_directory_path on POSIX reads TMPDIR, so it now names a folder that does not exist.
    setenv("TMPDIR", missing.c_str(), 1);
  }
  ~MissingTempFolder() {
    if (before_) {
      setenv("TMPDIR", before_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> before_;
};

TEST_F(DatabaseWindowsTest, AJobThatThrowsEndsAsAFailureAndGivesTheControlsBack) {
  // The database at version 61 still has a stage-2 step, and stage 2 runs psql, so the missing
  // temporary folder makes that stage throw.
  const std::string db = pgtest::DatabaseAtVersion(61);
  TfrmBase& w = OpenWith({db});
  Connect(0);
  Click(0, scDBName);
  const std::filesystem::path missing = root_ / "no such folder";

  // The migration's second stage runs psql; the failure carries the exception's text.
  Action("aDBStructUpdate")->trigger();
  window_->WaitForDatabaseWork();
  TfrmUpdateDBVer* dialog = w.UpdateDBVerDialog();
  ASSERT_TRUE(dialog->isVisible());
  auto* update = dialog->findChild<QPushButton*>("btnUpdate");
  {
    MissingTempFolder away(missing);
    QTest::mouseClick(update, Qt::LeftButton);
    dialog->WaitForRun();
  }
  const QString protocol = dialog->findChild<QPlainTextEdit*>("meProtocol")->toPlainText();
  SCOPED_TRACE(protocol.toStdString());
  EXPECT_TRUE(protocol.contains(T("[Этап 2]")));
  // After the exception, the button is back on and the busy indicator and label are hidden.
  EXPECT_TRUE(update->isEnabled());
  EXPECT_FALSE(dialog->findChild<QProgressBar*>("pbBusy")->isVisible());
  EXPECT_FALSE(dialog->findChild<QLabel*>("lbWait")->isVisible());
  ASSERT_EQ(prompter_.asked.size(), 1);
  // The single error message names temp_directory_path, and the same text without its "error: "
  // prefix is logged. The version stays at 61.
  EXPECT_TRUE(prompter_.asked[0].contains("temp_directory_path")) << prompter_.asked[0].toStdString();
  EXPECT_TRUE(LogLines().contains(prompter_.asked[0].mid(7)));
  EXPECT_EQ(One(db, "SELECT max(vers) FROM versioninfo"), "61");
  dialog->close();

  // The drop's psql takes its password in memory and needs no temporary folder: it drops.
  prompter_.asked.clear();
  {
    MissingTempFolder away(missing);
    Action("aDBDelete")->trigger();
    w.WaitForDatabaseDrop();
  }
  // The drop succeeds even with the temporary folder missing and logs its usual line.
  EXPECT_NE(LogLines().join('\n').indexOf(Q(db + " — база данных удалена")), -1) << LogLines().join('\n').toStdString();
  EXPECT_FALSE(DatabaseExists(db));
  // No override cursor is left behind, and the dropped entry leaves the grid empty.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(Grid()->rowCount(), 0);
}

}  // namespace
}  // namespace vkadmin::ui
