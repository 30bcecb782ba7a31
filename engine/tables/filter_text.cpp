/*
 * Turns the user's filter and order texts into SQL fragments, and renders typed values as SQL
 * literals. ConditionToSql first splits the text into tokens, refusing comments, stray characters
 * and unclosed quotes, then copies the tokens to SQL one by one. Names go through the resolver to
 * column SQL and double-quoted texts become single-quoted literals. A name followed by *= and a
 * text becomes a case-blind LIKE on a substring, and IS may only start IS NULL or IS NOT NULL.
 * OrderToSql splits its text on commas into resolved columns, each with a direction. Both
 * translators report failure through the error text and a false result.
 */
#include "tables/filter_text.h"

#include <charconv>
#include <cmath>

#include "lode/db/value_text.h"
#include "tables/local_grid.h"

#include "core/base/text.h"
#include "lode/ascii.h"

namespace lode::engine {

namespace {

enum class Tok { Space, Open, Close, Operator, Like, Text, Number, Name, Keyword };

struct Token {
  Tok kind;
  std::string text;  // as written (a text: its content without the quotes)
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char c) {
  // Any byte of 0x80 and above counts as a name character, so every byte of a multi-byte UTF-8
  // letter passes.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Stores the reason and returns false, so callers can write return Refuse(...) directly.
bool Refuse(std::string& error, std::string why) {
  error = std::move(why);
  return false;
}

// A number: digits, an optional fraction, an optional exponent; nothing name-like after it.
size_t NumberLength(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && IsDigit(s[j])) ++j;
  // A dot counts only when a digit follows it, so "1." stops before the dot, which the caller then
  // refuses.
  if (j < s.size() && s[j] == '.' && j + 1 < s.size() && IsDigit(s[j + 1])) {
    ++j;
    while (j < s.size() && IsDigit(s[j])) ++j;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    // An exponent counts only when a digit follows the optional sign. In "2e", j stays at the e,
    // and the caller refuses it as a name character.
    if (k < s.size() && IsDigit(s[k])) {
      while (k < s.size() && IsDigit(s[k])) ++k;
      j = k;
    }
  }
  return j - i;
}

bool Tokenize(std::string_view s, std::vector<Token>& out, std::string& error) {
  // Two-character operators are listed before their one-character prefixes, so "<=" is not read as
  // "<" followed by "=".
  static constexpr std::string_view kOperators[] = {"<>", "<=", ">=", "*=", "=", "<", ">", "+", "-", "*"};
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (IsBlank(c)) {
      size_t j = i;
      while (j < s.size() && IsBlank(s[j])) ++j;
      out.push_back({Tok::Space, std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    if (c == '(' || c == ')') {
      out.push_back({c == '(' ? Tok::Open : Tok::Close, std::string(1, c)});
      ++i;
      continue;
    }
    if (c == '"') {
      // A text has no escape: it ends at the next double quote, so it can never contain one.
      const size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) return Refuse(error, "a text without its closing quote");
      const std::string_view content = s.substr(i + 1, end - i - 1);
      if (content.find('\0') != std::string_view::npos) return Refuse(error, "a text holding a NUL");
      out.push_back({Tok::Text, std::string(content)});
      i = end + 1;
      continue;
    }
    // Comment openers are checked before the operators, so "--" is refused rather than read as two
    // minus signs.
    if (s.substr(i, 2) == "--" || s.substr(i, 2) == "/*") return Refuse(error, "a comment");
    bool matched = false;
    for (std::string_view op : kOperators) {
      if (s.substr(i, op.size()) != op) continue;
      out.push_back({op == "*=" ? Tok::Like : Tok::Operator, std::string(op)});
      i += op.size();
      matched = true;
      break;
    }
    if (matched) continue;
    // A number may start with a dot, as in ".5"; that dot is counted once on top of NumberLength.
    if (IsDigit(c) || (c == '.' && i + 1 < s.size() && IsDigit(s[i + 1]))) {
      const size_t n = c == '.' ? 1 + NumberLength(s, i + 1) : NumberLength(s, i);
      // A number that runs straight into a letter, digit, underscore or dot is refused, for
      // example "12ab" or "1.2.3".
      if (i + n < s.size() && (IsNameChar(s[i + n]) || s[i + n] == '.')) return Refuse(error, "a malformed number");
      out.push_back({Tok::Number, std::string(s.substr(i, n))});
      i += n;
      continue;
    }
    if (IsNameStart(c)) {
      size_t j = i;
      while (j < s.size() && IsNameChar(s[j])) ++j;
      std::string word(s.substr(i, j - i));
      const std::string upper = AsciiUpper(word);
      // Keywords match in any case; every other word is a name that must be resolved.
      const bool keyword = upper == "AND" || upper == "OR" || upper == "TRUE" || upper == "FALSE" || upper == "IS" ||
                           upper == "NOT" || upper == "NULL";
      out.push_back({keyword ? Tok::Keyword : Tok::Name, std::move(word)});
      i = j;
      continue;
    }
    return Refuse(error, Format("the character '%s'", {std::string(1, c)}));
  }
  return true;
}

// The next token that is not a blank, from index i on; -1 when none.
int NextSolid(const std::vector<Token>& t, size_t i) {
  for (; i < t.size(); ++i)
    if (t[i].kind != Tok::Space) return static_cast<int>(i);
  return -1;
}

bool IsWordLike(Tok k) { return k == Tok::Name || k == Tok::Number || k == Tok::Keyword || k == Tok::Text; }

}  // namespace

// Single quotes are doubled, so it's gives 'it''s'; no other character is changed.
std::string SqlTextLiteral(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back('\'');
  for (char c : utf8) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string SqlValueLiteral(TGeoTypeData type, std::u16string_view text) {
  std::string s = Utf8(text);
  // Blanks around the value are trimmed for every type except text, which is quoted untrimmed from
  // s.
  const std::string_view t = TrimBlanks(s);
  switch (type) {
    case gtdInteger: {
      int32_t v = 0;
      const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      // The whole trimmed text must parse as a 32-bit integer; "12x", an empty text or 3000000000
      // give NULL.
      return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size() ? std::to_string(v) : "NULL";
    }
    case gtdDouble: {
      // A decimal comma is accepted, so "1,5" parses as 1.5.
      std::string n(t);
      for (char& c : n)
        if (c == ',') c = '.';
      double v = 0;
      const auto r = std::from_chars(n.data(), n.data() + n.size(), v);
      const bool ok = !n.empty() && r.ec == std::errc() && r.ptr == n.data() + n.size() && std::isfinite(v);
      return ok ? SqlNumber(v) : "NULL";
    }
    case gtdBool: {
      const std::string u = AsciiUpper(t);
      // Only TRUE or FALSE in any case, and 1 or 0, are read; anything else gives NULL.
      if (u == "TRUE" || u == "1") return "TRUE";
      if (u == "FALSE" || u == "0") return "FALSE";
      return "NULL";
    }
    case gtdDatetime: {
      // When ParseDateTimeText accepts it, the date-time is passed on as the trimmed text in
      // quotes.
      return lode::db::ParseDateTimeText(t) ? SqlTextLiteral(t) : "NULL";
    }
    case gtdString: return SqlTextLiteral(s);
  }
  return "NULL";
}

bool ConditionToSql(std::u16string_view text, const FilterNameResolver& resolve, std::string& sql, std::string& error) {
  sql.clear();
  error.clear();
  std::vector<Token> t;
  if (!Tokenize(Utf8(text), t, error)) return false;
  int depth = 0;
  Tok previous = Tok::Space;  // the last solid token written
  bool pendingLike = false;  // after *=: the next solid token must be a text
  for (size_t i = 0; i < t.size(); ++i) {
    const Token& k = t[i];
    if (k.kind == Tok::Space) {
      sql += k.text;
      continue;
    }
    // Only a text may follow *=, though blanks may come in between.
    if (pendingLike && k.kind != Tok::Text) return Refuse(error, "*= without a double-quoted text after it");
    // Two words with nothing between them would run together (or make a prefixed literal).
    if (!sql.empty() && IsWordLike(k.kind) && IsWordLike(previous) && !IsBlank(sql.back())) sql.push_back(' ');
    switch (k.kind) {
      case Tok::Open:
        ++depth;
        sql += '(';
        break;
      case Tok::Close:
        // depth counts the open parentheses; dropping below zero means a ')' came before its '('.
        if (--depth < 0) return Refuse(error, "a ')' without its '('");
        sql += ')';
        break;
      case Tok::Operator: sql += k.text; break;
      case Tok::Like: {
        // name *= "x"  ->  lower(name) LIKE lower('%x%'): the name was the last solid token.
        if (previous != Tok::Name) return Refuse(error, "*= without a column before it");
        sql += "LIKE";
        pendingLike = true;
        break;
      }
      case Tok::Text:
        if (pendingLike) {
          sql += "lower(" + SqlTextLiteral("%" + k.text + "%") + ")";
          pendingLike = false;
        } else {
          sql += SqlTextLiteral(k.text);
        }
        break;
      case Tok::Number: sql += k.text; break;
      case Tok::Keyword: {
        const std::string upper = AsciiUpper(k.text);
        if (upper == "IS") {
          // IS NULL or IS NOT NULL, nothing else.
          int n = NextSolid(t, i + 1);
          // NOT must be a keyword token; a double-quoted "NOT" is a text and does not count.
          if (n >= 0 && AsciiUpper(t[n].text) == "NOT" && t[n].kind == Tok::Keyword) n = NextSolid(t, n + 1);
          if (n < 0 || t[n].kind != Tok::Keyword || AsciiUpper(t[n].text) != "NULL")
            return Refuse(error, "IS without NULL or NOT NULL");
          // Copies IS, the blanks and NOT NULL as written, then moves i past them.
          for (size_t j = i; j <= static_cast<size_t>(n); ++j) sql += t[j].text;
          i = static_cast<size_t>(n);
        } else if (upper == "NOT" || upper == "NULL") {
          // NOT and NULL are refused on their own, so the only negation possible is inside IS NOT
          // NULL.
          return Refuse(error, Format("%s outside IS NULL and IS NOT NULL", {upper}));
        } else {
          sql += k.text;
        }
        break;
      }
      case Tok::Name: {
        const int n = NextSolid(t, i + 1);
        // A name followed by '(' is taken as a function call and refused.
        if (n >= 0 && t[n].kind == Tok::Open) return Refuse(error, Format("a call of %s", {k.text}));
        std::string column;
        // Names reach the SQL only through the resolver, and an unknown name fails the whole
        // condition.
        if (!resolve(Utf16(k.text), column)) return Refuse(error, Format("no column %s", {k.text}));
        const int after = n;
        // When *= follows, the column is wrapped in lower() here, because the Like case comes
        // later and writes only LIKE. For example, name *= "Ab" gives lower(col) LIKE
        // lower('%Ab%').
        if (after >= 0 && t[after].kind == Tok::Like) column = "lower(" + column + ")";
        sql += column;
        break;
      }
      case Tok::Space: break;
    }
    previous = k.kind;
  }
  // A text ending right after *= is caught here, because no token was left for the check inside
  // the loop.
  if (pendingLike) return Refuse(error, "*= without a double-quoted text after it");
  if (depth != 0) return Refuse(error, "a '(' without its ')'");
  return true;
}

bool OrderToSql(std::u16string_view text, const FilterNameResolver& resolve, std::vector<FilterOrderItem>& items,
                std::string& error) {
  items.clear();
  error.clear();
  const std::string s = Utf8(text);
  // An empty or blank order gives no items and no error.
  if (TrimBlanks(s).empty()) return true;
  size_t start = 0;
  // The loop uses <= so that the piece after the last comma is read; start then passes the end and
  // the loop stops. An empty piece, as in "a,,b", is refused.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    const std::string_view piece = TrimBlanks(std::string_view(s).substr(start, comma - start));
    // One name, then at most one direction word.
    size_t end = 0;
    while (end < piece.size() && IsNameChar(piece[end])) ++end;
    const std::string_view name = piece.substr(0, end);
    const std::string_view rest = TrimBlanks(piece.substr(end));
    const std::string direction = AsciiUpper(rest);
    // A piece must be one name, optionally followed by ASC or DESC; "a b" or "1x" is refused, and
    // a piece with no direction sorts ascending.
    if (name.empty() || !IsNameStart(name[0]) || !(rest.empty() || direction == "ASC" || direction == "DESC"))
      return Refuse(error, Format("the order piece \"%s\"", {piece}));
    FilterOrderItem item;
    if (!resolve(Utf16(name), item.sql)) return Refuse(error, Format("no column %s", {name}));
    item.descending = direction == "DESC";
    items.push_back(std::move(item));
    start = comma + 1;
  }
  return true;
}

std::u16string RemoveQuotedParts(std::u16string_view text) {
  // Drops every double-quoted part, quotes included, and keeps the rest, so a "x" b gives a  b.
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find(u'"', i);
    if (open == std::u16string_view::npos) break;
    out.append(text.substr(i, open - i));
    const size_t close = text.find(u'"', open + 1);
    if (close == std::u16string_view::npos) return out;  // an unpaired quote: the rest is quoted
    i = close + 1;
  }
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

}  // namespace lode::engine
