#include "exchange/odbc_table_import.h"

#include <ctime>

#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/iface/system.h"
#include "exchange/table_import.h"
#include "tables/column_data.h"
#include "tables/table_editor.h"

namespace lode::engine {

namespace {

constexpr char kCheck[] = "TGeoTableEditor.ODBCImportCheck";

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

HRESULT CheckODBCNonExistentFields(TTableCore& table, ISystemODBCImport* importer, std::u16string& msg) {
  ProcLog proc("TGeoTableEditor.ODBCCheckNonExistentFields");
  table.EnsureLoaded();
  for (const std::u16string& name : importer->GetColumns()) {
    if (ColumnIndex(table, name) >= 0) continue;
    msg = Utf16(Format("In table \"%s\" column \"%s\" not found.", {table.DBName(), name}));
    Refuse(table, Format("TGeoTableEditor.ODBCCheckNonExistentFields: %s. E_SEQUENCE_OPERATIONS.", {msg}));
    return E_SEQUENCE_OPERATIONS;
  }
  return S_OK;
}

HRESULT CheckODBCImport(TTableCore& table, IODBCImport* importer, std::u16string& msg) {
  ProcLog proc(kCheck);
  msg.clear();
  // The staging database is SQLite linked into the engine: there is no library to look for.
  ISystemODBCImport* system = nullptr;
  if (!importer || importer->QueryInterface(ISystemODBCImport::kIid, reinterpret_cast<void**>(&system)) != S_OK ||
      !system) {
    msg = Utf16(Format("%s: QueryInterface ISystemODBCImport. S_FALSE", {kCheck}));
    Refuse(table, Utf8(msg));
    return S_FALSE;
  }
  ComPtr<ISystemODBCImport> odbc = ComPtr<ISystemODBCImport>::Adopt(system);
  if (HRESULT r = CheckODBCNonExistentFields(table, odbc.get(), msg); r != S_OK) return r;
  if (HRESULT r = odbc->Check(msg); r != S_OK) return r;

  table.SetLoaded(table.Load() == S_OK);
  LogInfo(Format("%s.table.name: %s", {kCheck, table.DBName()}));
  const TGeoArrayWidestring names = table.ColumnNames();
  for (const std::u16string& name : names) {
    LogInfo(kCheck);
    if (ColumnIndex(table, name) < 0) {
      msg = Utf16(Format("%s: column \"%s\" not found. S_FALSE", {kCheck, name}));
      Refuse(table, Utf8(msg));
      return S_FALSE;
    }
  }

  std::u16string autoincrement;
  if (odbc->GetColumnAutoincrement(autoincrement) == S_OK) {
    const TGeoColumnData* id = table.IDIndex() >= 0 ? ColumnData(table, table.IDIndex()) : nullptr;
    if (!id || id->DBName != autoincrement) {  // compared exactly
      msg = Utf16(Format("%s: \"%s\" is not a PrimaryKey. S_FALSE", {kCheck, autoincrement}));
      Refuse(table, Utf8(msg));
      return S_FALSE;
    }
  }

  const TGeoArrayWidestring& defaults = odbc->GetDefaultColumns();
  for (int32_t i = 0; i < table.ItemCount(); ++i) {
    const TGeoColumnData* column = ColumnData(table, i);
    if (!column) continue;
    const std::u16string lower = UnicodeLower(column->DBName);
    bool listed = false;
    for (const std::u16string& d : defaults) listed = listed || UnicodeLower(d) == lower;
    if (!listed || odbc->IsColumnDefaultValue(column->DBName) != S_OK) continue;
    std::u16string value = column->Default;
    if (value.empty()) {
      switch (column->TypeData) {
        case gtdInteger:
        case gtdDouble:
        case gtdBool: value.assign(1, u'0'); break;  // not "= u\"0\"": a false GCC 12 overlap warning
        case gtdDatetime: value = NowText(); break;
        default: break;
      }
    }
    odbc->SetColumnsNameDefaultValue(column->DBName, column->DBName, value);
  }
  msg.clear();
  return S_OK;
}

HRESULT ImportODBC(TTableCore& table, IODBCImport* importer, std::u16string& report) {
  report.clear();
  if (HRESULT r = CheckODBCImport(table, importer, report); r != S_OK) return r;
  report.clear();
  ComPtr<ISystemODBCImport> odbc;
  importer->QueryInterface(ISystemODBCImport::kIid, odbc.outVoid());
  // The reason of a failed load stays the importer's last error.
  if (odbc->LoadFromODBC() != S_OK) return S_FALSE;
  if (odbc->GetRowCount() <= 0) return E_EMPTY_LIST;
  return ImportStagedRows(table, TImportParams{.odbc = odbc.get(), .isCSV = false}, report);
}

}  // namespace lode::engine
