// Statement texts built from the query builder's state. Pure functions: they format the
// state into SQL text and never touch a connection, so every dialect and the tests share
// them. Texts are UTF-8; parts of the state are spliced in as they are, so whoever sets a
// part must pass a valid identifier or SQL fragment (outside values go in as parameters).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lode::engine::sql {

// One ORDER BY item. Direction 0 is descending; any other value is ascending.
struct OrderByItem {
  std::string name;
  uint8_t direction = 1;
};

// Join kinds as bits of the set passed to AddJoin (bit 0 INNER ... bit 4 OUTER).
enum JoinKind : uint8_t {
  kJoinInner = 1u << 0,
  kJoinLeft = 1u << 1,
  kJoinRight = 1u << 2,
  kJoinFull = 1u << 3,
  kJoinOuter = 1u << 4,
};

struct BuilderState {
  std::string selectFields = "*";
  std::string insertFields;
  std::string table;
  std::string where;
  std::string values;
  std::string updateList;
  std::string join;
  int32_t offset = 0;
  int32_t limit = 0;
  std::vector<OrderByItem> orderBy;

  // Back to the defaults. The join goes too: a join left over from an earlier statement
  // would silently change the next one built on the same connector.
  void Reset() { *this = BuilderState{}; }
};

// "GT_POSITION ASC, GT_NAME DESC"
std::string OrderByList(const std::vector<OrderByItem>& items);
// "" or "ORDER BY <list>"
std::string OrderBySql(const BuilderState& s);
// "" or "WHERE <where> "
std::string WhereSql(const BuilderState& s);
// The paging text of the base: "" when Limit is 0, "LIMIT n" or "LIMIT n OFFSET m".
std::string BaseLimitSql(int32_t offset, int32_t limit);
// " <KIND> JOIN <table> ON <left>=<right> "; the kind word is the first set bit in the
// order INNER, LEFT, RIGHT, FULL, OUTER (empty for an empty set).
std::string JoinClause(uint8_t kinds, std::string_view table, std::string_view left, std::string_view right);
// True when the join text holds something other than blanks and control characters.
bool HasJoin(std::string_view join);

// SELECT over the given table text (a dialect may qualify it) with the given paging text.
std::string SelectSql(const BuilderState& s, std::string_view tableText, std::string_view limitSql);
std::string DeleteSql(const BuilderState& s);
std::string UpdateSql(const BuilderState& s);
// "INSERT INTO t (cols) VALUES(vals)"; `overriding` is put between the two parts as is.
std::string InsertSql(const BuilderState& s, std::string_view overriding = {});
// "SELECT COUNT(*) AS C FROM (<select>) as t"
std::string CountSql(std::string_view selectSql);
// The row count without an alias for the inner select (Oracle refuses "as t").
std::string CountSqlNoAlias(std::string_view selectSql);

std::string WhereInt(std::string_view name, int32_t value);
// name='GUID' with the GUID as 36 upper-case characters; `uuidCast` appends ::uuid.
std::string WhereGuid(std::string_view name, std::string_view guidText, bool uuidCast);

// "DELETE from <table> where ID = <id>"
std::string DataDeleteSql(std::string_view table, int32_t id);

}  // namespace lode::engine::sql
