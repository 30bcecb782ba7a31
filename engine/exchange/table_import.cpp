#include "exchange/table_import.h"

#include <ctime>

#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/iface/system.h"
#include "exchange/csv_import.h"
#include "tables/column_data.h"
#include "tables/table_editor.h"

namespace lode::engine {

namespace {

// Logs text at the error kind and keeps it as the table's last error.
void Refuse(TTableCore& table, const std::string& text) {
  LogError(text);
  table.SetLastError(text);
}

int32_t ColumnIndex(TTableCore& table, std::u16string_view name) {
  const std::u16string lower = UnicodeLower(name);
  const TGeoArrayWidestring& names = table.ColumnNames();
  for (size_t i = 0; i < names.size(); ++i)
    if (UnicodeLower(names[i]) == lower) return static_cast<int32_t>(i);
  return -1;
}

TGeoColumnData* ColumnData(TTableCore& table, int32_t index) {
  IGeoInterface* item = table.Item(index);
  ComObject* object = item ? ComObject::FromInterface(item) : nullptr;
  auto* column = object ? object->Interface<ISystemColumnEditor>() : nullptr;
  return column ? &column->GetColumnData() : nullptr;
}

// The current local date and time, as a default of a date-time column.
std::u16string NowText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return Utf16(text);
}

struct ProcLog {
  explicit ProcLog(const char* name) : name_(name) { LogProcStart(name_); }
  ~ProcLog() { LogProcEnd(name_); }
  const char* name_;
};

}  // namespace

HRESULT CheckNonExistentFields(TTableCore& table, ISystemCSVImport* importer, std::u16string& msg) {
  ProcLog proc("TGeoTableEditor.CheckNonExistentFields");
  table.EnsureLoaded();
  for (const std::u16string& name : importer->GetColumns()) {
    if (ColumnIndex(table, name) >= 0) continue;
    msg = Utf16(Format("In table \"%s\" column \"%s\" not found.", {table.DBName(), name}));
    Refuse(table, Format("TGeoTableEditor.CheckNonExistentFields: %s. E_SEQUENCE_OPERATIONS.", {msg}));
    return E_SEQUENCE_OPERATIONS;
  }
  return S_OK;
}

HRESULT CheckCSVImport(TTableCore& table, ICSVImport* importer, std::u16string& msg) {
  ProcLog proc("TGeoTableEditor.ImportCheck");
  msg.clear();
  // The staging database is SQLite linked into the engine: there is no library to look for.
  ISystemCSVImport* system = nullptr;
  if (!importer || importer->QueryInterface(ISystemCSVImport::kIid, reinterpret_cast<void**>(&system)) != S_OK ||
      !system) {
    msg = u"ERROR: QueryInterface ISystemCSVImport";
    Refuse(table, Format("TGeoTableEditor.ImportCheck: %s. S_FALSE", {msg}));
    return S_FALSE;
  }
  ComPtr<ISystemCSVImport> csv = ComPtr<ISystemCSVImport>::Adopt(system);
  if (HRESULT r = CheckNonExistentFields(table, csv.get(), msg); r != S_OK) return r;
  if (HRESULT r = csv->Check(msg); r != S_OK) return r;

  table.SetLoaded(table.Load() == S_OK);
  LogInfo(Format("TGeoTableEditor.ImportCheck.table.name: %s", {table.DBName()}));
  const TGeoArrayWidestring names = table.ColumnNames();
  for (const std::u16string& name : names) {
    LogInfo(Format("TGeoTableEditor.ImportCheck. Colname: %s", {name}));
    if (ColumnIndex(table, name) < 0) {
      msg = Utf16(Format("TGeoTableEditor.ImportCheck. Column not found: %s. S_FALSE", {name}));
      Refuse(table, Utf8(msg));
      return S_FALSE;
    }
  }

  std::u16string autoincrement;
  if (csv->GetColumnAutoincrement(autoincrement) == S_OK) {
    const TGeoColumnData* id = table.IDIndex() >= 0 ? ColumnData(table, table.IDIndex()) : nullptr;
    if (!id || id->DBName != autoincrement) {  // compared exactly
      msg = Utf16(Format("TGeoTableEditor.ImportCheck: field \"%s\" is not a PrimaryKey. S_FALSE", {autoincrement}));
      Refuse(table, Utf8(msg));
      return S_FALSE;
    }
  }

  const TGeoArrayWidestring& defaults = csv->GetDefaultColumns();
  for (int32_t i = 0; i < table.ItemCount(); ++i) {
    const TGeoColumnData* column = ColumnData(table, i);
    if (!column) continue;
    const std::u16string lower = UnicodeLower(column->DBName);
    bool listed = false;
    for (const std::u16string& d : defaults) listed = listed || UnicodeLower(d) == lower;
    if (!listed || csv->IsColumnDefaultValue(column->DBName) != S_OK) continue;
    std::u16string value = column->Default;
    if (value.empty()) {
      switch (column->TypeData) {
        case gtdInteger:
        case gtdDouble:
        case gtdBool: value = u"0"; break;
        case gtdDatetime: value = NowText(); break;
        default: break;
      }
    }
    csv->SetColumnsNameDefaultValue(column->DBName, column->DBName, value);
  }

  for (const std::u16string& name : csv->GetCodeColumns()) {
    const int32_t index = ColumnIndex(table, name);
    const TGeoColumnData* column = index >= 0 ? ColumnData(table, index) : nullptr;
    if (!column) {
      msg = Utf16(Format("TGeoTableEditor.ImportCheck: column \"%s\" not found. S_FALSE", {name}));
      Refuse(table, Utf8(msg));
      return S_FALSE;
    }
    if (column->Group != ggColListValue && column->Group != ggColListFormuls && column->Group != ggColBookValues) {
      msg = u"TGeoTableEditor.ImportCheck: wrong type column for code";
      Refuse(table, Format("ERROR: %s, %d. E_SEQUENCE_OPERATIONS", {msg, column->Group}));
      return E_SEQUENCE_OPERATIONS;
    }
  }
  msg.clear();
  return S_OK;
}

HRESULT ImportCSV(TTableCore& table, ICSVImport* importer, std::u16string& report) {
  report.clear();
  if (HRESULT r = CheckCSVImport(table, importer, report); r != S_OK) return r;
  ComPtr<ISystemCSVImport> csv;
  importer->QueryInterface(ISystemCSVImport::kIid, csv.outVoid());
  const HRESULT load = csv->LoadFromFile();
  if (load == E_EMPTY_LIST) {
    report = u"{\"message\": \"Incorrect data\", \"data\": \"Пустой набор столбцов для импорта\"}";
    return E_EMPTY_LIST;
  }
  if (load != S_OK) {
    report = u"{\"message\": \"Incorrect data\", \"data\": \"Ошибка при чтении CSV-файла\"}";
    return S_FALSE;
  }
  TImportParams params{.csv = csv.get(), .isCSV = true};
  // The reader's own object: a record left open at the end is one more failed row.
  if (auto* core = dynamic_cast<TCSVImportCore*>(ComObject::FromInterface(csv.get())))
    params.unclosedQuoteLine = core->UnclosedQuoteLine();
  if (csv->GetRowCount() <= 0 && params.unclosedQuoteLine == 0) return E_EMPTY_LIST;
  return ImportStagedRows(table, params, report);
}

}  // namespace lode::engine
