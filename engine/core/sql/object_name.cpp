/*
 * Builds generated object names from a prefix, a short readable abbreviation of each of two texts,
 * and a hash tail that tells apart names sharing those abbreviations.
 */
#include "core/sql/object_name.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace lode::engine::sql {
namespace {

// The first n characters of UTF-8 text, never splitting a multi-byte sequence.
std::string_view FirstChars(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return s.substr(0, i);
}

}  // namespace

std::string Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::string MakeObjectName(std::string_view prefix, std::string_view a, std::string_view b) {
  std::string joined(a);
  joined.append(b);
  std::string out(prefix);
  out.append("_").append(FirstChars(a, 3)).append("_").append(FirstChars(b, 3)).append("_");
  // MD5 gives 16 bytes, 32 hex digits, and substr(16, 16) keeps the last 16. For example, prefix
  // "trg", a "Parcel" and b "Area" give "trg_Par_Are_" followed by 16 digits.
  return out + Md5Hex(joined).substr(16, 16);
}

}  // namespace lode::engine::sql
