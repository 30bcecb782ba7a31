// The marks of the server list's and the users grid's rows, kept apart from the grids'
// selection: the Ctrl and Shift rules of a click, Ctrl+A, and the text a copy puts on the
// clipboard. The windows keep one MarkKeys and apply the answers.
#pragma once

#include <string>
#include <vector>

namespace vkadmin {

// Ctrl or Shift pressed alone, and the row focused when Shift went down.
struct MarkKeys {
  bool CtrlHeld = false;
  bool ShiftHeld = false;
  int ShiftAnchorRow = -1;
};

// A key went down in a grid whose focused row is focusedRow (-1: none). Only Ctrl or Shift
// alone changes anything.
enum class MarkKey { Ctrl, Shift, Other };
void MarkKeyDown(MarkKeys& keys, MarkKey key, int focusedRow);
// Any key going up clears both.
void MarkKeyUp(MarkKeys& keys);

// A click on row clicked of a grid with marks.size() rows. focusedRow is the row focused
// before the click (-1: none); ctrl and shift are the click's own modifiers, which count as
// the keys held. Ctrl: a marked row is unmarked, otherwise the focused row and the clicked one
// are marked; CtrlHeld is cleared. Shift: every row from the anchor (ShiftAnchorRow while
// Shift is held, else the focused row) to the clicked one has its mark inverted; CtrlHeld is
// cleared when the anchor is not above the clicked row. Without either nothing changes.
void MarkClick(std::vector<bool>& marks, MarkKeys& keys, int clicked, int focusedRow, bool ctrl, bool shift);

// Ctrl+A in the users grid.
void InvertMarks(std::vector<bool>& marks);

// The clipboard text of a copy: one line per row given (the marked rows' visible cells), each
// cell followed by ";", lines joined by "\n". The menus' "Копировать" drops the final ";"
// (and in the users grid leaves empty cells out); Ctrl+C keeps every cell and the final ";".
struct CopyForm {
  bool keepLastSeparator = false;
  bool skipEmptyCells = false;
};
constexpr CopyForm kCopyByKeys{true, false};
constexpr CopyForm kServerCopyMenu{false, false};
constexpr CopyForm kUsersCopyMenu{false, true};
std::string CopyText(const std::vector<std::vector<std::string>>& rows, CopyForm form);

}  // namespace vkadmin
