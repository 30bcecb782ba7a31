/*
 * Checks an ODBC importer against a table and then imports its rows. The check runs in a fixed
 * order: it obtains the importer's ISystemODBCImport side, confirms each linked column exists,
 * runs the importer's own Check, rereads the table and confirms its columns, compares the
 * autoincrement column with the table's ID column, and only then sets column defaults. ImportODBC
 * runs that check, loads the source rows, refuses an empty source, and hands the staged rows to
 * ImportStagedRows. Each refusal is logged through Refuse and returns S_FALSE or the failing
 * step's code.
 */
#include "exchange/odbc_table_import.h"

#include "exchange/import_check.h"
#include "exchange/table_import.h"

namespace lode::engine {

using import_check::ColumnData;
using import_check::ColumnIndex;
using import_check::ProcLog;
using import_check::Refuse;

namespace {

// Serves both as the log scope and as the prefix of each refusal text.
constexpr char kCheck[] = "TGeoTableEditor.ODBCImportCheck";

}  // namespace

HRESULT CheckODBCNonExistentFields(TTableCore& table, ISystemODBCImport* importer, std::u16string& msg) {
  ProcLog proc("TGeoTableEditor.ODBCCheckNonExistentFields");
  table.EnsureLoaded();
  const TGeoArrayWidestring& columns = importer->GetColumns();
  for (size_t link = 0; link < columns.size(); ++link) {
    // The first linked column the table lacks stops the check. Its position in the importer's list
    // is passed on for the message.
    if (ColumnIndex(table, columns[link]) >= 0) continue;
    msg = import_check::MissingColumnText(table, importer, link, columns[link]);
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
  // Adopt takes over the reference QueryInterface added, so it is released on every return below.
  ComPtr<ISystemODBCImport> odbc = ComPtr<ISystemODBCImport>::Adopt(system);
  if (HRESULT r = CheckODBCNonExistentFields(table, odbc.get(), msg); r != S_OK) return r;
  if (HRESULT r = odbc->Check(msg); r != S_OK) return r;

  // The table is read again after the importer's check, and is marked loaded only if that read
  // returns S_OK.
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
  // This applies only when the importer reports an autoincrement column. The table then needs an
  // ID column whose DBName equals it exactly, so "ID" against "id" is refused.
  if (odbc->GetColumnAutoincrement(autoincrement) == S_OK) {
    const TGeoColumnData* id = table.IDIndex() >= 0 ? ColumnData(table, table.IDIndex()) : nullptr;
    if (!id || id->DBName != autoincrement) {  // compared exactly
      msg = Utf16(Format("%s: \"%s\" is not a PrimaryKey. S_FALSE", {kCheck, autoincrement}));
      Refuse(table, Utf8(msg));
      return S_FALSE;
    }
  }

  // Defaults are set only after every check has passed. msg is then cleared so that success comes
  // back as S_OK with an empty text.
  import_check::SetColumnDefaults(table, *odbc.get());
  msg.clear();
  return S_OK;
}

HRESULT ImportODBC(TTableCore& table, IODBCImport* importer, lode::BStr& report) {
  report = lode::BStr();
  std::u16string msg;
  // On a refusal, the check's text becomes the report.
  if (HRESULT r = CheckODBCImport(table, importer, msg); r != S_OK) {
    report = lode::BStr(msg);
    return r;
  }
  ComPtr<ISystemODBCImport> odbc;
  importer->QueryInterface(ISystemODBCImport::kIid, odbc.outVoid());
  // The reason of a failed load stays the importer's last error.
  if (odbc->LoadFromODBC() != S_OK) return S_FALSE;
  // A load that gives no rows imports nothing and answers E_EMPTY_LIST.
  if (odbc->GetRowCount() <= 0) return E_EMPTY_LIST;
  return ImportStagedRows(table, TImportParams{.odbc = odbc.get(), .isCSV = false}, report);
}

}  // namespace lode::engine
