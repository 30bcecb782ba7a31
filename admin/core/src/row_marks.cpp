#include "vkadmin/row_marks.h"

#include <algorithm>

namespace vkadmin {

void MarkKeyDown(MarkKeys& keys, MarkKey key, int focusedRow) {
  if (key == MarkKey::Ctrl) {
    keys.CtrlHeld = true;
  } else if (key == MarkKey::Shift) {
    keys.ShiftHeld = true;
    keys.ShiftAnchorRow = focusedRow;
  }
}

void MarkKeyUp(MarkKeys& keys) { keys.CtrlHeld = keys.ShiftHeld = false; }

void MarkClick(std::vector<bool>& marks, MarkKeys& keys, int clicked, int focusedRow, bool ctrl, bool shift) {
  const int rows = static_cast<int>(marks.size());
  if (clicked < 0 || clicked >= rows) return;
  if (keys.CtrlHeld || ctrl) {
    if (marks[clicked]) {
      marks[clicked] = false;
    } else {
      if (focusedRow >= 0 && focusedRow < rows) marks[focusedRow] = true;
      marks[clicked] = true;
    }
    keys.CtrlHeld = false;
  } else if (keys.ShiftHeld || shift) {
    const int anchor = keys.ShiftHeld ? keys.ShiftAnchorRow : focusedRow;
    if (anchor < 0 || anchor >= rows) return;
    for (int r = std::min(anchor, clicked); r <= std::max(anchor, clicked); ++r) marks[r] = !marks[r];
    if (anchor >= clicked) keys.CtrlHeld = false;
  }
}

void InvertMarks(std::vector<bool>& marks) { marks.flip(); }

std::string CopyText(const std::vector<std::vector<std::string>>& rows, CopyForm form) {
  std::string text;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) text += '\n';
    std::string line;
    for (const std::string& cell : rows[r]) {
      if (form.skipEmptyCells && cell.empty()) continue;
      line += cell;
      line += ';';
    }
    if (!form.keepLastSeparator && !line.empty()) line.pop_back();
    text += line;
  }
  return text;
}

}  // namespace vkadmin
