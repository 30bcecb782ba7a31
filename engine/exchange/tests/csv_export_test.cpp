// The CSV exporter in process: its settings as the table's export reads them back, and the
// texts and encodings of exported values.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/object/factories.h"
#include "exchange/csv_export.h"
#include "lodebase/ref.h"

namespace lode::engine {
namespace {

// Holds its own BStr copy of the text; the char16_t pointer it converts to stays valid only while
// the Arg lives, which for a temporary means until the end of the call's full expression.
struct Arg {
  explicit Arg(std::u16string_view text) : s(text) {}
  operator const char16_t*() const { return s.get(); }
  lode::BStr s;
};

// Calls the given string getter on e through a member pointer and returns what it filled in as
// UTF-8.
std::string Text(void (ISystemCSVExport::*get)(LbStr*), ISystemCSVExport* e) {
  lode::BStr out;
  (e->*get)(out.out());
  return out.utf8();
}

std::string LastError(ICSVExport* e) {
  lode::BStr out;
  e->GetLastError(out.out());
  return out.utf8();
}

ComPtr<ISystemCSVExport> NewExporter() {
  ComPtr<ICSVExport> e;
  EXPECT_EQ(CreateCSVExport(e.out()), S_OK);
  // The settings test asserts the result is non-null, so the exporter object also answers the
  // system interface.
  return e.As<ISystemCSVExport>();
}

TEST(CsvExportSettings, ANewExporterAnswersTheDefaults) {
  ComPtr<ISystemCSVExport> e = NewExporter();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.As<ICSVSettings>());
  EXPECT_TRUE(e.As<ICSVExport>());
  EXPECT_FALSE(e.As<ICSVImport>());
  // Quotes are read back as the opening and closing marks joined by a space.
  EXPECT_EQ(Text(&ISystemCSVExport::GetQuotes, e.get()), "\" \"");
  EXPECT_EQ(e->GetDelimiter(), ';');
  EXPECT_EQ(e->GetDecimalSeparator(), '.');
  EXPECT_EQ(e->GetEncoding(), 1);
  EXPECT_TRUE(e->GetHasHeader());
  EXPECT_FALSE(e->GetLocalXYZ());
  EXPECT_EQ(Text(&ISystemCSVExport::GetCSVFile, e.get()), "");
  EXPECT_TRUE(e->GetReceiverColumns().empty());

  // A Cyrillic path checks that the file name makes the round trip through UTF-16 intact.
  e->CSVFile(Arg(u"/tmp/выгрузка.csv"));
  e->SetDelimiter(',');
  e->SetDecimalSeparator(',');
  e->SetEncoding(2);
  e->SetHasHeader(false);
  e->SetLocalXYZ(true);
  EXPECT_EQ(Text(&ISystemCSVExport::GetCSVFile, e.get()), "/tmp/выгрузка.csv");
  EXPECT_EQ(e->GetDelimiter(), ',');
  EXPECT_EQ(e->GetDecimalSeparator(), ',');
  EXPECT_EQ(e->GetEncoding(), 2);
  EXPECT_FALSE(e->GetHasHeader());
  EXPECT_TRUE(e->GetLocalXYZ());
}

TEST(CsvExportSettings, CodeFlagsQuotesAndLinks) {
  ComPtr<ISystemCSVExport> e = NewExporter();
  e->SetColumnIsCode(Arg(u"kod"), true);
  e->SetColumnIsCode(Arg(u"lith"), false);
  bool asName = true;
  // GetColumnIsCode reports the opposite of the flag set: a column marked as code answers asName
  // false.
  EXPECT_EQ(e->GetColumnIsCode(Arg(u"kod"), &asName), S_OK);
  EXPECT_FALSE(asName);
  EXPECT_EQ(e->GetColumnIsCode(Arg(u"lith"), &asName), S_OK);
  EXPECT_TRUE(asName);
  asName = true;
  EXPECT_EQ(e->GetColumnIsCode(Arg(u"other"), &asName), S_FALSE);
  EXPECT_TRUE(asName);  // left as it was
  EXPECT_EQ(e->GetColumnIsCode(Arg(u"KOD"), &asName), S_FALSE);  // exact names only

  for (auto [quotes, expected] : std::vector<std::pair<std::u16string, std::string>>{
           {u"« »", "« »"}, {u"'", "' '"}, {u"", "\" \""}, {u"[]", "[ ["}}) {
    // As the expected texts show, one mark is used for both sides, an empty text falls back to the
    // default pair, and a two-mark text without a space is read back as its first mark twice.
    e->SetQuotes(Arg(quotes));
    EXPECT_EQ(Text(&ISystemCSVExport::GetQuotes, e.get()), expected);
  }

  e->SetColumnsName(Arg(u"depth"), Arg(u"depth"));
  EXPECT_EQ(LastError(e.get()), "");
  e->SetColumnsName(Arg(u"depth"), Arg(u"depth"));
  // A repeated source and receiver pair is not added again; it sets this last error instead, and
  // the receiver list that follows holds depth only once.
  EXPECT_EQ(
      LastError(e.get()),
      "TCSVSettings.SetColumnsName: trying to add duplicate column; ASourceCol: depth; AReceiverCol: depth. Exit");
  e->SetColumnsName(Arg(u"name"), Arg(u"name"));
  // Receiver columns come back in the order they were added.
  EXPECT_EQ(e->GetReceiverColumns(), (TGeoArrayWidestring{u"depth", u"name"}));
}

TEST(CsvExportValues, NumbersAndDates) {
  struct Case {
    double value;
    char sep;
    std::string text;
  };
  const std::vector<Case> numbers = {
      {12.5, '.', "12.5"},
      {12.5, ',', "12,5"},
      {3, '.', "3"},
      {-0.25, ',', "-0,25"},
      {1e20, '.', "1E20"},
      {1e-5, '.', "1E-5"},
      {1.5e-7, ',', "1,5E-7"},
      {0.1 + 0.2, '.', "0.3"},
      {123456789012345678.0, '.', "1.23456789012346E17"},
      {2.0 / 3.0, '.', "0.666666666666667"},
      {100000, '.', "100000"},
      {-9999999.9, '.', "-9999999.9"},
  };
  // 1e20 comes out as 1E20: the exponent has no plus sign or leading zeros, and sep also replaces
  // the point inside a mantissa such as 1,5E-7.
  for (const Case& c : numbers) EXPECT_EQ(ExportNumber(c.value, c.sep), c.text) << c.text;

  // OLE dates: 45292 is 1 January 2024.
  EXPECT_EQ(ExportDateTime(45292.0), "01.01.2024");
  EXPECT_EQ(ExportDateTime(45292.5), "01.01.2024 12:00:00");
  EXPECT_EQ(ExportDateTime(45292.0 + (13 * 3600 + 5 * 60 + 7) / 86400.0), "01.01.2024 13:05:07");
  // A value as large as 1e9 days, and NaN, give an empty text rather than a date.
  EXPECT_EQ(ExportDateTime(1e9), "");
  EXPECT_EQ(ExportDateTime(std::nan("")), "");
}

// C's "%.15G" text of value made into the export's form: the exponent without "+" and
// leading zeros, sep for the point.
std::string PrintfNumber(double value, char sep) {
  // 48 chars are ample: "%.15G" writes at most a sign, 15 digits, a point and a five-char exponent
  // such as E-308.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.15G", value);
  std::string text(buf);
  // For 1.5e-7, "%.15G" gives 1.5E-07; the "-" is kept as sign, the first char is dropped and the
  // leading zero is stripped, giving 1.5E-7, and with sep ',' the result is 1,5E-7.
  if (const size_t e = text.find('E'); e != std::string::npos) {
    std::string exponent = text.substr(e + 1);
    const std::string sign = exponent[0] == '-' ? "-" : "";
    exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    text = text.substr(0, e) + "E" + sign + exponent;
  }
  for (char& c : text)
    if (c == '.') c = sep;
  return text;
}

TEST(CsvExportValues, NumbersAreThoseOfPrintfsFifteenDigits) {
  // Edges of the fixed and scientific forms, rounding at the 15th digit, the extremes.
  const double kInf = std::numeric_limits<double>::infinity(), kNan = std::numeric_limits<double>::quiet_NaN();
  // clang-format off
  const double table[] = {
      0.0, -0.0, 1.0, -1.0, 0.5, 0.1, 0.2 + 0.1, 1.0 / 3.0, 2.0 / 3.0,  // small ones
      1e-4, 9.99999999999999e-5, 1e-5, 0.000123456789012345678, 1.5e-7, 1.25e-10,  // where "E" begins below
      1e14, 1e15, 999999999999999.0, 999999999999999.5, 1e16, 123456789012345678.0,  // and above
      1e20, 1e21, 1e22, 1e23, 1e100, -1e-100, 1e300, 1e-300,  // exponents of one to three digits
      5e-324, 1.7976931348623157e308, 2.2250738585072014e-308,  // the extremes
      0.95, 9.5, 0.999999999999999, 0.9999999999999995, 99.99999999999999, 4.35, 4.345,  // rounding
      1234.5678, -9999999.9, 6500000.25, 7400000.123456789, 100000, 1e6, 12345678901234.5,  // coordinates
      kInf, -kInf, kNan, -kNan};
  // clang-format on
  for (const double v : table)
    for (const char sep : {'.', ','}) EXPECT_EQ(ExportNumber(v, sep), PrintfNumber(v, sep)) << v;

  // Values of every magnitude, bits drawn at random (a fixed seed), and decimals as stored.
  std::mt19937_64 random(47);
  int differing = 0;
  for (int i = 0; i < 200000; ++i) {
    // The bits are drawn on every iteration, so the sequence of draws stays the same whether or
    // not the value is then replaced.
    uint64_t bits = random();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    // On odd steps the value is a decimal with three places instead: random() % 20000001 gives 0
    // to 20000000, subtracting 10000000 gives −10000000 to 10000000, and dividing by 1000 spans
    // −10000.000 to 10000.000.
    if (i % 2) v = static_cast<double>(static_cast<int64_t>(random() % 20000001) - 10000000) / 1000.0;
    // Every mismatch is counted, but only the first five are reported, so a wide difference
    // doesn't flood the output.
    if (ExportNumber(v, '.') != PrintfNumber(v, '.') && ++differing <= 5)
      ADD_FAILURE() << std::hexfloat << v << ": " << ExportNumber(v, '.') << " against " << PrintfNumber(v, '.');
  }
  EXPECT_EQ(differing, 0);
}

TEST(CsvExportValues, TheThreeEncodings) {
  const std::string text = "Глина \"a\"\r\n€";
  // Encoding 1 passes the UTF-8 text through unchanged, quotes and CR LF included.
  EXPECT_EQ(EncodeExportText(text, 1), text);
  const std::string utf16 = EncodeExportText(text, 2);
  const std::u16string units = u"Глина \"a\"\r\n€";
  // Two bytes per UTF-16 unit and nothing more: EncodeExportText adds no byte order mark.
  ASSERT_EQ(utf16.size(), units.size() * 2);
  // Each unit is written low byte first; the euro sign U+20AC, for one, becomes AC then 20.
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(static_cast<unsigned char>(utf16[2 * i]), units[i] & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(utf16[2 * i + 1]), units[i] >> 8);
  }
  // CP1251 holds Cyrillic and the euro sign, not CJK or the emoji.
  EXPECT_EQ(EncodeExportText("Глина€", 3), "\xC3\xEB\xE8\xED\xE0\x88");
  // Characters the code page lacks become one question mark each, even the emoji, which takes two
  // UTF-16 units.
  EXPECT_EQ(EncodeExportText("a中b😀c", 3), "a?b?c");
  ::setenv("LODEBASE_ANSI_CHARSET", "ISO-8859-1", 1);
  EXPECT_EQ(EncodeExportText("é Ж", 3), "\xE9 ?");
  ::setenv("LODEBASE_ANSI_CHARSET", "NO-SUCH-CHARSET", 1);
  // An unknown charset name throws rather than falling back to a default.
  EXPECT_THROW(EncodeExportText("a", 3), std::runtime_error);
  ::unsetenv("LODEBASE_ANSI_CHARSET");
}

}  // namespace
}  // namespace lode::engine
