/*
 * Reads typed values from parsed JSON configuration objects. Each lookup finds the member through
 * Member, returns the fallback when it is absent, then tests the type and throws web::ConfigError
 * through WrongType when the type does not match.
 */
#include "Components/Util/Config.h"

#include <web/app.h>

namespace Util::Config {

namespace {

// The member, or null when it is absent, null, or the parent is no object.
const Json::Value* Member(const Json::Value& object, const std::string& key) {
  if (!object.isObject()) return nullptr;
  const Json::Value* v = object.find(key.data(), key.data() + key.size());
  return v == nullptr || v->isNull() ? nullptr : v;
}

[[noreturn]] void WrongType(const std::string& path, const std::string& key, const char* expected) {
  // The message names the key under its parent's path. For example, path "custom_config" and key
  // "port" give "custom_config/port", while an empty path gives just "port".
  throw web::ConfigError("\"" + (path.empty() ? key : path + "/" + key) + "\" in the configuration must be " +
                         expected);
}

}  // namespace

bool Bool(const Json::Value& object, const std::string& key, bool fallback, const std::string& path) {
  const Json::Value* v = Member(object, key);
  if (v == nullptr) return fallback;
  if (v->isBool()) return v->asBool();
  // Numbers are accepted as Booleans: 0 reads false, and any other value, such as 2, reads true.
  if (v->isNumeric()) return v->asDouble() != 0.0;
  WrongType(path, key, "a Boolean");
}

int64_t Int(const Json::Value& object, const std::string& key, int64_t fallback, const std::string& path) {
  const Json::Value* v = Member(object, key);
  if (v == nullptr) return fallback;
  // Reals without a whole int64 value, such as 2.5, and integer text such as "5" both throw.
  if (v->isInt64()) return v->asInt64();
  WrongType(path, key, "an integer");
}

std::string String(const Json::Value& object, const std::string& key, const std::string& fallback,
                   const std::string& path) {
  const Json::Value* v = Member(object, key);
  if (v == nullptr) return fallback;
  if (v->isString()) return v->asString();
  WrongType(path, key, "a text");
}

uint64_t Size(const Json::Value& object, const std::string& key, uint64_t fallback, const std::string& path) {
  const Json::Value* v = Member(object, key);
  if (v == nullptr) return fallback;
  // A 0 integer skips this branch and fails the isString test, so it throws.
  if (v->isUInt64() && v->asUInt64() > 0) return v->asUInt64();
  if (v->isString()) {
    const std::string text = v->asString();
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    const std::string unit = text.substr(digits);
    // Only the uppercase suffixes are known. For example, "4K" gives shift 10, so 4 << 10 = 4096.
    // "4k" gives -1 and throws.
    const int shift = unit.empty() ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : unit == "T" ? 40 : -1;
    // The digit cap keeps the text passed to stoull short.
    if (digits > 0 && digits <= 12 && shift >= 0) {
      const uint64_t number = std::stoull(text.substr(0, digits));
      if (number > 0) return number << shift;
    }
  }
  WrongType(path, key, "a size above 0 (bytes, or a number followed by K, M, G or T)");
}

int64_t IntSetting(const Json::Value& root, const std::string& section, const std::string& key, int64_t fallback) {
  const Json::Value* parent = Member(root, section);
  const Json::Value* v = parent ? Member(*parent, key) : nullptr;
  // This never throws. A value of the wrong type reads as the fallback.
  return v && v->isInt64() ? v->asInt64() : fallback;
}

}  // namespace Util::Config
