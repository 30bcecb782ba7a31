/*
 * Checks names that clients send before they are spliced into SQL. Single names and comma lists go
 * through the column-name rule, and column definitions also pass a character filter on their type
 * part. RefusalNote turns a refused name into a note for the client.
 */
#include "core/sql/identifier.h"

#include "core/base/text.h"
#include "lodebase/column_names.h"

namespace lode::engine::sql {
namespace {

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsSafeIdentifier(std::string_view name) { return lode::CheckColumnName(name) == lode::ColumnNameFault::kNone; }

std::string RefusalNote(std::u16string_view name, int32_t kind) {
  // The name is converted to UTF-8 so that the same rule judges it as it judges other names;
  // kNotValid leaves the switch and gets the general rule text.
  switch (lode::CheckColumnName(Utf8(name), kind)) {
    case lode::ColumnNameFault::kNone: return "";
    case lode::ColumnNameFault::kReserved: return ": the name is reserved";
    case lode::ColumnNameFault::kNoRoomForResults: return ": " + std::string(lode::kConditionColumnNameRule);
    case lode::ColumnNameFault::kNotValid: break;
  }
  return ": " + std::string(lode::kColumnNameRule);
}

bool IsSafeIdentifierList(std::string_view names) {
  size_t start = 0;
  while (true) {
    // Items are checked one by one up to each comma; the last item runs from the final comma to
    // the end, so "A,B," ends with an empty item.
    const size_t comma = names.find(',', start);
    if (!IsSafeIdentifier(names.substr(start, comma == std::string_view::npos ? names.npos : comma - start)))
      return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

bool IsSafeColumnDefinition(std::string_view definition) {
  size_t end = 0;
  while (end < definition.size() && definition[end] != ' ') ++end;
  // A definition with no blank is refused: for "X", end equals the size. The type part starts at
  // the blank itself, so leading blanks pass the filter.
  if (!IsSafeIdentifier(definition.substr(0, end)) || end == definition.size()) return false;
  for (char c : definition.substr(end))
    if (!IsLetter(c) && !IsDigit(c) && c != ' ' && c != '(' && c != ')') return false;
  return true;
}

}  // namespace lode::engine::sql
