#include "lode/guid.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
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

namespace {

// Random bytes come from the operating system in blocks, one system call for many GUIDs
// (a table load makes one per list item). A forked child must not hand out what its
// parent still holds, so a fork makes every thread's block stale.
constexpr size_t kRandomBlock = 512;
std::atomic<uint64_t> g_forks{0};

struct RandomBlock {
  unsigned char bytes[kRandomBlock];
  size_t used = kRandomBlock;
  uint64_t forks = 0;
};
thread_local RandomBlock t_random;

void FillRandom(unsigned char* bytes, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = getrandom(bytes + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<size_t>(n);
  }
}

void TakeRandom(unsigned char (&b)[16]) {
  static std::once_flag atFork;
  std::call_once(atFork, [] { pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); }); });
  RandomBlock& block = t_random;
  const uint64_t forks = g_forks.load(std::memory_order_relaxed);
  if (block.used + sizeof b > kRandomBlock || block.forks != forks) {
    FillRandom(block.bytes, kRandomBlock);
    block.used = 0;
    block.forks = forks;
  }
  std::memcpy(b, block.bytes + block.used, sizeof b);
  std::memset(block.bytes + block.used, 0, sizeof b);  // handed out, not kept
  block.used += sizeof b;
}

}  // namespace

GUID NewGuid() {
  unsigned char b[16];
  TakeRandom(b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return FromBytes(b);
}

std::string GuidToString(const GUID& g, bool braces) {
  // By hand into one buffer: every table row and JSON object writes several.
  static constexpr char kHex[] = "0123456789ABCDEF";
  char buf[38];
  char* p = buf;
  if (braces) *p++ = '{';
  auto put = [&](uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *p++ = kHex[(value >> shift) & 0xF];
  };
  put(g.Data1, 8);
  *p++ = '-';
  put(g.Data2, 4);
  *p++ = '-';
  put(g.Data3, 4);
  *p++ = '-';
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  *p++ = '-';
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  if (braces) *p++ = '}';
  return std::string(buf, p);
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
