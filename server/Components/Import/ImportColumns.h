// The "columns" of an import request, read once for both importers: each element links a
// source column to a receiving column, marks the receiver as the autoincrement column, as
// left to its default, or as read by code.
#pragma once

#include <json/value.h>
#include <lodebase/exchange.h>

#include <string>
#include <variant>

namespace Components::Import {

// The file importer or the ODBC importer: both take the same column setters.
using Importer = std::variant<ICSVImport*, IODBCImport*>;

// What the file and the ODBC import filters do otherwise.
struct ColumnRules {
  std::string logTag;  // "[ImportParamFilter] "
  bool required = true;  // "columns" absent is a refusal (the file import) or nothing to link
};

// Links every element of body["columns"] in element order, each as: the autoincrement
// column or else the default column (autoincrement wins), the code flag when "code" is a
// Boolean, then the link of "source" to "receiver". False, after logging why, when the
// member is absent but required, not an array, or an element is not an object or holds a
// member of the wrong kind: "receiver"/"source" an array or object, "autoincrement"/"default"
// other than a Boolean, null or number, a text that is not whole UTF-8 without NUL. Such an
// element links nothing; the others are linked all the same, so every problem is logged.
bool LinkColumns(const Json::Value& body, const Importer& importer, const ColumnRules& rules);

}  // namespace Components::Import
