// Text helpers of the engine: lenient UTF conversions, locale-independent formatting,
// and the small string operations the engine's components share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lode/utf.h"
#include "lodebase/types.h"

namespace lode::engine {

// UTF-8 <-> UTF-16 that never throw: invalid input becomes U+FFFD.
inline std::u16string Utf16(std::string_view utf8) { return lode::Utf8ToUtf16Lossy(utf8); }
inline std::string Utf8(std::u16string_view utf16) { return lode::Utf16ToUtf8Lossy(utf16); }
inline std::string Utf8(const char16_t* lbstr) { return Utf8(lode::View(lbstr)); }
inline std::u16string_view View(const char16_t* lbstr) { return lode::View(lbstr); }

// A new engine string (the receiver frees it); a null out pointer is ignored.
void SetOut(LbStr* out, std::u16string_view text);
inline void SetOutUtf8(LbStr* out, std::string_view text) {
  if (out) *out = lode::AllocLbStrUtf8Lossy(text);
}

// Numbers as text, independent of any locale.
std::string IntToStr(int64_t value);
// Fixed-point with the given number of decimals ("%.*f"), "." as separator.
std::string FloatToFixed(double value, int decimals);

// One argument of Format.
class FormatArg {
 public:
  FormatArg(std::string_view s) : kind_(kText), text_(s) {}
  FormatArg(const char* s) : kind_(kText), text_(s ? s : "") {}
  FormatArg(const std::string& s) : kind_(kText), text_(s) {}
  FormatArg(std::u16string_view s) : kind_(kOwned), owned_(Utf8(s)) { text_ = owned_; }
  FormatArg(const std::u16string& s) : FormatArg(std::u16string_view(s)) {}
  // A UTF-16 literal; pass an engine string as View(s).
  template <size_t N>
  FormatArg(const char16_t (&s)[N]) : FormatArg(std::u16string_view(s, N - 1)) {}
  FormatArg(int v) : kind_(kInt), int_(v) {}
  FormatArg(long v) : kind_(kInt), int_(v) {}
  FormatArg(long long v) : kind_(kInt), int_(v) {}
  FormatArg(unsigned v) : kind_(kInt), int_(v) {}
  FormatArg(unsigned long v) : kind_(kInt), int_(static_cast<int64_t>(v)) {}
  FormatArg(double v) : kind_(kFloat), float_(v) {}
  FormatArg(const FormatArg& o) : kind_(o.kind_), text_(o.text_), owned_(o.owned_), int_(o.int_), float_(o.float_) {
    if (kind_ == kOwned) text_ = owned_;
  }
  FormatArg& operator=(const FormatArg&) = delete;

  std::string Render(char conversion, int width, int precision) const;

 private:
  enum Kind { kText, kOwned, kInt, kFloat } kind_;
  std::string_view text_;
  std::string owned_;
  int64_t int_ = 0;
  double float_ = 0;
};

// printf-like formatting of the engine's texts: %s, %d, %u, %x, %X, %f (two decimals by
// default), width and precision ("%5.3f"), "%%". Locale-independent; a conversion without
// an argument stays as written.
std::string Format(std::string_view format, std::initializer_list<FormatArg> args);

// ASCII-only case conversion.
std::string AsciiUpper(std::string_view s);
std::string AsciiLower(std::string_view s);

// Full Unicode case mapping (locale-independent root rules).
std::string UnicodeUpper(std::string_view utf8);
std::string UnicodeLower(std::string_view utf8);
std::u16string UnicodeLower(std::u16string_view text);

// Whether two UTF-8 texts are the same but for letter case (full Unicode lower case).
bool SameTextIgnoringCase(std::string_view a, std::string_view b);

// The position of name among count names (nameAt(i) gives the i-th, UTF-8): the same name
// first, then one differing only in letter case ("ГЛУБИНА" for "глубина"); -1 for none.
template <class NameAt>
int32_t IndexOfName(size_t count, NameAt nameAt, std::string_view name) {
  for (size_t i = 0; i < count; ++i)
    if (std::string_view(nameAt(i)) == name) return static_cast<int32_t>(i);
  for (size_t i = 0; i < count; ++i)
    if (SameTextIgnoringCase(nameAt(i), name)) return static_cast<int32_t>(i);
  return -1;
}

// The first character upper-cased, every further one lower-cased.
std::string CapitalizeUTF8(std::string_view utf8);

// Number of bytes of the UTF-8 form of s equal to c.
int32_t CountChar(std::u16string_view s, char c);

// Quotes with open/close; with equal characters the standard way (inner ones doubled),
// else every open or close byte inside is doubled: QuoteStr(u"a]b", '[', ']') == "[a]]b]".
std::string QuoteStr(std::u16string_view s, char16_t open, char16_t close);

// Splits a line into fields at delimiter outside quotes; quote characters are dropped.
std::vector<std::string> SplitQuoted(std::u16string_view s, char16_t openQuote, char16_t closeQuote, char delimiter);

// The text between the innermost opening quote before the first closing one, scanning from
// start (1-based). first/last receive positions (1-based); empty result when no closing
// quote follows (last left unchanged).
std::string ExtractBetween(std::string_view s, std::string_view quotes, int32_t start, int32_t& first, int32_t& last);

// A column name that may not be used: its upper-cased form is a reserved word.
bool IsReservedWord(std::string_view utf8Name);

}  // namespace lode::engine
