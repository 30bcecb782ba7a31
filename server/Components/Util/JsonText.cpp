/*
 * Reads and rewrites JSON text as bytes, without building a value tree. ObjectMembers walks one
 * whole object from the front, checking its grammar, and gives each outermost member's key and
 * value as views into the given text, so that text must outlive them. TrailingScalars walks an
 * object back from its closing brace and can work on just the end of a file. Depth and
 * IsUtf8Throughout measure a value's nesting and check the encoding of its texts. AppendCompact
 * copies a value with the white space outside its texts dropped. Keys keep their escapes as
 * written.
 */
#include "Components/Util/JsonText.h"

#include <cstdint>

namespace Util::JsonText {

namespace {

// Only JSON's four white-space bytes count; a form feed is not one.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The end of the text that starts with the quote at i; npos when it is no JSON text.
std::size_t StringEnd(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '"') return i + 1;
    // Bytes below 0x20 must be escaped inside a JSON text, so a raw one makes it no text.
    if (c < 0x20) return std::string_view::npos;
    if (c != '\\') continue;
    // A backslash as the last byte leaves its escape unfinished.
    if (++i == t.size()) return std::string_view::npos;
    switch (t[i]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': break;
      case 'u':
        if (t.size() - i < 5 || !IsHex(t[i + 1]) || !IsHex(t[i + 2]) || !IsHex(t[i + 3]) || !IsHex(t[i + 4]))
          return std::string_view::npos;
        i += 4;
        break;
      default: return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// The end of the number or literal at i; npos when there is none.
std::size_t ScalarEnd(std::string_view t, std::size_t i) {
  // Literals match by prefix alone. "trueX" ends after "true", and the caller then refuses the X.
  for (std::string_view word : {"true", "false", "null"})
    if (t.substr(i, word.size()) == word) return i + word.size();
  std::size_t j = i;
  if (j < t.size() && t[j] == '-') ++j;
  if (j == t.size() || !IsDigit(t[j])) return std::string_view::npos;
  // A leading zero stands alone: "012" ends after the 0, leaving "12" for the caller to refuse.
  if (t[j] == '0') {
    ++j;
  } else {
    while (j < t.size() && IsDigit(t[j])) ++j;
  }
  if (j < t.size() && t[j] == '.') {
    // A point needs a digit after it, so "1." is no number.
    if (++j == t.size() || !IsDigit(t[j])) return std::string_view::npos;
    while (j < t.size() && IsDigit(t[j])) ++j;
  }
  if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
    ++j;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
    if (j == t.size() || !IsDigit(t[j])) return std::string_view::npos;
    while (j < t.size() && IsDigit(t[j])) ++j;
  }
  return j;
}

// The end of the one value at i (white space before it skipped) and of nothing else; the
// members of an outermost object go to members. npos with the reason in error.
std::size_t ValueEnd(std::string_view t, std::size_t i, std::vector<Member>* members, std::string& error) {
  // A stack of '{' and '[' bytes; the value is over when it empties.
  std::string open;  // the containers around, innermost last
  std::string_view key;
  std::size_t valueStart = 0;
  auto skip = [&] {
    while (i < t.size() && IsSpace(t[i])) ++i;
  };
  auto fail = [&](const char* what) {
    error = std::string(what) + " at byte " + std::to_string(i);
    return std::string_view::npos;
  };
  // Members are collected only directly inside the outermost object, not inside nested containers.
  auto topMember = [&] { return members && open.size() == 1 && open[0] == '{'; };
  for (;;) {
    // A value.
    skip();
    if (i == t.size()) return fail("unexpected end");
    // Marks where a top-level member's value begins, so a nested container is later taken whole.
    if (topMember()) valueStart = i;
    const char c = t[i];
    if (c == '{' || c == '[') {
      open.push_back(c);
      ++i;
      skip();
      // An empty container closes at once; an object that is not empty must go on with a member
      // name.
      if (i < t.size() && t[i] == (c == '{' ? '}' : ']')) {
        ++i;
        open.pop_back();
      } else if (c == '[') {
        continue;
      } else {
        goto key;
      }
    } else {
      const std::size_t end = c == '"' ? StringEnd(t, i) : ScalarEnd(t, i);
      if (end == std::string_view::npos) return fail("no JSON value");
      i = end;
    }
  // Also reached when a container closes. In {"a":[1,2]}, member a gets the value "[1,2]" once its
  // ']' brings the stack back to one '{'.
  closed:
    // A value ended at i.
    if (topMember()) members->push_back({key, t.substr(valueStart, i - valueStart)});
    // The one value is complete; whatever follows is left to the caller.
    if (open.empty()) return i;
    skip();
    if (i == t.size()) return fail("unexpected end");
    if (t[i] == ',') {
      ++i;
      // In an array a comma leads to a value, in an object to a key. A trailing comma, as in
      // "[1,]", then fails as no JSON value.
      if (open.back() == '[') continue;
      skip();
      goto key;
    }
    if (t[i] != (open.back() == '{' ? '}' : ']')) return fail("unexpected character");
    ++i;
    open.pop_back();
    goto closed;
  key:
    if (i == t.size() || t[i] != '"') return fail("no member name");
    {
      const std::size_t end = StringEnd(t, i);
      if (end == std::string_view::npos) return fail("no member name");
      // Only top-level keys are kept, quotes stripped and escapes left as written.
      if (open.size() == 1) key = t.substr(i + 1, end - i - 2);
      i = end;
    }
    skip();
    if (i == t.size() || t[i] != ':') return fail("no colon");
    ++i;
  }
}

// The opening quote of the text whose closing quote is at end; npos when tail does not show
// it for certain (a run of backslashes before a quote that reaches where tail begins).
std::size_t StringStart(std::string_view t, std::size_t end, bool wholeText) {
  for (std::size_t k = end; k-- > 0;) {
    if (t[k] != '"') continue;
    std::size_t slashes = 0;
    while (slashes < k && t[k - 1 - slashes] == '\\') ++slashes;
    // A backslash run that reaches the start of a tail may go on before it, so its parity is
    // unknown. A quote at byte 0 of a tail could itself be escaped.
    if (slashes == k && !wholeText) return std::string_view::npos;  // escaped before tail begins?
    // An even run of backslashes escapes none of them onto the quote. Every quote inside a text is
    // escaped, so the first unescaped one back is the opening quote.
    if (slashes % 2 == 0) return k;
  }
  return std::string_view::npos;
}

void AppendEscape(std::string& out, uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// The character of the UTF-8 sequence at t[i] and its length; length 0 for a byte that
// starts no valid sequence.
std::pair<uint32_t, std::size_t> DecodeUtf8(std::string_view t, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(t[i]);
  std::size_t length;
  uint32_t cp;
  // Lead bytes C0 and C1 are left out because they could only begin overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
  } else {
    return {0, 0};
  }
  // A sequence cut short by the end of the text is invalid.
  if (t.size() - i < length) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(t[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800, so it is an overlong form and refused.
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, length};
}

}  // namespace

std::optional<std::vector<Member>> ObjectMembers(std::string_view text, std::string* error) {
  std::string reason;
  std::vector<Member> members;
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  // Arrays and scalars are refused before any scan.
  if (i == text.size() || text[i] != '{') {
    if (error) *error = "not a JSON object";
    return std::nullopt;
  }
  std::size_t end = ValueEnd(text, i, &members, reason);
  if (end != std::string_view::npos) {
    while (end < text.size() && IsSpace(text[end])) ++end;
    // Only white space may follow the object.
    if (end != text.size()) reason = "more after the object at byte " + std::to_string(end);
  }
  // A non-empty reason is the failure signal, set by ValueEnd or by the trailing check.
  if (!reason.empty()) {
    if (error) *error = reason;
    return std::nullopt;
  }
  return members;
}

std::size_t Depth(std::string_view value) {
  std::size_t depth = 0, deepest = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') {
      const std::size_t end = StringEnd(value, i);
      if (end == std::string_view::npos) break;
      // Texts are skipped so brackets inside them do not count: {"a":"[["} has depth 1.
      i = end - 1;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool IsUtf8Throughout(std::string_view value) {
  auto hex = [&](std::size_t at) {
    uint32_t unit = 0;
    for (std::size_t k = at; k < at + 4 && k < value.size(); ++k) {
      const char c = value[k];
      unit = unit * 16 + static_cast<uint32_t>(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return unit;
  };
  bool inText = false;
  for (std::size_t i = 0; i < value.size();) {
    const char c = value[i];
    if (!inText) {
      // Bytes outside texts are not checked; only texts are decoded.
      inText = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      inText = false;
      ++i;
    } else if (c == '\\' && i + 1 < value.size() && value[i + 1] == 'u' && i + 6 <= value.size()) {
      const uint32_t unit = hex(i + 2);
      i += 6;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a second half alone
      if (unit >= 0xD800 && unit <= 0xDBFF) {  // a first half: its second must follow
        if (i + 6 > value.size() || value[i] != '\\' || value[i + 1] != 'u') return false;
        const uint32_t low = hex(i + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        i += 6;
      }
    } else if (c == '\\') {
      // Other escapes skip two bytes, so an escaped quote never ends the text.
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x80) {
      ++i;
    } else {
      const std::size_t length = DecodeUtf8(value, i).second;
      if (length == 0) return false;
      i += length;
    }
  }
  return true;
}

std::optional<std::string_view> Find(const std::vector<Member>& members, std::string_view key) {
  // Searched from the end, so among duplicate keys the last one wins. Keys are compared as
  // written, escapes included.
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return it->value;
  return std::nullopt;
}

std::optional<Tail> TrailingScalars(std::string_view t, bool wholeText) {
  std::size_t j = t.size();
  auto skip = [&] {
    while (j > 0 && IsSpace(t[j - 1])) --j;
  };
  // Where tail begins before the members are read whole: what they hold is open, and a
  // whole text that ends so is broken.
  auto partial = [&](std::vector<Member>& reversed) -> std::optional<Tail> {
    // A whole text that reaches its start without a '{' is broken; a tail only stops early.
    if (wholeText) return std::nullopt;
    return Tail{{reversed.rbegin(), reversed.rend()}, false};
  };
  skip();
  // Only text ending in '}' (after white space) is read.
  if (j == 0 || t[j - 1] != '}') return std::nullopt;
  --j;
  std::vector<Member> reversed;
  skip();
  // "{}" has no members and is complete.
  if (j > 0 && t[j - 1] == '{') return Tail{{}, true};
  for (;;) {
    if (j == 0) return partial(reversed);
    const std::size_t valueEnd = j;
    std::size_t valueStart;
    const char last = t[j - 1];
    // A member whose value is an array or object ends the walk. Only the members after it are
    // returned, marked incomplete.
    if (last == ']' || last == '}') return Tail{{reversed.rbegin(), reversed.rend()}, false};
    if (last == '"') {
      valueStart = StringStart(t, j - 1, wholeText);
      if (valueStart == std::string_view::npos) return partial(reversed);
      // Checked forward: the quote found must open a text that ends exactly at valueEnd.
      if (StringEnd(t, valueStart) != valueEnd) return std::nullopt;
    } else {
      valueStart = j;
      // Steps back over bytes that can form a number or literal. For {"n":-1.5e+3}, it stops at
      // the ':'.
      while (valueStart > 0 && (IsDigit(t[valueStart - 1]) || (t[valueStart - 1] >= 'a' && t[valueStart - 1] <= 'z') ||
                                t[valueStart - 1] == 'E' || t[valueStart - 1] == '+' || t[valueStart - 1] == '-' ||
                                t[valueStart - 1] == '.'))
        --valueStart;
      if (valueStart == 0 && !wholeText) return partial(reversed);
      // The run found must be exactly one number or literal.
      if (valueStart == valueEnd || ScalarEnd(t, valueStart) != valueEnd) return std::nullopt;
    }
    j = valueStart;
    skip();
    if (j == 0) return partial(reversed);
    if (t[j - 1] != ':') return std::nullopt;
    --j;
    skip();
    if (j == 0) return partial(reversed);
    if (t[j - 1] != '"') return std::nullopt;
    const std::size_t keyStart = StringStart(t, j - 1, wholeText);
    if (keyStart == std::string_view::npos) return partial(reversed);
    if (StringEnd(t, keyStart) != j) return std::nullopt;
    // The key is taken without its quotes; members are collected last first and reversed on
    // return.
    reversed.push_back({t.substr(keyStart + 1, j - keyStart - 2), t.substr(valueStart, valueEnd - valueStart)});
    j = keyStart;
    skip();
    if (j == 0) return partial(reversed);
    const char before = t[--j];
    // Reaching the opening brace means every member was read, so the result is complete.
    if (before == '{') return Tail{{reversed.rbegin(), reversed.rend()}, true};
    if (before != ',') return std::nullopt;
    skip();
  }
}

void AppendCompact(std::string& out, std::string_view value, bool escapeNonAscii) {
  out.reserve(out.size() + value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    // White space outside texts is dropped; inside texts it is copied.
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    if (c != '"') {
      out += c;
      ++i;
      continue;
    }
    // A text: copied up to its closing quote, escapes as they are.
    out += '"';
    for (++i; i < value.size();) {
      const char d = value[i];
      const auto byte = static_cast<unsigned char>(d);
      if (d == '"') {
        out += '"';
        ++i;
        break;
      }
      if (d == '\\' && i + 1 < value.size()) {
        out.append(value.data() + i, 2);
        i += 2;
        continue;
      }
      if (byte < 0x80 || !escapeNonAscii) {
        out += d;
        ++i;
        continue;
      }
      const auto [cp, length] = DecodeUtf8(value, i);
      if (length == 0) {
        // A byte that starts no valid sequence becomes the escape of U+FFFD, one byte at a time.
        AppendEscape(out, 0xFFFD);
        ++i;
        continue;
      }
      if (cp < 0x10000) {
        AppendEscape(out, cp);
      } else {
        AppendEscape(out, 0xD800 + ((cp - 0x10000) >> 10));
        AppendEscape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      }
      i += length;
    }
  }
}

}  // namespace Util::JsonText
