/*
 * Engine strings are length-prefixed UTF-16. Each block holds a 4-byte byte count, then the code
 * units, then a zero unit, and the handle points at the first unit. Free and length step back by
 * the prefix to reach the block, so they accept only pointers from these allocators. The C exports
 * return null on failure; the lode wrappers throw.
 */
#include "lode/bstr.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "lode/large_buffer.h"

namespace {
constexpr size_t kPrefix = sizeof(uint32_t);
}

extern "C" {

LbStr LbAllocStringLen(const char16_t* text, uint32_t len) {
  // Refuses any len whose prefix, units and terminator would exceed UINT32_MAX bytes, so the
  // stored byte count fits.
  if (len > (UINT32_MAX - kPrefix - sizeof(char16_t)) / sizeof(char16_t)) return nullptr;
  const size_t bytes = size_t(len) * sizeof(char16_t);
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(char16_t)));
  if (!block) return nullptr;
  lode::AdviseLargeBuffer(block, kPrefix + bytes);
  const uint32_t byteLen = static_cast<uint32_t>(bytes);
  std::memcpy(block, &byteLen, kPrefix);
  auto* units = reinterpret_cast<char16_t*>(block + kPrefix);
  // A null text gives len zero units.
  if (text)
    std::memcpy(units, text, bytes);
  else
    std::memset(units, 0, bytes);
  units[len] = u'\0';
  return units;
}

LbStr LbAllocString(const char16_t* text) {
  if (!text) return nullptr;
  // Counts up to the first zero unit, unlike LbStringLen, which reads the prefix.
  return LbAllocStringLen(text, static_cast<uint32_t>(std::char_traits<char16_t>::length(text)));
}

void LbFreeString(LbStr s) {
  if (s) std::free(reinterpret_cast<unsigned char*>(s) - kPrefix);
}

uint32_t LbStringLen(const char16_t* s) {
  if (!s) return 0;
  uint32_t byteLen;
  std::memcpy(&byteLen, reinterpret_cast<const unsigned char*>(s) - kPrefix, kPrefix);
  // Byte count halved, for example 10 bytes gives 5 units.
  return byteLen / sizeof(char16_t);
}

}  // extern "C"

namespace lode {

std::u16string_view View(const char16_t* s) {
  // Uses the stored length, so embedded zero units stay in the view.
  return s ? std::u16string_view(s, LbStringLen(s)) : std::u16string_view();
}

std::string ToUtf8(const char16_t* s) { return Utf16ToUtf8(View(s)); }

LbStr AllocLbStr(std::u16string_view text) {
  if (text.size() > UINT32_MAX / 4) throw std::length_error("engine string too long");
  LbStr s = LbAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
  if (!s) throw std::bad_alloc();
  return s;
}

LbStr AllocLbStrUtf8(std::string_view text) { return AllocLbStr(Utf8ToUtf16(text)); }

LbStr AllocLbStrUtf8Lossy(std::string_view text) {
  if (text.size() > UINT32_MAX / 4) throw std::length_error("engine string too long");
  // Room for as many units as bytes, the most the text can need; the prefix takes the
  // length written.
  const size_t room = text.size() * sizeof(char16_t);
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + room + sizeof(char16_t)));
  if (!block) throw std::bad_alloc();
  AdviseLargeBuffer(block, kPrefix + room);
  auto* units = reinterpret_cast<char16_t*>(block + kPrefix);
  // The length is known only after conversion, so the prefix is written afterwards.
  const size_t len = Utf8ToUtf16LossyInto(text, units);
  const auto byteLen = static_cast<uint32_t>(len * sizeof(char16_t));
  std::memcpy(block, &byteLen, kPrefix);
  units[len] = u'\0';
  return units;
}

}  // namespace lode
