/*
 * Carries out the settings setters that do more than store a field: the file name, the quote pair,
 * the local XYZ flag, and the exporter's column links and code columns. Each duplicate they reject
 * goes through Refuse, so it is logged and also kept as the last error.
 */
#include "exchange/csv_settings.h"

#include <algorithm>

#include "core/base/kernellogger.h"
#include "core/base/text.h"

namespace lode::engine {

namespace {

// This is an exact, case-sensitive comparison against every entry of list.
bool Holds(const TGeoArrayWidestring& list, std::u16string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

void TCSVSettings::Refuse(const std::string& text) {
  LogError(text);
  SetLastError(text);
}

void TCSVSettings::SetFileNameText(std::u16string_view name) {
  FileName = Utf8(name);
  LogInfo(Format("TCSVImport.CSVFile. AFileName: %s", {FileName}));
}

// For example "[|]" opens with '[' and closes with ']', while "''" uses its first character for
// both; characters past the third are ignored.
void TCSVSettings::SetQuotesText(std::u16string_view quotes) {
  if (quotes.empty()) {
    OpenQuote = CloseQuote = u'"';
  } else if (quotes.size() <= 2) {
    OpenQuote = CloseQuote = quotes[0];
  } else {
    OpenQuote = quotes[0];
    CloseQuote = quotes[2];
  }
}

void TCSVSettings::SetLocalXYZValue(bool value) {
  LocalXYZ = value;
  LogInfo(Format("TImport.SetLocalXYZ: %s", {value ? "True" : "False"}));
}

// Both lists grow together or not at all, so SourceColumns and ReceiverColumns keep equal lengths,
// and entry i of one pairs with entry i of the other.
void TCSVSettings::AddSettingsLink(std::u16string_view source, std::u16string_view receiver) {
  if (Holds(SourceColumns, source) || Holds(SourceColumns, receiver) || Holds(ReceiverColumns, source) ||
      Holds(ReceiverColumns, receiver)) {
    Refuse(Format("TCSVSettings.SetColumnsName: trying to add duplicate column; ASourceCol: %s; AReceiverCol: %s. Exit",
                  {source, receiver}));
    return;
  }
  SourceColumns.emplace_back(source);
  ReceiverColumns.emplace_back(receiver);
  LogInfo(Format("TCSVSettings.SetColumnsName: (%s, %s)", {source, receiver}));
}

void TCSVSettings::AddSettingsCodeColumn(std::u16string_view column, bool value) {
  if (Holds(CodeColumns, column)) {
    Refuse(Format("TCSVSettings.SetColumnIsCode: trying to add duplicate column %s. Exit", {column}));
    return;
  }
  CodeColumns.emplace_back(column);
  // CodeFlags grows in step with CodeColumns, so a flag's index matches its column's index.
  CodeFlags.push_back(value ? 1 : 0);
  LogInfo(Format("TCSVSettings.SetColumnIsCode: %s", {column}));
}

}  // namespace lode::engine
