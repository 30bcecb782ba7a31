// The paging row of the journal and the protocol windows, offscreen, against the test cluster.
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <functional>

#include "vkadmin_ui/journal_form.h"
#include "vkadmin_ui/main_window.h"
#include "vkadmin_ui/protocol_form.h"
#include "window_test_support.h"

namespace vkadmin::ui {
namespace {

using test::pgtest::Exec;
using test::pgtest::SuperConnInfo;

// Fixture for the paging test; it adds no members, so the test relies only on what
// `test::ClusterWindowTest` provides.
class PageBarTest : public test::ClusterWindowTest {};

TEST_F(PageBarTest, ReturnInThePageFieldsShowsThatPageOfEitherWindow) {
  const std::string db = test::pgtest::CreateDatabase();
  // 150 events and 150 sessions: two pages of 100.
  Exec(SuperConnInfo(db),
       "INSERT INTO users (username) VALUES ('ivan'); INSERT INTO actionlogs (act_type, username, obj_name, "
       "obj_type_id, act_time, project) SELECT 2, 'ivan', 'o' || n, 1, '2024-03-01'::timestamp + n * interval '1 "
       "minute', 'P1' FROM generate_series(1, 150) n; INSERT INTO protocol_sessions (id, username, app_name, "
       "project_name, run_time, stop_time) SELECT n, 'ivan', 'GeoApp', 'P1', '2024-01-01'::timestamp + n * interval "
       "'1 hour', NULL FROM generate_series(1, 150) n");
  AddDatabase(db);
  TfrmBase& w = Open();
  Connect(db);
  // The two windows differ only in the name of their page-size field and in how to wait for their
  // first load. Every other check in the loop is shared, so one table drives both windows.
  struct Case {
    const char* name;
    QDialog* window;
    const char* pageSizeField;
    std::function<void()> waitForLoad;
  };
  // Each lambda captures `w` by reference. This is valid because `w` outlives the loop, and the
  // call reaches the window's own `WaitForLoad` rather than a plain `QDialog`.
  const Case cases[] = {{"journal", w.JournalWindow(), "edValuePage", [&w] { w.JournalWindow()->WaitForLoad(); }},
                        {"protocol", w.ProtocolWindow(), "edPageSize", [&w] { w.ProtocolWindow()->WaitForLoad(); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.window->show();
    c.waitForLoad();
    auto* grid = c.window->findChild<QTableWidget*>();
    auto* page = c.window->findChild<QLineEdit*>("edPage");
    auto* size = c.window->findChild<QLineEdit*>(c.pageSizeField);
    ASSERT_TRUE(grid && page && size);
    EXPECT_EQ(c.window->findChild<QLabel*>("lbCount")->text(), QString::fromUtf8("Количество записей: 150"));
    EXPECT_EQ(c.window->findChild<QLineEdit*>("edLastPage")->text(), "2");
    // 150 records at a page size of 100 give two pages: page 1 shows 100 rows and page 2 shows the
    // remaining 50.
    ASSERT_EQ(grid->rowCount(), 100);
    // The dialog's default button would read everything again and go back to page 1.
    page->setText("2");
    QTest::keyClick(page, Qt::Key_Return);
    EXPECT_EQ(page->text(), "2");
    EXPECT_EQ(grid->rowCount(), 50);
    // Page 7 is past the last page, 2, so the field falls back to 2 and the grid keeps its 50
    // rows. Keypad Enter is checked to act like Return.
    page->setText("7");
    QTest::keyClick(page, Qt::Key_Enter);
    EXPECT_EQ(page->text(), "2");
    EXPECT_EQ(grid->rowCount(), 50);
    // A page size of 1000 exceeds the 150 records, so all of them fit on one page. The page number
    // resets to 1 and all 150 rows show.
    size->setText("1000");
    QTest::keyClick(size, Qt::Key_Return);
    EXPECT_EQ(page->text(), "1");
    EXPECT_EQ(grid->rowCount(), 150);
    // Setting the size back to 100 restores a second page, so that `sbNext` and `sbPrev` have
    // somewhere to move.
    size->setText("100");
    QTest::keyClick(size, Qt::Key_Return);
    QTest::mouseClick(c.window->findChild<QToolButton*>("sbNext"), Qt::LeftButton);
    EXPECT_EQ(page->text(), "2");
    QTest::mouseClick(c.window->findChild<QToolButton*>("sbPrev"), Qt::LeftButton);
    EXPECT_EQ(page->text(), "1");
    EXPECT_EQ(grid->rowCount(), 100);
    // Closing this window leaves the next case's window as the only one shown.
    c.window->close();
  }
}

}  // namespace
}  // namespace vkadmin::ui
