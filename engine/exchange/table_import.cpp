/*
 * Checks a CSV importer's settings against a table, then runs the import. CheckCSVImport confirms
 * every linked column exists, that the importer accepts its own settings, that the autoincrement
 * field is the table's ID column and that code columns are list-type. It also hands the importer
 * the table's column defaults. ImportCSV runs that check, loads the file into staging and passes
 * the staged rows to ImportStagedRows. Any refusal becomes both msg and the table's last error.
 */
#include "exchange/table_import.h"

#include "core/base/json_writer.h"

#include "exchange/csv_import.h"
#include "exchange/import_check.h"

namespace lode::engine {

using import_check::ColumnData;
using import_check::ColumnIndex;
using import_check::ProcLog;
using import_check::Refuse;

HRESULT CheckNonExistentFields(TTableCore& table, ISystemCSVImport* importer, std::u16string& msg) {
  ProcLog proc("TGeoTableEditor.CheckNonExistentFields");
  // ColumnIndex needs the table's columns loaded.
  table.EnsureLoaded();
  const TGeoArrayWidestring& columns = importer->GetColumns();
  for (size_t link = 0; link < columns.size(); ++link) {
    // The first link naming no table column stops the check; msg names that link.
    if (ColumnIndex(table, columns[link]) >= 0) continue;
    msg = import_check::MissingColumnText(table, importer, link, columns[link]);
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
  // QueryInterface adds the reference that Adopt takes over below.
  if (!importer || importer->QueryInterface(ISystemCSVImport::kIid, reinterpret_cast<void**>(&system)) != S_OK ||
      !system) {
    msg = u"ERROR: QueryInterface ISystemCSVImport";
    Refuse(table, Format("TGeoTableEditor.ImportCheck: %s. S_FALSE", {msg}));
    return S_FALSE;
  }
  ComPtr<ISystemCSVImport> csv = ComPtr<ISystemCSVImport>::Adopt(system);
  if (HRESULT r = CheckNonExistentFields(table, csv.get(), msg); r != S_OK) return r;
  if (HRESULT r = csv->Check(msg); r != S_OK) return r;

  // Reloaded after the importer's own check, so the column lookups below see the stored table.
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
    // A table without an ID column refuses any autoincrement field.
    if (!id || id->DBName != autoincrement) {  // compared exactly
      msg = Utf16(Format("TGeoTableEditor.ImportCheck: field \"%s\" is not a PrimaryKey. S_FALSE", {autoincrement}));
      Refuse(table, Utf8(msg));
      return S_FALSE;
    }
  }

  import_check::SetColumnDefaults(table, *csv.get());

  for (const std::u16string& name : csv->GetCodeColumns()) {
    const int32_t index = ColumnIndex(table, name);
    const TGeoColumnData* column = index >= 0 ? ColumnData(table, index) : nullptr;
    if (!column) {
      msg = Utf16(Format("TGeoTableEditor.ImportCheck: column \"%s\" not found. S_FALSE", {name}));
      Refuse(table, Utf8(msg));
      return S_FALSE;
    }
    // Only list-value, list-formula and book-value columns can take codes.
    if (column->Group != ggColListValue && column->Group != ggColListFormuls && column->Group != ggColBookValues) {
      msg = u"TGeoTableEditor.ImportCheck: wrong type column for code";
      Refuse(table, Format("ERROR: %s, %d. E_SEQUENCE_OPERATIONS", {msg, column->Group}));
      return E_SEQUENCE_OPERATIONS;
    }
  }
  // Cleared so that S_OK always comes with an empty msg, whatever the earlier steps wrote into it.
  msg.clear();
  return S_OK;
}

HRESULT ImportCSV(TTableCore& table, ICSVImport* importer, lode::BStr& report) {
  report = lode::BStr();
  std::u16string msg;
  if (HRESULT r = CheckCSVImport(table, importer, msg); r != S_OK) {
    report = lode::BStr(msg);
    return r;
  }
  ComPtr<ISystemCSVImport> csv;
  // CheckCSVImport has already shown the importer answers this interface.
  importer->QueryInterface(ISystemCSVImport::kIid, csv.outVoid());
  const HRESULT load = csv->LoadFromFile();
  if (load == E_EMPTY_LIST) {
    report = lode::BStr(u"{\"message\": \"Incorrect data\", \"data\": \"Пустой набор столбцов для импорта\"}");
    return E_EMPTY_LIST;
  }
  // The reader's own object: a record left open at the end is one more failed row, a file
  // it refused names the line why.
  auto* core = dynamic_cast<TCSVImportCore*>(ComObject::FromInterface(csv.get()));
  if (load != S_OK) {
    // The reader's own fault text is preferred; a fixed text is used when the reader cannot be
    // reached or holds none.
    const std::string data = core && !core->FileFault().empty() ? core->FileFault() : "Ошибка при чтении CSV-файла";
    report = lode::BStr::FromUtf8(
        "{\"message\": \"Incorrect data\", \"data\": " + WriteJson(Json(data), JsonStyle::Compact) + "}");
    return S_FALSE;
  }
  TImportParams params{.csv = csv.get(), .isCSV = true};
  if (core) params.unclosedQuoteLine = core->UnclosedQuoteLine();
  // A file with no rows still goes on when it holds an unclosed quote, so that quote is reported
  // as a failed row.
  if (csv->GetRowCount() <= 0 && params.unclosedQuoteLine == 0) return E_EMPTY_LIST;
  return ImportStagedRows(table, params, report);
}

}  // namespace lode::engine
