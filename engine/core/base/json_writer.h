// The engine's JSON text: members in insertion order, UTF-8 written as it is (only quotes,
// backslashes and control characters are escaped), and every floating-point number in the
// form "0.0#########": at least one digit on each side of ".", at most ten decimals, the
// same in every locale.
#pragma once

#include <string>
#include <string_view>

#include "core/base/json.h"

namespace lode::engine {

enum class JsonStyle {
  Indented,  // one member or element per line, 2 blanks per level
  Compact,  // no whitespace at all
  // One line: "{ ", " : ", ", ", " }", arrays "[", ", ", "]", \u escapes in upper-case hex
  // (the CSV preview, whose header names the server cuts out by position).
  Spaced,
};

std::string WriteJson(const Json& value, JsonStyle style = JsonStyle::Indented);
// The same, appended to out.
void AppendJson(std::string& out, const Json& value, JsonStyle style = JsonStyle::Indented);

// A JSON string, quotes included, escaped as WriteJson escapes it.
void AppendJsonString(std::string& out, std::string_view utf8);
// The same as the style writes it (the spaced style's \u escapes are in upper-case hex).
void AppendJsonString(std::string& out, std::string_view utf8, JsonStyle style);
// A floating-point number in the engine's form: 1.5 -> "1.5", 2 -> "2.0".
std::string FormatJsonFloat(double value);
// The same, appended to out.
void AppendJsonFloat(std::string& out, double value);

// A double as the engine puts it into JSON: NaN and the infinities, which JSON cannot
// hold, become the double NULL marker -9999999.9.
double JsonDouble(double value);

}  // namespace lode::engine
