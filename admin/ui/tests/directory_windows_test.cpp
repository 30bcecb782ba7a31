// The directory's windows offscreen: the domain information read at start, the user
// dialog's directory search and pick, and the users grid's refresh from the directory,
// against the private directory server and the test cluster through the built "Wardlock.so".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <lode/test/pg.h>
#include <map>

#include "vkadmin_ui/domain_forms.h"
#include "vkadmin_ui/main_window.h"
#include "vkadmin_ui/settings_entry_store.h"
#include "vkadmin_ui/user_form.h"
#include "window_test_support.h"

namespace vkadmin::ui {
namespace {

namespace pgtest = lode::test;
using test::Q;

QString T(const char* s) { return QString::fromUtf8(s); }

class DirectoryWindowTest : public test::ClusterWindowTest {
 protected:
  void SetUp() override {
    ClusterWindowTest::SetUp();
    std::ifstream in(std::getenv("LODE_TEST_LDAPENV") ? std::getenv("LODE_TEST_LDAPENV") : "");
    std::string line;
    while (std::getline(in, line))
      if (auto eq = line.find('='); eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    ASSERT_FALSE(env_["LODE_TEST_LDAPURI"].empty()) << "LODE_TEST_LDAPENV names no directory server";
    key_ = (root_ / "key").string();
    Write(key_, std::string(48, 'k'), 0600);
  }
  void TearDown() override {
    window_.reset();
    unsetenv("WARDLOCK_SETTINGS");
    ClusterWindowTest::TearDown();
  }
  static void Write(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
  }
  // Wardlock.json with extra members (JSON without braces) and the test directory at uri.
  void Settings(const std::string& members, bool withLdap = true, const std::string& uri = "") {
    std::string text = "{" + members;
    if (withLdap)
      text += std::string(members.empty() ? "" : ", ") + R"("ldap": {"uri": ")" +
              (uri.empty() ? env_["LODE_TEST_LDAPURI"] : uri) + R"(", "base": ")" + env_["LODE_TEST_LDAPBASE"] +
              R"(", "bind": "simple", "bind_dn": ")" + env_["LODE_TEST_LDAPBINDDN"] + R"(", "bind_password_file": ")" +
              env_["LODE_TEST_LDAPPASSWORDFILE"] +
              R"(", "object_class": "inetOrgPerson", "attributes": {"login": "uid", "full_name": "cn",)"
              R"( "email": "mail", "phone": "telephoneNumber", "company": "o", "job": "title",)"
              R"( "department": "ou", "location": "l"}})";
    const std::string path = (root_ / "Wardlock.json").string();
    Write(path, text + "}", 0600);
    setenv("WARDLOCK_SETTINGS", path.c_str(), 1);
  }
  std::string LdapPath() { return env_["LODE_TEST_LDAPURI"] + "/" + env_["LODE_TEST_LDAPBASE"]; }

  // The window over a fresh Settings.db with the given databases as entries of the cluster's
  // administration login; the domain read.
  TfrmBase& Open(const std::vector<std::string>& databases = {}) {
    store_ = std::make_unique<SettingsEntryStore>(path_);
    for (const std::string& db : databases) AddDatabase(db);
    return ClusterWindowTest::Open();
  }
  QStringList LogLines() {
    QStringList lines = window_->findChild<QPlainTextEdit*>("meActivityLog")->toPlainText().split('\n');
    for (QString& l : lines) l = l.section(" - ", 1);
    return lines;
  }
  QStringList AdFormLines() {
    return window_->ADWindow()->findChild<QPlainTextEdit*>("meInformation")->toPlainText().split('\n');
  }
  QString AdField(const char* name) { return window_->ADWindow()->findChild<QLineEdit*>(name)->text(); }
  static std::optional<std::string> One(const std::string& db, const std::string& sql) {
    const auto rows = pgtest::Query(pgtest::SuperConnInfo(db), sql);
    return rows.empty() ? std::nullopt : rows[0][0];
  }
  // The directory data stored for a login of the database (its "FIO").
  static std::optional<std::string> StoredFIO(const std::string& db, const std::string& login) {
    return One(db,
               "SELECT d.data::json->>'FIO' FROM activedirectory_data d JOIN users u USING (userid) WHERE "
               "u.username = '" +
                   login + "'");
  }

  std::map<std::string, std::string> env_;
  std::string key_;
};

TEST_F(DirectoryWindowTest, TheStartShowsTheDomainInItsWindowTheStatusBarAndTheUserDialog) {
  Settings(R"("domain": "GEO", "user": "иванов")");
  TfrmBase& w = Open();
  TADForm* ad = w.ADWindow();
  const QStringList lines = LogLines();
  const int os = lines.indexOf(QRegularExpression(T("^Операционная система: .+")));
  ASSERT_GE(os, 0) << lines.join("\n").toStdString();
  EXPECT_EQ(lines.mid(os + 1, 2),
            (QStringList{T("Имя пользователя: ") + Q(env_["LODE_TEST_LDAPOSUSER"]), T("Рабочая группа/Домен: GEO")}));

  // The window: the three local lines, the directory's answer whole, the person's fields.
  const QStringList adLines = AdFormLines();
  ASSERT_EQ(adLines.size(), 4) << adLines.join("\n").toStdString();
  EXPECT_EQ(adLines[0], T("OS: ") + lines[os].section(T(": "), 1));
  EXPECT_EQ(adLines[1], T("UserName: ") + Q(env_["LODE_TEST_LDAPOSUSER"]));
  EXPECT_EQ(adLines[2], T("DomainName: GEO"));
  EXPECT_TRUE(adLines[3].startsWith("{") && adLines[3].contains(T("\"UserLogin\":\"иванов\"")))
      << adLines[3].toStdString();
  const std::pair<const char*, const char*> fields[] = {
      {"edFIO", "Иванов Иван Иванович"}, {"edLogin", "иванов"},        {"edEmail", "ivanov@lode.test"},
      {"edPhone", "+7 495 111-22-33"},   {"edCompany", "ГРП «Север»"}, {"edJob", "Главный геолог"},
      {"edDep", "Геологический отдел"},  {"edLocation", "Норильск"}};
  for (const auto& [name, value] : fields) EXPECT_EQ(AdField(name), T(value)) << name;
  for (const auto& [name, value] : fields) EXPECT_TRUE(ad->findChild<QLineEdit*>(name)->isReadOnly()) << name;
  EXPECT_EQ(w.DomainInformation().GlobalLDAP, LdapPath());

  auto* glyph = w.findChild<QLabel*>("glADStatus");
  EXPECT_EQ(glyph->property("glyph").toInt(), 3);
  EXPECT_EQ(glyph->toolTip(), T("Имеется подключение к домену GEO"));

  // "Информация из Active Directory" shows the window, modal.
  QAction* about = w.findChild<QAction*>("miAboutAD");
  ASSERT_TRUE(about->isEnabled());
  about->trigger();
  EXPECT_TRUE(ad->isVisible());
  EXPECT_TRUE(ad->isModal());
  EXPECT_EQ(ad->windowTitle(), T("Информация из Active Directory"));
  ad->accept();

  // The user dialog offers the directory on its profile tab only; the button shows the frame.
  TfrmUser* dialog = w.UserDialog();
  dialog->AddNewUser(TConnectParams());
  dialog->Open();
  window_->WaitForDatabaseWork();
  auto* fromDirectory = dialog->findChild<QPushButton*>("sbHomeSearchUser");
  auto* frame = dialog->SearchFrame();
  EXPECT_TRUE(fromDirectory->isVisible());
  EXPECT_TRUE(fromDirectory->isEnabled());
  EXPECT_EQ(fromDirectory->text(), T("Добавить из Active Directory"));
  EXPECT_TRUE(dialog->findChild<QWidget*>("layAD")->isVisible());
  EXPECT_FALSE(frame->isVisible());
  QTest::mouseClick(fromDirectory, Qt::LeftButton);
  EXPECT_TRUE(frame->isVisible());
  EXPECT_TRUE(frame->findChild<QLineEdit*>("edDomainFilter")->isEnabled());
  EXPECT_TRUE(frame->findChild<QListWidget*>("lstDomainUser")->isEnabled());
  auto* tabs = dialog->findChild<QTabWidget*>("pcUser");
  const std::pair<int, bool> tabCases[] = {{1, false}, {2, false}, {0, true}};
  for (const auto& [tab, shown] : tabCases) {
    tabs->setCurrentIndex(tab);
    EXPECT_EQ(fromDirectory->isVisible(), shown) << "tab " << tab;
  }
  QTest::mouseClick(fromDirectory, Qt::LeftButton);
  EXPECT_FALSE(frame->isVisible());
  dialog->reject();
}

// The two ways the start finds no domain: each logs the library's text and stops there.
TEST_F(DirectoryWindowTest, WithoutADomainTheStartLogsWhyAndKeepsTheDirectoryHidden) {
  struct Case {
    const char* what;
    bool readable;  // the settings file may be read: the computer's lines come first
    const char* reason;  // in the last log line
  };
  const Case cases[] = {{"no directory configured", true, "Нет домена"},
                        {"settings others may read", false, "chmod 0600"}};
  const std::string db = pgtest::CreateDatabase();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings(R"("domain": "GEO")", false);
    if (!c.readable) chmod((root_ / "Wardlock.json").c_str(), 0644);
    TfrmBase& w = Open({db});
    const QStringList lines = LogLines();
    const int os = lines.indexOf(QRegularExpression(T("^Операционная система: .+")));
    int reason = -1;
    for (int i = 0; i < lines.size() && reason < 0; ++i)
      if (lines[i].contains(T(c.reason))) reason = i;
    ASSERT_GE(reason, 0) << lines.join("\n").toStdString();
    if (c.readable) {
      ASSERT_GE(os, 0);
      EXPECT_EQ(lines.value(os + 2), T("Рабочая группа/Домен: GEO"));
      EXPECT_EQ(reason, os + 3) << "the library's text follows the three local lines";
      EXPECT_EQ(AdFormLines().size(), 3);
    } else {
      EXPECT_EQ(os, -1) << "the first call failed: nothing of the computer is logged";
      EXPECT_EQ(AdFormLines(), QStringList{QString()});
    }
    auto* glyph = w.findChild<QLabel*>("glADStatus");
    EXPECT_EQ(glyph->property("glyph").toInt(), 4);
    EXPECT_EQ(glyph->toolTip(), T("Отсутствует подключение к домену"));
    EXPECT_FALSE(w.DomainInformation().DomainAvailable);
    // The placeholders stay.
    EXPECT_EQ(AdField("edFIO"), T("ФИО не определено"));
    EXPECT_EQ(AdField("edLogin"), T("Логин не определён"));
    EXPECT_EQ(AdField("edDep"), T("Подразделение не определено"));
    TfrmUser* dialog = w.UserDialog();
    dialog->AddNewUser(TConnectParams());
    dialog->Open();
    window_->WaitForDatabaseWork();
    EXPECT_FALSE(dialog->findChild<QPushButton*>("sbHomeSearchUser")->isVisible());
    EXPECT_FALSE(dialog->findChild<QPushButton*>("sbHomeSearchUser")->isEnabled());
    EXPECT_FALSE(dialog->findChild<QWidget*>("layAD")->isVisible());
    dialog->reject();
    // A login with full rights gets the user actions, but the refresh has no directory to ask.
    Click(w.findChild<QTableWidget*>("sgDBList"), 0, scSelect);
    ASSERT_EQ(w.StatusCell(0), 5);
    EXPECT_TRUE(Action("aUserAdd")->isEnabled());
    for (const char* refresh : {"aUserADRefresh", "miUserADRefresh", "miPmUserADRefresh"})
      EXPECT_FALSE(w.findChild<QAction*>(refresh)->isEnabled()) << refresh;
    window_.reset();
    ConnectList.clear();
    std::filesystem::remove(path_);
  }
}

// The users grid's row of login in database db; -1 when none.
int UserRow(QTableWidget* users, const std::string& login, const std::string& db) {
  for (int r = 0; r < users->rowCount(); ++r)
    if (users->item(r, scUsersUsername)->text() == Q(login) && users->item(r, scDB)->text() == Q(db)) return r;
  return -1;
}

TEST_F(DirectoryWindowTest, TheUserDialogFindsAPersonAndStoresItWithItsDirectoryData) {
  Settings(R"("user": "иванов", "password_key_file": ")" + key_ + "\"");
  const std::string db = pgtest::CreateDatabase();
  // The directory's logins are fixed; a login is a role of the whole cluster.
  const std::string login = "user187";
  const auto dropLogin = [&] {
    pgtest::Exec(pgtest::SuperConnInfo(db), "DROP OWNED BY " + login + "; DROP ROLE " + login);
  };
  if (One(db, "SELECT count(*) FROM pg_roles WHERE rolname = '" + login + "'") == "1") dropLogin();
  TfrmBase& w = Open({db});
  QTableWidget* servers = w.findChild<QTableWidget*>("sgDBList");
  Click(servers, 0, scSelect);
  ASSERT_EQ(w.StatusCell(0), 5);
  ASSERT_TRUE(Action("aUserAdd")->isEnabled());
  Action("aUserAdd")->trigger();
  window_->WaitForDatabaseWork();
  TfrmUser* dialog = w.UserDialog();
  TfrmADUserSearch* frame = dialog->SearchFrame();
  QTest::mouseClick(dialog->findChild<QPushButton*>("sbHomeSearchUser"), Qt::LeftButton);
  ASSERT_TRUE(frame->isVisible());
  auto* filter = frame->findChild<QLineEdit*>("edDomainFilter");
  auto* search = frame->findChild<QPushButton*>("sbDomainSearch");
  auto* found = frame->findChild<QListWidget*>("lstDomainUser");
  const auto names = [found] {
    QStringList n;
    for (int i = 0; i < found->count(); ++i) n << found->item(i)->text();
    return n;
  };

  // Logins and e-mails holding the text; then a text nobody has: the warning, the list emptied.
  filter->setText("user18");
  QTest::mouseClick(search, Qt::LeftButton);
  frame->WaitForLookup();
  EXPECT_EQ(names().size(), 10);
  EXPECT_EQ(names().value(0), "user180");
  EXPECT_TRUE(names().contains(Q(login)));
  EXPECT_TRUE(prompter_.asked.isEmpty()) << prompter_.asked.join("\n").toStdString();
  filter->setText("*)(uid=*");
  QTest::mouseClick(search, Qt::LeftButton);
  frame->WaitForLookup();
  EXPECT_EQ(names(), QStringList());
  EXPECT_EQ(prompter_.asked, QStringList{T("warning: Пользователь не найден.")});
  EXPECT_TRUE(LogLines().contains(T("[Info] Поиск: user18")));
  EXPECT_TRUE(LogLines().contains(T("[Info] Поиск: *)(uid=*")));

  // A double click on a found name fills the profile with that person, whatever the search
  // field holds; the generated password is fixed.
  filter->setText("user18");
  QTest::mouseClick(search, Qt::LeftButton);
  frame->WaitForLookup();
  const int picked = names().indexOf(Q(login));
  ASSERT_GE(picked, 0);
  emit found->itemDoubleClicked(found->item(picked));
  frame->WaitForLookup();
  auto* password = dialog->findChild<QLineEdit*>("edPassword");
  const std::string generated = w.Directory()->GenPass(login, "", "");
  ASSERT_EQ(generated.size(), 20u);
  EXPECT_EQ(dialog->findChild<QLineEdit*>("edUsername")->text(), Q(login));
  EXPECT_EQ(dialog->findChild<QLineEdit*>("edFIO")->text(), "User 187");
  EXPECT_EQ(dialog->findChild<QLineEdit*>("edEmail")->text(), "user187@lode.test");
  EXPECT_EQ(password->text(), Q(generated));
  EXPECT_TRUE(password->isReadOnly());

  // A pick still running when the dialog opens for another user is dropped.
  emit found->itemDoubleClicked(found->item(picked));
  dialog->AddNewUser(TConnectParams());
  frame->WaitForLookup();
  EXPECT_EQ(dialog->findChild<QLineEdit*>("edUsername")->text(), QString());
  EXPECT_EQ(password->text(), QString());
  EXPECT_TRUE(frame->isEnabled());
  emit found->itemDoubleClicked(found->item(picked));
  frame->WaitForLookup();
  ASSERT_EQ(password->text(), Q(generated));

  // Saved with its account and its directory data; no password in the log.
  qobject_cast<QComboBox*>(dialog->findChild<QTableWidget*>("sgRoleDB")->cellWidget(0, 2))->setCurrentText(T("Геолог"));
  prompter_.asked.clear();
  QTest::mouseClick(dialog->findChild<QPushButton*>("sbEdit"), Qt::LeftButton);
  window_->WaitForDatabaseWork();
  w.WaitForConnects();  // the list reloaded on workers
  EXPECT_EQ(prompter_.asked.value(1), T("information: Пользователь добавлен в базу данных ") + Q(db))
      << prompter_.asked.join("\n").toStdString();
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(
      One(db, "SELECT m.samaccountname FROM activedirectory_map m JOIN users u USING (userid) WHERE u.username = '" +
                  login + "'"),
      login);
  EXPECT_EQ(StoredFIO(db, login), "User 187");
  EXPECT_FALSE(LogLines().join("\n").contains(Q(generated)));

  // A user added afterwards types a password of its own and takes no directory data.
  Action("aUserAdd")->trigger();
  window_->WaitForDatabaseWork();
  EXPECT_EQ(password->text(), QString());
  EXPECT_FALSE(password->isReadOnly());
  const std::string local = pgtest::NewLoginName("_local");
  dialog->findChild<QLineEdit*>("edUsername")->setText(Q(local));
  password->setText("Pw-local-1");
  qobject_cast<QComboBox*>(dialog->findChild<QTableWidget*>("sgRoleDB")->cellWidget(0, 2))->setCurrentText(T("Геолог"));
  QTest::mouseClick(dialog->findChild<QPushButton*>("sbEdit"), Qt::LeftButton);
  window_->WaitForDatabaseWork();
  w.WaitForConnects();  // the list reloaded on workers
  ASSERT_EQ(One(db, "SELECT count(*) FROM users WHERE username = '" + local + "'"), "1")
      << prompter_.asked.join("\n").toStdString() << "\n"
      << LogLines().join("\n").toStdString();
  EXPECT_EQ(StoredFIO(db, local), std::nullopt);
  EXPECT_EQ(One(db, "SELECT count(*) FROM activedirectory_data"), "1");

  // Edited, the directory user gets the generated password in the field.
  QTableWidget* users = w.findChild<QTableWidget*>("sgVKUsers");
  const int row = UserRow(users, login, db);
  ASSERT_GE(row, 0);
  EXPECT_EQ(users->item(row, scSamAcc)->text(), Q(login));
  Click(users, row, scUsersUsername);
  ASSERT_TRUE(Action("aUserEdit")->isEnabled());
  Action("aUserEdit")->trigger();
  window_->WaitForDatabaseWork();
  ASSERT_TRUE(dialog->IsEdit());
  EXPECT_EQ(password->text(), Q(generated));
  dialog->reject();
  window_.reset();
  dropLogin();
}

TEST_F(DirectoryWindowTest, MarkedDirectoryUsersAreRefreshedIntoTheirOwnDatabases) {
  Settings(R"("user": "иванов")");
  const std::string dbA = pgtest::CreateDatabase(), dbB = pgtest::CreateDatabase();
  // Users of the databases made here, mapped to the directory's fixed people; "ghost" is none.
  pgtest::Exec(pgtest::SuperConnInfo(dbA),
               "INSERT INTO users (username, fullname) VALUES ('user001', 'A'), ('user003', 'C'), ('ghost', 'G'), "
               "('local1', 'L'); INSERT INTO activedirectory_map (samaccountname, userid) SELECT username, userid "
               "FROM users WHERE username IN ('user001', 'user003', 'ghost')");
  pgtest::Exec(pgtest::SuperConnInfo(dbB),
               "INSERT INTO users (username, fullname) VALUES ('user002', 'B'); INSERT INTO activedirectory_map "
               "(samaccountname, userid) SELECT username, userid FROM users WHERE username = 'user002'");
  TfrmBase& w = Open({dbA, dbB});
  QTableWidget* servers = w.findChild<QTableWidget*>("sgDBList");
  Click(servers, 0, scSelect);
  Click(servers, 1, scSelect);
  ASSERT_EQ(w.StatusCell(0), 5);
  ASSERT_EQ(w.StatusCell(1), 5);
  QTableWidget* users = w.findChild<QTableWidget*>("sgVKUsers");
  const auto mark = [&](const std::string& login, const std::string& db) {
    const int r = UserRow(users, login, db);
    ASSERT_GE(r, 0) << login;
    users->item(r, scUserCheck)->setText("True");
  };
  // A user row with the rights to manage users offers the refresh.
  Click(users, UserRow(users, "local1", dbA), scUsersUsername);
  ASSERT_TRUE(Action("aUserADRefresh")->isEnabled());
  ASSERT_TRUE(w.findChild<QAction*>("miUserADRefresh")->isEnabled());
  mark("user001", dbA);
  mark("ghost", dbA);
  mark("local1", dbA);  // no account: not refreshed
  mark("user002", dbB);
  const int adLinesBefore = AdFormLines().size();
  prompter_.asked.clear();
  Action("aUserADRefresh")->trigger();
  EXPECT_FALSE(users->isEnabled()) << "the grids wait for the run";
  EXPECT_FALSE(servers->isEnabled());
  EXPECT_EQ(users->columnWidth(scProgress), 130);
  w.WaitForDomainRefresh();
  w.WaitForConnects();  // the list reloaded on workers
  EXPECT_EQ(prompter_.asked, QStringList{T("information: Обновление завершено.")});
  EXPECT_EQ(AdFormLines().size(), adLinesBefore + 3) << "one answer per refreshed row";
  EXPECT_TRUE(LogLines().contains(
      T("Пользователь ghost отсутствует в домене. Запущен процес удаления доступов в базе данных.")));
  EXPECT_EQ(StoredFIO(dbA, "user001"), "User 001");
  EXPECT_EQ(StoredFIO(dbB, "user002"), "User 002");
  EXPECT_EQ(One(dbA, "SELECT count(*) FROM activedirectory_data"), "1") << "ghost, user003 and local1 unchanged";
  EXPECT_EQ(One(dbA, "SELECT count(*) FROM activedirectory_map WHERE samaccountname = 'ghost'"), "1");
  EXPECT_EQ(One(dbB, "SELECT count(*) FROM activedirectory_data"), "1");
  // The list reloaded: accounts back, no marks, the progress column closed.
  EXPECT_TRUE(users->isEnabled());
  EXPECT_TRUE(servers->isEnabled());
  EXPECT_EQ(users->columnWidth(scProgress), 0);
  const int user001 = UserRow(users, "user001", dbA);
  ASSERT_GE(user001, 0);
  EXPECT_EQ(users->item(user001, scSamAcc)->text(), "user001");
  for (int r = 0; r < users->rowCount(); ++r) EXPECT_NE(users->item(r, scUserCheck)->text(), "True") << r;

  // A search that fails ends the refresh with the library's text, before anything is stored.
  Settings(R"("user": "иванов")", true, "ldap://127.0.0.1:1");
  Click(users, UserRow(users, "local1", dbA), scUsersUsername);
  ASSERT_TRUE(Action("aUserADRefresh")->isEnabled());
  mark("user003", dbA);
  prompter_.asked.clear();
  Action("aUserADRefresh")->trigger();
  w.WaitForDomainRefresh();
  ASSERT_EQ(prompter_.asked.size(), 1);
  EXPECT_TRUE(prompter_.asked[0].startsWith("information: ")) << prompter_.asked[0].toStdString();
  EXPECT_FALSE(prompter_.asked[0].contains(T("Обновление завершено")));
  EXPECT_EQ(StoredFIO(dbA, "user003"), std::nullopt);
  // The refresh ended at once: the list was not reloaded.
  const int user003 = UserRow(users, "user003", dbA);
  EXPECT_EQ(users->item(user003, scSamAcc)->text(), QString());
  EXPECT_EQ(users->item(user003, scUserCheck)->text(), "False");
  EXPECT_TRUE(users->isEnabled());
}

}  // namespace
}  // namespace vkadmin::ui
