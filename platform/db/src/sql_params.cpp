// The ":name" parameter parser. It follows PostgreSQL's lexical rules closely enough to
// leave literals, quoted identifiers, dollar-quoted bodies, comments and casts alone.
#include "lode/db/sql_params.h"

#include "lode/db/detail.h"

namespace lode::db {

namespace {

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
// A character that continues an SQL identifier or number ('$' and non-ASCII bytes included).
bool IsWordChar(char c) { return IsNameChar(c) || c == '$' || static_cast<unsigned char>(c) >= 0x80; }

// From the opening quote at i to just past the closing one (or the end of the text).
size_t SkipQuoted(std::string_view s, size_t i, char quote, bool backslashEscapes) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (backslashEscapes && s[j] == '\\') {
      ++j;
    } else if (s[j] == quote) {
      if (j + 1 < s.size() && s[j + 1] == quote) {
        ++j;
      } else {
        return j + 1;
      }
    }
  }
  return s.size();
}

size_t SkipBlockComment(std::string_view s, size_t i) {
  int depth = 0;
  while (i < s.size()) {
    if (s.compare(i, 2, "/*") == 0) {
      ++depth;
      i += 2;
    } else if (s.compare(i, 2, "*/") == 0) {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return s.size();
}

// A dollar quote "$tag$" opening at i: the length of the delimiter, or 0 when none opens here.
size_t DollarTagLength(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j < s.size() && s[j] != '$') {
    if (!IsNameStart(s[j]) && static_cast<unsigned char>(s[j]) < 0x80) return 0;
    while (j < s.size() && (IsNameChar(s[j]) || static_cast<unsigned char>(s[j]) >= 0x80)) ++j;
  }
  return (j < s.size() && s[j] == '$') ? j - i + 1 : 0;
}

}  // namespace

ParsedSql ParseNamedParams(std::string_view sql) {
  ParsedSql out;
  out.text = sql;
  const std::string_view s = out.text;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const bool afterWord = i > 0 && IsWordChar(s[i - 1]);
    if (c == '\'') {
      // E'...' strings take backslash escapes.
      const bool escaped = i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') && !(i > 1 && IsWordChar(s[i - 2]));
      i = SkipQuoted(s, i, '\'', escaped);
    } else if (c == '"') {
      i = SkipQuoted(s, i, '"', false);
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      size_t end = s.find('\n', i);
      i = end == std::string_view::npos ? s.size() : end + 1;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      i = SkipBlockComment(s, i);
    } else if (c == '$' && !afterWord) {
      size_t tagLength = DollarTagLength(s, i);
      if (tagLength == 0) {
        ++i;
        continue;
      }
      size_t end = s.find(s.substr(i, tagLength), i + tagLength);
      i = end == std::string_view::npos ? s.size() : end + tagLength;
    } else if (c == ':') {
      if (i + 1 < s.size() && s[i + 1] == ':') {  // a cast
        i += 2;
        while (i < s.size() && s[i] == ':') ++i;
        continue;
      }
      size_t j = i + 1;
      if (j >= s.size() || !IsNameStart(s[j])) {
        ++i;
        continue;
      }
      while (j < s.size() && IsNameChar(s[j])) ++j;
      std::string_view name = s.substr(i + 1, j - i - 1);
      int index = out.IndexOf(name);
      if (index < 0) {
        index = static_cast<int>(out.names.size());
        out.names.emplace_back(name);
      }
      out.refs.push_back({i, j - i, index});
      i = j;
    } else if (IsWordChar(c)) {
      while (i < s.size() && IsWordChar(s[i])) ++i;  // a "$" inside a word is part of it
    } else {
      ++i;
    }
  }
  return out;
}

int ParsedSql::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < names.size(); ++i)
    if (EqualsNoCaseAscii(names[i], name)) return static_cast<int>(i);
  return -1;
}

std::string ParsedSql::Rewrite(ParamStyle style) const {
  if (refs.empty()) return text;
  std::string out;
  out.reserve(text.size() + refs.size() * 2);
  size_t from = 0;
  for (const ParamRef& r : refs) {
    out.append(text, from, r.offset - from);
    switch (style) {
      case ParamStyle::Dollar:
        // "x$1" would read as one identifier.
        if (!out.empty() && IsWordChar(out.back())) out.push_back(' ');
        out.push_back('$');
        out += detail::FormatInt(r.index + 1);
        break;
      case ParamStyle::NumberedQuery:
        out.push_back('?');
        out += detail::FormatInt(r.index + 1);
        break;
      case ParamStyle::Question: out.push_back('?'); break;
    }
    from = r.offset + r.length;
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::vector<int> ParsedSql::OccurrenceOrder() const {
  std::vector<int> order;
  order.reserve(refs.size());
  for (const ParamRef& r : refs) order.push_back(r.index);
  return order;
}

}  // namespace lode::db
