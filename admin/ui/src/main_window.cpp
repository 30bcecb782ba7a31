#include "vkadmin_ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTableWidget>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <lode/dynlib.h>
#include <stdexcept>
#include <wardlock/connector.h>
#include <wardlock/users.h>

#include "lode/db/sqlite_connection.h"
#include "vkadmin/data_module.h"
#include "vkadmin/wardlock_library.h"
#include "vkadmin/maintenance.h"
#include "vkadmin_ui/about_form.h"
#include "vkadmin_ui/backup_restore_form.h"
#include "vkadmin_ui/create_db_form.h"
#include "vkadmin_ui/database_work.h"
#include "vkadmin_ui/domain_forms.h"
#include "vkadmin_ui/test_speed_form.h"
#include "vkadmin_ui/clear_backup_form.h"
#include "vkadmin_ui/journal_form.h"
#include "vkadmin_ui/protocol_form.h"
#include "vkadmin_ui/sessions_forms.h"
#include "vkadmin_ui/user_form.h"
#include "vkadmin/script_archive.h"
#include "vkadmin/settings_db.h"
#include "vkadmin_ui/entry_form.h"
#include "vkadmin_ui/fix_db_form.h"
#include "vkadmin_ui/update_db_ver_form.h"

#ifndef VKADMIN_FILE_VERSION
#define VKADMIN_FILE_VERSION ""
#endif

namespace vkadmin::ui {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The watcher of a worker's run for an entry, taken out of runs once the run has ended (it
// is deleted later), or null when the run was dropped meanwhile.
template <class Outcome>
QFutureWatcher<Outcome>* TakeEndedRun(std::map<int32_t, QFutureWatcher<Outcome>*>& runs, int32_t id) {
  const auto it = runs.find(id);
  if (it == runs.end()) return nullptr;
  QFutureWatcher<Outcome>* run = it->second;
  runs.erase(it);
  run->deleteLater();
  return run;
}

// Drops an entry's run with its outcome: the worker ends on its own, and a connection it
// opened closes with the outcome. Answers whether there was one.
template <class Outcome>
bool DropRun(std::map<int32_t, QFutureWatcher<Outcome>*>& runs, int32_t id) {
  const auto it = runs.find(id);
  if (it == runs.end()) return false;
  delete it->second;
  runs.erase(it);
  return true;
}

constexpr int kStatusRole = Qt::UserRole + 1;

// The status glyphs: 0 answered, 1 closed or failed, 2 checking, 5 connected.
QIcon StatusGlyph(int code) {
  static const std::map<int, QColor> colours = {{0, QColor(0x2e, 0x8b, 0x57)}, {1, QColor(0xc0, 0x39, 0x2b)},
                                                {2, QColor(0xf1, 0xc4, 0x0f)}, {3, QColor(0x2e, 0x8b, 0x57)},
                                                {4, QColor(0x90, 0x90, 0x90)}, {5, QColor(0x1e, 0x6f, 0xd9)}};
  QPixmap pixmap(14, 14);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const auto it = colours.find(code);
  painter.setBrush(it == colours.end() ? Qt::black : it->second);
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(1, 1, 12, 12);
  return QIcon(pixmap);
}

QString Architecture() {
#if defined(__x86_64__)
  return "x64";
#elif defined(__i386__)
  return "x32";
#else
  return QString();
#endif
}

// The directory library's messages reach the log on the UI thread, whichever thread sent them.
class LogSink final : public wardlock::IVKEventExcept,
                      public wardlock::IVKEventInfo,
                      public wardlock::IVKEventSQLExcept,
                      public wardlock::IVKEventSQL {
 public:
  explicit LogSink(TfrmBase* window) : window_(window) {}
  void OnExcept(const std::string& text) override { Post("[Except] " + text); }
  void OnInfo(const std::string& text) override { Post("[Info] " + text); }
  void OnSQLExcept(const std::string& text) override { Post("[SQL Except] " + text); }
  void OnSQL(const std::string&) override {}

 private:
  void Post(const std::string& line) {
    QPointer<TfrmBase> window = window_;
    QMetaObject::invokeMethod(
        window_,
        [window, line] {
          if (window) window->AddLogEntry(line);
        },
        Qt::QueuedConnection);
  }
  TfrmBase* window_;
};

// Waits for the first run of runs and delivers its outcome; one that brought none is dropped.
template <class Outcome, class Cancel>
void WaitForFirst(std::map<int32_t, QFutureWatcher<Outcome>*>& runs, Cancel cancel) {
  QFutureWatcher<Outcome>* run = runs.begin()->second;
  run->waitForFinished();
  QCoreApplication::sendPostedEvents(run);
  if (!runs.empty() && runs.begin()->second == run) cancel(runs.begin()->first);
}

// Counts a worker's write of the users cache while it lives.
class CountedWrite {
 public:
  explicit CountedWrite(std::atomic<int>& writes) : writes_(writes) { ++writes_; }
  ~CountedWrite() { --writes_; }
  CountedWrite(const CountedWrite&) = delete;
  CountedWrite& operator=(const CountedWrite&) = delete;

 private:
  std::atomic<int>& writes_;
};

// How long a worker's write of the users cache waits for Settings.db's lock while it is still
// wanted: far beyond a disk's sync. A write the window has given up stops waiting at once.
constexpr auto kUsersCacheLockWait = std::chrono::seconds(60);

// The busy wait of a worker's connection to the users cache: while wanted, at most
// kUsersCacheLockWait.
std::function<bool()> WaitWhile(std::function<bool()> wanted) {
  return [wanted = std::move(wanted), until = std::chrono::steady_clock::now() + kUsersCacheLockWait] {
    return wanted() && std::chrono::steady_clock::now() < until;
  };
}

// Whether an entry is still the one a worker started with.
bool SameEntry(const TConnectParams& now, const TConnectParams& before) {
  return SameConnect(now, before) && now.password == before.password;
}

}  // namespace

// The connect of a copy, on a worker: the copy holds nothing of the window.
TfrmBase::ConnectOutcome TfrmBase::ConnectCopy(TConnectParams trial) {
  trial.DB.reset();
  trial.PGUsers.reset();
  ConnectOutcome out;
  out.result = trial.Connect(out.error);
  out.DB = trial.DB;
  out.DBVer = trial.DBVer;
  // The rights the window asks for later are answered from what is read here: a failed read
  // at the connect is tried once more, on this worker, never on the window's thread.
  std::shared_ptr<wardlock::IVKUserInfo> user;
  if (out.result == 0 && out.DB && out.DB->GetCurrentUserInfo(user) != 0) out.DB->LoadCurrentUserInfo(user);
  return out;
}

QString ProgramCaption(const QString& fileVersion) {
  return QString("%1 | %2 %3").arg(QString::fromUtf8("VKAdmin Администратор"), fileVersion, Architecture());
}

TfrmBase::TfrmBase(Prompter& prompter, FileDialogs& files, MainWindowOptions options, QWidget* parent)
    : QMainWindow(parent), prompter_(prompter), files_(files), options_(std::move(options)) {
  setObjectName("frmBase");
  setWindowTitle(QString::fromUtf8("VKAdmin Администратор"));
  BuildLayout();
  BuildActions();
  resize(842, 685);
  setMinimumSize(660, 400);
  work_ = new TDatabaseWork(this);
  edForm_ = new TfrmEDForm(*this, prompter_, this);
  passwordForm_ = new TfmxDBPasswordForm(*this, this);
  about_ = new TfrmAbout(this);
  backupRestore_ = new TfrmBackupRestore(*this, prompter_, files_, this);
  createDB_ = new TcreateDBForm(*this, this);
  testSpeed_ = new TTestSpeedDB(this);
  userForm_ = new TfrmUser(*this, prompter_, this);
  activeUsers_ = new TActiveUsersForm(this);
  unlockObject_ = new TfrmUnlockObject(*work_, this);
  protocol_ = new TfrmProtocol(*this, prompter_, files_, this);
  journal_ = new TfrmJournal(*this, prompter_, files_, this);
  clearBackup_ = new TfrmClearBackupData(*this, prompter_, this);
  updateDBVer_ = new TfrmUpdateDBVer(*this, prompter_, files_, this);
  fixDB_ = new TfrmFixDB(this);
  adForm_ = new TADForm(this);
  // The users grid again once tables were emptied.
  connect(clearBackup_, &QDialog::accepted, this, [this] {
    ClearVKUserGrid();
    LoadUsersGrid();
  });
}

TfrmBase::~TfrmBase() {
  // Database work under way is stopped, never waited for without a bound.
  StopDatabaseWork();
  // The dialogs' workers and the port checks report to this window: they end first, and
  // what they left queued goes with it.
  delete edForm_;
  delete backupRestore_;
  delete createDB_;
  delete testSpeed_;
  delete updateDBVer_;
  delete fixDB_;
  // A connect or read under way holds nothing of the window: its outcome is dropped, not
  // waited for.
  for (const auto& [id, run] : connects_) delete run;
  connects_.clear();
  for (const auto& [id, run] : usersReads_) delete run;
  usersReads_.clear();
  for (const auto& [id, dropped] : usersReadDrops_) *dropped = true;
  usersReadDrops_.clear();
  usersCacheWrites_->windowGone = true;
  for (UsersCacheJob* job : usersCacheJobs_) delete job;
  usersCacheJobs_.clear();
  delete rolesCheck_;
  rolesCheck_ = nullptr;
  for (const auto& [id, run] : selectRightsChecks_) delete run;
  selectRightsChecks_.clear();
  delete versionRead_;
  versionRead_ = nullptr;
  dropRun_.waitForFinished();
  checks_.waitForDone();
  rightsRun_.waitForFinished();
  domainRead_.waitForFinished();
  domainRefresh_.waitForFinished();
  // The users cache's writers write Settings.db, which the window's owner may remove once the
  // window is gone: they are waited for, at most kStopWaitMs, and then end on their own. Each
  // is given up now (its read dropped, the window gone): a read's write or an entry's removal
  // still waiting for its turn or the file's lock writes nothing and ends at once; what is left
  // is a commit's disk write or a refresh's emptying.
  const auto writesEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(TDatabaseWork::kStopWaitMs);
  while (usersCacheWrites_->running > 0 && std::chrono::steady_clock::now() < writesEnd) QThread::msleep(5);
  if (!rightsFolder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(rightsFolder_, ec);
  }
  QCoreApplication::removePostedEvents(this);
  if (!closed_) RegisterSinks(false);
}

void TfrmBase::BuildLayout() {
  auto* splitter = new QSplitter(Qt::Vertical, this);
  splitter->setObjectName("splitterTop");
  splitter->setChildrenCollapsible(false);

  pnlDataBase_ = new QWidget(splitter);
  pnlDataBase_->setObjectName("pnlDataBase");
  auto* top = new QVBoxLayout(pnlDataBase_);
  top->setContentsMargins(0, 0, 0, 0);
  sgDBList_ = new QTableWidget(0, kDbListColumns, pnlDataBase_);
  sgDBList_->setObjectName("sgDBList");
  sgDBList_->setHorizontalHeaderLabels({"", QString::fromUtf8("Сервер"), QString::fromUtf8("Порт"),
                                        QString::fromUtf8("База данных"), QString::fromUtf8("Версия базы"),
                                        QString::fromUtf8("Пользователь"), QString::fromUtf8("Пароль пользователя"),
                                        QString::fromUtf8("Статус"), "id", "", ""});
  const int widths[] = {24, 153, 50, 127, 95, 127, 0, 50};
  for (int c = 0; c <= scStatus; ++c) sgDBList_->setColumnWidth(c, widths[c]);
  for (int c : {scUserPassword, scID, scDBCheck, scConnectHash}) sgDBList_->setColumnHidden(c, true);
  sgDBList_->setSelectionBehavior(QAbstractItemView::SelectRows);
  sgDBList_->setSelectionMode(QAbstractItemView::SingleSelection);
  sgDBList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  sgDBList_->verticalHeader()->setVisible(false);
  sgDBList_->setContextMenuPolicy(Qt::CustomContextMenu);
  sgDBList_->installEventFilter(this);
  sgDBList_->viewport()->installEventFilter(this);
  top->addWidget(sgDBList_);
  connect(sgDBList_, &QTableWidget::cellClicked, this, &TfrmBase::sgDBListCellClick);
  connect(sgDBList_, &QWidget::customContextMenuRequested, this, &TfrmBase::pmDBPopup);

  plVKUsers_ = new QWidget(splitter);
  plVKUsers_->setObjectName("plVKUsers");
  auto* center = new QVBoxLayout(plVKUsers_);
  center->setContentsMargins(0, 0, 0, 0);
  laySearchUser_ = new QWidget(plVKUsers_);
  laySearchUser_->setObjectName("laySearchUser");
  auto* search = new QHBoxLayout(laySearchUser_);
  search->setContentsMargins(0, 0, 0, 0);
  search->addWidget(new QLabel(QString::fromUtf8("Поиск:"), laySearchUser_));
  edSearchUser_ = new QLineEdit(laySearchUser_);
  edSearchUser_->setObjectName("edSearchUser");
  edSearchUser_->setToolTip(QString::fromUtf8("Поиск пользователя (имя пользователя/полное имя)"));
  edSearchUser_->installEventFilter(this);
  search->addWidget(edSearchUser_);
  center->addWidget(laySearchUser_);
  sgVKUsers_ = new QTableWidget(0, kUsersColumns, plVKUsers_);
  sgVKUsers_->setObjectName("sgVKUsers");
  usersHeaders_ = QStringList{"id",
                              QString::fromUtf8("Пользователь"),
                              QString::fromUtf8("Полное имя"),
                              QString::fromUtf8("Пароль"),
                              QString::fromUtf8("Роль"),
                              "SAM-Account",
                              "",
                              "",
                              QString::fromUtf8("Сервер"),
                              QString::fromUtf8("База данных")};
  sgVKUsers_->setHorizontalHeaderLabels(usersHeaders_);
  connect(sgVKUsers_->horizontalHeader(), &QHeaderView::sectionClicked, this, &TfrmBase::sgVKUsersHeaderClick);
  connect(sgVKUsers_, &QTableWidget::cellClicked, this, [this](int row, int) { sgVKUsersCellClick(row); });
  sgVKUsers_->installEventFilter(this);
  sgVKUsers_->viewport()->installEventFilter(this);
  sgVKUsers_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(sgVKUsers_, &QWidget::customContextMenuRequested, this, &TfrmBase::pmUsersPopup);
  for (int c : {0, 3, 5, 6}) sgVKUsers_->setColumnHidden(c, true);
  sgVKUsers_->setColumnWidth(1, 150);
  sgVKUsers_->setColumnWidth(2, 160);
  sgVKUsers_->setColumnWidth(4, 170);
  sgVKUsers_->setColumnWidth(7, 0);
  sgVKUsers_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Several rows are taken by their marks, not by the selection.
  sgVKUsers_->setSelectionMode(QAbstractItemView::SingleSelection);
  sgVKUsers_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  sgVKUsers_->verticalHeader()->setVisible(false);
  center->addWidget(sgVKUsers_);
  auto* counters = new QHBoxLayout();
  lbUsersTotal_ = new QLabel(plVKUsers_);
  lbUsersTotal_->setObjectName("lbUsersTotal");
  lbUsersFound_ = new QLabel(plVKUsers_);
  lbUsersFound_->setObjectName("lbUsersFound");
  counters->addWidget(lbUsersTotal_);
  counters->addWidget(lbUsersFound_);
  counters->addStretch();
  center->addLayout(counters);

  meActivityLog_ = new QPlainTextEdit(splitter);
  meActivityLog_->setObjectName("meActivityLog");
  meActivityLog_->setReadOnly(true);
  meActivityLog_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  splitter->addWidget(pnlDataBase_);
  splitter->addWidget(plVKUsers_);
  splitter->addWidget(meActivityLog_);
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  splitter->setStretchFactor(2, 0);
  splitter->setSizes({180, 685 - 180 - 72, 72});
  setCentralWidget(splitter);
  splitter_ = splitter;
  splitter->handle(2)->setObjectName("splitterBottom");
  splitter->handle(2)->installEventFilter(this);

  auto* state = new QLabel(QString::fromUtf8("Текущее состояние:"), this);
  lbStatusDBConnectionValue_ = new QLabel(QString::fromUtf8("нет подключения"), this);
  lbStatusDBConnectionValue_->setObjectName("lbStatusDBConnectionValue");
  glADStatus_ = new QLabel(this);
  glADStatus_->setObjectName("glADStatus");
  glADStatus_->setPixmap(StatusGlyph(4).pixmap(14, 14));
  glADStatus_->setProperty("glyph", 4);
  glADStatus_->setToolTip(QString::fromUtf8("Отсутствует подключение к домену"));
  statusBar()->setObjectName("sbBase");
  statusBar()->addWidget(state);
  statusBar()->addWidget(lbStatusDBConnectionValue_, 1);
  statusBar()->addPermanentWidget(glADStatus_);
}

QAction* TfrmBase::NewAction(const char* name, const QString& text, bool enabled) {
  auto* action = new QAction(text, this);
  action->setObjectName(name);
  action->setEnabled(enabled);
  return action;
}

void TfrmBase::BuildActions() {
  const auto T = [](const char* s) { return QString::fromUtf8(s); };
  // Actions whose work is not built here stay disabled whatever the rules say.
  QAction* aDBServerAdd = NewAction("aDBServerAdd", T("Добавить запись"), true);
  QAction* aDBServerEdit = NewAction("aDBServerEdit", T("Редактировать запись"), true);
  QAction* aDBListRefresh = NewAction("aDBListRefresh", T("Обновить список серверов"), true);
  QAction* aDBServerRemove = NewAction("aDBServerRemove", T("Удалить запись"), true);
  QAction* aDBCreate = NewAction("aDBCreate", T("Создать"), false);
  aDBCreate->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
  QAction* aDBStructUpdate = NewAction("aDBStructUpdate", T("Обновление структуры"), false);
  QAction* aDBCreateVKRights = NewAction("aDBCreateVKRights", T("Создание прав"), false);
  QAction* aFixDB = NewAction("aFixDB", T("Исправление ошибок БД"), false);
  QAction* aUnlockObjects = NewAction("aUnlockObjects", T("Разблокировка объектов"), false);
  QAction* aDBClearBackups = NewAction("aDBClearBackups", T("Очистка таблиц бэкапов"), false);
  QAction* aDBTestSpeed = NewAction("aDBTestSpeed", T("Проверка скорости"), true);
  QAction* aDBServerDisconnect = NewAction("aDBServerDisconnect", T("Отключиться от базы данных"), false);
  QAction* aDBCreateDump = NewAction("aDBCreateDump", T("Создание дампа базы данных"), false);
  QAction* aDBRestoreDump = NewAction("aDBRestoreDump", T("Восстановление базы данных из файла"), false);
  QAction* aDBDelete = NewAction("aDBDelete", T("Удалить базу данных"), false);
  QAction* aUserAdd = NewAction("aUserAdd", T("Добавить пользователя"), false);
  QAction* aUserEdit = NewAction("aUserEdit", T("Редактировать пользователя"), false);
  QAction* aUserSearch = NewAction("aUserSearch", T("Поиск пользователя"), false);
  aUserSearch->setCheckable(true);
  QAction* aUsersListRefresh = NewAction("aUsersListRefresh", T("Обновить список"), false);
  QAction* aUserADRefresh = NewAction("aUserADRefresh", T("Обновить информацию из Active Directory"), false);
  QAction* aURemove = NewAction("aURemove", T("Удалить"), false);
  QAction* aUserStatRefresh = NewAction("aUserStatRefresh", T("Обновить статистику"), false);
  QAction* aAbout = NewAction("aAbout", T("О программе"), true);
  QAction* aF1 = NewAction("aF1", T("Справка"), true);
  aF1->setShortcut(QKeySequence(Qt::Key_F1));

  const bool haveStore = options_.store != nullptr;
  // Without a place to keep entries there is nothing to add, edit or remove.
  for (QAction* a : {aDBServerAdd, aDBServerEdit, aDBServerRemove}) a->setEnabled(haveStore);

  QMenuBar* bar = menuBar();
  bar->setObjectName("mmBase");
  QMenu* servers = bar->addMenu(T("Сервера баз данных"));
  servers->addAction(aDBServerAdd);
  servers->addAction(aDBServerEdit);
  servers->addAction(aDBListRefresh);
  QAction* miReloadDbVersions = servers->addAction(T("Считать версию базы данных"));
  miReloadDbVersions->setObjectName("miReloadDbVersions");
  servers->addAction(aDBServerRemove);

  QMenu* database = bar->addMenu(T("База данных"));
  auto item = [this](QMenu* menu, QAction* action, const char* text) {
    // A menu item with a text of its own shares the action's state through a proxy.
    QAction* proxy = menu->addAction(QString::fromUtf8(text));
    proxy->setEnabled(action->isEnabled());
    proxy->setShortcut(action->shortcut());
    proxy->setShortcutContext(Qt::WidgetShortcut);
    connect(action, &QAction::changed, proxy, [proxy, action] { proxy->setEnabled(action->isEnabled()); });
    connect(proxy, &QAction::triggered, action, &QAction::trigger);
    return proxy;
  };
  item(database, aDBCreate, "Создать базу данных");
  item(database, aDBStructUpdate, "Обновить структуру базы данных");
  item(database, aDBCreateVKRights, "Создать права");
  item(database, aFixDB, "Исправить ошибки базы данных");
  item(database, aUnlockObjects, "Разблокировать объекты");
  item(database, aDBClearBackups, "Очистить таблицы бэкапов");
  QAction* miDBTestSpeed = database->addAction(T("Проверить скорость"));
  miDBTestSpeed->setObjectName("miDBTestSpeed");
  miDBTestSpeed->setEnabled(false);
  QAction* miDBDisconnect = item(database, aDBServerDisconnect, "Отключиться от базы данных");
  miDBDisconnect->setObjectName("miDBDisconnect");
  item(database, aDBCreateDump, "Создать дамп базы данных");
  item(database, aDBRestoreDump, "Восстановить базу данных из файла");
  item(database, aDBDelete, "Удалить базу данных");

  QMenu* users = bar->addMenu(T("Пользователи"));
  users->addAction(aUserAdd);
  users->addAction(aUserEdit);
  item(users, aUserSearch, "Поиск пользователей");
  item(users, aUsersListRefresh, "Обновить список");
  miUserCopy_ = users->addAction(T("Копировать"));
  miUserCopy_->setObjectName("miUserCopy");
  miUserCopy_->setEnabled(false);
  QAction* miUserADRefresh = item(users, aUserADRefresh, "Обновить информацию из Active Directory");
  miUserADRefresh->setObjectName("miUserADRefresh");
  miUserADRefresh->setEnabled(false);
  QAction* miUsersRemove = item(users, aURemove, "Удалить пользователя");
  miUsersRemove->setObjectName("miUsersRemove");

  QMenu* reports = bar->addMenu(T("Журналы/отчёты"));
  reports->setObjectName("miReports");
  for (auto [name, text] : {std::pair{"miProtocol", "Протоколирование"}, std::pair{"miJournal", "Журнал событий"},
                            std::pair{"miActiveUsers", "Активные пользователи"}}) {
    QAction* a = reports->addAction(T(text));
    a->setObjectName(name);
    a->setEnabled(false);
    if (std::string_view(name) == "miActiveUsers")
      connect(a, &QAction::triggered, aUserStatRefresh, &QAction::trigger);
    else if (std::string_view(name) == "miProtocol")
      connect(a, &QAction::triggered, this, [this] {
        protocol_->show();
        protocol_->raise();
      });
    else
      connect(a, &QAction::triggered, this, [this] {
        journal_->show();
        journal_->raise();
      });
  }

  QMenu* help = bar->addMenu(T("Справка"));
  help->addAction(aAbout);
  QAction* miAboutAD = help->addAction(T("Информация из Active Directory"));
  miAboutAD->setObjectName("miAboutAD");
  connect(miAboutAD, &QAction::triggered, this, [this] { adForm_->open(); });
  help->addAction(aF1);

  pmDB_ = new QMenu(this);
  pmDB_->setObjectName("pmDB");
  QMenu* pmServers = pmDB_->addMenu(T("Сервера баз данных"));
  pmServers->addAction(aDBServerAdd);
  pmServers->addAction(aDBServerEdit);
  pmServers->addAction(aDBListRefresh);
  QAction* pmReload = pmServers->addAction(T("Считать версии БД"));
  pmServers->addAction(aDBServerRemove);
  QMenu* pmDatabase = pmDB_->addMenu(T("База данных"));
  item(pmDatabase, aDBCreate, "Создать базу данных");
  item(pmDatabase, aDBStructUpdate, "Обновление структуры базы данных");
  QAction* miPmDBTestSpeed = pmDatabase->addAction(T("Проверить скорость"));
  miPmDBTestSpeed->setObjectName("miPmDBTestSpeed");
  miPmDBTestSpeed->setEnabled(false);
  item(pmDatabase, aDBServerDisconnect, "Отключиться от базы данных");
  item(pmDatabase, aDBCreateDump, "Создать дамп базы данных");
  item(pmDatabase, aDBRestoreDump, "Восстановить базу данных из файла");
  item(pmDatabase, aDBDelete, "Удалить базу данных");
  miDBCopy_ = pmDB_->addAction(T("Копировать"));
  miDBCopy_->setObjectName("miDBCopy");
  miDBCopy_->setEnabled(false);

  pmUsers_ = new QMenu(this);
  pmUsers_->setObjectName("pmUsers");
  pmUsers_->addAction(aUserAdd);
  pmUsers_->addAction(aUserEdit);
  miPmUserCopy_ = pmUsers_->addAction(T("Копировать"));
  miPmUserCopy_->setObjectName("miPmUserCopy");
  miPmUserCopy_->setEnabled(false);
  QAction* miPmUserADRefresh = item(pmUsers_, aUserADRefresh, "Обновить информацию из Active Directory");
  miPmUserADRefresh->setObjectName("miPmUserADRefresh");
  miPmUserADRefresh->setEnabled(false);
  QAction* miPmUsersRemove = item(pmUsers_, aURemove, "Удалить пользователя");
  miPmUsersRemove->setObjectName("miPmUsersRemove");

  connect(aDBServerAdd, &QAction::triggered, this, &TfrmBase::aDBServerAddExecute);
  connect(aDBServerEdit, &QAction::triggered, this, &TfrmBase::aDBServerEditExecute);
  connect(aDBListRefresh, &QAction::triggered, this, &TfrmBase::aDBListRefreshExecute);
  connect(miReloadDbVersions, &QAction::triggered, this, &TfrmBase::CheckAllDatabaseVersions);
  connect(pmReload, &QAction::triggered, this, &TfrmBase::CheckAllDatabaseVersions);
  connect(aDBServerRemove, &QAction::triggered, this, &TfrmBase::aDBServerRemoveExecute);
  connect(aDBServerDisconnect, &QAction::triggered, this, &TfrmBase::aDBServerDisconnectExecute);
  connect(miDBCopy_, &QAction::triggered, this, [this] { miDBCopyClick(false); });
  connect(miUserCopy_, &QAction::triggered, this, [this] { miUserCopyClick(false); });
  connect(miPmUserCopy_, &QAction::triggered, this, [this] { miUserCopyClick(false); });
  connect(aURemove, &QAction::triggered, this, &TfrmBase::aURemoveExecute);
  connect(aAbout, &QAction::triggered, this, [this] {
    about_->SetVersion(fileVersion_);
    about_->show();
  });
  connect(aF1, &QAction::triggered, this, &TfrmBase::aF1Execute);
  connect(aDBCreate, &QAction::triggered, this, &TfrmBase::aDBCreateExecute);
  connect(aDBCreateVKRights, &QAction::triggered, this, [this] { aDBCreateVKRightsExecute(sgDBList_->currentRow()); });
  connect(&rightsRun_, &QFutureWatcher<TConResult>::finished, this, &TfrmBase::RightsScriptFinished);
  connect(aDBStructUpdate, &QAction::triggered, this, &TfrmBase::aDBStructUpdateExecute);
  connect(aFixDB, &QAction::triggered, this, &TfrmBase::aFixDBExecute);
  connect(aDBDelete, &QAction::triggered, this, &TfrmBase::aDBDeleteExecute);
  connect(&dropRun_, &QFutureWatcher<TConResult>::finished, this, &TfrmBase::DBDeleteFinished);
  connect(aUsersListRefresh, &QAction::triggered, this, &TfrmBase::aUsersListRefreshExecute);
  connect(aUserAdd, &QAction::triggered, this, &TfrmBase::aUserAddExecute);
  connect(aUserEdit, &QAction::triggered, this, &TfrmBase::aUserEditExecute);
  connect(aUserStatRefresh, &QAction::triggered, this, &TfrmBase::aUserStatRefreshExecute);
  connect(aUserADRefresh, &QAction::triggered, this, &TfrmBase::aUserADRefreshExecute);
  connect(aUnlockObjects, &QAction::triggered, this, &TfrmBase::aUnlockObjectsExecute);
  connect(aDBClearBackups, &QAction::triggered, this, [this] {
    if (TConnectParams* entry = EntryOfRow(selectedRow_)) clearBackup_->RunClearBD(WorkEntry(*entry));
  });
  connect(aUserSearch, &QAction::toggled, this, [this](bool shown) {
    // The bar, its line and the found count show together; the count starts at 0.
    laySearchUser_->setVisible(shown);
    lbUsersFound_->setVisible(shown);
    lbUsersFound_->setText(QString::fromUtf8("Найдено: %1").arg(0));
  });
  for (QAction* speed : {miDBTestSpeed, miPmDBTestSpeed})
    connect(speed, &QAction::triggered, aDBTestSpeed, &QAction::trigger);
  connect(aDBTestSpeed, &QAction::triggered, this, [this] {
    TConnectParams* entry = EntryOfRow(sgDBList_->currentRow());
    if (!entry) return;
    testSpeed_->SetIsTest(*entry);
    testSpeed_->open();
  });
  connect(aDBCreateDump, &QAction::triggered, this, [this] {
    if (TConnectParams* entry = EntryOfRow(sgDBList_->currentRow())) backupRestore_->CreateDump(*entry);
  });
  connect(aDBRestoreDump, &QAction::triggered, this, [this] {
    if (TConnectParams* entry = EntryOfRow(sgDBList_->currentRow())) backupRestore_->RestoryDump(true, *entry);
  });
  addActions({aDBCreate, aF1});
  // Without a directory the refresh has nothing to ask: it stays disabled.
  for (QAction* a : {aUserADRefresh, miUserADRefresh, miPmUserADRefresh}) a->setProperty("needsDirectory", true);
}

void TfrmBase::ApplyActions(const ActionSet& set) {
  for (const auto& [name, enabled] : set) {
    for (QAction* a : findChildren<QAction*>(QString::fromStdString(name))) {
      a->setEnabled(enabled && (domain_.DomainAvailable || !a->property("needsDirectory").toBool()));
    }
  }
}

void TfrmBase::AddLogEntry(const std::string& mess) {
  // The line alone: a copy of the whole log per line made a load logging a line per user
  // quadratic.
  for (const std::string& line : log_.AddLogEntry(mess)) meActivityLog_->appendPlainText(Q(line));
  meActivityLog_->verticalScrollBar()->setValue(meActivityLog_->verticalScrollBar()->maximum());
}

void TfrmBase::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!shown_) {
    shown_ = true;
    FormShow();
  }
}

void TfrmBase::FormShow() {
  fileVersion_ = QString::fromUtf8(VKADMIN_FILE_VERSION);
  setWindowTitle(ProgramCaption(fileVersion_));
  selectedRow_ = -1;
  reselectID_ = -1;
  lbUsersTotal_->setText(QString::fromUtf8("Всего пользователей: %1").arg(0));
  lbUsersFound_->setText(QString::fromUtf8("Найдено: %1").arg(0));
  AddLogEntry("Приложение запущено.");
  programFolder_ = options_.programFolder.empty() ? lode::ExecutableDir() : options_.programFolder;
  archivePath_ = programFolder_ + "Resource.vkz";
  RestoreLayout();
  userForm_->ADVisible(false);
  if (!CheckRequiredFiles(programFolder_, [this](const std::string& text) { AddLogEntry("[Except] " + text); })) {
    menuBar()->setEnabled(false);
    pnlDataBase_->setEnabled(false);
    plVKUsers_->setEnabled(false);
  } else {
    RegisterSinks(true);
  }
  if (options_.store) options_.store->LoadDBList(ConnectList, [this](const std::string& l) { AddLogEntry(l); });
  FillStringGrid();
  StartPortChecks();
  if (menuBar()->isEnabled()) findChild<QAction*>("aDBCreate")->setEnabled(true);
  const PgToolsFound tools = CheckPgTools(programFolder_, findChild<QAction*>("aDBCreateDump")->text().toStdString(),
                                          findChild<QAction*>("aDBRestoreDump")->text().toStdString());
  pgDumpFound_ = tools.PgDumpFound;
  psqlFound_ = tools.PsqlFound;
  for (const std::string& line : tools.logLines) AddLogEntry(line);
  laySearchUser_->setVisible(findChild<QAction*>("aUserSearch")->isChecked());
  lbUsersFound_->setVisible(laySearchUser_->isVisibleTo(this));
  ReadDomainInformationAtStart();
}

void TfrmBase::SetDomainGlyph(int glyph, const QString& hint) {
  glADStatus_->setPixmap(StatusGlyph(glyph).pixmap(14, 14));
  glADStatus_->setProperty("glyph", glyph);
  glADStatus_->setToolTip(hint);
}

void TfrmBase::RegisterSinks(bool on) {
  const WardlockLibrary* library = WardlockLibrary::Get();
  if (!library) return;
  if (on) {
    auto sink = std::make_shared<LogSink>(this);
    sinkExcept_ = sink;
    sinkInfo_ = sink;
    sinkSqlExcept_ = sink;
    sinkSql_ = sink;
    library->SetSinks(sinkExcept_, sinkInfo_, sinkSqlExcept_, sinkSql_);
  } else {
    library->SetSinks(nullptr, nullptr, nullptr, nullptr);
    sinkExcept_.reset();
    sinkInfo_.reset();
    sinkSqlExcept_.reset();
    sinkSql_.reset();
  }
}

void TfrmBase::closeEvent(QCloseEvent* event) {
  // A dump or restore under way ends only when the user says so; otherwise the program stays.
  if (!closed_ && !backupRestore_->StopRunToClose()) return event->ignore();
  if (!closed_) SaveAndClose();
  event->accept();
}

void TfrmBase::StopDatabaseWork() {
  work_->Stop();
  journal_->StopLoad();
  protocol_->StopLoad();
  closeStop_->Stop();
}

void TfrmBase::SaveAndClose() {
  closed_ = true;
  // Reads and checks under way are interrupted at once: the servers cancel their statements,
  // and a server that no longer answers is not waited for.
  StopDatabaseWork();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  while (!connects_.empty()) CancelConnect(connects_.begin()->first);
  while (!usersReads_.empty()) CancelUsersRead(usersReads_.begin()->first);
  CancelRolesCheck();
  while (!selectRightsChecks_.empty()) CancelSelectRights(selectRightsChecks_.begin()->first);
  CancelVersionReads();
  // Jobs still running write to the log and the settings when they end: they end first.
  WaitForDatabaseDrop();
  updateDBVer_->WaitForRun();
  fixDB_->WaitForRun();
  StoreLayout();
  AddLogEntry("Завершение работы приложения.");
  // The lines are in the file already; the close adds the separator, and says on standard error
  // when lines are left that the file would not take.
  if (const std::string error = log_.SaveActivityLog(); !error.empty())
    qWarning("VKAdmin: activity log lines not written: %s", error.c_str());
  for (TConnectParams& entry : ConnectList)
    if (entry.DB) entry.DB->Disconnect();
  RegisterSinks(false);
  QApplication::restoreOverrideCursor();
}

namespace {

// The columns whose widths are kept, by the names that form their keys.
struct KeptColumn {
  const char* name;
  bool usersGrid;
  int column;
};
constexpr KeptColumn kKeptColumns[] = {{"scSelect", false, scSelect},
                                       {"scAddress", false, scAddress},
                                       {"scPort", false, scPort},
                                       {"scDBName", false, scDBName},
                                       {"scVersionDB", false, scVersionDB},
                                       {"scUserName", false, scUserName},
                                       {"scStatus", false, scStatus},
                                       {"scUsersUsername", true, 1},
                                       {"scUsersFIO", true, 2},
                                       {"scRole", true, 4},
                                       {"scHost", true, 8},
                                       {"scDB", true, 9}};

}  // namespace

void TfrmBase::RestoreLayout() {
  if (options_.settingsPath.empty()) return;
  try {
    TsqliteMForm settings(options_.settingsPath, [this](const std::string& l) { AddLogEntry(l); });
    std::string error;
    settings.FileSettingsExists(options_.settingsPath, error);  // makes a missing file
    settings.TruncateCacheTable();
    settings.CheckCacheTable();
    for (const KeptColumn& k : kKeptColumns) {
      QTableWidget* grid = k.usersGrid ? sgVKUsers_ : sgDBList_;
      const double width =
          settings.SQLiteGetValue(std::string(k.name) + "_Width", static_cast<double>(grid->columnWidth(k.column)));
      if (width >= 0 && width <= 100000) grid->setColumnWidth(k.column, static_cast<int>(std::lround(width)));
    }
    const QRect now = geometry();
    const int height = settings.SQLiteGetValue("frmBase_ClientHeight", now.height());
    const int width = settings.SQLiteGetValue("frmBase_ClientWidth", now.width());
    const int top = settings.SQLiteGetValue("frmBase_Top", now.y());
    const int left = settings.SQLiteGetValue("frmBase_Left", now.x());
    setGeometry(left, top, std::max(width, minimumWidth()), std::max(height, minimumHeight()));
  } catch (const std::exception& e) {
    AddLogEntry(std::string("[Except] ") + e.what());
  }
}

void TfrmBase::StoreLayout() {
  if (options_.settingsPath.empty()) return;
  try {
    TsqliteMForm settings(options_.settingsPath, [this](const std::string& l) { AddLogEntry(l); });
    std::vector<std::pair<std::string, double>> values;
    for (const KeptColumn& k : kKeptColumns) {
      QTableWidget* grid = k.usersGrid ? sgVKUsers_ : sgDBList_;
      values.emplace_back(std::string(k.name) + "_Width", grid->columnWidth(k.column));
    }
    const QRect now = geometry();
    values.emplace_back("frmBase_ClientHeight", now.height());
    values.emplace_back("frmBase_ClientWidth", now.width());
    values.emplace_back("frmBase_Top", now.y());
    values.emplace_back("frmBase_Left", now.x());
    // One write of the file: the program's close waits for it.
    settings.SQLiteSetValues(values);
  } catch (const std::exception& e) {
    AddLogEntry(std::string("[Except] ") + e.what());
  }
}

// ---- the server list ----

void TfrmBase::FillStringGrid() {
  if (fillStringGridWrite_) return;
  fillStringGridWrite_ = true;
  sgDBList_->clearContents();
  sgDBList_->setRowCount(static_cast<int>(ConnectList.size()));
  for (int i = 0; i < static_cast<int>(ConnectList.size()); ++i) {
    TConnectParams& entry = ConnectList[i];
    entry.GridRow = i;
    const bool active = std::find(rowDBActiveConnection_.begin(), rowDBActiveConnection_.end(), entry.id) !=
                        rowDBActiveConnection_.end();
    entry.GridSelected = active;
    const auto text = [&](int column, const std::string& value) {
      sgDBList_->setItem(i, column, new QTableWidgetItem(Q(value)));
    };
    text(scAddress, entry.serverName);
    text(scPort, std::to_string(entry.serverPort));
    text(scDBName, entry.dbname);
    text(scVersionDB, std::to_string(entry.DBVer));
    text(scUserName, entry.username);
    text(scUserPassword, entry.password);
    text(scID, std::to_string(entry.id));
    text(scDBCheck, "False");
    text(scConnectHash, entry.ConnectHash());
    // The check box shows the connection; a click connects or disconnects, never ticks by itself.
    auto* select = new QTableWidgetItem();
    select->setFlags(select->flags() & ~Qt::ItemIsUserCheckable);
    sgDBList_->setItem(i, scSelect, select);
    sgDBList_->setItem(i, scStatus, new QTableWidgetItem());
    SetStatusCell(i, active ? 5 : connects_.count(entry.id) ? 2 : 0);
    SetRowSelected(i, active);
    PaintDBRow(i);
    if (reselectID_ != -1 && reselectID_ == entry.id) {
      sgDBList_->selectRow(i);
      sgDBList_->scrollToItem(sgDBList_->item(i, scAddress));
      sgDBList_->setFocus();
      reselectID_ = -1;
    }
  }
  miDBCopy_->setEnabled(false);
  // An empty list has no entry to edit or remove.
  for (const char* name : {"aDBServerEdit", "aDBServerRemove"})
    findChild<QAction*>(name)->setEnabled(options_.store && !ConnectList.empty());
  fillStringGridWrite_ = false;
}

void TfrmBase::SetStatusCell(int row, int code) {
  QTableWidgetItem* cell = sgDBList_->item(row, scStatus);
  if (!cell) return;
  cell->setData(kStatusRole, code);
  cell->setIcon(StatusGlyph(code));
}

int TfrmBase::StatusCell(int row) const {
  const QTableWidgetItem* cell = sgDBList_->item(row, scStatus);
  return cell ? cell->data(kStatusRole).toInt() : -1;
}

bool TfrmBase::IsRowSelected(int row) const {
  const QTableWidgetItem* cell = sgDBList_->item(row, scSelect);
  return cell && cell->checkState() == Qt::Checked;
}

bool TfrmBase::IsRowConnected(int row) const { return row >= 0 && StatusCell(row) == 5; }

void TfrmBase::SetRowSelected(int row, bool selected) {
  if (QTableWidgetItem* cell = sgDBList_->item(row, scSelect))
    cell->setCheckState(selected ? Qt::Checked : Qt::Unchecked);
}

TConnectParams* TfrmBase::EntryOfRow(int row) {
  if (row < 0 || row >= sgDBList_->rowCount() || !sgDBList_->item(row, scID)) return nullptr;
  return EntryWithId(sgDBList_->item(row, scID)->text().toInt());
}

TConnectParams* TfrmBase::EntryWithId(int32_t id) {
  for (TConnectParams& entry : ConnectList)
    if (entry.id == id) return &entry;
  return nullptr;
}

void TfrmBase::StartPortChecks() {
  checkerCount_ = static_cast<int>(ConnectList.size());
  for (TConnectParams& entry : ConnectList) {
    if (entry.GridSelected) continue;
    entry.Status = 2;
    const std::string host = entry.serverName;
    const uint16_t port = entry.serverPort;
    const int32_t id = entry.id;
    const int timeout = options_.portCheckTimeoutMs;
    checks_.start([this, host, port, id, timeout] {
      const int result = CheckTcpPort(host, port, timeout) ? 1 : -1;
      QMetaObject::invokeMethod(
          this, [this, id, result] { onCheckerFinished(id, result); }, Qt::QueuedConnection);
    });
  }
  // The version reads keep the list disabled until they end.
  sgDBList_->setEnabled(!versionsRunning_);
}

void TfrmBase::WaitForPortChecks() {
  checks_.waitForDone();
  WaitForDomainInformation();
  QCoreApplication::sendPostedEvents(this);
}

void TfrmBase::onCheckerFinished(int32_t id, int result) {
  checkerCount_ = std::max(0, checkerCount_ - 1);
  // The report names its entry by id: an entry removed or refilled meanwhile is looked up
  // again, one gone is dropped, one connected meanwhile keeps its state.
  for (TConnectParams& entry : ConnectList) {
    if (entry.id != id) continue;
    if (entry.GridSelected || connects_.count(id)) return;
    entry.Status = result > 0 ? 0 : result < 0 ? 1 : 2;
    const int row = entry.GridRow;
    if (row >= 0 && row < sgDBList_->rowCount() && sgDBList_->item(row, scID) &&
        sgDBList_->item(row, scID)->text().toInt() == id) {
      sgDBList_->item(row, scVersionDB)->setText(QString::number(entry.DBVer));
      SetStatusCell(row, entry.Status);
    }
    return;
  }
}

void TfrmBase::RefreshDBList() {
  // The reload refills the list by position: open connections travel with their entries' ids.
  std::map<int32_t, TConnectParams> connected;
  std::map<int32_t, TConnectParams> connecting;
  std::map<int32_t, TConnectParams> reading;
  for (const TConnectParams& e : ConnectList) {
    if (e.GridSelected) connected[e.id] = e;
    if (connects_.count(e.id)) connecting[e.id] = e;
    if (usersReads_.count(e.id)) reading[e.id] = e;
  }
  if (options_.store) options_.store->LoadDBList(ConnectList, [this](const std::string& l) { AddLogEntry(l); });
  // A connect under way belongs to the parameters it started with.
  for (const auto& [id, before] : connecting) {
    const auto now = std::find_if(ConnectList.begin(), ConnectList.end(), [id](const auto& e) { return e.id == id; });
    if (now == ConnectList.end() || !SameEntry(*now, before))
      CancelConnect(id);
    else
      now->Status = 2;
  }
  // Likewise a users read: an entry changed meanwhile is left unconnected.
  for (const auto& [id, before] : reading) {
    const auto now = std::find_if(ConnectList.begin(), ConnectList.end(), [id](const auto& e) { return e.id == id; });
    if (now != ConnectList.end() && SameEntry(*now, before)) continue;
    CancelUsersRead(id);
    connected.erase(id);
    rowDBActiveConnection_.erase(std::remove(rowDBActiveConnection_.begin(), rowDBActiveConnection_.end(), id),
                                 rowDBActiveConnection_.end());
  }
  for (TConnectParams& e : ConnectList) {
    const auto k = connected.find(e.id);
    if (k == connected.end()) continue;
    e.DB = k->second.DB;
    e.DBVer = k->second.DBVer;
    e.Status = 5;
    connected.erase(k);
  }
  // An entry that left the list while connected is disconnected.
  for (auto& [id, e] : connected) {
    if (e.DB) e.DB->Disconnect();
    rowDBActiveConnection_.erase(std::remove(rowDBActiveConnection_.begin(), rowDBActiveConnection_.end(), id),
                                 rowDBActiveConnection_.end());
  }
  FillStringGrid();
  StartPortChecks();
}

void TfrmBase::aDBListRefreshExecute() {
  RefreshDBList();
  ShowConnectionStatus();
}

void TfrmBase::ShowConnectionStatus() {
  QString text = QString::fromUtf8("нет подключения");
  for (const TConnectParams& entry : ConnectList) {
    if (entry.GridSelected) {
      text = Q(entry.GetInfoString());
      break;
    }
  }
  lbStatusDBConnectionValue_->setText(text);
}

void TfrmBase::updateRowDBActiveConnection() {
  rowDBActiveConnection_.clear();
  for (const TConnectParams& entry : ConnectList)
    if (entry.GridSelected) rowDBActiveConnection_.push_back(entry.id);
}

void TfrmBase::sgDBListCellClick(int row, int column) {
  for (const char* name : {"aUsersListRefresh", "aUnlockObjects"}) findChild<QAction*>(name)->setEnabled(false);
  selectedRow_ = row;
  TConnectParams* entry = EntryOfRow(row);
  if (column == scSelect && entry) {
    if (connects_.count(entry->id)) {
      // A second click while connecting withdraws the request.
      CancelConnect(entry->id);
      entry->Status = 0;
      SetStatusCell(row, 0);
    } else if (!IsRowSelected(row) && StatusCell(row) == 0) {
      SetStatusCell(row, 5);
      ConnectingToDatabase(row);
      ApplyConnectionRights(row);
      UpdateDatabaseActions();
    } else if (entry->GridSelected && StatusCell(row) == 5) {
      reselectID_ = entry->id;
      UpdateArray(row);
      UpdateDatabaseActions();
    }
  }
  UnmarkAll(sgVKUsers_);
  UpdateDatabaseActions();
  MarkClickedRow(sgDBList_, row);
  ApplySelectedRowActions();
  ShowConnectionStatus();
}

void TfrmBase::ApplySelectedRowActions() {
  const bool selected = IsRowSelected(selectedRow_);
  ApplyActions({{"aUsersListRefresh", selected},
                {"aUnlockObjects", selected},
                {"aDBServerDisconnect", selected},
                {"miDBTestSpeed", selected},
                {"miPmDBTestSpeed", selected}});
}

void TfrmBase::ConnectingToDatabase(int row) {
  findChild<QAction*>("aDBCreateVKRights")->setEnabled(false);
  TConnectParams* entry = EntryOfRow(row);
  if (!entry) return;
  if (sgDBList_->item(row, scUserPassword)->text().isEmpty()) sgDBList_->item(row, scVersionDB)->setText("0");
  if (entry->GridSelected) {
    UpdateArray(row);
    return;
  }
  // An entry stored without its password connects with one typed for this run.
  if (entry->password.empty()) {
    const auto typed = typedPasswords_.find(entry->id);
    if (typed == typedPasswords_.end()) {
      SetStatusCell(row, 0);
      passwordForm_->Ask(row);
      return;
    }
    ConnectWithPassword(row, typed->second);
    return;
  }
  ConnectWithPassword(row, std::string());
}

void TfrmBase::ConnectWithPassword(int row, const std::string& password) {
  TConnectParams* entry = EntryOfRow(row);
  if (!entry) return;
  const int32_t id = entry->id;
  CancelConnect(id);
  // The worker connects a copy: the list may be refilled or the window closed meanwhile.
  TConnectParams trial = *entry;
  if (entry->password.empty() && !password.empty()) {
    // The typed password serves this connection and is never kept in the entry.
    trial.password = password;
    trial.EncryptedPassword = false;
  }
  auto* run = new QFutureWatcher<ConnectOutcome>(this);
  connects_[id] = run;
  connect(run, &QFutureWatcher<ConnectOutcome>::finished, this,
          [this, id, password, before = entry->DBVer] { ConnectFinished(id, password, before); });
  run->setFuture(QtConcurrent::run(&TfrmBase::ConnectCopy, trial));
  entry->Status = 2;
  SetStatusCell(row, 2);
  ShowConnectBusy();
}

bool TfrmBase::IsConnecting(int row) {
  const TConnectParams* entry = EntryOfRow(row);
  return entry && connects_.count(entry->id) > 0;
}

void TfrmBase::CancelConnect(int32_t id) {
  if (DropRun(connects_, id)) ShowConnectBusy();
}

bool TfrmBase::IsReadingUsers(int row) {
  const TConnectParams* entry = EntryOfRow(row);
  return entry && usersReads_.count(entry->id) > 0;
}

void TfrmBase::WaitForConnects() {
  // A connect's outcome starts the read of its users, whose outcome starts the roles and
  // select-rights checks: all are waited for.
  while (!connects_.empty() || !usersReads_.empty() || !usersCacheJobs_.empty() || rolesCheck_ ||
         !selectRightsChecks_.empty()) {
    if (!connects_.empty()) {
      WaitForFirst(connects_, [this](int32_t id) { CancelConnect(id); });
    } else if (!usersReads_.empty()) {
      WaitForFirst(usersReads_, [this](int32_t id) { CancelUsersRead(id); });
    } else if (!usersCacheJobs_.empty()) {
      UsersCacheJob* job = *usersCacheJobs_.begin();
      job->waitForFinished();
      QCoreApplication::sendPostedEvents(job);
      if (usersCacheJobs_.erase(job) > 0) delete job;  // no outcome was delivered
    } else if (rolesCheck_) {
      WaitForRolesCheck();
    } else {
      WaitForFirst(selectRightsChecks_, [this](int32_t id) { CancelSelectRights(id); });
    }
  }
}

void TfrmBase::ShowConnectBusy() {
  if (connects_.empty() && usersReads_.empty() && !rolesCheck_ && selectRightsChecks_.empty() && !versionsRunning_)
    sgDBList_->viewport()->unsetCursor();
  else
    sgDBList_->viewport()->setCursor(Qt::BusyCursor);
}

void TfrmBase::ConnectFinished(int32_t id, const std::string& password, int32_t versionBefore) {
  QFutureWatcher<ConnectOutcome>* run = TakeEndedRun(connects_, id);
  if (!run) return;
  ShowConnectBusy();
  if (run->future().resultCount() == 0) return;
  ConnectOutcome out = run->result();
  TConnectParams* entry = EntryWithId(id);
  const int row = entry ? entry->GridRow : -1;
  // An entry removed meanwhile, or a window already closed, keeps no connection.
  if (closed_ || !entry || EntryOfRow(row) != entry) {
    if (out.DB) out.DB->Disconnect();
    return;
  }
  entry->DB = out.DB;
  entry->DBVer = out.DBVer;
  // The login's rights may have changed since its last connection.
  CancelSelectRights(id);
  selectRights_.erase(id);
  const int32_t result = out.result;
  if (result == 0 && entry->password.empty() && !password.empty()) typedPasswords_[id] = password;
  entry->GridSelected = result == 0;
  ApplyActions({{"miActiveUsers", result == 0},
                {"aUserStatRefresh", result == 0},
                {"miJournal", result == 0},
                {"miProtocol", result == 0}});
  if (result != 0) {
    lbStatusDBConnectionValue_->setText(QString::fromUtf8("нет подключения"));
    entry->Status = 1;
    SetStatusCell(row, 1);
    prompter_.Error(Q(out.error));
    return;
  }
  entry->Status = 5;
  SetRowSelected(row, true);
  SetStatusCell(row, 5);
  sgDBList_->item(row, scVersionDB)->setText(QString::number(entry->DBVer));
  lbStatusDBConnectionValue_->setText(Q(entry->GetInfoString()));
  AddLogEntry("Подключено к " + entry->GetInfoString());
  if (entry->DBVer != versionBefore && options_.store) {
    const bool stored = options_.store->StoreVersion(entry->id, entry->DBVer);
    AddLogEntry(std::string("Сохранение номера версии в БД [") + (stored ? "Успешно" : "Ошибка") + "]");
  }
  reselectID_ = entry->id;
  updateRowDBActiveConnection();
  ApplyActions({{"aUserSearch", true}, {"aUsersListRefresh", true}});
  StartUsersRead(*entry, true);
}

void TfrmBase::StartUsersRead(TConnectParams& entry, bool afterConnect) {
  const int32_t id = entry.id;
  CancelUsersRead(id);
  // The worker owns the connection until its outcome is applied: no call of the window's
  // thread meets it meanwhile.
  std::shared_ptr<wardlock::IVKConnectDB> db = std::move(entry.DB);
  entry.DB.reset();
  closeStop_->Add(db);
  auto* run = new QFutureWatcher<UsersReadOutcome>(this);
  usersReads_[id] = run;
  const auto dropped = std::make_shared<std::atomic<bool>>(false);
  usersReadDrops_[id] = dropped;
  connect(run, &QFutureWatcher<UsersReadOutcome>::finished, this,
          [this, id, startedWith = entry, afterConnect] { UsersReadFinished(id, startedWith, afterConnect); });
  // The cache is written here as well: its transaction may wait for Settings.db's lock, and its
  // commit syncs the disk.
  auto read = [db, id, path = options_.settingsPath, dropped, writes = usersCacheWrites_,
               emptied = usersCacheEmptied_]() mutable {
    UsersReadOutcome out;
    out.DB = db;
    out.read = !path.empty();
    if (!out.read || !db) return out;
    try {
      out.users = ReadUsers(*db);
    } catch (const std::exception& e) {
      out.error = e.what();
      return out;
    }
    // Counted before the mark is read: the window's end marks its reads dropped, then waits for
    // the count, and so misses no write that goes on.
    const CountedWrite counted(writes->running);
    if (*dropped) return out;
    // A refresh's emptying of the caches started before this read comes before its write. It
    // was queued before this read, so it has begun by now or this wait runs it: no worker waits
    // for one that cannot start.
    emptied.waitForFinished();
    const std::lock_guard turn(writes->turn);
    try {
      const SettingsDB settings = TsqliteMForm(path).Open();
      const auto wanted = [&dropped] { return !*dropped; };
      settings->SetBusyWait(WaitWhile(wanted));
      WriteUsersCache(settings, id, out.users, wanted);
    } catch (const std::exception& e) {
      out.cacheError = e.what();
    }
    return out;
  };
  run->setFuture(QtConcurrent::run(std::move(read)));
  ShowConnectBusy();
}

void TfrmBase::CancelUsersRead(int32_t id) {
  // The entry is left without its connection: nothing to read again.
  usersReloads_.erase(id);
  if (const auto it = usersReadDrops_.find(id); it != usersReadDrops_.end()) {
    *it->second = true;
    usersReadDrops_.erase(it);
  }
  if (DropRun(usersReads_, id)) ShowConnectBusy();
}

void TfrmBase::UsersReadFinished(int32_t id, const TConnectParams& startedWith, bool afterConnect) {
  QFutureWatcher<UsersReadOutcome>* run = TakeEndedRun(usersReads_, id);
  if (!run) return;
  usersReadDrops_.erase(id);
  const bool reload = usersReloads_.erase(id) > 0;
  ShowConnectBusy();
  if (run->future().resultCount() == 0) return;
  UsersReadOutcome out = run->result();
  TConnectParams* entry = EntryWithId(id);
  const int row = entry ? entry->GridRow : -1;
  // Disconnected, removed or changed meanwhile, or the window closed: the read is stale. (Each
  // of these dropped the read first, and its cache write with it.)
  if (closed_ || !entry || EntryOfRow(row) != entry || !entry->GridSelected || !SameEntry(*entry, startedWith)) {
    if (out.DB) out.DB->Disconnect();
    return;
  }
  entry->DB = out.DB;
  if (out.read) {
    if (!out.error.empty()) {
      AddLogEntry("[Except] " + out.error);
    } else {
      ApplyUsersRead(
          *entry, out.users, [this](const std::string& line) { AddLogEntry(line); }, checkTable_);
      if (!out.cacheError.empty()) AddLogEntry("[Except] " + out.cacheError);
    }
    ClearVKUserGrid();
    LoadUsersGrid();
  }
  // The rights and actions the click decided without a connection, now with it; a refresh
  // leaves them (and asks for no roles again).
  if (afterConnect) ApplyConnectionRights(row);
  UpdateDatabaseActions();
  if (row == selectedRow_) ApplySelectedRowActions();
  ShowConnectionStatus();
  // The database changed while this read ran: what it read may be older than the change.
  if (reload && IsConnectedEntry(*entry)) StartUsersRead(*entry, false);
}

void TfrmBase::StartRolesCheck(const TConnectParams& entry, bool afterScript) {
  CancelRolesCheck();
  const int32_t id = entry.id;
  rolesCheck_ = new QFutureWatcher<RolesOutcome>(this);
  connect(rolesCheck_, &QFutureWatcher<RolesOutcome>::finished, this,
          [this, id, startedWith = entry, afterScript] { RolesCheckFinished(id, startedWith, afterScript); });
  // A connection of the check's own, never the entry's (a users read may hold that one).
  rolesCheck_->setFuture(QtConcurrent::run([work = WorkEntry(entry), stop = closeStop_] {
    TRunStop::Scope scope(stop);
    RolesOutcome out;
    try {
      bool exists = false;
      if (TdataMForm::CheckRolesExists(work, exists) == 0) out.present = exists;
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    return out;
  }));
  ShowConnectBusy();
}

void TfrmBase::CancelRolesCheck() {
  // The worker ends on its own; its connection closes with it.
  delete rolesCheck_;
  rolesCheck_ = nullptr;
  ShowConnectBusy();
}

void TfrmBase::WaitForRolesCheck() {
  while (rolesCheck_) {
    QFutureWatcher<RolesOutcome>* run = rolesCheck_;
    run->waitForFinished();
    QCoreApplication::sendPostedEvents(run);
    if (rolesCheck_ == run) CancelRolesCheck();  // no outcome was delivered
  }
}

void TfrmBase::RolesCheckFinished(int32_t id, const TConnectParams& startedWith, bool afterScript) {
  QFutureWatcher<RolesOutcome>* run = rolesCheck_;
  rolesCheck_ = nullptr;
  run->deleteLater();
  ShowConnectBusy();
  if (run->future().resultCount() == 0) return;
  const RolesOutcome out = run->result();
  TConnectParams* entry = EntryWithId(id);
  // Disconnected, removed or changed meanwhile, or the window closed: the answer is stale.
  if (closed_ || !entry || EntryOfRow(entry->GridRow) != entry || !entry->GridSelected ||
      !SameEntry(*entry, startedWith))
    return;
  if (!out.error.empty()) AddLogEntry("[Except] " + out.error);
  if (!out.present) return;
  QAction* rights = findChild<QAction*>("aDBCreateVKRights");
  if (*out.present) {
    rights->setEnabled(false);
    return;
  }
  if (afterScript) return;
  if (!prompter_.Confirm(QString::fromUtf8("Отсутствуют роли в БД. Создать?"), true)) return;
  // The script runs on a worker; the database is asked again when it ends.
  recheckRoles_ = true;
  aDBCreateVKRightsExecute(entry->GridRow);
  if (!rightsRun_.isRunning()) recheckRoles_ = false;
}

void TfrmBase::UpdateArray(int row) {
  TConnectParams* entry = EntryOfRow(row);
  if (!entry) return;
  CancelUsersRead(entry->id);
  if (entry->DB) entry->DB->Disconnect();
  entry->GridSelected = false;
  entry->Status = 0;
  // The entry's rows go on a worker, in the writers' turn: a write of the read dropped above
  // has either ended before or writes nothing. The grid is read again when they have gone.
  ClearVKUserGrid();
  if (options_.settingsPath.empty())
    LoadUsersGrid();
  else
    StartUsersCacheJob(
        [id = entry->id, writes = usersCacheWrites_](TsqliteMForm& settings) {
          const SettingsDB connection = settings.Open();
          connection->SetBusyWait(WaitWhile([writes] { return !writes->windowGone; }));
          lode::db::Query remove(connection);
          remove.SetSQL("DELETE FROM CacheUsers WHERE HostID = " + std::to_string(id));
          remove.Execute();
          connection->Commit();
        },
        true);
  reselectID_ = entry->id;
  updateRowDBActiveConnection();
  FillStringGrid();
  findChild<QAction*>("aDBDelete")->setEnabled(false);
}

QFuture<std::vector<std::string>> TfrmBase::StartUsersCacheJob(std::function<void(TsqliteMForm&)> work,
                                                               bool reloadGrid) {
  auto* job = new UsersCacheJob(this);
  usersCacheJobs_.insert(job);
  connect(job, &UsersCacheJob::finished, this, [this, job, reloadGrid] {
    if (usersCacheJobs_.erase(job) == 0) return;
    job->deleteLater();
    if (job->future().resultCount() == 0) return;
    for (const std::string& line : job->result()) AddLogEntry(line);
    if (closed_ || !reloadGrid) return;
    ClearVKUserGrid();
    LoadUsersGrid();
    // An empty grid took the actions of a connection away; the connections left decide them.
    UpdateDatabaseActions();
    ApplySelectedRowActions();
  });
  job->setFuture(QtConcurrent::run([path = options_.settingsPath, writes = usersCacheWrites_, work = std::move(work)] {
    const CountedWrite counted(writes->running);
    std::vector<std::string> lines;
    const std::lock_guard turn(writes->turn);
    if (writes->windowGone) return lines;
    TsqliteMForm settings(path, [&lines](const std::string& line) { lines.push_back(line); });
    try {
      work(settings);
    } catch (const std::exception& e) {
      lines.push_back(std::string("[Except] ") + e.what());
    }
    return lines;
  }));
  return job->future();
}

std::optional<DbRights> TfrmBase::ConnectionRights(TConnectParams& entry, std::string* login) {
  if (!entry.DB) return std::nullopt;
  // A value at hand: never a wait for the database, whatever runs on the connection.
  std::shared_ptr<wardlock::IVKUserInfo> user;
  if (entry.DB->GetCurrentUserInfo(user) != 0 || !user) return std::nullopt;
  if (login) *login = user->GetLogin();
  DbRights rights;
  rights.CanCreateDB = user->CanCreateDB();
  rights.CanManageUsers = user->CanManageUsers();
  rights.HasFullRights = user->HasFullRights();
  rights.HasDBRights = user->HasDBRights();
  return rights;
}

void TfrmBase::ApplyConnectionRights(int row) {
  ApplyActions({{"aUserAdd", false}, {"aDBStructUpdate", false}, {"aFixDB", false}});
  TConnectParams* entry = EntryOfRow(row);
  if (!entry || !IsRowSelected(row) || !entry->DB || StatusCell(row) != 5) return;
  std::string login;
  const std::optional<DbRights> rights = ConnectionRights(*entry, &login);
  const ConnectionRightsOutcome outcome = ConnectionRightsActions(rights, entry->DBVer, checkTable_, login);
  ApplyActions(outcome.actions);
  if (outcome.checkRoles) CheckRolesExists();
  for (const std::string& line : outcome.logLines) AddLogEntry(line);
}

DatabaseRowState TfrmBase::FocusedRowState(bool popup) {
  DatabaseRowState state;
  const int row = sgDBList_->currentRow();
  state.rowFocused = row >= 0;
  state.rowConnected = IsRowConnected(row);
  state.pgDumpFound = pgDumpFound_;
  state.psqlFound = psqlFound_;
  state.domainGlyph = glADStatus_->property("glyph").toInt();
  TConnectParams* entry = EntryOfRow(row);
  if (!entry) return state;
  // The pop-up asks whenever there is a connection; the menus only for a connected row.
  if (entry->DB && (popup || state.rowConnected)) state.rights = ConnectionRights(*entry);
  // Without full rights the dump needs the select rights, read over the program's own connection.
  const bool full = state.rights && state.rights->HasFullRights;
  if (state.rowConnected && pgDumpFound_ && !full) state.selectRights = SelectRights(*entry);
  return state;
}

bool TfrmBase::SelectRights(const TConnectParams& entry) {
  const int32_t id = entry.id;
  if (const auto known = selectRights_.find(id); known != selectRights_.end()) {
    if (SameEntry(entry, known->second.first)) return known->second.second;
    selectRights_.erase(known);
  }
  if (selectRightsChecks_.count(id)) return false;
  auto* run = new QFutureWatcher<bool>(this);
  selectRightsChecks_[id] = run;
  connect(run, &QFutureWatcher<bool>::finished, this,
          [this, id, startedWith = entry] { SelectRightsFinished(id, startedWith); });
  // A connection of the check's own: the entry's may be a users read's meanwhile.
  run->setFuture(QtConcurrent::run([work = WorkEntry(entry), stop = closeStop_] {
    TRunStop::Scope scope(stop);
    return HasSelectRights(work);
  }));
  ShowConnectBusy();
  return false;
}

void TfrmBase::CancelSelectRights(int32_t id) {
  if (DropRun(selectRightsChecks_, id)) ShowConnectBusy();
}

bool TfrmBase::CheckingSelectRights(int row) {
  const TConnectParams* entry = EntryOfRow(row);
  return entry && selectRightsChecks_.count(entry->id) > 0;
}

void TfrmBase::SelectRightsFinished(int32_t id, const TConnectParams& startedWith) {
  QFutureWatcher<bool>* run = TakeEndedRun(selectRightsChecks_, id);
  if (!run) return;
  ShowConnectBusy();
  if (run->future().resultCount() == 0) return;
  const TConnectParams* entry = EntryWithId(id);
  // Disconnected, removed or changed meanwhile, or the window closed: the answer is stale.
  if (closed_ || !entry || !entry->GridSelected || !SameEntry(*entry, startedWith)) return;
  TConnectParams params = startedWith;
  params.DB.reset();
  params.PGUsers.reset();
  selectRights_[id] = {std::move(params), run->result()};
  UpdateDatabaseActions();
}

void TfrmBase::UpdateDatabaseActions() { ApplyActions(vkadmin::UpdateDatabaseActions(FocusedRowState(false))); }

void TfrmBase::pmDBPopup(const QPoint& at) {
  ApplyActions(PopupDatabaseActions(FocusedRowState(true)));
  pmDB_->popup(sgDBList_->viewport()->mapToGlobal(at));
}

void TfrmBase::pmUsersPopup(const QPoint& at) {
  // A right click moves the current row without the click handler: the items must follow the
  // rights of the row they act on, not of the row chosen before.
  SelectUserRow(sgVKUsers_->currentRow());
  pmUsers_->popup(sgVKUsers_->viewport()->mapToGlobal(at));
}

bool TfrmBase::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edSearchUser_ && event->type() == QEvent::KeyRelease) {
    ClearVKUserGrid();
    LoadUsersGrid();
    return false;
  }
  if (splitter_ && watched == splitter_->handle(2) && event->type() == QEvent::MouseButtonDblClick) {
    // The log region back to its first height; the other regions take the rest.
    QList<int> sizes = splitter_->sizes();
    const int total = sizes[0] + sizes[1] + sizes[2];
    sizes[2] = 72;
    sizes[1] = std::max(0, total - sizes[0] - 72);
    pnlDataBase_->setVisible(true);
    plVKUsers_->setVisible(true);
    meActivityLog_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    meActivityLog_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    splitter_->setSizes(sizes);
    return true;
  }
  if (MarksEvent(watched, event)) return true;
  return QMainWindow::eventFilter(watched, event);
}

void TfrmBase::CheckAllDatabaseVersions() {
  if (versionsRunning_) return;
  versionsRunning_ = true;
  sgDBList_->setEnabled(false);
  AddLogEntry("Получение номеров баз данных для всех активных серверов в списке.");
  // One connect at a time on a worker, in the list's order; each outcome lands here.
  versionQueue_.clear();
  for (auto it = ConnectList.rbegin(); it != ConnectList.rend(); ++it) versionQueue_.push_back(it->id);
  ShowConnectBusy();
  NextVersionRead();
}

void TfrmBase::NextVersionRead() {
  while (!versionQueue_.empty()) {
    const int32_t id = versionQueue_.back();
    versionQueue_.pop_back();
    const auto entry = std::find_if(ConnectList.begin(), ConnectList.end(), [id](const auto& e) { return e.id == id; });
    if (entry == ConnectList.end() || entry->Status != 0 || entry->GridSelected || connects_.count(id)) continue;
    // Without a password for this run the connection would try an empty one.
    if (entry->password.empty() && !typedPasswords_.count(id)) continue;
    versionRead_ = new QFutureWatcher<ConnectOutcome>(this);
    connect(versionRead_, &QFutureWatcher<ConnectOutcome>::finished, this,
            [this, id, startedWith = *entry] { VersionReadFinished(id, startedWith); });
    versionRead_->setFuture(QtConcurrent::run(&TfrmBase::ConnectCopy, WorkEntry(*entry)));
    return;
  }
  AddLogEntry("Операция завершена успешно.");
  versionsRunning_ = false;
  sgDBList_->setEnabled(true);
  ShowConnectBusy();
}

void TfrmBase::VersionReadFinished(int32_t id, const TConnectParams& startedWith) {
  QFutureWatcher<ConnectOutcome>* run = versionRead_;
  versionRead_ = nullptr;
  run->deleteLater();
  if (run->future().resultCount() == 0) return NextVersionRead();
  const ConnectOutcome out = run->result();
  const auto entry = std::find_if(ConnectList.begin(), ConnectList.end(), [id](const auto& e) { return e.id == id; });
  // Removed, changed or connected meanwhile: the outcome belongs to parameters gone.
  if (entry == ConnectList.end() || !SameEntry(*entry, startedWith) || entry->GridSelected || connects_.count(id)) {
    if (out.DB) out.DB->Disconnect();
    return NextVersionRead();
  }
  const std::string text = ">" + entry->GetInfoString() + " Сохранение номера версии в БД ";
  const int32_t before = entry->DBVer;
  entry->DB = out.DB;
  entry->DBVer = out.DBVer;
  if (out.result != 0) {
    AddLogEntry(text + " [Ошибка] " + out.error);
    return NextVersionRead();
  }
  if (entry->DBVer != before) {
    const bool stored = options_.store && options_.store->StoreVersion(entry->id, entry->DBVer);
    AddLogEntry(stored ? text + "[" + std::to_string(entry->DBVer) + "] - Успешно" : text + " - Ошибка");
  }
  if (entry->GridRow >= 0 && entry->GridRow < sgDBList_->rowCount())
    sgDBList_->item(entry->GridRow, scVersionDB)->setText(QString::number(entry->DBVer));
  NextVersionRead();
}

void TfrmBase::CancelVersionReads() {
  // The worker ends on its own; its connection closes with the dropped outcome.
  delete versionRead_;
  versionRead_ = nullptr;
  versionQueue_.clear();
  versionsRunning_ = false;
  ShowConnectBusy();
}

void TfrmBase::WaitForVersionReads() {
  while (versionRead_) {
    QFutureWatcher<ConnectOutcome>* run = versionRead_;
    run->waitForFinished();
    QCoreApplication::sendPostedEvents(run);
    if (versionRead_ == run) {
      // No outcome was delivered: dropped, and the next entry read.
      delete run;
      versionRead_ = nullptr;
      NextVersionRead();
    }
  }
}

void TfrmBase::aDBServerDisconnectExecute() {
  const int row = sgDBList_->currentRow();
  if (!IsRowConnected(row)) return;
  TConnectParams* entry = EntryOfRow(row);
  if (!entry) return;
  CancelUsersRead(entry->id);
  entry->GridSelected = false;
  if (entry->DB) entry->DB->Disconnect();
  entry->Status = 0;
  if (!options_.settingsPath.empty())
    TsqliteMForm(options_.settingsPath, [this](const std::string& l) {
      AddLogEntry(l);
    }).DeleteHostCacheTable(entry->id);
  updateRowDBActiveConnection();
  ClearVKUserGrid();
  LoadUsersGrid();
  SetStatusCell(row, 0);
  lbStatusDBConnectionValue_->setText(QString::fromUtf8("отключение прошло успешно"));
  SetRowSelected(row, false);
  AddLogEntry("Отключено от " + entry->GetInfoString());
}

void TfrmBase::aDBServerRemoveExecute() {
  const int row = sgDBList_->currentRow();
  TConnectParams* entry = EntryOfRow(row);
  if (!entry || !options_.store) return;
  if (!prompter_.Confirm(QString::fromUtf8("Удалить запись сервера ") + Q(entry->serverName) + ":" +
                             QString::number(entry->serverPort) + ":" + Q(entry->dbname) + " ?",
                         false))
    return;
  ClearVKUserGrid();
  CancelUsersRead(entry->id);
  if (entry->DB) {
    if (entry->DB->Disconnect() != 0) {
      AddLogEntry("Не выполнено отключение от " + entry->GetInfoString());
      lbStatusDBConnectionValue_->setText(QString::fromUtf8("отключение не выполнено"));
      return;
    }
  }
  AddLogEntry("Отключено от " + entry->GetInfoString());
  lbStatusDBConnectionValue_->setText(QString::fromUtf8("отключение прошло успешно"));
  const int32_t id = entry->id;
  options_.store->Delete(id);
  // The cached rows of an entry that is gone would come back with the next load.
  if (!options_.settingsPath.empty())
    TsqliteMForm(options_.settingsPath, [this](const std::string& l) { AddLogEntry(l); }).DeleteHostCacheTable(id);
  sgDBList_->removeRow(row);
  entry->GridSelected = false;
  entry->DB.reset();
  updateRowDBActiveConnection();
  RefreshDBList();
  // The grid and its count again from the cache, which holds the other databases' users.
  LoadUsersGrid();
  for (const char* name : {"aUnlockObjects", "aDBDelete", "aFixDB", "aDBClearBackups", "aDBStructUpdate",
                           "aDBCreateDump", "aDBRestoreDump", "aDBServerDisconnect"})
    findChild<QAction*>(name)->setEnabled(false);
}

void TfrmBase::aDBServerAddExecute() {
  if (!options_.store) return;
  edForm_->SetIsEdit(nullptr, false);
  edForm_->open();
}

void TfrmBase::aDBServerEditExecute() {
  TConnectParams* entry = EntryOfRow(sgDBList_->currentRow());
  if (!entry || !options_.store) return;
  edForm_->SetIsEdit(entry, true);
  edForm_->open();
}

void TfrmBase::aDBCreateExecute() {
  std::error_code ec;
  std::string refusal;
  if (!std::filesystem::is_regular_file(archivePath_, ec))
    refusal = "Файл ресурсов Resource.vkz не найден. Создание базы не возможно.";
  else if (!ArchiveEntryExists(archivePath_, "sqlPG/schema_0.sql"))
    refusal = "Файл схемы БД отсутствует. Создание базы не возможно.";
  if (!refusal.empty()) {
    prompter_.Error(Q(refusal));
    AddLogEntry(refusal);
    return;
  }
  createDB_->Show();
}

void TfrmBase::aF1Execute() {
  // Failures are not reported, as for any help file.
  QDesktopServices::openUrl(QUrl::fromLocalFile(Q(programFolder_ + "VKAdmin.html")));
}

}  // namespace vkadmin::ui
