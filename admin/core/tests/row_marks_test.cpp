// Row marks of the two grids: click sequences with Ctrl and Shift, Ctrl+A, and the copy text.
#include "vkadmin/row_marks.h"

#include <gtest/gtest.h>

#include <set>

namespace vkadmin {
namespace {

// One thing the user does to a grid of five rows.
struct Step {
  // Click uses row, ctrl and shift; KeyDown uses key; KeyUp uses none of them.
  enum Kind { Click, KeyDown, KeyUp } kind;
  int row = -1;  // Click
  bool ctrl = false;
  bool shift = false;
  MarkKey key = MarkKey::Other;  // KeyDown
};
// Aggregate initialisation fills kind, row, ctrl, shift and key in that order; the helpers below
// set only what their step needs.
Step At(int row) { return {Step::Click, row}; }
Step CtrlAt(int row) { return {Step::Click, row, true}; }
Step ShiftAt(int row) { return {Step::Click, row, false, true}; }
Step Down(MarkKey key) { return {Step::KeyDown, -1, false, false, key}; }
Step Up() { return {Step::KeyUp}; }

// "Shift inverts from the focused row down" traced: At(1) focuses 1, CtrlAt(2) marks 1 and 2,
// ShiftAt(4) inverts rows 2 to 4, giving {1, 3, 4}. "Shift held anchors" traced: the anchor is 1,
// At(3) inverts 1 to 3, then At(0) inverts 0 to 1, giving {0, 2, 3}.
TEST(RowMarks, ClickSequencesMarkRowsByTheCtrlAndShiftRules) {
  struct Case {
    const char* name;
    int focused;  // the grid's focused row before the first step
    std::vector<Step> steps;
    std::set<int> marked;
  };
  const Case cases[] = {
      {"plain clicks mark nothing", -1, {At(0), At(2), At(4)}, {}},
      {"Ctrl marks the focused row and the clicked one", -1, {At(0), CtrlAt(2)}, {0, 2}},
      {"Ctrl without a focused row marks the clicked one", -1, {CtrlAt(1)}, {1}},
      {"Ctrl adds rows one by one", -1, {At(0), CtrlAt(1), CtrlAt(3)}, {0, 1, 3}},
      {"Ctrl on a marked row unmarks it", -1, {At(0), CtrlAt(1), CtrlAt(1)}, {0}},
      {"Ctrl held counts for one click", -1, {Down(MarkKey::Ctrl), At(2), At(4)}, {2}},
      {"Ctrl held then released", 3, {Down(MarkKey::Ctrl), Up(), At(1)}, {}},
      {"Shift inverts from the focused row down", -1, {At(1), CtrlAt(2), ShiftAt(4)}, {1, 3, 4}},
      {"Shift inverts from the focused row up", -1, {At(3), ShiftAt(1)}, {1, 2, 3}},
      {"Shift on the focused row inverts that row", -1, {At(2), ShiftAt(2)}, {2}},
      {"Shift without a focused row does nothing", -1, {ShiftAt(2)}, {}},
      {"Shift held anchors where it went down", -1, {At(1), Down(MarkKey::Shift), At(3), At(0)}, {0, 2, 3}},
      {"Shift released ends the range", -1, {At(1), Down(MarkKey::Shift), At(3), Up(), At(4)}, {1, 2, 3}},
      {"another key leaves the held keys alone", -1, {At(0), Down(MarkKey::Other), At(2)}, {}},
      {"a click outside the rows changes nothing", -1, {At(0), CtrlAt(1), CtrlAt(7)}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from five unmarked rows and fresh key state.
    std::vector<bool> marks(5, false);
    MarkKeys keys;
    int focused = c.focused;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::Click:
          MarkClick(marks, keys, s.row, focused, s.ctrl, s.shift);
          // Mirrors the grid: a click on a row moves the focus there, a click outside rows 0 to 4
          // leaves it.
          if (s.row >= 0 && s.row < 5) focused = s.row;
          break;
        // The focused row is passed at key-down, which is where a held Shift takes its anchor.
        case Step::KeyDown: MarkKeyDown(keys, s.key, focused); break;
        case Step::KeyUp: MarkKeyUp(keys); break;
      }
    }
    std::set<int> marked;
    for (int r = 0; r < 5; ++r)
      if (marks[r]) marked.insert(r);
    EXPECT_EQ(marked, c.marked);
  }
}

// Flips each mark, so applying it twice restores the original marks.
TEST(RowMarks, CtrlAInvertsEveryMark) {
  std::vector<bool> marks = {true, false, false, true};
  InvertMarks(marks);
  EXPECT_EQ(marks, (std::vector<bool>{false, true, true, false}));
  InvertMarks(marks);
  EXPECT_EQ(marks, (std::vector<bool>{true, false, false, true}));
}

// kCopyByKeys ends every cell with ";". kServerCopyMenu drops only the final separator of each
// row. kUsersCopyMenu also leaves out empty cells. In every form rows are joined by newlines with
// none after the last row.
TEST(RowMarks, CopyTextOfEachForm) {
  const std::vector<std::vector<std::string>> rows = {
      {"ivan", "Иван Петров", "Администратор", "127.0.0.1", "geo"},
      {"petr", "", "Оператор", "127.0.0.1", "geo"},
      {"anna", "Анна", "", "", "geo2"},
  };
  struct Case {
    const char* name;
    CopyForm form;
    std::string text;
  };
  const Case cases[] = {
      {"Ctrl+C keeps empty cells and the final separator", kCopyByKeys,
       "ivan;Иван Петров;Администратор;127.0.0.1;geo;\npetr;;Оператор;127.0.0.1;geo;\nanna;Анна;;;geo2;"},
      {"the server list's menu drops the final separator", kServerCopyMenu,
       "ivan;Иван Петров;Администратор;127.0.0.1;geo\npetr;;Оператор;127.0.0.1;geo\nanna;Анна;;;geo2"},
      {"the users grid's menu also leaves empty cells out", kUsersCopyMenu,
       "ivan;Иван Петров;Администратор;127.0.0.1;geo\npetr;Оператор;127.0.0.1;geo\nanna;Анна;geo2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CopyText(rows, c.form), c.text);
  }
  EXPECT_EQ(CopyText({}, kCopyByKeys), "");
  // When every cell is left out, nothing remains, not even a separator.
  EXPECT_EQ(CopyText({{"", ""}}, kUsersCopyMenu), "");
}

}  // namespace
}  // namespace vkadmin
