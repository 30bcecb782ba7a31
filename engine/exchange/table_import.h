// The table's side of an import: the checks of an importer's settings against the table
// before anything is loaded.
#pragma once

#include <string>

#include "lodebase/exchange.h"

struct ISystemCSVImport;

namespace lode::engine {

class TTableCore;

// ImportCheck of a table: the importer's links, autoincrement and code columns against the
// table's columns; the importer is given the default value of each column left to its
// default. S_OK with msg empty, or the refusal with msg (also the table's last error).
HRESULT CheckCSVImport(TTableCore& table, ICSVImport* importer, std::u16string& msg);
// Every linked table column exists; E_SEQUENCE_OPERATIONS with msg naming the first that
// does not.
HRESULT CheckNonExistentFields(TTableCore& table, ISystemCSVImport* importer, std::u16string& msg);

}  // namespace lode::engine
