#include "lode/guid.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Guid, TextFormsAndParsing) {
  constexpr GUID g = lode::MakeGuid("ADAD7E9F-B5A7-426A-9058-6E111C9AF943");
  EXPECT_EQ(g.Data1, 0xADAD7E9Fu);
  EXPECT_EQ(g.Data4[7], 0x43);
  EXPECT_EQ(lode::GuidToString(g), "ADAD7E9F-B5A7-426A-9058-6E111C9AF943");
  EXPECT_EQ(lode::GuidToString(g, true), "{ADAD7E9F-B5A7-426A-9058-6E111C9AF943}");
  EXPECT_EQ(lode::GuidToU16(g), u"ADAD7E9F-B5A7-426A-9058-6E111C9AF943");

  for (const char* ok : {"adad7e9f-b5a7-426a-9058-6e111c9af943", "{ADAD7E9F-B5A7-426A-9058-6E111C9AF943}"})
    EXPECT_EQ(lode::ParseGuid(ok), g) << ok;
  for (const char* bad :
       {"", "ADAD7E9F", "{ADAD7E9F-B5A7-426A-9058-6E111C9AF943", " ADAD7E9F-B5A7-426A-9058-6E111C9AF94",
        "ADAD7E9F-B5A7-426A-9058-6E111C9AF94G", "ADAD7E9FXB5A7-426A-9058-6E111C9AF943"})
    EXPECT_FALSE(lode::ParseGuid(bad).has_value()) << bad;
  EXPECT_EQ(lode::ParseGuid(u"adad7e9f-b5a7-426a-9058-6e111c9af943"), g);
}

TEST(Guid, NewGuidsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    GUID g = lode::NewGuid();
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    seen.insert(lode::GuidToString(g));
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
