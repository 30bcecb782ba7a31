// Opening a table of the catalogue together with its owner chain, as the session's
// GetTableByID does: for the tables the engine reaches from inside (the reference book of
// a column).
#pragma once

#include <string>

#include "core/iface/querybuilder.h"
#include "lodebase/tables.h"

namespace lode::engine {

// The table of the GEOTABLES row id, made by the table factory, its parent tables made the
// same way up to the top-level one, whose owner is project (which must be the row's
// project). S_FALSE with a text in error for a missing row, a table of another project, or
// a parent chain that loops or runs deeper than catalogue::kMaxTableDepth.
HRESULT OpenTableByID(IQueryBuilder* builder, const GUID& id, IGeoInterface* project, IGeoTable** table,
                      std::string& error);

}  // namespace lode::engine
