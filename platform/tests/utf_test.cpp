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

TEST(Utf, LossyReplacesEachInvalidSequenceOnce) {
  struct Case {
    const char* utf8;
    std::u16string utf16;
  } cases[] = {
      {"a\x80z", u"a\uFFFDz"},  // stray continuation byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},  // overlong lead, then a stray byte
      {"x\xE2\x82", u"x\uFFFD"},  // truncated at the end
      {"\xED\xA0\x80", u"\uFFFD"},  // a surrogate
      {"\xF8\x80\x80z", u"\uFFFD\uFFFD\uFFFDz"},  // no lead byte beyond F4
      {"\xF4\x90\x80\x80", u"\uFFFD"},  // beyond U+10FFFF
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

}  // namespace
