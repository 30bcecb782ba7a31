// Named statement parameters: the ":name" parser and the values bound to the names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lode::db {

// How a backend writes the placeholders of a parsed statement.
enum class ParamStyle {
  Dollar,  // PostgreSQL: $1, $2, ... (a repeated name repeats its number)
  NumberedQuery,  // SQLite: ?1, ?2, ...
  Question,  // ODBC: one "?" per occurrence
};

// One ":name" occurrence in the statement text.
struct ParamRef {
  size_t offset;  // of the colon
  size_t length;  // colon and name
  int index;  // parameter number, counted from 0 by first appearance
};

// A statement text with its named parameters found. The parser skips '...' literals
// (with '' escapes, and backslash escapes in E'...'), "..." identifiers, $$...$$ and
// $tag$...$tag$ bodies, -- and /* */ comments (nested, as PostgreSQL allows) and the
// :: cast. Names are [A-Za-z_][A-Za-z0-9_]*, matched ASCII case-insensitively: a repeated
// name, in any letter case, is the same parameter.
struct ParsedSql {
  std::string text;  // the text as given
  std::vector<std::string> names;  // parameter names by first appearance, spelt as first seen
  std::vector<ParamRef> refs;  // every occurrence, in text order
  // The backend refuses a text that holds more than one statement (the query's
  // single-statement mode), instead of running each in turn.
  bool singleStatement = false;
  // The backend may prepare the statement once per connection and run it again from
  // there (PostgreSQL, outside a transaction); see Query::SetPrepared.
  bool prepared = false;

  int IndexOf(std::string_view name) const;  // -1 when the text has no such parameter
  // The text with every ":name" replaced by the backend's placeholder.
  std::string Rewrite(ParamStyle style) const;
  // For ParamStyle::Question: the parameter number of each "?" in order.
  std::vector<int> OccurrenceOrder() const;
};

ParsedSql ParseNamedParams(std::string_view sql);

// A parameter's value. Every value also carries its text form, which is what the
// PostgreSQL backend sends: doubles round-trip ("." as separator), booleans as
// "true"/"false", date-times as "YYYY-MM-DD HH:MM:SS.mmm", GUIDs as 36 upper-case
// characters without braces.
enum class ParamType : uint8_t { Null, String, Int32, Double, Bool, DateTime, Guid };

struct ParamValue {
  ParamType type = ParamType::Null;
  bool typedAsUuid = false;  // GUID sent with the uuid type instead of untyped text
  std::string text;  // UTF-8
  int32_t i32 = 0;
  double number = 0;  // Double, and the OLE date of DateTime
  bool boolean = false;
};

}  // namespace lode::db
