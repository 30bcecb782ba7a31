#include "Components/Util/Util.h"

#include <charconv>

#include <iconv.h>
#include <openssl/evp.h>
#include <web/log.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace Util {

namespace {

std::string Trimmed(std::string text) { return Trim(text); }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsLineTerminator(char16_t c) { return c == u'\n' || c == u'\r' || c == u'\u2028' || c == u'\u2029'; }
// Unicode control characters (general category Cc).
bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The member of a JSON object body, or null when there is no such member.
const Json::Value* Member(const std::shared_ptr<Json::Value>& body, const std::string& key) {
  if (!body || !body->isObject()) return nullptr;
  return body->find(key.data(), key.data() + key.size());
}

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
  }
  ~Iconv() { iconv_close(cd_); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

std::string BstrToString(const char16_t* text) { return lode::Utf16ToUtf8(lode::View(text)); }

LbStr StringToBstr(const std::string& text) { return lode::AllocLbStrUtf8(text); }

bool IsWholeText(const std::string& text) { return text.find('\0') == std::string::npos && lode::IsValidUtf8(text); }

std::string BoolToString(bool value) { return value ? "true" : "false"; }

std::string WideToNarrow(const std::string& text) {
  static const std::string kConversionError = "Ошибка преобразования.";
  if (!lode::IsValidUtf8(text)) throw std::invalid_argument("invalid UTF-8 text");
  // Each Windows-1251 character takes at most as many bytes as its UTF-8 form.
  Iconv cd("CP1251", "UTF-8");
  std::string out(text.size(), '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* dst = out.data();
  size_t outLeft = out.size();
  if (iconv(cd.get(), &in, &inLeft, &dst, &outLeft) == static_cast<size_t>(-1)) return kConversionError;
  out.resize(out.size() - outLeft);
  return out;
}

bool CheckENFormat(const std::string& text, int min, int max) {
  const std::string name = Trimmed(text);
  bool ok = !name.empty() && IsAsciiLetter(name[0]);
  if (ok) {
    const long rest = static_cast<long>(name.size()) - 1;
    ok = rest >= min && rest <= max;
    for (size_t i = 1; ok && i < name.size(); ++i) {
      const char c = name[i];
      ok = IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_' || c == '(' || c == ')' || c == '%';
    }
  }
  if (!ok) LOG_ERROR << web::ClientText(name) << " has incorrect EN format";
  return ok;
}

bool CheckRUFormat(const std::string& text, int min, int max) {
  const std::string trimmed = Trimmed(text);
  const std::u16string wide = lode::Utf8ToUtf16(trimmed);
  bool ok = static_cast<long>(wide.size()) >= min && static_cast<long>(wide.size()) <= max;
  for (size_t i = 0; ok && i < wide.size(); ++i) ok = !IsLineTerminator(wide[i]);
  if (!ok) LOG_ERROR << web::ClientText(trimmed) << " has incorrect RU format";
  return ok;
}

bool CheckFilenameFormat(const std::string& text) {
  static constexpr std::u16string_view kForbidden = u"\\/:?\"*><|";
  const std::string trimmed = Trimmed(text);
  const std::u16string wide = lode::Utf8ToUtf16(trimmed);
  for (char16_t c : wide) {
    if (IsControl(c) || kForbidden.find(c) != std::u16string_view::npos) {
      LOG_ERROR << web::ClientText(trimmed) << " has incorrect filename format";
      return false;
    }
  }
  return true;
}

bool IsUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !IsHexDigit(text[i])) return false;
  }
  return true;
}

std::optional<GUID> ParseGUID(const std::string& text) {
  if (!IsUUID(text)) return std::nullopt;
  return lode::ParseGuid(std::string_view(text));
}

std::string GUIDToString(const GUID& guid) { return lode::GuidToString(guid); }

std::string NewGUIDString() {
  try {
    return GUIDToString(lode::NewGuid());
  } catch (const std::exception&) {
    return GUIDToString(lode::kNullGuid);
  }
}

std::optional<int32_t> ItemNumber(const std::string& digits) {
  int32_t num = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), num);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return num;
}

int32_t LayoutCode(const std::string& word) {
  if (word == "byrow") return kByRow;
  if (word == "byobj") return kByObj;
  if (word == "byarray") return kByArray;
  if (word == "byarrayobj") return kByArrayObj;
  return kByCol;
}

bool GetJsonBool(const std::shared_ptr<Json::Value>& body, const std::string& key, bool& ok) {
  const Json::Value* v = Member(body, key);
  if (v && v->isBool()) return v->asBool();
  ok = false;
  return false;
}

double GetJsonDouble(const std::shared_ptr<Json::Value>& body, const std::string& key, bool& ok) {
  const Json::Value* v = Member(body, key);
  if (v && v->isNumeric()) return v->asDouble();
  ok = false;
  return 0.0;
}

int32_t GetJsonInt(const std::shared_ptr<Json::Value>& body, const std::string& key, bool& ok) {
  const Json::Value* v = Member(body, key);
  if (v) {
    switch (v->type()) {
      case Json::intValue:
        if (v->asLargestInt() >= INT32_MIN && v->asLargestInt() <= INT32_MAX)
          return static_cast<int32_t>(v->asLargestInt());
        break;
      case Json::uintValue:
        if (v->asLargestUInt() <= static_cast<Json::LargestUInt>(INT32_MAX))
          return static_cast<int32_t>(v->asLargestUInt());
        break;
      case Json::realValue: {
        const double d = v->asDouble();
        if (std::isfinite(d) && std::trunc(d) == d && d >= INT32_MIN && d <= INT32_MAX) return static_cast<int32_t>(d);
        break;
      }
      default: break;
    }
  }
  ok = false;
  return 0;
}

std::string GetJsonString(const std::shared_ptr<Json::Value>& body, const std::string& key, bool& ok) {
  const Json::Value* v = Member(body, key);
  if (v && v->isString()) return Trimmed(v->asString());
  ok = false;
  return {};
}

std::string GetIdFromPath(const std::string& path, const std::string& prefix) {
  const size_t at = path.find(prefix);
  if (at == std::string::npos) return {};
  return path.substr(at + prefix.size(), 36);
}

Json::Value ErrorJSON(const std::string& status, const std::string& message) {
  Json::Value reply(Json::objectValue);
  reply["status"] = status;
  reply["message"] = message;
  return reply;
}

Json::Value ServerErrorJSON(const std::string& status, std::nullptr_t) {
  return ErrorJSON(status, "ServerErrorJSON: intf is nullptr");
}

std::string StyledJSON(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;  // the reply format clients see: 3-blank indent, " : "
#pragma GCC diagnostic pop
  return writer.write(value);
}

std::string FileMD5(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("Error opening the file");

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5 unavailable");
  char block[1024];
  while (file) {
    file.read(block, sizeof block);
    if (file.gcount() > 0) EVP_DigestUpdate(ctx.get(), block, static_cast<size_t>(file.gcount()));
  }
  if (file.bad()) throw std::runtime_error("Error reading the file");

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return ToHex(digest, length);
}

std::string ToHex(const void* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xF];
  }
  return hex;
}

std::string& Trim(std::string& text, const std::string& set) {
  text.erase(text.find_last_not_of(set) + 1);
  text.erase(0, text.find_first_not_of(set));
  return text;
}

}  // namespace Util
