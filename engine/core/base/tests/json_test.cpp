/*
 * Checks the JSON text output in three ways: FormatJsonFloat on single doubles, WriteJson on one
 * tree in its three styles, and JsonTextWriter driven call by call against WriteJson of the same
 * tree. Replay walks a Json tree and feeds the streaming writer, so the third test runs both paths
 * over varied trees. It also checks that the writer appends to text already in its string, and
 * that it indents a tree value at the depth of the object or array that holds it.
 */
#include "core/base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lode::engine {
namespace {

// The expected texts pin a fixed-point form. There is never an exponent, so 1e20 is written out in
// full, and integral values keep ".0". Trailing zeros are dropped. Values that round to zero at
// ten decimals, such as -4.9e-11, give "0.0" with no sign. At most 15 significant digits are kept,
// so 1234567890123456 gives "...460.0". NaN and infinity give null.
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
  // Streaming c.v names the failing input in the message.
  for (const auto& c : cases) EXPECT_EQ(FormatJsonFloat(c.v), c.text) << c.v;
}

// Keys come out in insertion order, not sorted: Name comes before ID. Empty containers stay "{}"
// and "[]" even in the indented style. Cyrillic bytes pass through unescaped, while quotes and the
// newline are escaped.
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
  // \b, \t, \f and \r use their short escapes, 0x1F is written with upper-case hex, and "/" is
  // left as is.
  EXPECT_EQ(WriteJson(Json("\x1f\b\t\f\r/"), JsonStyle::Spaced), "\"\\u001F\\b\\t\\f\\r/\"");
}

// Writes v through the member-by-member writer: strings, integers and null by their own
// calls, other scalars as tree values.
void Replay(JsonTextWriter& w, const Json& v) {
  if (v.is_object()) {
    w.BeginObject();
    for (const auto& [key, member] : v.items()) {
      w.Key(key);
      Replay(w, member);
    }
    w.EndObject();
  } else if (v.is_array()) {
    w.BeginArray();
    for (const Json& element : v) Replay(w, element);
    w.EndArray();
  } else if (v.is_string()) {
    w.String(v.get_ref<const std::string&>());
  } else if (v.is_number_integer()) {
    w.Integer(v.get<int64_t>());
  } else if (v.is_null()) {
    w.Null();
  } else {
    // Floats and booleans reach this branch, so they go through Value, the call that writes a
    // whole tree.
    w.Value(v);
  }
}

TEST(JsonText, TheWriterWritesTheBytesOfTheTree) {
  const Json cases[] = {
      Json::object(),
      Json::array(),
      Json("Проба \"1\"\n\x01"),
      Json(-42),
      Json(nullptr),
      Json::array({1, Json::array(), Json::object(), nullptr, "x", 2.5, true}),
      Json::parse(R"({"ID": "A", "Group": 2, "Owner": null, "Min": 2.0, "Flag": false,
                      "Items": [{"ID": "B", "Params": {}}, {"ID": "C", "Params": {"xmin": 1.5, "deep": [[], [1]]}}],
                      "Empty": {}, "None": [], "Count": 2})"),
  };
  for (const Json& tree : cases) {
    // The prefix shows that the writer appends after existing text rather than replacing it.
    std::string text = "prefix ";
    JsonTextWriter w(text);
    Replay(w, tree);
    // On failure, the compact form of the tree identifies the case.
    EXPECT_EQ(text, "prefix " + WriteJson(tree)) << WriteJson(tree, JsonStyle::Compact);
    // A tree value inside an open object is indented at its depth.
    std::string nested;
    JsonTextWriter n(nested);
    n.BeginObject();
    n.Key("Head");
    n.Integer(1);
    n.Key("Tree");
    // The same tree goes in once as an object member and once as an array element; the expectation
    // is built as the equal whole tree, so each Value must match WriteJson's indentation at that
    // depth.
    n.Value(tree);
    n.Key("Items");
    n.BeginArray();
    n.Value(tree);
    n.EndArray();
    n.EndObject();
    Json whole = Json::object();
    whole["Head"] = 1;
    whole["Tree"] = tree;
    whole["Items"] = Json::array({tree});
    EXPECT_EQ(nested, WriteJson(whole)) << WriteJson(tree, JsonStyle::Compact);
  }
}

}  // namespace
}  // namespace lode::engine
