// What the CSV and the ODBC import checks of a table share: column lookups, the refusal
// that becomes the table's last error, and the defaults handed to an importer.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/iface/system.h"
#include "exchange/import.h"
#include "tables/column_data.h"
#include "tables/table_editor.h"

namespace lode::engine::import_check {

// Logs text at the error kind and keeps it as the table's last error.
inline void Refuse(TTableCore& table, const std::string& text) {
  LogError(text);
  table.SetLastError(text);
}

inline int32_t ColumnIndex(TTableCore& table, std::u16string_view name) {
  const std::u16string lower = UnicodeLower(name);
  const TGeoArrayWidestring& names = table.ColumnNames();
  for (size_t i = 0; i < names.size(); ++i)
    if (UnicodeLower(names[i]) == lower) return static_cast<int32_t>(i);
  return -1;
}

inline TGeoColumnData* ColumnData(TTableCore& table, int32_t index) {
  IGeoInterface* item = table.Item(index);
  ComObject* object = item ? ComObject::FromInterface(item) : nullptr;
  auto* column = object ? object->Interface<ISystemColumnEditor>() : nullptr;
  return column ? &column->GetColumnData() : nullptr;
}

// The current local date and time, as a default of a date-time column.
inline std::u16string NowText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return Utf16(text);
}

// Why link is refused when the table lacks its column, in the user's words: the table by
// its name in the project and the column as the link wrote it, nothing of the database.
inline std::u16string MissingColumnText(TTableCore& table, IUnknown* importer, size_t link,
                                        std::u16string_view column) {
  const auto* links = dynamic_cast<const TImport*>(ComObject::FromInterface(importer));
  const std::u16string_view written = links ? links->WrittenColumn(link) : std::u16string_view();
  return Utf16(Format("In table \"%s\" column \"%s\" not found.", {table.Name(), written.empty() ? column : written}));
}

struct ProcLog {
  explicit ProcLog(const char* name) : name_(name) { LogProcStart(name_); }
  ~ProcLog() { LogProcEnd(name_); }
  const char* name_;
};

// Hands the importer the default of each column it lists as defaulted: the column's own,
// else 0 for numbers and Booleans and now for dates.
template <typename Importer>
void SetColumnDefaults(TTableCore& table, Importer& importer) {
  const TGeoArrayWidestring& defaults = importer.GetDefaultColumns();
  for (int32_t i = 0; i < table.ItemCount(); ++i) {
    const TGeoColumnData* column = ColumnData(table, i);
    if (!column) continue;
    const std::u16string lower = UnicodeLower(column->DBName);
    bool listed = false;
    for (const std::u16string& d : defaults) listed = listed || UnicodeLower(d) == lower;
    if (!listed || importer.IsColumnDefaultValue(column->DBName) != S_OK) continue;
    std::u16string value = column->Default;
    if (value.empty()) {
      switch (column->TypeData) {
        case gtdInteger:
        case gtdDouble:
        case gtdBool: value.assign(1, u'0'); break;  // not = u"0": GCC 12 warns of an overlap falsely
        case gtdDatetime: value = NowText(); break;
        default: break;
      }
    }
    importer.SetColumnsNameDefaultValue(column->DBName, column->DBName, value);
  }
}

}  // namespace lode::engine::import_check
