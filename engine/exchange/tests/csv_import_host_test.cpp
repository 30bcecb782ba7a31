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

TEST_F(CsvImportHost, TheImporterAnswersItsInterfaces) {
  lode::Ref<ICSVImport> i = NewImporter();
  EXPECT_TRUE(i.As<ICSVSettings>());
  EXPECT_FALSE(i.As<ICSVExport>());
  LbStr out = nullptr;
  i->Preview(1, 1, &out);  // no file
  EXPECT_EQ(Take(out), "{}");
}

}  // namespace
