// What the computed column kinds share: the DB names of a table's columns (what a formula
// may name) and one UPDATE run in single-statement mode after its assembled text passed a
// check.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/iface/querybuilder.h"
#include "lodebase/tables.h"

namespace lode::engine {

// The DB names of table's columns, lower case; empty without a table.
std::vector<std::string> TableColumnNames(IGeoTable* table);

// The rendered text of an UPDATE: empty when accepted, else why not.
using StatementCheck = std::function<std::string(std::string_view sql)>;

// The condition of a refresh that writes a column's value only where it changes: the
// column IS DISTINCT FROM the value cast to the column's type (a value that already stands
// costs no new row version, no index entries and no dead row).
std::u16string ChangedRowsOnly(std::u16string_view column, std::u16string_view value, int32_t type);

// The text RunUpdate would send for table, setList and where, without sending anything.
std::string RenderUpdate(IQueryBuilder* connector, std::u16string_view table, std::u16string_view setList,
                         std::u16string_view where = {});

// "UPDATE <table> SET <setList>" on a clone of connector, under the condition where (none
// when empty), committed in single-statement mode once check accepted the rendered text.
// A refusal logs the reason at error level and answers E_EXCEPT without sending anything,
// as a database refusal does; otherwise the result of the commit.
HRESULT RunUpdate(IQueryBuilder* connector, std::u16string_view table, std::u16string_view setList,
                  const StatementCheck& check, std::string_view who, std::u16string_view where = {});

}  // namespace lode::engine
