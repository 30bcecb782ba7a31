// Identifiers that DDL and column lists splice into statement texts. Table and column
// names reach the engine from clients, so each one is checked before it becomes SQL by the
// column names' rule (lodebase/column_names.h): [A-Za-z_][A-Za-z0-9_]*, at most 63 bytes
// (PostgreSQL's limit, beyond which it would silently cut the name), and no reserved word
// or system column name. Names are not quoted: the engine relies on PostgreSQL folding
// them to lower case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lode::engine::sql {

bool IsSafeIdentifier(std::string_view name);
// What a refusal of name for a new column of kind adds so that the client learns why:
// ": the name is reserved" for a reserved word, ": " and the rule for a name the rule
// refuses (lode::CheckColumnName), empty for a name it takes.
std::string RefusalNote(std::u16string_view name, int32_t kind);
// A column list "A,B,C": every item a safe identifier (no blanks), at least one item.
bool IsSafeIdentifierList(std::string_view names);
// A column definition as the dialect builds it: a safe identifier, blanks, then a type
// made of letters, digits, blanks and parentheses ("X  CHARACTER VARYING(50)").
bool IsSafeColumnDefinition(std::string_view definition);

}  // namespace lode::engine::sql
