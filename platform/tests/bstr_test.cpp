#include "lode/bstr.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(BStr, NullIsEmpty) {
  EXPECT_EQ(LbStringLen(nullptr), 0u);
  EXPECT_TRUE(lode::View(nullptr).empty());
  EXPECT_EQ(lode::ToUtf8(nullptr), "");
  LbFreeString(nullptr);
  EXPECT_EQ(LbAllocString(nullptr), nullptr);
}

TEST(BStr, RoundTripsNonBmpAndEmbeddedNul) {
  const std::string text = std::string("a\0b", 3) + "Проба \xF0\x9F\x98\x80 end";  // U+1F600 is a surrogate pair
  lode::BStr s = lode::BStr::FromUtf8(text);
  EXPECT_EQ(LbStringLen(s.get()), 3u + 6u + 2u + 4u);
  EXPECT_EQ(s.get()[LbStringLen(s.get())], u'\0');
  EXPECT_EQ(s.utf8(), text);
}

// Decoded straight into the string: the length prefix and terminator follow what was
// written, not the room the bytes allowed.
TEST(BStr, LossyUtf8GoesStraightIntoTheString) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {std::string(20, 'a') + "Проба \xF0\x9F\x98\x80", std::u16string(20, u'a') + u"Проба \U0001F600"},
      {"x\xC2y\xE2\x82", u"x\uFFFDy\uFFFD"},
  };
  for (const auto& c : cases) {
    LbStr s = lode::AllocLbStrUtf8Lossy(c.utf8);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(lode::View(s), c.utf16) << c.utf8;
    EXPECT_EQ(s[LbStringLen(s)], u'\0');
    LbFreeString(s);
  }
}

TEST(BStr, OutSlotFreesTheOldValue) {
  lode::BStr s(u"first");
  *s.out() = LbAllocString(u"second");  // the first string must be freed (checked by LeakSanitizer)
  EXPECT_EQ(s.str(), u"second");
  LbStr raw = s.release();
  EXPECT_EQ(s.get(), nullptr);
  LbFreeString(raw);
}

TEST(BStr, AllocLenCopiesOrZeroFills) {
  LbStr z = LbAllocStringLen(nullptr, 3);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(lode::View(z), std::u16string_view(u"\0\0\0", 3));
  LbFreeString(z);
}

}  // namespace
