// How an import reads a staged text as a value of a column's type. The rules belong to the
// import (no process-wide number or date format): blanks around a number, Boolean or
// date-time are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lode::engine {

// An optional sign and digits within 32 bits; anything else has no value.
std::optional<int32_t> ImportInteger(std::string_view text);
// A number with the importer's decimal separator, finite only (NaN and the infinities
// have no value).
std::optional<double> ImportDouble(std::string_view text, char decimalSeparator);
// true/false and t/f in any letter case, and integers (0 false, any other true);
// anything else is false.
bool ImportBoolean(std::string_view text);
// An OLE date from the ISO forms the database layer reads or "DD.MM.YYYY[ HH:MM[:SS]]";
// anything else is 1 January 1970 00:00.
double ImportDateTime(std::string_view text);

inline constexpr double kImportDateFallback = 25569.0;  // 1970-01-01 as an OLE date

}  // namespace lode::engine
