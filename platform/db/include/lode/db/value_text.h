// The database layer's readings of value texts, for code outside the layer that turns a
// text into a typed value the way a field read does (blanks around the value allowed,
// "." as decimal separator, whatever the locale).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lode::db {

std::optional<int64_t> ParseIntegerText(std::string_view text);
std::optional<double> ParseFloatText(std::string_view text);  // also "NaN", "Infinity"
std::optional<bool> ParseBooleanText(std::string_view text);  // t/f, true/false, 1/0, any case
// An OLE date from "YYYY-MM-DD", optionally " HH:MM[:SS[.f...]]", or a bare time of day.
std::optional<double> ParseDateTimeText(std::string_view text);
// An OLE date as "YYYY-MM-DD HH:MM:SS.mmm", the form the database reads back; throws Error
// outside the years 1..9999.
std::string FormatDateTimeText(double oleDate);

}  // namespace lode::db
