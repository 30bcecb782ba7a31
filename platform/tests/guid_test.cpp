/*
 * Tests the GUID text conversions in both directions, the shape of random GUIDs, and that a forked
 * child's GUID differs from the parent's. Parsing accepts lowercase, braces and UTF-16 input, and
 * rejects malformed text.
 */
#include "lode/guid.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace {

TEST(Guid, TextFormsAndParsing) {
  // Being constexpr, this also proves MakeGuid works at compile time.
  constexpr GUID g = lode::MakeGuid("ADAD7E9F-B5A7-426A-9058-6E111C9AF943");
  EXPECT_EQ(g.Data1, 0xADAD7E9Fu);
  // The last byte comes from the final hex pair, 43.
  EXPECT_EQ(g.Data4[7], 0x43);
  EXPECT_EQ(lode::GuidToString(g), "ADAD7E9F-B5A7-426A-9058-6E111C9AF943");
  EXPECT_EQ(lode::GuidToString(g, true), "{ADAD7E9F-B5A7-426A-9058-6E111C9AF943}");
  EXPECT_EQ(lode::GuidToU16(g), u"ADAD7E9F-B5A7-426A-9058-6E111C9AF943");
  // Every digit written, leading zeros included.
  for (const char* text : {"00000000-0000-0000-0000-000000000000", "0000000A-00B0-0C00-0D0E-00F000000001",
                           "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"})
    EXPECT_EQ(lode::GuidToString(*lode::ParseGuid(std::string_view(text))), text);

  for (const char* ok : {"adad7e9f-b5a7-426a-9058-6e111c9af943", "{ADAD7E9F-B5A7-426A-9058-6E111C9AF943}"})
    EXPECT_EQ(lode::ParseGuid(ok), g) << ok;
  // In order: empty, truncated, an unclosed brace, a leading space, a non-hex digit, and a wrong
  // separator.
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
    // The top nibble of Data3 holds version 4.
    EXPECT_EQ(g.Data3 >> 12, 4);
    // The top two bits of Data4[0] are 10, the standard variant.
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    seen.insert(lode::GuidToString(g));
  }
  // All 1000 GUIDs differ.
  EXPECT_EQ(seen.size(), 1000u);
}

// The random bytes a process holds for later GUIDs are not used again by a forked child.
TEST(Guid, AForkedChildDrawsItsOwn) {
  const GUID before = lode::NewGuid();  // the parent now holds bytes for more
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const GUID g = lode::NewGuid();
    const bool written = write(pipeFds[1], &g, sizeof g) == static_cast<ssize_t>(sizeof g);
    _exit(written ? 0 : 1);
  }
  GUID fromChild{};
  const bool read_all = read(pipeFds[0], &fromChild, sizeof fromChild) == static_cast<ssize_t>(sizeof fromChild);
  int status = 0;
  waitpid(child, &status, 0);
  close(pipeFds[0]);
  close(pipeFds[1]);
  ASSERT_TRUE(read_all);
  const GUID mine = lode::NewGuid();
  // The child's GUID must differ both from the parent's next one and from the one drawn before the
  // fork.
  EXPECT_NE(fromChild, mine);
  EXPECT_NE(fromChild, before);
}

}  // namespace
