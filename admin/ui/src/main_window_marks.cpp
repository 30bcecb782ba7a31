// The main window's row marks in both grids, their copies to the clipboard, and the removal
// of users. The rules themselves are admin/core's (row_marks.h, user_admin.h).
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTableWidget>

#include "vkadmin/user_admin.h"
#include "vkadmin_ui/database_work.h"
#include "vkadmin_ui/main_window.h"

namespace vkadmin::ui {

namespace {

const QColor kMarkedRow(0x32, 0xCD, 0x32);

// Tells the two grids apart by object name: a table named "sgVKUsers" uses scUserCheck as its mark
// column, and any other table, the server grid among them, uses scDBCheck.
int MarkColumn(const QTableWidget* grid) {
  return grid->objectName() == "sgVKUsers" ? static_cast<int>(scUserCheck) : static_cast<int>(scDBCheck);
}

// Turns a key press into the MarkKey value the mark rules take. Ctrl and Shift each map to their
// own value, and every other key maps to Other.
MarkKey KeyOf(const QKeyEvent& key) {
  // Only the modifier key pressed alone counts.
  if (key.key() == Qt::Key_Control) return MarkKey::Ctrl;
  if (key.key() == Qt::Key_Shift) return MarkKey::Shift;
  return MarkKey::Other;
}

}  // namespace

// Reads the mark column of each row into a vector the size of the grid. A row with no item in that
// column, or with any text other than exactly "True", counts as unmarked.
std::vector<bool> TfrmBase::Marks(const QTableWidget* grid) const {
  std::vector<bool> marks(grid->rowCount(), false);
  const int column = MarkColumn(grid);
  for (int r = 0; r < grid->rowCount(); ++r) {
    const QTableWidgetItem* mark = grid->item(r, column);
    marks[r] = mark && mark->text() == "True";
  }
  return marks;
}

// Writes the marks back and repaints each row it touches. Rows beyond the end of either the grid
// or the vector are left alone, and so are rows without a mark cell.
void TfrmBase::SetMarks(QTableWidget* grid, const std::vector<bool>& marks) {
  const int column = MarkColumn(grid);
  for (int r = 0; r < grid->rowCount() && r < static_cast<int>(marks.size()); ++r) {
    QTableWidgetItem* mark = grid->item(r, column);
    if (!mark) continue;
    mark->setText(marks[r] ? "True" : "False");
    if (grid == sgVKUsers_)
      PaintUserRow(r);
    else
      PaintDBRow(r);
  }
  if (grid == sgVKUsers_) {
    UpdateUserCopyState();
  } else {
    // The server copy item follows the vector that was passed in, not a fresh read of the grid:
    // {false, true} turns it on, and an all-false vector turns it off.
    bool any = false;
    for (bool m : marks) any = any || m;
    miDBCopy_->setEnabled(any);
  }
}

// Clears all marks through SetMarks, so the rows are repainted and the copy items are switched off
// as well.
void TfrmBase::UnmarkAll(QTableWidget* grid) { SetMarks(grid, std::vector<bool>(grid->rowCount(), false)); }

// A row whose mark text is "True" gets the marked brush on every cell. Any other row gets the
// default brush, which wipes out an earlier colour.
void TfrmBase::PaintDBRow(int row) {
  const QTableWidgetItem* mark = sgDBList_->item(row, scDBCheck);
  const QBrush brush = mark && mark->text() == "True" ? QBrush(kMarkedRow) : QBrush();
  for (int c = 0; c < kDbListColumns; ++c)
    if (QTableWidgetItem* cell = sgDBList_->item(row, c)) cell->setBackground(brush);
}

// Takes the modifiers and the previous row that MarksEvent captured at mouse press, then resets
// them to NoModifier and -1. A later call with no new press therefore sees no Ctrl or Shift and no
// previous row. MarkClick then changes the vector in place.
void TfrmBase::MarkClickedRow(QTableWidget* grid, int row) {
  const Qt::KeyboardModifiers mods = clickModifiers_;
  const int focused = rowBeforeClick_;
  clickModifiers_ = Qt::NoModifier;
  rowBeforeClick_ = -1;
  std::vector<bool> marks = Marks(grid);
  MarkClick(marks, markKeys_, row, focused, mods.testFlag(Qt::ControlModifier), mods.testFlag(Qt::ShiftModifier));
  SetMarks(grid, marks);
}

// Both users copy items are on when at least one users row is marked.
void TfrmBase::UpdateUserCopyState() {
  bool any = false;
  for (bool m : Marks(sgVKUsers_)) any = any || m;
  miUserCopy_->setEnabled(any);
  miPmUserCopy_->setEnabled(any);
}

// Marks live in one grid at a time: a users click clears every server mark before applying the
// click to the users marks.
void TfrmBase::sgVKUsersCellClick(int row) {
  SelectUserRow(row);
  UnmarkAll(sgDBList_);
  MarkClickedRow(sgVKUsers_, row);
}

bool TfrmBase::MarksEvent(QObject* watched, QEvent* event) {
  for (QTableWidget* grid : {sgDBList_, sgVKUsers_}) {
    if (!grid) continue;  // events while the window is being built
    if (watched == grid->viewport() && event->type() == QEvent::MouseButtonPress) {
      // The click's row is focused by the time the grid reports it; the rules need the one before.
      clickModifiers_ = static_cast<QMouseEvent*>(event)->modifiers();
      rowBeforeClick_ = grid->currentRow();
      // False lets the press go on, so the grid still moves its focus and reports the click.
      return false;
    }
    // Mouse presses come to the viewport, but key events come to the grid itself.
    if (watched != grid) continue;
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      // The platform copy sequence copies the marked rows with the key format. Returning true
      // keeps the grid from doing its own copy.
      if (key->matches(QKeySequence::Copy)) {
        if (grid == sgVKUsers_)
          miUserCopyClick(true);
        else
          miDBCopyClick(true);
        return true;
      }
      // In the users grid, select-all does not select cells: the marks are replaced by what
      // InvertMarks makes of them.
      if (grid == sgVKUsers_ && key->matches(QKeySequence::SelectAll)) {
        std::vector<bool> marks = Marks(sgVKUsers_);
        InvertMarks(marks);
        SetMarks(sgVKUsers_, marks);
        return true;
      }
      // Auto-repeats are skipped, so holding a key counts as one press, recorded with the row
      // focused at that moment.
      if (!key->isAutoRepeat()) MarkKeyDown(markKeys_, KeyOf(*key), grid->currentRow());
    } else if (event->type() == QEvent::KeyRelease && !static_cast<QKeyEvent*>(event)->isAutoRepeat()) {
      MarkKeyUp(markKeys_);
    }
    return false;
  }
  return false;
}

// When keepLastSeparator is true the kCopyByKeys format is used, otherwise kServerCopyMenu. The
// item is turned off at once, and UnmarkAll at the end recomputes it from empty marks, so it stays
// off.
void TfrmBase::miDBCopyClick(bool keepLastSeparator) {
  miDBCopy_->setEnabled(false);
  const std::vector<bool> marks = Marks(sgDBList_);
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < sgDBList_->rowCount(); ++r) {
    if (!marks[r]) continue;
    std::vector<std::string> cells;
    for (int c = 0; c < kDbListColumns; ++c) {
      // Only visible columns are copied, in column order. The selection and status cells are
      // copied as IsRowSelected and StatusCell give them, not as the cell text.
      if (sgDBList_->isColumnHidden(c)) continue;
      if (c == scSelect)
        cells.push_back(IsRowSelected(r) ? "True" : "False");
      else if (c == scStatus)
        cells.push_back(std::to_string(StatusCell(r)));
      else
        cells.push_back(sgDBList_->item(r, c) ? sgDBList_->item(r, c)->text().toStdString() : std::string());
    }
    rows.push_back(std::move(cells));
  }
  QApplication::clipboard()->setText(
      QString::fromStdString(CopyText(rows, keepLastSeparator ? kCopyByKeys : kServerCopyMenu)));
  UnmarkAll(sgDBList_);
}

void TfrmBase::miUserCopyClick(bool byKeys) {
  const std::vector<bool> marks = Marks(sgVKUsers_);
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < sgVKUsers_->rowCount(); ++r) {
    if (!marks[r]) continue;
    std::vector<std::string> cells;
    // The cells a person sees: the progress column is there only while a domain refresh widens it.
    for (int c = 0; c < kUsersColumns; ++c) {
      if (sgVKUsers_->isColumnHidden(c) || sgVKUsers_->columnWidth(c) == 0) continue;
      cells.push_back(sgVKUsers_->item(r, c) ? sgVKUsers_->item(r, c)->text().toStdString() : std::string());
    }
    rows.push_back(std::move(cells));
  }
  QApplication::clipboard()->setText(QString::fromStdString(CopyText(rows, byKeys ? kCopyByKeys : kUsersCopyMenu)));
  UnmarkAll(sgVKUsers_);
}

// Needs a focused row even when rows are marked. Removes the marked users, or the focused user
// when none are marked, after a confirmation.
void TfrmBase::aURemoveExecute() {
  const int focused = sgVKUsers_->currentRow();
  if (focused < 0 || focused >= sgVKUsers_->rowCount()) return;
  const auto text = [this](int row, int column) {
    const QTableWidgetItem* cell = sgVKUsers_->item(row, column);
    return cell ? cell->text().toStdString() : std::string();
  };
  const std::vector<bool> marks = Marks(sgVKUsers_);
  std::vector<std::string> logins;
  // The first marked row names the user in the question, or the focused row when nothing is
  // marked. For example, with rows 3 and 5 marked and focus on row 1, named is 3 and n is 2.
  int named = focused;
  for (int r = 0; r < static_cast<int>(marks.size()); ++r) {
    if (!marks[r]) continue;
    logins.push_back(text(r, scUsersUsername));
    if (logins.size() == 1) named = r;
  }
  const int n = static_cast<int>(logins.size());
  const int m = SelectedConnectCount(ConnectList);
  const std::string question = RemovalQuestion(n, m, text(named, scUsersUsername), text(named, scUsersFIO));
  // Removing cannot be undone: No is the default.
  if (!prompter_.Confirm(QString::fromStdString(question), false)) return;
  // With no marks the question was about the focused user, so only that login is sent.
  if (n == 0) logins.push_back(text(focused, scUsersUsername));
  // The entries are copied, with typed passwords, on the window thread. The log lines are kept
  // until the landing, which writes them and then reloads the users list.
  work_->Start([this, list = WorkEntries(), logins](TDatabaseWork::Run& run) mutable {
    run.Use(list);
    std::vector<std::string> lines;
    RemoveUsers(list, logins, [&lines](const std::string& line) { lines.push_back(line); });
    return TDatabaseWork::Landing([this, lines = std::move(lines)] {
      for (const std::string& line : lines) AddLogEntry(line);
      aUsersListRefreshExecute();
    });
  });
}

}  // namespace vkadmin::ui
