// The main window's users grid, filled from Settings.db's users cache, and the rights
// system of a connected database (roles, "Создание прав").
#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QThread>
#include <QtConcurrent>
#include <filesystem>
#include <wardlock/connector.h>
#include <wardlock/users.h>

#include "lode/db/sqlite_connection.h"
#include "vkadmin/data_module.h"
#include "vkadmin/script_archive.h"
#include "vkadmin/settings_db.h"
#include "vkadmin_ui/database_work.h"
#include "vkadmin_ui/main_window.h"
#include "vkadmin_ui/sessions_forms.h"
#include "vkadmin_ui/user_form.h"

namespace vkadmin::ui {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The names the order is kept by, one per column of the users grid.
constexpr const char* kUsersColumnNames[kUsersColumns] = {
    "scUsersUserid", "scUsersUsername", "scUsersFIO", "scUsersPassword", "scRole",
    "scSamAcc",      "scUserCheck",     "scProgress", "scHost",          "scDB"};

const QColor kMarkedUser(0x32, 0xCD, 0x32);
const QColor kDomainUser(0xFF, 0xFA, 0xCD);
const QColor kLoginMissing(0xFF, 0x45, 0x00);

// A mark over a missing login over a domain account.
QBrush UserRowBrush(bool marked, bool loginMissing, bool domainAccount) {
  // Precedence order: a marked row that also has a domain account is painted as marked.
  if (marked) return QBrush(kMarkedUser);
  if (loginMissing) return QBrush(kLoginMissing);
  if (domainAccount) return QBrush(kDomainUser);
  return QBrush();
}

}  // namespace

// Gives nullptr when there is no settings path or when opening fails, and the failure is logged.
// On the window thread, the lease is shared with every holder that is still alive.
SettingsDB TfrmBase::UsersCache() {
  if (options_.settingsPath.empty()) return nullptr;
  // The connection and its page cache serve every load on this thread: a page switch or a
  // keystroke of the search need not open the file and read its schema again.
  const bool windowThread = QThread::currentThread() == thread();
  // cacheLease_ is weak, so it yields a lease only while some caller still holds one. Once all
  // copies are gone, the next call wraps the same kept connection in a new lease.
  if (windowThread)
    if (SettingsDB held = cacheLease_.lock()) return held;
  try {
    // A caller on another thread gets a connection of its own, which is not kept and not leased.
    if (!windowThread) return TsqliteMForm(options_.settingsPath).Open();
    if (!cacheConnection_) cacheConnection_ = TsqliteMForm(options_.settingsPath).Open();
  } catch (const std::exception& e) {
    AddLogEntry(std::string("[Except] ") + e.what());
    return nullptr;
  }
  // A step that failed inside a transaction would otherwise keep Settings.db's write lock
  // from the other connections; a fresh connection per load rolled it back on close.
  SettingsDB lease(cacheConnection_.get(), [connection = cacheConnection_](lode::db::SqliteConnection* c) {
    // The deleter runs when the last copy of the lease goes. If the rollback throws, the kept
    // connection is closed instead.
    try {
      if (c->InTransaction()) c->Rollback();
    } catch (const std::exception&) {
      connection->Close();
    }
  });
  cacheLease_ = lease;
  return lease;
}

// An entry with a stored password is used as it is. An empty password is filled from
// typedPasswords_ by entry id, when one was typed, and is flagged as not encrypted.
TConnectParams TfrmBase::WorkEntry(const TConnectParams& entry) const {
  TConnectParams work = entry;
  if (entry.password.empty()) {
    const auto typed = typedPasswords_.find(entry.id);
    if (typed != typedPasswords_.end()) {
      work.password = typed->second;
      work.EncryptedPassword = false;
    }
  }
  return work;
}

// One work copy per entry, in ConnectList order.
TConnectArray TfrmBase::WorkEntries() const {
  TConnectArray list;
  list.reserve(ConnectList.size());
  for (const TConnectParams& entry : ConnectList) list.push_back(WorkEntry(entry));
  return list;
}

void TfrmBase::WaitForDatabaseWork() { work_->Wait(); }

// Restores the plain headers, without a sort arrow, and turns off the copy items, since no row is
// left to be marked.
void TfrmBase::ClearVKUserGrid() {
  sgVKUsers_->setRowCount(0);
  sgVKUsers_->setHorizontalHeaderLabels(usersHeaders_);
  UpdateUserCopyState();
}

// Log lines from the query are written only after it succeeds. On an exception nothing is logged,
// and the labels and grid keep their old contents.
void TfrmBase::LoadUsersGrid() {
  const SettingsDB settings = UsersCache();
  if (!settings) return;
  std::vector<TUserGridRow> rows;
  std::vector<int32_t> hostIds;
  std::vector<std::string> lines;
  try {
    rows = vkadmin::LoadUsersGrid(
        settings, ConnectList, orderUserColumnName_, orderUserColumnASC_,
        findChild<QAction*>("aUserSearch")->isChecked(), edSearchUser_->text().toStdString(),
        [&lines](const std::string& line) { lines.push_back(line); }, &hostIds);
  } catch (const std::exception&) {
    return;  // a failed query leaves the grid as it is
  }
  for (const std::string& line : lines) AddLogEntry(line);
  // The total counts the whole cache, while the found count is the number of rows this query
  // returned.
  lbUsersTotal_->setText(QString::fromUtf8("Всего пользователей: %1").arg(CountCachedUsers(settings)));
  lbUsersFound_->setText(QString::fromUtf8("Найдено: %1").arg(rows.size()));
  FillUsersGrid(rows);
  // hostIds match the rows by position, so they are set after the fill that created the id cells.
  SetUserRowHosts(hostIds);
  // An empty result turns off the user and database actions listed.
  if (rows.empty()) {
    ApplyActions({{"aUserAdd", false},
                  {"aURemove", false},
                  {"aUserEdit", false},
                  {"aUserSearch", false},
                  {"aUsersListRefresh", false},
                  {"aUnlockObjects", false},
                  {"aDBStructUpdate", false},
                  {"aDBCreateVKRights", false},
                  {"aFixDB", false},
                  {"aDBServerDisconnect", false},
                  {"miDBTestSpeed", false},
                  {"miPmDBTestSpeed", false}});
    sgVKUsers_->setRowCount(0);
  }
}

// The sort column's header gets an arrow: with orderUserColumnName_ "scUsersFIO" and descending
// order, header 2 gets " ▼". Short rows get empty cells, and the mark cell always starts as
// "False".
void TfrmBase::FillUsersGrid(const std::vector<TUserGridRow>& rows) {
  sgVKUsers_->setRowCount(0);
  QStringList headers = usersHeaders_;
  for (int c = 0; c < kUsersColumns; ++c)
    if (orderUserColumnName_ == kUsersColumnNames[c])
      headers[c] += QString::fromUtf8(orderUserColumnASC_ ? " ▲" : " ▼");
  sgVKUsers_->setHorizontalHeaderLabels(headers);
  sgVKUsers_->setRowCount(static_cast<int>(rows.size()));
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const TUserGridRow& row = rows[r];
    const auto text = [&row](int c) { return c < static_cast<int>(row.size()) ? row[c] : std::string(); };
    // Each item is complete before the grid takes it: a change after would be signalled once per cell.
    const QBrush brush = UserRowBrush(false, text(scProgress) == "False", !text(scSamAcc).empty());
    for (int c = 0; c < kUsersColumns; ++c) {
      auto* item = new QTableWidgetItem(c == scUserCheck ? QStringLiteral("False") : Q(text(c)));
      if (brush.style() != Qt::NoBrush) item->setBackground(brush);
      sgVKUsers_->setItem(r, c, item);
    }
  }
  UpdateUserCopyState();
}

// Works the brush out again from the row's current cells, with the mark taking precedence. Unlike
// the fill, it also sets the default brush, which clears an earlier colour.
void TfrmBase::PaintUserRow(int row) {
  const auto text = [this, row](int c) {
    const QTableWidgetItem* cell = sgVKUsers_->item(row, c);
    return cell ? cell->text() : QString();
  };
  const QBrush brush =
      UserRowBrush(text(scUserCheck) == "True", text(scProgress) == "False", !text(scSamAcc).isEmpty());
  for (int c = 0; c < kUsersColumns; ++c)
    if (QTableWidgetItem* cell = sgVKUsers_->item(row, c)) cell->setBackground(brush);
}

// Clicking the sort column again flips the direction, and clicking a new column sorts it
// ascending. For example, clicking scRole twice gives ascending, then descending. The grid is then
// cleared and loaded again.
void TfrmBase::sgVKUsersHeaderClick(int section) {
  if (section < 0 || section >= kUsersColumns) return;
  const std::string name = kUsersColumnNames[section];
  if (name == orderUserColumnName_) {
    orderUserColumnASC_ = !orderUserColumnASC_;
  } else {
    orderUserColumnName_ = name;
    orderUserColumnASC_ = true;
  }
  ClearVKUserGrid();
  LoadUsersGrid();
}

// No row stays current after the reload, so the row-bound actions stay off until SelectUserRow
// enables them again.
void TfrmBase::aUsersListRefreshExecute() {
  ReloadUsersCaches();
  sgVKUsers_->setCurrentCell(-1, -1);
  ApplyActions({{"aURemove", false},
                {"aUserEdit", false},
                {"aUserAdd", false},
                {"aUserADRefresh", false},
                {"miPmUserADRefresh", false},
                {"miUsersRemove", false},
                {"miPmUsersRemove", false}});
}

void TfrmBase::ReloadUsersCaches() {
  ClearVKUserGrid();
  // Emptied on a worker, in the writers' turn; the reads started below write after it.
  if (!options_.settingsPath.empty())
    usersCacheEmptied_ = StartUsersCacheJob(
        [](TsqliteMForm& settings) {
          // The table is emptied and then checked again inside the same job.
          settings.TruncateCacheTable();
          settings.CheckCacheTable();
        },
        false);
  // An entry whose users are being read holds no connection: it is read again once that read
  // has landed, since the read may have written the cache before it was emptied.
  for (TConnectParams& entry : ConnectList) {
    // Only connected entries are read now. An entry with a read in flight is queued in
    // usersReloads_ instead of getting a second read.
    if (usersReads_.count(entry.id))
      usersReloads_.insert(entry.id);
    else if (IsConnectedEntry(entry))
      StartUsersRead(entry, false);
  }
}

// Acts only for an entry that exists and is selected in the grid, while the window is open. A read
// in flight queues a reload instead.
void TfrmBase::ReloadUsers(int32_t id) {
  // Without a users cache the grid shows nobody: nothing to read.
  if (options_.settingsPath.empty()) return;
  TConnectParams* entry = EntryWithId(id);
  if (closed_ || !entry || !entry->GridSelected) return;
  if (usersReads_.count(id)) {
    usersReloads_.insert(id);
    return;
  }
  if (IsConnectedEntry(*entry)) StartUsersRead(*entry, false);
}

// Every user action goes off first. Each connected entry whose dbname matches the row's scDB text
// is focused in the server grid, so the last match ends up focused. The actions come back only if
// that entry has a DB and either full rights, or both user management and DB rights.
void TfrmBase::SelectUserRow(int row) {
  const ActionSet off = {{"aURemove", false},       {"aUserEdit", false},         {"aUserAdd", false},
                         {"aUserADRefresh", false}, {"miPmUserADRefresh", false}, {"miUsersRemove", false},
                         {"miPmUsersRemove", false}};
  ApplyActions(off);
  const QTableWidgetItem* db = row >= 0 ? sgVKUsers_->item(row, scDB) : nullptr;
  if (!db) return;
  const std::string dbname = db->text().toStdString();
  for (const TConnectParams& entry : ConnectList) {
    if (!IsConnectedEntry(entry) || entry.dbname != dbname) continue;
    if (entry.GridRow >= 0 && entry.GridRow < sgDBList_->rowCount()) {
      sgDBList_->setCurrentCell(entry.GridRow, scAddress);
      sgDBList_->scrollToItem(sgDBList_->item(entry.GridRow, scAddress));
    }
  }
  TConnectParams* focused = EntryOfRow(sgDBList_->currentRow());
  if (!focused || focused->dbname != dbname || !focused->DB) return;
  const std::optional<DbRights> rights = ConnectionRights(*focused);
  const bool may = rights && (rights->HasFullRights || (rights->CanManageUsers && rights->HasDBRights));
  ActionSet on = off;
  for (auto& [name, enabled] : on) enabled = may;
  ApplyActions(on);
}

// Uses the first connected entry in ConnectList order. With none connected, the user is only asked
// to pick one.
void TfrmBase::aUserAddExecute() {
  for (const TConnectParams& entry : ConnectList) {
    if (!IsConnectedEntry(entry)) continue;
    userForm_->AddNewUser(entry);
    userForm_->Open();
    return;
  }
  prompter_.Information(QString::fromUtf8("Выберите подключенную базу данных."));
}

void TfrmBase::aUserEditExecute() {
  // With no current row there is no item, and nothing happens.
  const QTableWidgetItem* cell = sgVKUsers_->item(sgVKUsers_->currentRow(), scUsersUsername);
  if (!cell) return;
  const std::string login = cell->text().toStdString();
  // The databases are asked on the worker; the dialog opens once one of them has the login.
  work_->Start([this, list = WorkEntries(), login](TDatabaseWork::Run& run) mutable -> TDatabaseWork::Landing {
    run.Use(list);
    std::vector<std::string> lines;
    const TConnectParams* found = FindUserEntry(list, login, [&lines](const std::string& l) { lines.push_back(l); });
    std::optional<int32_t> id;
    if (found) id = found->id;
    return [this, login, lines = std::move(lines), id] {
      for (const std::string& line : lines) AddLogEntry(line);
      // The id is looked up in the live ConnectList, because the found pointer belongs to the
      // worker's copy.
      TConnectParams* entry = id ? EntryWithId(*id) : nullptr;
      // Disconnected meanwhile: nothing to edit there.
      if (!entry || !IsConnectedEntry(*entry)) return;
      userForm_->EditUser(login, *entry);
      userForm_->Open();
    };
  });
}

void TfrmBase::CheckRolesExists() {
  if (TConnectParams* entry = EntryOfRow(selectedRow_)) StartRolesCheck(*entry, false);
}

// One run at a time, for a connected row. The script is taken from the archive into a new
// temporary folder; on failure that folder is removed and an error is shown. On success, the
// folder and the entry are kept for RightsScriptFinished, and the action stays off under a busy
// cursor until then.
void TfrmBase::aDBCreateVKRightsExecute(int row) {
  if (rightsRun_.isRunning()) return;
  TConnectParams* entry = EntryOfRow(row);
  if (!entry || !IsRowConnected(row)) return;
  std::string folder = (std::filesystem::temp_directory_path() / "vkadmin_rights_XXXXXX").string();
  std::string script = FixRolesEntryName();
  // mkdtemp replaces the trailing XXXXXX of folder in place, so folder holds the real path
  // afterwards.
  if (!mkdtemp(folder.data()) || !ExtractArchiveEntry(archivePath_, script, folder)) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    const std::string text = "Возникла ошибка извлечения файла : ";
    prompter_.Error(Q(text));
    AddLogEntry(text);
    return;
  }
  rightsFolder_ = folder;
  rightsEntry_ = WorkEntry(*entry);
  findChild<QAction*>("aDBCreateVKRights")->setEnabled(false);
  QApplication::setOverrideCursor(Qt::BusyCursor);
  const TConnectParams work = rightsEntry_;
  rightsRun_.setFuture(QtConcurrent::run([work, script] {
    // An exception becomes a failed TConResult carrying its message, so the future always ends
    // with a result.
    try {
      return TdataMForm::RunScript(work, script);
    } catch (const std::exception& e) {
      TConResult failed;
      failed.EMessage = e.what();
      return failed;
    }
  }));
}

void TfrmBase::WaitForRightsScript() {
  // Delivering the watcher's posted events runs its finished handling now, before the roles check
  // is waited for.
  if (rightsRun_.isRunning() || rightsRun_.isFinished()) {
    rightsRun_.waitForFinished();
    QCoreApplication::sendPostedEvents(&rightsRun_);
  }
  WaitForRolesCheck();
}

void TfrmBase::RightsScriptFinished() {
  // The cursor and the temporary folder are dealt with first, whatever the outcome.
  QApplication::restoreOverrideCursor();
  std::error_code ec;
  std::filesystem::remove_all(rightsFolder_, ec);
  rightsFolder_.clear();
  if (rightsRun_.future().resultCount() == 0) return;
  const TConResult result = rightsRun_.result();
  rightsRun_.setFuture(QFuture<TConResult>());
  const std::string where = rightsEntry_.dbname + " (" + rightsEntry_.serverName + ")";
  if (result.DoneSuccess) {
    const std::string text = "Скрипт создании базовой системы прав для БД " + where + " выполнен успешно.";
    AddLogEntry(text);
    prompter_.Information(Q(text));
  } else {
    const std::string text =
        "Возникле ошибка при создании базовой системы прав для БД " + where + ": " + result.EMessage;
    AddLogEntry(text);
    prompter_.Error(Q(text));
  }
  QAction* rights = findChild<QAction*>("aDBCreateVKRights");
  rights->setEnabled(true);
  // When recheckRoles_ is set, the roles are checked again, only for the entry the script ran on,
  // and the flag is cleared.
  if (!recheckRoles_) return;
  recheckRoles_ = false;
  for (const TConnectParams& entry : ConnectList)
    if (entry.id == rightsEntry_.id) StartRolesCheck(entry, true);
}

}  // namespace vkadmin::ui

namespace vkadmin::ui {

void TfrmBase::aUserStatRefreshExecute() {
  if (options_.settingsPath.empty()) return;
  // The sessions are gathered on the worker, into Settings.db over a connection of its own.
  work_->Start([this, list = WorkEntries(), path = options_.settingsPath](TDatabaseWork::Run& run) mutable {
    run.Use(list);
    std::string error;
    try {
      // The worker's own Settings.db connection is separate from the window's kept one.
      GatherActiveUsers(list, TsqliteMForm(path).Open());
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The cache is loaded into the active users view even after an error, from whatever the gather
    // wrote.
    return TDatabaseWork::Landing([this, error] {
      if (!error.empty()) AddLogEntry("[Except] " + error);
      if (const SettingsDB settings = UsersCache())
        activeUsers_->LoadActiveUsersFromCache(settings, [this](const std::string& line) { AddLogEntry(line); });
    });
  });
}

void TfrmBase::aUnlockObjectsExecute() {
  TConnectParams* entry = EntryOfRow(selectedRow_);
  if (!entry) return;
  unlockObject_->Open(entry->DB);
}

}  // namespace vkadmin::ui
