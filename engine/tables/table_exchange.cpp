// The table editor's import and export slots, handed to the exchange layer: only this
// file of the tables includes its headers.
#include "exchange/csv_export.h"
#include "exchange/odbc_table_import.h"
#include "exchange/table_import.h"
#include "tables/table_editor.h"

namespace lode::engine {

HRESULT TTableCore::CheckCsvImport(ICSVImport* importer, std::u16string& msg) {
  return CheckCSVImport(*this, importer, msg);
}

HRESULT TTableCore::ImportCsv(ICSVImport* importer, lode::BStr& report) { return ImportCSV(*this, importer, report); }

HRESULT TTableCore::ExportCsv(ICSVExport* exporter) { return ExportTableToCsv(*this, exporter); }

HRESULT TTableCore::CheckOdbcImport(IODBCImport* importer, std::u16string& msg) {
  return CheckODBCImport(*this, importer, msg);
}

HRESULT TTableCore::ImportOdbc(IODBCImport* importer, lode::BStr& report) {
  return ImportODBC(*this, importer, report);
}

}  // namespace lode::engine
