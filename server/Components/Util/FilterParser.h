// The filter and sort language of the table-data and export routes.
//
// A filter node is {"or": [nodes]}, {"and": [nodes]} or a leaf
// {"name": column, "operator": "<" | ">" | "<=" | ">=" | "=" | "<>" | "*=", "value": v};
// a sort order is [{"name": column, "operator": "asc" | "desc"}, ...]. Each turns into the
// condition or order text of the engine's row filter, every name, operator and value
// checked against the table. An empty answer means the input is invalid, wherever the
// fault lies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <json/value.h>

struct IGeoTable;

namespace Util {

// What the language needs of a table: the data type code (TGeoTypeData: 0 integer,
// 1 double, 2 Boolean, 3 string, 4 date-time) of the column with that name, or nullopt
// when the table has none.
using ColumnTypeLookup = std::function<std::optional<uint8_t>(const std::string& name)>;

// The lookup of an engine table: ColumnByName (the engine's name comparison), GetTypeData.
ColumnTypeLookup TableColumns(IGeoTable* table);

std::string ParseFilter(const Json::Value& node, IGeoTable* table);
std::string ParseSort(const Json::Value& order, IGeoTable* table);

std::string ParseFilter(const Json::Value& node, const ColumnTypeLookup& columns);
// An array of "asc"/"desc" entries; the empty text also for an empty array.
std::string ParseSort(const Json::Value& order, const ColumnTypeLookup& columns);
// joiner is "OR" or "AND".
std::string ParseFilterGroup(const Json::Value& group, std::string_view joiner, const ColumnTypeLookup& columns);
std::string ParseFilterLeaf(const Json::Value& leaf, const ColumnTypeLookup& columns);

// One of the seven operators; logs a refusal.
bool CheckOperator(const std::string& op);
// "YYYY-MM-DD hh:mm:ss" (hour 00 to 24, day 01 to 31 whatever the month); logs a refusal.
bool CheckDateTime(const std::string& text);
bool ColumnExists(const std::string& name, const ColumnTypeLookup& columns);
bool ValueMatchesColumn(const std::string& name, const Json::Value& value, const ColumnTypeLookup& columns);

}  // namespace Util
