// The table's side of an ODBC import: the check of an ODBC importer against the table and
// the import of the rows it stages.
#pragma once

#include <string>

#include "lodebase/exchange.h"

struct ISystemODBCImport;

namespace lode::engine {

class TTableCore;

// ODBCImportCheck of a table: as the CSV check, without the code-column check. S_OK with
// msg empty, or the refusal with msg.
HRESULT CheckODBCImport(TTableCore& table, IODBCImport* importer, std::u16string& msg);
// Every linked table column exists; E_SEQUENCE_OPERATIONS with msg naming the first that
// does not.
HRESULT CheckODBCNonExistentFields(TTableCore& table, ISystemODBCImport* importer, std::u16string& msg);
// ODBCImport of a table: the check, the load of the source rows, then ImportStagedRows.
HRESULT ImportODBC(TTableCore& table, IODBCImport* importer, lode::BStr& report);

}  // namespace lode::engine
