// The CSV importer through the built library, set up as the server sets it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "lode/test/engine_host.h"
#include "lodebase/exchange.h"

namespace {

using lode::test::Arg;
using lode::test::Lib;
using lode::test::Take;

class CsvImportHost : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Lib().getConnector(session_.out()), S_OK);
    char tmpl[] = "/tmp/csv_import_hostXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, std::string_view bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  lode::Ref<ICSVImport> NewImporter() {
    lode::Ref<ICSVImport> i;
    EXPECT_EQ(session_->NewCSVImport(i.out()), S_OK);  // needs no connection
    return i;
  }

  lode::Ref<IGeoConnectDB> session_;
  std::string dir_;
};

TEST_F(CsvImportHost, PreviewsAFileInEachEncodingAsTheServerSetsTheImporter) {
  const std::string cp1251 = "\xCF\xF0\xEE\xE1\xE0;b\r\n1,5;\xC3\xEB\xE8\xED\xE0\r\n";
  const std::u16string text = u"Проба;b\r\n1,5;Глина\r\n";
  std::string utf16("\xFF\xFE", 2);
  for (char16_t u : text) utf16 += std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
  const std::string utf8 = "\xEF\xBB\xBFПроба;b\n1,5;Глина\n";
  const std::string expected = R"({ "RowCount" : 2, "Data" : { "row1" : ["Проба", "b"], "row2" : ["1,5", "Глина"] } })";
  for (auto [bytes, code] : std::vector<std::pair<std::string, uint8_t>>{{cp1251, 3}, {utf16, 2}, {utf8, 1}}) {
    lode::Ref<ICSVImport> i = NewImporter();
    i->CSVFile(Arg(Write("f.csv", bytes)));
    i->SetDelimiter(';');
    i->SetEncoding(code);
    i->SetDecimalSeparator(',');
    i->SetQuotes(Arg("\""));
    i->SetOnError(2);
    i->SetColumnAutoincrement(Arg("id"));
    i->SetColumnsName(Arg(""), Arg("id"));
    i->SetColumnDefaultValue(Arg("pid"));
    i->SetColumnIsCode(Arg("b"), true);
    i->SetColumnsName(Arg("Проба"), Arg("a"));
    i->SetColumnsName(Arg("b"), Arg("b"));
    LbStr out = nullptr;
    i->Preview(1, 1, &out);
    EXPECT_EQ(Take(out), expected) << int(code);
    EXPECT_EQ(i->GetRowCount(), -1);
    EXPECT_EQ(lode::test::LastError(i.get()), "") << int(code);
  }
}

// The preview bound of kCsvPreviewLimitVariable is exact: a bound of the text's own size gives
// the text, one byte less refuses it, whatever the layout, padding, escapes, characters and
// numbers of rows and columns.
TEST_F(CsvImportHost, APreviewPastTheBoundIsRefusedToTheByte) {
  std::string wide;
  for (int c = 0; c < 1200; ++c) wide += (c ? ";" : "") + std::to_string(c % 7);
  const struct {
    std::string bytes;
    int rows;
    bool header;
  } files[] = {
      {"x;y\n1;2\n3\n", 5, true},
      {"a;-;b\n1\n\n-;2;3;4\n", 5, true},
      {"a;-;b\n1\n\n-;2;3;4\n", 5, false},
      // Escapes of every kind, two- to four-byte characters, an invalid byte.
      {"q;\"\\\"\"\n\"\"\"\t\x01\x1F\r\n\";\b\f\x7F\nГлина;\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\n", 5, true},
      {"h\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n", 11, true},
      {wide + "\n1;2\n" + wide + ";x\n", 5, true},
      {"a;b\n1;\"open\n2\n", 5, true},
      {"x;y\n1;2\n", 0, true},
      {"x;y\n1;2\n", 0, false},
  };
  for (const auto& f : files) {
    for (int32_t layout = 0; layout <= 4; ++layout) {
      SCOPED_TRACE(f.bytes.substr(0, 40) + " layout " + std::to_string(layout) + (f.header ? " header" : ""));
      auto preview = [&](const char* bound) {
        ::setenv(kCsvPreviewLimitVariable, bound, 1);
        lode::Ref<ICSVImport> i = NewImporter();
        i->CSVFile(Arg(Write("f.csv", f.bytes)));
        i->SetHasHeader(f.header);
        LbStr out = nullptr;
        i->Preview(f.rows, layout, &out);
        return std::make_pair(Take(out), lode::test::LastError(i.get()));
      };
      const auto [text, noError] = preview("");
      ASSERT_NE(text, "{}");
      EXPECT_EQ(noError, "");
      EXPECT_EQ(preview(std::to_string(text.size()).c_str()), std::make_pair(text, std::string()));
      const std::string below = std::to_string(text.size() - 1);
      EXPECT_EQ(preview(below.c_str()), std::make_pair(std::string("{}"), kCsvPreviewTooLong + below + " bytes"));
    }
  }
  ::unsetenv(kCsvPreviewLimitVariable);
}

// By default no preview passes 64 MiB: a header of 3,000,000 names and five rows of one cell,
// which every layout pads to the header's width, is refused before its text is written; its
// header alone (no data rows, as the upload's header read asks) is not.
TEST_F(CsvImportHost, AWideFileIsRefusedByTheDefaultBound) {
  ::unsetenv(kCsvPreviewLimitVariable);
  constexpr size_t kColumns = 3000000;
  std::string bytes;
  for (size_t c = 0; c < kColumns; ++c) bytes += c ? ";h" : "h";
  bytes += "\n1\n2\n3\n4\n5\n";
  const std::string file = Write("wide.csv", bytes);
  auto preview = [&](int32_t rows, int32_t layout) {
    lode::Ref<ICSVImport> i = NewImporter();
    i->CSVFile(Arg(file));
    LbStr out = nullptr;
    i->Preview(rows, layout, &out);
    return std::make_pair(Take(out), lode::test::LastError(i.get()));
  };
  for (int32_t layout = 0; layout <= 4; ++layout) {
    SCOPED_TRACE(layout);
    const auto [text, error] = preview(5, layout);
    EXPECT_TRUE(text == "{}") << text.size() << " bytes";
    EXPECT_EQ(error, kCsvPreviewTooLong + std::to_string(kDefaultCsvPreviewLimit) + " bytes");
  }
  const auto [header, error] = preview(0, 1);
  EXPECT_EQ(error, "");
  EXPECT_EQ(header.size(), 39 + 5 * kColumns - 2 + 5);
  EXPECT_TRUE(header.ends_with(R"("h", "h"] } })"));
}

// A failed preview says why in its last error: a file of fewer than four bytes, one that
// cannot be opened.
TEST_F(CsvImportHost, AFailedPreviewSaysWhy) {
  const struct {
    std::string path, error;
  } cases[] = {
      {Write("short.csv", "a\n"), std::string(kCsvFileTooShort) + ": " + dir_ + "/short.csv"},
      {dir_ + "/missing.csv", "TCSVImport.Preview: cannot open the file " + dir_ + "/missing.csv"},
  };
  for (const auto& c : cases) {
    lode::Ref<ICSVImport> i = NewImporter();
    i->CSVFile(Arg(c.path));
    LbStr out = nullptr;
    i->Preview(5, 1, &out);
    EXPECT_EQ(Take(out), "{}");
    EXPECT_EQ(lode::test::LastError(i.get()), c.error);
  }
}

TEST_F(CsvImportHost, TheImporterAnswersItsInterfaces) {
  lode::Ref<ICSVImport> i = NewImporter();
  EXPECT_TRUE(i.As<ICSVSettings>());
  EXPECT_FALSE(i.As<ICSVExport>());
  LbStr out = nullptr;
  i->Preview(1, 1, &out);  // no file
  EXPECT_EQ(Take(out), "{}");
}

}  // namespace
