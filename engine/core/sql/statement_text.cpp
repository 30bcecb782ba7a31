/*
 * Formats the builder state into statement texts by plain concatenation; optional parts (WHERE,
 * ORDER BY, LIMIT) come back empty when unset, and SelectSql joins them with fixed blanks, so an
 * empty part leaves extra spaces, as the tests' expected texts show.
 */
#include "core/sql/statement_text.h"

namespace lode::engine::sql {

std::string OrderByList(const std::vector<OrderByItem>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i].name;
    // Only 0 means descending: {GT_NAME, 0} gives "GT_NAME DESC", while {GT_POSITION, 2} gives
    // "GT_POSITION ASC".
    out += items[i].direction == 0 ? " DESC" : " ASC";
  }
  return out;
}

std::string OrderBySql(const BuilderState& s) {
  if (s.orderBy.empty()) return {};
  return "ORDER BY " + OrderByList(s.orderBy);
}

std::string WhereSql(const BuilderState& s) {
  if (s.where.empty()) return {};
  return "WHERE " + s.where + " ";
}

std::string BaseLimitSql(int32_t offset, int32_t limit) {
  // A limit of 0 drops the offset too: offset 20 with limit 0 gives "", offset 20 with limit 10
  // gives "LIMIT 10 OFFSET 20".
  if (limit == 0) return {};
  if (offset == 0) return "LIMIT " + std::to_string(limit);
  return "LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset);
}

std::string JoinClause(uint8_t kinds, std::string_view table, std::string_view left, std::string_view right) {
  static constexpr struct {
    uint8_t bit;
    const char* word;
  } kWords[] = {
      {kJoinInner, "INNER"}, {kJoinLeft, "LEFT"}, {kJoinRight, "RIGHT"}, {kJoinFull, "FULL"}, {kJoinOuter, "OUTER"}};
  std::string word;
  // The first set bit in table order wins, so kJoinLeft|kJoinOuter (0b10010) yields LEFT; with no
  // bit set the word stays empty.
  for (const auto& w : kWords) {
    if (kinds & w.bit) {
      word = w.word;
      break;
    }
  }
  std::string out = " " + word + " JOIN ";
  out.append(table).append(" ON ").append(left).append("=").append(right).append(" ");
  return out;
}

bool HasJoin(std::string_view join) {
  // Bytes at or below the space count as blank; UTF-8 bytes are above 0x7F as unsigned char, so
  // they count as content.
  for (unsigned char c : join)
    if (c > ' ') return true;
  return false;
}

std::string SelectSql(const BuilderState& s, std::string_view tableText, std::string_view limitSql) {
  std::string out = "SELECT " + s.selectFields + " FROM ";
  out.append(tableText).append(" ");
  if (HasJoin(s.join)) out += s.join;
  out += WhereSql(s);
  out += " ";
  out += OrderBySql(s);
  out += " ";
  out.append(limitSql);
  return out;
}

std::string DeleteSql(const BuilderState& s) { return "DELETE FROM " + s.table + " " + WhereSql(s); }

std::string UpdateSql(const BuilderState& s) {
  return "UPDATE " + s.table + " SET " + s.updateList + " " + WhereSql(s);
}

std::string InsertSql(const BuilderState& s, std::string_view overriding) {
  std::string out = "INSERT INTO " + s.table + " (" + s.insertFields + ") ";
  out.append(overriding);
  out += "VALUES(" + s.values + ")";
  return out;
}

std::string CountSql(std::string_view selectSql) {
  std::string out = "SELECT COUNT(*) AS C FROM (";
  out.append(selectSql).append(") as t");
  return out;
}

std::string CountSqlNoAlias(std::string_view selectSql) {
  std::string out = "SELECT COUNT(*) AS C FROM (";
  out.append(selectSql).append(")");
  return out;
}

std::string WhereInt(std::string_view name, int32_t value) {
  std::string out(name);
  // WhereInt("ID", 7) gives "ID=7"; a negative value keeps the minus sign from to_string.
  return out + "=" + std::to_string(value);
}

std::string WhereGuid(std::string_view name, std::string_view guidText, bool uuidCast) {
  std::string out(name);
  out.append("='").append(guidText).append("'");
  // The cast follows the closing quote, giving name='...'::uuid.
  if (uuidCast) out += "::uuid";
  return out;
}

std::string DataDeleteSql(std::string_view table, int32_t id) {
  std::string out = "DELETE from ";
  out.append(table).append(" where ID = ").append(std::to_string(id));
  return out;
}

}  // namespace lode::engine::sql
