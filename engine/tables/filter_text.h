// The condition and order texts of a row filter, read as a small language and written as
// SQL. A condition holds column names, numbers, double-quoted texts, the operators
// <> <= >= *= = < > + - *, parentheses, IS NULL, IS NOT NULL, AND, OR, TRUE and FALSE;
// `name *= "text"` means "contains, ignoring case". Anything else is refused, so outside
// text never becomes SQL of its own: names become what the resolver gives for a column of
// the table, texts become literals with their quotes doubled.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lodebase/types.h"

namespace lode::engine {

// The SQL text that stands for a name of the text (a column's stored name, or an
// expression over stored columns); false when the name is not a column of the table.
using FilterNameResolver = std::function<bool(std::u16string_view name, std::string& sql)>;

// The condition as SQL; false with the reason in error when the text is refused. Blanks
// between tokens are kept as given, so an accepted text keeps its shape:
// `( NAME *= "ab" )` becomes `( lower(name) LIKE lower('%ab%') )`.
bool ConditionToSql(std::u16string_view text, const FilterNameResolver& resolve, std::string& sql, std::string& error);

// One ORDER BY item of an order text.
struct FilterOrderItem {
  std::string sql;  // the resolver's text for the name
  bool descending = false;
};

// "name [ASC|DESC], ..." (letter case ignored); false with the reason in error when a
// piece is anything else. An empty text gives no items.
bool OrderToSql(std::u16string_view text, const FilterNameResolver& resolve, std::vector<FilterOrderItem>& items,
                std::string& error);

// The text with every double-quoted part (quotes included) removed.
std::u16string RemoveQuotedParts(std::u16string_view text);

// A text as an SQL literal: in single quotes, single quotes doubled (the connection keeps
// standard_conforming_strings on, so a backslash is an ordinary character).
std::string SqlTextLiteral(std::string_view utf8);

// A stored value text (a column's default) as the SQL literal of its type: numbers from
// their parsed value, Booleans TRUE or FALSE, texts and date-times as text literals; NULL
// for a text that is no value of the type.
std::string SqlValueLiteral(TGeoTypeData type, std::u16string_view text);

}  // namespace lode::engine
