/*
 * Checks the conventions functions against fixed expectations: result-code names, kind display
 * names and kind tests, integer keys carried as GUIDs, GUID text parsing, and the process-wide
 * schema prefix.
 */
#include "core/base/conventions.h"

#include <gtest/gtest.h>

#include <climits>

namespace lode::engine {
namespace {

TEST(Conventions, ResultCodeNames) {
  const struct {
    HRESULT code;
    const char* name;
  } cases[] = {{S_OK, "S_OK"},
               {S_FALSE, "S_FALSE"},
               {E_DUPLICATE_NAME, "E_DUPLICATE_NAME"},
               {E_SYSTEM_ELEMENT, "E_SYSTEM_ELEMENT"},
               {E_SEQUENCE_OPERATIONS, "E_SEQUENCE_OPERATIONS"},
               {E_EMPTY_LIST, "E_EMPTY_LIST"},
               {E_EXCEPT, "E_EXCEPT"},
               {static_cast<HRESULT>(0xAA000007u), "E_BUSY"},
               {static_cast<HRESULT>(0xAA00000Au), "S_EMPTY_LIST"},
               {static_cast<HRESULT>(0xAA000008u), "E_TABLE_BUSY"},
               {7, "Unknown error code: 7"},
               {E_NOINTERFACE, "Unknown error code: -2147467262"},
               {static_cast<HRESULT>(0xAA000001u), "Unknown error code: -1442840575"}};
  // Unnamed codes print as signed decimals: E_NOINTERFACE, 0x80004002, reads as -2147467262, and
  // 0xAA000001 reads as -1442840575.
  for (const auto& c : cases) EXPECT_EQ(ResultCodeName(c.code), c.name) << c.code;
}

TEST(Conventions, GroupsAndDisplayNames) {
  // Kind 12 has a display name even though IsTableGroup refuses it below.
  EXPECT_EQ(GroupDisplayName(12), "таблица ODBC");
  EXPECT_EQ(GroupDisplayName(13), "Справочник");
  EXPECT_EQ(GroupDisplayName(150), "значение метода");
  EXPECT_EQ(GroupDisplayName(0), "Group_0");
  EXPECT_EQ(GroupDisplayName(99), "Group_99");
  EXPECT_EQ(GroupDisplayName(-3), "Group_-3");
  EXPECT_EQ(GroupDisplayNameWide(2), u"проект");

  for (int g : {11, 13, 20, 25, 30, 32, 40, 44}) EXPECT_TRUE(IsTableGroup(g)) << g;
  for (int g : {0, 2, 10, 12, 26, 33, 45, 101}) EXPECT_FALSE(IsTableGroup(g)) << g;
  for (int g : {100, 104, 111, 120, 123, 130, 131, 140, 150}) EXPECT_TRUE(IsColumnGroup(g)) << g;
  for (int g : {11, 105, 110, 112, 124, 132, 141, 149, 151}) EXPECT_FALSE(IsColumnGroup(g)) << g;
}

TEST(Conventions, IntegerKeysAsGuids) {
  EXPECT_EQ(GuidToBraced(IntToGUID(26)), "{00000000-0000-0000-0000-00000000001A}");
  // -1 fills the low 32 bits, so the last group shows FFFFFFFF, and GUIDToInt takes those bits
  // back as -1. The loop checks the round trip at both ends of the int32_t range.
  EXPECT_EQ(GuidToBraced(IntToGUID(-1)), "{00000000-0000-0000-0000-0000FFFFFFFF}");
  for (int32_t v : {INT32_MIN, -1, 0, 26, INT32_MAX}) EXPECT_EQ(GUIDToInt(IntToGUID(v)), v) << v;

  GUID g;
  ASSERT_TRUE(TryStrToGuid("{12345678-0000-0000-0000-000000000001}", g));
  // With 12345678 in the first group, the 32 digits need far more than 64 bits, so the overflow
  // value comes back.
  EXPECT_EQ(GUIDToInt(g), -9999999);
  ASSERT_TRUE(TryStrToGuid("{00000000-0000-0000-0001-000000000005}", g));
  EXPECT_EQ(GUIDToInt(g), 5);  // 17 digits but only 13 significant: fits in 64 bits
  ASSERT_TRUE(TryStrToGuid("00000000-0000-0001-0000-000000000005", g));
  // Here the 1 is the 17th digit from the right, worth 16^16 = 2^64, one past the 64-bit range.
  EXPECT_EQ(GUIDToInt(g), -9999999);
}

TEST(Conventions, TryStrToGuid) {
  const GUID expected = lode::MakeGuid("1245DEE9-22FA-4040-BF25-4F52B4BB348F");
  for (const char* ok : {"1245DEE9-22FA-4040-BF25-4F52B4BB348F", "1245dee9-22fa-4040-bf25-4f52b4bb348f",
                         "{1245DEE9-22FA-4040-BF25-4F52B4BB348F}", "{1245dee9-22FA-4040-bf25-4F52B4BB348F}"}) {
    GUID g{};
    EXPECT_TRUE(TryStrToGuid(ok, g)) << ok;
    EXPECT_EQ(g, expected) << ok;
  }
  // Refused: empty text, a partial GUID, a brace on one side only, doubled braces, a non-hex digit
  // and a leading blank.
  for (const char* bad : {"", "1245DEE9", "{1245DEE9-22FA-4040-BF25-4F52B4BB348F",
                          "1245DEE9-22FA-4040-BF25-4F52B4BB348F}", "{{1245DEE9-22FA-4040-BF25-4F52B4BB348F}}",
                          "1245DEE9-22FA-4040-BF25-4F52B4BB348G", " 1245DEE9-22FA-4040-BF25-4F52B4BB348F"}) {
    GUID g{};
    EXPECT_FALSE(TryStrToGuid(bad, g)) << bad;
  }
  GUID g{};
  EXPECT_TRUE(TryWideStrToGuid(u"{1245dee9-22fa-4040-bf25-4f52b4bb348f}", g));
  // Lower-case wide text parses to the same GUID, and the clear form writes it back in upper case
  // without braces.
  EXPECT_EQ(GuidToClearString(g), "1245DEE9-22FA-4040-BF25-4F52B4BB348F");
}

TEST(Conventions, SchemaPrefixIsOneValue) {
  SetSchemaPrefix(u"geo");
  EXPECT_EQ(SchemaPrefix(), u"geo");
  // Setting an empty prefix replaces the previous one. Because the prefix is one process-wide
  // value, the last setting stays in place for later tests.
  SetSchemaPrefix(u"");
  EXPECT_EQ(SchemaPrefix(), u"");
}

}  // namespace
}  // namespace lode::engine
