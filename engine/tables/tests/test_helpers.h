// What the column, table and project tests share: engine strings for slot arguments, the
// last-error text, IDs and physical names, and compact JSON.
#pragma once

#include <string>
#include <string_view>

#include "core/base/json_writer.h"
#include "core/base/text.h"
#include "lodebase/tables.h"
#include "lode/bstr.h"

namespace lode::engine::test {

// An engine string for a slot's argument: slots read the length stored before the text.
struct Arg {
  Arg(std::u16string_view text) : s(text) {}
  operator const char16_t*() const { return s.get(); }
  lode::BStr s;
};

// Slot 3: the object's last-error text (emptied by the call).
template <class T>
std::string LastError(T* object) {
  lode::BStr text;
  object->GetLastError(text.out());
  return text.utf8();
}

// An object's ID, and a table's physical name in lower case (as the server folds it).
template <class T>
GUID IdOf(T* object) {
  GUID id = lode::kNullGuid;
  object->GetID(&id);
  return id;
}
inline std::string DBNameOf(IGeoTable* table) {
  lode::BStr name;
  table->GetDBName(name.out());
  return AsciiLower(name.utf8());
}

inline std::string Compact(const Json& j) { return WriteJson(j, JsonStyle::Compact); }

}  // namespace lode::engine::test
