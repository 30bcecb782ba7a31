#include "lode/utf.h"

#include <stdexcept>

namespace lode {

namespace {

// Decodes the code point at text[i] and moves i past it. On an invalid sequence it
// answers false and moves i past the lead byte and the continuation bytes that follow it
// (no more than the lead announces), so a lossy reader puts one U+FFFD there.
bool DecodeUtf8(std::string_view text, size_t& i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i++]);
  if (b0 < 0x80) {
    cp = b0;
    return true;
  }
  int extra;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;  // a continuation byte, an overlong two-byte lead, or beyond U+10FFFF
  }
  int k = 0;
  for (; k < extra && i < text.size(); ++k, ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  return k == extra && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 | (cp >> 10));
    out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
  }
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

std::u16string DecodeAll(std::string_view text, bool lossy) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    if (!DecodeUtf8(text, i, cp)) {
      if (!lossy) throw std::invalid_argument("invalid UTF-8 text");
      cp = kReplacement;
    }
    AppendUtf16(out, cp);
  }
  return out;
}

void EncodeAll(std::string& out, std::u16string_view text, bool lossy) {
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      } else if (lossy) {
        cp = kReplacement;
      } else {
        throw std::invalid_argument("unpaired UTF-16 surrogate");
      }
    }
    AppendUtf8(out, cp);
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) { return DecodeAll(text, false); }

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  EncodeAll(out, text, false);
  return out;
}

std::u16string Utf8ToUtf16Lossy(std::string_view text) { return DecodeAll(text, true); }

std::string Utf16ToUtf8Lossy(std::u16string_view text) {
  std::string out;
  EncodeAll(out, text, true);
  return out;
}

void AppendUtf8Lossy(std::string& out, std::u16string_view text) { EncodeAll(out, text, true); }

bool IsValidUtf8(std::string_view text) {
  char32_t cp;
  for (size_t i = 0; i < text.size();)
    if (!DecodeUtf8(text, i, cp)) return false;
  return true;
}

}  // namespace lode
