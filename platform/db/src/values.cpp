// Value texts: numbers, booleans and OLE dates as the layer reads and writes them.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "lode/db/detail.h"
#include "lode/db/value_text.h"

namespace lode::db::detail {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Days between 1970-01-01 and the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day is the last day of its year. An era is 400
  // years, or 146097 days, and 719468 is where 1970-01-01 falls in that count from 0000-03-01.
  // Example: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4*146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // This is the inverse of DaysFromCivil: it moves to the March-based count, splits off 400-year
  // eras, then finds year, day of year and month inside the era. Example: z = 19782 gives
  // 2024-02-29.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

constexpr int64_t kOleEpochDays = -25569;  // 1899-12-30 counted from 1970-01-01
constexpr int64_t kMsPerDay = 86400000;

// Reads exactly n digits at s[pos].
bool Digits(std::string_view s, size_t& pos, size_t n, int& value) {
  // pos moves only when all n characters are digits, so a failed read leaves the position where it
  // was.
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(s[pos + i])) return false;
    value = value * 10 + (s[pos + i] - '0');
  }
  pos += n;
  return true;
}

// "HH:MM[:SS[.f...]]" at s[pos]; the time as a fraction of a day.
bool ParseTime(std::string_view s, size_t& pos, double& dayFraction) {
  // sec stays 0 when the seconds are absent, so "13:45" reads as 13:45:00.
  int h, mi, sec = 0;
  if (!Digits(s, pos, 2, h) || pos >= s.size() || s[pos] != ':') return false;
  ++pos;
  if (!Digits(s, pos, 2, mi)) return false;
  double frac = 0;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!Digits(s, pos, 2, sec)) return false;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      double scale = 0.1;
      size_t start = pos;
      // Any number of fraction digits is read, each at a tenth of the previous one's weight; a
      // point with no digit after it fails.
      while (pos < s.size() && IsDigit(s[pos])) {
        frac += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) return false;
    }
  }
  // An hour of 24 and a second of 60 are allowed, and 24:00 gives a fraction of 1.0. Example:
  // 13:45:30 is 49530 s, or 0.5732638... of a day.
  if (h > 24 || mi > 59 || sec > 60) return false;
  dayFraction = ((h * 60.0 + mi) * 60.0 + sec + frac) / 86400.0;
  return true;
}

// A zone suffix: "Z", "+HH", "+HH:MM", "+HHMM", "+HH:MM:SS" (dropped).
bool SkipZone(std::string_view s, size_t& pos) {
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
    return true;
  }
  // After the sign come two hour digits, then up to two more two-digit parts, each with an
  // optional colon, so "+0530" and "+05:30" both pass. The offset is read and dropped, never
  // applied.
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  ++pos;
  int v;
  if (!Digits(s, pos, 2, v)) return false;
  for (int part = 0; part < 2 && pos < s.size(); ++part) {
    if (s[pos] == ':') ++pos;
    if (!Digits(s, pos, 2, v)) return false;
  }
  return true;
}

}  // namespace

std::string FormatInt(int64_t value) {
  char buf[24];
  // 24 bytes hold the longest int64 text, "-9223372036854775808", which is 20 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string FormatDouble(double value) {
  // NaN and the infinities get fixed words instead of to_chars' "nan" and "inf". Finite values get
  // the shortest text that reads back to the same double.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::optional<int64_t> ParseInt(std::string_view text) {
  text = TrimBlanks(text);
  // from_chars takes '-' but not '+', so one leading '+' is dropped here. A result counts only
  // when the whole trimmed text was used without error; "12x", an empty text and a value past
  // int64 all give nullopt.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int64_t v;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(std::string_view text) {
  text = TrimBlanks(text);
  // The rules match ParseInt. from_chars also reads "nan" and "infinity" in any case, so
  // FormatDouble's "NaN", "Infinity" and "-Infinity" read back.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double v;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<bool> ParseBool(std::string_view text) {
  text = TrimBlanks(text);
  // Letters compare without case and digits exactly; any other text, such as "yes" or "2", gives
  // nullopt.
  if (EqualsNoCaseAscii(text, "t") || EqualsNoCaseAscii(text, "true") || text == "1") return true;
  if (EqualsNoCaseAscii(text, "f") || EqualsNoCaseAscii(text, "false") || text == "0") return false;
  return std::nullopt;
}

std::string FormatOleDate(double oleDate) {
  // The 3.0e6 bound keeps the day count far inside int64 before the year check below.
  if (!std::isfinite(oleDate) || std::fabs(oleDate) > 3.0e6) throw Error("date-time value out of range");
  // The whole part counts days (negative before 1899-12-30); the fraction, taken without
  // its sign, is always the time of that day.
  double whole = std::trunc(oleDate);
  int64_t days = static_cast<int64_t>(whole);
  int64_t ms = std::llround(std::fabs(oleDate - whole) * kMsPerDay);
  // Rounding to milliseconds can reach a whole day: 45351.99999999999 rounds to 86400000 ms, which
  // becomes 00:00:00.000 of day 45352. Negative example: -1.25 gives days -1 and 21600000 ms, so
  // 1899-12-29 06:00:00.000.
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    ++days;
  }
  int64_t y;
  unsigned m, d;
  // Example: 45351.5 gives days 45351, and 45351 - 25569 = 19782 days from 1970, so the result is
  // 2024-02-29 12:00:00.000.
  CivilFromDays(days + kOleEpochDays, y, m, d);
  if (y < 1 || y > 9999) throw Error("date-time value out of range");
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%03d", static_cast<int>(y), m, d,
                static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60),
                static_cast<int>(ms % 1000));
  return buf;
}

std::optional<double> ParseOleDate(std::string_view text) {
  text = TrimBlanks(text);
  size_t pos = 0;
  double fraction = 0;
  // A bare time of day.
  if (text.size() >= 5 && text[2] == ':') {
    if (!ParseTime(text, pos, fraction)) return std::nullopt;
    SkipZone(text, pos);
    // The result is the day fraction alone, on day 0, which is that time on 1899-12-30.
    return pos == text.size() ? std::optional<double>(fraction) : std::nullopt;
  }
  // Years of four or more digits.
  size_t yearEnd = 0;
  while (yearEnd < text.size() && IsDigit(text[yearEnd])) ++yearEnd;
  // The digit run must be four to six long and end at '-', so years run from 0000 to 999999;
  // "24-01-01" fails.
  if (yearEnd < 4 || yearEnd > 6 || yearEnd >= text.size() || text[yearEnd] != '-') return std::nullopt;
  int64_t year = 0;
  for (size_t i = 0; i < yearEnd; ++i) year = year * 10 + (text[i] - '0');
  pos = yearEnd + 1;
  int month, day;
  if (!Digits(text, pos, 2, month) || pos >= text.size() || text[pos] != '-') return std::nullopt;
  ++pos;
  if (!Digits(text, pos, 2, day)) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  // A space or 'T' joins the date to a time; with neither, the date alone means midnight.
  if (pos < text.size() && (text[pos] == ' ' || text[pos] == 'T')) {
    ++pos;
    if (!ParseTime(text, pos, fraction)) return std::nullopt;
  }
  // Any text left after the skipped zone makes the parse fail.
  SkipZone(text, pos);
  if (pos != text.size()) return std::nullopt;
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kOleEpochDays;
  double d = static_cast<double>(days);
  // This mirrors FormatOleDate: before the epoch the time is subtracted, so 1899-12-29 06:00 gives
  // -1 - 0.25 = -1.25.
  return days >= 0 ? d + fraction : d - fraction;
}

}  // namespace lode::db::detail

namespace lode::db {

// Public names over the detail functions, with the same results and the same throws.
std::optional<int64_t> ParseIntegerText(std::string_view text) { return detail::ParseInt(text); }
std::optional<double> ParseFloatText(std::string_view text) { return detail::ParseDouble(text); }
std::optional<bool> ParseBooleanText(std::string_view text) { return detail::ParseBool(text); }
std::optional<double> ParseDateTimeText(std::string_view text) { return detail::ParseOleDate(text); }
std::string FormatDateTimeText(double oleDate) { return detail::FormatOleDate(oleDate); }

}  // namespace lode::db
