// The CSV exporter (TCSVExport): the CSV settings read back by a table's Export, one
// object for ICSVSettings, ICSVExport and ISystemCSVExport; and the writing of a table's
// selected rows into a CSV file.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "exchange/csv_settings.h"

namespace lode::engine {

class TTableCore;

class TCSVExportCore : public TCSVSettings {
 protected:
  TCSVExportCore() = default;
};

class TCSVExport final : public CSVSettingsSlots<GeoCommonImpl<TCSVExportCore, ISystemCSVExport>> {
 public:
  TCSVExport() = default;

  void GetCSVFile(LbStr* name) override;
  const TGeoArrayWidestring& GetReceiverColumns() override { return ReceiverColumns; }
  char GetDelimiter() override { return Delimiter; }
  char GetDecimalSeparator() override { return DecimalSeparator; }
  uint8_t GetEncoding() override { return static_cast<uint8_t>(Encoding); }
  bool GetHasHeader() override { return HasHeader; }
  bool GetLocalXYZ() override { return LocalXYZ; }
  // S_FALSE for a column without a flag; otherwise the negated flag (a column marked
  // true is written as codes).
  HRESULT GetColumnIsCode(const char16_t* column, bool* asName) override;
  void GetQuotes(LbStr* text) override;
};

// The export's text of a double: C's "%.15G" with the exponent written without "+" and
// leading zeros (1E20, 1E-5) and sep in place of the decimal point.
std::string ExportNumber(double value, char sep);
// The same text appended to out.
void AppendExportNumber(double value, char sep, std::string& out);
// "DD.MM.YYYY HH:MM:SS", the time left out at midnight; empty for a value out of range.
std::string ExportDateTime(double oleDate);
// A UTF-8 text in the export's encoding: 1 as it is, 2 UTF-16 little-endian, 3 the ANSI
// code page (CP1251 unless LODEBASE_ANSI_CHARSET names another), "?" for a character the
// code page lacks. Throws for an ANSI character set iconv does not know.
std::string EncodeExportText(std::string_view utf8, int32_t encoding);

// Export of a table: writes the rows the table's filter selects into the exporter's
// file. The lines go to a new file beside the target, renamed over it after the last
// line; on every failure the target is left as it was and nothing else remains.
HRESULT ExportTableToCsv(TTableCore& table, ICSVExport* exporter);

// Where the last export on this thread spent its time: the selection into the columns'
// value arrays, turning rows into encoded lines, and writing the file (full buffers, the
// last one, closing and renaming). Read by the export benchmark in process; a phase the
// export did not reach stays zero.
struct CsvExportPhases {
  std::chrono::steady_clock::duration select{};
  std::chrono::steady_clock::duration format{};
  std::chrono::steady_clock::duration write{};
};
const CsvExportPhases& LastCsvExportPhases();

}  // namespace lode::engine
