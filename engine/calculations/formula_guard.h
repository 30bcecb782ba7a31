// The check of formula texts before they reach an UPDATE. A formula is parsed by the
// PostgreSQL parser and its tree walked against a small expression grammar: constants,
// columns of the column's own table, arithmetic, comparison, text and logic operators,
// CASE, NULL tests, a few casts and an allowlist of pure functions. Everything else
// (subqueries, parameters, system values, aggregates, windows, other functions) is
// refused, as is any statement around it. The UPDATE assembled from the formulas is
// parsed once more before it runs, which catches what only the splice reveals (a trailing
// comment, an unbalanced parenthesis).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lode::engine {

class FormulaGuard {
 public:
  // columns: the DB names of the table's columns; a formula may name only these.
  explicit FormulaGuard(std::vector<std::string> columns);

  // Each answers the empty text when the input is accepted, otherwise why it is not.

  // A formula as a value expression (also an item's condition).
  std::string CheckExpression(std::string_view formula) const;
  // "UPDATE <table> SET <column>=<expression>" with no other clause, the expression
  // passing the walk. Both UPDATE checks also accept the one condition that leaves alone
  // the rows whose value would not change: "WHERE <column> IS DISTINCT FROM
  // CAST((<the same expression>) AS <int4|float8|bool|text|timestamp>)".
  std::string CheckFormulaUpdate(std::string_view sql, std::string_view table, std::string_view column) const;
  // "UPDATE <table> SET <column>=CASE WHEN c1 THEN n1 ... END": a CASE without operand
  // or ELSE whose results are the integers nums in order and whose conditions pass.
  std::string CheckListUpdate(std::string_view sql, std::string_view table, std::string_view column,
                              const std::vector<int32_t>& nums) const;

 private:
  std::vector<std::string> columns_;
};

}  // namespace lode::engine
