// GUIDs as the engine's binary interface lays them out, with their text forms.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

extern "C" {
typedef struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
}

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

namespace lode {

constexpr GUID kNullGuid{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// A random version-4 GUID from the operating system's generator.
GUID NewGuid();

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (36 upper-case characters), or with braces (38).
std::string GuidToString(const GUID& g, bool braces = false);
std::u16string GuidToU16(const GUID& g, bool braces = false);

// Accepts the 36-character form, with or without braces, in any letter case.
std::optional<GUID> ParseGuid(std::string_view text);
std::optional<GUID> ParseGuid(std::u16string_view text);

// Builds a GUID at compile time from its 36-character text (for interface identifiers).
consteval GUID MakeGuid(const char (&t)[37]) {
  auto hex = [](char c) -> uint32_t {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw "invalid GUID text";
  };
  auto num = [&](int from, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v * 16 + hex(t[from + i]);
    return v;
  };
  if (t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') throw "invalid GUID text";
  GUID g{num(0, 8), static_cast<uint16_t>(num(9, 4)), static_cast<uint16_t>(num(14, 4)), {}};
  g.Data4[0] = static_cast<uint8_t>(num(19, 2));
  g.Data4[1] = static_cast<uint8_t>(num(21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(num(24 + 2 * i, 2));
  return g;
}

struct GuidHash {
  size_t operator()(const GUID& g) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, &g, 8);
    std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
    return std::hash<uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};

}  // namespace lode
