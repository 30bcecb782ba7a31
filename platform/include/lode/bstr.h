// Engine strings: length-prefixed UTF-16 strings that cross the engine's binary interface.
//
// Layout: [uint32 byte length][UTF-16 code units...][u'\0']; an LbStr points at the first
// code unit. A null pointer is the empty string. Embedded NULs are allowed: the length
// comes from the prefix. The engine and its hosts allocate and free with the same C heap,
// so a string allocated on one side is freed on the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lode/utf.h"  // engine strings are UTF-16 text: their conversions come with them

extern "C" {
typedef char16_t* LbStr;

// Copies len code units from text (or zero-fills them when text is null).
LbStr LbAllocStringLen(const char16_t* text, uint32_t len);
// Copies a zero-terminated text; null gives null.
LbStr LbAllocString(const char16_t* text);
void LbFreeString(LbStr s);
// Length in code units; null gives 0.
uint32_t LbStringLen(const char16_t* s);
}

namespace lode {

// The code units of an engine string (empty for null).
std::u16string_view View(const char16_t* s);
std::string ToUtf8(const char16_t* s);

LbStr AllocLbStr(std::u16string_view text);
LbStr AllocLbStrUtf8(std::string_view text);
// The engine string of UTF-8 text, each invalid sequence as U+FFFD, decoded straight into
// the new string (long texts such as JSON skip a UTF-16 copy of their own).
LbStr AllocLbStrUtf8Lossy(std::string_view text);

// Owns one engine string. out() frees the held value and hands out the slot for a
// callee's [out] parameter, so a reused holder never leaks.
class BStr {
 public:
  BStr() = default;
  explicit BStr(std::u16string_view text) : s_(AllocLbStr(text)) {}
  static BStr FromUtf8(std::string_view text) { return Adopt(AllocLbStrUtf8(text)); }
  static BStr Adopt(LbStr s) {
    BStr b;
    b.s_ = s;
    return b;
  }
  BStr(const BStr&) = delete;
  BStr& operator=(const BStr&) = delete;
  BStr(BStr&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  BStr& operator=(BStr&& o) noexcept {
    if (this != &o) {
      LbFreeString(s_);
      s_ = o.s_;
      o.s_ = nullptr;
    }
    return *this;
  }
  ~BStr() { LbFreeString(s_); }

  LbStr* out() {
    LbFreeString(s_);
    s_ = nullptr;
    return &s_;
  }
  LbStr get() const { return s_; }
  LbStr release() {
    LbStr s = s_;
    s_ = nullptr;
    return s;
  }
  std::u16string_view view() const { return View(s_); }
  std::u16string str() const { return std::u16string(view()); }
  std::string utf8() const { return ToUtf8(s_); }
  bool empty() const { return LbStringLen(s_) == 0; }

 private:
  LbStr s_ = nullptr;
};

}  // namespace lode
