// The main window's database actions: the schema update, the repair and dropping a database.
#include <QAction>
#include <QApplication>
#include <QTableWidget>
#include <QtConcurrent>
#include <wardlock/connector.h>

#include "vkadmin/data_module.h"
#include "vkadmin/settings_db.h"
#include "vkadmin_ui/database_work.h"
#include "vkadmin_ui/fix_db_form.h"
#include "vkadmin_ui/main_window.h"
#include "vkadmin_ui/update_db_ver_form.h"

namespace vkadmin::ui {

namespace {

constexpr const char* kUnknownFailure = "неизвестная ошибка";

TConResult FailureOf(std::string message) {
  TConResult r;
  r.EMessage = std::move(message);
  return r;
}

}  // namespace

void TfrmBase::aDBStructUpdateExecute() {
  TConnectParams* entry = EntryOfRow(selectedRow_);
  if (!entry || !entry->DB) return;
  work_->Start([this, db = entry->DB](TDatabaseWork::Run& run) {
    run.Use(db);
    int32_t version = 0;
    // A connection that cannot tell its version opens nothing and says nothing.
    const bool told = db->GetDBVersion(version) == 0;
    return TDatabaseWork::Landing([this, told] {
      if (told) updateDBVer_->Open();
    });
  });
}

void TfrmBase::aFixDBExecute() {
  if (TConnectParams* entry = EntryOfRow(selectedRow_)) fixDB_->ShowForm(WorkEntry(*entry));
}

void TfrmBase::aDBDeleteExecute() {
  TConnectParams* entry = EntryOfRow(sgDBList_->currentRow());
  if (!entry || dropRun_.isRunning()) return;
  const std::string question = "База данных «" + entry->dbname + "» будет удалена безвозвратно. Продолжить?";
  if (!prompter_.Confirm(QString::fromStdString(question), false)) return;
  DBDeleteExecute(WorkEntry(*entry));
}

void TfrmBase::DBDeleteExecute(const TConnectParams& entry) {
  dropEntry_ = entry;
  // The drop opens a connection of its own; the window's stays on the UI thread.
  dropEntry_.DB.reset();
  findChild<QAction*>("aDBDelete")->setEnabled(false);
  QApplication::setOverrideCursor(Qt::BusyCursor);
  dropRun_.setFuture(QtConcurrent::run([entry = dropEntry_] {
    // A throw would leave no result, and the finish handler could not give the controls back.
    try {
      return TdataMForm::DeleteDB(entry);
    } catch (const std::exception& e) {
      return FailureOf(e.what());
    } catch (...) {
      return FailureOf(kUnknownFailure);
    }
  }));
}

void TfrmBase::WaitForDatabaseDrop() {
  if (!dropRun_.isRunning() && !dropRun_.isFinished()) return;
  dropRun_.waitForFinished();
  QCoreApplication::sendPostedEvents(&dropRun_);
}

void TfrmBase::DBDeleteFinished() {
  if (dropRun_.future().resultCount() == 0) return;
  QApplication::restoreOverrideCursor();
  const TConResult r = dropRun_.result();
  dropRun_.setFuture(QFuture<TConResult>());
  const std::string dbname = dropEntry_.dbname;
  if (!r.DoneSuccess) {
    AddLogEntry("Ошибка удаления базы данных " + dbname + " PG : " + r.EMessage);
    UpdateDatabaseActions();
    return;
  }
  const int32_t id = dropEntry_.id;
  // A read of its users still under way would write the cache rows removed below.
  CancelUsersRead(id);
  for (TConnectParams& entry : ConnectList) {
    if (entry.id != id) continue;
    entry.GridSelected = false;
    // The server ended the connection with its database.
    if (entry.DB) entry.DB->Disconnect();
    entry.DB.reset();
    if (entry.GridRow >= 0 && entry.GridRow < sgDBList_->rowCount()) SetRowSelected(entry.GridRow, false);
  }
  if (options_.store) {
    options_.store->Delete(id);
  } else {
    std::erase_if(ConnectList, [id](const TConnectParams& e) { return e.id == id; });
  }
  // The cached rows of an entry that is gone would come back with the next load.
  if (!options_.settingsPath.empty())
    TsqliteMForm(options_.settingsPath, [this](const std::string& l) { AddLogEntry(l); }).DeleteHostCacheTable(id);
  updateRowDBActiveConnection();
  RefreshDBList();
  // The grid and its count again from the cache, which holds the other databases' users.
  ClearVKUserGrid();
  LoadUsersGrid();
  AddLogEntry(dbname + " — база данных удалена");
}

}  // namespace vkadmin::ui
