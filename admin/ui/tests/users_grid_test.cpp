// The main window's row marks in both grids, their copies, and the removal of users, offscreen,
// against the test cluster through the built "Wardlock.so".
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <functional>
#include <lode/test/pg.h>
#include <set>
#include <thread>
#include <wardlock/connector.h>
#include <wardlock/users.h>

#include "lode/db/sqlite_connection.h"
#include "vkadmin/data_folder.h"
#include "vkadmin/settings_db.h"
#include "vkadmin_ui/backup_restore_form.h"
#include "vkadmin_ui/journal_form.h"
#include "vkadmin_ui/main_window.h"
#include "vkadmin_ui/settings_entry_store.h"
#include "vkadmin_ui/update_db_ver_form.h"
#include "window_test_support.h"

namespace vkadmin::ui {
namespace {

namespace pgtest = lode::test;

// The Cyrillic literals in these tests are UTF-8 bytes, so they go through `fromUtf8` before they
// are compared with widget texts.
QString T(const char* s) { return QString::fromUtf8(s); }
using test::Q;

// One thing the user does to a grid.
struct Step {
  // A `Click` uses `row` and `mods`; `KeyDown` and `KeyUp` use only `key`, and `row` stays -1 for
  // them.
  enum Kind { Click, KeyDown, KeyUp } kind;
  int row = -1;
  Qt::KeyboardModifiers mods = Qt::NoModifier;
  Qt::Key key = Qt::Key_unknown;
};
// Shorthands for the case tables: a plain, Ctrl or Shift click on a row, and a key pressed or
// released on its own.
Step At(int row) { return {Step::Click, row}; }
Step CtrlAt(int row) { return {Step::Click, row, Qt::ControlModifier}; }
Step ShiftAt(int row) { return {Step::Click, row, Qt::ShiftModifier}; }
Step Down(Qt::Key key) { return {Step::KeyDown, -1, Qt::NoModifier, key}; }
Step Up(Qt::Key key) { return {Step::KeyUp, -1, Qt::NoModifier, key}; }

class UsersGridTest : public test::ClusterWindowTest {
 protected:
  // The mark column is chosen by the grid's object name: `sgVKUsers` reads `scUserCheck`, any
  // other grid reads `scDBCheck`. A row counts as marked only when that cell's text is "True", so
  // the cells True, False, True give {0, 2}.
  static std::set<int> Marked(QTableWidget* grid) {
    const int column = grid->objectName() == "sgVKUsers" ? static_cast<int>(scUserCheck) : static_cast<int>(scDBCheck);
    std::set<int> marked;
    for (int r = 0; r < grid->rowCount(); ++r)
      if (grid->item(r, column)->text() == "True") marked.insert(r);
    return marked;
  }
  // Returns column `c` of the users grid, top to bottom, so that whole login lists and their order
  // can be compared in one step.
  QStringList Column(int c) {
    QStringList cells;
    for (int r = 0; r < Users()->rowCount(); ++r) cells << Users()->item(r, c)->text();
    return cells;
  }
  // Each line keeps only what follows its first " - ". For example, "prefix - db - Удалён: x"
  // becomes "db - Удалён: x", which is the form the removal expectations use. A line without " - "
  // becomes empty.
  QStringList LogLines() {
    QStringList lines = window_->findChild<QPlainTextEdit*>("meActivityLog")->toPlainText().split('\n');
    for (QString& l : lines) l = l.section(" - ", 1);
    return lines;
  }
  // The log lines written since `before` lines.
  QStringList LogSince(qsizetype before) { return LogLines().mid(before); }
  // A user made through the connection, so that the server has its login too.
  static void SaveUser(wardlock::IVKConnectDB& c, const std::string& login, const std::string& fullName) {
    // `NewUser` fills `edit` and returns 0 on success. A failed `ASSERT` here returns only from
    // this helper, not from the calling test.
    std::shared_ptr<wardlock::IVKUserInfoEdit> edit;
    ASSERT_EQ(c.NewUser(edit), 0);
    edit->SetLogin(login);
    edit->SetFullName(fullName);
    // The password is derived from the login, so each user made here gets a different one.
    edit->SetPassword("pw-" + login);
    edit->SetRoleID(1);
    std::string error;
    // The user is saved from its `AsInfo()` form. On failure, the server's error text is printed
    // with the assertion.
    ASSERT_EQ(c.SaveUser(edit->AsInfo(), error), 0) << error;
  }
  // `where` is pasted into the SQL as it stands. The count comes back as the text of the single
  // cell, for example "3".
  static std::string Count(const std::string& db, const std::string& where) {
    return pgtest::Query(pgtest::SuperConnInfo(db), "SELECT count(*) FROM users WHERE " + where).at(0).at(0).value();
  }
};

TEST_F(UsersGridTest, ClickSequencesMarkTheRowsOfBothGrids) {
  const std::string db = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "INSERT INTO users (username, fullname, role_id) VALUES ('m_a', 'A', 1), ('m_b', 'B', 1), "
               "('m_c', 'C', 1), ('m_d', 'D', 1), ('m_e', 'E', 2)");
  AddDatabase(db);
  // Four unreachable entries plus the one real database give the servers grid the five rows
  // asserted below.
  for (int i = 1; i <= 4; ++i) AddUnreachable("closed" + std::to_string(i), 1);
  Open();
  Connect(db);
  ASSERT_EQ(Column(scUsersUsername), (QStringList{"m_a", "m_b", "m_c", "m_d", "m_e"}));
  ASSERT_EQ(Servers()->rowCount(), 5);

  struct Case {
    const char* name;
    int focused;  // the grid's focused row before the first step
    std::vector<Step> steps;
    std::set<int> marked;
  };
  // A worked trace of "Shift inverts": `At(1)` focuses row 1. `CtrlAt(2)` marks the focused row 1
  // and the clicked row 2. `ShiftAt(4)` then inverts rows 2 to 4 from the focused row 2, giving
  // {1, 3, 4}. In "Ctrl held", only the first click after Ctrl goes down marks rows (1 and the
  // focused row 4); the plain click on row 2 marks nothing more.
  const Case cases[] = {
      {"plain clicks mark nothing", -1, {At(0), At(2), At(4)}, {}},
      {"Ctrl marks the focused row and the clicked one", -1, {At(0), CtrlAt(2)}, {0, 2}},
      {"Ctrl without a focused row marks the clicked one", -1, {CtrlAt(3)}, {3}},
      {"Ctrl on a marked row unmarks it", -1, {At(0), CtrlAt(1), CtrlAt(3), CtrlAt(1)}, {0, 3}},
      {"Ctrl held counts for one click", 4, {Down(Qt::Key_Control), At(1), At(2)}, {1, 4}},
      {"Ctrl released before the click", 4, {Down(Qt::Key_Control), Up(Qt::Key_Control), At(1)}, {}},
      {"Shift inverts from the focused row", -1, {At(1), CtrlAt(2), ShiftAt(4)}, {1, 3, 4}},
      {"Shift upwards", -1, {At(3), ShiftAt(1)}, {1, 2, 3}},
      {"Shift held anchors where it went down", -1, {At(1), Down(Qt::Key_Shift), At(3), At(0)}, {0, 2, 3}},
      {"Shift released ends the range", -1, {At(1), Down(Qt::Key_Shift), At(3), Up(Qt::Key_Shift), At(4)}, {1, 2, 3}},
  };
  // Every case runs on both grids. The clicked column is the login column in the users grid and
  // the address column in the servers grid.
  for (QTableWidget* grid : {Servers(), Users()}) {
    QTableWidget* other = grid == Users() ? Servers() : Users();
    const int column = grid == Users() ? static_cast<int>(scUsersUsername) : static_cast<int>(scAddress);
    for (const Case& c : cases) {
      SCOPED_TRACE(grid->objectName().toStdString() + ": " + c.name);
      // A click in the other grid takes this grid's marks away.
      Click(other, 0, other == Users() ? static_cast<int>(scUsersUsername) : static_cast<int>(scAddress));
      ASSERT_EQ(Marked(grid), std::set<int>{});
      // A focused row of -1 also passes column -1, which clears the current cell. Those cases
      // therefore start with no focused row.
      grid->setCurrentCell(c.focused, c.focused < 0 ? -1 : column);
      for (const Step& s : c.steps) {
        switch (s.kind) {
          case Step::Click: Click(grid, s.row, column, s.mods); break;
          case Step::KeyDown: QTest::keyPress(grid, s.key); break;
          case Step::KeyUp: QTest::keyRelease(grid, s.key); break;
        }
      }
      EXPECT_EQ(Marked(grid), c.marked);
      QTest::keyRelease(grid, Qt::Key_Shift);  // a key still held would carry over
      const bool any = !c.marked.empty();
      // The grid's copy item is enabled exactly when at least one row is marked.
      EXPECT_EQ(Action(grid == Users() ? "miUserCopy" : "miDBCopy")->isEnabled(), any);
      // Marked rows are lime green, the others keep their own colour.
      for (int r = 0; r < grid->rowCount(); ++r) {
        // Only the clicked column's cell is checked: lime green (50, 205, 50) on every marked row,
        // and any other colour on the rest.
        const QBrush brush = grid->item(r, column)->background();
        if (c.marked.count(r))
          EXPECT_EQ(brush.color(), QColor(0x32, 0xCD, 0x32)) << r;
        else
          EXPECT_NE(brush.color(), QColor(0x32, 0xCD, 0x32)) << r;
      }
    }
  }
  // The users the server lacks take their colour back when unmarked.
  Click(Servers(), 0, scAddress);
  // Row 0 was inserted through SQL only, so once the click in the servers grid clears its mark it
  // shows orange red (255, 69, 0).
  EXPECT_EQ(Users()->item(0, scUsersUsername)->background().color(), QColor(0xFF, 0x45, 0x00));

  // Ctrl+A inverts every user's mark.
  Click(Users(), 1, scUsersUsername);
  Click(Users(), 1, scUsersUsername, Qt::ControlModifier);
  ASSERT_EQ(Marked(Users()), std::set<int>{1});
  // Ctrl+A inverts every row over five users: {1} becomes {0, 2, 3, 4}, and a second Ctrl+A brings
  // back {1}.
  QTest::keyClick(Users(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(Marked(Users()), (std::set<int>{0, 2, 3, 4}));
  QTest::keyClick(Users(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(Marked(Users()), std::set<int>{1});
}

TEST_F(UsersGridTest, CopiesOfBothGridsPutTheMarkedRowsOnTheClipboard) {
  const pgtest::PgServer& server = pgtest::Server();
  const std::string db = pgtest::CreateDatabase();
  // Ordered by full name: the empty one first.
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "INSERT INTO users (username, fullname, role_id) VALUES ('cp_a', '', 1), ('cp_b', 'Борис', 2), "
               "('cp_c', 'Вера', 1)");
  AddDatabase(db);
  // Three unreachable entries give the servers copy three rows. None of them has the real
  // database's varying connection fields.
  for (int i = 1; i <= 3; ++i) AddUnreachable("closed" + std::to_string(i), 1);
  Open();
  Connect(db);
  ASSERT_EQ(Column(scUsersUsername), (QStringList{"cp_a", "cp_b", "cp_c"}));
  // `closedRows` holds the grid positions of the unreachable entries, in grid order, skipping the
  // real database's row.
  const int dbRow = RowOf(db);
  std::vector<int> closedRows;
  for (int r = 0; r < Servers()->rowCount(); ++r)
    if (r != dbRow) closedRows.push_back(r);

  // `where` is the host and database tail that ends each copied user line.
  const QString where = Q(server.host) + ";" + Q(db);
  // The expected copy of an unreachable row is built from that row's own database-name cell, so
  // the expectation does not depend on where the entry sits in the grid.
  const auto closed = [&](int row) {
    return "False;127.0.0.1;1;" + Servers()->item(row, scDBName)->text() + ";0;u_" +
           Servers()->item(row, scDBName)->text() + ";1";
  };
  struct Case {
    const char* name;
    QTableWidget* grid;
    bool byKeys;
    QStringList lines;
  };
  // In cp_a's lines, the menu's copy drops the empty full-name cell (no ";;") and ends with no
  // separator. Ctrl+C keeps every cell, including the empty one, and ends each line with ";". In
  // both cases lines are joined with "\n".
  const Case cases[] = {
      {"users, Копировать: no empty cells, no final separator",
       Users(),
       false,
       {T("cp_a;Пользователь;") + where, T("cp_b;Борис;Администратор;") + where, T("cp_c;Вера;Пользователь;") + where}},
      {"users, Ctrl+C: every cell and the final separator",
       Users(),
       true,
       {T("cp_a;;Пользователь;") + where + ";", T("cp_b;Борис;Администратор;") + where + ";",
        T("cp_c;Вера;Пользователь;") + where + ";"}},
      {"servers, Копировать: no final separator",
       Servers(),
       false,
       {closed(closedRows[0]), closed(closedRows[1]), closed(closedRows[2])}},
      {"servers, Ctrl+C: the final separator",
       Servers(),
       true,
       {closed(closedRows[0]) + ";", closed(closedRows[1]) + ";", closed(closedRows[2]) + ";"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool users = c.grid == Users();
    const int column = users ? static_cast<int>(scUsersUsername) : static_cast<int>(scAddress);
    const std::vector<int> rows = users ? std::vector<int>{0, 1, 2} : closedRows;
    // The clipboard is cleared first so that text left by an earlier case cannot satisfy the
    // comparison.
    QApplication::clipboard()->clear();
    Click(c.grid, rows[0], column);
    for (int r : rows) Click(c.grid, r, column, Qt::ControlModifier);
    // The first Ctrl click is on the focused row itself; each later one adds its row.
    ASSERT_EQ(Marked(c.grid), std::set<int>(rows.begin(), rows.end()));
    QAction* copy = Action(users ? "miUserCopy" : "miDBCopy");
    ASSERT_TRUE(copy->isEnabled());
    if (c.byKeys) {
      // The grid gets focus so that the Ctrl+C key click reaches it as a user's key press would.
      c.grid->setFocus();
      QTest::keyClick(c.grid, Qt::Key_C, Qt::ControlModifier);
    } else {
      copy->trigger();
    }
    EXPECT_EQ(QApplication::clipboard()->text(), c.lines.join("\n"));
    // A copy by either route clears the marks, which in turn disables the copy item again.
    EXPECT_EQ(Marked(c.grid), std::set<int>{});
    EXPECT_FALSE(copy->isEnabled());
  }
}

TEST_F(UsersGridTest, RemovingUsersAsksFirstAndTriesEveryConnectedDatabase) {
  const std::string first = pgtest::CreateDatabase(), second = pgtest::CreateDatabase(),
                    third = pgtest::CreateDatabase();
  for (const std::string& db : {first, second, third}) AddDatabase(db);
  Open();
  for (const std::string& db : {first, second, third}) Connect(db);
  // Two logins in the first two databases, one more in the first.
  const std::string one = pgtest::NewLoginName("_one"), two = pgtest::NewLoginName("_two"),
                    three = pgtest::NewLoginName("_three");
  std::vector<std::string> order;  // the databases as the removal walks them
  // The loop records `ConnectList`'s order, which the removal follows. The third database gets no
  // users. The first gets all three logins, the second gets `one` and `two`, so each of those
  // appears twice in the grid.
  for (TConnectParams& e : ConnectList) {
    order.push_back(e.dbname);
    if (e.dbname == third) continue;
    SaveUser(*e.DB, one, "One User");
    SaveUser(*e.DB, two, "Two User");
    if (e.dbname == first) SaveUser(*e.DB, three, "");
  }
  ASSERT_TRUE(Action("aUsersListRefresh")->isEnabled());
  Action("aUsersListRefresh")->trigger();
  // The refresh reads each database on a worker, so the grid is only complete after
  // `WaitForConnects`.
  window_->WaitForConnects();  // the refresh reads on workers
  // Ordered by full name: the empty one, then one twice, then two twice.
  ASSERT_EQ(Column(scUsersUsername), (QStringList{Q(three), Q(one), Q(one), Q(two), Q(two)}));
  // In the first database all three test logins exist, so the count there starts at "3".
  const std::string inTest = "username IN ('" + one + "', '" + two + "', '" + three + "')";

  // Two marked users in three databases; No changes nothing.
  Click(Users(), 1, scUsersUsername);
  Click(Users(), 3, scUsersUsername, Qt::ControlModifier);
  ASSERT_EQ(Marked(Users()), (std::set<int>{1, 3}));
  ASSERT_TRUE(Action("aURemove")->isEnabled());
  // The question counts two marked users and three connected databases, including the third, which
  // has neither user.
  const QString several = T("confirm: Удалить 2-x пользователей в 3-x базах данных?") + T(kRemovalScope);
  // With `answer` false the confirmation comes back as No, so the removal must change neither the
  // log, the grid nor the database.
  prompter_.answer = false;
  qsizetype before = LogLines().size();
  Action("aURemove")->trigger();
  window_->WaitForDatabaseWork();
  EXPECT_EQ(prompter_.asked.last(), several);
  EXPECT_EQ(Users()->rowCount(), 5);
  EXPECT_EQ(LogSince(before), QStringList{});
  EXPECT_EQ(Count(first, inTest), "3");

  // Yes: every marked login in every connected database, in list order, then the grid again.
  prompter_.answer = true;
  before = LogLines().size();
  Action("aURemove")->trigger();
  window_->WaitForDatabaseWork();
  window_->WaitForConnects();  // the grid again, read on workers
  EXPECT_EQ(prompter_.asked.last(), several);
  // The expected log walks the databases in list order and, within each, `one` then `two`: a
  // removal line for the first two databases and an error line for the third, six lines in all.
  QStringList expected;
  for (const std::string& db : order) {
    for (const std::string& login : {one, two}) {
      if (db == third)
        expected << Q("Ошибка при удалении «" + login + "»: Логин " + login +
                      " не является пользователем этой базы данных");
      else
        expected << Q(db + " - Удалён: " + login);
    }
  }
  EXPECT_EQ(LogSince(before), expected);
  // Only `three` remains, since it existed only in the first database and was not marked. The
  // first database keeps 1 test login and the second keeps 0.
  EXPECT_EQ(Column(scUsersUsername), QStringList{Q(three)});
  EXPECT_EQ(Count(first, inTest), "1");
  EXPECT_EQ(Count(second, inTest), "0");
  // After the grid is read again no row is chosen, so removal stays off until the next click.
  EXPECT_FALSE(Action("aURemove")->isEnabled());

  // Nothing marked: the focused user, named without a full name, in every database.
  Click(Users(), 0, scUsersUsername);
  ASSERT_EQ(Marked(Users()), std::set<int>{});
  ASSERT_TRUE(Action("aURemove")->isEnabled());
  before = LogLines().size();
  Action("aURemove")->trigger();
  window_->WaitForDatabaseWork();
  window_->WaitForConnects();
  // `three` has an empty full name, so the question shows no name part before the "?"; compare the
  // "(Seven 4)" form asked further down.
  EXPECT_EQ(prompter_.asked.last(), Q("confirm: Удалить пользователя «" + three + "» ?") + T(kRemovalScope));
  expected.clear();
  // `three` exists only in the first database, so one removal line is expected, followed by an
  // error line for each other database.
  for (const std::string& db : order)
    expected << (db == first ? Q(db + " - Удалён: " + three)
                             : Q("Ошибка при удалении «" + three + "»: Логин " + three +
                                 " не является пользователем этой базы данных"));
  EXPECT_EQ(LogSince(before), expected);
  EXPECT_EQ(Users()->rowCount(), 0);
  EXPECT_EQ(Count(first, inTest), "0");

  // Seven marked users and one connected database; one marked user is named, not the focused one.
  pgtest::Exec(pgtest::SuperConnInfo(first),
               "INSERT INTO users (username, fullname, role_id) SELECT 'seven_' || g, 'Seven ' || g, 1 FROM "
               "generate_series(1, 7) g");
  // The check box of a connected row disconnects it.
  for (const std::string& db : {second, third}) Click(Servers(), RowOf(db), scSelect);
  // As these asserts read, `StatusCell` gives 5 for the connected row and 0 for the two
  // disconnected ones.
  ASSERT_EQ(window_->StatusCell(RowOf(first)), 5);
  ASSERT_EQ(window_->StatusCell(RowOf(second)), 0);
  ASSERT_EQ(window_->StatusCell(RowOf(third)), 0);
  // The click selects the first database's row, which is what enables the users list refresh.
  Click(Servers(), RowOf(first), scAddress);
  ASSERT_TRUE(Action("aUsersListRefresh")->isEnabled());
  Action("aUsersListRefresh")->trigger();
  window_->WaitForConnects();  // the refresh reads on workers
  ASSERT_EQ(Users()->rowCount(), 7);
  prompter_.answer = false;
  // Row 3 is focused and marked by the Ctrl click on itself. The plain click then moves focus to
  // row 5 without clearing the mark, so the question names seven_4 and not seven_6.
  Click(Users(), 3, scUsersUsername);
  Click(Users(), 3, scUsersUsername, Qt::ControlModifier);
  Click(Users(), 5, scUsersUsername);
  ASSERT_EQ(Marked(Users()), std::set<int>{3});
  Action("aURemove")->trigger();
  window_->WaitForDatabaseWork();
  EXPECT_EQ(prompter_.asked.last(), T("confirm: Удалить пользователя «seven_4» (Seven 4)?") + T(kRemovalScope));
  // Ctrl+A marks the six others; a Ctrl click adds row 3 beside the focused row 5.
  QTest::keyClick(Users(), Qt::Key_A, Qt::ControlModifier);
  Click(Users(), 3, scUsersUsername, Qt::ControlModifier);
  // Ctrl+A inverts {3} to the other six rows, and the Ctrl click adds row 3 back, giving all
  // seven.
  ASSERT_EQ(Marked(Users()).size(), 7u);
  Action("aURemove")->trigger();
  window_->WaitForDatabaseWork();
  // The plural text counts seven users and only one database, since the other two were
  // disconnected. Because the answer is still No, all seven remain.
  EXPECT_EQ(prompter_.asked.last(), T("confirm: Удалить 7-мь пользователей в 1-ой базе данных?") + T(kRemovalScope));
  EXPECT_EQ(Users()->rowCount(), 7);
  EXPECT_EQ(Count(first, "username LIKE 'seven_%'"), "7");
}

TEST_F(UsersGridTest, TheUsersPopupOffersTheMenusItemsByTheRowsRightsAndMarks) {
  const pgtest::PgServer& server = pgtest::Server();
  const std::string db = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "INSERT INTO users (username, fullname, role_id) VALUES ('pm_a', 'А', 1), ('pm_b', 'Б', 2)");
  struct Case {
    std::string login, password;
    bool mayManage;  // the login's rights let it add, edit and remove users
  };
  // The administration login has full rights; the test login only creates databases.
  const Case cases[] = {{server.adminUser, server.adminPassword, true}, {server.user, server.password, false}};
  const QStringList texts = {T("Добавить пользователя"), T("Редактировать пользователя"), T("Копировать"),
                             T("Обновить информацию из Active Directory"), T("Удалить пользователя")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    // Each case starts from nothing: the window is destroyed, the list is emptied, and the
    // settings file is recreated holding a single entry under the case's login.
    window_.reset();
    ConnectList.clear();
    std::filesystem::remove(path_);
    store_ = std::make_unique<SettingsEntryStore>(path_);
    TConnectParams e;
    e.serverName = server.host;
    e.serverPort = static_cast<uint16_t>(server.port);
    e.dbname = db;
    e.username = c.login;
    e.password = c.password;
    // `Insert` returns a positive value when the entry was stored.
    ASSERT_GT(store_->Insert(e), 0);
    Open();
    Connect(db);
    ASSERT_EQ(Column(scUsersUsername), (QStringList{"pm_a", "pm_b"}));
    auto* popup = window_->findChild<QMenu*>("pmUsers");
    ASSERT_NE(popup, nullptr);
    // With a custom context-menu policy, the popup is shown by the window's own handler, which the
    // test calls directly through `OpenUsersPopup`.
    ASSERT_EQ(Users()->contextMenuPolicy(), Qt::CustomContextMenu);
    // Each item: the popup's, then the main menu's with the same text.
    const auto states = [&] {
      std::vector<std::pair<bool, bool>> both;
      QMenu* menu = nullptr;
      for (QMenu* m : window_->menuBar()->findChildren<QMenu*>())
        if (m->title() == T("Пользователи")) menu = m;
      for (QAction* item : popup->actions()) {
        bool inMenu = false;
        for (QAction* a : menu->actions())
          if (a->text() == item->text()) inMenu = a->isEnabled();
        both.emplace_back(item->isEnabled(), inMenu);
      }
      return both;
    };
    using States = std::vector<std::pair<bool, bool>>;
    const bool m = c.mayManage;
    const bool d = false;  // the refresh from the directory: no directory is configured here

    // A row chosen without marks: copying has nothing to take.
    Click(Users(), 0, scUsersUsername);
    window_->OpenUsersPopup();
    ASSERT_TRUE(popup->isVisible());
    QStringList shown;
    for (QAction* item : popup->actions()) shown << item->text();
    EXPECT_EQ(shown, texts);
    // The pairs are in popup order: add, edit, copy, directory refresh, remove. Copy is off
    // because a focused row alone is not a mark.
    EXPECT_EQ(states(), (States{{m, m}, {m, m}, {false, false}, {d, d}, {m, m}}));
    popup->close();

    // Two marked rows enable both copies.
    Click(Users(), 0, scUsersUsername, Qt::ControlModifier);
    Click(Users(), 1, scUsersUsername, Qt::ControlModifier);
    ASSERT_EQ(Marked(Users()), (std::set<int>{0, 1}));
    window_->OpenUsersPopup();
    EXPECT_EQ(states(), (States{{m, m}, {m, m}, {true, true}, {d, d}, {m, m}}));
    // The popup's copy does what the menu's does: no empty cells, no final separator.
    QApplication::clipboard()->clear();
    // Index 2 is "Копировать" in the order `texts` checks.
    popup->actions().at(2)->trigger();
    popup->close();
    const QString where = Q(server.host) + ";" + Q(db);
    EXPECT_EQ(QApplication::clipboard()->text(),
              T("pm_a;А;Пользователь;") + where + "\n" + T("pm_b;Б;Администратор;") + where);
    EXPECT_EQ(Marked(Users()), std::set<int>{});
    // The copy cleared the marks, so only copy goes back to disabled, in both the popup and the
    // menu.
    EXPECT_EQ(states(), (States{{m, m}, {m, m}, {false, false}, {d, d}, {m, m}}));

    // The list refreshed: nothing chosen, nothing to act on.
    Action("aUsersListRefresh")->trigger();
    // After the refresh no row is chosen, so even adding is off.
    EXPECT_EQ(states(), (States{{false, false}, {false, false}, {false, false}, {false, false}, {false, false}}));
  }
}

TEST_F(UsersGridTest, ThePopupFollowsTheRightsOfTheRowItActsOn) {
  const pgtest::PgServer& server = pgtest::Server();
  const std::string managed = pgtest::CreateDatabase(), other = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(managed),
               "INSERT INTO users (username, fullname, role_id) VALUES ('pr_a', 'А', 1)");
  pgtest::Exec(pgtest::SuperConnInfo(other), "INSERT INTO users (username, fullname, role_id) VALUES ('pr_b', 'Б', 1)");
  // The administration login may manage the users of the first database; the test login,
  // connected to the second, may not.
  AddDatabase(managed);
  // The second entry uses the test login, which these cases treat as unable to manage users.
  TConnectParams e;
  e.serverName = server.host;
  e.serverPort = static_cast<uint16_t>(server.port);
  e.dbname = other;
  e.username = server.user;
  e.password = server.password;
  ASSERT_GT(store_->Insert(e), 0);
  Open();
  Connect(managed);
  Connect(other);
  const QStringList logins = Column(scUsersUsername);
  // Rows are looked up by login so that the test does not depend on where the sort puts each
  // database's user.
  const int managedRow = static_cast<int>(logins.indexOf("pr_a")), otherRow = static_cast<int>(logins.indexOf("pr_b"));
  ASSERT_GE(managedRow, 0);
  ASSERT_GE(otherRow, 0);
  auto* popup = window_->findChild<QMenu*>("pmUsers");
  QAction* remove = nullptr;
  for (QAction* item : popup->actions())
    if (item->objectName() == "miPmUsersRemove") remove = item;
  ASSERT_NE(remove, nullptr);

  // With the managed row current, the removal item is enabled.
  Click(Users(), managedRow, scUsersUsername);
  ASSERT_TRUE(Action("aURemove")->isEnabled());
  // A right click on the other database's row moves the current row there, as Qt does.
  Users()->setCurrentCell(otherRow, scUsersUsername);
  window_->OpenUsersPopup();
  // The popup and the main menu's item both follow the current row, not the row chosen before.
  EXPECT_FALSE(remove->isEnabled()) << "the row acted on is one the login may not manage";
  EXPECT_FALSE(Action("aURemove")->isEnabled());
  popup->close();
  Users()->setCurrentCell(managedRow, scUsersUsername);
  window_->OpenUsersPopup();
  EXPECT_TRUE(remove->isEnabled());
  popup->close();
}

TEST_F(UsersGridTest, TheJournalsRollbackDepthIsShownAndSetInEveryConnectedDatabase) {
  const std::string first = pgtest::CreateDatabase(), second = pgtest::CreateDatabase();
  // The two databases start from different depths, 7 and 9. The journal is expected to show the
  // larger one.
  pgtest::Exec(pgtest::SuperConnInfo(first), "UPDATE vk_settings SET value = '7' WHERE key = 'rollback_depth'");
  pgtest::Exec(pgtest::SuperConnInfo(second), "UPDATE vk_settings SET value = '9' WHERE key = 'rollback_depth'");
  for (const std::string& db : {first, second}) AddDatabase(db);
  Open();
  for (const std::string& db : {first, second}) Connect(db);
  Action("miJournal")->trigger();
  window_->JournalWindow()->WaitForLoad();
  QWidget* journal = window_->JournalWindow();
  ASSERT_TRUE(journal->isVisible());
  auto* depth = journal->findChild<QSpinBox*>("seRollbacks");
  EXPECT_EQ(depth->value(), 9) << "the deepest of the connected databases";
  depth->setValue(12);
  // Earlier questions are cleared so that `asked` holds only the reports caused by this click.
  prompter_.asked.clear();
  QTest::mouseClick(journal->findChild<QPushButton*>("bSetRollbacksCount"), Qt::LeftButton);
  window_->WaitForDatabaseWork();
  const QString host = Q(pgtest::Server().host);
  // One report per database, in the list's order (by name: "…_10" before "…_9").
  QStringList reports;
  // The expected reports are built from `ConnectList` itself, so their order follows the list
  // rather than the order the databases were created in.
  for (const TConnectParams& e : ConnectList)
    reports << T("information: Глубина откатов в резервной копии задана в базе данных ") + host + ":" + Q(e.dbname);
  ASSERT_EQ(reports.size(), 2);
  EXPECT_EQ(prompter_.asked, reports);
  for (const std::string& db : {first, second})
    EXPECT_EQ(pgtest::Query(pgtest::SuperConnInfo(db), "SELECT value FROM vk_settings WHERE key = 'rollback_depth'")
                  .at(0)
                  .at(0)
                  .value(),
              "12")
        << db;
  journal->close();
  // Reopening the journal must show the depth just set, 12, not the starting 9.
  journal->show();
  EXPECT_EQ(depth->value(), 12);
}

TEST_F(UsersGridTest, ActiveUsersAfterTheLastDisconnectionFindNoRecords) {
  const std::string db = pgtest::CreateDatabase();
  AddDatabase(db);
  Open();
  Connect(db);
  // Only log lines written after this point are examined, so anything earlier in the log cannot
  // match.
  const qsizetype before = LogLines().size();
  Action("miActiveUsers")->trigger();
  window_->WaitForDatabaseWork();
  auto* stats = window_->findChild<QTableWidget*>("sgUserStats");
  ASSERT_GT(stats->rowCount(), 0) << "our own sessions";
  EXPECT_FALSE(LogSince(before).contains(T("Нет записей баз данных CacheActiveUsers.")));
  // The item stays on once a connection enabled it; with nothing connected no session is cached.
  Click(Servers(), RowOf(db), scSelect);
  // Status 0 confirms that the check-box click left the database disconnected.
  ASSERT_EQ(window_->StatusCell(RowOf(db)), 0);
  ASSERT_TRUE(Action("miActiveUsers")->isEnabled());
  const qsizetype disconnected = LogLines().size();
  Action("miActiveUsers")->trigger();
  window_->WaitForDatabaseWork();
  // With no connection, exactly one line is written: the report that the cache has no records.
  EXPECT_EQ(LogSince(disconnected), QStringList{T("Нет записей баз данных CacheActiveUsers.")});
}

TEST_F(UsersGridTest, TheCachesConnectionIsSharedOnTheWindowsThreadAndLeavesNoTransactionOpen) {
  Open();
  // Two calls on the same thread must return the same connection object.
  SettingsDB first = window_->UsersCache(), second = window_->UsersCache();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first.get(), second.get());
  // Another thread gets a connection of its own.
  lode::db::SqliteConnection* elsewhere = nullptr;
  // The thread is joined before `elsewhere` is compared, so the write made inside it is visible
  // here.
  std::thread([&] { elsewhere = window_->UsersCache().get(); }).join();
  EXPECT_NE(elsewhere, first.get());

  // A step that fails before its commit leaves a transaction behind...
  {
    // The insert runs in its own scope, and no commit follows it.
    lode::db::Query q(first);
    q.SetSQL("INSERT INTO CacheJournal (HostID, idAction) VALUES ('1', 1)");
    q.Execute();
  }
  // Dropping `first` still leaves `second` holding the same connection, so the open transaction
  // survives.
  first.reset();
  EXPECT_TRUE(second->InTransaction()) << "still held";
  second.reset();
  // ...which ends with its last holder: other connections may write, and nothing was kept.
  EXPECT_FALSE(window_->UsersCache()->InTransaction());
  // A separate connection to the same file can still write, so the earlier step holds no lock.
  EXPECT_TRUE(TsqliteMForm(path_).SQLiteExecSQL("INSERT INTO CacheJournal (HostID, idAction) VALUES ('1', 2)"));
  lode::db::Query count(window_->UsersCache());
  count.SetSQL("SELECT group_concat(idAction) FROM CacheJournal");
  count.Open();
  // Only "2" is present: the uncommitted insert of 1 was not kept.
  EXPECT_EQ(count.Data().Fields(0).AsString(), "2");
}

// Removing an entry or dropping its database leaves the other databases' users in the grid,
// and the count says as many as the grid shows.
TEST_F(UsersGridTest, TheUsersCountFollowsTheGridWhenAnEntryIsRemovedOrItsDatabaseDropped) {
  const std::string kept = pgtest::CreateDatabase(), removed = pgtest::CreateDatabase(),
                    dropped = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(kept), "INSERT INTO users (username) VALUES ('k_one')");
  pgtest::Exec(pgtest::SuperConnInfo(removed), "INSERT INTO users (username) VALUES ('r_one'), ('r_two')");
  pgtest::Exec(pgtest::SuperConnInfo(dropped), "INSERT INTO users (username) VALUES ('d_one')");
  for (const std::string& db : {kept, removed, dropped}) AddDatabase(db);
  Open();
  for (const std::string& db : {kept, removed, dropped}) Connect(db);
  auto* total = window_->findChild<QLabel*>("lbUsersTotal");
  // The label text is derived from the grid's row count; for example, four rows give "Всего
  // пользователей: 4".
  const auto counted = [&] { return T("Всего пользователей: %1").arg(Users()->rowCount()); };
  ASSERT_EQ(total->text(), counted());
  // The database column lists all three databases before either case runs.
  const QStringList listed = Column(scDB);
  const QSet<QString> all(listed.begin(), listed.end());
  ASSERT_EQ(all, (QSet<QString>{Q(kept), Q(removed), Q(dropped)}));
  // Yes is answered to every confirmation, so both the entry removal and the drop go ahead.
  prompter_.answer = true;
  struct Case {
    const char* what;
    std::string db;
    std::function<void()> act;
  };
  const Case cases[] = {{"an entry removed", removed,
                         [&] {
                           Servers()->setCurrentCell(RowOf(removed), scAddress);
                           Action("aDBServerRemove")->trigger();
                         }},
                        {"a database dropped", dropped, [&] {
                           Click(Servers(), RowOf(dropped), scDBName);
                           ASSERT_TRUE(Action("aDBDelete")->isEnabled());
                           Action("aDBDelete")->trigger();
                           // The drop runs in the background, so the checks wait for it to end.
                           window_->WaitForDatabaseDrop();
                         }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    // `RowOf` returns -1 once the entry has left the servers grid.
    EXPECT_EQ(RowOf(c.db), -1);
    EXPECT_FALSE(Column(scDB).contains(Q(c.db)));
    EXPECT_TRUE(Column(scDB).contains(Q(kept)));
    EXPECT_EQ(total->text(), counted());
  }
}

// A restore replaces the database's users with the dump's: once it ends, the grid lists the
// users the database has, as after "Обновить список".
TEST_F(UsersGridTest, ARestoreLeavesTheGridWithTheUsersOfTheDump) {
  // The dump and the restore run the psql and pg_dump tools found at the paths written here.
  ASSERT_TRUE(WriteSetting("Tools", "PsqlPath", std::string(LODE_PG_BIN) + "/psql"));
  ASSERT_TRUE(WriteSetting("Tools", "PgDumpPath", std::string(LODE_PG_BIN) + "/pg_dump"));
  const std::string db = pgtest::CreateDatabase(), other = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(db), "INSERT INTO users (username) VALUES ('before_dump')");
  pgtest::Exec(pgtest::SuperConnInfo(other), "INSERT INTO users (username) VALUES ('elsewhere')");
  AddDatabase(db);
  AddDatabase(other);
  Open();
  Connect(db);
  Connect(other);
  TfrmBackupRestore* dialog = window_->BackupRestoreDialog();
  auto* execute = dialog->findChild<QPushButton*>("sbExecute");
  // One run of the dialog: open it in the wanted mode, press the dump-path button, execute, then
  // wait both for the run and for the workers that read the grid again.
  const auto run = [&](const std::function<void()>& open) {
    open();
    QTest::mouseClick(dialog->findChild<QToolButton*>("sbDumpPath"), Qt::LeftButton);
    QTest::mouseClick(execute, Qt::LeftButton);
    dialog->WaitForRun();
    window_->WaitForConnects();
  };
  // The path is set before the dump-path button is clicked, and the file check below confirms that
  // the dump was written there.
  files_.path = Q((root_ / "dump.sql").string());
  run([&] { dialog->CreateDump(ConnectList[RowOf(db)]); });
  ASSERT_TRUE(std::filesystem::is_regular_file(root_ / "dump.sql"));
  // `after_dump` is created after the dump was taken. It shows after the refresh, and the restore
  // must remove it.
  pgtest::Exec(pgtest::SuperConnInfo(db), "INSERT INTO users (username) VALUES ('after_dump')");
  Action("aUsersListRefresh")->trigger();
  window_->WaitForConnects();
  ASSERT_TRUE(Column(scUsersUsername).contains("after_dump"));

  prompter_.answer = true;
  // With Yes answered, the restore replaces the database with the dump taken before `after_dump`
  // existed.
  run([&] { dialog->RestoryDump(true, ConnectList[RowOf(db)]); });
  ASSERT_EQ(Count(db, "username = 'after_dump'"), "0");
  ASSERT_EQ(Count(db, "username = 'before_dump'"), "1");
  QStringList listed;
  for (int r = 0; r < Users()->rowCount(); ++r)
    listed << Users()->item(r, scUsersUsername)->text() + "@" + Users()->item(r, scDB)->text();
  listed.sort();
  // The sorted "login@database" list must hold only `before_dump` from the restored database and
  // `elsewhere` from the other one.
  EXPECT_EQ(listed.join(' ').toStdString(), "before_dump@" + db + " elsewhere@" + other);
  EXPECT_EQ(window_->findChild<QLabel*>("lbUsersTotal")->text().toStdString(), "Всего пользователей: 2");
  // Status 5 shows that the restored database's row is still connected.
  EXPECT_EQ(window_->StatusCell(RowOf(db)), 5);
}

// A schema update from version 49 gives every user a role: once it ends, the grid shows it, as
// after "Обновить список".
TEST_F(UsersGridTest, ASchemaUpdateLeavesTheGridWithTheRolesItGave) {
  ASSERT_TRUE(WriteSetting("Tools", "PsqlPath", std::string(LODE_PG_BIN) + "/psql"));
  // The database starts at version 49, where the user inserted below has no role, so the grid
  // shows "—".
  const std::string db = pgtest::DatabaseAtVersion(49);
  pgtest::Exec(pgtest::SuperConnInfo(db), "INSERT INTO users (username) VALUES ('old_timer')");
  AddDatabase(db);
  Open();
  Connect(db);
  ASSERT_EQ(Column(scUsersUsername), QStringList{"old_timer"});
  ASSERT_EQ(Column(scRole), QStringList{T("—")});
  // Selecting the database's row comes before the update action is triggered.
  Click(Servers(), RowOf(db), scDBName);
  Action("aDBStructUpdate")->trigger();
  window_->WaitForDatabaseWork();
  TfrmUpdateDBVer* dialog = window_->UpdateDBVerDialog();
  ASSERT_TRUE(dialog->isVisible());
  QTest::mouseClick(dialog->findChild<QPushButton*>("btnUpdate"), Qt::LeftButton);
  dialog->WaitForRun();
  window_->WaitForConnects();
  // The role name is read from the database after the update, so the grid is compared against
  // whatever role the update assigned.
  const std::string role = pgtest::Query(pgtest::SuperConnInfo(db),
                                         "SELECT r.name FROM users u JOIN rolesuser r ON r.id = u.role_id "
                                         "WHERE u.username = 'old_timer'")
                               .at(0)
                               .at(0)
                               .value();
  EXPECT_EQ(Column(scUsersUsername).join('|').toStdString(), "old_timer");
  EXPECT_EQ(Column(scRole).join('|').toStdString(), role);
  // The dialog is closed so that it does not outlive the test.
  dialog->close();
}

}  // namespace
}  // namespace vkadmin::ui
