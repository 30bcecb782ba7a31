/*
 * Picks SQL that depends on the database behind an ODBC source. The driver information decides the
 * kind, and the kind then chooses the paging, count and identifier-quoting texts. The Oracle
 * listing fills a query builder from constant descriptions.
 */
#include "core/sql/odbc_text.h"

#include "core/base/text.h"
#include "core/sql/statement_text.h"

namespace lode::engine::sql::odbc {
namespace {

bool ContainsFolded(std::string_view text, std::string_view word) {
  // A case-sensitive hit is found without building two lower-case copies.
  if (text.find(word) != std::string_view::npos) return true;
  return AsciiLower(text).find(AsciiLower(word)) != std::string::npos;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::PostgreSQL: return "PostgreSQL";
    case Kind::Oracle: return "ORACLE";
    default: return "-";
  }
}

Kind KindOfDriverInfo(std::string_view info) {
  if (ContainsFolded(info, "PostgreSQL")) return Kind::PostgreSQL;
  if (ContainsFolded(info, "ORACLE")) return Kind::Oracle;
  return Kind::Unknown;
}

std::string LimitSql(Kind kind, int32_t offset, int32_t limit) {
  // Oracle with offset 20 and limit 10 gives "offset 20 rows fetch next 10 rows only"; limit 0
  // adds no paging clause.
  if (kind != Kind::Oracle) return BaseLimitSql(offset, limit);
  if (limit == 0) return {};
  return "offset " + std::to_string(offset) + " rows fetch next " + std::to_string(limit) + " rows only";
}

std::string CountSql(Kind kind, std::string_view selectSql) {
  // For Oracle the count wraps the select without an alias; other kinds use the common count text.
  return kind == Kind::Oracle ? CountSqlNoAlias(selectSql) : sql::CountSql(selectSql);
}

void ApplyOracleListing(IQueryBuilder& builder, const OracleListing& listing) {
  builder.Reset();
  builder.SetSelectFields(Utf16(listing.selectFields));
  builder.SetTable(Utf16(listing.table));
  builder.AddOrderBy(Utf16(listing.orderBy), kOrderAscending);
  builder.SetWhereA(kOracleOwnerCondition);
}

namespace {

std::u16string QuotePart(std::u16string_view part, std::u16string_view quote) {
  std::u16string out(quote);
  for (size_t i = 0; i < part.size();) {
    // Each quote inside the part is doubled: with quote " the part a"b becomes "a""b".
    if (part.compare(i, quote.size(), quote) == 0) {
      out.append(quote).append(quote);
      i += quote.size();
    } else {
      out.push_back(part[i++]);
    }
  }
  return out.append(quote);
}

}  // namespace

std::u16string QuoteListedName(std::u16string_view name, std::u16string_view quote, Kind kind) {
  if (quote.empty()) return std::u16string(name);
  // Only Oracle names are split, at the first point: SCOTT.EMP becomes "SCOTT"."EMP"; other kinds
  // quote a dotted name as a whole.
  const size_t point = kind == Kind::Oracle ? name.find(u'.') : std::u16string_view::npos;
  if (point == std::u16string_view::npos) return QuotePart(name, quote);
  return QuotePart(name.substr(0, point), quote) + u"." + QuotePart(name.substr(point + 1), quote);
}

}  // namespace lode::engine::sql::odbc
