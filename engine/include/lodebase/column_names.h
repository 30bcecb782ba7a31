// The names the engine takes as a column's database name, one rule for the engine and its
// hosts: 1 to 63 Latin letters, digits and "_", not beginning with a digit, and none of the
// reserved words below in any letter case. The engine writes the name into SQL unquoted:
// PostgreSQL folds it to lower case, keeps 63 bytes of it, and refuses its reserved keywords
// and the names of its system columns there. A condition column's name also leaves room
// for its result columns' names. A new column (of a table or a project) whose name breaks
// the rule is refused before anything is written (NewColumn answers S_FALSE); a host checks
// a name with CheckColumnName before it asks the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lodebase/types.h"

namespace lode {

inline constexpr std::size_t kMaxColumnNameBytes = 63;
// The rule, as a refusal names it after the name: "Column name "x-y" is not valid: <rule>."
inline constexpr std::string_view kColumnNameRule =
    "it takes 1 to 63 Latin letters, digits and \"_\", and does not begin with a digit";

// Upper case. The engine's own words; PostgreSQL's reserved keywords (all of them), then the
// names of its system columns.
// clang-format off
inline constexpr std::string_view kReservedColumnNames[] = {
    "ACTION", "CASCADE", "FREE_IT", "RESTRICT", "ROLE", "TYPE", "WEEKDAY", "YEARDAY", "BIGINT", "BIT_LENGTH",
    "BOTH", "CASE", "CHAR_LENGTH", "CHARACTER_LENGTH", "CLOSE", "CONNECT", "CROSS", "CURRENT_CONNECTION",
    "CURRENT_ROLE", "CURRENT_TRANSACTION", "CURRENT_USER", "DISCONNECT", "FETCH", "GLOBAL", "INSENSITIVE",
    "LEADING", "LOWER", "OCTET_LENGTH", "OPEN", "RECREATE", "RECURSIVE", "RELEASE", "ROW_COUNT", "ROWS",
    "SAVEPOINT", "SENSITIVE", "START", "TRAILING", "TRIM", "USING", "BOOLEAN", "FALSE", "TRUE", "UNKNOWN",
    "BASENAME", "CACHE", "CHECK_POINT_LEN", "GROUP_COMMIT_WAIT", "LOG_BUF_SIZE", "LOGFILE", "NUM_LOG_BUFS",
    "RAW_PARTITIONS", "ABS", "ACCENT", "ACOS", "ALWAYS", "ASCII_CHAR", "ASCII_VAL", "ASIN", "ATAN", "ATAN2",
    "BACKUP", "BIN_AND", "BIN_OR", "BIN_SHL", "BIN_SHR", "BIN_XOR", "BLOCK", "CEIL", "CEILING", "COALESCE",
    "COLLATION", "COMMENT", "COS", "COSH", "COT", "DATEADD", "DATEDIFF", "DECODE", "DELETING", "DIFFERENCE",
    "EXP", "FLOOR", "GEN_UUID", "GENERATED", "HASH", "IIF", "INSERTING", "LAST", "LEAVE", "LIST", "LN",
    "LOCK", "LOG", "LOG10", "LPAD", "MATCHED", "MATCHING", "MAXVALUE", "MILLISECOND", "MINVALUE", "MOD",
    "NEXT", "NULLIF", "NULLS", "OVERLAY", "PAD", "PI", "PLACING", "POWER", "PRESERVE", "RAND", "REPLACE",
    "RESTART", "RETURNING", "REVERSE", "ROUND", "RPAD", "SCALAR_ARRAY", "SEQUENCE", "SIGN", "SIN", "SINH",
    "SPACE", "SQRT", "STATEMENT", "TAN", "TANH", "TEMPORARY", "TRUNC", "WEEK", "UPDATING", "YEAR", "ALL",
    "ADD", "ANALYSE", "ANALYZE", "AND", "ANY", "ARRAY", "ASC", "ASYMMETRIC", "AUTHORIZATION", "BINARY",
    "CAST", "CHAR", "CHARACTER", "CHECK", "COLLATE", "COLUMN", "CONCURRENTLY", "CONSTRAINT", "CREATE",
    "CURRENT_CATALOG", "CURRENT_DATE", "CURRENT_SCHEMA", "CURRENT_TIME", "CURRENT_TIMESTAMP", "DAY",
    "DEFAULT", "DEFERRABLE", "DESC", "DISTINCT", "DO", "ELSE", "END", "END-EXEC", "EXCEPT", "FILTER", "FOR",
    "FOREIGN", "FREEZE", "FROM", "FULL", "GRANT", "GROUP", "HAVING", "HOUR", "ILIKE", "IN", "INITIALLY",
    "INNER", "INTERSECT", "INTO", "IS", "ISNULL", "JOIN", "LATERAL", "LEFT", "LIKE", "LIMIT", "LOCALTIME",
    "LOCALTIMESTAMP", "MINUTE", "MONTH", "NATURAL", "NOT", "NOTNULL", "NULL", "OFFSET", "ON", "ONLY", "OR",
    "ORDER", "OUTER", "OVER", "OVERLAPS", "PRECISION", "PRIMARY", "REFERENCES", "RIGHT", "SECOND", "SELECT",
    "SESSION_USER", "SIMILAR", "SOME", "SYMMETRIC", "SYSTEM_USER", "TABLE", "TABLESAMPLE", "THEN", "TO",
    "UNION", "UNIQUE", "USER", "VARIADIC", "VARYING", "VERBOSE", "WHEN", "WHERE", "WINDOW", "WITH", "WITHIN",
    "WITHOUT", "AS",
    "CTID", "XMIN", "CMIN", "XMAX", "CMAX", "TABLEOID",
};
// clang-format on

// A condition column (ggColCondition) writes its results into columns named after it with
// "_len", "_grade" and "_metergrade" added: its own name leaves room for the longest.
inline constexpr std::size_t kMaxConditionColumnNameBytes =
    kMaxColumnNameBytes - std::string_view("_metergrade").size();
inline constexpr std::string_view kConditionColumnNameRule =
    "a condition column's name takes at most 52 characters, as its result columns add \"_metergrade\" to it";
static_assert(kMaxConditionColumnNameBytes == 52);

enum class ColumnNameFault { kNone, kNotValid, kReserved, kNoRoomForResults };

// What the rule says of name (UTF-8, as the engine will store it).
constexpr ColumnNameFault CheckColumnName(std::string_view name) noexcept {
  constexpr auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  constexpr auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (name.empty() || name.size() > kMaxColumnNameBytes || !letter(name[0])) return ColumnNameFault::kNotValid;
  for (const char c : name)
    if (!letter(c) && !digit(c)) return ColumnNameFault::kNotValid;
  for (const std::string_view word : kReservedColumnNames) {
    if (word.size() != name.size()) continue;
    std::size_t i = 0;
    while (i < name.size() && (name[i] >= 'a' && name[i] <= 'z' ? name[i] - 'a' + 'A' : name[i]) == word[i]) ++i;
    if (i == name.size()) return ColumnNameFault::kReserved;
  }
  return ColumnNameFault::kNone;
}

// What the rule says of name for a new column of kind (TGeoGroup).
constexpr ColumnNameFault CheckColumnName(std::string_view name, int32_t kind) noexcept {
  const ColumnNameFault fault = CheckColumnName(name);
  if (fault == ColumnNameFault::kNone && kind == ggColCondition && name.size() > kMaxConditionColumnNameBytes)
    return ColumnNameFault::kNoRoomForResults;
  return fault;
}

}  // namespace lode
