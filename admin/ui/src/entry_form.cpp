/*
 * Provides the connection-entry dialogs: a reusable frame with server, port, database and login
 * fields; a dialog that tests and then adds or edits a saved connection entry; and a small
 * password prompt for one entry row. The add/edit dialog runs two kinds of background work through
 * QtConcurrent and QFutureWatcher: a reachability check followed by a PostgreSQL login, and the
 * store's insert or update. The save button starts disabled and is first enabled by a successful
 * test. Results are handled back on the UI thread, which reports to the main window's log and
 * refreshes its list.
 */
#include "vkadmin_ui/entry_form.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent>

#include "lode/db/pg_connection.h"
#include "vkadmin/reachability.h"
#include "vkadmin_ui/main_window.h"
#include "vkadmin_ui/password_eye.h"

namespace vkadmin::ui {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
QString T(const char* s) { return QString::fromUtf8(s); }
}  // namespace

TconnectionFrame::TconnectionFrame(QWidget* parent) : QWidget(parent) {
  setObjectName("connectionFrame");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  server_ = new QGroupBox(T("Сервер"), this);
  auto* serverForm = new QFormLayout(server_);
  edServerAddress_ = new QLineEdit("127.0.0.1", server_);
  edServerAddress_->setObjectName("edServerAddress");
  sbPort_ = new QSpinBox(server_);
  sbPort_->setObjectName("sbPort");
  // Ports below 1024 cannot be entered, and a value outside the range passed to SetConnectParams
  // is clamped by the spin box.
  sbPort_->setRange(1024, 65535);
  sbPort_->setValue(kDefaultServerPort);
  edDBName_ = new QLineEdit(server_);
  edDBName_->setObjectName("edDBName");
  serverLabel_ = new QLabel(T("Имя сервера:"), server_);
  serverForm->addRow(serverLabel_, edServerAddress_);
  serverForm->addRow(T("Порт:"), sbPort_);
  serverForm->addRow(T("База данных:"), edDBName_);
  layout->addWidget(server_);

  auto* auth = new QGroupBox(T("Аутентификация"), this);
  auto* authForm = new QFormLayout(auth);
  edUsername_ = new QLineEdit(auth);
  edUsername_->setObjectName("edUsername");
  edPassword_ = new QLineEdit(auth);
  edPassword_->setObjectName("edPassword");
  edPassword_->setEchoMode(QLineEdit::Password);
  QToolButton* eye = NewPasswordEye(edPassword_, "imgEyePassword", auth);
  auto* passwordRow = new QHBoxLayout();
  passwordRow->addWidget(edPassword_);
  passwordRow->addWidget(eye);
  authForm->addRow(T("Пользователь:"), edUsername_);
  authForm->addRow(T("Пароль:"), passwordRow);
  layout->addWidget(auth);
}

void TconnectionFrame::SetServerGroupTitle(const QString& title, const QString& serverLabel) {
  server_->setTitle(title);
  serverLabel_->setText(serverLabel);
}

QString TconnectionFrame::ServerAddress() const { return edServerAddress_->text().trimmed(); }
QString TconnectionFrame::Port() const { return QString::number(sbPort_->value()); }
int TconnectionFrame::PortInt() const { return sbPort_->value(); }
QString TconnectionFrame::DBName() const { return edDBName_->text().trimmed(); }
QString TconnectionFrame::Username() const { return edUsername_->text().trimmed(); }
// Every getter trims surrounding blanks, so a password with leading or trailing spaces is saved
// and tested without them.
QString TconnectionFrame::Password() const { return edPassword_->text().trimmed(); }

// Server, user and database must be non-blank after trimming; the password is required only when
// withPassword is true.
bool TconnectionFrame::IsEditsNotEmpty(bool withPassword) const {
  return !ServerAddress().isEmpty() && !Username().isEmpty() && (!withPassword || !Password().isEmpty()) &&
         PortInt() > 0 && !DBName().isEmpty();
}

// The result always carries the password as plain text with EncryptedPassword false.
TConnectParams TconnectionFrame::GetConnectParams() const {
  TConnectParams params;
  params.Clear();
  params.serverName = ServerAddress().toStdString();
  params.serverPort = static_cast<uint16_t>(PortInt());
  params.dbname = DBName().toStdString();
  params.username = Username().toStdString();
  params.password = Password().toStdString();
  params.EncryptedPassword = false;
  return params;
}

// The stored password is turned into plain text for the field; the error text PlainPassword
// reports is not shown.
void TconnectionFrame::SetConnectParams(const TConnectParams& params) {
  edServerAddress_->setText(Q(params.serverName));
  sbPort_->setValue(params.serverPort);
  edDBName_->setText(Q(params.dbname));
  edUsername_->setText(Q(params.username));
  std::string plain, error;
  params.PlainPassword(plain, error);
  edPassword_->setText(Q(plain));
}

void TconnectionFrame::Clear() {
  edServerAddress_->clear();
  edDBName_->clear();
  edUsername_->clear();
  edPassword_->clear();
  // The echo mode is put back to Password in case it was switched to show the text.
  edPassword_->setEchoMode(QLineEdit::Password);
}

// The trimmed fields are joined without separators; SetIsEdit keeps this string and sbEditClick
// compares against it, so an unchanged edit closes without a store.
QString TconnectionFrame::GetInputHash() const { return ServerAddress() + Port() + DBName() + Username() + Password(); }

TfrmEDForm::TfrmEDForm(TfrmBase& main, Prompter& prompter, QWidget* parent)
    : QDialog(parent), main_(main), prompter_(prompter) {
  setObjectName("frmEDForm");
  setModal(true);
  setFixedSize(349, 353);
  auto* layout = new QVBoxLayout(this);
  frame_ = new TconnectionFrame(this);
  frame_->SetServerGroupTitle(T("Подключение к БД"), T("Сервер:"));
  layout->addWidget(frame_);
  savePassword_ = new QCheckBox(T("Запомнить пароль"), this);
  savePassword_->setObjectName("savePassword");
  savePassword_->setChecked(true);
  layout->addWidget(savePassword_);
  auto* buttons = new QHBoxLayout();
  sbTestConnection_ = new QPushButton(T("Проверить подключение"), this);
  sbTestConnection_->setObjectName("sbTestConnection");
  sbEdit_ = new QPushButton(T("Добавить"), this);
  sbEdit_->setObjectName("sbEdit");
  sbEdit_->setEnabled(false);
  sbEdit_->setAutoDefault(false);
  sbTestConnection_->setAutoDefault(false);
  buttons->addWidget(sbTestConnection_);
  buttons->addWidget(sbEdit_);
  layout->addLayout(buttons);
  connect(sbTestConnection_, &QPushButton::clicked, this, &TfrmEDForm::sbTestConnectionClick);
  connect(sbEdit_, &QPushButton::clicked, this, &TfrmEDForm::sbEditClick);
  connect(&test_, &QFutureWatcher<EntryTestOutcome>::finished, this, &TfrmEDForm::TestFinished);
  connect(&store_, &QFutureWatcher<int32_t>::finished, this, &TfrmEDForm::StoreFinished);
}

// Save is disabled in every case until a new test succeeds. For an add, or when no entry is given,
// only the labels change; for an edit the entry is loaded, "remember password" follows whether it
// holds a password, and editId_ and editHash_ are kept for sbEditClick, while the main window is
// told which row to select again.
void TfrmEDForm::SetIsEdit(const TConnectParams* entry, bool edit) {
  isEdit_ = edit;
  sbEdit_->setEnabled(false);
  if (!edit || !entry) {
    sbEdit_->setText(T("Добавить"));
    sbEdit_->setToolTip(T("Добавить"));
    sbEdit_->setFixedWidth(75);
    setWindowTitle(T("Добавление записи"));
    return;
  }
  sbEdit_->setText(T("Редактировать"));
  sbEdit_->setToolTip(T("Редактировать"));
  sbEdit_->setFixedWidth(100);
  setWindowTitle(QString("%1%2 ").arg(T("Редактирование: "), Q(entry->GetInfoString())));
  frame_->SetConnectParams(*entry);
  savePassword_->setChecked(!entry->password.empty());
  editId_ = entry->id;
  editHash_ = frame_->GetInputHash();
  main_.SetReselectID(entry->id);
}

TConnectParams TfrmEDForm::GetConnectParams() const { return frame_->GetConnectParams(); }

void TfrmEDForm::Clear() {
  frame_->Clear();
  sbEdit_->setEnabled(false);
}

// Every way of closing passes here: a running test is waited for and its result handled first,
// while a running store is only flagged in storeLeft_, so StoreFinished still refreshes the list
// but does not accept the closed dialog again. The fields are then cleared.
void TfrmEDForm::done(int result) {
  WaitForTest();
  if (store_.isRunning()) storeLeft_ = true;
  Clear();
  QDialog::done(result);
}

void TfrmEDForm::sbTestConnectionClick() {
  if (test_.isRunning()) return;
  // testing_ keeps the tested parameters, so TestFinished reports on what was tested even if the
  // fields change meanwhile.
  testing_ = frame_->GetConnectParams();
  // A duplicate is refused before any traffic.
  const std::string hash = testing_.ConnectHash();
  for (const TConnectParams& entry : ConnectList) {
    if (entry.ConnectHash() == hash) {
      prompter_.Warning(T("Существует запись подключения к базе данных с данными параметрами."));
      return;
    }
  }
  sbTestConnection_->setEnabled(false);
  sbEdit_->setEnabled(false);
  const TConnectParams params = testing_;
  // Reachability is checked first; an unreachable server returns before any login is tried.
  test_.setFuture(QtConcurrent::run([params] {
    EntryTestOutcome out;
    const Reachability reach = CheckServerReachable(params.serverName, params.serverPort);
    out.reachable = reach.reachable;
    out.pingLog = reach.logLine;
    if (!out.reachable) return out;
    std::shared_ptr<lode::db::PgConnection> connection;
    const TConResult result = OpenPGConnection(params, connection);
    out.connected = result.DoneSuccess;
    out.error = result.EMessage;
    // The status connection is closed again in every case.
    connection.reset();
    return out;
  }));
}

void TfrmEDForm::WaitForTest() {
  if (!test_.isRunning() && !test_.isFinished()) return;
  test_.waitForFinished();
  QCoreApplication::sendPostedEvents(&test_);
}

// Only a successful login enables save; a reachable server that refuses the login leaves it
// disabled, and the log line also gets the error text.
void TfrmEDForm::TestFinished() {
  sbTestConnection_->setEnabled(true);
  if (test_.future().resultCount() == 0) return;
  const EntryTestOutcome out = test_.result();
  test_.setFuture(QFuture<EntryTestOutcome>());
  const std::string server = testing_.serverName;
  if (!out.pingLog.empty()) main_.AddLogEntry(out.pingLog);
  if (!out.reachable) {
    const std::string text = "Сервер " + server + " не доступен";
    prompter_.Error(Q(text));
    main_.AddLogEntry(text);
    return;
  }
  if (out.connected) {
    const std::string text = "Успешное подключение к базе данных `" + testing_.dbname + "` на сервере " + server;
    prompter_.Information(Q(text));
    sbEdit_->setEnabled(true);
    main_.AddLogEntry(text);
  } else {
    const std::string text = "Ошибка подключения к базе данных `" + testing_.dbname + "` на сервере " + server;
    prompter_.Error(Q(text));
    sbEdit_->setEnabled(false);
    main_.AddLogEntry(text + " " + out.error);
  }
}

// Checks run in order: blank fields give an error, a missing store or a store already running is
// ignored silently, and an edit with unchanged input just closes. With "remember password"
// unchecked the password field may be blank, and the saved entry gets no password.
void TfrmEDForm::sbEditClick() {
  const bool keepPassword = savePassword_->isChecked();
  if (!frame_->IsEditsNotEmpty(keepPassword)) {
    prompter_.Error(T("Не заполнены все данные"));
    return;
  }
  EntryStore* store = main_.Store();
  if (!store || store_.isRunning()) return;
  TConnectParams params = frame_->GetConnectParams();
  if (!keepPassword) params.password.clear();
  if (isEdit_ && frame_->GetInputHash() == editHash_) {
    accept();
    return;
  }
  // The store reads the entry's schema version by connecting: a worker waits for the server.
  storeEdit_ = isEdit_;
  storeLeft_ = false;
  sbEdit_->setEnabled(false);
  sbTestConnection_->setEnabled(false);
  setCursor(Qt::BusyCursor);
  // The worker returns the stored id: an update gives editId_ on success and 0 on failure, an
  // insert gives Insert's value, and StoreFinished reads 0 as failure.
  store_.setFuture(QtConcurrent::run([store, params, edit = isEdit_, id = editId_]() -> int32_t {
    if (edit) return store->Update(id, params) ? id : 0;
    return store->Insert(params);
  }));
}

void TfrmEDForm::WaitForStore() {
  if (!store_.isRunning() && !store_.isFinished()) return;
  store_.waitForFinished();
  QCoreApplication::sendPostedEvents(&store_);
}

// storeEdit_ is used rather than isEdit_, as it holds the mode from when the store started.
// Nothing is touched once the main window is closed; any nonzero result refreshes the list, and a
// new entry also refreshes the connection status.
void TfrmEDForm::StoreFinished() {
  unsetCursor();
  sbTestConnection_->setEnabled(true);
  if (store_.future().resultCount() == 0) return;
  const int32_t stored = store_.result();
  store_.setFuture(QFuture<int32_t>());
  if (main_.Closed()) return;
  if (stored != 0) {
    main_.RefreshDBList();
    if (!storeEdit_) main_.ShowConnectionStatus();
  }
  if (storeLeft_) return;
  // A failed insert leaves the dialog open, as a failed write always did.
  if (stored != 0 || storeEdit_)
    accept();
  else
    sbEdit_->setEnabled(true);
}

TfmxDBPasswordForm::TfmxDBPasswordForm(TfrmBase& main, QWidget* parent) : QDialog(parent), main_(main) {
  setObjectName("fmxDBPasswordForm");
  setWindowTitle(T("Ведите пароль"));
  setWindowFlag(Qt::Tool);
  setModal(true);
  resize(390, 92);
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout();
  edPassword_ = new QLineEdit(this);
  edPassword_->setObjectName("edPassword");
  edPassword_->setEchoMode(QLineEdit::Password);
  QToolButton* eye = NewPasswordEye(edPassword_, "sbShowPassword", this);
  row->addWidget(edPassword_);
  row->addWidget(eye);
  layout->addLayout(row);
  auto* buttons = new QHBoxLayout();
  auto* apply = new QPushButton(T("Применить"), this);
  apply->setObjectName("sbApply");
  apply->setDefault(true);
  auto* cancel = new QPushButton(T("Отмена"), this);
  cancel->setObjectName("sbCancel");
  buttons->addStretch();
  buttons->addWidget(apply);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(apply, &QPushButton::clicked, this, &TfmxDBPasswordForm::Apply);
  connect(edPassword_, &QLineEdit::returnPressed, this, &TfmxDBPasswordForm::Apply);
  // Cancel clears the password before closing, so the field keeps nothing.
  connect(cancel, &QPushButton::clicked, this, [this] {
    edPassword_->clear();
    reject();
  });
}

// open shows the prompt without blocking; ARow keeps the row for Apply.
void TfmxDBPasswordForm::Ask(int row) {
  ARow = row;
  edPassword_->clear();
  open();
  edPassword_->setFocus();
}

// The password is copied and the field cleared before closing; the main window then connects the
// row, applies its rights and updates its actions, in that order.
void TfmxDBPasswordForm::Apply() {
  const std::string password = edPassword_->text().toStdString();
  edPassword_->clear();
  accept();
  main_.ConnectWithPassword(ARow, password);
  main_.ApplyConnectionRights(ARow);
  main_.UpdateDatabaseActions();
}

}  // namespace vkadmin::ui
