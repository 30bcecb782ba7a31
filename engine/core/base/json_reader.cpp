/*
 * Parses JSON text into a Json tree in one recursive-descent pass. Document reads the whole text,
 * Value dispatches on the first byte to Object, Array, String, a literal or Number, and every step
 * moves the shared cursor p_ forward toward end_. Any failure returns false straight up the chain,
 * and ParseJson then turns it into a discarded value, dropping whatever was built so far. Depth
 * grows by one per nested object or array and is checked against kMaxJsonDepth before going
 * deeper.
 */
#include "core/base/json_reader.h"

#include <cmath>
#include <charconv>
#include <cstdlib>
#include <string>

#include "lode/utf.h"

namespace lode::engine {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Document(Json& out) {
    // A byte order mark is read over, as the JSON library does.
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
    SkipBlanks();
    if (!Value(out, 0)) return false;
    SkipBlanks();
    // Anything left after the value and its trailing blanks refuses the text. For "01", Number
    // stops after the 0 and leaves the 1 unread, so the text fails here.
    return p_ == end_;
  }

 private:
  void SkipBlanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool Value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      // Depth counts open containers: the outermost [ is depth 1, so 512 nested arrays pass, and
      // the 513th is refused before any deeper recursion.
      case '{': return Object(out, depth + 1);
      case '[': return Array(out, depth + 1);
      case '"': {
        std::string s;
        if (!String(s)) return false;
        out = std::move(s);
        return true;
      }
      // The value is set before the word is checked. On a mismatch the false return discards the
      // whole parse, so the early value is never seen.
      case 't': out = true; return Literal("true");
      case 'f': out = false; return Literal("false");
      case 'n': out = nullptr; return Literal("null");
      default: return Number(out);
    }
  }

  bool Object(Json& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;  // {
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    SkipBlanks();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      SkipBlanks();
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!String(key)) return false;
      SkipBlanks();
      if (p_ == end_ || *p_++ != ':') return false;
      SkipBlanks();
      Json value;
      if (!Value(value, depth)) return false;
      members[std::move(key)] = std::move(value);  // a key given again keeps its place
      SkipBlanks();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  bool Array(Json& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;  // [
    out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    SkipBlanks();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      SkipBlanks();
      // The element is created first and parsed in place. After a trailing comma Value meets ']',
      // which falls to Number and fails, so "[1,]" is refused.
      elements.emplace_back();
      if (!Value(elements.back(), depth)) return false;
      SkipBlanks();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four hex digits are read most significant first: "00e9" gives 0xE9.
  bool Hex4(char32_t& unit) {
    if (end_ - p_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(*p_++);
      if (h < 0) return false;
      unit = (unit << 4) | static_cast<char32_t>(h);
    }
    return true;
  }

  bool String(std::string& out) {
    ++p_;  // "
    for (;;) {
      // A run without quotes, backslashes or control characters is taken whole; its UTF-8
      // is checked once it is complete.
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      const std::string_view piece(run, static_cast<size_t>(p_ - run));
      // A run ends only at an ASCII quote, backslash or control byte, and none of these can sit
      // inside a multi-byte sequence. Checking each run alone therefore accepts exactly the
      // strings that checking the whole text would.
      if (!IsValidUtf8(piece)) return false;
      out.append(piece);
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return false;  // a control character
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp;
          if (!Hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          lode::AppendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  bool Number(Json& out) {
    const char* start = p_;
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    // A leading zero is a whole integer part on its own; any digits after it are left for the
    // caller to refuse.
    if (*p_ == '0')
      ++p_;
    else
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    // Digits without a sign parse as uint64_t, with a sign as int64_t. A value beyond either range
    // makes from_chars fail and falls through to the double parse, so 18446744073709551616 and
    // -9223372036854775809 become doubles.
    if (integer) {
      if (negative) {
        int64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          out = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          out = v;
          return true;
        }
      }
    }
    // A fraction, an exponent or an integer beyond 64 bits.
    double d = 0;
    if (std::from_chars(start, p_, d).ec != std::errc()) {
      // Beyond the range of a double: too small reads as the C library reads it (zero or
      // nearly), too large is refused, as the JSON library refuses it.
      const std::string digits(start, p_);
      // strtod needs a NUL-terminated string, hence the copy of the digits.
      d = std::strtod(digits.c_str(), nullptr);
      if (std::isinf(d)) return false;
    }
    out = d;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

Json ParseJson(std::string_view text) {
  Json out;
  Reader reader(text);
  // On failure the partial tree in out is dropped and a discarded value is returned, which callers
  // test with is_discarded.
  if (!reader.Document(out)) return Json(Json::value_t::discarded);
  return out;
}

}  // namespace lode::engine
