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
