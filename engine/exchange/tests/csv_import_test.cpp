// The CSV importer in process: its settings and links, the decoding of files, the records,
// the preview texts and the load into the SQLite staging table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "lode/db/db.h"
#include "core/object/factories.h"
#include "core/object/tests/live_objects.h"
#include "exchange/csv_import.h"
#include "exchange/import_values.h"
#include "lodebase/ref.h"

namespace lode::engine {
namespace {

// The settings alone, as the exporter takes them: the slots of the real templates.
class SettingsCore : public TCSVSettings {
 protected:
  // The constructor is protected, so SettingsCore is only ever built as the base of SettingsOnly,
  // which MakeObject creates below.
  SettingsCore() = default;
};
// Stacks the importer's settings slots on GeoCommonImpl over SettingsCore and ICSVSettings, so the
// CsvSettings tests can drive the settings through their interface and read the fields directly,
// with no importer behind them.
class SettingsOnly final : public CSVSettingsSlots<GeoCommonImpl<SettingsCore, ICSVSettings>> {};

// Reads the object's last error through GetLastError, wraps it with BStr::Adopt and returns its
// UTF-8 text; the tests compare the result with "" wherever a call must have left no error.
std::string LastError(IGeoCommonInterface* o) {
  LbStr text = nullptr;
  o->GetLastError(&text);
  lode::BStr b = lode::BStr::Adopt(text);
  return b.utf8();
}

// Joins with a bare comma and adds the comma only once out holds text, so empty names vanish:
// {"a","A"} gives "a,A", {"","id"} gives "id", and {"",""} gives "", which is why two empty
// sources read as "" in ImportLinks.
std::string Join(const TGeoArrayWidestring& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ",") + Utf8(s);
  return out;
}

// A private folder of real files, removed at the end.
class Files {
 public:
  // mkdtemp fills the XXXXXX of tmpl in place and returns tmpl itself, so the name is copied into
  // dir_ before the local array goes out of scope.
  Files() {
    char tmpl[] = "/tmp/csv_import_testXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  // Removes the folder and every file written into it, including those a test left behind.
  ~Files() { std::filesystem::remove_all(dir_); }
  // Writes the bytes unchanged in binary mode, replacing any earlier file of that name; the stream
  // is a temporary, so it is flushed and closed at the end of the statement, before the path is
  // returned.
  std::string Write(const std::string& name, std::string_view bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Used to build paths of files that are never written, for the missing-file cases.
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

// Creates the importer through CreateCSVImport and hands back its ISystemCSVImport view, which
// carries the getters the tests read; a failed creation is recorded by the EXPECT.
ComPtr<ISystemCSVImport> NewImporter() {
  ComPtr<ICSVImport> i;
  EXPECT_EQ(CreateCSVImport(i.out()), S_OK);
  return i.As<ISystemCSVImport>();
}

class CsvSettings : public test::LiveObjects {};

// The defaults: semicolon delimiter, dot decimal separator, a double quote to open and close, a
// header row, encoding code 1 and LocalXYZ off.
TEST_F(CsvSettings, ANewObjectHoldsTheDefaults) {
  auto s = MakeObject<SettingsOnly>();
  EXPECT_EQ(s->Delimiter, ';');
  EXPECT_EQ(s->DecimalSeparator, '.');
  EXPECT_EQ(s->OpenQuote, u'"');
  EXPECT_EQ(s->CloseQuote, u'"');
  EXPECT_TRUE(s->HasHeader);
  EXPECT_EQ(s->Encoding, 1);
  EXPECT_FALSE(s->LocalXYZ);
}

TEST_F(CsvSettings, EncodingsAndQuotes) {
  auto s = MakeObject<SettingsOnly>();
  ICSVSettings* i = s.get();
  // Codes 1, 2 and 3 are kept; any other code turns the field into 1.
  for (auto [code, expected] : std::vector<std::pair<int, int>>{{0, 1}, {4, 1}, {255, 1}, {2, 2}, {3, 3}, {1, 1}}) {
    // Setting 2 first makes each case start away from 1, so a rejected code such as 4 shows as the
    // fallback 1 rather than as a value left over from the previous case.
    i->SetEncoding(2);
    i->SetEncoding(static_cast<uint8_t>(code));
    EXPECT_EQ(s->Encoding, expected) << code;
  }
  struct Case {
    std::u16string quotes;
    char16_t open, close;
  };
  // An empty string keeps the double quote; a single character is both quotes; the close quote is
  // taken from the third character only, so "«»" gives « twice, while "« »" gives « and », and "[
  // ]x" ignores its fourth character.
  for (const Case& c : std::vector<Case>{
           {u"", u'"', u'"'}, {u"'", u'\'', u'\''}, {u"«»", u'«', u'«'}, {u"« »", u'«', u'»'}, {u"[ ]x", u'[', u']'}}) {
    lode::BStr q = lode::BStr::FromUtf8(Utf8(c.quotes));
    i->SetQuotes(q.get());
    EXPECT_EQ(s->OpenQuote, c.open) << Utf8(c.quotes);
    EXPECT_EQ(s->CloseQuote, c.close) << Utf8(c.quotes);
  }
}

// A link is refused when its source or its receiver is already in the lists, and the lists stay as
// they were.
TEST_F(CsvSettings, TheSettingsRefuseDuplicateLinksAndCodeColumns) {
  auto s = MakeObject<SettingsOnly>();
  ICSVSettings* i = s.get();
  auto link = [&](const char* a, const char* b) {
    i->SetColumnsName(lode::BStr::FromUtf8(a).get(), lode::BStr::FromUtf8(b).get());
    return LastError(i);
  };
  EXPECT_EQ(link("a", "a"), "");
  for (auto [a, b] : std::vector<std::pair<const char*, const char*>>{{"a", "a"}, {"b", "a"}, {"a", "b"}})
    EXPECT_EQ(link(a, b), Format("TCSVSettings.SetColumnsName: trying to add duplicate column; ASourceCol: %s; "
                                 "AReceiverCol: %s. Exit",
                                 {a, b}));
  // The settings compare names exactly here, so "A" counts as a new source and is appended after
  // "a".
  EXPECT_EQ(link("A", "c"), "");  // exact comparison
  EXPECT_EQ(Join(s->SourceColumns), "a,A");
  EXPECT_EQ(Join(s->ReceiverColumns), "a,c");

  // A second SetColumnIsCode on a name already listed is refused even with another flag, and the
  // first flag, true, stays as the single entry 1.
  i->SetColumnIsCode(lode::BStr::FromUtf8("kod").get(), true);
  EXPECT_EQ(LastError(i), "");
  i->SetColumnIsCode(lode::BStr::FromUtf8("kod").get(), false);
  EXPECT_EQ(LastError(i), "TCSVSettings.SetColumnIsCode: trying to add duplicate column kod. Exit");
  EXPECT_EQ(Join(s->CodeColumns), "kod");
  EXPECT_EQ(s->CodeFlags, TGeoArrayBoolean{1});
}

// The import links: a sequence of calls, then the lists and the last error.
TEST_F(CsvSettings, ImportLinks) {
  struct Call {
    std::function<void(ISystemCSVImport*)> run;
  };
  // Each helper returns a deferred call, so a case can list its sequence of calls before the
  // importer it runs on exists; the captures are by value, and the char pointers refer to string
  // literals.
  auto link = [](const char* s, const char* t) {
    return
        [=](ISystemCSVImport* i) { i->SetColumnsName(lode::BStr::FromUtf8(s).get(), lode::BStr::FromUtf8(t).get()); };
  };
  auto autoinc = [](const char* c) {
    return [=](ISystemCSVImport* i) { i->SetColumnAutoincrement(lode::BStr::FromUtf8(c).get()); };
  };
  auto defaultColumn = [](const char* c) {
    return [=](ISystemCSVImport* i) { i->SetColumnDefaultValue(lode::BStr::FromUtf8(c).get()); };
  };
  auto withDefault = [](std::u16string s, std::u16string t, std::u16string v) {
    return [=](ISystemCSVImport* i) { i->SetColumnsNameDefaultValue(s, t, v); };
  };
  // Each case holds the comma joins expected of the sources, the table columns, the default
  // columns and the default values, and then the last error.
  struct Case {
    const char* what;
    std::vector<std::function<void(ISystemCSVImport*)>> calls;
    std::string sources, tables, defaults, values, lastError;
  };
  // Sources are trimmed and table columns lower-cased; naming a column again replaces its source
  // ("X" lowers to x); the order of an autoincrement declaration matters, because a link made
  // after it takes the column name as its source, while one made before keeps the empty source;
  // default columns compare without letter case; a default value on a column already linked is
  // refused, and nothing is added.
  const std::vector<Case> cases = {
      {"trimmed source, lower-cased column", {link(" Depth ", "DEPTH")}, "Depth", "depth", "", "", ""},
      {"one source per column, the last named", {link("A", "x"), link("B", "X")}, "B", "x", "", "", ""},
      {"a source feeds several columns", {link("A", "x"), link("B", "x"), link("B", "y")}, "B,B", "x,y", "", "", ""},
      {"the hole name is the borehole's name and the parent's key",
       {link("BHID", "borehole_name"), link(" BHID", "PID"), link("depth", "depth")},
       "BHID,BHID,depth",
       "borehole_name,pid,depth",
       "",
       "",
       ""},
      {"autoincrement declared first", {autoinc("ID"), link("", "ID")}, "id", "id", "", "", ""},
      {"autoincrement declared after", {link("", "ID"), autoinc("ID")}, "", "id", "", "", ""},
      {"two empty sources make two links", {link("", "a"), link("", "b")}, "", "a,b", "", "", ""},
      {"a default column twice",
       {defaultColumn("Kod"), defaultColumn("KOD")},
       "",
       "",
       "kod",
       "",
       "TImport.SetColumnDefaultValue: trying to add duplicate column kod. Exit."},
      {"a default value for a free column",
       {defaultColumn("pid"), withDefault(u"pid", u"PID", u"0")},
       "pid",
       "pid",
       "pid",
       "0",
       ""},
      {"a default value for a linked column",
       {link("x", "x"), withDefault(u"x", u"X", u"0")},
       "x",
       "x",
       "",
       "",
       "TImport.SetColumnsNameDefaultValue. Trying to refresh default value for column x. Column index: 0. Exit"},
  };
  // Each case runs on a fresh importer, so no list or error carries over from an earlier case.
  for (const Case& c : cases) {
    auto i = NewImporter();
    for (const auto& call : c.calls) call(i.get());
    EXPECT_EQ(Join(i->GetSource()), c.sources) << c.what;
    EXPECT_EQ(Join(i->GetColumns()), c.tables) << c.what;
    EXPECT_EQ(Join(i->GetDefaultColumns()), c.defaults) << c.what;
    // The default values are read from the concrete TCSVImport, which the static_cast takes the
    // created importer to be.
    auto* core = static_cast<TCSVImport*>(i.get());
    EXPECT_EQ(Join(core->DefaultValues), c.values) << c.what;
    EXPECT_EQ(LastError(i.get()), c.lastError) << c.what;
  }
}

// Holds the text of each information line the logger hands to RecordInfo; it is cleared before
// each recording.
std::vector<std::string> g_infoLines;  // the engine's information lines, while a test records them
// The level argument is ignored; the text is converted to UTF-8 and appended.
void RecordInfo(uint32_t, const char16_t* text) { g_infoLines.push_back(Utf8(View(text))); }

// A column named again takes its new source and says so; a second column of the same source
// is a link of its own.
TEST_F(CsvSettings, ALinkToAColumnLinkedBeforeIsLogged) {
  // The logger is a single shared instance, so it is reset and given the callback and mode here,
  // then reset again after the calls, so that no later test writes into g_infoLines.
  TKernelLogger& logger = TKernelLogger::Instance();
  logger.Reset();
  logger.SetCallback(lkInfo, RecordInfo);
  logger.SetMode(1);
  g_infoLines.clear();
  auto i = NewImporter();
  for (auto [source, column] : std::vector<std::pair<const char*, const char*>>{
           {"BHID", "borehole_name"}, {"BHID", "pid"}, {"Hole", "Borehole_Name"}})
    i->SetColumnsName(lode::BStr::FromUtf8(source).get(), lode::BStr::FromUtf8(column).get());
  logger.Reset();
  EXPECT_EQ(g_infoLines, (std::vector<std::string>{
                             "TImport.SetColumnsName(BHID, borehole_name)", "TImport.SetColumnsName(BHID, pid)",
                             "TImport.SetColumnsName: override link; ASourceCol: Hole; ATableCol: borehole_name"}));
  // The overridden link keeps its place at the front of the lists and takes the new source, Hole,
  // while the second link of BHID stays as it was.
  EXPECT_EQ(Join(i->GetSource()), "Hole,BHID");
  EXPECT_EQ(Join(i->GetColumns()), "borehole_name,pid");
}

TEST_F(CsvSettings, ImportGettersOfANewAndOfAConfiguredImporter) {
  // A new importer reports -1 rows until a load, has no data set and no table header yet, and
  // defaults OnError to 1.
  auto i = NewImporter();
  EXPECT_EQ(i->GetRowCount(), -1);
  std::u16string name = u"stale";
  // With no autoincrement column, S_FALSE is returned and the out string is cleared, not left as
  // "stale".
  EXPECT_EQ(i->GetColumnAutoincrement(name), S_FALSE);
  EXPECT_EQ(name, u"");
  EXPECT_EQ(i->GetOnError(), 1);
  EXPECT_EQ(i->GetDataSet(), nullptr);
  EXPECT_TRUE(i->GetTableHeader().empty());

  // The importer lower-cases the names it stores; its code-column check ignores letter case, so
  // "LITH" is refused as a duplicate of "Lith", and the message is the TImport one.
  i->SetColumnAutoincrement(lode::BStr::FromUtf8("ID").get());
  i->SetColumnDefaultValue(lode::BStr::FromUtf8("kod").get());
  i->SetColumnIsCode(lode::BStr::FromUtf8("Lith").get(), true);
  i->SetColumnIsCode(lode::BStr::FromUtf8("LITH").get(), false);
  EXPECT_EQ(LastError(i.get()), "TImport.SetColumnIsCode: trying to add duplicate column lith. Exit.");
  i->SetOnError(3);
  i->SetDecimalSeparator(',');
  i->SetLocalXYZ(true);
  // Answers S_OK once a column is set, and the name comes back lower-cased.
  EXPECT_EQ(i->GetColumnAutoincrement(name), S_OK);
  EXPECT_EQ(name, u"id");
  // The lookup ignores letter case; "lith" is a code column, not a default column, so it gives
  // S_FALSE.
  EXPECT_EQ(i->IsColumnDefaultValue(u"KOD"), S_OK);
  EXPECT_EQ(i->IsColumnDefaultValue(u"lith"), S_FALSE);
  EXPECT_EQ(Join(i->GetCodeColumns()), "lith");
  // One flag, for the single accepted code column; the refused call added nothing.
  EXPECT_EQ(i->GetCodeFlags(), TGeoArrayBoolean{1});
  EXPECT_EQ(i->GetOnError(), 3);
  EXPECT_EQ(i->GetDecimalSeparator(), ',');
  EXPECT_TRUE(i->GetLocalXYZ());
  // The staging database is open, in its never-committed transaction.
  auto* core = static_cast<TCSVImport*>(i.get());
  // The staging database exists as soon as the importer does, before any load.
  ASSERT_TRUE(core->Staging());
  EXPECT_TRUE(core->Staging()->InTransaction());
}

// ---- decoding and records ----

std::vector<std::vector<std::string>> ReadAll(DecodedFile& file, CsvFormat format = {}) {
  // Reads every record of the decoded file with the format given, the default format when none is
  // passed.
  CsvRecordReader reader(file, format);
  std::vector<std::vector<std::string>> out;
  CsvRecord r;
  while (reader.Next(r)) {
    std::vector<std::string> cells;
    for (const auto& c : r.cells) cells.push_back(Utf8(c));
    // An unclosed quote is recorded as an extra pseudo-cell, so comparing the records also checks
    // the line the quote opened on.
    if (r.unclosedQuote) cells.push_back("<open quote at line " + std::to_string(r.quoteLine) + ">");
    out.push_back(cells);
  }
  return out;
}

using Records = std::vector<std::vector<std::string>>;

TEST(CsvDecoding, BytesAndEncodingCodeGiveTheRecords) {
  Files files;
  // The length 10 is passed explicitly because the literal holds NUL bytes, and building the
  // string from a plain char pointer would stop at the first of them; FF FE is the little-endian
  // UTF-16 mark.
  const std::string utf16 = std::string("\xFF\xFE", 2) + std::string(
                                                             "\x1F\x04\x40\x04;\x00"
                                                             "1\x00\n\x00",
                                                             10);
  struct Case {
    const char* what;
    std::string bytes;
    int encoding;
    Records records;
  };
  // A UTF-8 mark wins over the encoding code (the same text under codes 1, 2 and 3); with code 2,
  // a trailing odd byte is dropped and a lone surrogate becomes the three-byte replacement
  // sequence; undefined code-3 bytes and invalid UTF-8 bytes become that same sequence; a lone CR
  // ends a line.
  const std::vector<Case> cases = {
      {"UTF-8 mark, code 1", "\xEF\xBB\xBFx;y\n1;2", 1, {{"x", "y"}, {"1", "2"}}},
      {"UTF-8 mark, code 2", "\xEF\xBB\xBFx;y\n1;2", 2, {{"x", "y"}, {"1", "2"}}},
      {"UTF-8 mark, code 3", "\xEF\xBB\xBF\xD0\x9F;y\n", 3, {{"П", "y"}}},
      {"UTF-16LE with its mark", utf16, 2, {{"Пр", "1"}}},
      {"UTF-16LE, odd last byte", utf16 + "A", 2, {{"Пр", "1"}}},
      {"UTF-16LE, lone surrogate",
       std::string("a\x00\x00\xD8;\x00"
                   "b\x00",
                   8),
       2,
       {{"a\xEF\xBF\xBD", "b"}}},
      {"CP1251 code 3", "\xCF\xF0\xEE\xE1\xE0;\xC3\xEB\xE8\xED\xE0", 3, {{"Проба", "Глина"}}},
      {"CP1251 undefined byte", "a\x98;b\r\n", 3, {{"a\xEF\xBF\xBD", "b"}}},
      {"invalid UTF-8 byte", "a\xFF;b\n", 1, {{"a\xEF\xBF\xBD", "b"}}},
      {"CR-only line ends", "a;b\rc;d\r", 1, {{"a", "b"}, {"c", "d"}}},
  };
  for (const Case& c : cases) {
    // Each case writes the file "f" again, so every DecodedFile reads only the bytes of its own
    // case.
    DecodedFile file(files.Write("f", c.bytes), c.encoding);
    EXPECT_EQ(ReadAll(file), c.records) << c.what;
  }
}

TEST(CsvDecoding, ChunkBoundariesKeepEveryCharacter) {
  Files files;
  // Long enough to cross several chunks, with two- and three-byte characters everywhere.
  std::string line = "Проба€;x\n";
  // The line is 16 bytes (five 2-byte letters, a 3-byte character, then ";x\n"), so the loop stops
  // at exactly 200000 bytes and 12500 whole lines.
  std::string utf8;
  while (utf8.size() < 200000) utf8 += line;
  DecodedFile file(files.Write("u8", utf8), 1);
  const Records records = ReadAll(file);
  // Only whole lines were appended, so the number of records is the byte count divided by the line
  // length.
  ASSERT_EQ(records.size(), utf8.size() / line.size());
  for (const auto& r : records) ASSERT_EQ(r, (std::vector<std::string>{"Проба€", "x"}));

  // The extra character is outside the 16-bit range and takes a surrogate pair, so a pair as well
  // as the 2-byte units must pass the chunk reads intact.
  std::u16string text = Utf16(utf8) + u"𝄞;y\n";
  std::string utf16("\xFF\xFE", 2);
  // Writes each 16-bit unit low byte first, after the FF FE mark, which is what encoding code 2
  // reads.
  for (char16_t u : text) utf16 += std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
  DecodedFile file16(files.Write("u16", utf16), 2);
  const Records records16 = ReadAll(file16);
  ASSERT_EQ(records16.size(), records.size() + 1);
  EXPECT_EQ(records16.back(), (std::vector<std::string>{"𝄞", "y"}));
}

TEST(CsvDecoding, AFileOfThreeBytesOrAMissingOneCannotBeRead) {
  Files files;
  // Three bytes are below the four-byte minimum, so the constructor throws, just as it does when
  // the file is missing.
  EXPECT_THROW(DecodedFile(files.Write("short", "a;b"), 1), std::runtime_error);
  EXPECT_THROW(DecodedFile(files.Dir() + "/missing", 1), std::runtime_error);
}

TEST(CsvRecords, TextQuotesAndDelimiterGiveTheCells) {
  struct Case {
    std::u16string text;
    std::u16string quotes;
    char delimiter;
    Records records;
  };
  // One trailing delimiter adds no cell ("a;b;" gives two cells) but an empty cell before it
  // survives ("a;;"); a doubled quote of either kind inside quotes is one literal quote; quoted
  // line breaks, CRLF included, stay in the cell; a quote inside a cell is literal; blanks before
  // an opening quote are skipped, but blanks elsewhere are kept; a NUL delimiter leaves the line
  // whole; a tab delimiter is never treated as a blank, so adjacent tabs give empty cells.
  const std::vector<Case> cases = {
      {u"\"x;y\";z", u"\"", ';', {{"x;y", "z"}}},
      {u"a;b;", u"\"", ';', {{"a", "b"}}},
      {u"a;;", u"\"", ';', {{"a", ""}}},
      {u"\n", u"\"", ';', {{""}}},
      {u"\"a\"\"b\";c", u"\"", ';', {{"a\"b", "c"}}},
      {u"«a»»b»", u"« »", ';', {{"a»b"}}},
      {u"«a««b»", u"« »", ';', {{"a«b"}}},
      {u"\"a\nb\";c\nd", u"\"", ';', {{"a\nb", "c"}, {"d"}}},
      {u"\"a\r\nb\";c\r\nd", u"\"", ';', {{"a\r\nb", "c"}, {"d"}}},
      {u"\"a\n\nb\";c", u"\"", ';', {{"a\n\nb", "c"}}},
      {u"5\" pipe;x", u"\"", ';', {{"5\" pipe", "x"}}},
      {u"a; \"b;c\"", u"\"", ';', {{"a", "b;c"}}},
      {u"\"ab\"c;d", u"\"", ';', {{"abc", "d"}}},
      {u" x ;y", u"\"", ';', {{" x ", "y"}}},
      {u"a;b\nc", u"\"", '\0', {{"a;b"}, {"c"}}},
      {u"a\t\t\"b\tc\"\t\td", u"\"", '\t', {{"a", "", "b\tc", "", "d"}}},  // the delimiter is no blank
      {u"h\n1;\"2\n3;4", u"\"", ';', {{"h"}, {"1", "\"2", "<open quote at line 2>"}}},
      // A quote left open: the record is its first line as it stands, split plainly.
      {u"a; b;  \"c;d\n e", u"\"", ';', {{"a", " b", "  \"c", "d", "<open quote at line 1>"}}},
      {u"\"x\";y;\"z\nw", u"\"", ';', {{"\"x\"", "y", "\"z", "<open quote at line 1>"}}},
      {u"a\t \"b\nc", u"\"", '\t', {{"a", " \"b", "<open quote at line 1>"}}},
      {u" \"c;d\ne", u"\"", '\0', {{" \"c;d", "<open quote at line 1>"}}},
      {u"a;;«b;c\nd", u"« »", ';', {{"a", "", "«b", "c", "<open quote at line 1>"}}},
  };
  for (const Case& c : cases) {
    CsvFormat format;
    format.delimiter = c.delimiter;
    format.openQuote = c.quotes[0];
    // The same rule as SetQuotes: the close quote is the third character when there is one,
    // otherwise the open quote.
    format.closeQuote = c.quotes.size() > 2 ? c.quotes[2] : c.quotes[0];
    // Reads from an in-memory string, so record splitting is tested without a file.
    TextSource source(c.text);
    CsvRecordReader reader(source, format);
    Records out;
    CsvRecord r;
    while (reader.Next(r)) {
      std::vector<std::string> cells;
      for (const auto& cell : r.cells) cells.push_back(Utf8(cell));
      if (r.unclosedQuote) cells.push_back("<open quote at line " + std::to_string(r.quoteLine) + ">");
      out.push_back(cells);
    }
    EXPECT_EQ(out, c.records) << Utf8(c.text);
  }
}

TEST(CsvRecords, ARecordPastTheBoundThrowsWithItsLine) {
  CsvFormat format;
  format.maxRecord = 5;
  TextSource source(u"abc;d\n\"a\nbcd\";e\n");
  CsvRecordReader reader(source, format);
  CsvRecord r;
  ASSERT_TRUE(reader.Next(r));
  EXPECT_EQ(r.cells.size(), 2u);
  try {
    reader.Next(r);
    ADD_FAILURE() << "no throw";
  } catch (const CsvLineTooLong& e) {
    EXPECT_EQ(e.line(), 2);
  }
}

TEST(CsvRecords, TheRecordNamesTheLineItStartsOn) {
  TextSource source(u"a\n\"b\nc\"\nd");
  CsvRecordReader reader(source, CsvFormat{});
  CsvRecord r;
  std::vector<int32_t> lines;
  while (reader.Next(r)) lines.push_back(r.line);
  EXPECT_EQ(lines, (std::vector<int32_t>{1, 2, 4}));
}

// ---- preview ----

class CsvPreview : public test::LiveObjects {
 protected:
  // Every call makes a fresh importer and rewrites p.csv; rows counts the data rows after the
  // header, and format picks the preview layout.
  std::string Preview(const std::string& bytes, int rows, int format, bool header = true, int encoding = 1) {
    auto i = NewImporter();
    i->CSVFile(lode::BStr::FromUtf8(files_.Write("p.csv", bytes)).get());
    i->SetHasHeader(header);
    i->SetEncoding(static_cast<uint8_t>(encoding));
    LbStr text = nullptr;
    i->Preview(rows, format, &text);
    return lode::BStr::Adopt(text).utf8();
  }
  Files files_;
};

TEST_F(CsvPreview, LayoutsGiveTheExactTexts) {
  struct Case {
    std::string bytes;
    int rows, format;
    bool header;
    std::string text;
  };
  // RowCount includes the header row (one data row with a header gives 2), except in layout 0,
  // which counts columns; a row asking for more data rows than exist stops at the end of the file;
  // short rows are padded with "-"; a cell past the header's width gives the header the name
  // "ОШИБКА1"; layout 7 and a three-byte file give "{}"; control characters are escaped in the
  // text; a record with an open quote is shown split plainly, as the last row.
  const std::vector<Case> cases = {
      {"x;y\n1;2\n", 1, 3, true, R"({ "RowCount" : 2, "Data" : [["x", "y"], ["1", "2"]] })"},
      {"x;y\n1;2\n", 1, 1, true, R"({ "RowCount" : 2, "Data" : { "row1" : ["x", "y"], "row2" : ["1", "2"] } })"},
      {"x;y\n1;2\n", 0, 1, true, R"({ "RowCount" : 1, "Data" : { "row1" : ["x", "y"] } })"},
      {"x;y\n1;2\n", 1, 2, true,
       R"({ "RowCount" : 2, "Data" : { "0" : { "col0" : "x", "col1" : "y" }, "1" : { "col0" : "1", "col1" : "2" } } })"},
      {"x;y\n1;2\n", 1, 4, true,
       R"({ "RowCount" : 2, "Data" : [{ "col0" : "x", "col1" : "y" }, { "col0" : "1", "col1" : "2" }] })"},
      {"a;b;c\n1;2\n", 1, 1, true,
       R"({ "RowCount" : 2, "Data" : { "row1" : ["a", "b", "c"], "row2" : ["1", "2", "-"] } })"},
      {"a;b\n1;2;3\n", 1, 1, true,
       R"({ "RowCount" : 2, "Data" : { "row1" : ["a", "b", "ОШИБКА1"], "row2" : ["1", "2", "3"] } })"},
      {"a;b\n1;2;3\n", 1, 0, true,
       R"({ "RowCount" : 3, "Data" : { "col1" : ["a", "1"], "col2" : ["b", "2"], "col3" : ["ОШИБКА1", "3"] } })"},
      {"x;y\n1;2\n", 5, 3, true, R"({ "RowCount" : 2, "Data" : [["x", "y"], ["1", "2"]] })"},
      {"x;y\n1;2\n", 0, 1, false, R"({ "RowCount" : 0, "Data" : {} })"},
      {"x;y\n1;2\n", 0, 3, false, R"({ "RowCount" : 0, "Data" : [] })"},
      {"x;y\n1;2\n", 1, 7, true, "{}"},
      {"a;b\n\"1\n2\n3\";x\nz;w\n", 1, 3, true, R"({ "RowCount" : 2, "Data" : [["a", "b"], ["1\n2\n3", "x"]] })"},
      {"q\n\"\"\"\\\n\t\x01\"\n", 1, 3, true, R"({ "RowCount" : 2, "Data" : [["q"], ["\"\\\n\t\u0001"]] })"},
      {"h;i\n1;2\n3;\"4\n5\n", 5, 3, true, R"({ "RowCount" : 3, "Data" : [["h", "i"], ["1", "2"], ["3", "\"4"]] })"},
      {"ab", 1, 3, true, "{}"},
      // Names repeat as they stand; a "-" of the header is numbered among the padded ones.
      {"a;-;a\n1\n", 1, 0, true,
       R"({ "RowCount" : 3, "Data" : { "col1" : ["a", "1"], "col2" : ["ОШИБКА1", "-"], "col3" : ["a", "-"] } })"},
      {"a;-;a\n1\n", 1, 2, true,
       R"({ "RowCount" : 2, "Data" : { "0" : { "col0" : "a", "col1" : "ОШИБКА1", "col2" : "a" }, )"
       R"("1" : { "col0" : "1", "col1" : "-", "col2" : "-" } } })"},
  };
  // Each case uses the default encoding code 1.
  for (const Case& c : cases) EXPECT_EQ(Preview(c.bytes, c.rows, c.format, c.header), c.text) << c.bytes;
}

TEST_F(CsvPreview, AUtf16FileShowsAsItsUtf8TwinAndAMissingFileAsEmpty) {
  const std::u16string text = u"Проба;b\n1;2\n";
  std::string utf16("\xFF\xFE", 2);
  for (char16_t u : text) utf16 += std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
  // The UTF-16 file with its mark gives exactly the preview of the same text stored as UTF-8.
  EXPECT_EQ(Preview(utf16, 1, 1, true, 2), Preview(Utf8(text), 1, 1, true, 1));
  EXPECT_EQ(Preview(Utf8(text), 1, 1, true, 1),
            R"({ "RowCount" : 2, "Data" : { "row1" : ["Проба", "b"], "row2" : ["1", "2"] } })");

  auto i = NewImporter();
  i->CSVFile(lode::BStr::FromUtf8(files_.Dir() + "/missing.csv").get());
  LbStr out = nullptr;
  i->Preview(1, 1, &out);
  EXPECT_EQ(lode::BStr::Adopt(out).utf8(), "{}");
  // A failed preview leaves the row count at -1.
  EXPECT_EQ(i->GetRowCount(), -1);
}

// A record longer than the bound of kCsvLineLimitVariable fails the preview with a last error
// naming its line, quoted line breaks counted; a record at the bound, or one past the rows
// previewed, does not. A bound that is no whole number from 1 up is the default.
TEST_F(CsvPreview, ARecordLongerThanTheBoundFailsNamingItsLine) {
  struct Case {
    const char* limit;
    std::string bytes;
    int rows;
    std::string text;
    int line;  // the line of the last error; 0 for none
  };
  const std::vector<Case> cases = {
      {"8", "ab;cd\n12345678\n", 5, R"({ "RowCount" : 2, "Data" : [["ab", "cd"], ["12345678", "-"]] })", 0},
      {"8", "ab;cd\n123456789\nx\n", 5, "{}", 2},
      {"8", "abcdefghi\n", 0, "{}", 1},
      {"8", "h\n\"1\n2\n3\n4\n\"\n", 1, "{}", 2},
      {"8", "h\nx\n123456789\n", 1, R"({ "RowCount" : 2, "Data" : [["h"], ["x"]] })", 0},
      {"8", "ППППППП;\n", 0, R"({ "RowCount" : 1, "Data" : [["ППППППП"]] })", 0},
      {"0", "abcdefghi\n", 0, R"({ "RowCount" : 1, "Data" : [["abcdefghi"]] })", 0},
      {"8x", "abcdefghi\n", 0, R"({ "RowCount" : 1, "Data" : [["abcdefghi"]] })", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.limit) + ": " + c.bytes);
    ::setenv(kCsvLineLimitVariable, c.limit, 1);
    // The variable is set before each importer is made, and cleared after the loop, so later tests
    // run with the default bound.
    auto i = NewImporter();
    i->CSVFile(lode::BStr::FromUtf8(files_.Write("p.csv", c.bytes)).get());
    LbStr text = nullptr;
    i->Preview(c.rows, 3, &text);
    EXPECT_EQ(lode::BStr::Adopt(text).utf8(), c.text);
    LbStr error = nullptr;
    i->GetLastError(&error);
    const std::string message = lode::BStr::Adopt(error).utf8();
    if (c.line)
      EXPECT_EQ(message, kCsvLineTooLong + std::to_string(c.line) + " is longer than 8 characters");
    else
      EXPECT_EQ(message, "");
  }
  ::unsetenv(kCsvLineLimitVariable);
}

// ---- load into staging ----

class CsvLoad : public test::LiveObjects {
 protected:
  ComPtr<ISystemCSVImport> Importer(const std::string& bytes, std::vector<std::pair<const char*, const char*>> links,
                                    bool header = true) {
    auto i = NewImporter();
    // Each importer gets its own numbered file (l1.csv, l2.csv …), so a second importer in the
    // same test never overwrites a file the first has yet to load, as in the two-thread test.
    i->CSVFile(lode::BStr::FromUtf8(files_.Write("l" + std::to_string(++n_) + ".csv", bytes)).get());
    i->SetHasHeader(header);
    for (auto [s, t] : links) i->SetColumnsName(lode::BStr::FromUtf8(s).get(), lode::BStr::FromUtf8(t).get());
    return i;
  }
  // The staged rows, each as its cells joined by "|", NULL as "<null>", and after " ! " why
  // the record failed, when it did.
  static std::vector<std::string> Staged(ISystemCSVImport* i) {
    std::vector<std::string> rows;
    db::SqliteStatement* d = i->GetDataSet();
    if (!d) return rows;
    while (d->Next()) {
      std::string row, fault;
      for (int c = 0; c < d->FieldCount(); ++c) {
        if (d->FieldName(c) == Utf8(TImport::kRecordFaultColumn)) {
          if (!d->IsNull(c)) fault = " ! " + std::string(d->Text(c));
          continue;
        }
        // The separator goes before every cell but cell 0, so the join relies on the fault column
        // not coming first.
        row += (c ? "|" : "") + (d->IsNull(c) ? std::string("<null>") : std::string(d->Text(c)));
      }
      row += fault;
      rows.push_back(row);
    }
    return rows;
  }
  Files files_;
  int n_ = 0;
};

TEST_F(CsvLoad, RecordsAreStagedUnderTheirLinks) {
  // The file opens with a blank line, then a header with blanks around " a "; blank and
  // whitespace-only lines are skipped, header cells are trimmed, and the short record "3" is
  // staged with an empty y.
  auto i = Importer("\n a ;b\n1;2\n\n  \n3\n", {{"a", "x"}, {"b", "y"}});
  EXPECT_EQ(i->LoadFromFile(), S_OK);
  EXPECT_EQ(Join(i->GetTableHeader()), "x,y");
  EXPECT_EQ(i->GetRowCount(), 2);
  EXPECT_EQ(Staged(i.get()), (std::vector<std::string>{"1|2", "3|"}));
  // A second load on the same importer answers E_EXCEPT.
  EXPECT_EQ(i->LoadFromFile(), E_EXCEPT);  // one load per importer
}

// A header cell is linked by the source's name, else by one differing only in letter case;
// a record wider than the header is staged with the reason it fails.
TEST_F(CsvLoad, HeaderCellsAreFoundInAnyLetterCaseAndWideRecordsCarryTheirFault) {
  // The link "name" takes the cell that equals it exactly, the second one, rather than "Name";
  // "depth" finds "DEPTH" in another letter case.
  auto i = Importer("Name;name;DEPTH\nA;b;1\nC;d;2;extra\nE;f;3\n", {{"name", "name"}, {"depth", "depth"}});
  EXPECT_EQ(i->LoadFromFile(), S_OK) << LastError(i.get());
  EXPECT_EQ(Join(i->GetTableHeader()), "name,depth");
  EXPECT_EQ(Staged(i.get()),
            (std::vector<std::string>{"b|1", "d|2 ! в записи больше ячеек, чем в заголовке (строка файла 3)", "f|3"}));
}

TEST_F(CsvLoad, AFileWithoutHeaderIsNamedColN) {
  // Without a header, cells are named col0, col1, col2 from zero; col1 has no link and is not
  // staged.
  auto i = Importer("p;q;r\ns;t;u\n", {{"col0", "a"}, {"col2", "c"}}, false);
  EXPECT_EQ(i->LoadFromFile(), S_OK);
  EXPECT_EQ(Staged(i.get()), (std::vector<std::string>{"p|r", "s|u"}));
}

TEST_F(CsvLoad, RemainingDefaultsAreDeclaredAsLiterals) {
  auto i = Importer("name;x\nn1;1\n", {{"name", "name"}, {"x", "x"}});
  i->SetColumnDefaultValue(lode::BStr::FromUtf8("pid").get());
  i->SetColumnDefaultValue(lode::BStr::FromUtf8("note").get());
  // Gives both default columns their values; the note value holds a single quote.
  i->SetColumnsNameDefaultValue(u"pid", u"pid", u"7");
  i->SetColumnsNameDefaultValue(u"note", u"note", u"O'Brien");
  EXPECT_EQ(i->LoadFromFile(), S_OK);
  EXPECT_EQ(Join(i->GetTableHeader()), "name,x,pid,note");
  // The default columns appear in the staged row as empty cells after the linked ones.
  EXPECT_EQ(Staged(i.get()), (std::vector<std::string>{"n1|1||"}));
  auto* core = static_cast<TCSVImport*>(i.get());
  db::Query q(core->Staging());
  // Reads each staging column's declared default back from SQLite, in column order, including the
  // fault column.
  q.SetSQL("SELECT name, dflt_value FROM pragma_table_info('tblMEMORY') ORDER BY cid");
  q.Open();
  std::vector<std::string> defaults;
  for (; !q.Data().Eof(); q.Data().Next())
    defaults.push_back(q.Data().Fields(0).AsString() + "=" +
                       (q.Data().Fields(1).IsNull() ? "" : q.Data().Fields(1).AsString()));
  EXPECT_EQ(defaults,
            (std::vector<std::string>{"name=", "x=", "pid=NULL", "note='O''Brien'", "lode record fault=NULL"}));
}

TEST_F(CsvLoad, HostileNamesAndValuesAreStagedLiterally) {
  // Names and values holding quotes, parentheses, semicolons and SQL text must come through as
  // plain data: the table keeps existing, and the text is stored unchanged.
  const std::string hostile = "x\"); DROP TABLE tblMEMORY; --";
  // The value quoted as the file must hold it: it has delimiters and a quote.
  auto i = Importer("a;b\n\"x\"\"); DROP TABLE tblMEMORY; --\";'\n", {{"a", hostile.c_str()}, {"b", "y"}});
  i->SetColumnDefaultValue(lode::BStr::FromUtf8("z").get());
  // The default value is checked along with the linked name and the file value.
  i->SetColumnsNameDefaultValue(u"z", u"z", Utf16("'); DROP TABLE tblMEMORY; --"));
  EXPECT_EQ(i->LoadFromFile(), S_OK);
  // The table column is the name lower-cased; y and the default column z follow it.
  EXPECT_EQ(Join(i->GetTableHeader()), Utf8(UnicodeLower(Utf16(hostile))) + ",y,z");
  // The file's second cell is a lone single quote, staged as it stands.
  EXPECT_EQ(Staged(i.get()), (std::vector<std::string>{hostile + "|'|"}));
}

TEST_F(CsvLoad, FailuresAnswerTheirCodes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::pair<const char*, const char*>> links;
    HRESULT result;
    std::string lastError;
  };
  const std::vector<Case> cases = {
      {"only blank lines",
       "\n  \n\n\n",
       {{"a", "x"}},
       S_FALSE,
       "TCSVImport.LoadFromFile: В файле нет строки заголовка"},
      {"no header cell is linked",
       "c;d\n1;2\n",
       {{"a", "x"}},
       E_EMPTY_LIST,
       "TCSVImport.LoadFromFile: empty column list for temporary table. E_EMPTY_LIST"},
      {"no link",
       "a;b\n1;2\n",
       {},
       E_SEQUENCE_OPERATIONS,
       "TCSVImport.LoadFromFile: Items count of GetColumns (0) <> GetSource(0)"},
      {"a file of three bytes",
       "a;b",
       {{"a", "x"}},
       S_FALSE,
       "TCSVImport.LoadFromFile: Строка файла 1: файл короче четырёх байт, в нём нет заголовка и строк данных"},
      {"a header holding a linked name twice",
       "\na;b;a\n1;2;3\n",
       {{"a", "x"}},
       S_FALSE,
       "TCSVImport.LoadFromFile: Строка файла 2: столбец «a» встречается в заголовке больше одного раза"},
      {"a header holding a linked name twice in other letter cases",
       "Depth;b;DEPTH \n1;2;3\n",
       {{"depth", "x"}},
       S_FALSE,
       "TCSVImport.LoadFromFile: Строка файла 1: столбец «depth» встречается в заголовке больше одного раза"},
  };
  // Each case gets its own importer and file, through Importer.
  for (const Case& c : cases) {
    auto i = Importer(c.bytes, c.links);
    EXPECT_EQ(i->LoadFromFile(), c.result) << c.what;
    EXPECT_EQ(LastError(i.get()), c.lastError) << c.what;
  }
  // No file name.
  auto none = NewImporter();
  // A link exists, so the only thing missing is the file name.
  none->SetColumnsName(lode::BStr::FromUtf8("a").get(), lode::BStr::FromUtf8("x").get());
  std::u16string msg;
  EXPECT_EQ(none->Check(msg), S_FALSE);
  EXPECT_EQ(msg, u"file name is missing");
  // LoadFromFile answers with the same code as Check and puts its own prefix before Check's
  // message.
  EXPECT_EQ(none->LoadFromFile(), S_FALSE);
  EXPECT_EQ(LastError(none.get()), "TCSVImport.LoadFromFile: file name is missing");
}

TEST_F(CsvLoad, AQuoteLeftOpenEndsTheLoadAfterTheRecordsBeforeIt) {
  auto i = Importer("a;b\n1;2\n3;\"4\n5;6\n", {{"a", "x"}, {"b", "y"}});
  EXPECT_EQ(i->LoadFromFile(), S_OK);
  EXPECT_EQ(Staged(i.get()), (std::vector<std::string>{"1|2"}));
  EXPECT_EQ(static_cast<TCSVImport*>(i.get())->UnclosedQuoteLine(), 3);
}

// Both importers and both files are set up on the main thread; only the loads and reads run
// concurrently, and each thread must see only its own rows.
TEST_F(CsvLoad, TwoImportersOnTwoThreadsStageTheirOwnRows) {
  std::vector<std::string> a, b;
  auto first = Importer("k\n1\n2\n", {{"k", "k"}});
  auto second = Importer("k\n3\n", {{"k", "k"}});
  std::thread t1([&] {
    first->LoadFromFile();
    a = Staged(first.get());
  });
  std::thread t2([&] {
    second->LoadFromFile();
    b = Staged(second.get());
  });
  t1.join();
  t2.join();
  EXPECT_EQ(a, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(b, (std::vector<std::string>{"3"}));
}

// ---- conversions of staged texts ----

TEST(ImportValues, IntegersAndDoubles) {
  // Blanks are trimmed and a plus sign is accepted; the full int32 range is accepted, one past
  // either end is refused, and so are decimals, empty text, trailing letters and a sign apart from
  // its digits.
  const std::vector<std::pair<const char*, std::optional<int32_t>>> integers = {{" 12 ", 12},
                                                                                {"+5", 5},
                                                                                {"-2147483648", INT32_MIN},
                                                                                {"2147483647", INT32_MAX},
                                                                                {"2147483648", {}},
                                                                                {"-2147483649", {}},
                                                                                {"1.0", {}},
                                                                                {"", {}},
                                                                                {"12a", {}},
                                                                                {"- 1", {}}};
  for (auto [text, value] : integers) EXPECT_EQ(ImportInteger(text), value) << text;

  struct Case {
    const char* text;
    char separator;
    std::optional<double> value;
  };
  // Only the given separator is a decimal point ("12.5" fails with ','); exponents and a plus sign
  // are accepted; nan, inf, an overflow such as 1e999, empty text and digit grouping are refused.
  const std::vector<Case> doubles = {{"12,5", ',', 12.5},  {" -3.25 ", '.', -3.25}, {"1e3", '.', 1000.0},
                                     {"12.5", ',', {}},    {"12,5", '.', {}},       {"nan", '.', {}},
                                     {"inf", '.', {}},     {"1e999", '.', {}},      {"", '.', {}},
                                     {"1,000.5", '.', {}}, {"+7", '.', 7.0}};
  for (const Case& c : doubles) EXPECT_EQ(ImportDouble(c.text, c.separator), c.value) << c.text;
}

TEST(ImportValues, BooleansAndDates) {
  // Names of truth are trimmed and compared without letter case; a number is true when it is not
  // zero; any other text, "yes" and empty included, is false.
  const std::vector<std::pair<const char*, bool>> booleans = {{"TRUE", true},   {" t ", true},  {"F", false},
                                                              {"false", false}, {"0", false},   {"2", true},
                                                              {"-1", true},     {"yes", false}, {"", false}};
  for (auto [text, value] : booleans) EXPECT_EQ(ImportBoolean(text), value) << text;

  const double day = 45356;  // 2024-03-05
  // The time adds its fraction of a day: 12:00 is 0.5, 06:00 is 0.25 and 18:00 is 0.75; a date
  // that does not exist, an hour of 25, garbage and empty text all give kImportDateFallback.
  const std::vector<std::pair<const char*, double>> dates = {{"2024-03-05", day},
                                                             {"2024-03-05 12:00:00", day + 0.5},
                                                             {"05.03.2024", day},
                                                             {" 05.03.2024 06:00 ", day + 0.25},
                                                             {"05.03.2024 18:00:00", day + 0.75},
                                                             {"31.02.2024", kImportDateFallback},
                                                             {"05.03.2024 25:00", kImportDateFallback},
                                                             {"garbage", kImportDateFallback},
                                                             {"", kImportDateFallback}};
  // A near-equality check, so the fractions need not be exact to the last bit.
  for (auto [text, value] : dates) EXPECT_DOUBLE_EQ(ImportDateTime(text), value) << text;
}

}  // namespace
}  // namespace lode::engine
