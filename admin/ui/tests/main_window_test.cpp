// The main window, its server list and the entry dialog, offscreen, against the test
// cluster through the built "Wardlock.so".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateEdit>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSet>
#include <QSpinBox>
#include <QSplitter>
#include <QSplitterHandle>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <lode/dynlib.h>
#include <lode/schema_version.h>
#include <lode/test/pg.h>
#include <sstream>
#include <thread>

#include "lode/db/db.h"
#include "vkadmin/data_folder.h"
#include "vkadmin/example_users.h"
#include "vkadmin/settings_db.h"
#include "vkadmin_ui/about_form.h"
#include "vkadmin_ui/backup_restore_form.h"
#include "vkadmin_ui/create_db_form.h"
#include "vkadmin_ui/entry_form.h"
#include "vkadmin_ui/example_passwords_form.h"
#include "vkadmin_ui/main_window.h"
#include "vkadmin_ui/settings_entry_store.h"
#include "vkadmin_ui/test_speed_form.h"
#include "vkadmin_ui/clear_backup_form.h"
#include "vkadmin_ui/journal_form.h"
#include "vkadmin_ui/protocol_form.h"
#include "vkadmin_ui/sessions_forms.h"
#include "vkadmin_ui/user_form.h"
#include "window_test_support.h"

namespace vkadmin::ui {
namespace {

namespace pgtest = lode::test;

// Turns a UTF-8 literal into a QString. Every Russian text the tests compare against widget texts,
// log lines and prompts goes through here, so it matches the window's own strings character for
// character.
QString T(const char* s) { return QString::fromUtf8(s); }

using test::NoFiles;
using test::RecordingPrompter;

// The entries kept in memory, handed out in insertion order as the settings database does.
class MemoryStore final : public EntryStore {
 public:
  // Rebuilds the caller's list from rows in stored order. Only the connection fields and DBVer are
  // copied, so GridSelected, DB and the rest keep their defaults. Every entry comes back with
  // Status 2, whatever the row held. The log callback is never called.
  void LoadDBList(TConnectArray& list, const TEventWriteLogMsg&) override {
    list.clear();
    for (const TConnectParams& row : rows) {
      TConnectParams e;
      e.id = row.id;
      e.serverName = row.serverName;
      e.serverPort = row.serverPort;
      e.dbname = row.dbname;
      e.username = row.username;
      e.password = row.password;
      e.DBVer = row.DBVer;
      e.Status = 2;
      list.push_back(e);
    }
  }
  // Ids come from a counter that only grows. If lastId is 3, the next insert gets 4 and a later
  // one 5. Ids are never reused after a Delete. DBVer is not copied, so a new row keeps its
  // default version until StoreVersion sets it.
  int32_t Insert(const TConnectParams& entry) override {
    TConnectParams row;
    row.id = ++lastId;
    row.serverName = entry.serverName;
    row.serverPort = entry.serverPort;
    row.dbname = entry.dbname;
    row.username = entry.username;
    row.password = entry.password;
    rows.push_back(row);
    ++writes;
    return row.id;
  }
  // Counts a write before it looks up the id, so an update of an unknown id still raises writes
  // and returns false. Only the five connection fields change; id and DBVer stay as they were.
  bool Update(int32_t id, const TConnectParams& entry) override {
    ++writes;
    for (TConnectParams& row : rows) {
      if (row.id != id) continue;
      row.serverName = entry.serverName;
      row.serverPort = entry.serverPort;
      row.dbname = entry.dbname;
      row.username = entry.username;
      row.password = entry.password;
      return true;
    }
    return false;
  }
  // Counts a write and returns true even when no row has the id: erase_if simply removes nothing.
  bool Delete(int32_t id) override {
    ++writes;
    std::erase_if(rows, [id](const TConnectParams& r) { return r.id == id; });
    return true;
  }
  // Changes only DBVer and leaves writes alone, so a connection storing its version does not count
  // as an edit. It returns true even when no row matches.
  bool StoreVersion(int32_t id, int32_t version) override {
    for (TConnectParams& row : rows)
      if (row.id == id) row.DBVer = version;
    return true;
  }
  // Public so tests can seed the list directly; a test that seeds ids by hand also sets lastId so
  // inserted rows don't reuse them.
  std::vector<TConnectParams> rows;
  // The highest id handed out so far; the next Insert uses lastId + 1.
  int32_t lastId = 0;
  // Number of Insert, Update and Delete calls. A test compares it before and after an unchanged
  // edit to show that nothing was written.
  int writes = 0;
};

// A loopback port that refuses connections: bound, never listening.
class ClosedPort {
 public:
  // Binding to port 0 lets the kernel choose a free loopback port, and getsockname reads back
  // which one. Because listen is never called, a connection to that port is refused. Because the
  // socket stays bound until the destructor, no other socket can take the port while the object
  // lives. Return values are not checked.
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  // Closing the socket frees the port, so a ClosedPort must outlive every entry that points at it.
  ~ClosedPort() { close(fd_); }
  uint16_t port = 0;

 private:
  int fd_ = -1;
};

// Each test gets a private profile folder, a prompter that records questions, a file chooser that
// returns a set path, and an in-memory entry store. The window itself is made only when the test
// calls Open.
class WindowTest : public ::testing::Test {
 protected:
  // ConnectList is a global the window fills and the tests read, so it is cleared here; otherwise
  // entries left by an earlier test would shift every row index.
  void SetUp() override {
    root_ = test::MakePrivateProfile("vkadmin_ui");
    ASSERT_FALSE(root_.empty());
    ConnectList.clear();
  }
  // Order matters. The window goes first because it holds a pointer to the store and the settings
  // database. The settings store goes after it. Only then are the global list and the profile
  // folder wiped.
  void TearDown() override {
    window_.reset();
    settings_.reset();
    ConnectList.clear();
    std::filesystem::remove_all(root_);
  }

  // Builds an entry for the test cluster: its host and port, its administration login, the given
  // password, and the database FreshDatabase returns. The id is left at its default, and callers
  // set it when they seed a store.
  TConnectParams ClusterEntry(const std::string& password) {
    const pgtest::PgServer& server = pgtest::Server();
    TConnectParams e;
    e.serverName = server.host;
    e.serverPort = static_cast<uint16_t>(server.port);
    e.dbname = pgtest::FreshDatabase();
    e.username = server.adminUser;
    e.password = password;
    return e;
  }

  // Without a store in the options, the window uses the fixture's MemoryStore. make_unique builds
  // the new window before the old one in window_ is destroyed, so tests that need a clean start
  // reset window_ first.
  TfrmBase& Open(MainWindowOptions options = {}) {
    if (!options.store) options.store = &store_;
    window_ = std::make_unique<TfrmBase>(prompter_, files_, options);
    window_->show();
    return *window_;
  }
  // The window over a settings database of two entries, each a fresh database of the cluster
  // with the administration login (ConnectList[0] and [1]), its port checks done.
  TfrmBase& OpenOverTwoDatabases() {
    // The settings file lives in the test's profile and is deleted with it at TearDown.
    const std::string path = (root_ / "Settings.db").string();
    // Kept in a member rather than a local because the window keeps using it after this function
    // returns; TearDown destroys the window before it.
    settings_.emplace(path);
    // Each entry points at its own newly created database, so the two rows differ only in their
    // database name.
    for (int i = 0; i < 2; ++i) {
      TConnectParams entry = ClusterEntry(pgtest::Server().adminPassword);
      entry.dbname = pgtest::CreateDatabase();
      // A positive id shows the settings database accepted the row.
      EXPECT_GT(settings_->Insert(entry), 0);
    }
    MainWindowOptions options;
    options.store = &*settings_;
    options.settingsPath = path;
    TfrmBase& w = Open(options);
    // Waiting here means every row already shows its port status before the test clicks it.
    w.WaitForPortChecks();
    return w;
  }
  // Looks the grid up by object name, so this needs an open window.
  QTableWidget* Grid() { return window_->findChild<QTableWidget*>("sgDBList"); }
  // Every shown line starts with a timestamp and " - ". section(" - ", 1) keeps everything after
  // the first separator, including any later " - " in the text. A line with no separator becomes
  // empty.
  QStringList LogLines() {
    QStringList lines = window_->findChild<QPlainTextEdit*>("meActivityLog")->toPlainText().split('\n');
    for (QString& l : lines) l = l.section(" - ", 1);
    return lines;
  }
  // Clicks the middle of the cell's rectangle as laid out now, so it follows any column width. The
  // modifiers let tests mark rows with Ctrl and Shift.
  void Click(int row, int column, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTableWidget* grid = Grid();
    const QRect rect = grid->visualRect(grid->model()->index(row, column));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, mods, rect.center());
    // A connect the click starts runs on a worker: its outcome is applied before the test looks.
    if (column == scSelect) window_->WaitForConnects();
  }
  // Returns null for an unknown object name; tests that dereference at once rely on the name
  // existing.
  QAction* Action(const char* name) { return window_->findChild<QAction*>(name); }
  // The entries a settings database holds, as a new start of the program reads them.
  static TConnectArray StoredEntries(const std::string& path) {
    // A new SettingsEntryStore over the same file reads the rows as a fresh start of the program
    // would. No log callback is passed.
    TConnectArray list;
    SettingsEntryStore(path).LoadDBList(list, nullptr);
    return list;
  }
  // Reads the whole file as raw bytes. A missing file gives an empty string.
  static std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path root_;
  // Keeps each question the window asks, prefixed with its kind, in asked. Confirmations get the
  // answer the test sets.
  RecordingPrompter prompter_;
  // Stands in for the file chooser: tests set path to the file it returns, and read asked for the
  // chooser's title and filter.
  NoFiles files_;
  // The default entry store, used by Open whenever the options name none.
  MemoryStore store_;
  std::optional<SettingsEntryStore> settings_;  // OpenOverTwoDatabases's; outlives the window
  // Destroyed first in TearDown, before the stores it points to.
  std::unique_ptr<TfrmBase> window_;
};

// Covers the window's start: caption, log, menus and actions, the splitter, the About dialog and
// the log file of the run.
TEST_F(WindowTest, StartCaptionMenusAndTheLogFileOfTheRun) {
  TfrmBase& w = Open();
  // The file version must be four dot-separated numbers, since the caption and the About dialog
  // both embed it.
  EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d+\\.\\d+\\.\\d+$").match(w.fileVersion()).hasMatch())
      << w.fileVersion().toStdString();
  EXPECT_EQ(w.windowTitle(), T("VKAdmin Администратор | ") + w.fileVersion() + " x64");
  EXPECT_EQ(LogLines().first(), T("Приложение запущено."));
  EXPECT_TRUE(w.menuBar()->isEnabled());
  // The first size and the minimum size are fixed values the window sets at start.
  EXPECT_EQ(w.size(), QSize(842, 685));
  EXPECT_EQ(w.minimumSize(), QSize(660, 400));

  // One row per menu action: its object name, its text, its shortcut (empty when it has none) and
  // whether it starts enabled.
  struct ActionCase {
    const char* name;
    const char* text;
    QKeySequence shortcut;
    bool enabled;
  };
  // Edit, remove and every database action start disabled because no row exists yet; add, refresh,
  // create and the help actions start enabled.
  const ActionCase actions[] = {
      {"aDBServerAdd", "Добавить запись", {}, true},
      // The list is empty: nothing to edit or remove.
      {"aDBServerEdit", "Редактировать запись", {}, false},
      {"aDBListRefresh", "Обновить список серверов", {}, true},
      {"aDBServerRemove", "Удалить запись", {}, false},
      {"aDBCreate", "Создать", QKeySequence(Qt::CTRL | Qt::Key_N), true},
      {"aDBStructUpdate", "Обновление структуры", {}, false},
      {"aDBCreateVKRights", "Создание прав", {}, false},
      {"aFixDB", "Исправление ошибок БД", {}, false},
      {"aDBServerDisconnect", "Отключиться от базы данных", {}, false},
      {"aDBCreateDump", "Создание дампа базы данных", {}, false},
      {"aDBRestoreDump", "Восстановление базы данных из файла", {}, false},
      {"aDBDelete", "Удалить базу данных", {}, false},
      {"aAbout", "О программе", {}, true},
      {"aF1", "Справка", QKeySequence(Qt::Key_F1), true},
  };
  // SCOPED_TRACE tags each failure with the action's name. ASSERT_NE stops the test at the first
  // missing action instead of dereferencing null.
  for (const ActionCase& c : actions) {
    SCOPED_TRACE(c.name);
    QAction* a = Action(c.name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(), T(c.text));
    EXPECT_EQ(a->shortcut(), c.shortcut);
    EXPECT_EQ(a->isEnabled(), c.enabled);
  }
  // The reports stay disabled until a connection; the menu bar names its five menus.
  for (const char* name : {"miProtocol", "miJournal", "miActiveUsers"}) EXPECT_FALSE(Action(name)->isEnabled());
  // Collects the menu titles in their bar order; the comparison checks both the texts and the
  // order.
  QStringList menus;
  for (QAction* a : w.menuBar()->actions()) menus << a->text();
  EXPECT_EQ(menus, (QStringList{T("Сервера баз данных"), T("База данных"), T("Пользователи"), T("Журналы/отчёты"),
                                T("Справка")}));
  // Double-clicking the lower splitter gives the log its first height back.
  auto* splitter = w.findChild<QSplitter*>("splitterTop");
  // Gives the third pane a height other than its first one. The ASSERT makes sure the double-click
  // really has something to restore.
  splitter->setSizes({180, 200, 250});
  ASSERT_NE(splitter->sizes()[2], 72);
  // handle(2) is the handle between the second and third panes. Double-clicking it must set the
  // third pane's height back to 72.
  QTest::mouseDClick(splitter->handle(2), Qt::LeftButton);
  EXPECT_EQ(splitter->sizes()[2], 72);

  // The About dialog shows the same file version, after a fixed prefix.
  Action("aAbout")->trigger();
  ASSERT_TRUE(w.AboutWindow()->isVisible());
  EXPECT_EQ(w.AboutWindow()->windowTitle(), T("О программе"));
  EXPECT_EQ(w.AboutWindow()->findChild<QLabel*>("lbVersion")->text(), T("Версия: ver. ") + w.fileVersion());
  // Closing the dialog before the grab keeps it out of the picture.
  w.AboutWindow()->accept();
  // The picture is saved into the profile folder, which TearDown removes. A corner pixel must
  // differ from one near the bottom middle, showing the window is not painted as one flat colour.
  const QImage picture = w.grab().toImage();
  picture.save(QString::fromStdString((root_ / "main.png").string()));
  EXPECT_NE(picture.pixel(5, 5), picture.pixel(picture.width() / 2, picture.height() - 40));

  // Closing writes the closing line to the file. Then every file in the logs folder is read and
  // joined, and each file's name must start with "VKAdmin-".
  w.close();
  const std::string logs = GetLogsFolder();
  std::string text;
  for (const auto& f : std::filesystem::directory_iterator(logs)) {
    std::ifstream in(f.path());
    std::stringstream s;
    s << in.rdbuf();
    text += s.str();
    EXPECT_EQ(f.path().filename().string().rfind("VKAdmin-", 0), 0u);
  }
  // The run's first line and its closing line must both be in the file.
  EXPECT_NE(text.find("Приложение запущено."), std::string::npos);
  EXPECT_NE(text.find("Завершение работы приложения."), std::string::npos);
}

// The window's log reaches the day's file line by line as it is shown, with no close. A file
// that refuses its lines (a full disk: the file is /dev/full) stops nothing: the window says so
// once, and the lines follow into the file once it takes them again. The close writes its own
// line and the separator only: every line is in the file once.
TEST_F(WindowTest, TheLogFileFollowsTheWindowsLogLineByLine) {
  // Shows the day's log file growing line by line while the window is open, surviving a disk that
  // refuses writes, and ending with a single closing line and separator.
  TfrmBase& w = Open();
  // The domain's lines arrive later than the start lines; waiting for them first means the file
  // and the window hold the same lines when compared.
  w.WaitForDomainInformation();
  // The window's lines, and the file's, each line ended by a line feed.
  const auto shown = [&] {
    return (window_->findChild<QPlainTextEdit*>("meActivityLog")->toPlainText() + "\n").toStdString();
  };
  // Only one run has logged into this profile, so exactly one file, the day's, must exist.
  std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(GetLogsFolder()), {});
  ASSERT_EQ(files.size(), 1u);
  const std::filesystem::path file = files[0];
  // The file starts with a UTF-8 BOM and ends its lines with CRLF. Dropping the first three bytes
  // and turning CRLF into LF makes it comparable with the shown text. For example, BOM +
  // "a\r\nb\r\n" becomes "a\nb\n", matching "a\nb" plus the added "\n".
  const auto written = [&] {
    const std::string text = FileText(file.string());
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
    return QString::fromStdString(text.substr(3)).replace("\r\n", "\n").toStdString();
  };
  // The file already holds every shown line before any new line is added.
  EXPECT_EQ(written(), shown());
  w.AddLogEntry("строка журнала");
  // A newly added line reaches the file at once, without waiting for the window to close.
  EXPECT_EQ(written(), shown());

  std::filesystem::remove(file);
  // A symlink to /dev/full makes every write to the log path fail for lack of space, while opening
  // the file still succeeds.
  std::filesystem::create_symlink("/dev/full", file);
  // The length of the shown text so far. Everything after it is what the file must hold once it
  // takes lines again.
  const size_t refusedFrom = shown().size();
  // The index in LogLines of the first line that will be refused.
  const qsizetype refusedLine = LogLines().size();
  w.AddLogEntry("на полный диск");
  w.AddLogEntry("ещё одна");
  const QString failure = T("[Except] Журнал действий не записан в файл: ") + test::Q(file.string()) + ": ";
  // Two lines are refused, yet the failure is shown only once.
  EXPECT_EQ(LogLines().filter(failure).size(), 1) << LogLines().join('\n').toStdString();
  // The failure line comes right after the first refused line, before "ещё одна".
  EXPECT_TRUE(LogLines()[refusedLine + 1].startsWith(failure)) << LogLines().join('\n').toStdString();
  // Removing the symlink lets the next write create a real file again.
  std::filesystem::remove(file);
  w.AddLogEntry("диск свободен");
  // The new file holds the refused lines, the failure line and the new one, in the order shown,
  // and nothing logged before the refusal.
  EXPECT_EQ(written(), shown().substr(refusedFrom));

  // Closing adds the closing line to the window.
  w.close();
  EXPECT_EQ(LogLines().last(), T("Завершение работы приложения."));
  // The closing line reaches the file once, followed only by a line of 72 underscores and CRLF; no
  // earlier line is written a second time.
  EXPECT_EQ(written(), shown().substr(refusedFrom) + std::string(72, '_') + "\r\n");
}

// The program folder is an empty directory, so the required Wardlock.so is not found there.
TEST_F(WindowTest, AMissingDirectoryLibraryDisablesTheMenusAndBothPanels) {
  const std::string folder = (root_ / "elsewhere").string() + "/";
  std::filesystem::create_directories(folder);
  MainWindowOptions options;
  options.programFolder = folder;
  TfrmBase& w = Open(options);
  // Without the library, the whole menu bar and both panels are disabled, and a warning naming the
  // file is logged.
  EXPECT_FALSE(w.menuBar()->isEnabled());
  EXPECT_FALSE(w.findChild<QWidget*>("pnlDataBase")->isEnabled());
  EXPECT_FALSE(w.findChild<QWidget*>("plVKUsers")->isEnabled());
  EXPECT_TRUE(LogLines().contains(T("[Except] [Warning] Wardlock.so — отсутствует обязательный файл")));
}

// Covers port checks, connecting from the check box, the speed test, keeping a connection across
// list refreshes and row removals, and both ways of disconnecting.
TEST_F(WindowTest, PortChecksConnectionsAndDisconnections) {
  ClosedPort closed;
  // The three entries point at the same database: one reachable with the right password, one at
  // the closed port, and one with a wrong password.
  TConnectParams good = ClusterEntry(pgtest::Server().adminPassword);
  good.id = 1;
  TConnectParams down = good;
  down.id = 2;
  down.serverPort = closed.port;
  TConnectParams wrong = good;
  wrong.id = 3;
  wrong.password = "not the password";
  // lastId matches the highest seeded id so later inserts cannot reuse an id.
  store_.rows = {good, down, wrong};
  store_.lastId = 3;
  TfrmBase& w = Open();
  QTableWidget* grid = Grid();
  ASSERT_EQ(grid->rowCount(), 3);
  // Right after the fill every unconnected row shows 0.
  for (int r = 0; r < 3; ++r) EXPECT_EQ(w.StatusCell(r), 0);
  // After the checks, only the row at the closed port shows 1. The wrong password still shows 0
  // because a port check never logs in. checkerCount 0 means no checker is left running.
  w.WaitForPortChecks();
  EXPECT_EQ(w.StatusCell(0), 0);
  EXPECT_EQ(w.StatusCell(1), 1);
  EXPECT_EQ(w.StatusCell(2), 0);
  EXPECT_EQ(w.checkerCount(), 0);

  // A closed server's check box does nothing.
  Click(1, scSelect);
  // Clicking the unreachable row changes nothing: it is not selected and no question is asked.
  EXPECT_EQ(w.StatusCell(1), 1);
  EXPECT_FALSE(ConnectList[1].GridSelected);
  EXPECT_TRUE(prompter_.asked.isEmpty());

  // A failed connection shows the library's text and 1.
  Click(2, scSelect);
  EXPECT_EQ(w.StatusCell(2), 1);
  ASSERT_EQ(prompter_.asked.size(), 1);
  // The prompt is an error carrying the library's message, and it must not echo the password that
  // was tried.
  EXPECT_TRUE(prompter_.asked[0].startsWith("error: ")) << prompter_.asked[0].toStdString();
  EXPECT_FALSE(prompter_.asked[0].contains("not the password"));

  // A successful connection shows 5, selects the row, puts the schema version in the grid, and
  // logs and shows the entry's info string. It also enables the disconnect action.
  Click(0, scSelect);
  EXPECT_EQ(w.StatusCell(0), 5);
  EXPECT_TRUE(ConnectList[0].GridSelected);
  EXPECT_EQ(grid->item(0, scVersionDB)->text(), QString::number(lode::kSchemaVersion));
  EXPECT_TRUE(LogLines().contains(T("Подключено к ") + QString::fromStdString(ConnectList[0].GetInfoString())));
  EXPECT_EQ(w.findChild<QLabel*>("lbStatusDBConnectionValue")->text(),
            QString::fromStdString(ConnectList[0].GetInfoString()));
  EXPECT_TRUE(Action("aDBServerDisconnect")->isEnabled());

  // The speed test of the connected row, with one query.
  ASSERT_TRUE(Action("miDBTestSpeed")->isEnabled());
  Action("miDBTestSpeed")->trigger();
  // The dialog's title ends with a space after the entry's info string.
  TTestSpeedDB* speed = w.TestSpeedDialog();
  ASSERT_TRUE(speed->isVisible());
  EXPECT_EQ(speed->windowTitle(),
            T("Проверка скорости: ") + QString::fromStdString(ConnectList[0].GetInfoString()) + " ");
  // One query means minimum, maximum, average and total are the same figure.
  speed->findChild<QSpinBox*>("seCount")->setValue(1);
  QTest::mouseClick(speed->findChild<QPushButton*>("sbCheck"), Qt::LeftButton);
  speed->WaitForRun();
  // The result has four lines. The last word of the first line is the milliseconds figure; all
  // four lines must carry that same figure, and the total adds the word for milliseconds.
  const QStringList figures = speed->findChild<QPlainTextEdit*>("meResult")->toPlainText().split('\n');
  ASSERT_EQ(figures.size(), 4) << figures.join('|').toStdString();
  const QString ms = figures[0].section(' ', -1);
  EXPECT_EQ(figures, (QStringList{T("Мин:     ") + ms, T("Макс:    ") + ms, T("Среднее: ") + ms,
                                  T("Общее время теста : ") + ms + T(" миллисекунд")}));
  // With its single query done, the progress label reads 100%.
  EXPECT_EQ(speed->findChild<QLabel*>("lbPercent")->text(), "100%");
  speed->reject();

  // A refresh keeps the connection with its entry.
  Action("aDBListRefresh")->trigger();
  w.WaitForPortChecks();
  EXPECT_EQ(w.StatusCell(0), 5);
  EXPECT_TRUE(ConnectList[0].GridSelected);
  // The DB handle survived the refresh. GetDBVersion returns 0 on success through the existing
  // connection.
  ASSERT_TRUE(ConnectList[0].DB);
  int32_t version = 0;
  EXPECT_EQ(ConnectList[0].DB->GetDBVersion(version), 0);

  // Reading all versions skips rows not at 0 (the closed one) and the connected one.
  w.CheckAllDatabaseVersions();
  w.WaitForVersionReads();
  const QStringList lines = LogLines();
  // Counts the log lines that contain a given text.
  const auto count = [&](const QString& part) {
    return std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(part); });
  };
  // No log line names the closed port in the ":<port>/" form, so that row was not read.
  EXPECT_EQ(count(QString(":%1/").arg(closed.port)), 0);
  EXPECT_EQ(count(T("[Ошибка]")), 1);  // the wrong password, whose row reads 0 again after the refresh
  // The read of all versions ends with its success line.
  EXPECT_TRUE(lines.contains(T("Операция завершена успешно.")));

  // Removing the row above keeps the connected entry connected under the same id.
  store_.rows.insert(store_.rows.begin(), TConnectParams{});
  store_.rows.front().id = 9;
  store_.rows.front().serverName = "127.0.0.1";
  store_.rows.front().serverPort = closed.port;
  store_.rows.front().dbname = "gone";
  store_.rows.front().username = "nobody";
  w.RefreshDBList();
  w.WaitForPortChecks();
  // After the refresh the connected entry has moved to index 1 with its id and its status 5
  // intact.
  ASSERT_EQ(ConnectList[1].id, 1);
  EXPECT_EQ(w.StatusCell(1), 5);
  // The current row picks which entry the remove action deletes; here it is the new row at index
  // 0.
  grid->setCurrentCell(0, scAddress);
  prompter_.asked.clear();
  // Confirms the removal. The question names the row as address:port:database.
  prompter_.answer = true;
  Action("aDBServerRemove")->trigger();
  ASSERT_EQ(prompter_.asked.size(), 1);
  EXPECT_EQ(prompter_.asked[0],
            T("confirm: Удалить запись сервера 127.0.0.1:") + QString::number(closed.port) + T(":gone ?"));
  // With the row above gone, the connected entry is back at index 0, still connected.
  w.WaitForPortChecks();
  ASSERT_EQ(ConnectList[0].id, 1);
  EXPECT_TRUE(ConnectList[0].GridSelected);
  EXPECT_EQ(w.StatusCell(0), 5);

  // The check box disconnects: 0 again.
  Click(0, scSelect);
  EXPECT_EQ(w.StatusCell(0), 0);
  EXPECT_FALSE(ConnectList[0].GridSelected);
  EXPECT_FALSE(Action("aDBServerDisconnect")->isEnabled());

  // So does the menu's "Отключиться от базы данных".
  Click(0, scSelect);
  ASSERT_EQ(w.StatusCell(0), 5);
  ASSERT_TRUE(Action("aDBServerDisconnect")->isEnabled());
  Action("aDBServerDisconnect")->trigger();
  EXPECT_EQ(w.StatusCell(0), 0);
  EXPECT_FALSE(ConnectList[0].GridSelected);
  // The status label says the disconnection succeeded, and the last log line names the entry.
  EXPECT_EQ(w.findChild<QLabel*>("lbStatusDBConnectionValue")->text(), T("отключение прошло успешно"));
  EXPECT_EQ(LogLines().last(), T("Отключено от ") + QString::fromStdString(ConnectList[0].GetInfoString()));
  // A refresh after disconnecting shows 0 again, because the port is still open.
  Action("aDBListRefresh")->trigger();
  w.WaitForPortChecks();
  EXPECT_EQ(w.StatusCell(0), 0);
}

// Covers reports from a finished round of port checks arriving after their entry has left the
// list.
TEST_F(WindowTest, ReportsOfAnEntryThatLeftTheListAreDropped) {
  ClosedPort closed;
  // The password is irrelevant here, since only port checks run.
  TConnectParams down = ClusterEntry("x");
  down.id = 1;
  down.serverPort = closed.port;
  TConnectParams up = ClusterEntry("x");
  up.id = 2;
  store_.rows = {down, up};
  TfrmBase& w = Open();
  // The first round's reports are still queued when the list loses its first entry.
  store_.rows.erase(store_.rows.begin());
  w.RefreshDBList();
  w.WaitForPortChecks();
  ASSERT_EQ(Grid()->rowCount(), 1);
  // Only the entry with id 2 is left.
  EXPECT_EQ(Grid()->item(0, scID)->text(), "2");
  // The report for the closed port belonged to the removed entry. If it were applied by row index,
  // row 0 would wrongly read 1; it must be dropped, leaving the reachable row at 0.
  EXPECT_EQ(w.StatusCell(0), 0);
  EXPECT_EQ(ConnectList[0].Status, 0);
  // Every checker from both rounds has finished.
  EXPECT_EQ(w.checkerCount(), 0);
}

TEST_F(WindowTest, MarkedRowsAreCopiedWithAndWithoutTheLastSeparator) {
  ClosedPort closed;
  // Four entries at the closed port so no connection is attempted. They differ only in the numbers
  // of their database and user names.
  for (int i = 1; i <= 4; ++i) {
    TConnectParams e;
    e.id = i;
    e.serverName = "127.0.0.1";
    e.serverPort = closed.port;
    e.dbname = "db" + std::to_string(i);
    e.username = "u" + std::to_string(i);
    e.password = "p";
    store_.rows.push_back(e);
  }
  TfrmBase& w = Open();
  w.WaitForPortChecks();
  // The copied text for entry i: its grid values separated by ';'. Only the Ctrl+C route adds a
  // ';' at the end of each line.
  const auto line = [&](int i, bool last) {
    return QString("False;127.0.0.1;%1;db%2;0;u%2;1").arg(closed.port).arg(i) + (last ? ";" : "");
  };
  // A row counts as marked when its mark column reads "True".
  const auto marked = [&](int r) { return Grid()->item(r, scDBCheck)->text() == "True"; };
  struct Case {
    const char* name;
    bool byKeys;
  };
  // The same marking is copied twice: once through the menu action and once by Ctrl+C on the grid.
  for (const Case c : {Case{"Копировать", false}, Case{"Ctrl+C", true}}) {
    SCOPED_TRACE(c.name);
    // A plain click focuses row 0 without marking it. The Ctrl-click on row 1 then marks both row
    // 0 and row 1.
    Click(0, scAddress);
    Click(1, scAddress, Qt::ControlModifier);  // marks the focused row and this one
    Click(3, scAddress, Qt::ControlModifier);
    EXPECT_TRUE(marked(0) && marked(1) && !marked(2) && marked(3));
    EXPECT_TRUE(w.findChild<QAction*>("miDBCopy")->isEnabled());
    if (c.byKeys) {
      Grid()->setFocus();
      QTest::keyClick(Grid(), Qt::Key_C, Qt::ControlModifier);
    } else {
      w.findChild<QAction*>("miDBCopy")->trigger();
    }
    // Marked rows 0, 1 and 3 hold entries 1, 2 and 4. Their lines are joined with LF, with no
    // newline after the last.
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringList({line(1, c.byKeys), line(2, c.byKeys), line(4, c.byKeys)}).join("\n"));
    // Copying unmarks every row, so the second case starts with nothing marked.
    for (int r = 0; r < 4; ++r) EXPECT_FALSE(marked(r)) << r;
  }
  // Ctrl on a marked row unmarks it; Shift inverts the range from the row focused before.
  Click(0, scAddress);
  // The second Ctrl-click on row 1 undoes the first.
  Click(1, scAddress, Qt::ControlModifier);
  Click(1, scAddress, Qt::ControlModifier);
  EXPECT_TRUE(marked(0));
  EXPECT_FALSE(marked(1));
  // Before the Shift-click, rows 1, 2 and 3 are unmarked. Shift on row 3 inverts rows 1 to 3,
  // counted from row 1, which was focused before, so all four rows end up marked.
  Click(3, scAddress, Qt::ShiftModifier);
  EXPECT_EQ((std::vector<bool>{marked(0), marked(1), marked(2), marked(3)}),
            (std::vector<bool>{true, true, true, true}));
  // A marked row's cell is drawn in a fixed green.
  EXPECT_EQ(Grid()->item(0, scAddress)->background().color(), QColor(0x32, 0xCD, 0x32));
}

// Covers the entry dialog: testing before saving, refusing duplicates, not writing unchanged
// edits, and handling a password that is not stored.
TEST_F(WindowTest, TheEntryDialogTestsBeforeItSavesAndKeepsNoPasswordUnlessTold) {
  const pgtest::PgServer& server = pgtest::Server();
  TfrmBase& w = Open();
  Action("aDBServerAdd")->trigger();
  TfrmEDForm* dialog = w.EntryDialog();
  ASSERT_TRUE(dialog->isVisible());
  EXPECT_TRUE(dialog->isModal());
  EXPECT_EQ(dialog->windowTitle(), T("Добавление записи"));
  auto* sbEdit = dialog->findChild<QPushButton*>("sbEdit");
  auto* test = dialog->findChild<QPushButton*>("sbTestConnection");
  auto* port = dialog->findChild<QSpinBox*>("sbPort");
  EXPECT_FALSE(sbEdit->isEnabled());
  // The port starts at 5432, PostgreSQL's default.
  EXPECT_EQ(port->value(), 5432);
  // The spin box's minimum is 1024, so 1023 is raised to 1024.
  port->setValue(1023);
  EXPECT_EQ(port->value(), 1024);

  // Fills all five fields. The database name comes from FreshDatabase again, and the test later
  // builds the expected text from it, so it is the same name each time.
  const auto fill = [&](const std::string& host, const std::string& password) {
    dialog->findChild<QLineEdit*>("edServerAddress")->setText(QString::fromStdString(host));
    port->setValue(server.port);
    dialog->findChild<QLineEdit*>("edDBName")->setText(QString::fromStdString(pgtest::FreshDatabase()));
    dialog->findChild<QLineEdit*>("edUsername")->setText(QString::fromStdString(server.adminUser));
    dialog->findChild<QLineEdit*>("edPassword")->setText(QString::fromStdString(password));
  };
  // A host name that resolves to the loopback counts as reachable.
  fill("localhost", server.adminPassword);
  // The test runs on a worker; WaitForTest returns once its result is applied.
  QTest::mouseClick(test, Qt::LeftButton);
  dialog->WaitForTest();
  const QString success = T("information: Успешное подключение к базе данных `") +
                          QString::fromStdString(pgtest::FreshDatabase()) + T("` на сервере localhost");
  // Exactly one prompt, the success message, and it enables the save button.
  ASSERT_EQ(prompter_.asked.size(), 1) << prompter_.asked.join("|").toStdString();
  EXPECT_EQ(prompter_.asked[0], success);
  EXPECT_TRUE(sbEdit->isEnabled());

  // Saved without its password.
  dialog->findChild<QCheckBox*>("savePassword")->setChecked(false);
  dialog->findChild<QLineEdit*>("edPassword")->clear();
  QTest::mouseClick(sbEdit, Qt::LeftButton);
  dialog->WaitForStore();
  EXPECT_FALSE(dialog->isVisible());
  ASSERT_EQ(store_.rows.size(), 1u);
  EXPECT_EQ(store_.rows[0].password, "");
  ASSERT_EQ(ConnectList.size(), 1u);

  // The same inputs again are a duplicate, refused before any traffic.
  Action("aDBServerAdd")->trigger();
  // A newly opened add dialog starts with saving disabled again.
  EXPECT_FALSE(sbEdit->isEnabled());
  fill("localhost", "");
  prompter_.asked.clear();
  // The log size is taken so the test can show the refused duplicate logged nothing.
  const int logSize = LogLines().size();
  QTest::mouseClick(test, Qt::LeftButton);
  dialog->WaitForTest();
  EXPECT_EQ(prompter_.asked,
            QStringList{T("warning: Существует запись подключения к базе данных с данными параметрами.")});
  EXPECT_EQ(LogLines().size(), logSize);
  dialog->reject();

  // Editing without a change writes nothing.
  Grid()->setCurrentCell(0, scAddress);
  Action("aDBServerEdit")->trigger();
  // The edit title starts with a fixed prefix and ends with a space.
  EXPECT_TRUE(dialog->windowTitle().startsWith(T("Редактирование: ")));
  EXPECT_TRUE(dialog->windowTitle().endsWith(" "));
  // The write count before the edit, compared after the dialog is closed.
  const int writes = store_.writes;
  QTest::mouseClick(sbEdit, Qt::LeftButton);  // disabled until tested
  EXPECT_TRUE(dialog->isVisible());
  // A test and then a cancel leave the store untouched.
  QTest::mouseClick(test, Qt::LeftButton);
  dialog->WaitForTest();
  dialog->reject();
  EXPECT_EQ(store_.writes, writes);

  // Connecting the entry asks for its password; "Отмена" leaves it unconnected.
  w.WaitForPortChecks();
  // The row is reachable but not connected.
  ASSERT_EQ(w.StatusCell(0), 0);
  // The entry has no stored password, so clicking its box opens the password prompt instead of
  // connecting.
  Click(0, scSelect);
  TfmxDBPasswordForm* promptForm = w.PasswordPrompt();
  ASSERT_TRUE(promptForm->isVisible());
  EXPECT_EQ(promptForm->windowTitle(), T("Ведите пароль"));
  QTest::mouseClick(promptForm->findChild<QPushButton*>("sbCancel"), Qt::LeftButton);
  // Cancelling hides the prompt; the row stays at 0 and unselected.
  EXPECT_FALSE(promptForm->isVisible());
  EXPECT_EQ(w.StatusCell(0), 0);
  EXPECT_FALSE(ConnectList[0].GridSelected);
  // Reading the versions skips it while this run has no password for it.
  w.CheckAllDatabaseVersions();
  w.WaitForVersionReads();
  // The log must contain no '>' at all after the read, which the test takes as no version being
  // read for this entry.
  EXPECT_FALSE(LogLines().join("\n").contains(T(">")));
  // "Применить" connects with the typed password, which the entry never keeps.
  Click(0, scSelect);
  ASSERT_TRUE(promptForm->isVisible());
  promptForm->findChild<QLineEdit*>("edPassword")->setText(QString::fromStdString(server.adminPassword));
  QTest::mouseClick(promptForm->findChild<QPushButton*>("sbApply"), Qt::LeftButton);
  // Applying starts the connection on a worker; this waits until its result is applied.
  w.WaitForConnects();
  EXPECT_EQ(w.StatusCell(0), 5);
  EXPECT_TRUE(ConnectList[0].GridSelected);
  // The typed password is kept neither in the global list, nor in the store, nor in the grid's
  // password cell.
  EXPECT_EQ(ConnectList[0].password, "");
  EXPECT_EQ(store_.rows[0].password, "");
  EXPECT_EQ(Grid()->item(0, scUserPassword)->text(), "");
}

// Covers entries in a real settings file surviving a restart, through add, edit, connect and
// remove.
TEST_F(WindowTest, EntriesKeptInTheSettingsDatabaseOutliveTheWindow) {
  const pgtest::PgServer& server = pgtest::Server();
  const std::string path = (root_ / "Settings.db").string();
  auto settings = std::make_unique<SettingsEntryStore>(path);
  // Imitates a new start of the program. The old window is destroyed first because it holds a
  // pointer to the store being replaced. The global list is cleared, and a new store is opened
  // over the same file.
  const auto start = [&] {
    window_.reset();
    ConnectList.clear();
    settings = std::make_unique<SettingsEntryStore>(path);
    MainWindowOptions options;
    options.store = settings.get();
    return &Open(options);
  };
  TfrmBase* w = start();
  // An empty list: an entry can be added, none edited or removed.
  const auto entryActions = [&] {
    QStringList enabled;
    for (const char* name : {"aDBServerAdd", "aDBServerEdit", "aDBServerRemove"})
      if (Action(name)->isEnabled()) enabled << name;
    return enabled;
  };
  EXPECT_EQ(entryActions(), QStringList{"aDBServerAdd"});

  // Added through the dialog with its password remembered.
  Action("aDBServerAdd")->trigger();
  TfrmEDForm* dialog = w->EntryDialog();
  dialog->findChild<QLineEdit*>("edServerAddress")->setText(QString::fromStdString(server.host));
  dialog->findChild<QSpinBox*>("sbPort")->setValue(server.port);
  dialog->findChild<QLineEdit*>("edDBName")->setText(QString::fromStdString(pgtest::FreshDatabase()));
  dialog->findChild<QLineEdit*>("edUsername")->setText(QString::fromStdString(server.adminUser));
  dialog->findChild<QLineEdit*>("edPassword")->setText(QString::fromStdString(server.adminPassword));
  // "savePassword" starts ticked, so this entry is stored with its password.
  ASSERT_TRUE(dialog->findChild<QCheckBox*>("savePassword")->isChecked());
  QTest::mouseClick(dialog->findChild<QPushButton*>("sbTestConnection"), Qt::LeftButton);
  dialog->WaitForTest();
  QTest::mouseClick(dialog->findChild<QPushButton*>("sbEdit"), Qt::LeftButton);
  dialog->WaitForStore();
  // On failure the message lists every prompt, showing why the dialog stayed open.
  ASSERT_FALSE(dialog->isVisible()) << prompter_.asked.join("|").toStdString();
  ASSERT_EQ(ConnectList.size(), 1u);
  // The settings database gave the new entry a positive id.
  EXPECT_GT(ConnectList[0].id, 0);
  EXPECT_EQ(entryActions(), (QStringList{"aDBServerAdd", "aDBServerEdit", "aDBServerRemove"}));
  // The password is kept encoded, never in clear.
  EXPECT_EQ(FileText(path).find(server.adminPassword), std::string::npos);

  // A new window reads it back and connects with the stored password.
  w = start();
  // The restarted window reads the row back with every connection field.
  ASSERT_EQ(Grid()->rowCount(), 1);
  EXPECT_EQ(Grid()->item(0, scAddress)->text(), QString::fromStdString(server.host));
  EXPECT_EQ(Grid()->item(0, scPort)->text(), QString::number(server.port));
  EXPECT_EQ(Grid()->item(0, scDBName)->text(), QString::fromStdString(pgtest::FreshDatabase()));
  EXPECT_EQ(Grid()->item(0, scUserName)->text(), QString::fromStdString(server.adminUser));

  // Edited (the dialog shows the stored password decoded), it is written once more, still
  // with a password that connects.
  Grid()->setCurrentCell(0, scAddress);
  Action("aDBServerEdit")->trigger();
  dialog = w->EntryDialog();
  EXPECT_EQ(dialog->findChild<QLineEdit*>("edPassword")->text(), QString::fromStdString(server.adminPassword));
  // Only the host changes. The test is run again because saving is enabled only after a successful
  // test.
  dialog->findChild<QLineEdit*>("edServerAddress")->setText("localhost");
  QTest::mouseClick(dialog->findChild<QPushButton*>("sbTestConnection"), Qt::LeftButton);
  dialog->WaitForTest();
  QTest::mouseClick(dialog->findChild<QPushButton*>("sbEdit"), Qt::LeftButton);
  dialog->WaitForStore();
  ASSERT_FALSE(dialog->isVisible()) << prompter_.asked.join("|").toStdString();
  // Another restart shows the edited host.
  w = start();
  ASSERT_EQ(Grid()->rowCount(), 1);
  EXPECT_EQ(Grid()->item(0, scAddress)->text(), "localhost");
  w->WaitForPortChecks();
  // Connecting without any prompt proves the stored password, written again by the edit, still
  // decodes and works.
  ASSERT_EQ(w->StatusCell(0), 0);
  Click(0, scSelect);
  EXPECT_EQ(w->StatusCell(0), 5) << prompter_.asked.join("|").toStdString();
  EXPECT_TRUE(ConnectList[0].GridSelected);
  // The version read by the connection is stored with the entry.
  EXPECT_EQ(StoredEntries(path)[0].DBVer, ConnectList[0].DBVer);

  // Removed, it stays removed.
  Grid()->setCurrentCell(0, scAddress);
  // Confirms the removal question.
  prompter_.answer = true;
  Action("aDBServerRemove")->trigger();
  EXPECT_EQ(Grid()->rowCount(), 0);
  // The file no longer holds the entry.
  EXPECT_TRUE(StoredEntries(path).empty());
  EXPECT_EQ(entryActions(), QStringList{"aDBServerAdd"});
  // A restart over the emptied file shows no rows and logs that there are no database entries.
  start();
  EXPECT_EQ(Grid()->rowCount(), 0);
  EXPECT_TRUE(LogLines().contains(T("Нет записей баз данных.")));
}

// Covers how a login's rights, logged when connecting, decide whether the dump and restore actions
// are enabled.
TEST_F(WindowTest, AConnectionsRightsDecideItsActions) {
  // Points the program's psql and pg_dump settings at the cluster's own binaries.
  ASSERT_TRUE(WriteSetting("Tools", "PsqlPath", std::string(LODE_PG_BIN) + "/psql"));
  ASSERT_TRUE(WriteSetting("Tools", "PgDumpPath", std::string(LODE_PG_BIN) + "/pg_dump"));
  const pgtest::PgServer& server = pgtest::Server();
  // One case per login: its credentials, the rights lines expected in the log in their order, and
  // whether it has full rights.
  struct Case {
    std::string login, password;
    QStringList rights;  // the rights lines logged on connecting
    bool fullRights;
  };
  const std::vector<Case> cases = {
      {server.adminUser, server.adminPassword, {T("Полные права")}, true},
      // A member of the system's role with CREATEDB, not a superuser.
      {server.user, server.password, {T("Создание БД"), T("Ограниченные права!")}, false},
  };
  // Each case rebuilds the window over a single entry, so no earlier connection or list entry
  // carries over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    window_.reset();
    ConnectList.clear();
    TConnectParams entry = ClusterEntry(c.password);
    entry.username = c.login;
    entry.id = 1;
    store_.rows = {entry};
    TfrmBase& w = Open();
    w.WaitForPortChecks();
    // Before any connection the restore action is off for every login.
    EXPECT_FALSE(Action("aDBRestoreDump")->isEnabled());
    Click(0, scSelect);
    ASSERT_EQ(w.StatusCell(0), 5) << prompter_.asked.join("|").toStdString();
    // Gathers every rights line logged by the connection, in order.
    QStringList logged;
    for (const QString& line : LogLines())
      if (line.startsWith(T("Выполнено подключение пользователя "))) logged << line;
    // The expected lines: one per right, each prefixed with the login.
    QStringList expected;
    for (const QString& r : c.rights)
      expected << T("Выполнено подключение пользователя ") + QString::fromStdString(c.login) + T(" с правами БД: ") + r;
    EXPECT_EQ(logged, expected);
    // The restore replaces the database: full rights only, in the menu and in the pop-up.
    EXPECT_EQ(Action("aDBRestoreDump")->isEnabled(), c.fullRights);
    if (c.fullRights) {
      EXPECT_TRUE(Action("aDBCreateDump")->isEnabled());
    }
    // The pop-up enables or disables the restore for the same rights as the menu. It is closed
    // again so it does not stay open for the next steps.
    w.OpenDBPopup();
    EXPECT_EQ(Action("aDBRestoreDump")->isEnabled(), c.fullRights);
    w.findChild<QMenu*>("pmDB")->close();
    // Disconnected, the rights are gone with the connection.
    Action("aDBServerDisconnect")->trigger();
    // Recomputes the actions after the disconnection, so both dump actions must be off.
    w.UpdateDatabaseActions();
    EXPECT_FALSE(Action("aDBRestoreDump")->isEnabled());
    EXPECT_FALSE(Action("aDBCreateDump")->isEnabled());
  }
}

// Covers column widths of both grids and the window geometry being saved on close and restored by
// a second window.
TEST_F(WindowTest, ColumnWidthsAndGeometrySurviveASecondStart) {
  MainWindowOptions options;
  // Only the settings path is given; entries still come from the in-memory store.
  options.settingsPath = (root_ / "Settings.db").string();
  TfrmBase* w = &Open(options);
  auto* users = w->findChild<QTableWidget*>("sgVKUsers");
  // Nothing stored yet: the first widths stay.
  EXPECT_EQ(Grid()->columnWidth(scAddress), 153);
  EXPECT_EQ(users->columnWidth(4), 170);
  Grid()->setColumnWidth(scAddress, 211);
  Grid()->setColumnWidth(scStatus, 33);
  users->setColumnWidth(4, 222);
  users->setColumnWidth(9, 99);
  w->setGeometry(40, 50, 900, 720);
  // The geometry as the window really applied it, since a window manager may adjust what was
  // asked.
  const QRect geometry = w->geometry();
  // Closing writes the widths and geometry to the settings file.
  w->close();
  // The width is stored as a number under a name built from the column, and the client width under
  // the form's name. The default arguments, 0.0 and 0, only apply when a key is missing.
  EXPECT_EQ(TsqliteMForm(options.settingsPath).SQLiteGetValue("scAddress_Width", 0.0), 211.0);
  EXPECT_EQ(TsqliteMForm(options.settingsPath).SQLiteGetValue("frmBase_ClientWidth", 0), geometry.width());

  // A second window over the same file must show the stored widths and geometry.
  w = &Open(options);
  users = w->findChild<QTableWidget*>("sgVKUsers");
  EXPECT_EQ(Grid()->columnWidth(scAddress), 211);
  EXPECT_EQ(Grid()->columnWidth(scStatus), 33);
  EXPECT_EQ(users->columnWidth(4), 222);
  EXPECT_EQ(users->columnWidth(9), 99);
  EXPECT_EQ(w->geometry(), geometry);
}

// Covers a dump to a file and a restore from it, with each step's questions and refusals.
TEST_F(WindowTest, ADumpThenARestoreThatAsksFirst) {
  ASSERT_TRUE(WriteSetting("Tools", "PsqlPath", std::string(LODE_PG_BIN) + "/psql"));
  ASSERT_TRUE(WriteSetting("Tools", "PgDumpPath", std::string(LODE_PG_BIN) + "/pg_dump"));
  TConnectParams entry = ClusterEntry(pgtest::Server().adminPassword);
  entry.dbname = pgtest::CreateDatabase();
  entry.id = 1;
  store_.rows = {entry};
  TfrmBase& w = Open();
  w.WaitForPortChecks();
  // The project row, inserted with the administration login, is what the restore is later checked
  // against.
  const std::string admin = pgtest::AdminConnInfo(entry.dbname);
  pgtest::Exec(admin, "INSERT INTO projects (idproject, prname) VALUES (7, 'before the dump')");

  // The pop-up enables the dump for a connected row whose login reads everything.
  Click(0, scSelect);
  ASSERT_EQ(w.StatusCell(0), 5);
  w.OpenDBPopup();
  EXPECT_TRUE(Action("aDBCreateDump")->isEnabled());
  EXPECT_TRUE(Action("aDBRestoreDump")->isEnabled());  // the administration login has full rights
  w.findChild<QMenu*>("pmDB")->close();

  // The dialog object already exists before the action shows it, so its widgets can be looked up
  // first.
  TfrmBackupRestore* dialog = w.BackupRestoreDialog();
  auto* execute = dialog->findChild<QPushButton*>("sbExecute");
  Action("aDBCreateDump")->trigger();
  ASSERT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle(), T("Создание дампа базы данных"));
  EXPECT_EQ(execute->text(), T("Создать"));
  // Nothing can run until a file path has been chosen.
  EXPECT_FALSE(execute->isEnabled());
  // A folder two levels deep cannot be made: nothing happens.
  files_.path = QString::fromStdString((root_ / "a/b/geo").string());
  QTest::mouseClick(dialog->findChild<QToolButton*>("sbDumpPath"), Qt::LeftButton);
  // The chooser is asked once, with the dump file's title and filter.
  EXPECT_EQ(files_.asked, QStringList{T("Имя файла дампа БД | Файл дампа БД (*.sql)")});
  EXPECT_EQ(dialog->findChild<QLineEdit*>("edDumpPath")->text(), files_.path + ".sql");
  ASSERT_TRUE(execute->isEnabled());
  // The dump fails because the missing folder is two levels down. The dialog stays open, and the
  // missing top folder is not created.
  QTest::mouseClick(execute, Qt::LeftButton);
  dialog->WaitForRun();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(std::filesystem::exists(root_ / "a"));
  // One level is made.
  const std::filesystem::path dump = root_ / "dumps/geo.sql";
  files_.path = QString::fromStdString(dump.string());
  QTest::mouseClick(dialog->findChild<QToolButton*>("sbDumpPath"), Qt::LeftButton);
  QTest::mouseClick(execute, Qt::LeftButton);
  dialog->WaitForRun();
  EXPECT_FALSE(dialog->isVisible());
  // A successful dump asks one thing, an information message, and closes the dialog.
  ASSERT_EQ(prompter_.asked.size(), 1) << prompter_.asked.join("|").toStdString();
  EXPECT_EQ(prompter_.asked[0], T("information: Создание файла дампа ") + files_.path + T(" завершено. "));
  ASSERT_TRUE(std::filesystem::is_regular_file(dump));
  const QString info = QString::fromStdString(ConnectList[0].GetInfoString());
  EXPECT_TRUE(LogLines().contains(T("Создание файла дампа БД ") + info));

  // A second dump to the same file asks before overwriting; No leaves it.
  prompter_.asked.clear();
  prompter_.answer = false;
  Action("aDBCreateDump")->trigger();
  QTest::mouseClick(dialog->findChild<QToolButton*>("sbDumpPath"), Qt::LeftButton);
  QTest::mouseClick(execute, Qt::LeftButton);
  // The overwrite question is logged together with the answer, " Нет" here.
  const QString overwrite = T("Файл ") + files_.path + T(" существует. Файл будет перезаписан. Продолжить?");
  EXPECT_EQ(prompter_.asked, QStringList{"confirm: " + overwrite});
  EXPECT_TRUE(LogLines().contains(overwrite + T(" Нет")));
  dialog->reject();

  // The value is changed after the dump, so a restore shows up as the old value coming back.
  pgtest::Exec(admin, "UPDATE projects SET prname = 'after the dump' WHERE idproject = 7");
  // Reads the project's name straight from the database.
  const auto name = [&] { return *pgtest::Query(admin, "SELECT prname FROM projects WHERE idproject = 7")[0][0]; };

  // Restore (its action waits for full rights): a missing file is refused; the question
  // comes first, and No changes nothing.
  dialog->RestoryDump(true, ConnectList[0]);
  EXPECT_EQ(dialog->windowTitle(), T("Восстановление базы данных из файла"));
  EXPECT_EQ(execute->text(), T("Восстановить"));
  prompter_.asked.clear();
  // A path that does not exist: the click is refused with an error before any question.
  files_.path = QString::fromStdString((root_ / "dumps/none.sql").string());
  QTest::mouseClick(dialog->findChild<QToolButton*>("sbDumpPath"), Qt::LeftButton);
  QTest::mouseClick(execute, Qt::LeftButton);
  EXPECT_EQ(prompter_.asked,
            QStringList{T("error: Файл ") + files_.path + T("не существует. Выберите существующий файл.")});
  files_.path = QString::fromStdString(dump.string());
  QTest::mouseClick(dialog->findChild<QToolButton*>("sbDumpPath"), Qt::LeftButton);
  // The restore question names the entry's info string and the file. It is also logged with the
  // answer appended.
  const QString question =
      T("Содержимое базы данных «") + info + T("» будет заменено данными из файла ") + files_.path + T(". Продолжить?");
  prompter_.asked.clear();
  // Answering No leaves the database with the value set after the dump.
  prompter_.answer = false;
  QTest::mouseClick(execute, Qt::LeftButton);
  dialog->WaitForRun();
  EXPECT_EQ(prompter_.asked, QStringList{"confirm: " + question});
  EXPECT_TRUE(LogLines().contains(question + T(" Нет")));
  EXPECT_EQ(name(), "after the dump");
  prompter_.asked.clear();
  prompter_.answer = true;
  // Answering Yes runs the restore. Two prompts are recorded, the question and the completion
  // message, and the value from before the dump returns.
  QTest::mouseClick(execute, Qt::LeftButton);
  dialog->WaitForRun();
  ASSERT_EQ(prompter_.asked.size(), 2) << prompter_.asked.join("|").toStdString();
  EXPECT_EQ(prompter_.asked[1], T("information: Восстановление из файла дампа ") + files_.path + T(" завершено. "));
  EXPECT_TRUE(LogLines().contains(question + T(" Да")));
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(name(), "before the dump");
}

// Covers the creation dialog: the rights check while typing, refusing a name already taken, and
// listing the created database.
TEST_F(WindowTest, CreationChecksTheLoginAsItIsTypedAndListsTheNewDatabase) {
  ASSERT_TRUE(WriteSetting("Tools", "PsqlPath", std::string(LODE_PG_BIN) + "/psql"));
  const pgtest::PgServer& server = pgtest::Server();
  // The new entry lands in the settings database, as in the program.
  const std::string settingsPath = (root_ / "Settings.db").string();
  SettingsEntryStore settings(settingsPath);
  MainWindowOptions options;
  options.store = &settings;
  TfrmBase& w = Open(options);
  // The window must be active for the window-wide Ctrl+N shortcut of the create action to fire
  // from a key event.
  QApplication::setActiveWindow(&w);
  QTest::keyClick(&w, Qt::Key_N, Qt::ControlModifier);
  TcreateDBForm* dialog = w.CreateDBDialog();
  ASSERT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle(), T("Создание базы данных"));
  // Creating from the current structure is chosen, and the dump option is hidden.
  EXPECT_TRUE(dialog->findChild<QRadioButton*>("rbCurrent")->isChecked());
  EXPECT_FALSE(dialog->findChild<QRadioButton*>("rbDump")->isVisibleTo(dialog));
  auto* create = dialog->findChild<QPushButton*>("sbCreate");
  auto* memo = dialog->findChild<QPlainTextEdit*>("meDBCreateLog");
  EXPECT_FALSE(create->isEnabled());
  // A name not yet on the server.
  const std::string name = pgtest::NewDatabaseName();
  // Fills all connection fields. The End key in the password field counts as a keystroke and
  // starts the rights check; WaitForRightsCheck then waits for its answer. The database field is
  // always reset to the new name.
  const auto type = [&](const std::string& user, const std::string& password) {
    dialog->findChild<QLineEdit*>("edServerAddress")->setText(QString::fromStdString(server.host));
    dialog->findChild<QSpinBox*>("sbPort")->setValue(server.port);
    dialog->findChild<QLineEdit*>("edDBName")->setText(QString::fromStdString(name));
    dialog->findChild<QLineEdit*>("edUsername")->setText(QString::fromStdString(user));
    auto* edPassword = dialog->findChild<QLineEdit*>("edPassword");
    edPassword->setText(QString::fromStdString(password));
    QTest::keyClick(edPassword, Qt::Key_End);
    dialog->WaitForRightsCheck();
  };
  // The test login may not create databases; the administration login may.
  type(server.user, server.password);
  EXPECT_EQ(memo->toPlainText(),
            T("У пользователя «") + QString::fromStdString(server.user) + T("» отсутствуют необходимые права"));
  EXPECT_FALSE(create->isEnabled());
  type(server.adminUser, server.adminPassword);
  EXPECT_EQ(memo->toPlainText(),
            T("У пользователя «") + QString::fromStdString(server.adminUser) + T("» доступ имеется"));
  EXPECT_TRUE(create->isEnabled());
  // A later failing check disables it again.
  type(server.user, server.password);
  EXPECT_FALSE(create->isEnabled());
  type(server.adminUser, server.adminPassword);

  // A name the server has: the dialog stays open with the reason as the memo's last line.
  const std::string taken = pgtest::CreateDatabase();
  dialog->findChild<QLineEdit*>("edDBName")->setText(QString::fromStdString(taken));
  QTest::mouseClick(create, Qt::LeftButton);
  dialog->WaitForRun();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(create->isEnabled());
  EXPECT_TRUE(memo->toPlainText().endsWith(T("База с таким именем уже существует ") +
                                           QString::fromStdString(server.host) + "(" + QString::fromStdString(taken) +
                                           ") "))
      << memo->toPlainText().toStdString();
  // Typing the fields again puts the new name back in the database field and runs the check once
  // more.
  type(server.adminUser, server.adminPassword);

  QTest::mouseClick(create, Qt::LeftButton);
  dialog->WaitForRun();
  EXPECT_FALSE(dialog->isVisible());
  // The schema version the created database must report.
  const QString version = QString::number(lode::kSchemaVersion);
  EXPECT_TRUE(memo->toPlainText().contains(T("Выполнено. Можете закрыть окно."))) << memo->toPlainText().toStdString();
  const QStringList lines = LogLines();
  // A log line starts with the new database's name and ends with the creation text and the
  // version.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& l) {
    return l.startsWith(T("База ") + QString::fromStdString(name)) &&
           l.endsWith(T("создана и обновлена. Текущая версия: ") + version);
  })) << lines.join("\n").toStdString();
  // Exactly one entry, with the new name and the administration login, reached the settings file,
  // and the password is not there in plain text.
  const TConnectArray stored = StoredEntries(settingsPath);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].dbname, name);
  EXPECT_EQ(stored[0].username, server.adminUser);
  EXPECT_EQ(FileText(settingsPath).find(server.adminPassword), std::string::npos);
  ASSERT_EQ(Grid()->rowCount(), 1);
  EXPECT_EQ(Grid()->item(0, scDBName)->text(), QString::fromStdString(name));
  // The created database's highest version row equals the program's schema version.
  EXPECT_EQ(*pgtest::Query(pgtest::AdminConnInfo(name), "SELECT max(vers) FROM versioninfo")[0][0],
            version.toStdString());
}

// The rights check waits for the typing to rest and runs on a worker: a server that accepts the
// connection and never answers leaves the window free, with the busy bar shown.
TEST_F(WindowTest, TheCreationRightsCheckWaitsForTheInputAndRunsOnAWorker) {
  const pgtest::PgServer& server = pgtest::Server();
  TfrmBase& w = Open();
  Action("aDBCreate")->trigger();
  TcreateDBForm* dialog = w.CreateDBDialog();
  ASSERT_TRUE(dialog->isVisible());
  auto* memo = dialog->findChild<QPlainTextEdit*>("meDBCreateLog");
  auto* busy = dialog->findChild<QProgressBar*>("pbBusy");
  dialog->findChild<QLineEdit*>("edServerAddress")->setText(QString::fromStdString(server.host));
  dialog->findChild<QSpinBox*>("sbPort")->setValue(server.port);
  dialog->findChild<QLineEdit*>("edDBName")->setText("rights_check");
  dialog->findChild<QLineEdit*>("edUsername")->setText(QString::fromStdString(server.adminUser));
  // Fifteen keys of a password: one check, for the whole password.
  auto* edPassword = dialog->findChild<QLineEdit*>("edPassword");
  // keyClicks types up to fifteen characters. setText then puts in the whole password, so the
  // single check that follows sees the full password, not the typed prefix.
  QTest::keyClicks(edPassword, QString::fromStdString(server.adminPassword).left(15));
  edPassword->setText(QString::fromStdString(server.adminPassword));
  QTest::keyClick(edPassword, Qt::Key_End);
  // No check has started right after the keys: the check waits for the typing to stop.
  EXPECT_EQ(dialog->RightsChecksStarted(), 0);
  // qWaitFor keeps the event loop running for up to ten seconds until the timer starts a check.
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->RightsChecksStarted() > 0; }, 10000));
  dialog->WaitForRightsCheck();
  // The whole burst of keys led to exactly one check.
  EXPECT_EQ(dialog->RightsChecksStarted(), 1);
  EXPECT_EQ(memo->toPlainText(),
            T("У пользователя «") + QString::fromStdString(server.adminUser) + T("» доступ имеется"));
  EXPECT_FALSE(busy->isVisible());

  // A listener that never accepts: the connection is made and never answered.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  // Changing host and port restarts the waiting period; the second check targets the silent
  // listener.
  dialog->findChild<QLineEdit*>("edServerAddress")->setText("127.0.0.1");
  dialog->findChild<QSpinBox*>("sbPort")->setValue(ntohs(address.sin_port));
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->RightsChecksStarted() > 1; }, 10000));
  // The timer's slot came back while the server keeps the check waiting.
  EXPECT_TRUE(dialog->RightsCheckRunning());
  EXPECT_TRUE(busy->isVisible());
  // The memo is cleared while the new check is running.
  EXPECT_EQ(memo->toPlainText(), QString());
  // Leaving the field checks at once; the newer check drops the older one's answer.
  QTest::keyClick(edPassword, Qt::Key_End);
  const int started = dialog->RightsChecksStarted();
  // Invoking the signal by name emits it at once, in this thread, so the new check starts before
  // this call returns.
  QMetaObject::invokeMethod(edPassword, "editingFinished");
  // The count rises by exactly one without the event loop turning.
  EXPECT_EQ(dialog->RightsChecksStarted(), started + 1);
  close(listener);  // the waiting connections are reset
  dialog->WaitForRightsCheck();
  // Once the listener closes, the newest check ends with a connection error naming the host, and
  // the busy bar hides again.
  EXPECT_FALSE(dialog->RightsCheckRunning());
  EXPECT_TRUE(memo->toPlainText().startsWith(T("Ошибка подключения к серверу 127.0.0.1: ")))
      << memo->toPlainText().toStdString();
  EXPECT_FALSE(busy->isVisible());
  dialog->reject();
}

// The rights check tells a server it could not reach, or a login it could not connect as, from
// a login the server says may not create databases: the first two with the connection's reason.
TEST_F(WindowTest, TheCreationRightsCheckTellsAConnectionFailureFromMissingRights) {
  const pgtest::PgServer& server = pgtest::Server();
  TfrmBase& w = Open();
  Action("aDBCreate")->trigger();
  TcreateDBForm* dialog = w.CreateDBDialog();
  ASSERT_TRUE(dialog->isVisible());
  auto* memo = dialog->findChild<QPlainTextEdit*>("meDBCreateLog");
  ClosedPort closed;
  // Each case sets the port, the login and the password, the start of the expected memo, and a
  // reason the memo must contain.
  struct Case {
    const char* what;
    uint16_t port;
    std::string user, password;
    QString said;  // the memo's start
    const char* reason;  // what the connection's reason holds; null: no reason
  };
  const Case cases[] = {
      {"nothing listens", closed.port, server.adminUser, server.adminPassword,
       T("Ошибка подключения к серверу 127.0.0.1: "), "Connection refused"},
      {"a wrong password", static_cast<uint16_t>(server.port), server.adminUser, server.adminPassword + "x",
       T("Ошибка подключения к серверу 127.0.0.1: "), "password authentication failed"},
      {"no rights", static_cast<uint16_t>(server.port), server.user, server.password,
       T("У пользователя «") + QString::fromStdString(server.user) + T("» отсутствуют необходимые права"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every field is set again in each case, so nothing from the previous case carries over.
    dialog->findChild<QLineEdit*>("edServerAddress")->setText("127.0.0.1");
    dialog->findChild<QSpinBox*>("sbPort")->setValue(c.port);
    dialog->findChild<QLineEdit*>("edDBName")->setText("rights_check");
    dialog->findChild<QLineEdit*>("edUsername")->setText(QString::fromStdString(c.user));
    auto* edPassword = dialog->findChild<QLineEdit*>("edPassword");
    edPassword->setText(QString::fromStdString(c.password));
    QTest::keyClick(edPassword, Qt::Key_End);
    dialog->WaitForRightsCheck();
    const QString text = memo->toPlainText();
    EXPECT_TRUE(text.startsWith(c.said)) << text.toStdString();
    // Failure cases only need the reason somewhere in the text. The no-rights case must match the
    // memo exactly, with nothing after it.
    if (c.reason)
      EXPECT_TRUE(text.contains(c.reason)) << text.toStdString();
    else
      EXPECT_EQ(text, c.said);
    // No memo may echo the password that was tried.
    EXPECT_FALSE(text.contains(QString::fromStdString(c.password))) << "the password is shown";
    // In all three cases creation stays disabled.
    EXPECT_FALSE(dialog->findChild<QPushButton*>("sbCreate")->isEnabled());
  }
  dialog->reject();
}

// "Создать" follows the newest rights check: after a check that found the rights, a newer one
// disables it from its start, and it stays disabled when the newer one fails, also when the
// older one had ended with its rights before the newer began but was not yet answered.
TEST_F(WindowTest, CreationFollowsTheNewestRightsCheck) {
  const pgtest::PgServer& server = pgtest::Server();
  TfrmBase& w = Open();
  Action("aDBCreate")->trigger();
  TcreateDBForm* dialog = w.CreateDBDialog();
  ASSERT_TRUE(dialog->isVisible());
  auto* create = dialog->findChild<QPushButton*>("sbCreate");
  auto* memo = dialog->findChild<QPlainTextEdit*>("meDBCreateLog");
  auto* edUsername = dialog->findChild<QLineEdit*>("edUsername");
  auto* edPassword = dialog->findChild<QLineEdit*>("edPassword");
  dialog->findChild<QLineEdit*>("edServerAddress")->setText(QString::fromStdString(server.host));
  dialog->findChild<QSpinBox*>("sbPort")->setValue(server.port);
  dialog->findChild<QLineEdit*>("edDBName")->setText("rights_check");
  // A key in the password field, then leaving it: the check starts at once.
  const auto check = [&](const std::string& user, const std::string& password) {
    edUsername->setText(QString::fromStdString(user));
    edPassword->setText(QString::fromStdString(password));
    QTest::keyClick(edPassword, Qt::Key_End);
    QMetaObject::invokeMethod(edPassword, "editingFinished");
  };
  // Each case gives a failing newer check, the start of the memo it produces, and whether the
  // older check's answer is still waiting when the newer one starts.
  struct Case {
    const char* what;
    std::string user, password;
    QString said;  // the memo's start
    bool olderUnanswered;  // the older check has ended, its answer not yet taken
  };
  const QString noRights =
      T("У пользователя «") + QString::fromStdString(server.user) + T("» отсутствуют необходимые права");
  // Two failure kinds, each tried both with the older answer already applied and with it still
  // queued.
  const Case cases[] = {
      {"a wrong password", server.adminUser, server.adminPassword + "x", T("Ошибка подключения к серверу "), false},
      {"a login without rights", server.user, server.password, noRights, false},
      {"a wrong password, the older answer late", server.adminUser, server.adminPassword + "x",
       T("Ошибка подключения к серверу "), true},
      {"a login without rights, the older answer late", server.user, server.password, noRights, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts with a check by the administration login, which finds the rights.
    check(server.adminUser, server.adminPassword);
    EXPECT_FALSE(create->isEnabled()) << "while the check runs";
    if (c.olderUnanswered) {
      // Its worker ends; the event loop does not turn, so its answer waits.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (dialog->RightsCheckRunning() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_FALSE(dialog->RightsCheckRunning());
    } else {
      // The older answer is applied, so the button is on before the newer check starts.
      dialog->WaitForRightsCheck();
      ASSERT_TRUE(create->isEnabled()) << memo->toPlainText().toStdString();
    }
    // The newer check must turn the button off as soon as it starts, whatever the older check
    // found.
    check(c.user, c.password);
    EXPECT_FALSE(create->isEnabled()) << "while the newer check runs";
    dialog->WaitForRightsCheck();
    // Delivers any queued answers, including a late one from the older check. The memo and the
    // button must still show the newer check's result.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(memo->toPlainText().startsWith(c.said)) << memo->toPlainText().toStdString();
    EXPECT_FALSE(create->isEnabled());
  }
  dialog->reject();
}

// Every password field's eye draws something: a themed icon, or a text each character of
// which its font has (an eye character showed as an empty box). Held down, it shows the
// password; let go, it masks it again.
TEST_F(WindowTest, EveryPasswordEyeDrawsAnIconOrAWordAndShowsThePasswordWhileHeld) {
  TfrmBase& w = Open();
  struct Case {
    const char* window;
    QWidget* dialog;
    const char* eye;
  };
  // The dialogs are taken before they are shown; only their widgets are exercised.
  const Case cases[] = {{"the entry dialog", w.EntryDialog(), "imgEyePassword"},
                        {"the creation dialog", w.CreateDBDialog(), "imgEyePassword"},
                        {"the password prompt", w.PasswordPrompt(), "sbShowPassword"},
                        {"the user dialog", w.UserDialog(), "sbShowPassword"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    auto* eye = c.dialog->findChild<QToolButton*>(c.eye);
    ASSERT_NE(eye, nullptr);
    // Without an icon the button must have text, and the font must contain every character of it,
    // checked by code point.
    if (eye->icon().isNull()) {
      ASSERT_FALSE(eye->text().isEmpty());
      const QFontMetrics font(eye->font());
      for (char32_t ch : eye->text().toUcs4()) EXPECT_TRUE(font.inFontUcs4(ch)) << static_cast<uint32_t>(ch);
    }
    auto* password = c.dialog->findChild<QLineEdit*>("edPassword");
    ASSERT_NE(password, nullptr);
    // Each field starts masked.
    ASSERT_EQ(password->echoMode(), QLineEdit::Password);
    // setDown and emitting pressed imitate holding the button without a real mouse event; released
    // then masks the password again.
    eye->setDown(true);
    emit eye->pressed();
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    eye->setDown(false);
    emit eye->released();
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  }
}

// Covers creation being refused when the resource archive is missing from the program folder.
TEST_F(WindowTest, CreationNeedsTheArchiveBesideTheProgram) {
  const std::filesystem::path folder = root_ / "program";
  std::filesystem::create_directories(folder);
  // Only the library is copied, so the window starts normally but the resource archive beside it
  // is missing.
  std::filesystem::copy_file(lode::ExecutableDir() + "Wardlock.so", folder / "Wardlock.so");
  MainWindowOptions options;
  options.programFolder = folder.string() + "/";
  TfrmBase& w = Open(options);
  Action("aDBCreate")->trigger();
  // The refusal is asked as an error and logged, and the creation dialog never opens.
  const QString refusal = T("Файл ресурсов Resource.vkz не найден. Создание базы не возможно.");
  EXPECT_EQ(prompter_.asked, QStringList{"error: " + refusal});
  EXPECT_TRUE(LogLines().contains(refusal));
  EXPECT_FALSE(w.CreateDBDialog()->isVisible());
}

// Covers the users grid: filling it from connected databases, marking logins missing on the
// server, sorting, searching, and removing users when a database leaves.
TEST_F(WindowTest, TheUsersGridListsTheUsersOfEveryConnectedDatabase) {
  const pgtest::PgServer& server = pgtest::Server();
  const std::string path = (root_ / "Settings.db").string();
  SettingsEntryStore settings(path);
  const std::string first = pgtest::CreateDatabase(), second = pgtest::CreateDatabase();
  // The administration login is a login of the server; the others are not.
  pgtest::Exec(pgtest::SuperConnInfo(first), "INSERT INTO users (username, fullname, role_id) VALUES ('" +
                                                 server.adminUser +
                                                 "', 'Админ', 2), ('ivanov', 'Иванов', 1), "
                                                 "('o''neil', 'O''Neil', 2)");
  // The second database shares one login with the first and adds another.
  pgtest::Exec(pgtest::SuperConnInfo(second),
               "INSERT INTO users (username, fullname) VALUES ('ivanov', 'Иванов Второй'), ('sidorov', 'Сидоров')");
  // Both entries use the administration login and differ only in their database.
  for (const std::string& db : {first, second}) {
    TConnectParams entry = ClusterEntry(server.adminPassword);
    entry.dbname = db;
    ASSERT_GT(settings.Insert(entry), 0);
  }
  MainWindowOptions options;
  options.store = &settings;
  options.settingsPath = path;
  TfrmBase& w = Open(options);
  w.WaitForPortChecks();
  auto* users = w.findChild<QTableWidget*>("sgVKUsers");
  auto* total = w.findChild<QLabel*>("lbUsersTotal");
  auto* found = w.findChild<QLabel*>("lbUsersFound");
  // Before any connection the grid is empty and the "found" label is hidden.
  EXPECT_EQ(users->rowCount(), 0);
  EXPECT_EQ(total->text(), T("Всего пользователей: 0"));
  EXPECT_FALSE(found->isVisibleTo(&w));
  // Collects a column's texts from top to bottom.
  const auto column = [&](int c) {
    QStringList cells;
    for (int r = 0; r < users->rowCount(); ++r) cells << users->item(r, c)->text();
    return cells;
  };
  // The settings database's listing order is not assumed, so the rows are found by database name.
  const int firstRow = ConnectList[0].dbname == first ? 0 : 1, secondRow = 1 - firstRow;

  // Connecting fills the grid from the cache, ordered by full name.
  Click(firstRow, scSelect);
  ASSERT_EQ(w.StatusCell(firstRow), 5);
  // Sorted by full name: the Latin name comes before the two Cyrillic ones.
  EXPECT_EQ(column(scUsersUsername), (QStringList{"o'neil", QString::fromStdString(server.adminUser), "ivanov"}));
  EXPECT_EQ(column(scDB), QStringList(3, QString::fromStdString(first)));
  EXPECT_EQ(column(scHost), QStringList(3, QString::fromStdString(server.host)));
  // Role values 2 and 1 appear as "Администратор" and "Пользователь", following the full-name
  // order.
  EXPECT_EQ(column(scRole), (QStringList{T("Администратор"), T("Администратор"), T("Пользователь")}));
  // The column being sorted carries a ▲ after its title.
  EXPECT_EQ(users->horizontalHeaderItem(scUsersFIO)->text(), T("Полное имя ▲"));
  EXPECT_EQ(total->text(), T("Всего пользователей: 3"));
  // A login the server lacks is marked, logged and drawn in its colour.
  EXPECT_EQ(column(scProgress), (QStringList{"False", "", "False"}));
  EXPECT_TRUE(LogLines().contains(
      T("[Info] Пользователь ivanov присутствует в списке пользователей, но отсутствует на сервере  PostgreSQL")));
  // Row 0, a login missing on the server, is painted a fixed colour; the administration login's
  // row has no brush.
  EXPECT_EQ(users->item(0, scUsersUsername)->background().color(), QColor(0xFF, 0x45, 0x00));
  EXPECT_EQ(users->item(1, scUsersUsername)->background().style(), Qt::NoBrush);
  EXPECT_TRUE(Action("aUsersListRefresh")->isEnabled());

  // A user of both databases shows twice, with each one's server and database.
  Click(secondRow, scSelect);
  ASSERT_EQ(w.StatusCell(secondRow), 5);
  // Three users from the first database plus two from the second.
  EXPECT_EQ(total->text(), T("Всего пользователей: 5"));
  // The shared login must appear once per database.
  QStringList ivanov;
  for (int r = 0; r < users->rowCount(); ++r)
    if (users->item(r, scUsersUsername)->text() == "ivanov") ivanov << users->item(r, scDB)->text();
  ivanov.sort();
  QStringList both{QString::fromStdString(first), QString::fromStdString(second)};
  both.sort();
  EXPECT_EQ(ivanov, both);

  // Sorting by "Роль" twice: descending, the header says so.
  const auto header = [&](int c) {
    QHeaderView* h = users->horizontalHeader();
    QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(h->sectionViewportPosition(c) + 5, 5));
  };
  // The first click sorts ascending and moves the ▲ from the full-name column to this one.
  header(scRole);
  EXPECT_EQ(users->horizontalHeaderItem(scRole)->text(), T("Роль ▲"));
  EXPECT_EQ(users->horizontalHeaderItem(scUsersFIO)->text(), T("Полное имя"));
  // The second click on the same column reverses the order and shows ▼.
  header(scRole);
  EXPECT_EQ(users->horizontalHeaderItem(scRole)->text(), T("Роль ▼"));
  // Descending by role text puts the three "Пользователь" rows before the two "Администратор"
  // rows.
  EXPECT_EQ(column(scRole), (QStringList{T("Пользователь"), T("Пользователь"), T("Пользователь"), T("Администратор"),
                                         T("Администратор")}));

  // The search matches literally; a text that finds nothing empties the grid and shows 0.
  ASSERT_TRUE(Action("aUserSearch")->isEnabled());
  Action("aUserSearch")->trigger();
  EXPECT_TRUE(found->isVisibleTo(&w));
  auto* search = w.findChild<QLineEdit*>("edSearchUser");
  // Searching "sid" matches one login. "Найдено" counts it, while the total stays at five.
  QTest::keyClicks(search, "sid");
  EXPECT_EQ(column(scUsersUsername), QStringList{"sidorov"});
  EXPECT_EQ(found->text(), T("Найдено: 1"));
  EXPECT_EQ(total->text(), T("Всего пользователей: 5"));
  search->clear();
  // A lone quote is matched literally, finding the login that contains one.
  QTest::keyClicks(search, "'");
  EXPECT_EQ(column(scUsersUsername), QStringList{"o'neil"});
  // "'x" matches nothing. The grid empties, the count is 0, and the users refresh action turns
  // off.
  QTest::keyClicks(search, "x");
  EXPECT_EQ(users->rowCount(), 0);
  EXPECT_EQ(found->text(), T("Найдено: 0"));
  EXPECT_FALSE(Action("aUsersListRefresh")->isEnabled());
  search->clear();
  // Backspace on the cleared field brings back all five rows.
  QTest::keyClick(search, Qt::Key_Backspace);
  EXPECT_EQ(users->rowCount(), 5);

  // Disconnecting by the check box takes that database's users away, from the grid and the cache.
  const auto cached = [&](const std::string& table, int32_t id) {
    auto q = TsqliteMForm(path).SQLitetoDataSet("SELECT count(*) FROM " + table + " WHERE HostID = '" +
                                                std::to_string(id) + "'");
    return q->Data().Fields(0).AsInteger();
  };
  const int32_t secondId = ConnectList[secondRow].id, firstId = ConnectList[firstRow].id;
  // Both users of the second database are cached under its id.
  EXPECT_EQ(cached("CacheUsers", secondId), 2);
  Click(secondRow, scSelect);
  ASSERT_EQ(w.StatusCell(secondRow), 0);
  EXPECT_EQ(column(scDB), QStringList(3, QString::fromStdString(first)));
  EXPECT_EQ(cached("CacheUsers", secondId), 0);
  EXPECT_EQ(total->text(), T("Всего пользователей: 3"));

  // A list refresh caches and loads every connected database again.
  TsqliteMForm(path).SQLiteExecSQL("DELETE FROM CacheUsers");
  // Clicking the address column selects the row without changing its connection.
  Click(firstRow, scAddress);
  ASSERT_TRUE(Action("aUsersListRefresh")->isEnabled());
  Action("aUsersListRefresh")->trigger();
  w.WaitForConnects();  // the refresh reads on workers
  EXPECT_EQ(users->rowCount(), 3);
  EXPECT_EQ(cached("CacheUsers", firstId), 3);

  // So does the menu's disconnection, from every cache of the entry.
  TsqliteMForm(path).SQLiteExecSQL("INSERT INTO CacheJournal (HostID) VALUES ('" + std::to_string(firstId) + "')");
  ASSERT_TRUE(Action("aDBServerDisconnect")->isEnabled());
  Action("aDBServerDisconnect")->trigger();
  ASSERT_EQ(w.StatusCell(firstRow), 0);
  EXPECT_EQ(users->rowCount(), 0);
  EXPECT_EQ(cached("CacheUsers", firstId), 0);
  EXPECT_EQ(cached("CacheJournal", firstId), 0);
  EXPECT_EQ(total->text(), T("Всего пользователей: 0"));

  // A removed entry's cached users go with it: they would come back with the next load.
  Click(firstRow, scSelect);
  ASSERT_EQ(cached("CacheUsers", firstId), 3);
  // The current row picks the entry the remove action deletes.
  Grid()->setCurrentCell(firstRow, scAddress);
  prompter_.answer = true;
  Action("aDBServerRemove")->trigger();
  EXPECT_EQ(cached("CacheUsers", firstId), 0);
  EXPECT_EQ(users->rowCount(), 0);
}

// Covers the offer to create the rights system for a database that has no roles.
TEST_F(WindowTest, ADatabaseWithoutRolesIsOfferedItsRightsSystem) {
  ASSERT_TRUE(WriteSetting("Tools", "PsqlPath", std::string(LODE_PG_BIN) + "/psql"));
  const std::string bare = pgtest::CreateDatabase(), whole = pgtest::CreateDatabase();
  // True only when all three role tables hold at least one row.
  const std::string rolesQuery =
      "SELECT EXISTS(SELECT FROM rolesuser) AND EXISTS(SELECT FROM actions) AND EXISTS(SELECT FROM roles_actions)";
  // Empties the bare database's role tables, keeping only rolesuser row 1, so the query reads
  // false.
  pgtest::Exec(pgtest::SuperConnInfo(bare),
               "DELETE FROM roles_actions; DELETE FROM actions; DELETE FROM rolesuser WHERE id > 1");
  // The query's boolean comes back as the text "t" or "f".
  const auto roles = [&] { return *pgtest::Query(pgtest::SuperConnInfo(bare), rolesQuery)[0][0]; };
  ASSERT_EQ(roles(), "f");
  TConnectParams a = ClusterEntry(pgtest::Server().adminPassword);
  a.dbname = bare;
  a.id = 1;
  TConnectParams b = a;
  b.dbname = whole;
  b.id = 2;
  store_.rows = {a, b};
  TfrmBase& w = Open();
  w.WaitForPortChecks();
  const QString question = T("confirm: Отсутствуют роли в БД. Создать?");

  // Roles present: nothing is asked and "Создание прав" goes off.
  Click(1, scSelect);
  ASSERT_EQ(w.StatusCell(1), 5);
  EXPECT_TRUE(prompter_.asked.isEmpty()) << prompter_.asked.join("|").toStdString();
  EXPECT_FALSE(Action("aDBCreateVKRights")->isEnabled());
  // Disconnecting the second database first leaves only the bare one connected in the next step.
  Click(1, scSelect);

  // None: the question; No leaves the database as it is and the action on.
  prompter_.answer = false;
  Click(0, scSelect);
  ASSERT_EQ(w.StatusCell(0), 5);
  EXPECT_EQ(prompter_.asked, QStringList{question});
  EXPECT_TRUE(Action("aDBCreateVKRights")->isEnabled());
  // With No, no script runs; waiting shows the role tables stay empty.
  w.WaitForRightsScript();
  EXPECT_EQ(roles(), "f");
  // Disconnecting lets the next click connect again and ask the question once more.
  Click(0, scSelect);

  // Yes runs the archive's script on a worker; the database is asked again when it ends.
  prompter_.asked.clear();
  prompter_.answer = true;
  Click(0, scSelect);
  ASSERT_EQ(w.StatusCell(0), 5);
  EXPECT_FALSE(Action("aDBCreateVKRights")->isEnabled());  // while it runs
  w.WaitForRightsScript();
  const QString done = T("Скрипт создании базовой системы прав для БД ") + QString::fromStdString(bare) + " (" +
                       QString::fromStdString(a.serverName) + T(") выполнен успешно.");
  // The question and then the success message, which the log also keeps.
  EXPECT_EQ(prompter_.asked, (QStringList{question, "information: " + done}));
  EXPECT_TRUE(LogLines().contains(done));
  EXPECT_EQ(roles(), "t");
  EXPECT_FALSE(Action("aDBCreateVKRights")->isEnabled());

  // A failing script says so; the action stays on to try again.
  pgtest::Exec(pgtest::SuperConnInfo(bare), "DELETE FROM roles_actions; DELETE FROM versioninfo");
  Grid()->setCurrentCell(0, scAddress);
  prompter_.asked.clear();
  // The success turned the action off, so the test turns it on by hand to run the script again.
  Action("aDBCreateVKRights")->setEnabled(true);
  Action("aDBCreateVKRights")->trigger();
  w.WaitForRightsScript();
  ASSERT_EQ(prompter_.asked.size(), 1);
  const QString failed = T("error: Возникле ошибка при создании базовой системы прав для БД ") +
                         QString::fromStdString(bare) + " (" + QString::fromStdString(a.serverName) + "): ";
  EXPECT_TRUE(prompter_.asked[0].startsWith(failed)) << prompter_.asked[0].toStdString();
  // The error carries the script's message about the schema version it needs.
  EXPECT_TRUE(prompter_.asked[0].contains("needs schema version 50")) << prompter_.asked[0].toStdString();
  EXPECT_TRUE(Action("aDBCreateVKRights")->isEnabled());
}

// Covers the user dialog adding a user to both connected databases and editing it.
TEST_F(WindowTest, TheUserDialogAddsAUserToEveryConnectedDatabaseAndChangesIt) {
  TfrmBase& w = OpenOverTwoDatabases();
  // Without a connection there is nobody to add to.
  ASSERT_FALSE(Action("aUserAdd")->isEnabled());
  const std::string first = ConnectList[0].dbname, second = ConnectList[1].dbname;
  // A project exists only in the first database.
  pgtest::Exec(pgtest::SuperConnInfo(first), "INSERT INTO projects (idproject, prname) VALUES (7, 'Карьер')");
  Click(0, scSelect);
  Click(1, scSelect);
  ASSERT_EQ(w.StatusCell(0), 5);
  ASSERT_EQ(w.StatusCell(1), 5);
  ASSERT_TRUE(Action("aUserAdd")->isEnabled());

  Action("aUserAdd")->trigger();
  // The dialog's roles and projects are read on workers; this waits for them.
  window_->WaitForDatabaseWork();
  TfrmUser* dialog = w.UserDialog();
  ASSERT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle(), T("Добавление пользователя"));
  auto* sbEdit = dialog->findChild<QPushButton*>("sbEdit");
  EXPECT_EQ(sbEdit->text(), T("Добавить"));
  EXPECT_FALSE(dialog->findChild<QPushButton*>("sbHomeSearchUser")->isEnabled());
  // The login field is limited to 63 characters, PostgreSQL's identifier length limit.
  EXPECT_EQ(dialog->findChild<QLineEdit*>("edUsername")->maxLength(), 63);
  // The password's eye button draws: an icon, or a text every character of which its font has.
  auto* eye = dialog->findChild<QToolButton*>("sbShowPassword");
  if (eye->icon().isNull()) {
    ASSERT_FALSE(eye->text().isEmpty());
    const QFontMetrics eyeFont(eye->font());
    for (char32_t c : eye->text().toUcs4()) EXPECT_TRUE(eyeFont.inFontUcs4(c)) << static_cast<uint32_t>(c);
  }
  // The roles grid has one row per connected database, in list order.
  auto* roles = dialog->findChild<QTableWidget*>("sgRoleDB");
  auto* projects = dialog->findChild<QTableWidget*>("sgUsersProjects");
  ASSERT_EQ(roles->rowCount(), 2);
  EXPECT_EQ(roles->item(0, 1)->text(), QString::fromStdString(first));
  EXPECT_EQ(roles->item(1, 1)->text(), QString::fromStdString(second));
  // Finds the project's row by name: column 2 is its database and column 4 its check box.
  int project = -1;
  for (int r = 0; r < projects->rowCount(); ++r)
    if (projects->item(r, 3)->text() == T("Карьер")) project = r;
  ASSERT_GE(project, 0);
  EXPECT_EQ(projects->item(project, 2)->text(), QString::fromStdString(first));
  EXPECT_EQ(projects->item(project, 4)->checkState(), Qt::Unchecked);

  // A new login name, with a password derived from it.
  const std::string login = pgtest::NewLoginName("_ui"), password = "Pw-" + login;
  dialog->findChild<QLineEdit*>("edUsername")->setText(QString::fromStdString(login));
  dialog->findChild<QLineEdit*>("edPassword")->setText(QString::fromStdString(password));
  dialog->findChild<QLineEdit*>("edFIO")->setText(T("Петров П."));
  // No role chosen: the save stops before anything is stored and the dialog stays.
  QTest::mouseClick(sbEdit, Qt::LeftButton);
  window_->WaitForDatabaseWork();
  const QString noRole = T("Не выбрана роль пользователя. Укажите роль пользователя ") + QString::fromStdString(login) +
                         T(" для базы ") + QString::fromStdString(first);
  EXPECT_EQ(prompter_.asked, QStringList{"warning: " + noRole});
  EXPECT_TRUE(dialog->isVisible());
  // Counts the rows in users with this login, narrowed by an extra SQL condition.
  const auto count = [&](const std::string& db, const std::string& where) {
    return *pgtest::Query(pgtest::SuperConnInfo(db),
                          "SELECT count(*) FROM users u WHERE u.username = '" + login + "' " + where)[0][0];
  };
  // Nothing reached the database before the warning.
  EXPECT_EQ(count(first, ""), "0");

  // Each database's role from its own list; the project ticked; the database without one asks.
  for (int r = 0; r < 2; ++r) roles->findChild<QComboBox*>(QString("cbRole%1").arg(r))->setCurrentText(T("Геолог"));
  projects->item(project, 4)->setCheckState(Qt::Checked);
  prompter_.asked.clear();
  prompter_.answer = true;
  QTest::mouseClick(sbEdit, Qt::LeftButton);
  window_->WaitForDatabaseWork();
  w.WaitForConnects();  // the list reloaded on workers
  // The second database has no ticked project, so it asks first. Then one success message per
  // database, in list order.
  EXPECT_EQ(prompter_.asked,
            (QStringList{T("confirm: Создать пользователя без доступных проектов в базе данных ") +
                             QString::fromStdString(second) + " ?",
                         T("information: Пользователь добавлен в базу данных ") + QString::fromStdString(first),
                         T("information: Пользователь добавлен в базу данных ") + QString::fromStdString(second)}));
  EXPECT_FALSE(dialog->isVisible());
  // A condition matching the user's role to "Геолог" in each database's own role table.
  const std::string geologist = "AND u.role_id = (SELECT id FROM rolesuser WHERE name = 'Геолог')";
  EXPECT_EQ(count(first, geologist), "1");
  EXPECT_EQ(count(second, geologist), "1");
  // The ticked project gave the user a userproj row for project 7 with rsmode 1.
  EXPECT_EQ(count(first,
                  "AND EXISTS (SELECT FROM userproj p WHERE p.id_user = u.userid AND p.id_proj = 7 AND "
                  "p.rsmode = 1)"),
            "1");
  // The users grid lists the new user in both databases; no password reached the log.
  auto* users = w.findChild<QTableWidget*>("sgVKUsers");
  // Finds the user's rows; mine is the row from the first database.
  int mine = -1;
  QStringList listedIn;
  for (int r = 0; r < users->rowCount(); ++r) {
    if (users->item(r, scUsersUsername)->text() != QString::fromStdString(login)) continue;
    listedIn << users->item(r, scDB)->text();
    if (users->item(r, scDB)->text() == QString::fromStdString(first)) mine = r;
  }
  EXPECT_EQ(listedIn.size(), 2);
  ASSERT_GE(mine, 0);
  EXPECT_FALSE(w.findChild<QPlainTextEdit*>("meActivityLog")->toPlainText().contains(QString::fromStdString(password)));

  // Editing: a click on the user's row gives the action; the profile and role come back.
  QTest::mouseClick(users->viewport(), Qt::LeftButton, {},
                    users->visualRect(users->model()->index(mine, scUsersUsername)).center());
  // Clicking the users grid leaves the database grid's current row unchanged.
  EXPECT_EQ(Grid()->currentRow(), 0);
  ASSERT_TRUE(Action("aUserEdit")->isEnabled());
  Action("aUserEdit")->trigger();
  window_->WaitForDatabaseWork();
  ASSERT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle(), T("Редактирование пользователя: ") + QString::fromStdString(login));
  EXPECT_EQ(sbEdit->text(), T("Редактировать"));
  // In edit mode the login cannot be changed, and the full name and role come back from the
  // database.
  EXPECT_FALSE(dialog->findChild<QLineEdit*>("edUsername")->isEnabled());
  EXPECT_EQ(dialog->findChild<QLineEdit*>("edFIO")->text(), T("Петров П."));
  EXPECT_EQ(roles->findChild<QComboBox*>("cbRole0")->currentText(), T("Геолог"));
  dialog->findChild<QLineEdit*>("edFIO")->setText(T("Петров Пётр"));
  prompter_.asked.clear();
  QTest::mouseClick(sbEdit, Qt::LeftButton);
  window_->WaitForDatabaseWork();
  EXPECT_TRUE(
      prompter_.asked.contains(T("information: Изменения внесены в базу данных ") + QString::fromStdString(first)))
      << prompter_.asked.join("|").toStdString();
  // The edit changes the full name in both databases.
  EXPECT_EQ(count(first, "AND u.fullname = 'Петров Пётр'"), "1");
  EXPECT_EQ(count(second, "AND u.fullname = 'Петров Пётр'"), "1");
}

// A database whose projects the dialog cannot read is missing from its projects tab: the
// dialog says so, naming it with the reason, and the activity log keeps the line.
TEST_F(WindowTest, TheUserDialogNamesADatabaseWhoseProjectsItCouldNotRead) {
  TfrmBase& w = OpenOverTwoDatabases();
  const std::string unread = ConnectList[0].dbname, shown = ConnectList[1].dbname;
  // Only the second database has a project, so the projects tab has one row once the first is
  // unreadable.
  pgtest::Exec(pgtest::SuperConnInfo(shown), "INSERT INTO projects (idproject, prname) VALUES (7, 'Карьер')");
  Click(0, scSelect);
  Click(1, scSelect);
  ASSERT_EQ(w.StatusCell(0), 5);
  ASSERT_EQ(w.StatusCell(1), 5);
  // The table is renamed after connecting, so only the dialog's projects read fails.
  pgtest::Exec(pgtest::SuperConnInfo(unread), "ALTER TABLE projects RENAME TO projects_away");

  prompter_.asked.clear();
  Action("aUserAdd")->trigger();
  window_->WaitForDatabaseWork();
  ASSERT_TRUE(w.UserDialog()->isVisible());
  auto* projects = w.UserDialog()->findChild<QTableWidget*>("sgUsersProjects");
  // Only the readable database's project is listed.
  ASSERT_EQ(projects->rowCount(), 1);
  EXPECT_EQ(projects->item(0, 2)->text(), QString::fromStdString(shown));
  // One line: the server's reason without the statement's position.
  const QRegularExpression warning(QRegularExpression::anchoredPattern(
      T("warning: Проекты базы данных ") + QRegularExpression::escape(QString::fromStdString(unread)) +
      T(" не прочитаны \\([^\\n]*\"projects\" does not exist[^\\n]*\\): права пользователя на её проекты при "
        "сохранении не изменятся\\.")));
  ASSERT_EQ(prompter_.asked.size(), 1) << prompter_.asked.join("|").toStdString();
  EXPECT_TRUE(warning.match(prompter_.asked[0]).hasMatch()) << prompter_.asked[0].toStdString();
  // The log line is the prompt's text without its "warning: " kind.
  EXPECT_TRUE(LogLines().contains(prompter_.asked[0].section("warning: ", 1))) << LogLines().join("|").toStdString();
}

// Covers the active sessions window over both databases, and releasing locked objects.
TEST_F(WindowTest, ActiveSessionsOfEveryConnectedDatabaseAndLockedObjectsReleased) {
  const pgtest::PgServer& server = pgtest::Server();
  TfrmBase& w = OpenOverTwoDatabases();
  EXPECT_FALSE(Action("miActiveUsers")->isEnabled());
  const std::string first = ConnectList[0].dbname, second = ConnectList[1].dbname;
  Click(0, scSelect);
  Click(1, scSelect);
  ASSERT_EQ(w.StatusCell(1), 5);

  // The sessions of both databases together, each with its server and database.
  ASSERT_TRUE(Action("miActiveUsers")->isEnabled());
  Action("miActiveUsers")->trigger();
  window_->WaitForDatabaseWork();
  ASSERT_TRUE(w.ActiveUsersWindow()->isVisible());
  auto* stats = w.ActiveUsersWindow()->findChild<QTableWidget*>("sgUserStats");
  // Twelve columns, with the process id first and the database last.
  ASSERT_EQ(stats->columnCount(), 12);
  EXPECT_EQ(stats->horizontalHeaderItem(0)->text(), "PID");
  EXPECT_EQ(stats->horizontalHeaderItem(11)->text(), T("База данных"));
  // No header is cut.
  const QFontMetrics headerFont(stats->horizontalHeader()->font());
  for (int c = 0; c < stats->columnCount(); ++c)
    EXPECT_GE(stats->columnWidth(c), headerFont.horizontalAdvance(stats->horizontalHeaderItem(c)->text()))
        << stats->horizontalHeaderItem(c)->text().toStdString();
  // Every row carries the cluster's host and a positive right-aligned process id, and the
  // administration login's own session appears among them.
  QSet<QString> databases;
  bool ours = false;
  for (int r = 0; r < stats->rowCount(); ++r) {
    databases.insert(stats->item(r, 11)->text());
    EXPECT_EQ(stats->item(r, 10)->text(), QString::fromStdString(server.host));
    EXPECT_GT(stats->item(r, 0)->text().toInt(), 0);
    EXPECT_EQ(stats->item(r, 0)->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));
    ours = ours || stats->item(r, 1)->text() == QString::fromStdString(server.adminUser);
  }
  EXPECT_TRUE(databases.contains(QString::fromStdString(first)));
  EXPECT_TRUE(databases.contains(QString::fromStdString(second)));
  EXPECT_TRUE(ours);
  w.ActiveUsersWindow()->close();

  // The locks of the selected row's database.
  pgtest::Exec(pgtest::SuperConnInfo(first),
               "INSERT INTO vk_object_locks (id, object_name, group_name, project_name, locked_by) VALUES "
               "(5000000000, 'Скв-1', 'Скважины', 'P1', 'ivan'), (2, 'Скв-2', NULL, 'P2', 'petr')");
  // Counts the locks left in the first database.
  const auto locks = [&] {
    return *pgtest::Query(pgtest::SuperConnInfo(first), "SELECT count(*) FROM vk_object_locks")[0][0];
  };
  // Clicking the address column makes the first database the selected row without touching its
  // connection.
  Click(0, scAddress);
  ASSERT_TRUE(Action("aUnlockObjects")->isEnabled());
  Action("aUnlockObjects")->trigger();
  window_->WaitForDatabaseWork();
  TfrmUnlockObject* unlock = w.UnlockObjectWindow();
  ASSERT_TRUE(unlock->isVisible());
  auto* objects = unlock->findChild<QTableWidget*>("sgObjects");
  auto* all = unlock->findChild<QCheckBox*>("cbUnlockAll");
  auto* button = unlock->findChild<QPushButton*>("sbtnUnlock");
  // "Разблокировать все" starts unticked.
  EXPECT_FALSE(all->isChecked());
  ASSERT_EQ(objects->rowCount(), 2);
  QStringList names;
  // The names are sorted before comparing, since the grid's row order is not fixed.
  for (int r = 0; r < 2; ++r) names << objects->item(r, 0)->text();
  names.sort();
  EXPECT_EQ(names, (QStringList{T("Скв-1"), T("Скв-2")}));
  // Nothing selected and not all: only a reload.
  objects->clearSelection();
  QTest::mouseClick(button, Qt::LeftButton);
  window_->WaitForDatabaseWork();
  EXPECT_EQ(objects->rowCount(), 2);
  EXPECT_EQ(locks(), "2");
  // The selected row's object.
  const int two = objects->item(0, 0)->text() == T("Скв-2") ? 0 : 1;
  objects->selectRow(two);
  QTest::mouseClick(button, Qt::LeftButton);
  window_->WaitForDatabaseWork();
  ASSERT_EQ(objects->rowCount(), 1);
  EXPECT_EQ(objects->item(0, 0)->text(), T("Скв-1"));
  // The remaining object keeps its 64-bit id in column 3.
  EXPECT_EQ(objects->item(0, 3)->text(), "5000000000");
  // Every one.
  all->setChecked(true);
  QTest::mouseClick(button, Qt::LeftButton);
  window_->WaitForDatabaseWork();
  EXPECT_EQ(objects->rowCount(), 0);
  EXPECT_EQ(locks(), "0");
  // "Разблокировать все" is unticked again at the next show.
  unlock->close();
  Action("aUnlockObjects")->trigger();
  window_->WaitForDatabaseWork();
  EXPECT_FALSE(all->isChecked());
}

// Covers the protocol window: reading both databases, filters, paging, export, and deleting old
// records.
TEST_F(WindowTest, TheProtocolWindowReadsEveryConnectedDatabase) {
  const pgtest::PgServer& server = pgtest::Server();
  TfrmBase& w = OpenOverTwoDatabases();
  const std::string first = ConnectList[0].dbname, second = ConnectList[1].dbname;
  // The common start of the insert for the session rows.
  const std::string insert =
      "INSERT INTO protocol_sessions (id, username, app_name, project_name, run_time, stop_time) VALUES ";
  // The first database gets two sessions, one with no stop time. The second database gets one.
  pgtest::Exec(pgtest::SuperConnInfo(first),
               insert +
                   "(1, 'ivan', 'GeoApp', 'P1', '2024-01-01 10:00:00', '2024-01-02 "
                   "12:30:05'), (2, 'petr', 'GeoApp', 'P2', '2024-01-03 08:00:00', NULL)");
  pgtest::Exec(pgtest::SuperConnInfo(second),
               insert + "(1, 'ivan', 'Other', 'P3', '2025-05-05 09:00:00', '2025-05-05 10:00:00')");
  EXPECT_FALSE(Action("miProtocol")->isEnabled());
  Click(0, scSelect);
  Click(1, scSelect);
  ASSERT_TRUE(Action("miProtocol")->isEnabled());
  Action("miProtocol")->trigger();
  TfrmProtocol* protocol = w.ProtocolWindow();
  protocol->WaitForLoad();
  ASSERT_TRUE(protocol->isVisible());
  auto* grid = protocol->findChild<QTableWidget*>("sgProtocol");
  auto* count = protocol->findChild<QLabel*>("lbCount");
  // Each row's cells from column 1 on, without column 5, joined with '|'. The rows are sorted so
  // their order does not matter.
  const auto rows = [&] {
    QStringList out;
    for (int r = 0; r < grid->rowCount(); ++r) {
      QStringList cells;
      for (int c = 1; c < grid->columnCount(); ++c)
        if (c != 5) cells << grid->item(r, c)->text();  // the duration is the library's text
      out << cells.join('|');
    }
    out.sort();
    return out;
  };
  const QString a = QString::fromStdString(first), b = QString::fromStdString(second),
                host = QString::fromStdString(server.host);
  // Three sessions in all: two from the first database and one from the second.
  EXPECT_EQ(count->text(), T("Количество записей: 3"));
  // An open session has no end.
  EXPECT_EQ(rows(), (QStringList{"ivan||01.01.2024 10:00:00|02.01.2024 12:30:05|GeoApp|P1|" + host + "|" + a,
                                 "ivan||05.05.2025 09:00:00|05.05.2025 10:00:00|Other|P3|" + host + "|" + b,
                                 "petr||03.01.2024 08:00:00||GeoApp|P2|" + host + "|" + a}));
  // The user filter stays disabled until its box is ticked, and it lists the two distinct users.
  auto* users = protocol->findChild<QComboBox*>("cFilterName");
  EXPECT_FALSE(users->isEnabled());
  EXPECT_EQ(users->count(), 2);

  // The user filter, then the period.
  protocol->findChild<QCheckBox*>("cbFilterName")->setChecked(true);
  EXPECT_TRUE(users->isEnabled());
  // Filtering by one user leaves the single session with that name.
  users->setCurrentText("petr");
  auto* update = protocol->findChild<QPushButton*>("sbUpdate");
  QTest::mouseClick(update, Qt::LeftButton);
  protocol->WaitForLoad();
  EXPECT_EQ(count->text(), T("Количество записей: 1"));
  EXPECT_EQ(users->count(), 2);  // a ticked box keeps its list
  // With the name filter off and the date filter on, only the session from after the chosen date
  // remains, with its project in column 7.
  protocol->findChild<QCheckBox*>("cbFilterName")->setChecked(false);
  protocol->findChild<QCheckBox*>("cbFilterDate")->setChecked(true);
  protocol->findChild<QDateEdit*>("deFrom")->setDate(QDate(2025, 1, 1));
  QTest::mouseClick(update, Qt::LeftButton);
  protocol->WaitForLoad();
  ASSERT_EQ(grid->rowCount(), 1);
  EXPECT_EQ(grid->item(0, 7)->text(), "P3");
  // Without filters all three rows return.
  protocol->findChild<QCheckBox*>("cbFilterDate")->setChecked(false);
  QTest::mouseClick(update, Qt::LeftButton);
  protocol->WaitForLoad();
  EXPECT_EQ(grid->rowCount(), 3);
  // Page 0 is page 1.
  auto* page = protocol->findChild<QLineEdit*>("edPage");
  page->setText("0");
  // Page 0 is raised to page 1, which is also the last page.
  QTest::keyClick(page, Qt::Key_Return);
  EXPECT_EQ(page->text(), "1");
  EXPECT_EQ(protocol->findChild<QLineEdit*>("edLastPage")->text(), "1");

  // The report of the whole cache.
  files_.path = QString::fromStdString((root_ / "protocol.csv").string());
  // Exports to the path the file chooser returns, then reports completion.
  protocol->findChild<QAction*>("miExportReport")->trigger();
  EXPECT_EQ(prompter_.asked.last(), T("information: Экспорт отчёта завершён"));
  const std::string report = FileText(files_.path.toStdString());
  // The file holds the column title and the data.
  EXPECT_NE(report.find("Имя пользователя"), std::string::npos);
  EXPECT_NE(report.find("petr"), std::string::npos);

  // Older records go in every database; No first changes nothing.
  protocol->findChild<QDateEdit*>("deDeleteOlder")->setDate(QDate(2024, 6, 1));
  auto* remove = protocol->findChild<QPushButton*>("sbDelete");
  prompter_.asked.clear();
  // The first attempt is answered No: the question is asked and all three rows stay.
  prompter_.answer = false;
  QTest::mouseClick(remove, Qt::LeftButton);
  window_->WaitForDatabaseWork();
  protocol->WaitForLoad();
  EXPECT_EQ(prompter_.asked, QStringList{T("confirm: Удалить записи старше 01.06.2024?")});
  EXPECT_EQ(grid->rowCount(), 3);
  prompter_.answer = true;
  QTest::mouseClick(remove, Qt::LeftButton);
  window_->WaitForDatabaseWork();
  protocol->WaitForLoad();
  const QStringList lines = LogLines();
  // Yes logs one OK line per entry and a closing line.
  for (const TConnectParams& e : ConnectList)
    EXPECT_TRUE(lines.contains(T(" [OK] ") + QString::fromStdString(e.GetInfoString()) + " "));
  EXPECT_TRUE(lines.contains(T("Удаление записей завершено.")));
  // Only sessions older than the chosen date went: the first database's closed session. The second
  // database keeps its newer one, and the grid no longer shows P1.
  EXPECT_EQ(*pgtest::Query(pgtest::SuperConnInfo(first), "SELECT count(*) FROM protocol_sessions WHERE id = 1")[0][0],
            "0");
  EXPECT_EQ(*pgtest::Query(pgtest::SuperConnInfo(second), "SELECT count(*) FROM protocol_sessions")[0][0], "1");
  EXPECT_FALSE(rows().join('\n').contains("P1"));

  // Closing unticks the boxes.
  protocol->findChild<QCheckBox*>("cbFilterName")->setChecked(true);
  protocol->close();
  // Closing the window unticks the filter box.
  EXPECT_FALSE(protocol->findChild<QCheckBox*>("cbFilterName")->isChecked());
}

// Covers the journal window over both databases: paging, page size limits, rollback, filters,
// export and deletion.
TEST_F(WindowTest, TheJournalWindowPagesRollsBackAndDeletesEveryConnectedDatabasesEvents) {
  const pgtest::PgServer& server = pgtest::Server();
  TfrmBase& w = OpenOverTwoDatabases();
  const std::string first = ConnectList[0].dbname, second = ConnectList[1].dbname;
  // The object's GUID, shared by the project, the second database's first action and its backup
  // row.
  const std::string guid = "6f1c7a52-3a0e-4f55-9a43-0a2b6cf5d0aa";
  // The first database gets 150 actions, one minute apart.
  pgtest::Exec(pgtest::SuperConnInfo(first),
               "INSERT INTO users (username) VALUES ('ivan'); INSERT INTO actionlogs (act_type, username, obj_name, "
               "obj_type_id, act_time, project) SELECT 2, 'ivan', 'o' || n, 1, '2024-03-01'::timestamp + n * interval "
               "'1 minute', 'P1' FROM "
               "generate_series(1, 150) n");
  // The second database gets two actions, only the first with the GUID, and a backup row holding
  // the project's earlier name for action 1.
  pgtest::Exec(pgtest::SuperConnInfo(second),
               "INSERT INTO users (username) VALUES ('petr'); INSERT INTO geoprojects (gp_id, gp_name) VALUES ('" +
                   guid +
                   "', 'Now'); INSERT INTO actionlogs (act_type, username, obj_name, obj_type_id, act_time, project, "
                   "obj_guid) VALUES (2, 'petr', 'q1', 1, '2024-04-01 00:01:00', 'P2', '" +
                   guid +
                   "'), (2, 'petr', 'q2', 1, '2024-04-01 00:02:00', 'P2', NULL); INSERT INTO backup_geoprojects "
                   "(id_action, gp_id, gp_name) VALUES (1, '" +
                   guid + "', 'Earlier')");
  EXPECT_FALSE(Action("miJournal")->isEnabled());
  Click(0, scSelect);
  Click(1, scSelect);
  ASSERT_TRUE(Action("miJournal")->isEnabled());
  Action("miJournal")->trigger();
  TfrmJournal* journal = w.JournalWindow();
  journal->WaitForLoad();
  ASSERT_TRUE(journal->isVisible());
  auto* grid = journal->findChild<QTableWidget*>("sgJournal");
  auto* count = journal->findChild<QLabel*>("lbCount");
  auto* page = journal->findChild<QLineEdit*>("edPage");
  auto* size = journal->findChild<QLineEdit*>("edValuePage");
  auto* last = journal->findChild<QLineEdit*>("edLastPage");
  // 150 + 2 = 152 events; at 100 per page that is 2 pages, with 100 rows on the first.
  EXPECT_EQ(count->text(), T("Количество записей: 152"));
  EXPECT_EQ(last->text(), "2");
  EXPECT_EQ(grid->rowCount(), 100);
  // The filter lists of both databases.
  QStringList users;
  for (int i = 0; i < journal->findChild<QComboBox*>("cUser")->count(); ++i)
    users << journal->findChild<QComboBox*>("cUser")->itemText(i);
  // The user filter lists the users of both databases.
  EXPECT_EQ(users, (QStringList{"ivan", "petr"}));

  // Paging: the last page, the size limits.
  QTest::mouseClick(journal->findChild<QToolButton*>("sbLast"), Qt::LeftButton);
  EXPECT_EQ(page->text(), "2");
  // The last page holds the remaining 152 - 100 = 52 events.
  EXPECT_EQ(grid->rowCount(), 52);
  // Next on the last page stays on page 2.
  QTest::mouseClick(journal->findChild<QToolButton*>("sbNext"), Qt::LeftButton);
  EXPECT_EQ(page->text(), "2");
  // A size of 5000 is lowered to 1000. The view goes back to page 1 and shows all 152 events.
  size->setText("5000");
  QTest::keyClick(size, Qt::Key_Return);
  EXPECT_EQ(size->text(), "1000");
  EXPECT_EQ(page->text(), "1");
  EXPECT_EQ(grid->rowCount(), 152);
  // A size of 20 is raised to 100.
  size->setText("20");
  QTest::keyClick(size, Qt::Key_Return);
  EXPECT_EQ(size->text(), "100");

  // Revertible rows only: the second database's first action, its GUID as the object id, painted.
  journal->findChild<QCheckBox*>("chbDisplayRollbacks")->setChecked(true);
  QTest::mouseClick(journal->findChild<QPushButton*>("sbtnShow"), Qt::LeftButton);
  journal->WaitForLoad();
  EXPECT_EQ(count->text(), T("Количество записей: 1"));
  ASSERT_EQ(grid->rowCount(), 1);
  // The one row that can be rolled back: column 8 is the GUID, 9 the host and 10 the database, and
  // column 5 is painted.
  EXPECT_EQ(grid->item(0, 8)->text(), QString::fromStdString(guid));
  EXPECT_EQ(grid->item(0, 10)->text(), QString::fromStdString(second));
  EXPECT_EQ(grid->item(0, 9)->text(), QString::fromStdString(server.host));
  EXPECT_EQ(grid->item(0, 5)->background().color(), QColor(0x90, 0xEE, 0x90));
  // The pop-up enables rollback for the current row.
  grid->setCurrentCell(0, 1);
  journal->OpenPopup();
  QAction* rollback = journal->findChild<QAction*>("miJournalRollback");
  ASSERT_TRUE(rollback->isEnabled());
  prompter_.asked.clear();
  prompter_.answer = true;
  rollback->trigger();
  window_->WaitForDatabaseWork();
  // The confirmation names action 1 and the object's GUID; the success message names the project.
  EXPECT_EQ(prompter_.asked, (QStringList{T("confirm: Вы действительно хотите откатить значения на 1 (ID объекта: ") +
                                              QString::fromStdString(guid) + ") ?",
                                          T("information: Значения для \"P2\" восстановлено на 01.04.2024 00:01:00 "
                                            "успешно.")}));
  // The rollback put the backup's earlier project name back.
  EXPECT_EQ(*pgtest::Query(pgtest::SuperConnInfo(second), "SELECT gp_name FROM geoprojects")[0][0], "Earlier");
  // Without a backup the pop-up keeps "Откатить" off.
  journal->findChild<QCheckBox*>("chbDisplayRollbacks")->setChecked(false);
  QTest::mouseClick(journal->findChild<QPushButton*>("sbtnShow"), Qt::LeftButton);
  journal->WaitForLoad();
  grid->setCurrentCell(0, 1);
  // The first row now comes from the first database, which has no backups.
  ASSERT_EQ(grid->item(0, 10)->text(), QString::fromStdString(first));
  journal->OpenPopup();
  EXPECT_FALSE(rollback->isEnabled());

  // The user filter.
  journal->findChild<QCheckBox*>("cbUser")->setChecked(true);
  journal->findChild<QComboBox*>("cUser")->setCurrentText("petr");
  QTest::mouseClick(journal->findChild<QPushButton*>("sbtnShow"), Qt::LeftButton);
  journal->WaitForLoad();
  // Two events belong to the user picked in the filter.
  EXPECT_EQ(count->text(), T("Количество записей: 2"));
  journal->findChild<QCheckBox*>("cbUser")->setChecked(false);

  // The report, then the deletion of older events in both databases.
  files_.path = QString::fromStdString((root_ / "journal.csv").string());
  journal->findChild<QAction*>("miJournalExport")->trigger();
  EXPECT_EQ(prompter_.asked.last(), T("information: Экспорт отчёта завершён"));
  EXPECT_NE(FileText(files_.path.toStdString()).find("Id действия"), std::string::npos);
  // A date after every event, so all of them are older and are deleted.
  journal->findChild<QDateEdit*>("deDeleteOlder")->setDate(QDate(2030, 1, 1));
  prompter_.asked.clear();
  QTest::mouseClick(journal->findChild<QPushButton*>("sbtnDeleteOlder"), Qt::LeftButton);
  window_->WaitForDatabaseWork();
  journal->WaitForLoad();
  // One confirmation, then both databases lose all their events. The count reads 0, and a line
  // reports the empty journal cache.
  EXPECT_EQ(prompter_.asked, QStringList{T("confirm: Удалить записи старше 01.01.2030?")});
  for (const std::string& db : {first, second})
    EXPECT_EQ(*pgtest::Query(pgtest::SuperConnInfo(db), "SELECT count(*) FROM actionlogs")[0][0], "0");
  EXPECT_EQ(count->text(), T("Количество записей: 0"));
  EXPECT_TRUE(LogLines().contains(T("Нет записей баз данных CacheJournal.")));
}

// Covers emptying backup tables with one statement, so a single failing table empties none.
TEST_F(WindowTest, TickedBackupTablesAreEmptiedInOneStatement) {
  TConnectParams entry = ClusterEntry(pgtest::Server().adminPassword);
  entry.dbname = pgtest::CreateDatabase();
  entry.id = 1;
  store_.rows = {entry};
  const std::string super = pgtest::SuperConnInfo(entry.dbname);
  // One action and one backup row, so emptying can be seen in the row count.
  pgtest::Exec(super,
               "INSERT INTO actionlogs (act_type, username, obj_name, obj_type_id, act_time, project) VALUES "
               "(2, 'ivan', 'o', 1, '2024-03-01', 'P1'); INSERT INTO backup_geoprojects (id_action, gp_id, "
               "gp_name) VALUES (1, "
               "'6f1c7a52-3a0e-4f55-9a43-0a2b6cf5d0aa', 'Earlier')");
  // Counts the rows left in backup_geoprojects.
  const auto kept = [&] { return *pgtest::Query(super, "SELECT count(*) FROM backup_geoprojects")[0][0]; };
  TfrmBase& w = Open();
  w.WaitForPortChecks();
  Click(0, scSelect);
  ASSERT_EQ(w.StatusCell(0), 5);
  ASSERT_TRUE(Action("aDBClearBackups")->isEnabled());
  Action("aDBClearBackups")->trigger();
  window_->WaitForDatabaseWork();
  TfrmClearBackupData* dialog = w.ClearBackupDialog();
  ASSERT_TRUE(dialog->isVisible());
  const QString info = QString::fromStdString(ConnectList[0].GetInfoString());
  // The label names the connected entry.
  EXPECT_EQ(dialog->findChild<QLabel*>("lbTables")->text(), T("Список таблиц резервных копий БД ") + info + ":");
  auto* list = dialog->findChild<QListWidget*>("lbTablesList");
  auto* clear = dialog->findChild<QPushButton*>("sbClear");
  QStringList names;
  for (int i = 0; i < list->count(); ++i) names << list->item(i)->text();
  // Both backup tables are listed.
  ASSERT_TRUE(names.contains("backup_geoprojects") && names.contains("backup_geotables"))
      << names.join(',').toStdString();
  // Clearing stays disabled until a table is ticked.
  EXPECT_FALSE(clear->isEnabled());
  // "Выбрать все" turns every item to the opposite of the first one's state.
  auto* all = dialog->findChild<QPushButton*>("sbSelectAll");
  QTest::mouseClick(all, Qt::LeftButton);
  for (int i = 0; i < list->count(); ++i) EXPECT_EQ(list->item(i)->checkState(), Qt::Checked);
  EXPECT_TRUE(clear->isEnabled());
  // After the first click every item is ticked, so the second click unticks them all.
  QTest::mouseClick(all, Qt::LeftButton);
  EXPECT_FALSE(clear->isEnabled());
  // Ticks the item whose text matches the name exactly.
  const auto tick = [&](const QString& name) {
    list->findItems(name, Qt::MatchExactly)[0]->setCheckState(Qt::Checked);
  };

  // A table gone meanwhile fails the one statement: nothing is emptied and the dialog stays.
  pgtest::Exec(super, "DROP TABLE backup_geotables");
  tick("backup_geoprojects");
  tick("backup_geotables");
  QTest::mouseClick(clear, Qt::LeftButton);
  window_->WaitForDatabaseWork();
  ASSERT_EQ(prompter_.asked.size(), 1);
  EXPECT_TRUE(prompter_.asked[0].startsWith(T("error: В процессе очистки возникла ошибка: ")))
      << prompter_.asked[0].toStdString();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(kept(), "1");
  // The chosen tables are logged even when the clearing fails.
  EXPECT_TRUE(LogLines().contains(T("Выбранные таблицы: backup_geoprojects, backup_geotables")));

  // With only the existing table ticked, the statement succeeds and the dialog closes.
  list->findItems("backup_geotables", Qt::MatchExactly)[0]->setCheckState(Qt::Unchecked);
  QTest::mouseClick(clear, Qt::LeftButton);
  window_->WaitForDatabaseWork();
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(kept(), "0");
  const QStringList lines = LogLines();
  // The last three log lines: the heading with the entry's info string, the chosen table, and
  // success.
  EXPECT_EQ(lines.mid(lines.size() - 3),
            (QStringList{T("Очистка таблиц бэкапов БД ") + info + " :", T("Выбранные таблицы: backup_geoprojects"),
                         T("Очистка завершена успешно")}));
}

// The passwords window's note says what its list shows: passwords shown once, or, when every
// example login was on the server already, that the logins keep the passwords they have.
TEST(ExamplePasswordsWindow, TheNoteFollowsWhetherAnyPasswordIsShown) {
  // The first user has a twenty-character password. The second has none, and its last field is
  // true.
  const TExampleUser made{"GEO_ADMIN", 1, "A1b2C3d4E5f6G7h8I9j0", false};
  const TExampleUser kept{"GEO_USER", 2, "", true};
  struct Case {
    const char* what;
    std::vector<TExampleUser> users;
    const char* note;
  };
  // The shown-once note appears whenever at least one user has a password; the other note appears
  // only when every user has none.
  const Case cases[] = {
      {"every login made", {made}, TfrmExamplePasswords::kShownOnceText},
      {"some logins kept", {made, kept}, TfrmExamplePasswords::kShownOnceText},
      {"every login kept", {kept, kept}, TfrmExamplePasswords::kAllExistingText},
  };
  // One window serves every case; reject hides it before the next ShowUsers.
  TfrmExamplePasswords window;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window.ShowUsers(c.users);
    ASSERT_TRUE(window.isVisible());
    EXPECT_EQ(window.findChild<QLabel*>("lbNote")->text().toStdString(), c.note);
    // One row per user given.
    EXPECT_EQ(window.findChild<QTableWidget*>("sgPasswords")->rowCount(), static_cast<int>(c.users.size()));
    window.reject();
  }
}

// Covers creating an example database, whose generated passwords are shown once and stored
// nowhere.
TEST_F(WindowTest, TheExampleCreationShowsItsPasswordsOnceAndKeepsThemNowhere) {
  ASSERT_TRUE(WriteSetting("Tools", "PsqlPath", std::string(LODE_PG_BIN) + "/psql"));
  const pgtest::PgServer& server = pgtest::Server();
  const std::string settingsPath = (root_ / "Settings.db").string();
  SettingsEntryStore settings(settingsPath);
  MainWindowOptions options;
  options.store = &settings;
  options.settingsPath = settingsPath;
  TfrmBase& w = Open(options);
  Action("aDBCreate")->trigger();
  TcreateDBForm* dialog = w.CreateDBDialog();
  ASSERT_TRUE(dialog->isVisible());
  // The example option is chosen instead of the current structure.
  dialog->findChild<QRadioButton*>("rbExample")->setChecked(true);
  const std::string name = pgtest::NewDatabaseName();
  dialog->findChild<QLineEdit*>("edServerAddress")->setText(QString::fromStdString(server.host));
  dialog->findChild<QSpinBox*>("sbPort")->setValue(server.port);
  dialog->findChild<QLineEdit*>("edDBName")->setText(QString::fromStdString(name));
  dialog->findChild<QLineEdit*>("edUsername")->setText(QString::fromStdString(server.adminUser));
  auto* edPassword = dialog->findChild<QLineEdit*>("edPassword");
  edPassword->setText(QString::fromStdString(server.adminPassword));
  QTest::keyClick(edPassword, Qt::Key_End);
  // Creation is enabled only after the rights check answers.
  dialog->WaitForRightsCheck();
  auto* create = dialog->findChild<QPushButton*>("sbCreate");
  ASSERT_TRUE(create->isEnabled());
  QTest::mouseClick(create, Qt::LeftButton);
  dialog->WaitForRun();
  EXPECT_FALSE(dialog->isVisible());
  const QString memo = dialog->findChild<QPlainTextEdit*>("meDBCreateLog")->toPlainText();
  ASSERT_TRUE(memo.contains(T("Выполнено. Можете закрыть окно."))) << memo.toStdString();

  // The passwords window opens as a modal dialog after the creation ends.
  TfrmExamplePasswords* passwords = dialog->PasswordsWindow();
  ASSERT_TRUE(passwords->isVisible());
  EXPECT_TRUE(passwords->isModal());
  auto* grid = passwords->findChild<QTableWidget*>("sgPasswords");
  // The grid lists the example users in the table's own order.
  const std::vector<TExampleUser> table = ExampleUserTable();
  ASSERT_EQ(grid->rowCount(), static_cast<int>(table.size()));
  // A login an earlier example database made on the server keeps its password and says so.
  QStringList shown, copied;
  // Each row names the table's login. A cell saying the login already existed is skipped, and any
  // other cell must be a 20-character password.
  for (int r = 0; r < grid->rowCount(); ++r) {
    EXPECT_EQ(grid->item(r, 0)->text(), QString::fromStdString(table[r].login));
    const QString cell = grid->item(r, 1)->text();
    if (cell == QString::fromUtf8(TfrmExamplePasswords::kExistingText)) continue;
    EXPECT_EQ(cell.size(), 20);
    shown << cell;
    // The copy text holds one "login;password" line per shown password.
    copied << QString::fromStdString(table[r].login) + ";" + cell;
  }
  // A second example database on the server finds every login there: no password to show.
  EXPECT_EQ(passwords->findChild<QLabel*>("lbNote")->text().toStdString(),
            shown.isEmpty() ? TfrmExamplePasswords::kAllExistingText : TfrmExamplePasswords::kShownOnceText);
  QTest::mouseClick(passwords->findChild<QPushButton*>("sbCopy"), Qt::LeftButton);
  // The copy holds only the shown passwords, joined with LF.
  EXPECT_EQ(QApplication::clipboard()->text(), copied.join('\n'));
  // No password in the memo, the activity log or Settings.db.
  const QString log = w.findChild<QPlainTextEdit*>("meActivityLog")->toPlainText();
  // The settings file's bytes are searched for each password in plain text.
  const std::string file = FileText(settingsPath);
  for (const QString& p : shown) {
    EXPECT_FALSE(memo.contains(p));
    EXPECT_FALSE(log.contains(p));
    EXPECT_EQ(file.find(p.toStdString()), std::string::npos);
  }
  // Once: closed, the window holds none.
  QTest::mouseClick(passwords->findChild<QPushButton*>("sbClose"), Qt::LeftButton);
  EXPECT_FALSE(passwords->isVisible());
  // After closing, the grid holds no row.
  EXPECT_EQ(grid->rowCount(), 0);
  // Clears the clipboard so the passwords copied above do not stay there after the test.
  QApplication::clipboard()->clear();
}

}  // namespace
}  // namespace vkadmin::ui
