// The engine's JSON reader against the JSON library's own parse (exceptions off): for every
// text both read, the same document, member order and number types included; for every
// text the library refuses, a refusal.
#include "core/base/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lode::engine {
namespace {

// The document with its number types spelled out, so that 1 and 1u and 1.0 differ.
std::string Typed(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      std::string s = "{";
      for (const auto& [k, v] : j.items()) s += k + ":" + Typed(v) + ",";
      return s + "}";
    }
    case Json::value_t::array: {
      std::string s = "[";
      for (const auto& v : j) s += Typed(v) + ",";
      return s + "]";
    }
    case Json::value_t::number_integer: return "i" + std::to_string(j.get<int64_t>());
    case Json::value_t::number_unsigned: return "u" + std::to_string(j.get<uint64_t>());
    case Json::value_t::number_float: return "f" + j.dump();
    case Json::value_t::discarded: return "<refused>";
    default: return j.dump();
  }
}

TEST(JsonReader, ReadsWhatTheLibraryReads) {
  const std::vector<std::string> texts = {
      // documents the engine stores
      R"({"Unique":false,"IsRequired":true,"Note":"параметр"})",
      R"({"Count":2,"0":{"Name":"Песок","Num":1,"CodTO":"S","Color":3,"Formula":""},"1":{"Num":2}})",
      R"({"Condition":{"ColName":"au","Typmest":6,"Params":{"minb":0.5,"cutoff":1.2},"Components":["cu","ag"]}})",
      "{\n  \"n\": 2\n}",
      " \t\r\n{}\n ",
      "[]",
      "\xEF\xBB\xBF{\"bom\":1}",
      // scalars and numbers
      "0",
      "-0",
      "1",
      "-1",
      "12345678901234567890",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1.5",
      "-0.0",
      "1e3",
      "1E+3",
      "2.5e-3",
      "1e400",
      "-1e400",
      "1e-400",
      "true",
      "false",
      "null",
      "\"\"",
      // strings
      R"("a\"b\\c\/d\b\f\n\r\t")",
      R"("\u0041\u00e9\u0416\uD83D\uDE00")",
      "\"\xF0\x9F\x98\x80 ok\"",
      // a key given twice
      R"({"a":1,"b":2,"a":3})",
      // refused
      "",
      " ",
      "{",
      "}",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "01",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "--1",
      "tru",
      "nul",
      "True",
      "\"unterminated",
      "\"tab\tinside\"",
      R"("\x")",
      R"("\u12")",
      R"("\uD800")",
      R"("\uDC00")",
      R"("\uD800\u0041")",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xFF\"",
      "{} {}",
      "[1] x",
      "{\"a\":1}/",
      "\xEF\xBB{}",
      "'a'",
      "NaN",
      "Infinity",
  };
  for (const std::string& text : texts) {
    const Json library = Json::parse(text, nullptr, false);
    EXPECT_EQ(Typed(ParseJson(text)), Typed(library)) << text;
  }
}

TEST(JsonReader, RefusesNestingBeyondItsDepth) {
  const std::string fine = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJson(fine).is_array());
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(ParseJson(deep).is_discarded());
  const std::string deepObjects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    return s + "1" + std::string(100000, '}');
  }();
  EXPECT_TRUE(ParseJson(deepObjects).is_discarded());
}

}  // namespace
}  // namespace lode::engine
