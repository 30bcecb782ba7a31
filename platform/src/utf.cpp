#include "lode/utf.h"

#include <stdexcept>

#include "lode/large_buffer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lode {

namespace {

// Decodes the code point at text[i] and moves i past it. On an invalid sequence it
// answers false and moves i past its maximal subpart (the lead byte and the bytes after it
// that may still follow it in some valid sequence), so a lossy reader puts one U+FFFD for
// each subpart as the Unicode standard recommends: ED A0 80 (a surrogate) gives three,
// since no valid sequence has A0 after ED.
bool DecodeUtf8(std::string_view text, size_t& i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i++]);
  if (b0 < 0x80) {
    cp = b0;
    return true;
  }
  int extra;
  // The second byte's range rules out overlong forms, surrogates and what lies beyond
  // U+10FFFF; every later byte is a plain continuation byte.
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return false;  // a continuation byte, an overlong two-byte lead, or beyond U+10FFFF
  }
  for (int k = 0; k < extra; ++k, ++i) {
    if (i >= text.size()) return false;
    const auto b = static_cast<unsigned char>(text[i]);
    if (k == 0 ? (b < low || b > high) : (b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  return true;
}

constexpr char32_t kReplacement = 0xFFFD;

// The conversions write into buffers sized once, with ASCII copied unit by unit on a
// short path: engine texts (JSON, names, SQL) are mostly ASCII.

// Writes the units of text from out on (never more units than bytes); the end.
char16_t* DecodeInto(std::string_view text, char16_t* out, bool lossy) {
  char16_t* p = out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    // ASCII sixteen bytes at a time while there are.
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= text.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      if (_mm_movemask_epi8(v) != 0) break;  // a byte of 0x80 or above
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi8(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), _mm_unpackhi_epi8(v, zero));
      i += 16;
      p += 16;
    }
#endif
    if (i >= text.size()) break;
    if (bytes[i] < 0x80) {
      *p++ = bytes[i++];
      continue;
    }
    // Two-byte sequences (Cyrillic, Latin with accents) on a short path as well.
    if (bytes[i] >= 0xC2 && bytes[i] <= 0xDF && i + 1 < text.size() && (bytes[i + 1] & 0xC0) == 0x80) {
      *p++ = static_cast<char16_t>(((bytes[i] & 0x1F) << 6) | (bytes[i + 1] & 0x3F));
      i += 2;
      continue;
    }
    char32_t cp;
    if (!DecodeUtf8(text, i, cp)) {
      if (!lossy) throw std::invalid_argument("invalid UTF-8 text");
      cp = kReplacement;
    }
    if (cp < 0x10000) {
      *p++ = static_cast<char16_t>(cp);
    } else {
      cp -= 0x10000;
      *p++ = static_cast<char16_t>(0xD800 | (cp >> 10));
      *p++ = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    }
  }
  return p;
}

std::u16string DecodeAll(std::string_view text, bool lossy) {
  std::u16string out(text.size(), u'\0');
  out.resize(static_cast<size_t>(DecodeInto(text, out.data(), lossy) - out.data()));
  return out;
}

#if defined(__SSE2__)
// Whether the eight units at p are all ASCII.
bool EightAscii(const char16_t* p, __m128i& v) {
  v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i high = _mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFF80)));
  return _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF;
}
#endif

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The UTF-8 bytes of text; throws for an unpaired surrogate unless lossy (3 bytes, U+FFFD).
size_t EncodedSize(std::u16string_view text, bool lossy) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
#if defined(__SSE2__)
    __m128i v;
    while (i + 8 <= text.size() && EightAscii(text.data() + i, v)) {
      n += 8;
      i += 8;
    }
    if (i >= text.size()) break;
#endif
    const char16_t c = text[i];
    if (c < 0x80) {
      n += 1;
    } else if (c < 0x800) {
      n += 2;
    } else if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      n += 4;
      ++i;
    } else {
      if (!lossy && (IsHighSurrogate(c) || IsLowSurrogate(c))) throw std::invalid_argument("unpaired UTF-16 surrogate");
      n += 3;
    }
  }
  return n;
}

void EncodeAll(std::string& out, std::u16string_view text, bool lossy) {
  const size_t start = out.size();
  const size_t size = start + EncodedSize(text, lossy);
  if (size > out.capacity()) ReserveLarge(out, size);
  out.resize(size);
  char* p = out.data() + start;
  for (size_t i = 0; i < text.size(); ++i) {
    // ASCII eight units at a time while there are.
#if defined(__SSE2__)
    __m128i v;
    while (i + 8 <= text.size() && EightAscii(text.data() + i, v)) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
      i += 8;
      p += 8;
    }
    if (i >= text.size()) break;
#endif
    char32_t cp = text[i];
    if (cp < 0x80) {
      *p++ = static_cast<char>(cp);
      continue;
    }
    if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;  // EncodedSize has refused it unless lossy
    }
    if (cp < 0x800) {
      *p++ = static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
      *p++ = static_cast<char>(0xE0 | (cp >> 12));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
      *p++ = static_cast<char>(0xF0 | (cp >> 18));
      *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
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

void AppendUtf8(std::string& out, char32_t cp) {
  char buf[4];
  char* p = buf;
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (cp >> 18));
    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  out.append(buf, p);
}

size_t Utf8ToUtf16LossyInto(std::string_view text, char16_t* out) {
  return static_cast<size_t>(DecodeInto(text, out, true) - out);
}

bool IsValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  char32_t cp;
  for (size_t i = 0; i < text.size();) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    if (!DecodeUtf8(text, i, cp)) return false;
  }
  return true;
}

}  // namespace lode
