/*
 * Runs one dump or one restore of a single entry's database from a modal dialog. Prepare stores
 * the mode and the entry and opens the dialog, Browse picks the file, and Execute asks for the
 * confirmations it needs, then starts the job on a worker with a fresh stop token, posting its log
 * lines to the main window. RunFinished, on the UI thread, closes the dialog, reloads the entry's
 * users after a restore and shows the outcome. Closing during a run asks whether to stop it, and
 * EndRun stops the run and waits for it only for a bounded time.
 */
#include "vkadmin_ui/backup_restore_form.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QThread>
#include <QtConcurrent>
#include <chrono>
#include <filesystem>

#include "vkadmin/db_utility.h"
#include "vkadmin/run_stop.h"
#include "vkadmin_ui/database_work.h"
#include "vkadmin_ui/main_window.h"

namespace vkadmin::ui {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
QString T(const char* s) { return QString::fromUtf8(s); }
}  // namespace

TfrmBackupRestore::TfrmBackupRestore(TfrmBase& main, Prompter& prompter, FileDialogs& files, QWidget* parent)
    : QDialog(parent), main_(main), prompter_(prompter), files_(files) {
  setObjectName("frmBackupRestore");
  setModal(true);
  auto* layout = new QGridLayout(this);
  layout->addWidget(new QLabel(T("База данных:"), this), 0, 0);
  dbInfo_ = new QLabel(this);
  dbInfo_->setObjectName("lbDBInfo");
  layout->addWidget(dbInfo_, 0, 1, 1, 2);
  layout->addWidget(new QLabel(T("Файл дампа:"), this), 1, 0);
  edDumpPath_ = new QLineEdit(this);
  edDumpPath_->setObjectName("edDumpPath");
  edDumpPath_->setReadOnly(true);
  edDumpPath_->setMinimumWidth(320);
  layout->addWidget(edDumpPath_, 1, 1);
  browse_ = new QToolButton(this);
  browse_->setObjectName("sbDumpPath");
  browse_->setText("...");
  layout->addWidget(browse_, 1, 2);
  busy_ = new QProgressBar(this);
  busy_->setObjectName("pbBusy");
  // A range of 0 to 0 turns the bar into an indeterminate busy indicator; it is visible only while
  // a run goes.
  busy_->setRange(0, 0);
  busy_->setVisible(false);
  layout->addWidget(busy_, 2, 0, 1, 2);
  execute_ = new QPushButton(this);
  execute_->setObjectName("sbExecute");
  execute_->setEnabled(false);
  execute_->setAutoDefault(false);
  layout->addWidget(execute_, 2, 2);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  // The execute button needs a non-empty path and no run in progress; this keeps it in step with
  // each change of the path field.
  connect(edDumpPath_, &QLineEdit::textChanged, this,
          [this](const QString& text) { execute_->setEnabled(!text.isEmpty() && !run_.isRunning()); });
  connect(browse_, &QToolButton::clicked, this, &TfrmBackupRestore::Browse);
  connect(execute_, &QPushButton::clicked, this, &TfrmBackupRestore::Execute);
  // The watcher's finished signal reaches RunFinished on this dialog's thread, so the result is
  // handled on the UI thread.
  connect(&run_, &QFutureWatcher<std::pair<int, std::string>>::finished, this, &TfrmBackupRestore::RunFinished);
}

TfrmBackupRestore::~TfrmBackupRestore() { EndRun(); }

void TfrmBackupRestore::Prepare(TVKModeType mode, const TConnectParams& entry, const char* caption,
                                const char* button) {
  mode_ = mode;
  entry_ = entry;
  setWindowTitle(T(caption));
  execute_->setText(T(button));
  dbInfo_->setText(Q(entry.GetInfoString()));
  // Each opening starts with no file chosen, so the execute button stays off until Browse fills in
  // a path.
  edDumpPath_->clear();
  execute_->setEnabled(false);
  // open() shows the dialog window-modal and returns at once, so the caller is not blocked.
  open();
}

void TfrmBackupRestore::CreateDump(const TConnectParams& entry) {
  Prepare(TVKModeType::mtCreateDump, entry, "Создание дампа базы данных", "Создать");
}

void TfrmBackupRestore::RestoryDump(bool, const TConnectParams& entry) {
  Prepare(TVKModeType::mtRestoreDump, entry, "Восстановление базы данных из файла", "Восстановить");
}

void TfrmBackupRestore::Browse() {
  const QString title = T("Имя файла дампа БД");
  const QString filter = T("Файл дампа БД (*.sql)");
  // Create mode asks for a file to save and restore mode for one to open; a cancelled file dialog
  // returns an empty string, and the current path is then left unchanged.
  QString path = mode_ == TVKModeType::mtCreateDump ? files_.SaveFile(title, filter) : files_.OpenFile(title, filter);
  if (path.isEmpty()) return;
  // Only a name with no suffix gets ".sql": "D:/dumps/base" becomes "D:/dumps/base.sql", while
  // "base.backup" keeps its own suffix.
  if (mode_ == TVKModeType::mtCreateDump && QFileInfo(path).suffix().isEmpty()) path += ".sql";
  edDumpPath_->setText(path);
}

void TfrmBackupRestore::Execute() {
  const QString path = edDumpPath_->text();
  if (path.isEmpty() || run_.isRunning()) return;
  const std::string file = path.toStdString();
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  std::error_code ec;
  if (mode_ == TVKModeType::mtCreateDump) {
    // The overwrite question is asked only when the file already exists; its answer is written to
    // the log as Да or Нет.
    if (std::filesystem::is_directory(folder, ec) && std::filesystem::exists(file, ec)) {
      const std::string question = "Файл " + file + " существует. " + "Файл будет перезаписан. Продолжить?";
      const bool yes = prompter_.Confirm(Q(question), false);
      main_.AddLogEntry(question + " " + (yes ? "Да" : "Нет"));
      if (!yes) return;
    }
    // One level only; a folder that cannot be made ends the run silently.
    if (!std::filesystem::is_directory(folder, ec) && !std::filesystem::create_directory(folder, ec)) return;
  } else {
    // A restore needs an existing regular file: a missing path or a directory shows an error and
    // nothing is started.
    if (!std::filesystem::is_regular_file(file, ec)) {
      prompter_.Error(Q("Файл " + file + "не существует. " + "Выберите существующий файл."));
      return;
    }
    // The restore replaces schema public with everything in it: asked first, No by default.
    const std::string question = "Содержимое базы данных «" + entry_.GetInfoString() +
                                 "» будет заменено данными из файла " + file + ". Продолжить?";
    const bool yes = prompter_.Confirm(Q(question), false);
    main_.AddLogEntry(question + " " + (yes ? "Да" : "Нет"));
    if (!yes) return;
  }
  // The buttons are turned off and the busy bar shown before the run starts, so a second click
  // cannot start another run.
  execute_->setEnabled(false);
  browse_->setEnabled(false);
  busy_->setVisible(true);
  // The main window may be gone by the time a queued line arrives; the QPointer is checked before
  // each line is written.
  QPointer<TfrmBase> window = &main_;
  // The worker calls this for each line; the queued invoke carries the line to the main window's
  // thread, keeping the lines in order.
  const TEventWriteLogMsg log = [window](const std::string& line) {
    QMetaObject::invokeMethod(
        window.data(),
        [window, line] {
          if (window) window->AddLogEntry(line);
        },
        Qt::QueuedConnection);
  };
  // The worker gets its own copies of the entry, the folder and the mode, and never reads the
  // dialog's members.
  const TConnectParams entry = entry_;
  const std::string programFolder = main_.ProgramFolder();
  const bool dump = mode_ == TVKModeType::mtCreateDump;
  // Each run gets a new stop token, so a stop from an earlier run does not carry over; EndRun and
  // RunFinished read this same token.
  stop_ = std::make_shared<TRunStop>();
  run_.setFuture(QtConcurrent::run([=, stop = stop_] {
    // The connection check after a restore is interrupted by the stop too.
    TRunStop::Scope scope(stop);
    std::string message;
    const int result =
        dump ? RunCreateDump(entry, file, programFolder, log, message, stop.get())
             : RunRestoreDump(entry, file, programFolder + "Resource.vkz", programFolder, log, message, stop.get());
    // A result of 0 means success; the message is what RunFinished shows in the information box or
    // the error box.
    return std::pair<int, std::string>(result, message);
  }));
}

// Lets callers wait for the outcome synchronously. Once the run has ended, the watcher's finished
// notice and the main window's queued log lines are delivered, so RunFinished has run before this
// returns.
void TfrmBackupRestore::WaitForRun() {
  if (!run_.isRunning() && !run_.isFinished()) return;
  run_.waitForFinished();
  QCoreApplication::sendPostedEvents(&run_);
  QCoreApplication::sendPostedEvents(&main_);
}

void TfrmBackupRestore::RunFinished() {
  busy_->setVisible(false);
  browse_->setEnabled(true);
  // RunFinished can be reached twice for one run, once from StopRun and once from the watcher's
  // signal. The future is reset below, so the later call finds no result and only restores the
  // widgets.
  if (run_.future().resultCount() == 0) return;
  const auto [result, message] = run_.result();
  run_.setFuture(QFuture<std::pair<int, std::string>>());
  // The run's own log lines come first.
  QCoreApplication::sendPostedEvents(&main_);
  // Stopped, it was asked for: its line in the log tells what it left, and no box shows.
  const bool stopped = stop_->Stopped() && result != 0;
  // A stopped run closes through QDialog::reject directly, which skips this dialog's own reject
  // and its question about the run.
  if (stopped)
    QDialog::reject();
  else
    accept();
  // A restore replaces the users with the dump's, and one that failed may have done so part way.
  if (mode_ == TVKModeType::mtRestoreDump) main_.ReloadUsers(entry_.id);
  // A result of 0 shows the message as information; a failure shows it as an error unless the user
  // stopped the run.
  if (result == 0)
    prompter_.Information(Q(message));
  else if (!stopped)
    prompter_.Error(Q(message));
}

// Asks whether to stop the running job, with No as the default, and logs the answer. A Yes stops
// the job through StopRun, and the answer is returned so that a caller can cancel its close.
bool TfrmBackupRestore::AskToStopRun() {
  const std::string question = std::string(mode_ == TVKModeType::mtCreateDump ? "Создание дампа базы данных «"
                                                                              : "Восстановление базы данных «") +
                               entry_.GetInfoString() + "» ещё не завершено. Прервать его?";
  const bool yes = prompter_.Confirm(Q(question), false);
  main_.AddLogEntry(question + " " + (yes ? "Да" : "Нет"));
  if (yes) StopRun();
  return yes;
}

bool TfrmBackupRestore::EndRun() {
  // With nothing running there is nothing to stop, and the call succeeds at once.
  if (!run_.isRunning()) return true;
  stop_->Stop();
  // The tool is killed: the run ends at once, unless it waits where no stop reaches.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TDatabaseWork::kStopWaitMs);
  while (run_.isRunning() && std::chrono::steady_clock::now() < end) QThread::msleep(5);
  return !run_.isRunning();
}

void TfrmBackupRestore::StopRun() {
  // Landed here, not through the watcher: the future reads as ended a moment before its finished
  // notice is posted, and a close going on meanwhile would lose the run's line in the log.
  if (EndRun()) RunFinished();
}

// Lets the main window close at once when no run goes; otherwise the user's answer decides.
bool TfrmBackupRestore::StopRunToClose() { return !run_.isRunning() || AskToStopRun(); }

void TfrmBackupRestore::reject() {
  // Escape or closing the window during a run asks first; No keeps both the dialog and the run.
  if (run_.isRunning() && !AskToStopRun()) return;
  QDialog::reject();
}

}  // namespace vkadmin::ui
