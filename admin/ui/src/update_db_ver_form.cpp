/*
 * Dialog that migrates the database schema of selected connections one after another on a
 * thread-pool thread and keeps a text protocol of the run. Open fills the list with the selected,
 * connected entries the user has enough rights on. Update matches ConnectList entries to list
 * rows, starts the run, and posts every report back to the dialog as a queued call. RunFinished
 * takes the RunOutcome, restores the controls, reports a failure, refreshes the main window and
 * reloads the users of every touched database. The run stops at the first database whose stage
 * fails.
 */
#include "vkadmin_ui/update_db_ver_form.h"

#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QtConcurrent>
#include <vector>

#include "vkadmin/data_module.h"
#include "vkadmin_ui/main_window.h"

namespace vkadmin::ui {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
QString T(const char* s) { return QString::fromUtf8(s); }

// The hidden ucGridRow column keeps each entry's GridRow next to its visible server, port, name
// and version.
enum UpdateColumn { ucServer = 0, ucPort, ucDBName, ucVersion, ucGridRow, kUpdateColumns };

// One database of a run, matched to its list row before the run starts.
struct UpdateItem {
  TConnectParams entry;
  // Index of the item's row in sgUpdateList_, which ShowVersion uses to update the version cell.
  int row = 0;
};

}  // namespace

TfrmUpdateDBVer::TfrmUpdateDBVer(TfrmBase& main, Prompter& prompter, FileDialogs& files, QWidget* parent)
    : QDialog(parent), main_(main), prompter_(prompter), files_(files) {
  setObjectName("frmUpdateDBVer");
  setWindowTitle(T("Обновление структуры базы данных"));
  setMinimumSize(500, 400);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(T("Выбранные подключения:"), this));
  sgUpdateList_ = new QTableWidget(0, kUpdateColumns, this);
  sgUpdateList_->setObjectName("sgUpdateList");
  sgUpdateList_->setHorizontalHeaderLabels({T("Сервер"), T("Порт"), T("База данных"), T("Версия структуры"), ""});
  sgUpdateList_->setColumnHidden(ucGridRow, true);
  sgUpdateList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  sgUpdateList_->setSelectionBehavior(QAbstractItemView::SelectRows);
  sgUpdateList_->verticalHeader()->setVisible(false);
  // Each column as wide as its header or its widest cell: none is cut.
  sgUpdateList_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  layout->addWidget(sgUpdateList_);
  layout->addWidget(new QLabel(T("Протокол обновления:"), this));
  meProtocol_ = new QPlainTextEdit(this);
  meProtocol_->setObjectName("meProtocol");
  meProtocol_->setReadOnly(true);
  meProtocol_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  meProtocol_->setContextMenuPolicy(Qt::CustomContextMenu);
  layout->addWidget(meProtocol_, 1);
  auto* bottom = new QHBoxLayout();
  busy_ = new QProgressBar(this);
  busy_->setObjectName("pbBusy");
  busy_->setRange(0, 0);
  busy_->setVisible(false);
  bottom->addWidget(busy_);
  lbWait_ = new QLabel(T("Подождите. Идет процесс обновления..."), this);
  lbWait_->setObjectName("lbWait");
  lbWait_->setVisible(false);
  bottom->addWidget(lbWait_, 1);
  update_ = new QPushButton(T("Обновить"), this);
  update_->setObjectName("btnUpdate");
  update_->setAutoDefault(false);
  bottom->addWidget(update_);
  layout->addLayout(bottom);
  resize(560, 460);

  auto* menu = new QMenu(this);
  menu->setObjectName("pmProtocol");
  QAction* open = menu->addAction(T("Открыть"));
  open->setObjectName("miProtocolOpen");
  QAction* save = menu->addAction(T("Сохранить"));
  save->setObjectName("miProtocolSave");
  connect(meProtocol_, &QWidget::customContextMenuRequested, this, &TfrmUpdateDBVer::ProtocolMenu);
  connect(open, &QAction::triggered, this, [this] {
    const QString path = files_.OpenFile(T("Открыть"), T("Текстовые файлы (*.txt);;Все файлы (*)"));
    if (path.isEmpty()) return;
    QFile file(path);
    // When the file can't be opened, the protocol text is left as it was.
    if (file.open(QIODevice::ReadOnly)) meProtocol_->setPlainText(QString::fromUtf8(file.readAll()));
  });
  connect(save, &QAction::triggered, this, [this] {
    const QString path = files_.SaveFile(T("Сохранить"), T("Текстовые файлы (*.txt);;Все файлы (*)"));
    if (path.isEmpty()) return;
    QFile file(path);
    // Truncate replaces any earlier content, and the text is written as UTF-8.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(meProtocol_->toPlainText().toUtf8());
  });
  connect(update_, &QPushButton::clicked, this, &TfrmUpdateDBVer::Update);
  connect(&run_, &QFutureWatcher<RunOutcome>::finished, this, &TfrmUpdateDBVer::RunFinished);
}

void TfrmUpdateDBVer::ProtocolMenu(const QPoint& at) {
  // Finds the menu and its save action by the object names set in the constructor, so those names
  // must stay in step. Save is enabled only when there is text to save.
  auto* menu = findChild<QMenu*>("pmProtocol");
  menu->findChild<QAction*>("miProtocolSave")->setEnabled(!meProtocol_->toPlainText().isEmpty());
  menu->popup(meProtocol_->viewport()->mapToGlobal(at));
}

// During a run it only brings the window forward, so the list and the state of the running
// migration are not reset. Otherwise it clears the migration flag, resets the controls and
// rebuilds the list.
void TfrmUpdateDBVer::Open() {
  if (run_.isRunning()) {
    show();
    raise();
    return;
  }
  migrated_ = false;
  update_->setEnabled(true);
  busy_->setVisible(false);
  lbWait_->setVisible(false);
  FillList();
  show();
  raise();
}

// Skips unselected entries and entries without a connection. A failed rights lookup is written to
// the protocol and the entry is skipped. An entry is listed when it has full rights, or both
// user-management and database rights. For example, with CanManageUsers true, HasDBRights false
// and HasFullRights false, the entry is left out.
void TfrmUpdateDBVer::FillList() {
  sgUpdateList_->setRowCount(0);
  for (TConnectParams& entry : ConnectList) {
    if (!entry.GridSelected || !entry.DB) continue;
    const std::optional<DbRights> rights = main_.ConnectionRights(entry);
    if (!rights) {
      AddProtocolLine("Ошибка получения прав доступа к " + entry.GetInfoString());
      continue;
    }
    if (!rights->HasFullRights && !(rights->CanManageUsers && rights->HasDBRights)) continue;
    const int row = sgUpdateList_->rowCount();
    sgUpdateList_->insertRow(row);
    const auto cell = [&](int column, const std::string& text) {
      sgUpdateList_->setItem(row, column, new QTableWidgetItem(Q(text)));
    };
    cell(ucServer, entry.serverName);
    cell(ucPort, std::to_string(entry.serverPort));
    cell(ucDBName, entry.dbname);
    cell(ucVersion, std::to_string(entry.DBVer));
    cell(ucGridRow, std::to_string(entry.GridRow));
  }
}

void TfrmUpdateDBVer::AddProtocolLine(const std::string& line) {
  meProtocol_->appendPlainText(Q(line));
  meProtocol_->moveCursor(QTextCursor::End);
}

void TfrmUpdateDBVer::SetProgress(bool running) {
  busy_->setVisible(running);
  lbWait_->setVisible(running);
}

// Ignored while a run is active. The protocol is cleared for the new run.
void TfrmUpdateDBVer::Update() {
  if (run_.isRunning()) return;
  meProtocol_->clear();
  // Entries are matched to the list's rows by server, port and name, so one left out of the
  // list for lack of rights shifts nothing.
  std::vector<UpdateItem> items;
  int r = 0;
  for (const TConnectParams& entry : ConnectList) {
    if (!entry.GridSelected || r >= sgUpdateList_->rowCount()) continue;
    // Example: ConnectList selects A, B and C, but B lacked rights, so the list rows are A and C.
    // A matches row 0. B is compared with row 1, which holds C, and is skipped. C then matches row
    // 1.
    if (sgUpdateList_->item(r, ucServer)->text() != Q(entry.serverName) ||
        sgUpdateList_->item(r, ucPort)->text() != QString::number(entry.serverPort) ||
        sgUpdateList_->item(r, ucDBName)->text() != Q(entry.dbname))
      continue;
    // The item stores the current row index, and r advances only after a match.
    UpdateItem item{main_.WorkEntry(entry), r++};
    // The worker opens connections of its own; the window's stays on this thread.
    item.entry.DB.reset();
    items.push_back(std::move(item));
  }
  // RunFinished turns the button back on unless a migration changed some version.
  update_->setEnabled(false);

  QPointer<TfrmUpdateDBVer> self = this;
  QPointer<TfrmBase> window = &main_;
  // Everything the worker reports runs on the UI thread, in the order it was sent.
  const auto post = [self](std::function<void(TfrmUpdateDBVer&)> fn) {
    QMetaObject::invokeMethod(
        self.data(),
        [self, fn] {
          if (self) fn(*self);
        },
        Qt::QueuedConnection);
  };
  TRunLog log;
  // Data-module lines go to the dialog's protocol, and main lines go to the main window's log,
  // both through post.
  log.dataModule = [post](const std::string& line) { post([line](TfrmUpdateDBVer& d) { d.AddProtocolLine(line); }); };
  log.main = [post](const std::string& line) { post([line](TfrmUpdateDBVer& d) { d.main_.AddLogEntry(line); }); };
  const TENQueryInProgress progress = [post](bool running) {
    post([running](TfrmUpdateDBVer& d) { d.SetProgress(running); });
  };
  // After any version change the button stays disabled until the next Open, and the main window
  // checks every database's version again.
  const TEventUpdateDBList versionsChanged = [post] {
    post([](TfrmUpdateDBVer& d) {
      d.migrated_ = true;
      d.update_->setEnabled(false);
      d.main_.CheckAllDatabaseVersions();
    });
  };
  // The path is the folder string followed directly by the file name, so ProgramFolder's value
  // must end with a separator.
  const std::string archive = main_.ProgramFolder() + "Resource.vkz";
  // The run captures copies of the items, the log, the callbacks and the archive path, so it
  // doesn't depend on the dialog's state.
  const auto run = [=] {
    RunOutcome outcome;
    for (const UpdateItem& item : items) {
      const TConnectParams& e = item.entry;
      log.Module("Сервер: " + e.serverName + ":" + std::to_string(e.serverPort) + " база данных: " + e.dbname);
      log.Module("[Этап 1]");
      const TConResult read = TdataMForm::GetDBVer(e);
      // When reading the version fails, the migration chain is checked from version 0.
      const TConResult chain = TdataMForm::CheckMigrationChain(e, read.DoneSuccess ? read.DBVer : 0, archive, log);
      // A stage 1 failure ends the whole run, and later items are not processed.
      if (!chain.DoneSuccess) {
        outcome.failedStage = 1;
        return outcome;
      }
      log.Module("[Этап 2]");
      // The id is recorded before the migration starts, so a migration that fails part-way still
      // gets its users reloaded in RunFinished.
      post([id = e.id](TfrmUpdateDBVer& d) { d.changed_.push_back(id); });
      outcome.dbInfo = TdataMForm::MigrateDBSchema(e, archive, progress, log, versionsChanged);
      if (!outcome.dbInfo.DoneSuccess) {
        outcome.failedStage = 2;
        return outcome;
      }
      // The version is read again after migrating, and that value is the one shown and stored.
      outcome.dbInfo = TdataMForm::GetDBVer(e);
      const int32_t version = outcome.dbInfo.DBVer;
      const int row = item.row;
      const int32_t id = e.id;
      post([row, id, version](TfrmUpdateDBVer& d) { d.ShowVersion(row, id, version); });
      ++outcome.processed;
      log.Main("База " + e.dbname + "(" + e.serverName + ") обновлена. Текущая версия: " + std::to_string(version));
    }
    return outcome;
  };
  run_.setFuture(QtConcurrent::run([=] {
    // A throw ends the run as a failed stage with its text, so the finish handler still gives
    // the controls back and logs it.
    const auto failed = [&](const std::string& message) {
      log.Module(message);
      RunOutcome outcome;
      outcome.failedStage = 2;
      outcome.dbInfo.EMessage = message;
      return outcome;
    };
    try {
      return run();
    } catch (const std::exception& e) {
      return failed(e.what());
    } catch (...) {
      return failed("неизвестная ошибка");
    }
  }));
}

// Updates the list cell when that row exists. Then every ConnectList entry with this id and a
// different version takes the new version, which is also saved through Store when the main window
// has one.
void TfrmUpdateDBVer::ShowVersion(int row, int32_t id, int32_t version) {
  if (QTableWidgetItem* cell = sgUpdateList_->item(row, ucVersion)) cell->setText(QString::number(version));
  // The main window's entry shows the version the database has now, and keeps it.
  for (TConnectParams& entry : ConnectList) {
    if (entry.id != id || entry.DBVer == version) continue;
    entry.DBVer = version;
    if (main_.Store()) main_.Store()->StoreVersion(id, version);
  }
}

// Returns at once when the watcher is neither running nor finished. Otherwise it blocks and then
// delivers the watcher's posted events, so its finished notice, and with it RunFinished, is
// handled before the method returns.
void TfrmUpdateDBVer::WaitForRun() {
  if (!run_.isRunning() && !run_.isFinished()) return;
  run_.waitForFinished();
  QCoreApplication::sendPostedEvents(&run_);
}

void TfrmUpdateDBVer::RunFinished() {
  // Without a result there is no outcome to report.
  if (run_.future().resultCount() == 0) return;
  const RunOutcome outcome = run_.result();
  // Detaching the finished future clears the watcher for the next run.
  run_.setFuture(QFuture<RunOutcome>());
  // The run's own lines and cells come first.
  QCoreApplication::sendPostedEvents(this);
  QCoreApplication::sendPostedEvents(&main_);
  SetProgress(false);
  // The button stays disabled once a migration has changed versions.
  update_->setEnabled(!migrated_);
  // Stage 2 failures, including errors thrown in the run, are shown and logged. A stage 1 failure
  // leaves only the lines the run already wrote to the protocol.
  if (outcome.failedStage == 2) {
    dbInfo_ = outcome.dbInfo;
    prompter_.Error(Q(dbInfo_.EMessage));
    main_.AddLogEntry(dbInfo_.EMessage);
  } else if (outcome.failedStage == 0) {
    // dbInfo_ is replaced only when at least one database was processed.
    if (outcome.processed > 0) dbInfo_ = outcome.dbInfo;
    AddProtocolLine("Выполнено. Можете закрыть окно.");
  }
  main_.RefreshDBList();
  // A migration gives users their roles, and one that failed may have run some of its steps.
  for (const int32_t id : changed_) main_.ReloadUsers(id);
  // Clearing the list keeps ids from this run out of the next run's reload.
  changed_.clear();
  // Emitted last, after the main window has been refreshed.
  emit runEnded();
}

}  // namespace vkadmin::ui
