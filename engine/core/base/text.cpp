/*
 * Locale-independent number text built on std::to_chars, and full case mapping through ICU's root
 * locale, reached by ToIcu and FromIcu (UTF-8 to icu::UnicodeString and back). Format scans a
 * printf-like pattern, takes one FormatArg per recognised conversion, and lets FormatArg::Render
 * choose the text by the argument's kind, applying width and precision. The quoting, splitting and
 * extraction helpers walk UTF-16 units or bytes and return UTF-8.
 */
#include "core/base/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <unordered_set>

#include "lode/ascii.h"
#include "lodebase/column_names.h"

namespace lode::engine {

namespace {

icu::UnicodeString ToIcu(std::string_view utf8) {
  // The length is narrowed to int32_t, ICU's length type.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string FromIcu(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

void SetOut(LbStr* out, std::u16string_view text) {
  if (out) *out = lode::AllocLbStr(text);
}

std::string IntToStr(int64_t value) {
  // Twenty-four bytes hold any int64_t, whose longest text is the 20 characters of its minimum.
  // to_chars writes no terminator, so r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string FloatToFixed(double value, int decimals) {
  char buf[400];
  // When the fixed form does not fit the 400 bytes, to_chars fails and the result is "0". For
  // example, 1e308 with 100 decimals needs 309 + 1 + 100 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

// A number's kind decides its text. For d and u, a float is cut toward zero (2.9 gives 2) and a
// text passes as is. For x and X, an integer is taken as 32 bits, so -1 gives ffffffff, and
// precision pads with zeros: "%.8X" of 0x1A gives "0000001A". For f, the default is two decimals.
// Any other conversion, s in practice, writes integers in decimal and floats with two decimals.
// Width pads on the left with spaces: "%5d" of 42 gives "   42".
std::string FormatArg::Render(char conv, int width, int precision) const {
  std::string s;
  switch (conv) {
    case 'd':
    case 'u':
      s = kind_ == kInt     ? IntToStr(int_)
          : kind_ == kFloat ? IntToStr(static_cast<int64_t>(float_))
                            : std::string(text_);
      break;
    case 'x':
    case 'X': {
      if (kind_ != kInt) {
        s = text_;
        break;
      }
      char buf[20];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(static_cast<uint32_t>(int_)), 16);
      s.assign(buf, r.ptr);
      if (conv == 'X') s = AsciiUpper(s);
      if (precision > 0 && static_cast<int>(s.size()) < precision) s.insert(0, precision - s.size(), '0');
      break;
    }
    case 'f':
      s = kind_ == kFloat ? FloatToFixed(float_, precision < 0 ? 2 : precision)
          : kind_ == kInt ? FloatToFixed(static_cast<double>(int_), precision < 0 ? 2 : precision)
                          : std::string(text_);
      break;
    default: s = kind_ == kInt ? IntToStr(int_) : kind_ == kFloat ? FloatToFixed(float_, 2) : std::string(text_);
  }
  if (width > 0 && static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), ' ');
  return s;
}

// Each % starts a spec: "%%" gives one "%", then come width digits and an optional "." with
// precision digits. Arguments are used left to right, and extra ones are ignored.
std::string Format(std::string_view f, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  auto arg = args.begin();
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out.push_back(f[i]);
      continue;
    }
    size_t j = i + 1;
    if (j < f.size() && f[j] == '%') {
      out.push_back('%');
      i = j;
      continue;
    }
    int width = 0, precision = -1;
    while (j < f.size() && f[j] >= '0' && f[j] <= '9') width = width * 10 + (f[j++] - '0');
    if (j < f.size() && f[j] == '.') {
      precision = 0;
      ++j;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') precision = precision * 10 + (f[j++] - '0');
    }
    // An unknown conversion, a pattern that ends inside a spec, or a spec with no argument left is
    // copied verbatim. So "100%% %s %d" with {"x"} gives "100% x %d".
    if (j >= f.size() || std::string_view("sdufxX").find(f[j]) == std::string_view::npos || arg == args.end()) {
      // The conversion character is included when present; at the end of the pattern, the rest of
      // the pattern is taken.
      out.append(f.substr(i, j - i + (j < f.size() ? 1 : 0)));
      i = j;
      continue;
    }
    out += arg->Render(f[j], width, precision);
    ++arg;
    i = j;
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string r(s);
  // Bytes of 0x80 and above are left alone, so UTF-8 text stays intact.
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

std::string AsciiLower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

// Full mapping may change the length: "ß" upper-cases to "SS".
std::string UnicodeUpper(std::string_view utf8) { return FromIcu(ToIcu(utf8).toUpper(icu::Locale::getRoot())); }

std::string UnicodeLower(std::string_view utf8) { return FromIcu(ToIcu(utf8).toLower(icu::Locale::getRoot())); }

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  auto ascii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  // The pure-ASCII case is settled without ICU; any other byte sends both texts through full
  // lower-casing.
  if (ascii(a) && ascii(b)) return lode::EqualsNoCaseAscii(a, b);
  return UnicodeLower(a) == UnicodeLower(b);
}

std::u16string UnicodeLower(std::u16string_view text) {
  // Column and table names are mostly ASCII, where lower case is A..Z alone.
  if (std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; })) {
    std::u16string out(text);
    for (char16_t& c : out)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
  }
  icu::UnicodeString s(text.data(), static_cast<int32_t>(text.size()));
  s.toLower(icu::Locale::getRoot());
  // Full mapping can lengthen the text: "İ" becomes "i" plus U+0307, two units.
  return std::u16string(s.getBuffer(), static_cast<size_t>(s.length()));
}

std::string CapitalizeUTF8(std::string_view utf8) {
  icu::UnicodeString s = ToIcu(utf8);
  if (s.isEmpty()) return {};
  // The first code point may be a surrogate pair, and U16_LENGTH gives 2 for it.
  const int32_t firstLen = U16_LENGTH(s.char32At(0));
  icu::UnicodeString first(s, 0, firstLen), rest(s, firstLen);
  // The two parts are mapped separately, so "ßA" becomes "SS" followed by "a".
  first.toUpper(icu::Locale::getRoot());
  rest.toLower(icu::Locale::getRoot());
  return FromIcu(first) + FromIcu(rest);
}

int32_t CountChar(std::u16string_view s, char c) {
  const std::string a = Utf8(s);
  // Counts bytes of the UTF-8 form. An ASCII c never matches a byte inside a multi-byte sequence,
  // so "a;б;;" gives 3.
  return static_cast<int32_t>(std::count(a.begin(), a.end(), c));
}

std::string QuoteStr(std::u16string_view s, char16_t open, char16_t close) {
  // With equal characters this is the standard quoting; with different ones every open or
  // close character inside is doubled. Both come down to the same walk.
  std::u16string r(1, open);
  for (char16_t c : s) {
    r.push_back(c);
    // With "'" as both characters, "it's" becomes "'it''s'". With "[" and "]", both "a[b" and
    // "a]b" double their inner character.
    if (c == open || c == close) r.push_back(c);
  }
  r.push_back(close);
  return Utf8(r);
}

std::vector<std::string> SplitQuoted(std::u16string_view s, char16_t openQuote, char16_t closeQuote, char delimiter) {
  // Going through unsigned char maps a delimiter byte above 0x7F to U+0080..U+00FF rather than to
  // a wrapped value.
  const auto delim = static_cast<char16_t>(static_cast<unsigned char>(delimiter));
  std::vector<std::string> fields;
  std::u16string field;
  bool inside = false, endedOnDelimiter = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    // Quote characters only toggle inside and are dropped. A doubled quote closes and reopens,
    // adding nothing, so "a""b" gives ab.
    if (c == delim && !inside) {
      fields.push_back(Utf8(field));
      field.clear();
      if (i + 1 == s.size()) endedOnDelimiter = true;
    } else if (c == openQuote && !inside) {
      inside = true;
    } else if (c == closeQuote && inside) {
      inside = false;
    } else {
      field.push_back(c);
    }
  }
  // A delimiter as the last unit adds no empty field: "a;b;" gives {a, b}. But "" and ";" both
  // give {""}, and ";;" gives {"", ""}.
  if (!endedOnDelimiter) fields.push_back(Utf8(field));
  return fields;
}

// Positions are 1-based, and a start below 1 is read as 1. Each opening character clears the text
// gathered so far, so the innermost pair wins. For "a(b(c)d)", the opens at 2 and 4 leave first =
// 5, and the close at 6 sets last = 6 and returns "c". With fewer than two quote characters, the
// result is empty and only first is set.
std::string ExtractBetween(std::string_view s, std::string_view quotes, int32_t start, int32_t& first, int32_t& last) {
  first = start;
  if (quotes.size() < 2) return {};
  std::string acc;
  for (int64_t i = std::max<int64_t>(start, 1); i <= static_cast<int64_t>(s.size());) {
    const char c = s[static_cast<size_t>(i - 1)];
    if (c == quotes[0]) {
      acc.clear();
      first = static_cast<int32_t>(++i);
    } else if (c == quotes[1]) {
      last = static_cast<int32_t>(i);
      return acc;
    } else {
      acc.push_back(c);
      ++i;
    }
  }
  return {};
}

bool IsReservedWord(std::string_view utf8Name) {
  static const std::unordered_set<std::string_view> kWords(std::begin(lode::kReservedColumnNames),
                                                           std::end(lode::kReservedColumnNames));
  // The set is built once, from the reserved list. The name is upper-cased with full mapping
  // first, so "ſelect" becomes "SELECT".
  return kWords.contains(UnicodeUpper(utf8Name));
}

}  // namespace lode::engine
