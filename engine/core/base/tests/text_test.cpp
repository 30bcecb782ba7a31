#include "core/base/text.h"

#include <gtest/gtest.h>

namespace lode::engine {
namespace {

TEST(Text, LenientUtfConversions) {
  const std::u16string text = u"Проба \U0001F600 a\0b";
  EXPECT_EQ(Utf16(Utf8(std::u16string_view(text.data(), text.size()))), text);
  // Invalid UTF-8 (stray continuation, overlong, truncated, surrogate) becomes U+FFFD.
  EXPECT_EQ(Utf16("a\x80z"), u"a\uFFFDz");
  EXPECT_EQ(Utf16("\xC0\xAF"), u"\uFFFD\uFFFD");
  EXPECT_EQ(Utf16("x\xE2\x82"), u"x\uFFFD");
  EXPECT_EQ(Utf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // one for each maximal subpart
  // An unpaired surrogate in UTF-16 becomes U+FFFD too.
  EXPECT_EQ(Utf8(std::u16string(1, char16_t(0xD800)) + u"a"),
            "\xEF\xBF\xBD"
            "a");
}

TEST(Text, FormatIsPrintfLikeAndLocaleFree) {
  EXPECT_EQ(Format("TgeoDB.TestSleep %d %d/%d", {100, 3, 0}), "TgeoDB.TestSleep 100 3/0");
  EXPECT_EQ(Format("%s=%s", {"a", u"пр"}), "a=пр");
  EXPECT_EQ(Format("%f|%5.3f|%.0f", {2.5, 3.14159, 2.5}), "2.50|3.142|2");
  EXPECT_EQ(Format("%f", {-9999999.9}), "-9999999.90");
  EXPECT_EQ(Format("100%% %s %d", {"x"}), "100% x %d");
  EXPECT_EQ(Format("%.8X", {0x1Au}), "0000001A");
  EXPECT_EQ(Format("%5d|%s", {42, std::string("z")}), "   42|z");
}

TEST(Text, ReservedWordsUseFullCaseMapping) {
  for (const char* refused : {"select", "Select", "SELECT", "user", "User", "end-exec",
                              "\xC5\xBF"
                              "elect"})
    EXPECT_TRUE(IsReservedWord(refused)) << refused;  // U+017F upper-cases to S
  for (const char* accepted : {"selection", "username", "выборка", "sеlect" /* Cyrillic е */, ""})
    EXPECT_FALSE(IsReservedWord(accepted)) << accepted;
}

// ASCII names are lowered by hand, others by the root locale's full case mapping: both
// give what the full mapping gives.
TEST(Text, UnicodeLowerOfAsciiAndOtherNames) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"", u""},
      {u"GT_Name_1", u"gt_name_1"},
      {u"azAZ@[`{09_ \t\x7F", u"azaz@[`{09_ \t\x7F"},
      {u"KOLONKA_Ж", u"kolonka_ж"},
      {u"ИМЯ", u"имя"},
      {u"İ", u"i\u0307"},  // full mapping: two units
      {u"ΣΑΣ", u"σας"},  // final sigma
  };
  for (const auto& [in, lower] : cases) EXPECT_EQ(UnicodeLower(in), lower) << Utf8(in);
}

TEST(Text, SplitQuoted) {
  const struct {
    std::u16string in;
    char16_t open, close;
    std::vector<std::string> fields;
  } cases[] = {
      {u"a;b", '[', ']', {"a", "b"}},
      {u"a;b;", '[', ']', {"a", "b"}},
      {u"", '[', ']', {""}},
      {u";", '[', ']', {""}},
      {u"[x;y];z", '[', ']', {"x;y", "z"}},
      {u"[a][b]", '[', ']', {"ab"}},
      {u"a;[]", '[', ']', {"a", ""}},
      {u";;", '[', ']', {"", ""}},
      {u"\"a\"\"b\";c", '"', '"', {"ab", "c"}},  // a doubled quote yields no character
      {u"\"x;\"\";y\";z", '"', '"', {"x;;y", "z"}},
      {u"ж;[ü]", '[', ']', {"ж", "ü"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitQuoted(c.in, c.open, c.close, ';'), c.fields) << Utf8(c.in);
}

TEST(Text, QuoteExtractCapitalizeCount) {
  EXPECT_EQ(QuoteStr(u"a]b", '[', ']'), "[a]]b]");
  EXPECT_EQ(QuoteStr(u"a[b", '[', ']'), "[a[[b]");
  EXPECT_EQ(QuoteStr(u"it's", '\'', '\''), "'it''s'");
  EXPECT_EQ(QuoteStr(u"", '"', '"'), "\"\"");

  int32_t first = 0, last = -7;
  EXPECT_EQ(ExtractBetween("a(b(c)d)", "()", 1, first, last), "c");
  EXPECT_EQ(first, 5);
  EXPECT_EQ(last, 6);
  last = -7;
  EXPECT_EQ(ExtractBetween("a(bc", "()", 1, first, last), "");
  EXPECT_EQ(last, -7);  // unchanged without a closing character
  EXPECT_EQ(ExtractBetween("(x)(y)", "()", 4, first, last), "y");
  EXPECT_EQ(first, 5);
  EXPECT_EQ(last, 6);

  EXPECT_EQ(CapitalizeUTF8("пРОБА"), "Проба");
  EXPECT_EQ(CapitalizeUTF8("ßA"), "SSa");
  EXPECT_EQ(CapitalizeUTF8(""), "");
  EXPECT_EQ(CountChar(u"a;б;;", ';'), 3);
}

}  // namespace
}  // namespace lode::engine
