/*
 * Creates a database from the connection fields and the chosen method. While the user types, a
 * delayed check of the login's rights runs on a small pool; only the newest check's answer can
 * enable the create button, and a check beyond the pool's limit waits in pendingRights_. Create
 * cancels any pending check and runs CreateDatabaseJob on a worker, with its lines posted to the
 * memo and to the main window. RunFinished adds the created entry to the store, keeps the dialog
 * open on failure, and on success shows the example users' passwords once.
 */
#include "vkadmin_ui/create_db_form.h"

#include <QApplication>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QThread>
#include <QVBoxLayout>
#include <QtConcurrent>
#include <mutex>

#include "vkadmin/create_database_job.h"
#include "vkadmin/data_module.h"
#include "vkadmin_ui/entry_form.h"
#include "vkadmin_ui/example_passwords_form.h"
#include "vkadmin_ui/main_window.h"

namespace vkadmin::ui {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
QString T(const char* s) { return QString::fromUtf8(s); }
}  // namespace

TcreateDBForm::TcreateDBForm(TfrmBase& main, QWidget* parent) : QDialog(parent), main_(main) {
  setObjectName("createDBForm");
  setModal(true);
  passwords_ = new TfrmExamplePasswords(&main_);
  auto* layout = new QVBoxLayout(this);
  frame_ = new TconnectionFrame(this);
  frame_->SetServerGroupTitle(T("Подключение к БД"), T("Сервер:"));
  layout->addWidget(frame_);
  auto* methods = new QGroupBox(T("Метод создания"), this);
  auto* methodsLayout = new QVBoxLayout(methods);
  rb49_ = new QRadioButton(T("49-я база для миграции"), methods);
  rb49_->setObjectName("rbBase49");
  rbCurrent_ = new QRadioButton(T("Пустая актуальная база"), methods);
  rbCurrent_->setObjectName("rbCurrent");
  rbExample_ = new QRadioButton(T("База примеров"), methods);
  rbExample_->setObjectName("rbExample");
  rbDump_ = new QRadioButton(T("Из дампа"), methods);
  rbDump_->setObjectName("rbDump");
  // The dump method stays hidden, and Create maps only the other three buttons to a method.
  rbDump_->setVisible(false);
  for (QRadioButton* b : {rb49_, rbCurrent_, rbExample_, rbDump_}) methodsLayout->addWidget(b);
  layout->addWidget(methods);
  meDBCreateLog_ = new QPlainTextEdit(this);
  meDBCreateLog_->setObjectName("meDBCreateLog");
  meDBCreateLog_->setReadOnly(true);
  meDBCreateLog_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  layout->addWidget(meDBCreateLog_);
  busy_ = new QProgressBar(this);
  busy_->setObjectName("pbBusy");
  busy_->setRange(0, 0);
  busy_->setVisible(false);
  layout->addWidget(busy_);
  create_ = new QPushButton(T("Создать"), this);
  create_->setObjectName("sbCreate");
  create_->setAutoDefault(false);
  layout->addWidget(create_, 0, Qt::AlignRight);
  resize(380, 560);
  connect(create_, &QPushButton::clicked, this, &TcreateDBForm::Create);
  connect(&run_, &QFutureWatcher<std::pair<TConResult, std::optional<TConnectParams>>>::finished, this,
          &TcreateDBForm::RunFinished);
  // Caps how many rights checks run at once; a further check waits in pendingRights_.
  rightsPool_.setMaxThreadCount(kMaxRightsChecks);
  // The single-shot timer delays the check: each key restarts it, so a check starts kRightsDelayMs
  // after the last key.
  rightsTimer_.setSingleShot(true);
  rightsTimer_.setInterval(kRightsDelayMs);
  connect(&rightsTimer_, &QTimer::timeout, this, &TcreateDBForm::StartRightsCheck);
  connect(&rights_, &QFutureWatcher<TConResult>::finished, this, &TcreateDBForm::RightsChecked);
  // Leaving a field checks at once what is still waiting.
  const auto leave = [this] {
    if (rightsTimer_.isActive()) {
      rightsTimer_.stop();
      StartRightsCheck();
    }
  };
  // Key releases in these fields and in the port spin box pass through eventFilter and schedule a
  // check.
  for (const char* name : {"edDBName", "edUsername", "edPassword"}) {
    auto* edit = frame_->findChild<QLineEdit*>(name);
    edit->installEventFilter(this);
    connect(edit, &QLineEdit::editingFinished, this, leave);
  }
  auto* port = frame_->findChild<QSpinBox*>("sbPort");
  port->installEventFilter(this);
  connect(port, &QSpinBox::valueChanged, this, [this] {
    // Port changes count only while the dialog is visible, so setting the port before the dialog
    // is shown starts no check.
    if (isVisible()) ScheduleRightsCheck();
  });
  connect(port, &QSpinBox::editingFinished, this, leave);
}

TcreateDBForm::~TcreateDBForm() {
  // The creation run is waited for; rights checks are only told to stop, and the pool member waits
  // for its workers when it is destroyed.
  run_.waitForFinished();
  if (rightsStop_) rightsStop_->Stop();
}

bool TcreateDBForm::eventFilter(QObject* watched, QEvent* event) {
  // Auto-repeat releases are skipped, so holding down a key schedules a check only on its real
  // release.
  if (event->type() == QEvent::KeyRelease && !static_cast<QKeyEvent*>(event)->isAutoRepeat()) ScheduleRightsCheck();
  return QDialog::eventFilter(watched, event);
}

void TcreateDBForm::Show() {
  // The previous opening's check is dropped, so its answer cannot enable the create button for the
  // new input.
  rightsTimer_.stop();
  pendingRights_.reset();
  rights_.setFuture(QFuture<TConResult>());
  rbCurrent_->setChecked(true);
  rbDump_->setChecked(false);
  rbDump_->setVisible(false);
  meDBCreateLog_->clear();
  create_->setEnabled(false);
  setWindowTitle(T("Создание базы данных"));
  open();
}

void TcreateDBForm::EWriteLogMsg(const std::string& msg) {
  meDBCreateLog_->appendPlainText(Q(msg));
  // Scrolls to the end, so the newest line is always visible.
  meDBCreateLog_->verticalScrollBar()->setValue(meDBCreateLog_->verticalScrollBar()->maximum());
}

void TcreateDBForm::ScheduleRightsCheck() {
  // No rights check is scheduled while a creation runs.
  if (run_.isRunning()) return;
  rightsTimer_.start();
}

void TcreateDBForm::StartRightsCheck() {
  if (run_.isRunning()) return;
  meDBCreateLog_->clear();
  // "Создать" follows the newest check: what an older one said was of other input.
  create_->setEnabled(false);
  // The older check has nothing more to say: its answer is dropped and its connection cut.
  if (rightsStop_) rightsStop_->Stop();
  pendingRights_.reset();
  rights_.setFuture(QFuture<TConResult>());
  // With a required field still empty no check runs: the busy bar hides and the create button
  // stays off.
  if (!frame_->IsEditsNotEmpty()) {
    busy_->setVisible(false);
    return;
  }
  TConnectParams params = frame_->GetConnectParams();
  // The check connects to database postgres, not to the name typed in the form.
  params.dbname = "postgres";
  // The login and the server are kept for RightsChecked's messages, which describe this newest
  // check.
  rightsLogin_ = params.username;
  rightsServer_ = params.serverName;
  busy_->setVisible(true);
  // With the pool full, the parameters are parked, replacing any check already waiting, and
  // launched when a running check ends.
  if (rightsRunning_ >= kMaxRightsChecks) {
    pendingRights_ = params;
    return;
  }
  LaunchRightsCheck(params);
}

void TcreateDBForm::LaunchRightsCheck(const TConnectParams& params) {
  ++rightsChecksStarted_;
  ++rightsRunning_;
  rightsStop_ = std::make_shared<TRunStop>();
  // The watcher follows the newest check only.
  // The pool, a member, waits for its workers before the dialog goes: this outlives them.
  rights_.setFuture(QtConcurrent::run(&rightsPool_, [this, params, stop = rightsStop_] {
    TConResult r;
    {
      TRunStop::Scope scope(stop);
      r = TdataMForm::CheckRights(params);
    }
    // The end is posted to the dialog's thread, so rightsRunning_ changes only on the UI thread.
    QMetaObject::invokeMethod(
        this, [this] { RightsCheckEnded(); }, Qt::QueuedConnection);
    return r;
  }));
}

void TcreateDBForm::RightsCheckEnded() {
  --rightsRunning_;
  // A parked check is launched only when a running one ends and no creation runs.
  if (!pendingRights_ || run_.isRunning()) return;
  const TConnectParams params = *pendingRights_;
  pendingRights_.reset();
  LaunchRightsCheck(params);
}

// For synchronous callers: runs a delayed check at once, then delivers posted events until any
// parked check has launched, and finally waits for the newest check and delivers its finished
// notice.
void TcreateDBForm::WaitForRightsCheck() {
  if (rightsTimer_.isActive()) {
    rightsTimer_.stop();
    StartRightsCheck();
  }
  // A check waiting for a worker starts once an older one has ended.
  while (pendingRights_) {
    QCoreApplication::sendPostedEvents(this);
    if (pendingRights_) QThread::msleep(1);
  }
  if (!rights_.isRunning() && !rights_.isFinished()) return;
  rights_.waitForFinished();
  QCoreApplication::sendPostedEvents(&rights_);
}

void TcreateDBForm::RightsChecked() {
  // A stale signal, or a newer check waiting for its worker: not the newest check's answer.
  if (pendingRights_ || !rights_.isFinished()) return;
  // While a creation runs, the busy bar belongs to that run and stays visible.
  if (!run_.isRunning()) busy_->setVisible(false);
  if (rights_.future().resultCount() == 0) return;
  const TConResult rights = rights_.result();
  rights_.setFuture(QFuture<TConResult>());
  if (run_.isRunning()) return;
  // The create button follows the check's answer: only a successful check enables it.
  create_->setEnabled(rights.DoneSuccess);
  if (rights.DoneSuccess) {
    EWriteLogMsg("У пользователя «" + rightsLogin_ + "» доступ имеется");
  } else if (!rights.EMessage.empty()) {
    // The rights were never read: the server was not reached, or the read failed on the way.
    EWriteLogMsg("Ошибка подключения к серверу " + rightsServer_ + ": " + rights.EMessage);
  } else {
    EWriteLogMsg("У пользователя «" + rightsLogin_ + "» отсутствуют необходимые права");
  }
}

void TcreateDBForm::Create() {
  if (run_.isRunning()) return;
  // A check still waiting or running has nothing more to say.
  rightsTimer_.stop();
  pendingRights_.reset();
  if (rightsStop_) rightsStop_->Stop();
  rights_.setFuture(QFuture<TConResult>());
  meDBCreateLog_->clear();
  const TConnectParams params = frame_->GetConnectParams();
  // If neither rb49_ nor rbExample_ is checked, the method is Current.
  const TCreateMethod method = rb49_->isChecked()        ? TCreateMethod::Base49
                               : rbExample_->isChecked() ? TCreateMethod::Example
                                                         : TCreateMethod::Current;
  // Queued lines may arrive after the dialog or the main window is gone; each QPointer is checked
  // before a line is written.
  QPointer<TcreateDBForm> self = this;
  QPointer<TfrmBase> window = &main_;
  TRunLog log;
  log.dataModule = [self](const std::string& line) {
    QMetaObject::invokeMethod(
        self.data(),
        [self, line] {
          if (self) self->EWriteLogMsg(line);
        },
        Qt::QueuedConnection);
  };
  log.main = [window](const std::string& line) {
    QMetaObject::invokeMethod(
        window.data(),
        [window, line] {
          if (window) window->AddLogEntry(line);
        },
        Qt::QueuedConnection);
  };
  const std::string programFolder = main_.ProgramFolder();
  create_->setEnabled(false);
  frame_->setEnabled(false);
  busy_->setVisible(true);
  // The job fills the shared list; the dialog keeps one reference in exampleUsers_ and the worker
  // another, so the list outlives whichever side ends first.
  auto users = std::make_shared<std::vector<TExampleUser>>();
  exampleUsers_ = users;
  run_.setFuture(QtConcurrent::run([=] {
    // The list is the UI thread's: the created entry is added there once the run is over.
    std::optional<TConnectParams> created;
    // The callback records the created entry in a local variable of the worker; it reaches the UI
    // thread only as part of the result.
    const TConResult result = CreateDatabaseJob::Run(
        params, method, programFolder + "Resource.vkz", programFolder, log,
        [&created](const TConnectParams& entry) { created = entry; }, users.get());
    return std::pair<TConResult, std::optional<TConnectParams>>(result, created);
  }));
}

void TcreateDBForm::WaitForRun() {
  if (!run_.isRunning() && !run_.isFinished()) return;
  run_.waitForFinished();
  QCoreApplication::sendPostedEvents(&run_);
}

void TcreateDBForm::RunFinished() {
  busy_->setVisible(false);
  frame_->setEnabled(true);
  create_->setEnabled(true);
  if (run_.future().resultCount() == 0) return;
  const auto [result, created] = run_.result();
  run_.setFuture(QFuture<std::pair<TConResult, std::optional<TConnectParams>>>());
  // The run's lines come before what follows it.
  QCoreApplication::sendPostedEvents(this);
  QCoreApplication::sendPostedEvents(&main_);
  // Without a store the created entry is not recorded. An Insert that returns 0 leaves the list as
  // it is; any other result refreshes the list.
  if (created && main_.Store()) {
    if (main_.Store()->Insert(*created) != 0) main_.RefreshDBList();
  }
  // A failed run leaves the dialog open with its reason as the memo's last line, so that the
  // name or the login can be corrected.
  if (!result.DoneSuccess) {
    const QStringList lines = meDBCreateLog_->toPlainText().split('\n');
    // The reason is not repeated when the job already wrote it as the memo's last line: a last
    // line "X" and an EMessage "X" add nothing.
    if (!result.EMessage.empty() && (lines.isEmpty() || lines.last() != Q(result.EMessage)))
      EWriteLogMsg(result.EMessage);
    exampleUsers_.reset();
    return;
  }
  // The dialog closes before the passwords window is shown.
  accept();
  // The example users' passwords: shown once, then gone.
  const std::shared_ptr<std::vector<TExampleUser>> users = std::move(exampleUsers_);
  if (users && !users->empty()) passwords_->ShowUsers(*users);
}

}  // namespace vkadmin::ui
