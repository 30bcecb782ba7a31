// Lookups of configuration keys: a missing key, a null value or a missing parent give the
// fallback; a value of another type is refused with the key's path.
#include <gtest/gtest.h>
#include <json/json.h>
#include <web/app.h>

#include <functional>
#include <sstream>
#include <string>

#include "Components/Util/Config.h"

namespace {

// Every text given to Parse in this file is valid JSON, so the value returned is the document as
// written: an object, an array or a plain value.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::istringstream(text) >> value;
  return value;
}

}  // namespace

// The fourth argument is the path put in front of the key in error messages. These cases never get
// that far: a missing key, an explicit null, or a parent that is not an object (null or an array)
// all give the fallback.
TEST(ConfigLookups, MissingNullOrWrongParentGivesTheFallback) {
  const Json::Value custom = Parse(R"({"on": true, "n": 7, "big": 8589934592, "s": "x", "none": null, "ratio": 1})");
  EXPECT_TRUE(Util::Config::Bool(custom, "on", false, "custom_config"));
  EXPECT_TRUE(Util::Config::Bool(custom, "ratio", false, "custom_config"));  // a number counts as a switch
  EXPECT_EQ(Util::Config::Int(custom, "n", 0, "custom_config"), 7);
  // 8589934592 is 2^33, past any 32-bit int, so Int has to read and return a 64-bit value for this
  // to pass.
  EXPECT_EQ(Util::Config::Int(custom, "big", 0, "custom_config"), 8589934592);
  EXPECT_EQ(Util::Config::String(custom, "s", "", "custom_config"), "x");
  // "missing" is absent and "none" is an explicit null. Each kind of lookup treats both the same
  // way.
  for (const char* key : {"missing", "none"}) {
    EXPECT_FALSE(Util::Config::Bool(custom, key, false, "custom_config")) << key;
    EXPECT_EQ(Util::Config::Int(custom, key, 10, "custom_config"), 10) << key;
    EXPECT_EQ(Util::Config::String(custom, key, "sessions/", "custom_config"), "sessions/") << key;
  }
  // The parent itself is null here, then an array. Neither is an object, so the key cannot be
  // looked up and the fallback of 3 comes back instead of an error.
  EXPECT_EQ(Util::Config::Int(Json::Value(), "n", 3, "custom_config"), 3);
  EXPECT_EQ(Util::Config::Int(Parse("[1]"), "n", 3, "custom_config"), 3);
}

// The message quotes the path, then names the type wanted. Bool accepts a number, but Int refuses
// 1.5, because a number that is not whole is not an integer. With an empty path the quoted key
// stands alone.
TEST(ConfigLookups, AValueOfAnotherTypeIsRefusedWithItsPath) {
  const Json::Value custom = Parse(R"({"ttl": "ten", "on": "yes", "dir": 5, "half": 1.5})");
  struct Case {
    std::function<void()> lookup;
    std::string message;
  };
  const Case cases[] = {
      {[&] { Util::Config::Int(custom, "ttl", 0, "custom_config"); },
       "\"custom_config/ttl\" in the configuration must be an integer"},
      {[&] { Util::Config::Int(custom, "half", 0, "custom_config"); },
       "\"custom_config/half\" in the configuration must be an integer"},
      {[&] { Util::Config::Bool(custom, "on", false, "custom_config/logger"); },
       "\"custom_config/logger/on\" in the configuration must be a Boolean"},
      {[&] { Util::Config::String(custom, "dir", "", ""); }, "\"dir\" in the configuration must be a text"},
  };
  // A lookup that returns without throwing is itself a failure. ADD_FAILURE reports which expected
  // message never came.
  for (const Case& c : cases) {
    try {
      c.lookup();
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const web::ConfigError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// Settings whose type start-up has checked already: anything but an integer gives the fallback.
TEST(ConfigLookups, IntSettingNeverThrows) {
  // IntSetting takes the parent's name and the key. It never throws: the string "5" is not
  // converted, and a null "custom_config" parent counts as missing.
  const Json::Value config = Parse(R"({"app": {"max_connections": -1, "odd": "5"}, "custom_config": null})");
  EXPECT_EQ(Util::Config::IntSetting(config, "app", "max_connections", 0), -1);
  EXPECT_EQ(Util::Config::IntSetting(config, "app", "odd", 0), 0);
  EXPECT_EQ(Util::Config::IntSetting(config, "app", "missing", 500), 500);
  EXPECT_EQ(Util::Config::IntSetting(config, "custom_config", "session_ttl", 10), 10);
  EXPECT_EQ(Util::Config::IntSetting(Json::Value(), "app", "max_connections", 0), 0);
}

// Sizes as bytes or with a unit; anything else, zero included, is refused with its path.
TEST(ConfigLookups, SizesTakeBytesOrAUnit) {
  // Units are K, M, G and T in upper case only, powers of 1024, with no space and no fraction.
  // "1234567890123G" is about 1.3e21 bytes, past the 64-bit range, so it is refused.
  const struct {
    const char* json;
    uint64_t bytes;  // 0: refused
  } cases[] = {
      {"1048576", 1048576},
      {R"("1024")", 1024},
      {R"("64K")", 64 * 1024},
      {R"("1M")", 1024 * 1024},
      {R"("2G")", 2ull << 30},
      {R"("1T")", 1ull << 40},
      {"0", 0},
      {R"("0M")", 0},
      {"-5", 0},
      {R"("")", 0},
      {R"("1.5G")", 0},
      {R"("1g")", 0},
      {R"("G")", 0},
      {R"("1 M")", 0},
      {"1.5", 0},
      {R"("1234567890123G")", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Each case becomes the value of "quota" inside one object, e.g. {"quota": "64K"}.
    const Json::Value custom = Parse(std::string(R"({"quota": )") + c.json + "}");
    if (c.bytes == 0) {
      EXPECT_THROW(Util::Config::Size(custom, "quota", 1, "custom_config"), web::ConfigError);
    } else {
      EXPECT_EQ(Util::Config::Size(custom, "quota", 1, "custom_config"), c.bytes);
    }
  }
  // An absent key returns the fallback of 7 as it stands, even though a configured 0 would be
  // refused.
  EXPECT_EQ(Util::Config::Size(Parse("{}"), "quota", 7, "custom_config"), 7u);
}
