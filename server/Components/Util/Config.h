// Lenient typed lookups of the server's configuration keys ("./config.json" is parsed
// once, by web::ReadConfigFile, and shared).
#pragma once

#include <json/value.h>
#include <web/app.h>  // web::ConfigError

#include <cstdint>
#include <string>

namespace Util::Config {

// Lookups in an object: a missing key, a null value or a non-object parent read as the
// fallback; a value of another JSON type throws web::ConfigError naming the key (path is the
// parent's path, for the message, e.g. "custom_config").
bool Bool(const Json::Value& object, const std::string& key, bool fallback, const std::string& path);
int64_t Int(const Json::Value& object, const std::string& key, int64_t fallback, const std::string& path);
std::string String(const Json::Value& object, const std::string& key, const std::string& fallback,
                   const std::string& path);

// A size: a positive integer of bytes, or a text of digits followed by K, M, G or T (1024,
// 1024², ...), at most 12 digits.
uint64_t Size(const Json::Value& object, const std::string& key, uint64_t fallback, const std::string& path);

// The integer root[section][key]; fallback when it is missing or not an integer. For keys
// whose type start-up has already checked.
int64_t IntSetting(const Json::Value& root, const std::string& section, const std::string& key, int64_t fallback);

}  // namespace Util::Config
