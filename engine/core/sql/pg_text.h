// Statement texts of the PostgreSQL dialect. Pure functions over already validated
// identifiers (see identifier.h); values from outside travel as the named parameters
// these texts contain.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql/statement_text.h"

namespace lode::engine::sql::pg {

inline constexpr std::string_view kOwnerRole = "role_verkant";

// "GEOTABLES" -> "public.GEOTABLES"; a name with a point is kept.
std::string QualifiedTable(std::string_view table);
std::string SelectSql(const BuilderState& s);
// Paging as in every dialect but the Oracle one.
inline std::string LimitSql(int32_t offset, int32_t limit) { return BaseLimitSql(offset, limit); }
std::string InsertSql(const BuilderState& s, bool overridingSystemValue);

std::string SetTimeoutSql(int32_t milliseconds);
// Ends the lock wait of a DDL step inside a longer transaction: back to the session's default.
inline constexpr std::string_view kResetTimeoutSql = "SET LOCAL lock_timeout TO DEFAULT";
// For the rest of the transaction, a plan takes no sort where an index gives the order,
// whatever the planner's estimates; a plan that must sort all the same carries the sort's
// disabling price, which would start JIT compilation, so that is off too.
inline constexpr std::string_view kNoSortsSql =
    "SELECT set_config('enable_sort', 'off', true), set_config('jit', 'off', true)";
// Both back to the session's defaults, for the rest of a longer transaction.
inline constexpr std::string_view kSortsBackSql =
    "SELECT set_config(name, reset_val, true) FROM pg_catalog.pg_settings WHERE name IN ('enable_sort', 'jit')";
std::array<std::string, 4> CreateTableSql(std::string_view table);
std::string AddColumnSql(std::string_view table, std::string_view definition);
// The column definition for a value type (0..4); empty for any other type.
std::string ColumnDefinition(int32_t typeData, std::string_view column, std::string_view size);
std::string DropTableSql(std::string_view table);
std::string DropColumnSql(std::string_view table, std::string_view column);
std::string ForeignKeySql(std::string_view table, std::string_view refTable, std::string_view column,
                          std::string_view refColumn);
std::string UniqueSql(std::string_view table, std::string_view columns);
// "<table>_<column>_ix"; of several columns ("a,b") "<table>_a_b_ix".
std::string IndexName(std::string_view table, std::string_view columns);
std::string IndexSql(std::string_view table, std::string_view columns);
std::string GenIdSql(std::string_view table);

// The insert trigger of a date-time column: one per column, so that a second date-time
// column does not replace the first one's, and dropping a column drops only its own.
struct DateTimeTriggerNames {
  std::string function;  // MakeObjectName("trg_func", table, column)
  std::string trigger;  // "trg_" + table + "_" + the function's 16 hex digits + "_bi0"
};
// A table name too long for the trigger name within PostgreSQL's 63 bytes is cut, so that
// the digits that tell the columns apart stay.
DateTimeTriggerNames DateTimeTrigger(std::string_view table, std::string_view column);
// The single trigger per table that older databases of this schema hold.
std::string TableTriggerName(std::string_view table);

// Function body, owner, the two grants, the trigger; and the statements that drop them.
std::string TriggerFunctionSql(std::string_view functionName, std::string_view column);
std::string AlterFunctionOwnerSql(std::string_view qualifiedFunction);
std::string GrantExecuteSql(std::string_view qualifiedFunction, std::string_view role);
std::string TriggerSql(std::string_view trigger, std::string_view table, std::string_view functionName);
std::string DropTriggerSql(std::string_view trigger, std::string_view table);
std::string DropFunctionSql(std::string_view functionName);
// One row, field N: 1 when the trigger :TRIGGERNAME of the table :TABLENAME ("public.T")
// runs the function :FUNCTIONNAME of schema public. Fails for no name: a missing table or
// function gives 0.
inline constexpr std::string_view kTriggerRunsFunctionSql =
    "SELECT COUNT(*) AS N FROM pg_catalog.pg_trigger t JOIN pg_catalog.pg_proc p ON p.oid = t.tgfoid "
    "WHERE t.tgrelid = to_regclass(:TABLENAME) AND t.tgname = lower(:TRIGGERNAME) "
    "AND p.proname = lower(:FUNCTIONNAME) AND p.pronamespace = 'public'::regnamespace";

// Statements with parameters.
inline constexpr std::string_view kTruncateSql = "CALL public.truncate_table_with_restart_ident(:schema, :tbl);";
inline constexpr std::string_view kNullFlagSql =
    "SELECT IS_NOT_NULLABLE  FROM public.vk_f_checkfieldnotnullable(:schemaname, :tblname, :fieldname);";
inline constexpr std::string_view kSequenceNameSql =
    "SELECT sequence_name, relname, attname  FROM public.vk_v_sequencename  WHERE relname = lower(:tblname) AND "
    "attname = lower(:colname);";
inline constexpr std::string_view kSequenceNextValueSql = "SELECT nextval(:seqname) as sequence_value;";

// Builder parts of the existence tests; the names are bound as TABLENAME and COLUMNNAME.
inline constexpr std::string_view kTableExistsFields = "COUNT(tablename) as OK";
inline constexpr std::string_view kTableExistsTable = "pg_catalog.pg_tables";
inline constexpr std::string_view kTableExistsWhere = "schemaname = 'public'  AND tablename = lower(:TABLENAME)";
inline constexpr std::string_view kColumnExistsFields = "COUNT(attname) as OK";
inline constexpr std::string_view kColumnExistsTable = "pg_catalog.pg_attribute";
inline constexpr std::string_view kColumnExistsWhere =
    "NOT attisdropped AND attnum > 0 AND attrelid = lower(:TABLENAME)::regclass AND attname = lower(:COLUMNNAME)";

// Splits a comma-separated SQL list into its items. Commas inside '...' literals
// (with '' escapes), "..." identifiers and parentheses do not split. Items keep their
// blanks; rejoining them with "," gives the original text back.
std::vector<std::string> SplitSqlList(std::string_view text);
std::string JoinSqlList(const std::vector<std::string>& items);

// The INSERT of DB_DataInsert: with OVERRIDING SYSTEM VALUE when the caller supplies the
// ID, otherwise answering the new row's ID through RETURNING.
std::string DataInsertSql(std::string_view table, std::string_view columns, std::string_view values,
                          bool overridingSystemValue);

// "host" or "host:port" (an IPv6 address in brackets: "[::1]:5432"); the port is 5432
// when absent. Only a TCP host and a port 1..65535 are taken (lode/server_address.h):
// nothing for a socket folder, a list of hosts, connection-string words or anything else
// libpq would read otherwise. A host program that looked the host up itself appends the
// addresses to connect to ("db.example:5432@10.0.0.1", lode::ServerWithAddresses).
struct HostPort {
  std::string host;
  int port = 5432;
  std::vector<std::string> addresses;  // empty: libpq looks host up
};
std::optional<HostPort> SplitServer(std::string_view server);

}  // namespace lode::engine::sql::pg
