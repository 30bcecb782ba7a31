// The table's side of an import: the checks of an importer's settings against the table
// before anything is loaded.
#pragma once

#include <string>

#include "lodebase/exchange.h"

struct ISystemCSVImport;
struct ISystemODBCImport;

namespace lode::engine {

class TTableCore;

// ImportCheck of a table: the importer's links, autoincrement and code columns against the
// table's columns; the importer is given the default value of each column left to its
// default. S_OK with msg empty, or the refusal with msg (also the table's last error).
HRESULT CheckCSVImport(TTableCore& table, ICSVImport* importer, std::u16string& msg);
// Every linked table column exists; E_SEQUENCE_OPERATIONS with msg naming the first that
// does not.
HRESULT CheckNonExistentFields(TTableCore& table, ISystemCSVImport* importer, std::u16string& msg);

// What an import of staged rows reads from: exactly one importer, after its successful
// load. An ODBC import passes {.odbc = importer, .isCSV = false}.
struct TImportParams {
  ISystemODBCImport* odbc = nullptr;
  ISystemCSVImport* csv = nullptr;
  bool isCSV = true;
  // A quoted cell the file never closed, by the file line it opened on (0: none): one
  // failed row after the staged ones.
  int32_t unclosedQuoteLine = 0;
};

// Writes the importer's staged rows into the table: every row decided first (duplicates
// of stored rows and of earlier rows, owners, required columns, the on-error mode), then
// the accepted rows in one COPY and the replacements in one UPDATE, all in one write run
// that leaves nothing after a failure. report is the JSON report (or the failure's text).
HRESULT ImportStagedRows(TTableCore& table, const TImportParams& params, lode::BStr& report);

// The kind whose rows own rows of kind group: 21-25 give 20, 31-32 30, 41-44 40, others
// themselves.
uint8_t GroupFamily(int32_t group);

// Import of a table: the check, the load into staging, then ImportStagedRows.
HRESULT ImportCSV(TTableCore& table, ICSVImport* importer, lode::BStr& report);

}  // namespace lode::engine
