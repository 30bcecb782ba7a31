/*
 * Turns Json trees and doubles into the engine's JSON text. Write walks a tree recursively:
 * strings go through WriteString, which escapes only the bytes marked in kEscaped, and floats go
 * through AppendJsonFloat, which falls back to FormatFloatRounded when the shortest form is too
 * long. JsonTextWriter builds the indented layout step by step, keeping a stack of per-level flags
 * in place of the recursion. It hands whole subtrees to Write at its current depth, so both paths
 * give the same bytes.
 */
#include "core/base/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "lodebase/arrays.h"

namespace lode::engine {

// Only non-finite values change; every finite double, -0.0 included, comes back as it is.
double JsonDouble(double value) { return std::isfinite(value) ? value : kNullDouble; }

namespace {

// The general form: 15 significant digits, then at most ten decimals.
std::string FormatFloatRounded(double value) {
  if (!std::isfinite(value)) return "null";  // JSON has no NaN or infinity
  // Like the engine's number formatting: 15 significant digits, then at most ten decimals.
  char buf[400];
  // Precision 14 in scientific form gives 15 significant digits. Reading them back rounds value
  // itself, so 0.30000000000000004 becomes 0.3 before the fixed form is taken.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
  std::from_chars(buf, r.ptr, value);
  if (value == 0) value = 0;  // -0.0 is 0.0
  r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  size_t point = s.find('.');
  // The shortest fixed form can run to hundreds of decimals for small values. Beyond ten it is
  // redone with exactly ten, so 1.2345678901234e-5 gives 0.0000123457.
  if (point != std::string::npos && s.size() - point - 1 > 10) {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 10);
    s.assign(buf, r.ptr);
  }
  point = s.find('.');
  if (point == std::string::npos) return s + ".0";
  size_t end = s.size();
  while (end > point + 2 && s[end - 1] == '0') --end;
  s.resize(end);
  // A negative number that rounds to zero at ten decimals is zero, not "-0.0".
  if (s.front() == '-' && s.find_first_not_of("0.", 1) == std::string::npos) s.erase(0, 1);
  return s;
}

}  // namespace

void AppendJsonFloat(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";  // JSON has no NaN or infinity
    return;
  }
  if (value == 0) {
    out += "0.0";
    return;
  }
  // A number whose shortest form has at most 15 significant digits and ten decimals is
  // written as that form: rounding to 15 digits would give it back unchanged.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  int digits = 0;
  // Counts the mantissa digits of the shortest round-trip form. 1.5 is 1.5e+00 with 2 digits;
  // 0.30000000000000004 has 17 and takes the rounded path.
  for (const char* p = buf; p < r.ptr && *p != 'e'; ++p) digits += *p >= '0' && *p <= '9';
  if (digits <= 15) {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    const size_t point = text.find('.');
    // A whole number prints without a point, so 2 becomes 2.0 and stays a float in the text.
    if (point == std::string_view::npos) {
      out.append(text);
      out += ".0";
      return;
    }
    if (text.size() - point - 1 <= 10) {
      out.append(text);
      return;
    }
  }
  out += FormatFloatRounded(value);
}

std::string FormatJsonFloat(double value) {
  std::string out;
  AppendJsonFloat(out, value);
  return out;
}

namespace {

// The bytes a JSON string cannot hold as they are: quotes, backslashes, control characters.
constexpr auto kEscaped = [] {
  // Bytes 0x80 and above stay unmarked, so UTF-8 passes through unescaped.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<size_t>(c)] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

void WriteString(std::string& out, std::string_view s, bool upperHex = false) {
  const char* kHex = upperHex ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back('"');
  // Runs without anything to escape are copied whole.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kEscaped[c]) continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s, run, s.size() - run);
  out.push_back('"');
}

// depth is the indentation level of v itself. Its members and elements are written one level
// deeper, and the closing bracket goes back at depth. An empty container prints as {} or [] in
// every style.
void Write(std::string& out, const Json& v, JsonStyle style, int depth) {
  const bool indent = style == JsonStyle::Indented;
  const bool spaced = style == JsonStyle::Spaced;
  auto newline = [&](int level) {
    if (!indent) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += spaced ? "{ " : "{";
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += spaced ? ", " : ",";
        first = false;
        newline(depth + 1);
        WriteString(out, key, spaced);
        out += indent ? ": " : spaced ? " : " : ":";
        Write(out, member, style, depth + 1);
      }
      newline(depth);
      out += spaced ? " }" : "}";
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += spaced ? ", " : ",";
        first = false;
        newline(depth + 1);
        Write(out, element, style, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::string: WriteString(out, v.get_ref<const std::string&>(), spaced); return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float: AppendJsonFloat(out, v.get<double>()); return;
    default: out += "null"; return;  // null, discarded, binary
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view utf8) { WriteString(out, utf8); }

void AppendJsonString(std::string& out, std::string_view utf8, JsonStyle style) {
  WriteString(out, utf8, style == JsonStyle::Spaced);
}

std::string WriteJson(const Json& value, JsonStyle style) {
  std::string out;
  Write(out, value, style, 0);
  return out;
}

void AppendJson(std::string& out, const Json& value, JsonStyle style) { Write(out, value, style, 0); }

void JsonTextWriter::NewLine(size_t level) {
  out_.push_back('\n');
  out_.append(level * 2, ' ');
}

void JsonTextWriter::BeforeValue() {
  // After a key, the key has already written the separator and the line, and at the top level no
  // separator is due. Otherwise a comma goes before every element but the first, and each element
  // starts on a line indented to the number of open levels.
  if (std::exchange(afterKey_, false) || filled_.empty()) return;
  if (filled_.back()) out_.push_back(',');
  filled_.back() = true;
  NewLine(filled_.size());
}

void JsonTextWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  filled_.push_back(false);
}

void JsonTextWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  filled_.push_back(false);
}

void JsonTextWriter::End(char close) {
  const bool filled = filled_.back();
  filled_.pop_back();
  // An empty container closes at once as {} or [], matching Write. A filled one closes on its own
  // line at the outer level.
  if (filled) NewLine(filled_.size());
  out_.push_back(close);
}

// Must be called only while an object is open, since it reads the top of filled_. BeginObject,
// Key("a"), Integer(1), EndObject gives {\n  "a": 1\n}, the same text WriteJson gives for that
// tree.
void JsonTextWriter::Key(std::string_view key) {
  if (filled_.back()) out_.push_back(',');
  filled_.back() = true;
  NewLine(filled_.size());
  WriteString(out_, key);
  out_ += ": ";
  afterKey_ = true;
}

void JsonTextWriter::String(std::string_view utf8) {
  BeforeValue();
  WriteString(out_, utf8);
}

void JsonTextWriter::Integer(int64_t value) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonTextWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonTextWriter::Value(const Json& value) {
  BeforeValue();
  // The subtree starts at the depth of the open levels, so its inner lines line up with those
  // written member by member.
  Write(out_, value, JsonStyle::Indented, static_cast<int>(filled_.size()));
}

}  // namespace lode::engine
