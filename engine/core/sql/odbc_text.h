// Texts of the ODBC dialect that depend on the database behind the source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/iface/querybuilder.h"

namespace lode::engine::sql::odbc {

enum class Kind : uint8_t { Unknown = 0, PostgreSQL = 1, Oracle = 2 };

// "-", "PostgreSQL", "ORACLE" as the log texts name them.
std::string_view KindName(Kind kind);
// Recognises the database from the driver's information text, in any letter case.
Kind KindOfDriverInfo(std::string_view info);

std::string LimitSql(Kind kind, int32_t offset, int32_t limit);
std::string CountSql(Kind kind, std::string_view selectSql);

// Oracle listing: the views, then the tables, of the connected user's schema. ALL_*
// views need no DBA rights, and the connected user's own schema replaces a fixed owner.
struct OracleListing {
  std::string_view selectFields;
  std::string_view table;
  std::string_view orderBy;
  std::string_view errorText;  // log text of a failing part, the driver's message follows
};
inline constexpr std::string_view kOracleOwnerCondition = "OWNER = USER";
inline constexpr OracleListing kOracleViews{"OWNER, VIEW_NAME", "ALL_VIEWS", "VIEW_NAME",
                                            "TOdbc.ORACLE_GetTableNames. ERROR ALL_VIEWS: %s "};
inline constexpr OracleListing kOracleTables{"OWNER,TABLE_NAME", "ALL_TABLES", "TABLE_NAME",
                                             "TOdbc.ORACLE_GetTableNames. ERROR ALL_TABLES %s"};

// A table name as the source listed it, as SQL: in the driver's identifier quote (inner
// quote characters doubled), an Oracle "OWNER.NAME" quoted part by part. The name comes
// from the source's own listing, so nothing else is checked; without a quote character
// (the driver has none) the name stays as listed.
std::u16string QuoteListedName(std::u16string_view name, std::u16string_view quote, Kind kind);

// Puts the listing's statement into a (fresh clone of the) connector.
void ApplyOracleListing(IQueryBuilder& builder, const OracleListing& listing);

}  // namespace lode::engine::sql::odbc
