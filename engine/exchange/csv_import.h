// The CSV importer (TCSVImport): previews a delimited text file and loads it into the
// import base's staging table, one object for ICSVSettings, ICSVImport and
// ISystemCSVImport.
#pragma once

#include <string>
#include <vector>

#include "exchange/csv_reader.h"
#include "exchange/import.h"

namespace lode::engine {

class TCSVImportCore : public TImport {
 public:
  // The preview text of the first rows (plus the header row) in layout format: 0 by
  // column, 1 by row, 2 by object, 3 by array, 4 by array of objects; "{}" for another
  // layout or a file that cannot be read.
  std::string PreviewText(int32_t rows, int32_t format);
  HRESULT CheckSettings(std::u16string& msg);
  HRESULT Load();

  // The file line where a quoted cell opened that the file never closed; 0 when the last
  // load met none. The load staged the records before it.
  int32_t UnclosedQuoteLine() const { return unclosedQuoteLine_; }

 protected:
  TCSVImportCore() = default;

 private:
  // The reading settings, with the record bound of kCsvLineLimitVariable.
  CsvFormat Format() const;
  // PreviewText of a layout 0 to 4; throws when the file cannot be read.
  std::string WritePreview(int32_t rows, int32_t format);
  // Builds TableHeader and the staging table from the header's cells; answers the insert
  // columns, or E_EMPTY_LIST in result.
  std::vector<std::u16string> CreateStagingTable(const std::vector<std::u16string>& header, HRESULT& result);

  int32_t unclosedQuoteLine_ = 0;
};

class TCSVImport final : public ImportSlots<CSVSettingsSlots<GeoCommonImpl<TCSVImportCore, ISystemCSVImport>>> {
 public:
  TCSVImport() = default;

  void Preview(int32_t rows, int32_t format, LbStr* text) override;
  HRESULT LoadFromFile() override;
  HRESULT Check(std::u16string& msg) override;
  void Reserved() override {}
};

}  // namespace lode::engine
