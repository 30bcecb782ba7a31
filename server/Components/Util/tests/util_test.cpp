// The request helpers: conversions, format checks, GUID texts, body getters, error
// replies, file digests.
#include <gtest/gtest.h>
#include <lodebase/base.h>
#include <web/log.h>

#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Components/Util/Util.h"
#include "Components/Util/WritePermissions.h"

using namespace Util;
using namespace std::string_literals;

namespace {

// Joins n copies of s; an n of zero or less gives "".
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// Converting to an engine string and back must give the same bytes, including an embedded NUL,
// Cyrillic, characters outside the BMP and the empty string.
TEST(EngineStrings, RoundTripKeepsEveryCharacter) {
  const std::vector<std::string> texts = {
      "", "plain", "a\0b"s, "Кириллица", "clef \xF0\x9D\x84\x9E and emoji \xF0\x9F\x98\x80", "\xEF\xBF\xBF"};
  for (const std::string& text : texts) {
    // s takes the string StringToBstr allocated, so it is released at the end of each iteration.
    lode::BStr s = lode::BStr::Adopt(StringToBstr(text));
    EXPECT_EQ(BstrToString(s.get()), text);
  }
  // The engine string holds UTF-16 units: a non-BMP character takes two.
  lode::BStr clef = lode::BStr::Adopt(StringToBstr("\xF0\x9D\x84\x9E"));
  // Length is counted in UTF-16 units: one character outside the BMP takes two.
  EXPECT_EQ(LbStringLen(clef.get()), 2u);
  lode::BStr nul = lode::BStr::Adopt(StringToBstr("a\0b"s));
  // The embedded NUL is counted, so the length is stored with the string and not found by scanning
  // for a terminator.
  EXPECT_EQ(LbStringLen(nul.get()), 3u);
  // A null engine string reads as empty text.
  EXPECT_EQ(BstrToString(nullptr), "");
}

// Each of these byte strings is invalid UTF-8, and all four converters throw std::invalid_argument
// instead of replacing the bad bytes.
TEST(EngineStrings, InvalidTextThrows) {
  for (const std::string& bad : {"\xC3"s, "\xC0\xAF"s, "\xED\xA0\x80"s, "a\xFF"s, "\xF4\x90\x80\x80"s}) {
    // LbFreeString wraps the call so the string would still be released if the conversion returned
    // normally.
    EXPECT_THROW(LbFreeString(StringToBstr(bad)), std::invalid_argument) << bad;
    EXPECT_THROW(WideToNarrow(bad), std::invalid_argument);
    EXPECT_THROW(CheckRUFormat(bad, 1, 500), std::invalid_argument);
    EXPECT_THROW(CheckFilenameFormat(bad), std::invalid_argument);
  }
  // An engine string with an unpaired surrogate makes BstrToString throw as well.
  const char16_t unpaired[] = {u'a', 0xD800, u'b', 0};
  lode::BStr s = lode::BStr::Adopt(LbAllocString(unpaired));
  EXPECT_THROW(BstrToString(s.get()), std::invalid_argument);
}

TEST(WideToNarrow, ConvertsToWindows1251WithoutTouchingTheLocale) {
  // Kept as a std::string because later setlocale calls may overwrite the buffer it returns.
  const std::string localeBefore = std::setlocale(LC_ALL, nullptr);
  struct Case {
    std::string in, out;
  };
  // Text with any character outside the code page, whether CJK or outside the BMP, becomes the
  // fixed error text as a whole, not a partial conversion.
  const std::vector<Case> cases = {
      {"", ""},
      {"abc 123", "abc 123"},
      {"Привет", "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {"\xE2\x82\xAC", "\x88"},  // the euro sign
      {"日本", "Ошибка преобразования."},
      {"ok \xF0\x9D\x84\x9E", "Ошибка преобразования."},
  };
  for (const Case& c : cases) EXPECT_EQ(WideToNarrow(c.in), c.out) << c.in;
  // The conversion must leave the process locale as it found it.
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), localeBefore);
}

TEST(FormatChecks, CheckENFormat) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Rules shown here: a leading Latin letter, then letters, digits and _ ( % ), with outer
  // whitespace ignored. With bounds 0 and 49, 50 characters pass and 51 fail; empty or blank text
  // fails even though the lower bound is 0.
  const std::vector<Case> cases = {
      {"a", true},
      {"a" + Repeat("b", 49), true},  // 50 characters
      {"a" + Repeat("b", 50), false},  // 51
      {"Ab_(%)9z", true},
      {"  name\t\n", true},
      {"1abc", false},
      {"_abc", false},
      {"ab-c", false},
      {"abЖ", false},
      {"a b", false},
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckENFormat(c.text, 0, 49), c.ok) << "[" << c.text << "]";

  // The check trims a copy: the argument keeps its padding.
  const std::string padded = "  name  ";
  EXPECT_TRUE(CheckENFormat(padded, 0, 49));
  EXPECT_EQ(padded, "  name  ");
}

TEST(FormatChecks, CheckRUFormatCountsUtf16Units) {
  const std::string clef = "\xF0\x9D\x84\x9E";
  struct Case {
    std::string text;
    bool ok;
  };
  // Length is counted in UTF-16 units: 498 Ж plus the two-unit clef is 500 and passes, 499 plus it
  // is 501 and fails. Line breaks inside the text fail, while outer whitespace, newlines included,
  // is trimmed first.
  const std::vector<Case> cases = {
      {"", false},
      {" \t\n ", false},
      {"Я", true},
      {Repeat("Ж", 500), true},
      {Repeat("Ж", 501), false},
      {Repeat("Ж", 498) + clef, true},  // 500 units
      {Repeat("Ж", 499) + clef, false},  // 501 units
      {"строка\nвторая", false},
      {"a\rb", false},
      {"a\xE2\x80\xA8"
       "b",
       false},  // line separator
      {"a\xE2\x80\xA9"
       "b",
       false},  // paragraph separator
      {"\n  Таблица 1 (a\tb)  \r\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckRUFormat(c.text, 1, 500), c.ok) << "[" << c.text << "]";
}

TEST(FormatChecks, CheckFilenameFormatRefusesForbiddenAndControlCharactersAnywhere) {
  struct Case {
    std::string text;
    bool ok;
  };
  // An empty name passes. Outer whitespace, a trailing newline included, is trimmed, but a control
  // character inside the name fails.
  std::vector<Case> cases = {
      {"report.csv", true},
      {"  отчёт 2025.csv \n", true},
      {"", true},
      {"a\nb", false},
      {"line\n/../../etc", false},
      {"a\tb", false},
      {"a\x7F"
       "b",
       false},
      {"a\xC2\x85"
       "b",
       false},  // C1 control (NEL)
  };
  // Each forbidden character is tried in the middle, at the start and at the end of a name.
  for (char c : std::string("\\/:?\"*><|")) {
    cases.push_back({std::string("a") + c + "b", false});
    cases.push_back({std::string(1, c) + "name", false});
    cases.push_back({std::string("name") + c, false});
  }
  for (const Case& c : cases) EXPECT_EQ(CheckFilenameFormat(c.text), c.ok) << "[" << c.text << "]";
}

// Each rejected text is logged after trimming, so " 9x " appears as "9x", and the empty RU text
// leaves only " has incorrect RU format".
TEST(FormatChecks, RejectionsAreLogged) {
  web::LogCapture log;
  CheckENFormat(" 9x ", 0, 49);
  CheckRUFormat("", 1, 500);
  CheckFilenameFormat(" a/b ");
  EXPECT_TRUE(log.contains("9x has incorrect EN format"));
  EXPECT_TRUE(log.contains(" has incorrect RU format"));
  EXPECT_TRUE(log.contains("a/b has incorrect filename format"));
}

// A valid text is exactly 36 characters in 8-4-4-4-12 hex groups, in any letter case, with no
// braces or surrounding spaces.
TEST(GuidTexts, IsUUID) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"1245dee9-22fa-4040-bf25-4f52b4bb348f", true},   {"1245DEE9-22FA-4040-BF25-4F52B4BB348F", true},
      {"1245Dee9-22fA-4040-Bf25-4f52B4bb348F", true},   {"{1245DEE9-22FA-4040-BF25-4F52B4BB348F}", false},
      {" 1245DEE9-22FA-4040-BF25-4F52B4BB348F", false}, {"1245DEE9-22FA-4040-BF25-4F52B4BB348F ", false},
      {"1245DEE9-22FA-4040-BF25-4F52B4BB348", false},   {"1245DEE9-22FA-4040-BF25-4F52B4BB348G", false},
      {"1245DEE922FA-4040-BF25-4F52B4BB348F0", false},  {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUUID(c.text), c.ok) << c.text;
    // ParseGUID accepts exactly the texts IsUUID accepts.
    EXPECT_EQ(ParseGUID(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(GuidTexts, ParseThenPrintGivesUpperCase) {
  const auto g = ParseGUID("1245dee9-22fa-4040-bf25-4f52b4bb348f");
  ASSERT_TRUE(g);
  // Data1 holds the first group as a number; Data4 holds the last eight bytes, from the fourth
  // group's first byte to the fifth group's last.
  EXPECT_EQ(g->Data1, 0x1245DEE9u);
  EXPECT_EQ(g->Data4[0], 0xBF);
  EXPECT_EQ(g->Data4[7], 0x8F);
  // Printing always gives upper case, whatever case was parsed.
  EXPECT_EQ(GUIDToString(*g), "1245DEE9-22FA-4040-BF25-4F52B4BB348F");

  // Two new GUID texts must differ, pass IsUUID and survive a parse and print unchanged.
  const std::string a = NewGUIDString(), b = NewGUIDString();
  EXPECT_TRUE(IsUUID(a));
  EXPECT_NE(a, b);
  EXPECT_EQ(GUIDToString(*ParseGUID(a)), a);
}

TEST(LayoutCodes, ExactWordsOnly) {
  const std::vector<std::pair<std::string, int>> cases = {{"bycol", 0},      {"byrow", 1}, {"byobj", 2}, {"byarray", 3},
                                                          {"byarrayobj", 4}, {"ByRow", 0}, {"BYOBJ", 0}, {"", 0},
                                                          {"byrow ", 0},     {"xyz", 0}};
  // Only the exact lower-case words map to 1 to 4; other spellings, a trailing space, the empty
  // string and unknown words all give 0, the same as "bycol".
  for (const auto& [word, code] : cases) EXPECT_EQ(LayoutCode(word), code) << word;
}

TEST(GetIdFromPath, CutsAtMost36CharactersAfterThePrefix) {
  const std::string pid = "1245DEE9-22FA-4040-BF25-4F52B4BB348F";
  const std::string cid = "ADAD7E9F-B5A7-426A-9058-6E111C9AF943";
  const std::string columnPath = "/project/" + pid + "/column/" + cid + "/item/3";
  // The id is cut after 36 characters, so "/item/3" after the column id is left out; a path
  // without the prefix gives "", and a short remainder such as "abc" is returned as it is.
  EXPECT_EQ(GetIdFromPath(columnPath, "/column/"), cid);
  EXPECT_EQ(GetIdFromPath(columnPath, "/project/"), pid);
  EXPECT_EQ(GetIdFromPath(columnPath, "/table/"), "");
  EXPECT_EQ(GetIdFromPath("/table/abc", "/table/"), "abc");
  EXPECT_EQ(GetIdFromPath("/table/", "/table/"), "");
  EXPECT_EQ(GetIdFromPath("/tab", "/table/"), "");
}

TEST(BodyGetters, KindsAndRanges) {
  Json::Value obj(Json::objectValue);
  obj["i3"] = 3;
  obj["r3"] = 3.0;
  obj["r35"] = 3.5;
  obj["s3"] = "3";
  // 2147483648 is INT32_MAX + 1, so GetJsonInt must refuse it, whether stored as an integer or a
  // real.
  obj["big"] = Json::Int64(2147483648LL);
  obj["bigReal"] = 2147483648.0;
  obj["min"] = Json::Int64(-2147483648LL);
  obj["max"] = Json::UInt64(2147483647u);
  obj["b"] = true;
  obj["n"] = Json::Value();
  obj["s"] = " \t x y \n";
  obj["d2"] = 2;
  const auto body = std::make_shared<Json::Value>(obj);

  struct IntCase {
    std::string key;
    int32_t value;
    bool ok;
  };
  // Integral reals such as 3.0 pass, but 3.5, strings, booleans, null and missing keys fail with
  // 0. Both INT32 limits pass.
  for (const IntCase& c : std::vector<IntCase>{{"i3", 3, true},
                                               {"r3", 3, true},
                                               {"r35", 0, false},
                                               {"s3", 0, false},
                                               {"big", 0, false},
                                               {"bigReal", 0, false},
                                               {"min", INT32_MIN, true},
                                               {"max", INT32_MAX, true},
                                               {"b", 0, false},
                                               {"n", 0, false},
                                               {"missing", 0, false}}) {
    bool ok = true;
    EXPECT_EQ(GetJsonInt(body, c.key, ok), c.value) << c.key;
    EXPECT_EQ(ok, c.ok) << c.key;
  }

  // GetJsonDouble takes integers and reals but not numeric strings.
  bool ok = true;
  EXPECT_EQ(GetJsonDouble(body, "d2", ok), 2.0);
  EXPECT_EQ(GetJsonDouble(body, "r35", ok), 3.5);
  EXPECT_TRUE(ok);
  EXPECT_EQ(GetJsonDouble(body, "s3", ok), 0.0);
  EXPECT_FALSE(ok);

  ok = true;
  EXPECT_TRUE(GetJsonBool(body, "b", ok));
  EXPECT_TRUE(ok);
  EXPECT_FALSE(GetJsonBool(body, "i3", ok));
  EXPECT_FALSE(ok);

  ok = true;
  // GetJsonString returns the text trimmed and leaves the stored value untouched.
  EXPECT_EQ(GetJsonString(body, "s", ok), "x y");
  EXPECT_TRUE(ok);
  EXPECT_EQ(GetJsonString(body, "i3", ok), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ((*body)["s"].asString(), " \t x y \n");

  // The flag is only ever cleared: a later success does not set it again.
  ok = false;
  EXPECT_EQ(GetJsonInt(body, "i3", ok), 3);
  EXPECT_FALSE(ok);
}

// A null pointer, an array, a number, a string and a null value make every getter clear ok and
// return, without throwing.
TEST(BodyGetters, BodiesThatAreNoObjectFailEveryGetterWithoutThrowing) {
  std::vector<std::shared_ptr<Json::Value>> bodies = {
      nullptr, std::make_shared<Json::Value>(Json::arrayValue), std::make_shared<Json::Value>(42),
      std::make_shared<Json::Value>("text"), std::make_shared<Json::Value>()};
  (*bodies[1]).append(1);
  for (const auto& body : bodies) {
    bool ok = true;
    EXPECT_NO_THROW({
      GetJsonBool(body, "a", ok);
      EXPECT_FALSE(ok);
      ok = true;
      GetJsonDouble(body, "a", ok);
      EXPECT_FALSE(ok);
      ok = true;
      GetJsonInt(body, "a", ok);
      EXPECT_FALSE(ok);
      ok = true;
      GetJsonString(body, "a", ok);
      EXPECT_FALSE(ok);
    });
  }
}

TEST(FileMD5, DigestsAcrossBlockBoundaries) {
  // The process id in the folder name keeps runs at the same time from sharing files.
  const auto dir = std::filesystem::temp_directory_path() / ("core_md5_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, size_t size) {
    std::ofstream f(dir / name, std::ios::binary);
    // The byte pattern repeats every 251 bytes, which does not divide 1024, so no two 1024-byte
    // blocks are the same.
    for (size_t i = 0; i < size; ++i) f.put(static_cast<char>(i % 251));
    return (dir / name).string();
  };
  EXPECT_EQ(FileMD5(write("empty", 0)), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(FileMD5(write("block", 1024)), "9ee0a0e0c0bc0f1ff29d663d1fdf0743");
  EXPECT_EQ(FileMD5(write("blocks", 2049)), "cb7fabac9ac9fd2cb4e79a6d12c8308e");
  // A missing file throws std::runtime_error with a fixed message instead of returning a digest.
  try {
    FileMD5((dir / "missing").string());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error opening the file");
  }
  std::filesystem::remove_all(dir);
}

// Trim changes its argument and returns a reference to it. By default it strips whitespace, form
// feed and vertical tab included; a custom set strips only those characters.
TEST(Trim, InPlaceFromBothEnds) {
  std::string s = " \t\n a b \r\f\v";
  EXPECT_EQ(&Trim(s), &s);
  EXPECT_EQ(s, "a b");
  std::string blanks = " \n\t ";
  EXPECT_EQ(Trim(blanks), "");
  std::string custom = "xxaxbxx";
  EXPECT_EQ(Trim(custom, "x"), "axb");
}

TEST(WritePermission, ProbesTheFolderOrItsParentWithoutLeavingFiles) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("core_probe_" + std::to_string(getpid()));
  fs::create_directories(root / "uploads");
  std::ofstream(root / "plainfile") << "x";
  // Must still be there, unchanged in name, after every probe.
  std::ofstream(root / "foo.json") << "keep";
  struct Case {
    fs::path folder;
    bool ok;
  };
  // An existing folder passes, and so does a missing one whose parent takes files. It fails if two
  // levels are missing or if a path component is a regular file.
  const std::vector<Case> cases = {
      {root / "uploads", true},    {root / "uploads/", true},
      {root / "missing", true},  // created later; its parent takes files
      {root / "missing/", true},   {root / "missing/deeper", false},
      {root / "plainfile", false}, {root / "plainfile/uploads", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Util::CheckWritePermission(c.folder.string()), c.ok) << c.folder;

  // Only the three entries made here may remain: every probe file was removed, and no missing
  // folder was created.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(root)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"foo.json", "plainfile", "uploads"}));
  fs::remove_all(root);
}
