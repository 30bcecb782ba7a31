/*
 * Adds or edits one database login through three tabs: a profile, a role per database and an
 * access flag per project. AddNewUser or EditUser records the connection and the mode through
 * SetIsEdit. Open then reads the profile (when editing) and both grids on the main window's
 * database worker, and the result lands in Show on the UI thread. A person picked in the directory
 * search arrives in UserPicked, which fills the profile. sbEditClick copies the grid widgets back
 * into grids_ through ReadGrids and runs SaveUserRun on the worker, sending its questions to the
 * prompter and its log lines to the main window.
 */
#include "vkadmin_ui/user_form.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStringList>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <wardlock/connector.h>
#include <wardlock/users.h>

#include "vkadmin/user_admin.h"
#include "vkadmin_ui/database_work.h"
#include "vkadmin_ui/main_window.h"
#include "vkadmin_ui/password_eye.h"

namespace vkadmin::ui {

namespace {

// Q converts library strings and T converts UTF-8 literals, so Cyrillic captions survive the
// conversion to QString.
QString Q(const std::string& s) { return QString::fromStdString(s); }
QString T(const char* s) { return QString::fromUtf8(s); }

// Columns of the project grid.
enum ProjectColumn { pcNumber = 0, pcIDProject, pcDB, pcProject, pcAccess, pcIDUser, kProjectColumns };

// One line for a database whose projects are missing from the grid. A server's reason may run
// over several lines (the statement's position); its first says what failed.
std::string UnreadProjectsLine(const std::string& dbname, const std::string& reason) {
  // When there is no newline, find returns npos and substr takes the whole reason; for "syntax
  // error\nLINE 1: …" this keeps "syntax error", and an empty reason leaves out the parenthesised
  // part.
  const std::string first = reason.substr(0, reason.find('\n'));
  return "Проекты базы данных " + dbname + " не прочитаны" + (first.empty() ? "" : " (" + first + ")") +
         ": права пользователя на её проекты при сохранении не изменятся.";
}

}  // namespace

TfrmUser::TfrmUser(TfrmBase& main, Prompter& prompter, QWidget* parent)
    : QDialog(parent), main_(main), prompter_(prompter) {
  setObjectName("frmUser");
  resize(422, 425);
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("pcUser");
  layout->addWidget(tabs_);

  auto* profile = new QWidget(tabs_);
  profile->setObjectName("tsProfile");
  auto* form = new QFormLayout(profile);
  edUsername_ = new QLineEdit(profile);
  edUsername_->setObjectName("edUsername");
  edUsername_->setMaxLength(63);
  form->addRow(T("Пользователь:"), edUsername_);
  auto* passwordRow = new QHBoxLayout();
  edPassword_ = new QLineEdit(profile);
  edPassword_->setObjectName("edPassword");
  edPassword_->setEchoMode(QLineEdit::Password);
  // A custom menu replaces the standard one, so the field's only pop-up item copies the password,
  // even while its echo is hidden.
  edPassword_->setContextMenuPolicy(Qt::CustomContextMenu);
  auto* copy = new QMenu(this);
  copy->setObjectName("pmPassword");
  QAction* copyPassword = copy->addAction(T("Скопировать пароль "));
  copyPassword->setObjectName("miCopyPassword");
  // The click position is local to the field and is mapped to screen coordinates for popup.
  connect(edPassword_, &QWidget::customContextMenuRequested, this,
          [this, copy](const QPoint& at) { copy->popup(edPassword_->mapToGlobal(at)); });
  connect(copyPassword, &QAction::triggered, this, [this] {
    // The copy, and its confirmation message, happen only when a clipboard object is returned.
    if (QClipboard* clipboard = QApplication::clipboard()) {
      clipboard->setText(edPassword_->text());
      prompter_.Information(T("Пароль скопирован в буфер обмена."));
    }
  });
  QToolButton* eye = NewPasswordEye(edPassword_, "sbShowPassword", profile);
  passwordRow->addWidget(edPassword_);
  passwordRow->addWidget(eye);
  form->addRow(T("Пароль:"), passwordRow);
  edFIO_ = new QLineEdit(profile);
  edFIO_->setObjectName("edFIO");
  form->addRow(T("Полное имя:"), edFIO_);
  edEmail_ = new QLineEdit(profile);
  edEmail_->setObjectName("edEmail");
  form->addRow(T("Электронная почта:"), edEmail_);
  // The directory area stays hidden until ADVisible(true), and the search frame inside it stays
  // hidden until the home-search button toggles it.
  layAD_ = new QWidget(profile);
  layAD_->setObjectName("layAD");
  layAD_->setVisible(false);
  auto* area = new QVBoxLayout(layAD_);
  area->setContentsMargins(0, 0, 0, 0);
  frmADUserSearch1_ = new TfrmADUserSearch(prompter_, layAD_);
  frmADUserSearch1_->setVisible(false);
  // The frame's information goes to the main window's sink.
  frmADUserSearch1_->SetEventInfo([this](const std::string& text) { main_.AddLogEntry("[Info] " + text); });
  // A pick in the frame fills this form's profile fields through UserPicked.
  connect(frmADUserSearch1_, &TfrmADUserSearch::UserPicked, this, &TfrmUser::UserPicked);
  area->addWidget(frmADUserSearch1_);
  form->addRow(layAD_);
  tabs_->addTab(profile, T("Профиль"));

  // Column 2 holds no item; Show places a combo box there as the cell widget, and ReadGrids reads
  // it back.
  sgRoleDB_ = new QTableWidget(0, 3, tabs_);
  sgRoleDB_->setObjectName("sgRoleDB");
  sgRoleDB_->setHorizontalHeaderLabels({T("№"), T("База данных"), T("Роль")});
  sgRoleDB_->verticalHeader()->setVisible(false);
  sgRoleDB_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  sgRoleDB_->horizontalHeader()->setStretchLastSection(true);
  tabs_->addTab(sgRoleDB_, T("Роль пользователя"));

  // The IDProject and IDUser columns are hidden, and ReadGrids reads back only the access column;
  // the ids travel in grids_.
  sgUsersProjects_ = new QTableWidget(0, kProjectColumns, tabs_);
  sgUsersProjects_->setObjectName("sgUsersProjects");
  sgUsersProjects_->setHorizontalHeaderLabels({T("№"), "IDProject", T("База данных"), T("Проект"), T("√"), "IDUser"});
  sgUsersProjects_->setColumnHidden(pcIDProject, true);
  sgUsersProjects_->setColumnHidden(pcIDUser, true);
  sgUsersProjects_->verticalHeader()->setVisible(false);
  // No cell text can be edited, but the access items stay user-checkable because Show sets their
  // flags.
  sgUsersProjects_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tabs_->addTab(sgUsersProjects_, T("Проекты"));

  auto* bottom = new QHBoxLayout();
  sbHomeSearchUser_ = new QPushButton(T("Добавить из Active Directory"), this);
  sbHomeSearchUser_->setObjectName("sbHomeSearchUser");
  // Without domain information the button never shows.
  sbHomeSearchUser_->setEnabled(false);
  sbHomeSearchUser_->setVisible(false);
  sbSelectAll_ = new QPushButton(T("Выбрать все"), this);
  sbSelectAll_->setObjectName("sbSelectAll");
  sbSelectAll_->setVisible(false);
  sbEdit_ = new QPushButton(T("Добавить"), this);
  sbEdit_->setObjectName("sbEdit");
  bottom->addWidget(sbHomeSearchUser_);
  bottom->addWidget(sbSelectAll_);
  bottom->addStretch();
  bottom->addWidget(sbEdit_);
  layout->addLayout(bottom);

  connect(tabs_, &QTabWidget::currentChanged, this, &TfrmUser::TabChanged);
  connect(sbSelectAll_, &QPushButton::clicked, this, [this] {
    // Every row Show fills has an access item, so item(r, pcAccess) is never null for r below
    // rowCount.
    for (int r = 0; r < sgUsersProjects_->rowCount(); ++r)
      sgUsersProjects_->item(r, pcAccess)->setCheckState(Qt::Checked);
  });
  connect(sbEdit_, &QPushButton::clicked, this, &TfrmUser::sbEditClick);
  connect(sbHomeSearchUser_, &QPushButton::clicked, this,
          [this] { frmADUserSearch1_->setVisible(!frmADUserSearch1_->isVisible()); });
}

// The button is shown only on the profile tab (index 0), the same rule TabChanged applies.
void TfrmUser::ADVisible(bool visible) {
  layAD_->setVisible(visible);
  sbHomeSearchUser_->setEnabled(visible);
  sbHomeSearchUser_->setVisible(visible && tabs_->currentIndex() == 0);
}

// domainAvailable_ gates the button in TabChanged, and directory_ is kept so that Open can obtain
// a password generator. The frame receives its own moved copy after the member has been copied.
void TfrmUser::SetDomain(bool available, const std::string& ldap, TfrmADUserSearch::Directory directory) {
  domainAvailable_ = available;
  directory_ = directory;
  frmADUserSearch1_->SetDirectory(ldap, std::move(directory));
}

void TfrmUser::UserPicked(const TDomainPick& pick) {
  // domainData_ travels into the next save, and SetIsEdit clears it, so a pick never outlives the
  // form's current mode.
  domainData_ = pick.DomainData;
  edUsername_->setText(Q(pick.login));
  edFIO_->setText(Q(pick.fullName));
  edEmail_->setText(Q(pick.email));
  currentSamAccount_ = pick.samAccount;
  // The password is locked only when the pick carries one. Clear and EditUser unlock it again.
  if (!pick.password.empty()) {
    edPassword_->setText(Q(pick.password));
    edPassword_->setReadOnly(true);
  }
}

void TfrmUser::Clear() {
  edUsername_->clear();
  edFIO_->clear();
  edPassword_->clear();
  edEmail_->clear();
  currentSamAccount_.clear();
  // The echo is hidden again even if the eye button had revealed the previous password.
  edPassword_->setEchoMode(QLineEdit::Password);
  // A picked person's generated password is fixed for that person only.
  edPassword_->setReadOnly(false);
}

void TfrmUser::SetIsEdit(const std::string& login, bool edit) {
  isEdit_ = edit;
  currentLogin_ = login;
  domainData_.clear();
  // Dropping the running lookup keeps a late search result from filling a form that now belongs to
  // another user.
  frmADUserSearch1_->DropRunningLookup();
  // In edit mode the login field is disabled, so an existing login cannot be renamed here.
  edUsername_->setEnabled(!edit);
  if (!edit) {
    setWindowTitle(T("Добавление пользователя"));
    sbEdit_->setText(T("Добавить"));
    sbEdit_->setToolTip(T("Добавление пользователя"));
    Clear();
  } else {
    setWindowTitle(T("Редактирование пользователя: ") + Q(login));
    sbEdit_->setText(T("Редактировать"));
    sbEdit_->setToolTip(T("Редактировать"));
  }
}

int TfrmUser::AddNewUser(const TConnectParams& entry) {
  conDB_ = entry.DB;
  // A new user is recorded with the login "0", and the function always returns 1.
  SetIsEdit("0", false);
  return 1;
}

void TfrmUser::EditUser(const std::string& login, const TConnectParams& entry) {
  conDB_ = entry.DB;
  SetIsEdit(login, true);
  edPassword_->setReadOnly(false);
}

void TfrmUser::Open() {
  // A domain user's password is the directory's generated one.
  std::shared_ptr<wardlock::IVKDirectory> directory = isEdit_ && directory_ ? directory_() : nullptr;
  main_.DatabaseWork().Start([this, list = main_.WorkEntries(), edit = isEdit_, login = currentLogin_, db = conDB_,
                              directory](TDatabaseWork::Run& run) mutable -> TDatabaseWork::Landing {
    run.Use(list);
    run.Use(db);
    Contents contents;
    std::shared_ptr<wardlock::IVKUserInfo> user;
    // The profile stays empty when adding, without a connection, or when GetUserInfo fails or
    // returns no user. Show then leaves the fields as they are.
    if (edit && db && db->GetUserInfo(login, user) == 0 && user) {
      TGenPass genPass;
      if (directory)
        genPass = [directory](const std::string& name, const std::string& fullName, const std::string& email) {
          return directory->GenPass(name, fullName, email);
        };
      contents.profile = CurrentUserInfo(*user, genPass);
    }
    contents.grids = vkadmin::LoadRolesAndProjects(list, edit, login);
    // The returned callable runs Show with the loaded contents; the dialog is captured by pointer.
    return [this, contents = std::move(contents)] { Show(contents); };
  });
}

void TfrmUser::Show(const Contents& contents) {
  if (contents.profile) {
    const TUserProfile& profile = *contents.profile;
    edUsername_->setText(Q(profile.login));
    edFIO_->setText(Q(profile.fullName));
    edEmail_->setText(Q(profile.email));
    edPassword_->setText(Q(profile.password));
    currentSamAccount_ = profile.samAccount;
  }
  sgRoleDB_->setRowCount(0);
  sgUsersProjects_->setRowCount(0);
  // grids_ is replaced as a whole, so ReadGrids later writes into rows in the same order the
  // tables show.
  grids_ = contents.grids;
  // An error is reported, but whatever rows did arrive are still shown.
  if (!grids_.error.empty()) prompter_.Error(Q(grids_.error));
  sgRoleDB_->setRowCount(static_cast<int>(grids_.roles.size()));
  for (int r = 0; r < static_cast<int>(grids_.roles.size()); ++r) {
    const TUserRoleRow& row = grids_.roles[r];
    sgRoleDB_->setItem(r, 0, new QTableWidgetItem(QString::number(r + 1)));
    sgRoleDB_->setItem(r, 1, new QTableWidgetItem(Q(row.dbname)));
    // The role is chosen from the list of the row's own database.
    auto* choice = new QComboBox(sgRoleDB_);
    choice->setObjectName(QString("cbRole%1").arg(r));
    const auto list = grids_.roleLists.find(row.dbname);
    if (list != grids_.roleLists.end())
      for (const auto& [id, name] : list->second) choice->addItem(Q(name));
    // findText returns -1 for a role missing from the list, and index -1 leaves the combo blank; a
    // database without a role list gets an empty combo.
    choice->setCurrentIndex(choice->findText(Q(row.roleName)));
    sgRoleDB_->setCellWidget(r, 2, choice);
  }
  sgUsersProjects_->setRowCount(static_cast<int>(grids_.projects.size()));
  for (int r = 0; r < static_cast<int>(grids_.projects.size()); ++r) {
    const TUserProjectRow& p = grids_.projects[r];
    const auto text = [this, r](int c, const QString& value) {
      sgUsersProjects_->setItem(r, c, new QTableWidgetItem(value));
    };
    text(pcNumber, QString::number(r + 1));
    text(pcIDProject, QString::number(p.IDProject));
    text(pcDB, Q(p.dbname));
    text(pcProject, Q(p.project));
    text(pcIDUser, QString::number(p.IDUser));
    auto* access = new QTableWidgetItem();
    // The item is enabled and checkable only, so it can be ticked but not selected or edited.
    access->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    access->setCheckState(p.access ? Qt::Checked : Qt::Unchecked);
    sgUsersProjects_->setItem(r, pcAccess, access);
  }
  tabs_->setCurrentIndex(0);
  // setCurrentIndex emits currentChanged only when the index changes, so TabChanged is called
  // directly to set the buttons when the dialog already shows the profile tab.
  TabChanged(0);
  show();
  raise();
  // Over the dialog it explains: those databases are missing from the projects tab.
  if (!grids_.unreadProjects.empty()) {
    QStringList lines;
    for (const auto& [dbname, reason] : grids_.unreadProjects) {
      const std::string line = UnreadProjectsLine(dbname, reason);
      main_.AddLogEntry(line);
      lines << Q(line);
    }
    prompter_.Warning(lines.join('\n'));
  }
}

void TfrmUser::TabChanged(int index) {
  // Index 0 is the profile tab and index 2 is the projects tab.
  sbHomeSearchUser_->setVisible(domainAvailable_ && index == 0);
  sbSelectAll_->setVisible(index == 2);
}

void TfrmUser::ReadGrids() {
  // Both loops stop at whichever is shorter, the table or grids_, and a row without a combo keeps
  // its loaded role name.
  for (int r = 0; r < sgRoleDB_->rowCount() && r < static_cast<int>(grids_.roles.size()); ++r)
    if (auto* choice = qobject_cast<QComboBox*>(sgRoleDB_->cellWidget(r, 2)))
      grids_.roles[r].roleName = choice->currentText().toStdString();
  for (int r = 0; r < sgUsersProjects_->rowCount() && r < static_cast<int>(grids_.projects.size()); ++r)
    grids_.projects[r].access = sgUsersProjects_->item(r, pcAccess)->checkState() == Qt::Checked;
}

void TfrmUser::sbEditClick() {
  ReadGrids();
  TUserProfile profile;
  profile.login = edUsername_->text().toStdString();
  profile.fullName = edFIO_->text().toStdString();
  profile.password = edPassword_->text().toStdString();
  profile.email = edEmail_->text().toStdString();
  profile.samAccount = currentSamAccount_;
  // The save runs on the windows' database worker; its questions come to this thread.
  main_.DatabaseWork().Start([this, list = main_.WorkEntries(), edit = isEdit_, login = currentLogin_, profile,
                              domainData = domainData_,
                              grids = grids_](TDatabaseWork::Run& run) mutable -> TDatabaseWork::Landing {
    run.Use(list);
    std::vector<std::string> lines;
    const auto ask = [this, &run](const std::string& question, bool defaultYes) {
      return run.Ask([this, question, defaultYes] { return prompter_.Confirm(Q(question), defaultYes); });
    };
    // Log lines collect on the worker and are written to the main window only in the landing, on
    // the UI thread.
    const auto log = [&lines](const std::string& line) { lines.push_back(line); };
    TUserSaveResult result = SaveUserRun(list, edit, login, profile, domainData, grids, ask, log);
    return [this, lines = std::move(lines), result = std::move(result)] {
      for (const std::string& line : lines) main_.AddLogEntry(line);
      for (const std::string& text : result.informations) prompter_.Information(Q(text));
      // A stopped save shows its warning, if any, keeps the dialog open and skips reloading the
      // caches.
      if (result.stopped) {
        if (!result.warning.empty()) prompter_.Warning(Q(result.warning));
        return;
      }
      // The dialog closes only when the save reported information, but the caches reload after
      // every save that was not stopped.
      if (!result.informations.empty()) accept();
      main_.ReloadUsersCaches();
    };
  });
}

}  // namespace vkadmin::ui
