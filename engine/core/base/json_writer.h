// The engine's JSON text: members in insertion order, UTF-8 written as it is (only quotes,
// backslashes and control characters are escaped), and every floating-point number in the
// form "0.0#########": at least one digit on each side of ".", at most ten decimals, the
// same in every locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Writes indented JSON text member by member, the bytes WriteJson gives for the same tree,
// so a long list is written without a tree of its items.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out) : out_(out) {}
  void BeginObject();
  void EndObject() { End('}'); }
  void BeginArray();
  void EndArray() { End(']'); }
  // The next member of the open object; its value follows.
  void Key(std::string_view key);
  void String(std::string_view utf8);
  void Integer(int64_t value);
  void Null();
  // A whole value from a tree.
  void Value(const Json& value);

 private:
  // The separator and line of an array's next element; nothing after a key.
  void BeforeValue();
  void End(char close);
  void NewLine(size_t level);

  std::string& out_;
  // Per open level: whether it has a member or element yet.
  std::vector<bool> filled_;
  bool afterKey_ = false;
};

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
