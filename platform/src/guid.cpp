#include "lode/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace lode {

namespace {

// The 16 bytes in the order of the text form (Data1..Data3 big-endian).
GUID FromBytes(const unsigned char (&b)[16]) {
  GUID g;
  g.Data1 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  g.Data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  g.Data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  std::memcpy(g.Data4, b + 8, 8);
  return g;
}

}  // namespace

GUID NewGuid() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return FromBytes(b);
}

std::string GuidToString(const GUID& g, bool braces) {
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%s%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X%s", braces ? "{" : "",
                        g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                        g.Data4[5], g.Data4[6], g.Data4[7], braces ? "}" : "");
  return std::string(buf, static_cast<size_t>(n));
}

std::u16string GuidToU16(const GUID& g, bool braces) {
  const std::string s = GuidToString(g, braces);
  return std::u16string(s.begin(), s.end());
}

namespace {

template <class Char>
std::optional<GUID> Parse(std::basic_string_view<Char> t) {
  if (t.size() == 38) {
    if (t.front() != Char('{') || t.back() != Char('}')) return std::nullopt;
    t = t.substr(1, 36);
  }
  if (t.size() != 36) return std::nullopt;
  auto hex = [](Char c) -> int {
    if (c >= Char('0') && c <= Char('9')) return c - Char('0');
    if (c >= Char('a') && c <= Char('f')) return c - Char('a') + 10;
    if (c >= Char('A') && c <= Char('F')) return c - Char('A') + 10;
    return -1;
  };
  unsigned char b[16];
  int k = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != Char('-')) return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex(t[i]), lo = hex(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[k++] = static_cast<unsigned char>(hi * 16 + lo);
    i += 2;
  }
  return FromBytes(b);
}

}  // namespace

std::optional<GUID> ParseGuid(std::string_view text) { return Parse(text); }
std::optional<GUID> ParseGuid(std::u16string_view text) { return Parse(text); }

}  // namespace lode
