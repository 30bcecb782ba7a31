// The rows of the fake engine's tables: what a row filter holds, which rows it selects and
// in which order, and the data JSON of a selection, answering as the engine does over its
// data tables.
//
// A row is a JSON object keyed by the columns' DB names ("id", "pid", ...): integers and
// date-times (Unix seconds) as numbers, doubles, Booleans, texts; a NULL is null or absent.
// A condition text is read in the engine's filter language (names, numbers, double-quoted
// texts, = <> < > <= >= *=, + - *, parentheses, IS [NOT] NULL, AND, OR, TRUE, FALSE); a
// NULL compares to nothing, and "*=" is a plain case-blind "contains".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue.h"

namespace fake {

struct RowFilter {
  std::optional<int32_t> parentRow;  // SetFilterByFK
  std::optional<std::pair<std::string, int32_t>> intEq;  // SetFilterByInt
  std::optional<std::pair<std::string, std::string>> strEq;  // SetFilterByStr
  std::optional<std::string> condition;  // SetSQLFilter: the last text
  std::string order, distinct;
  bool paged = false, ranged = false;
  int32_t page = 1, perPage = 0;  // SetPage
  int32_t first = 0, count = 0;  // SetRange
};

// The last-error text of DBSetFilter for a filter the table cannot apply (a name that is no
// column of it, a text outside the language), "" when it applies.
std::string FilterRefusal(const Table& table, const RowFilter& filter);

// The engine's refusal, as method's, of a value of a default-order text column too long
// for an entry of the order's index (2,600 bytes shared by the order's texts); "" when it fits.
std::string OrderValueRefusal(const std::string& method, int32_t group, const std::string& column,
                              const std::string& utf8);

// A selection the database refuses though the filter applied: a distinct selection ordered
// by another column (it must be in the select list).
bool SelectionRefused(const Table& table, const RowFilter& filter);

// The rows the filter selects, in the engine's order: its order text, else the kind's
// default order, else as stored; with a distinct column, one row per value of it. Without
// page the filter's page or range is left out (the count).
std::vector<Json> SelectRows(const State& state, const Table& table, const std::optional<RowFilter>& filter, bool page);

// GetJsonData's text: the table's brief object, "RowCount", "Data" in layout 0 to 4 (none
// for another layout) and, for a paged filter, "pagination" over every matching row.
std::string DataJson(const State& state, const Table& table, const std::vector<Json>& rows, int32_t layout,
                     const std::optional<RowFilter>& filter);

// A buffered value as a row holds it: the engine's NULL markers (-9999999, -9999999.9,
// "[NULL]") become null.
Json StoredValue(int32_t typeData, const Json& value);

// A new row's values: FALSE for Booleans, the column's default where it has one, else NULL.
Json NewRow(const Table& table, int32_t id);

}  // namespace fake
