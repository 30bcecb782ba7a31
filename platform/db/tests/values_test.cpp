// Value texts: OLE dates both ways, numbers and booleans as the backends hand them out.
#include <gtest/gtest.h>

#include <random>

#include "lode/db/detail.h"

namespace lode::db::detail {
namespace {

// An OLE date counts days from 1899-12-30, and its fraction is the time of day whatever the sign
// of the date. So -1.25 is day -1 (1899-12-29) at 0.25 of a day, 06:00.
TEST(OleDate, Formats) {
  struct Case {
    double ole;
    const char* text;
  } cases[] = {
      {0, "1899-12-30 00:00:00.000"},
      {1.5, "1899-12-31 12:00:00.000"},
      {-1.25, "1899-12-29 06:00:00.000"},  // the fraction is the time even before 1899-12-30
      {45000.75, "2023-03-15 18:00:00.000"},
      {45351 + (13 * 3600 + 45 * 60 + 30.123) / 86400, "2024-02-29 13:45:30.123"},
      {1.0 - 1e-10, "1899-12-31 00:00:00.000"},  // rounds into the next day
      {2958465.5, "9999-12-31 12:00:00.000"},
  };
  // 45351 is 2024-02-29, a leap day. 1 - 1e-10 falls short of day 1 by far less than a
  // millisecond, so rounding to milliseconds gives the next midnight. 2958465.5 is noon of the
  // last day that can be written.
  for (const Case& c : cases) EXPECT_EQ(FormatOleDate(c.ole), c.text) << c.ole;
  // A day past 9999-12-31 and NaN have no text, so both throw.
  EXPECT_THROW(FormatOleDate(2958466 + 1), Error);
  EXPECT_THROW(FormatOleDate(std::nan("")), Error);
}

// The parser takes a 'T' or a blank between date and time, a date alone, a time without seconds, a
// time alone, and up to microseconds. A zone suffix is read but not applied.
TEST(OleDate, Parses) {
  struct Case {
    const char* text;
    double ole;
  } cases[] = {
      {"1899-12-30 00:00:00", 0},
      {"2023-03-15 18:00:00", 45000.75},
      {"2023-03-15T18:00:00", 45000.75},
      {"2023-03-15", 45000},
      {"2023-03-15 18:00", 45000.75},
      {"2023-03-15 18:00:00+02", 45000.75},  // the zone is dropped
      {"2023-03-15 18:00:00.5-03:30", 45000.75 + 0.5 / 86400},
      {"2024-02-29 13:45:30.123456", 45351 + (13 * 3600 + 45 * 60 + 30.123456) / 86400},
      {"1899-12-29 06:00:00", -1.25},
      {"12:00:00", 0.5},
  };
  for (const Case& c : cases) {
    auto v = ParseOleDate(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_NEAR(*v, c.ole, 1e-9) << c.text;
  }
  // It refuses a month of 13, a day the month lacks, trailing text, a one-digit month, hour 25 and
  // the empty text.
  for (const char* bad : {"", "abc", "2023-13-01", "2023-02-30x", "2023-1-5", "infinity", "2023-03-15 25:00:00"})
    EXPECT_FALSE(ParseOleDate(bad)) << bad;
}

TEST(OleDate, RoundTripsToTheMillisecond) {
  // The fixed seed 7 makes every run draw the same 2000 dates. They are whole milliseconds from
  // about 600 days before the epoch to 80000 days after it.
  std::mt19937_64 gen(7);
  std::uniform_int_distribution<int64_t> ms(-600LL * 86400000, 80000LL * 86400000);
  for (int i = 0; i < 2000; ++i) {
    double ole = static_cast<double>(ms(gen)) / 86400000.0;
    std::string text = FormatOleDate(ole);
    auto back = ParseOleDate(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(FormatOleDate(*back), text);
    // Formatting rounds to the millisecond, so going back may move the value by up to half a
    // millisecond; the tolerance adds a little for double rounding.
    EXPECT_NEAR(*back, ole, 0.6 / 86400000.0 + 1e-9) << text;
  }
}

TEST(ValueText, NumbersAndBooleans) {
  // The shortest text that reads back to the same double, so 0.1 + 0.2 shows all 17 digits.
  EXPECT_EQ(FormatDouble(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(ParseDouble(FormatDouble(0.1 + 0.2)), 0.1 + 0.2);
  EXPECT_EQ(FormatDouble(-9999999.9), "-9999999.9");
  EXPECT_EQ(FormatDouble(1e-11), "1e-11");
  EXPECT_EQ(FormatDouble(1.0 / 0.0), "Infinity");
  // ParseInt skips surrounding blanks and takes a '+' sign. Trailing text or an empty text gives
  // no value rather than 0.
  EXPECT_EQ(ParseInt(" 42 "), 42);
  EXPECT_EQ(ParseInt("+7"), 7);
  EXPECT_FALSE(ParseInt("4x"));
  EXPECT_FALSE(ParseInt(""));
  EXPECT_EQ(ParseDouble("Infinity"), 1.0 / 0.0);
  for (const char* t : {"t", "TRUE", "1", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"f", "false", "0", "FALSE"}) EXPECT_EQ(ParseBool(f), false) << f;
  // ParseBool knows the words t/f, true/false and 1/0 in any case, and nothing else.
  EXPECT_FALSE(ParseBool("yes"));
}

}  // namespace
}  // namespace lode::db::detail
