/*
 * Turns staged text into integers, finite doubles, Booleans and OLE date values. Each parser first
 * trims blanks and returns no value, or a fixed fallback for dates, instead of throwing.
 * ImportBoolean reuses ImportInteger, and ImportDateTime tries the dotted date form before the
 * database layer's parser.
 */
#include "exchange/import_values.h"

#include <charconv>
#include <cmath>
#include <string>

#include "lode/db/value_text.h"

namespace lode::engine {

namespace {

// Only space, tab, carriage return and line feed count as blanks, and an all-blank text becomes
// empty.
std::string_view Trim(std::string_view text) {
  const size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

bool AllDigits(std::string_view text) {
  // Empty text is not digits, so a lone sign or an empty field is rejected through here.
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Days from 1899-12-30 to the civil date (proleptic Gregorian).
std::optional<double> OleDay(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1 || y < 100 || y > 9999) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The day is checked against the month's length, with one more day in February of a leap year:
  // 29.02.2023 has no value, while 29.02.2024 does.
  if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  const int yy = y - (m <= 2);
  const int era = yy / 400;
  const int yoe = yy - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long days1970 = static_cast<long>(era) * 146097 + doe - 719468;
  // The day count from 1970 plus kImportDateFallback, which is 1970-01-01 as an OLE date, gives
  // the OLE day.
  return static_cast<double>(days1970) + kImportDateFallback;
}

int Number(std::string_view digits) {
  int v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return v;
}

// "DD.MM.YYYY[ HH:MM[:SS]]", as the export writes dates.
std::optional<double> DottedDate(std::string_view t) {
  if (t.size() < 10 || t[2] != '.' || t[5] != '.') return std::nullopt;
  if (!AllDigits(t.substr(0, 2)) || !AllDigits(t.substr(3, 2)) || !AllDigits(t.substr(6, 4))) return std::nullopt;
  auto day = OleDay(Number(t.substr(6, 4)), Number(t.substr(3, 2)), Number(t.substr(0, 2)));
  if (!day) return std::nullopt;
  std::string_view rest = t.substr(10);
  if (rest.empty()) return day;
  if (rest[0] != ' ') return std::nullopt;
  rest = rest.substr(1);
  if (rest.size() != 5 && rest.size() != 8) return std::nullopt;
  if (!AllDigits(rest.substr(0, 2)) || rest[2] != ':' || !AllDigits(rest.substr(3, 2))) return std::nullopt;
  int h = Number(rest.substr(0, 2)), m = Number(rest.substr(3, 2)), s = 0;
  if (rest.size() == 8) {
    if (rest[5] != ':' || !AllDigits(rest.substr(6, 2))) return std::nullopt;
    s = Number(rest.substr(6, 2));
  }
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  // The time is a fraction of a day: "05.03.2021 14:30" adds 52200 / 86400, about 0.604, to the
  // date's day.
  return *day + (h * 3600 + m * 60 + s) / 86400.0;
}

}  // namespace

std::optional<int32_t> ImportInteger(std::string_view text) {
  std::string_view t = Trim(text);
  const bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (!AllDigits(t)) return std::nullopt;
  int64_t v = 0;
  for (char c : t) {
    v = v * 10 + (c - '0');
    // Stopping just past 2147483648 keeps the 64-bit sum from overflowing on long digit runs and
    // still lets "-2147483648" through. "2147483648" itself is refused by the range check below.
    if (v > 2147483648LL) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::optional<double> ImportDouble(std::string_view text, char decimalSeparator) {
  std::string t(Trim(text));
  if (t.empty()) return std::nullopt;
  // With ',' as the separator, "1,5" is read as 1.5, while "1.5" has no value.
  if (decimalSeparator != '.') {
    if (t.find('.') != std::string::npos) return std::nullopt;  // not this file's number form
    for (char& c : t)
      if (c == decimalSeparator) c = '.';
  }
  // std::from_chars does not take a leading '+', so it is stepped over here; the character check
  // below still sees it.
  const char* begin = t.data() + (t[0] == '+' ? 1 : 0);
  double v = 0;
  auto [end, ec] = std::from_chars(begin, t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  // from_chars reads "inf" and "nan" too; only digits, a sign, the point and an exponent
  // make a number here.
  for (char c : t)
    if (!(c >= '0' && c <= '9') && c != '.' && c != '-' && c != '+' && c != 'e' && c != 'E') return std::nullopt;
  return v;
}

bool ImportBoolean(std::string_view text) {
  const std::string_view t = Trim(text);
  // Integers come first, so "2" and "-1" are true and "0" is false before any word is compared.
  if (auto i = ImportInteger(t)) return *i != 0;
  std::string lower;
  for (char c : t) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower == "true" || lower == "t";
}

double ImportDateTime(std::string_view text) {
  const std::string_view t = Trim(text);
  if (t.empty()) return kImportDateFallback;
  // The dotted form is tried first; text matching neither form gets the 1970 fallback, just like
  // blank text.
  if (auto d = DottedDate(t)) return *d;
  if (auto d = db::ParseDateTimeText(t)) return *d;
  return kImportDateFallback;
}

}  // namespace lode::engine
