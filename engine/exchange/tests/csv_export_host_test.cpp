// The CSV export as a host sees it: the built library loaded with dlopen, a session on the
// test cluster, a table of every value type with a list and a book column, files written
// into a private folder and read back byte for byte, failures that leave the target as it
// was, and the files read back by the CSV importer.
#include <gtest/gtest.h>
#include <iconv.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lode/guid.h"
#include "lode/test/engine_host.h"
#include "lodebase/exchange.h"

namespace {

using lode::Ref;
using lode::test::Arg;
using lode::test::ConnectPg;
using lode::test::DBNameOf;
using lode::test::Exec;
using lode::test::IdOf;
using lode::test::LastError;
using lode::test::Lib;
using lode::test::Take;

// Writes UTF-16 little-endian with no byte-order mark: each code unit as its low byte and then its
// high byte. For example, 中 (U+4E2D) becomes 0x2D 0x4E. The UTF-16 case prepends FF FE itself.
std::string Utf16Le(const std::string& utf8) {
  std::string out;
  for (char16_t u : lode::Utf8ToUtf16Lossy(utf8)) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// The text in CP1251 (it must hold every character).
std::string Cp1251(const std::string& utf8) {
  iconv_t cd = iconv_open("CP1251", "UTF-8");
  // CP1251 takes one byte per character, and UTF-8 takes at least one, so twice the input size
  // leaves room to spare. The resize afterwards keeps only the bytes that iconv wrote.
  std::string out(utf8.size() * 2 + 8, '\0');
  char* in = const_cast<char*>(utf8.data());
  char* o = out.data();
  size_t inLeft = utf8.size(), outLeft = out.size();
  EXPECT_NE(iconv(cd, &in, &inLeft, &o, &outLeft), static_cast<size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// The engine's log lines of one kind while road runs.
std::mutex logMutex;
// Filled by KeepLine while LogOf has it registered. Both the callback and LogOf's reads go through
// logMutex.
std::vector<std::string> logLines;
void KeepLine(uint32_t, const char16_t* text) {
  std::lock_guard lock(logMutex);
  logLines.push_back(lode::ToUtf8(text));
}
// LogOf clears the collected lines, registers KeepLine for the given kind and switches logging on.
// It then runs road, switches logging off and unregisters the callback, and only then returns a
// copy of the lines taken under the lock.
template <class Road>
std::vector<std::string> LogOf(uint32_t kind, Road road) {
  {
    std::lock_guard lock(logMutex);
    logLines.clear();
  }
  Lib().setLogParams(kind, KeepLine);
  Lib().setLogMode(1);
  road();
  Lib().setLogMode(0);
  Lib().setLogParams(kind, nullptr);
  std::lock_guard lock(logMutex);
  return logLines;
}
template <class Road>
std::vector<std::string> SqlOf(Road road) {
  return LogOf(lkSQL, road);
}

// The file is read in binary mode so that "\r\n" and UTF-16 bytes arrive unchanged for the
// byte-for-byte comparisons.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// An exporter that is not the engine's own: it answers ICSVExport only.
class ForeignExporter final : public ICSVExport {
 public:
  // Answers ICSVExport and IUnknown only. Any other query gets E_NOINTERFACE, which the last case
  // of FailuresLeaveTheTargetAsItWas depends on.
  HRESULT QueryInterface(const GUID& iid, void** obj) override {
    *obj = nullptr;
    if (iid == ICSVExport::kIid || iid == IUnknown::kIid) {
      *obj = this;
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // The object lives on the test's stack, so its counts stay fixed at 1 and a Release never frees
  // it.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  void GetLastError(LbStr* text) override { *text = nullptr; }
  void CSVFile(const char16_t*) override {}
  void SetDelimiter(char) override {}
  void SetHasHeader(bool) override {}
  void SetDecimalSeparator(char) override {}
  void SetEncoding(uint8_t) override {}
  void SetQuotes(const char16_t*) override {}
  void SetColumnsName(const char16_t*, const char16_t*) override {}
  void SetColumnIsCode(const char16_t*, bool) override {}
  void SetLocalXYZ(bool) override {}
  void GetCSVFile(LbStr* name) override { *name = nullptr; }
  const lode::engine::TGeoArrayWidestring& GetReceiverColumns() override { return columns_; }
  char GetDelimiter() override { return ';'; }
  char GetDecimalSeparator() override { return '.'; }
  uint8_t GetEncoding() override { return 1; }
  bool GetHasHeader() override { return true; }
  bool GetLocalXYZ() override { return false; }
  HRESULT GetColumnIsCode(const char16_t*, bool*) override { return S_FALSE; }
  void GetQuotes(LbStr* text) override { *text = nullptr; }

 private:
  lode::engine::TGeoArrayWidestring columns_;
};

// Without rotation the grid's sums are exact, so the files can be compared byte for byte
// (the rotation itself is the rows' tests' subject).
struct Grid {
  // The same five values that SetUp writes into the project's parameters. Azimuth 0 keeps the sums
  // exact.
  double xgeo = 6500000.5, ygeo = 7400000.25, xmin = 1000, ymin = 2000, azimuth = 0;
  // The grid's formulas, written out here on their own.
  void ToWorld(double lx, double ly, double& wx, double& wy) const {
    // With azimuth 0, cos is 1 and sin is 0, so wx = xgeo + (ly − ymin) and wy = ygeo + (lx −
    // xmin); local x feeds world y. For example, local (1010, 2020) maps to (6500020.5,
    // 7400010.25).
    const double a = azimuth * std::numbers::pi / 180;
    wx = xgeo + (ly - ymin) * std::cos(a) - (lx - xmin) * std::sin(a);
    wy = ygeo + (ly - ymin) * std::sin(a) + (lx - xmin) * std::cos(a);
  }
};

// %.17g keeps every bit of the double, so the SQL literal stores exactly the computed value.
std::string G(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}
// The world coordinates in the expected file are written with 15 significant digits and an
// upper-case exponent.
std::string G15(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15G", v);
  return buf;
}

class CsvExportHost : public ::testing::Test {
 protected:
  // Clears the engine's tables, opens a session on the test cluster, makes a project and writes
  // the grid's parameters into it. The private folder is made last.
  void SetUp() override {
    lode::test::ClearEngineTables(/*technicalProjects=*/false);
    ASSERT_EQ(Lib().getConnector(session_.out()), S_OK);
    const auto c = ConnectPg(session_.get());
    ASSERT_EQ(c.result, S_OK) << c.msg;
    ASSERT_EQ(session_->NewProject(Arg("Выгрузка"), project_.out()), S_OK) << LastError(session_.get());
    SetParams(project_.get(), {{"xgeo", grid_.xgeo},
                               {"ygeo", grid_.ygeo},
                               {"xmin", grid_.xmin},
                               {"ymin", grid_.ymin},
                               {"azimuth", grid_.azimuth}});
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/csv_export_hostXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  // Removes the folder together with everything the test wrote into it.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static void SetParams(IGeoProjectEditor* project, const std::vector<std::pair<std::string, double>>& values) {
    Ref<IGeoParams> params;
    ASSERT_EQ(project->GetParams(params.out()), S_OK);
    // The values are only set on the parameters object; WriteDB then stores them through the
    // project.
    for (const auto& [name, value] : values) params->SetFloat(Arg(name), value);
    ASSERT_EQ(lode::test::WriteDB(project), S_OK) << LastError(project);
  }
  // The default group makes a plain data table; ggTableBook makes a book.
  static Ref<IGeoTableEditor> NewTable(IGeoProjectEditor* project, const std::string& name, uint8_t group = ggTable) {
    Ref<IGeoTable> table;
    EXPECT_EQ(project->New(Arg(name), group, table.out()), S_OK) << LastError(project);
    return table.As<IGeoTableEditor>();
  }
  static Ref<IGeoColumnEditor> NewColumn(IGeoTableEditor* table, const std::string& dbName, uint8_t type,
                                         uint8_t group = ggColumn) {
    Ref<IGeoColumnEditor> column;
    EXPECT_EQ(table->NewColumn(Arg("Колонка " + dbName), Arg(dbName), type, group, column.out()), S_OK)
        << dbName << ": " << LastError(table);
    return column;
  }
  // An empty condition sets no SQL filter. Ordering by id by default keeps the row order, and so
  // the file's bytes, fixed.
  Ref<IGeoFilter> Filter(const std::string& condition, const std::string& order = "id") {
    Ref<IGeoFilter> filter;
    EXPECT_EQ(session_->NewFilter(filter.out()), S_OK);
    if (!condition.empty()) filter->SetSQLFilter(Arg(condition));
    filter->SetSQLOrder(Arg(order));
    return filter;
  }
  Ref<ICSVExport> NewExporter(const std::string& file, const std::vector<std::string>& columns) {
    Ref<ICSVExport> e;
    EXPECT_EQ(session_->NewCSVExport(e.out()), S_OK);
    e->CSVFile(Arg(file));
    // Each column's name is passed as both arguments of SetColumnsName.
    for (const auto& c : columns) e->SetColumnsName(Arg(c), Arg(c));
    return e;
  }
  // The names of the folder's entries, sorted.
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Sorted, so the comparisons do not depend on the order the folder lists its entries; they
    // show that no extra file was left beside the target.
    std::sort(names.begin(), names.end());
    return names;
  }

  // A table of every value type with a list column (items 1 and 2) and a book column over a
  // book of two rows, and seven rows.
  Ref<IGeoTableEditor> SampleTable() {
    auto book = NewTable(project_.get(), "Минералы", ggTableBook);
    // The book's two rows carry the codes Q and 7.
    Exec("INSERT INTO " + DBNameOf(book.get()) + " (name, code) VALUES ('Кварц', 'Q'), ('Слюда', '7')");
    auto table = NewTable(project_.get(), "Пробы");
    NewColumn(table.get(), "name", gtdString);
    NewColumn(table.get(), "depth", gtdDouble);
    NewColumn(table.get(), "n", gtdInteger);
    NewColumn(table.get(), "ok", gtdBool);
    NewColumn(table.get(), "drilled", gtdDatetime);
    auto lith = NewColumn(table.get(), "lith", gtdInteger, ggColListValue);
    for (const auto& [num, itemName] : {std::pair{1, "Песок"}, std::pair{2, "Глина"}}) {
      Ref<IGeoColumnItem> item;
      EXPECT_EQ(lith->ItemNew(num, item.out()), S_OK);
      if (item) item->SetName(Arg(itemName));
    }
    EXPECT_EQ(lode::test::WriteDB(lith.get()), S_OK) << LastError(lith.get());
    auto mineral = NewColumn(table.get(), "mineral", gtdInteger, ggColBookValues);
    Ref<IGeoParams> params;
    EXPECT_EQ(mineral->GetParams(params.out()), S_OK);
    // The Associated parameter holds the book's id as text, which ties the mineral column to that
    // book.
    params->SetString(Arg("Associated"), Arg(lode::GuidToString(IdOf(book.get()))));
    EXPECT_EQ(lode::test::WriteDB(mineral.get()), S_OK) << LastError(mineral.get());
    // The rows cover doubled quotes, a line break, CR LF beside the ";" delimiter, NULLs, the text
    // 'null', guillemets and a character outside CP1251. Row 4's mineral 99 matches no book row
    // and exports as empty quotes, like a NULL reference.
    Exec("INSERT INTO " + DBNameOf(table.get()) +
         " (id, name, depth, n, ok, drilled, lith, mineral) OVERRIDING SYSTEM VALUE VALUES "
         "(1, 'say \"hi\"', 12.5, 7, true, '2024-01-01 00:00:00', 2, 1), "
         "(2, E'two\\nlines', 1e20, -3, false, '2024-01-01 13:05:07', 1, 2), "
         "(3, E'cr\\r\\nlf;x', 0.25, 0, true, '2023-12-31 23:59:59', NULL, NULL), "
         "(4, NULL, NULL, NULL, false, '2024-02-29', 1, 99), "
         "(5, 'null', 3, 1, true, '2024-02-29', NULL, 1), "
         "(6, 'a»b«c', 0.00001, NULL, false, '2024-02-29', 2, 2), "
         "(7, '中', 2, 2, true, '2024-02-29', NULL, NULL)");
    // A NULL date-time (an insert gets the column's default).
    Exec("UPDATE " + DBNameOf(table.get()) + " SET drilled = NULL WHERE id = 4");
    return table;
  }

  Ref<IGeoConnectDB> session_;
  Ref<IGeoProjectEditor> project_;
  Grid grid_;
  std::string dir_;
};

const std::vector<std::string> kColumns = {"name", "depth", "n", "ok", "drilled", "lith", "mineral"};

TEST_F(CsvExportHost, FilesHoldTheExactBytes) {
  auto table = SampleTable();
  // The header quotes every name and ends with CR LF.
  const std::string header = "\"name\";\"depth\";\"n\";\"ok\";\"drilled\";\"lith\";\"mineral\"\r\n";
  // Codes: unmarked list and book columns; quotes doubled, line breaks kept inside quotes.
  const std::string rows[] = {
      "\"say \"\"hi\"\"\";12.5;7;1;01.01.2024;\"2\";\"Q\"\r\n",
      "\"two\nlines\";1E20;-3;0;01.01.2024 13:05:07;\"1\";\"7\"\r\n",
      "\"cr\r\nlf;x\";0.25;0;1;31.12.2023 23:59:59;\"\";\"\"\r\n",
      ";;;0;;\"1\";\"\"\r\n",
      ";3;1;1;29.02.2024;\"\";\"Q\"\r\n",
      "\"a»b«c\";1E-5;;0;29.02.2024;\"2\";\"7\"\r\n",
      "\"中\";2;2;1;29.02.2024;\"\";\"\"\r\n",
  };
  std::string all = header;
  for (const auto& r : rows) all += r;
  // Names: list and book columns marked false; « » with both doubled inside; "," decimals.
  const std::string named =
      "«say \"hi\"»|12,5|7|1|01.01.2024|«Глина»|«Кварц»\r\n"
      "«two\nlines»|1E20|-3|0|01.01.2024 13:05:07|«Песок»|«Слюда»\r\n"
      "«cr\r\nlf;x»|0,25|0|1|31.12.2023 23:59:59|«»|«»\r\n"
      "|||0||«Песок»|«»\r\n"
      "|3|1|1|29.02.2024|«»|«Кварц»\r\n"
      "«a»»b««c»|1E-5||0|29.02.2024|«Глина»|«Слюда»\r\n";
  // The row holding 中 is excluded from named by its id < 7 filter. For the ANSI case it is added
  // back with ? already in place of 中, since Cp1251 expects every character to be convertible.
  std::string namedAnsi = Cp1251(named) + Cp1251("«?»|2|2|1|29.02.2024|«»|«»\r\n");

  struct Case {
    std::string what;
    std::string condition;
    std::function<void(ICSVExport*)> settings;
    std::string bytes;
  };
  // These settings turn off the header, use « » as quotes, | as the delimiter and "," as the
  // decimal separator, and write the list and book columns as names.
  auto names = [](ICSVExport* e) {
    e->SetQuotes(Arg("« »"));
    e->SetDelimiter('|');
    e->SetDecimalSeparator(',');
    e->SetHasHeader(false);
    e->SetColumnIsCode(Arg("lith"), false);
    e->SetColumnIsCode(Arg("mineral"), false);
  };
  // The case with condition n > 0 keeps ids 1 (n 7), 5 (n 1) and 7 (n 2), that is rows[0], rows[4]
  // and rows[6]. A selection with no rows still gets its header.
  const std::vector<Case> cases = {
      {"every row, codes", "", nullptr, all},
      {"no row selected", "( id < 0 )", nullptr, header},
      {"the filter's rows only", "( n > 0 )", nullptr, header + rows[0] + rows[4] + rows[6]},
      {"names, « », decimal comma", "( id < 7 )", names, named},
      {"list and book columns marked true stay codes", "( id < 3 )",
       [](ICSVExport* e) {
         e->SetColumnIsCode(Arg("lith"), true);
         e->SetColumnIsCode(Arg("mineral"), true);
       },
       header + rows[0] + rows[1]},
      {"UTF-16", "", [](ICSVExport* e) { e->SetEncoding(2); }, "\xFF\xFE" + Utf16Le(all)},
      {"the ANSI code page", "",
       [&](ICSVExport* e) {
         names(e);
         e->SetEncoding(3);
       },
       namedAnsi},
  };
  // Every case writes the same file, so each export replaces what the previous case left there.
  const std::string file = dir_ + "/rows.csv";
  for (const Case& c : cases) {
    ASSERT_EQ(table->DBSetFilter(Filter(c.condition).get()), S_OK) << LastError(table.get());
    auto e = NewExporter(file, kColumns);
    if (c.settings) c.settings(e.get());
    EXPECT_EQ(table->Export(e.get()), S_OK) << c.what << ": " << LastError(table.get());
    EXPECT_EQ(ReadFile(file), c.bytes) << c.what;
    // After each export only rows.csv remains, with nothing else beside it.
    EXPECT_EQ(Entries(), std::vector<std::string>{"rows.csv"}) << c.what;
  }

  // No export columns: an empty file.
  auto none = NewExporter(file, {});
  EXPECT_EQ(table->Export(none.get()), S_OK) << LastError(table.get());
  EXPECT_EQ(ReadFile(file), "");
}

// More rows than the export reads at once: every row once, in the selection's order, with
// the filter's condition and page, and the table holding no partial selection afterwards.
TEST_F(CsvExportHost, LargeSelectionsArriveWholeAndInOrder) {
  constexpr int kRows = 25003;
  auto table = NewTable(project_.get(), "Много");
  NewColumn(table.get(), "name", gtdString);
  NewColumn(table.get(), "depth", gtdDouble);
  NewColumn(table.get(), "n", gtdInteger);
  Exec("INSERT INTO " + DBNameOf(table.get()) +
       " (id, name, depth, n) OVERRIDING SYSTEM VALUE SELECT g, 'r' || g, g + 0.5, g % 1000 FROM "
       "generate_series(1, " +
       std::to_string(kRows) + ") g");
  // One expected line per id, matching the inserted values. For id 12 that is "r12";12.5;12, where
  // depth is g + 0.5 and n is g % 1000.
  const auto line = [](int id) {
    return "\"r" + std::to_string(id) + "\";" + std::to_string(id) + ".5;" + std::to_string(id % 1000) + "\r\n";
  };
  // A negative step walks the ids downward for the descending case.
  const auto lines = [&](int from, int to, int step) {
    std::string text = "\"name\";\"depth\";\"n\"\r\n";
    for (int id = from; step > 0 ? id <= to : id >= to; id += step) text += line(id);
    return text;
  };
  std::string belowHalf = "\"name\";\"depth\";\"n\"\r\n";
  for (int id = 1; id <= kRows; ++id)
    if (id % 1000 < 500) belowHalf += line(id);
  struct Case {
    std::string what;
    Ref<IGeoFilter> filter;
    std::string bytes;
  };
  auto range = Filter("");
  // The expected lines show how the range is read: the first argument is a zero-based start and
  // the second a count. Start 9999 is id 10000, and 10002 rows run up to id 20001.
  range->SetRange(9999, 10002);
  auto named = Filter("");
  // The bound text matches exactly one row, r20000.
  named->SetFilterByStr(Arg("name"), Arg("r20000"));
  const std::vector<Case> cases = {
      {"every row", Filter(""), lines(1, kRows, 1)},
      {"every row, descending", Filter("", "id DESC"), lines(kRows, 1, -1)},
      {"a condition", Filter("( n < 500 )"), belowHalf},
      {"the filter's range", range, lines(10000, 20001, 1)},
      {"a bound text", named, lines(20000, 20000, 1)},
  };
  const std::string file = dir_ + "/many.csv";
  for (const Case& c : cases) {
    ASSERT_EQ(table->DBSetFilter(c.filter.get()), S_OK) << c.what << ": " << LastError(table.get());
    auto e = NewExporter(file, {"name", "depth", "n"});
    ASSERT_EQ(table->Export(e.get()), S_OK) << c.what << ": " << LastError(table.get());
    EXPECT_EQ(ReadFile(file), c.bytes) << c.what;
    // The rows the export read are not the table's selection: its data reads select anew.
    lode::BStr json;
    ASSERT_EQ(table->GetJsonData(0, json.out()), S_OK) << c.what;
    // RowCount must equal the file's data lines, that is its newlines minus the header's. No name
    // in this table holds a line break.
    EXPECT_EQ(nlohmann::json::parse(json.utf8())["RowCount"], std::count(c.bytes.begin(), c.bytes.end(), '\n') - 1)
        << c.what;
  }
}

TEST_F(CsvExportHost, EachBookIsReadOncePerExport) {
  auto table = SampleTable();
  ASSERT_EQ(table->DBSetFilter(Filter("").get()), S_OK);
  Ref<IGeoColumn> mineral;
  ASSERT_EQ(table->ColumnByName(Arg("mineral"), mineral.out()), S_OK);
  Ref<IGeoBook> book;
  ASSERT_EQ(mineral->GetAssociatedTable(book.out()), S_OK);
  const std::string bookTable = DBNameOf(book.get());
  // The read count is checked both when the column is written as codes and when it is written as
  // names.
  for (bool byName : {false, true}) {
    auto e = NewExporter(dir_ + "/book.csv", {"mineral"});
    e->SetColumnIsCode(Arg("mineral"), !byName);
    const auto lines = SqlOf([&] { EXPECT_EQ(table->Export(e.get()), S_OK) << LastError(table.get()); });
    int reads = 0;
    for (const auto& line : lines)
      if (line.find("DBSelect") != std::string::npos && line.find(bookTable) != std::string::npos) ++reads;
    EXPECT_EQ(reads, 1) << byName;  // seven rows, five of them with a book reference
    EXPECT_EQ(ReadFile(dir_ + "/book.csv"),
              byName ? "\"mineral\"\r\n\"Кварц\"\r\n\"Слюда\"\r\n\"\"\r\n\"\"\r\n\"Кварц\"\r\n\"Слюда\"\r\n\"\"\r\n"
                     : "\"mineral\"\r\n\"Q\"\r\n\"7\"\r\n\"\"\r\n\"\"\r\n\"Q\"\r\n\"7\"\r\n\"\"\r\n");
  }
}

TEST_F(CsvExportHost, LocalCoordinatesWithANullComponentStayEmpty) {
  auto table = NewTable(project_.get(), "Точки");
  for (const char* c : {"x", "y", "z"}) NewColumn(table.get(), c, gtdDouble);
  NewColumn(table.get(), "name", gtdString);
  double wx = 0, wy = 0;
  // Local (1010, 2020) becomes the world point that row 1 stores, so exporting it as local must
  // give back 1010 and 2020.
  grid_.ToWorld(1010, 2020, wx, wy);
  // Row 2 stores x but has a NULL y; row 3 has no coordinates at all.
  Exec("INSERT INTO " + DBNameOf(table.get()) + " (id, x, y, z, name) OVERRIDING SYSTEM VALUE VALUES (1, " + G(wx) +
       ", " + G(wy) + ", 5.5, 'a'), (2, " + G(wx) + ", NULL, 6, 'b'), (3, NULL, NULL, NULL, 'c')");
  const std::string file = dir_ + "/points.csv";
  // In the local file, row 2's x is empty as well, because a NULL y leaves both unconverted. In
  // the world file, the stored x is written as it is.
  const std::string local = "1010;2020;5.5;\"a\"\r\n;;6;\"b\"\r\n;;;\"c\"\r\n";
  const std::string world = G15(wx) + ";" + G15(wy) + ";5.5;\"a\"\r\n" + G15(wx) + ";;6;\"b\"\r\n;;;\"c\"\r\n";
  // Whether the table's own selection turns coordinates local or not, the file is the same.
  for (bool recalc : {false, true}) {
    table->SetRecalcCoords(recalc);
    ASSERT_EQ(table->DBSetFilter(Filter("").get()), S_OK) << LastError(table.get());
    for (bool isLocal : {true, false}) {
      auto e = NewExporter(file, {"x", "y", "z", "name"});
      e->SetHasHeader(false);
      e->SetLocalXYZ(isLocal);
      ASSERT_EQ(table->Export(e.get()), S_OK) << LastError(table.get());
      EXPECT_EQ(ReadFile(file), isLocal ? local : world) << recalc << isLocal;
    }
  }
}

TEST_F(CsvExportHost, FailuresLeaveTheTargetAsItWas) {
  auto table = SampleTable();
  // This project gets no grid parameters, which the first failure case relies on.
  Ref<IGeoProjectEditor> bare;
  ASSERT_EQ(session_->NewProject(Arg("Без параметров"), bare.out()), S_OK);
  auto bareTable = NewTable(bare.get(), "Пробы");
  NewColumn(bareTable.get(), "name", gtdString);
  const std::string target = dir_ + "/keep.csv";
  // The foreign exporter lives on the stack and outlives every case that shares it.
  ForeignExporter foreign;

  struct Case {
    std::string what;
    IGeoTable* table;
    std::function<Ref<ICSVExport>()> exporter;
    HRESULT result;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a project without coordinate parameters", bareTable.get(), [&] { return NewExporter(target, {"name"}); },
       E_SEQUENCE_OPERATIONS, "TGeoTableEditor.Export: techParams not set. E_SEQUENCE_OPERATIONS"},
      {"a column the table lacks", table.get(),
       [&] {
         return NewExporter(target, {"name", "nope"});
       },
       E_SEQUENCE_OPERATIONS, "TGeoTableEditor.Export: column does not exist: nope. E_SEQUENCE_OPERATIONS"},
      {"a folder that does not exist", table.get(), [&] { return NewExporter(dir_ + "/no/keep.csv", {"name"}); },
       E_SEQUENCE_OPERATIONS,
       "TGeoTableEditor.Export: unable to create file: " + dir_ + "/no/keep.csv. E_SEQUENCE_OPERATIONS"},
      {"no file name", table.get(), [&] { return NewExporter("", {"name"}); }, E_SEQUENCE_OPERATIONS,
       "TGeoTableEditor.Export: unable to create file: . E_SEQUENCE_OPERATIONS"},
      {"a target that is a folder", table.get(), [&] { return NewExporter(dir_ + "/sub", {"name"}); },
       E_SEQUENCE_OPERATIONS, "TGeoTableEditor.Export: unable to create file: " + dir_ + "/sub. E_SEQUENCE_OPERATIONS"},
      {"an exporter that is not the engine's", table.get(), [&] { return Ref<ICSVExport>::Share(&foreign); },
       E_NOINTERFACE, "TGeoTableEditor.Export: unable to get ISystemCSVExport"},
  };
  // The sub folder is made before the cases, so that "a target that is a folder" finds a folder
  // and Entries expects keep.csv and sub.
  std::filesystem::create_directory(dir_ + "/sub");
  for (const Case& c : cases) {
    // Before each case the target gets known bytes, so any write to it would show.
    std::ofstream(target, std::ios::binary) << "old;bytes\r\n";
    ASSERT_EQ(c.table->DBSetFilter(Filter("").get()), S_OK);
    auto e = c.exporter();
    EXPECT_EQ(c.table->Export(e.get()), c.result) << c.what;
    EXPECT_EQ(LastError(c.table), c.error) << c.what;
    EXPECT_EQ(ReadFile(target), "old;bytes\r\n") << c.what;
    EXPECT_EQ(Entries(), (std::vector<std::string>{"keep.csv", "sub"})) << c.what;
  }

  // A selection that fails (the data table is gone): its code, no file.
  Exec("ALTER TABLE " + DBNameOf(table.get()) + " RENAME TO " + DBNameOf(table.get()) + "_gone");
  auto e = NewExporter(target, {"name"});
  const HRESULT r = table->Export(e.get());
  EXPECT_EQ(r, E_EXCEPT) << LastError(table.get());
  EXPECT_EQ(ReadFile(target), "old;bytes\r\n");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"keep.csv", "sub"}));
}

// The reply's text stays fixed; the log names the parameters still to set, and only those.
TEST_F(CsvExportHost, AnExportWithoutCoordinateParametersLogsWhichAreMissing) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, double>> set;
    std::string missing;
  };
  // Missing parameters are listed in a fixed order: xgeo, ygeo, xmin, ymin, azimuth.
  const std::vector<Case> cases = {
      {"none set", {}, "xgeo, ygeo, xmin, ymin, azimuth"},
      {"the origin set", {{"xgeo", 1}, {"ygeo", 2}}, "xmin, ymin, azimuth"},
      {"all but azimuth", {{"xgeo", 1}, {"ygeo", 2}, {"xmin", 3}, {"ymin", 4}}, "azimuth"},
  };
  int n = 0;
  for (const Case& c : cases) {
    Ref<IGeoProjectEditor> project;
    // Each case gets its own numbered project, made without any parameters.
    ASSERT_EQ(session_->NewProject(Arg("Без параметров " + std::to_string(++n)), project.out()), S_OK);
    if (!c.set.empty()) SetParams(project.get(), c.set);
    auto table = NewTable(project.get(), "Пробы");
    NewColumn(table.get(), "name", gtdString);
    ASSERT_EQ(table->DBSetFilter(Filter("").get()), S_OK);
    auto e = NewExporter(dir_ + "/out.csv", {"name"});
    HRESULT r = S_OK;
    // Collects the error lines written while the export runs: first the list of missing
    // parameters, then the same text that LastError returns.
    const auto errors = LogOf(lkError, [&] { r = table->Export(e.get()); });
    EXPECT_EQ(r, E_SEQUENCE_OPERATIONS) << c.what;
    EXPECT_EQ(LastError(table.get()), "TGeoTableEditor.Export: techParams not set. E_SEQUENCE_OPERATIONS") << c.what;
    EXPECT_EQ(errors, (std::vector<std::string>{"TGeoTableEditor.Export: project parameters not set: " + c.missing,
                                                "TGeoTableEditor.Export: techParams not set. E_SEQUENCE_OPERATIONS"}))
        << c.what;
    // The export stops before creating any file.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/out.csv")) << c.what;
  }
}

TEST_F(CsvExportHost, TheImporterReadsTheExportedTextsBack) {
  auto table = SampleTable();
  ASSERT_EQ(table->DBSetFilter(Filter("").get()), S_OK);
  const std::vector<std::vector<std::string>> expected = {
      {"name", "depth", "n", "ok", "drilled", "lith", "mineral"},
      {"say \"hi\"", "12,5", "7", "1", "01.01.2024", "Глина", "Кварц"},
      {"two\nlines", "1E20", "-3", "0", "01.01.2024 13:05:07", "Песок", "Слюда"},
      {"cr\r\nlf;x", "0,25", "0", "1", "31.12.2023 23:59:59", "", ""},
      {"", "", "", "0", "", "Песок", ""},
      {"", "3", "1", "1", "29.02.2024", "", "Кварц"},
      {"a»b«c", "1E-5", "", "0", "29.02.2024", "Глина", "Слюда"},
  };
  struct Case {
    uint8_t encoding;
    std::string quotes;
    char delimiter;
  };
  // Each encoding is paired with its own quote and delimiter: UTF-8-style quotes with ";", « »
  // with "|", and a single quote with a tab.
  for (const Case& c : std::vector<Case>{{1, "\"", ';'}, {2, "« »", '|'}, {3, "'", '\t'}}) {
    const std::string file = dir_ + "/round.csv";
    // Ids below 7 leave out the row holding 中, which code page 3 could not carry.
    ASSERT_EQ(table->DBSetFilter(Filter("( id < 7 )").get()), S_OK);
    auto e = NewExporter(file, kColumns);
    e->SetEncoding(c.encoding);
    e->SetQuotes(Arg(c.quotes));
    e->SetDelimiter(c.delimiter);
    e->SetDecimalSeparator(',');
    e->SetColumnIsCode(Arg("lith"), false);
    e->SetColumnIsCode(Arg("mineral"), false);
    ASSERT_EQ(table->Export(e.get()), S_OK) << LastError(table.get());

    Ref<ICSVImport> i;
    ASSERT_EQ(session_->NewCSVImport(i.out()), S_OK);
    i->CSVFile(Arg(file));
    i->SetEncoding(c.encoding);
    i->SetQuotes(Arg(c.quotes));
    i->SetDelimiter(c.delimiter);
    LbStr out = nullptr;
    i->Preview(100, 3, &out);
    // Data holds the header row and then the six data rows; NULLs read back as empty strings and
    // the decimal comma is kept.
    const auto grid = nlohmann::json::parse(Take(out))["Data"];
    ASSERT_EQ(grid.size(), expected.size()) << int(c.encoding);
    for (size_t r = 0; r < expected.size(); ++r)
      EXPECT_EQ(grid[r].get<std::vector<std::string>>(), expected[r]) << int(c.encoding) << " row " << r;
  }
}

}  // namespace
