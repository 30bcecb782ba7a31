#include "core/base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lode::engine {
namespace {

TEST(JsonText, FloatPattern) {
  const struct {
    double v;
    const char* text;
  } cases[] = {{1.5, "1.5"},
               {2.0, "2.0"},
               {1e-11, "0.0"},
               {-9999999.9, "-9999999.9"},
               {-9999999.0, "-9999999.0"},
               {0.1 + 0.2, "0.3"},
               {1234567.123456789, "1234567.12345679"},
               {123.456, "123.456"},
               {0.12345678901234, "0.123456789"},
               {-0.0, "0.0"},
               {-1e-11, "0.0"},
               {-4.9e-11, "0.0"},
               {-1e-10, "-0.0000000001"},
               {1e20, "100000000000000000000.0"},
               {0.5, "0.5"},
               {-12.25, "-12.25"},
               {45292.5, "45292.5"},
               {123456789012345.0, "123456789012345.0"},
               {1234567890123456.0, "1234567890123460.0"},
               {0.0000000001, "0.0000000001"},
               {1.25e15, "1250000000000000.0"},
               {std::nan(""), "null"},
               {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) EXPECT_EQ(FormatJsonFloat(c.v), c.text) << c.v;
}

TEST(JsonText, KeepsOrderIndentsByTwoAndWritesUtf8) {
  Json j = Json::object();
  j["Name"] = "Проба \"1\"\n";
  j["ID"] = "A";
  j["Group"] = 2;
  j["Min"] = 2.0;
  j["Owner"] = nullptr;
  j["Items"] = Json::array({1, Json::object({{"x", true}})});
  j["Empty"] = Json::object();
  j["None"] = Json::array();
  EXPECT_EQ(WriteJson(j),
            "{\n"
            "  \"Name\": \"Проба \\\"1\\\"\\n\",\n"
            "  \"ID\": \"A\",\n"
            "  \"Group\": 2,\n"
            "  \"Min\": 2.0,\n"
            "  \"Owner\": null,\n"
            "  \"Items\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": true\n"
            "    }\n"
            "  ],\n"
            "  \"Empty\": {},\n"
            "  \"None\": []\n"
            "}");
  EXPECT_EQ(WriteJson(j, JsonStyle::Compact),
            "{\"Name\":\"Проба \\\"1\\\"\\n\",\"ID\":\"A\",\"Group\":2,\"Min\":2.0,\"Owner\":null,"
            "\"Items\":[1,{\"x\":true}],\"Empty\":{},\"None\":[]}");
  EXPECT_EQ(WriteJson(Json("\x01")), "\"\\u0001\"");
  EXPECT_EQ(WriteJson(j, JsonStyle::Spaced),
            "{ \"Name\" : \"Проба \\\"1\\\"\\n\", \"ID\" : \"A\", \"Group\" : 2, \"Min\" : 2.0, \"Owner\" : null, "
            "\"Items\" : [1, { \"x\" : true }], \"Empty\" : {}, \"None\" : [] }");
  EXPECT_EQ(WriteJson(Json("\x1f\b\t\f\r/"), JsonStyle::Spaced), "\"\\u001F\\b\\t\\f\\r/\"");
}

}  // namespace
}  // namespace lode::engine
