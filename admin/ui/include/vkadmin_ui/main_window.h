// The main window: the server list, the users grid, the activity log and the menus.
#pragma once

#include <QFutureWatcher>
#include <QMainWindow>
#include <QThreadPool>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vkadmin/activity_log.h"
#include "vkadmin/connect_types.h"
#include "vkadmin/domain.h"
#include "vkadmin/row_marks.h"
#include "vkadmin/run_stop.h"
#include "vkadmin/settings_db.h"
#include "vkadmin/user_admin.h"
#include "vkadmin/window_rules.h"
#include "vkadmin_ui/entry_store.h"
#include "vkadmin_ui/prompter.h"

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QSplitter;
class QTableWidget;
class QWidget;

namespace wardlock {
class IVKEventExcept;
class IVKEventInfo;
class IVKEventSQLExcept;
class IVKEventSQL;
}  // namespace wardlock

namespace vkadmin::ui {

class TfrmEDForm;
class TfmxDBPasswordForm;
class TfrmAbout;
class TfrmBackupRestore;
class TcreateDBForm;
class TTestSpeedDB;
class TfrmUser;
class TActiveUsersForm;
class TfrmUnlockObject;
class TfrmProtocol;
class TfrmJournal;
class TfrmClearBackupData;
class TfrmUpdateDBVer;
class TfrmFixDB;
class TADForm;
class TDatabaseWork;

// Columns of the server list.
enum DbListColumn {
  scSelect = 0,
  scAddress,
  scPort,
  scDBName,
  scVersionDB,
  scUserName,
  scUserPassword,
  scStatus,
  scID,
  scDBCheck,
  scConnectHash,
  kDbListColumns
};

// Columns of the users grid.
enum UsersColumn {
  scUsersUserid = 0,
  scUsersUsername,
  scUsersFIO,
  scUsersPassword,
  scRole,
  scSamAcc,
  scUserCheck,
  scProgress,
  scHost,
  scDB,
  kUsersColumns
};

struct MainWindowOptions {
  std::string programFolder;  // with a trailing "/"; the program's folder when empty
  EntryStore* store = nullptr;  // none: the list is what ConnectList holds
  std::string settingsPath;  // Settings.db for column widths and geometry; none kept when empty
  int portCheckTimeoutMs = 3000;
};

class TfrmBase : public QMainWindow {
  Q_OBJECT

 public:
  TfrmBase(Prompter& prompter, FileDialogs& files, MainWindowOptions options, QWidget* parent = nullptr);
  ~TfrmBase() override;

  void AddLogEntry(const std::string& mess);
  void RefreshDBList();
  void FillStringGrid();
  void StartPortChecks();
  void ConnectingToDatabase(int row);
  void CheckAllDatabaseVersions();
  void ShowConnectionStatus();
  void UpdateDatabaseActions();
  // The actions a fresh connection's rights decide, with their log lines.
  void ApplyConnectionRights(int row);
  // Connects a row's entry on a worker, with a password typed for this run when given. The
  // row shows status 2 until the outcome is applied here; a newer request for the entry drops
  // the older one's outcome.
  void ConnectWithPassword(int row, const std::string& password);
  // Whether a connect of the row's entry is under way.
  bool IsConnecting(int row);
  // Whether the users of the row's entry, just connected, are being read.
  bool IsReadingUsers(int row);
  // Waits for the connects started so far and delivers their outcomes, the users read and
  // the roles and select-rights checks after each included, and the window's own writes of
  // the users cache (a disconnect's, a refresh's).
  void WaitForConnects();
  // Whether "Считать версию базы данных" is under way.
  bool ReadingVersions() const { return versionsRunning_; }
  // Waits for the version reads of CheckAllDatabaseVersions and delivers their outcomes.
  void WaitForVersionReads();
  // Whether the window was closed: work finishing later applies nothing.
  bool Closed() const { return closed_; }
  // Asks the SelectedRow entry's database for its roles on a worker, offering to create them
  // once the answer lands.
  void CheckRolesExists();
  // Whether a roles check is under way.
  bool CheckingRoles() const { return rolesCheck_ != nullptr; }
  // Whether the dump's select-rights check of the row's entry is under way.
  bool CheckingSelectRights(int row);

  void ClearVKUserGrid();
  void LoadUsersGrid();
  // Waits for a running rights script and delivers its outcome, the roles check after it included.
  void WaitForRightsScript();
  // Settings.db's caches made anew and the users of every connected entry read again on
  // workers, as after a connect (WaitForConnects delivers them).
  void ReloadUsersCaches();
  // The users of an entry's database read again on a worker, after work that may have replaced
  // them (a restore, a schema update), however that work ended: its cache rows and the grid
  // follow once the read lands (WaitForConnects delivers it). An entry not connected, or a
  // window without a users cache, has none to read; an entry whose users are being read is read
  // again once that read has landed.
  void ReloadUsers(int32_t id);
  // Settings.db's connection for the caches, one for the window's life and its thread only
  // (elsewhere a connection of its own); none without a settings file. A transaction left
  // open is rolled back once its last holder lets go.
  SettingsDB UsersCache();
  const std::string& SettingsPath() const { return options_.settingsPath; }

  QString fileVersion() const { return fileVersion_; }
  const std::string& ProgramFolder() const { return programFolder_; }
  int checkerCount() const { return checkerCount_; }
  int SelectedRow() const { return selectedRow_; }
  void SetReselectID(int32_t id) { reselectID_ = id; }
  // The status code a row shows (column scStatus).
  int StatusCell(int row) const;
  // Waits for the port checks started so far and delivers their reports; also the start's
  // reading of the domain, whose lines would otherwise land in the log at any later moment.
  void WaitForPortChecks();
  // Waits for the start's reading of the domain and delivers it.
  void WaitForDomainInformation();
  // Waits for a running refresh from the domain and delivers its progress and outcome.
  void WaitForDomainRefresh();
  // What the start learnt of the domain (nothing before WaitForDomainInformation).
  const TDomainInformation& DomainInformation() const { return domain_; }
  // A new object of the directory library; none without the library.
  std::shared_ptr<wardlock::IVKDirectory> Directory() const;

  EntryStore* Store() const { return options_.store; }
  TfrmEDForm* EntryDialog() const { return edForm_; }
  TfmxDBPasswordForm* PasswordPrompt() const { return passwordForm_; }
  TfrmAbout* AboutWindow() const { return about_; }
  TfrmBackupRestore* BackupRestoreDialog() const { return backupRestore_; }
  TcreateDBForm* CreateDBDialog() const { return createDB_; }
  TTestSpeedDB* TestSpeedDialog() const { return testSpeed_; }
  TfrmUser* UserDialog() const { return userForm_; }
  TActiveUsersForm* ActiveUsersWindow() const { return activeUsers_; }
  TfrmUnlockObject* UnlockObjectWindow() const { return unlockObject_; }
  TfrmProtocol* ProtocolWindow() const { return protocol_; }
  TfrmJournal* JournalWindow() const { return journal_; }
  TfrmClearBackupData* ClearBackupDialog() const { return clearBackup_; }
  TfrmUpdateDBVer* UpdateDBVerDialog() const { return updateDBVer_; }
  TfrmFixDB* FixDBDialog() const { return fixDB_; }
  // The entry as the work of this run connects it: a password typed for it included.
  TConnectParams WorkEntry(const TConnectParams& entry) const;
  // Every entry of ConnectList so, for a worker.
  TConnectArray WorkEntries() const;
  // The windows' work on connected databases (users, sessions, locks, the journal's and the
  // protocol's changes): on a worker, one piece at a time, stopped when the window closes.
  TDatabaseWork& DatabaseWork() const { return *work_; }
  // Waits for that work and delivers its outcome.
  void WaitForDatabaseWork();
  // The login's rights as the entry's connection reports them (read when it connected, on the
  // connect's worker); none without a connection or when they could not be read.
  std::optional<DbRights> ConnectionRights(TConnectParams& entry, std::string* login = nullptr);
  // Waits for a running database drop and delivers its outcome.
  void WaitForDatabaseDrop();
  TADForm* ADWindow() const { return adForm_; }
  // Opens the server list's pop-up menu as a right click does.
  void OpenDBPopup() { pmDBPopup(QPoint(1, 1)); }
  // Opens the users grid's pop-up menu as a right click does.
  void OpenUsersPopup() { pmUsersPopup(QPoint(1, 1)); }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class TfmxDBPasswordForm;
  void BuildLayout();
  void BuildActions();
  QAction* NewAction(const char* name, const QString& text, bool enabled);
  void FormShow();
  void onCheckerFinished(int32_t id, int result);
  // What a connect on a worker brings back: the library's result and text, the connection.
  struct ConnectOutcome {
    int32_t result = 1;
    std::string error;
    std::shared_ptr<wardlock::IVKConnectDB> DB;
    int32_t DBVer = -1;
  };
  static ConnectOutcome ConnectCopy(TConnectParams trial);
  void ConnectFinished(int32_t id, const std::string& password, int32_t versionBefore);
  // Drops the entry's connect under way: its outcome is never applied.
  void CancelConnect(int32_t id);
  // The users of an entry just connected, read on a worker that owns the entry's connection
  // meanwhile (the entry holds none until the outcome is applied here), and written into the
  // users cache there too: the window only shows them.
  struct UsersReadOutcome {
    std::shared_ptr<wardlock::IVKConnectDB> DB;
    bool read = false;  // no users cache, nothing read
    TUsersRead users;
    std::string error;  // the read failed: nothing written
    std::string cacheError;  // the cache's write failed
  };
  // afterConnect: the connection's rights are applied with the outcome (not after a refresh).
  void StartUsersRead(TConnectParams& entry, bool afterConnect);
  void UsersReadFinished(int32_t id, const TConnectParams& startedWith, bool afterConnect);
  // Runs work on Settings.db's users cache on a worker, in the writers' turn; when it lands,
  // its log lines are written and, with reloadGrid, the users grid is read again.
  using UsersCacheJob = QFutureWatcher<std::vector<std::string>>;
  QFuture<std::vector<std::string>> StartUsersCacheJob(std::function<void(TsqliteMForm&)> work, bool reloadGrid);
  // Whether an entry's database has its roles, asked on a worker over a connection of its own.
  struct RolesOutcome {
    std::optional<bool> present;  // none: the database could not be asked
    std::string error;
  };
  // afterScript: the rights script has run; the action goes off when the roles are there.
  void StartRolesCheck(const TConnectParams& entry, bool afterScript);
  void RolesCheckFinished(int32_t id, const TConnectParams& startedWith, bool afterScript);
  void CancelRolesCheck();
  void WaitForRolesCheck();
  // Whether the connected entry's login may read every relation, for the dump. Read on a worker
  // over a connection of its own and known once it lands (false until then), again after
  // each connect.
  bool SelectRights(const TConnectParams& entry);
  void SelectRightsFinished(int32_t id, const TConnectParams& startedWith);
  void CancelSelectRights(int32_t id);
  void CancelUsersRead(int32_t id);
  // The next entry of CheckAllDatabaseVersions, or its end.
  void NextVersionRead();
  void VersionReadFinished(int32_t id, const TConnectParams& startedWith);
  void CancelVersionReads();
  void ShowConnectBusy();
  // The actions that follow whether SelectedRow shows a connection.
  void ApplySelectedRowActions();
  void SetStatusCell(int row, int code);
  bool IsRowSelected(int row) const;
  bool IsRowConnected(int row) const;
  void SetRowSelected(int row, bool selected);
  TConnectParams* EntryOfRow(int row);
  TConnectParams* EntryWithId(int32_t id);
  void sgDBListCellClick(int row, int column);
  void UpdateArray(int row);
  void updateRowDBActiveConnection();
  void ApplyActions(const ActionSet& set);
  DatabaseRowState FocusedRowState(bool popup);
  void pmDBPopup(const QPoint& at);
  void pmUsersPopup(const QPoint& at);
  // Row marks of both grids (the server list's scDBCheck, the users grid's scUserCheck) and
  // their copies; the keys and clicks reach them through MarksEvent.
  std::vector<bool> Marks(const QTableWidget* grid) const;
  void SetMarks(QTableWidget* grid, const std::vector<bool>& marks);
  void UnmarkAll(QTableWidget* grid);
  void PaintDBRow(int row);
  void MarkClickedRow(QTableWidget* grid, int row);
  bool MarksEvent(QObject* watched, QEvent* event);
  void miDBCopyClick(bool keepLastSeparator);
  void miUserCopyClick(bool byKeys);
  void UpdateUserCopyState();
  void sgVKUsersCellClick(int row);
  void aURemoveExecute();
  void aDBServerAddExecute();
  void aDBServerEditExecute();
  void aDBListRefreshExecute();
  void aDBServerDisconnectExecute();
  void aDBServerRemoveExecute();
  void aDBCreateExecute();
  void aF1Execute();
  // The base rights script of the archive, run on the row's entry.
  void aDBCreateVKRightsExecute(int row);
  void RightsScriptFinished();
  void aUsersListRefreshExecute();
  void sgVKUsersHeaderClick(int section);
  // A users row focuses its database's server row; that connection's rights decide the user actions.
  void SelectUserRow(int row);
  void aUserAddExecute();
  void aUserEditExecute();
  void aUserStatRefreshExecute();
  void aUnlockObjectsExecute();
  void FillUsersGrid(const std::vector<TUserGridRow>& rows);
  // Each users row's entry (DBList id), in grid order.
  void SetUserRowHosts(const std::vector<int32_t>& hostIds);
  // Whether a users row carries the mark (column scUserCheck).
  bool IsUserRowMarked(int row) const;
  // Start step: the computer's and the domain's information read on a worker.
  void ReadDomainInformationAtStart();
  void DomainInformationRead();
  void SetDomainGlyph(int glyph, const QString& hint);
  // The marked users with a directory account refreshed from the directory on a worker.
  void aUserADRefreshExecute();
  void DomainRefreshFinished();
  void PaintUserRow(int row);
  // The database actions of main_window_databases.cpp.
  void aDBStructUpdateExecute();
  void aFixDBExecute();
  void aDBDeleteExecute();
  void DBDeleteExecute(const TConnectParams& entry);
  void DBDeleteFinished();
  void RegisterSinks(bool on);
  // Stops the database work of the window and its dialogs: the workers' calls end at once.
  void StopDatabaseWork();
  void SaveAndClose();
  // Column widths and the window's geometry in Settings.db's key/value table.
  void RestoreLayout();
  void StoreLayout();

  Prompter& prompter_;
  FileDialogs& files_;
  MainWindowOptions options_;
  std::string programFolder_;
  std::string archivePath_;
  QString fileVersion_;
  TActivityLog log_;
  bool shown_ = false;
  bool closed_ = false;
  bool fillStringGridWrite_ = false;
  int checkerCount_ = 0;
  int selectedRow_ = -1;
  int32_t reselectID_ = -1;
  MarkKeys markKeys_;
  // The modifiers of the last press in a grid and the row focused before it.
  Qt::KeyboardModifiers clickModifiers_ = Qt::NoModifier;
  int rowBeforeClick_ = -1;
  bool pgDumpFound_ = false;
  bool psqlFound_ = false;
  std::vector<int32_t> rowDBActiveConnection_;
  // Passwords typed for entries stored without one: this run only, by entry id.
  std::map<int32_t, std::string> typedPasswords_;
  // The users grid's order, by column name, and whether the last loaded database has a users table.
  std::string orderUserColumnName_ = "scUsersFIO";
  bool orderUserColumnASC_ = true;
  bool checkTable_ = false;
  QStringList usersHeaders_;

  QSplitter* splitter_ = nullptr;
  QTableWidget* sgDBList_ = nullptr;
  QTableWidget* sgVKUsers_ = nullptr;
  QPlainTextEdit* meActivityLog_ = nullptr;
  QWidget* pnlDataBase_ = nullptr;
  QWidget* plVKUsers_ = nullptr;
  QWidget* laySearchUser_ = nullptr;
  QLineEdit* edSearchUser_ = nullptr;
  QLabel* lbStatusDBConnectionValue_ = nullptr;
  QLabel* glADStatus_ = nullptr;
  QLabel* lbUsersTotal_ = nullptr;
  QLabel* lbUsersFound_ = nullptr;
  QMenu* pmDB_ = nullptr;
  QAction* miDBCopy_ = nullptr;
  // The caches' connection (UsersCache) and the handle its holders share.
  std::shared_ptr<lode::db::SqliteConnection> cacheConnection_;
  std::weak_ptr<lode::db::SqliteConnection> cacheLease_;
  QAction* miUserCopy_ = nullptr;
  QMenu* pmUsers_ = nullptr;
  QAction* miPmUserCopy_ = nullptr;
  TfrmEDForm* edForm_ = nullptr;
  TfmxDBPasswordForm* passwordForm_ = nullptr;
  TfrmAbout* about_ = nullptr;
  TfrmBackupRestore* backupRestore_ = nullptr;
  TcreateDBForm* createDB_ = nullptr;
  TTestSpeedDB* testSpeed_ = nullptr;
  TfrmUser* userForm_ = nullptr;
  TActiveUsersForm* activeUsers_ = nullptr;
  TfrmUnlockObject* unlockObject_ = nullptr;
  TfrmProtocol* protocol_ = nullptr;
  TfrmJournal* journal_ = nullptr;
  TfrmClearBackupData* clearBackup_ = nullptr;
  TfrmUpdateDBVer* updateDBVer_ = nullptr;
  TfrmFixDB* fixDB_ = nullptr;
  TADForm* adForm_ = nullptr;

  TDatabaseWork* work_ = nullptr;
  // The connections the window's other workers hold (the users reads', the checks' after a
  // connect): interrupted when the window closes.
  std::shared_ptr<TRunStop> closeStop_ = std::make_shared<TRunStop>();

  std::shared_ptr<wardlock::IVKEventExcept> sinkExcept_;
  std::shared_ptr<wardlock::IVKEventInfo> sinkInfo_;
  std::shared_ptr<wardlock::IVKEventSQLExcept> sinkSqlExcept_;
  std::shared_ptr<wardlock::IVKEventSQL> sinkSql_;

  QThreadPool checks_;
  // Connects under way, by entry id.
  std::map<int32_t, QFutureWatcher<ConnectOutcome>*> connects_;
  // Users reads after a connect, by entry id, each with the mark that it was dropped: its
  // cache write checks the mark under Settings.db's write lock and then writes nothing, so
  // that what the window does once it has dropped the read (removing the entry's rows,
  // starting another read) comes after any write of the read.
  std::map<int32_t, QFutureWatcher<UsersReadOutcome>*> usersReads_;
  std::map<int32_t, std::shared_ptr<std::atomic<bool>>> usersReadDrops_;
  // The users cache's writers on the workers (the users reads, the window's jobs): one at a
  // time, so that none waits for another inside SQLite; how many there are, which the window's
  // end waits for; and whether the window has gone, which gives up a job still waiting.
  struct UsersCacheWrites {
    std::mutex turn;
    std::atomic<int> running{0};
    std::atomic<bool> windowGone{false};
  };
  std::shared_ptr<UsersCacheWrites> usersCacheWrites_ = std::make_shared<UsersCacheWrites>();
  // The window's jobs on the users cache under way.
  std::set<UsersCacheJob*> usersCacheJobs_;
  // A refresh's emptying of the caches: users reads started before it has ended run after it.
  QFuture<std::vector<std::string>> usersCacheEmptied_;
  // The entries whose users are read again once their read under way has landed.
  std::set<int32_t> usersReloads_;
  // The roles check of a connected entry.
  QFutureWatcher<RolesOutcome>* rolesCheck_ = nullptr;
  // The dump's select-rights checks under way and their answers, by entry id; an answer
  // holds for the parameters it was read with.
  std::map<int32_t, QFutureWatcher<bool>*> selectRightsChecks_;
  std::map<int32_t, std::pair<TConnectParams, bool>> selectRights_;
  // CheckAllDatabaseVersions: one connect at a time, the entries still to read by id.
  bool versionsRunning_ = false;
  std::vector<int32_t> versionQueue_;
  QFutureWatcher<ConnectOutcome>* versionRead_ = nullptr;
  // The rights script of aDBCreateVKRights and its private folder.
  QFutureWatcher<TConResult> rightsRun_;
  std::string rightsFolder_;
  TConnectParams rightsEntry_;
  bool recheckRoles_ = false;
  // A database drop on its worker, with the entry it drops.
  QFutureWatcher<TConResult> dropRun_;
  TConnectParams dropEntry_;
  // The domain: read at start, and the refresh of users from it.
  struct DomainRead {
    TDomainInformation information;
    std::vector<std::string> logLines;
  };
  QFutureWatcher<DomainRead> domainRead_;
  TDomainInformation domain_;
  QFutureWatcher<TDomainRefreshResult> domainRefresh_;
};

// The program's name and version: "VKAdmin Администратор | 1.0.0.N x64".
QString ProgramCaption(const QString& fileVersion);

}  // namespace vkadmin::ui
