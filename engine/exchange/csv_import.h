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
  // layout, and with a last error for a file that cannot be read or a text longer than the
  // bound of kCsvPreviewLimitVariable (refused before it is written).
  std::string PreviewText(int32_t rows, int32_t format);
  HRESULT CheckSettings(std::u16string& msg);
  HRESULT Load();

  // The file line where a quoted cell opened that the file never closed; 0 when the last
  // load met none. The load staged the records before it.
  int32_t UnclosedQuoteLine() const { return unclosedQuoteLine_; }
  // Why the last load refused the file (its header, or the file as a whole), naming the
  // file line; empty when it did not.
  const std::string& FileFault() const { return fileFault_; }

 protected:
  TCSVImportCore() = default;

 private:
  // The reading settings, with the record bound of kCsvLineLimitVariable.
  CsvFormat Format() const;
  // PreviewText of a layout 0 to 4; throws when the file cannot be read.
  std::string WritePreview(int32_t rows, int32_t format);
  // Per link, the header cell it reads: the cell of the source's name, else the one that
  // differs only in letter case; -1 for none. A source two cells may mean sets the fault.
  std::vector<int32_t> LinkHeader(const std::vector<std::u16string>& header, int32_t line);
  // Builds TableHeader and the staging table from the header's cells and the cell of each
  // link; answers the insert columns with the cell each reads (cellOf, -1 for none), or
  // E_EMPTY_LIST in result.
  std::vector<std::u16string> CreateStagingTable(const std::vector<std::u16string>& header,
                                                 const std::vector<int32_t>& linkCell, std::vector<int32_t>& cellOf,
                                                 HRESULT& result);

  int32_t unclosedQuoteLine_ = 0;
  std::string fileFault_;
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
