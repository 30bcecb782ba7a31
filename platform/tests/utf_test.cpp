#include "lode/utf.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(Utf, RejectsInvalidInput) {
  for (const char* bad :
       {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "ab\xFF"}) {
    EXPECT_FALSE(lode::IsValidUtf8(bad)) << bad;
    EXPECT_THROW(lode::Utf8ToUtf16(bad), std::invalid_argument);
  }
  EXPECT_THROW(lode::Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), std::invalid_argument);
  EXPECT_THROW(lode::Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), std::invalid_argument);
  EXPECT_EQ(lode::Utf16ToUtf8(u"\U0010FFFF"), "\xF4\x8F\xBF\xBF");
}

// One U+FFFD for each maximal subpart of an invalid sequence (the Unicode standard's
// recommended practice): a lead byte with the bytes after it that could still continue it.
TEST(Utf, LossyReplacesEachMaximalSubpartOnce) {
  struct Case {
    const char* utf8;
    std::u16string utf16;
  } cases[] = {
      {"a\x80z", u"a\uFFFDz"},  // stray continuation byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},  // overlong lead, then a stray byte
      {"x\xE2\x82", u"x\uFFFD"},  // truncated at the end
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // a surrogate: A0 never follows ED
      {"\xED\x9F\xBF", u"\uD7FF"},  // the last code point before the surrogates
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},  // overlong: 80 never follows E0
      {"\xF0\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // overlong: 80 never follows F0
      {"\xF8\x80\x80z", u"\uFFFD\uFFFD\uFFFDz"},  // no lead byte beyond F4
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xF0\x9F\x98z", u"\uFFFDz"},  // a valid start cut short is one subpart
      {"\xE1\x80\xE1\x80\x80", u"\uFFFD\u1000"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(lode::Utf8ToUtf16Lossy(c.utf8), c.utf16) << c.utf8;

  EXPECT_EQ(lode::Utf16ToUtf8Lossy(u"Ω😀"), "Ω😀");
  const std::u16string lone = std::u16string(u"a") + char16_t(0xD800) + u"b" + char16_t(0xDC00);
  EXPECT_EQ(lode::Utf16ToUtf8Lossy(lone),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  std::string appended = "x";
  lode::AppendUtf8Lossy(appended, lone);
  EXPECT_EQ(appended,
            "xa\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

// Long texts take the short paths (eight ASCII bytes, two-byte sequences) between the
// others; an invalid byte in the middle of them is still replaced once.
TEST(Utf, LongMixedTextsRoundTrip) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "abcdefgh Колонка ÿ 😀 \x7F\t";
  EXPECT_EQ(lode::Utf16ToUtf8(lode::Utf8ToUtf16(text)), text);
  EXPECT_EQ(lode::Utf16ToUtf8Lossy(lode::Utf8ToUtf16Lossy(text)), text);
  const std::string bad = std::string(20, 'a') + "\xC2" + std::string(20, 'b') + "\xD0\xE2\x82";
  EXPECT_EQ(lode::Utf8ToUtf16Lossy(bad),
            std::u16string(20, u'a') + u"\uFFFD" + std::u16string(20, u'b') + u"\uFFFD\uFFFD");
  EXPECT_THROW(lode::Utf8ToUtf16(bad), std::invalid_argument);
}

// Runs of ASCII are encoded eight units at a time: a unit of another kind at every place
// around those steps, and texts shorter than a step, come out whole.
TEST(Utf, AsciiRunsAroundOtherUnitsAreEncodedWhole) {
  const std::pair<std::u16string, std::string> others[] = {{u"\u0416", "\xD0\x96"},
                                                           {u"\u007F", "\x7F"},
                                                           {u"\u0080", "\xC2\x80"},
                                                           {u"\uFFFF", "\xEF\xBF\xBF"},
                                                           {u"\U0001F600", "\xF0\x9F\x98\x80"}};
  for (const auto& [unit, bytes] : others)
    for (size_t before = 0; before <= 18; ++before)
      for (size_t after : {0, 1, 7, 8, 9, 17}) {
        const std::u16string text = std::u16string(before, u'a') + unit + std::u16string(after, u'z');
        const std::string expected = std::string(before, 'a') + bytes + std::string(after, 'z');
        EXPECT_EQ(lode::Utf16ToUtf8(text), expected) << before << " " << after;
        std::string appended = "x";
        lode::AppendUtf8Lossy(appended, text);
        EXPECT_EQ(appended, "x" + expected) << before << " " << after;
      }
  // An unpaired surrogate after a step of eight is still refused, or replaced when lossy.
  const std::u16string lone = std::u16string(8, u'a') + char16_t(0xD800) + std::u16string(8, u'b');
  EXPECT_THROW(lode::Utf16ToUtf8(lone), std::invalid_argument);
  EXPECT_EQ(lode::Utf16ToUtf8Lossy(lone), std::string(8, 'a') + "\xEF\xBF\xBD" + std::string(8, 'b'));
}

}  // namespace
