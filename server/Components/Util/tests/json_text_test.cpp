// JSON text read and copied as text: the checks against a JSON parser and writer, and the
// members read backwards from a record's end against those read forwards.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "Components/Util/JsonText.h"

namespace {

using Util::JsonText::Member;

std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<Member>& members) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Member& m : members) pairs.emplace_back(m.key, m.value);
  return pairs;
}

std::string Written(const Json::Value& value, bool emitUtf8) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = emitUtf8;
  return Json::writeString(builder, value);
}

Json::Value Parsed(const std::string& text) {
  Json::Value value;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) << text;
  return value;
}

TEST(JsonText, ObjectsAreReadMemberByMemberAndAnythingElseRefused) {
  const struct {
    std::string text;
    bool object;
    std::vector<std::pair<std::string, std::string>> members;
  } cases[] = {
      {"{}", true, {}},
      {" \n{ }\t", true, {}},
      {R"({"a":1,"b":[1,{"c":2}],"d":{"e":[]},"f":"x\"}","g":null})",
       true,
       {{"a", "1"}, {"b", R"([1,{"c":2}])"}, {"d", R"({"e":[]})"}, {"f", R"("x\"}")"}, {"g", "null"}}},
      {"{\n\t\"a\" : -0.5e+3 ,\n\t\"b\\u0041\" : true\n}", true, {{"a", "-0.5e+3"}, {"b\\u0041", "true"}}},
      {R"({"a":1,"a":2})", true, {{"a", "1"}, {"a", "2"}}},
      {"{\"n\":\"\xD0\x9A\xFF\"}", true, {{"n", "\"\xD0\x9A\xFF\""}}},  // bytes that are no UTF-8 are kept
      {"[1]", false, {}},
      {"\"x\"", false, {}},
      {"", false, {}},
      {"{", false, {}},
      {R"({"a":1})x", false, {}},
      {R"({"a":1}{})",
       false,
       {}},
      {R"({"a" 1})", false, {}},
      {R"({a:1})", false, {}},
      {R"({"a":1,})", false, {}},
      {R"({"a":[1,]})", false, {}},
      {R"({"a":01})", false, {}},
      {R"({"a":1.})", false, {}},
      {R"({"a":-})", false, {}},
      {R"({"a":.5})", false, {}},
      {R"({"a":1e})", false, {}},
      {R"({"a":tru})", false, {}},
      {R"({"a":"\x"})", false, {}},
      {R"({"a":"\u12G4"})", false, {}},
      {"{\"a\":\"line\nbreak\"}", false, {}},
      {R"({"a":[1}})", false, {}},
      {R"({"a":{"b":1]})", false, {}},
      {"{\"a\":1 // note\n}", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto members = Util::JsonText::ObjectMembers(c.text, &error);
    ASSERT_EQ(members.has_value(), c.object) << error;
    if (members) {
      EXPECT_EQ(Pairs(*members), c.members);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  const auto members = Util::JsonText::ObjectMembers(R"({"a":1,"a":2})");
  ASSERT_TRUE(members);
  EXPECT_EQ(Util::JsonText::Find(*members, "a"), "2");  // the last one, as a parser keeps it
  EXPECT_FALSE(Util::JsonText::Find(*members, "b"));
}

TEST(JsonText, DepthCountsArraysAndObjectsWithinOneAnother) {
  const struct {
    std::string value;
    size_t depth;
  } cases[] = {
      {"1", 0},
      {R"("[[{")", 0},
      {"[]", 1},
      {"[[],[[]]]", 3},
      {R"({"a":{"b":[1]}})", 3},
      {R"([{"]":"["}])", 2},
      {std::string(64, '[') + std::string(64, ']'), 64},
  };
  for (const auto& c : cases) EXPECT_EQ(Util::JsonText::Depth(c.value), c.depth) << c.value;
}

TEST(JsonText, TextsAreUtf8OnlyWithEveryEscapeRead) {
  const struct {
    std::string value;
    bool utf8;
  } cases[] = {
      {R"([1, true, null, "abc", {"k": ""}])", true},
      {"{\"\xD0\xBA\": [\"\xE2\x9B\x8F \xF0\x9F\x92\x8E\"]}", true},
      {R"("\u00e9 \ud83d\udc8e \" \\ \/ \u0000")", true},
      {"\"\xFF\"", false},
      {"{\"k\xFF\": 1}", false},
      {"\"\xC0\xAF\"", false},  // an overlong form
      {"\"\xED\xA0\x80\"", false},  // a surrogate written out
      {"[\"\xE2\x9B\"]", false},  // cut short
      {R"("\udc00")", false},
      {R"("\ud83d")", false},
      {R"("\ud83dx")", false},
      {R"("\ud83d\u0041")", false},
      {R"(["\\udc00"])", true},  // an escaped backslash, then plain letters
  };
  for (const auto& c : cases) EXPECT_EQ(Util::JsonText::IsUtf8Throughout(c.value), c.utf8) << c.value;
}

// A compactly written record copied as text gives what a parser and the server's writer
// make of it, in either escaping; white space of other writers is dropped.
TEST(JsonText, ACompactCopyIsWhatTheServersWriterMakes) {
  const std::string texts[] = {
      R"({"a":[1,-2.5,1e+30,true,false,null],"b":{"c":"d"},"e":""})",
      "{\"name\":\"\xD0\x9A\xD0\xB2\xD0\xB0\xD1\x80\xD1\x86 \xE2\x82\xAC \xF0\x9F\x92\x8E\",\"q\":\"\\\"\\\\/\"}",
      R"({"ctl":"\u0001\b\f\n\r\t\u001f","del":")"
      "\x7F"
      R"("})",
      R"({"deep":[[[[{"x":[{}]}]]]],"big":18446744073709551615,"neg":-9223372036854775808})",
  };
  for (const std::string& text : texts) {
    const Json::Value value = Parsed(text);
    const std::string stored = Written(value, true);  // as a store writes its records
    for (const bool escape : {true, false}) {
      SCOPED_TRACE(text + (escape ? " escaped" : " as UTF-8"));
      std::string copy;
      Util::JsonText::AppendCompact(copy, stored, escape);
      EXPECT_EQ(copy, Written(value, !escape));
      Json::StreamWriterBuilder styled;  // indented, as other writers leave a record
      styled["emitUTF8"] = true;
      std::string fromStyled;
      Util::JsonText::AppendCompact(fromStyled, Json::writeString(styled, value), escape);
      EXPECT_EQ(fromStyled, Written(value, !escape));
    }
  }
  std::string broken;
  Util::JsonText::AppendCompact(broken, "\"a\xFF\xC3\"", true);
  EXPECT_EQ(broken, "\"a\\ufffd\\ufffd\"");
}

// Read backwards from any point of a record to its end, the plain members found are the
// record's last ones, key and value exactly; all of them once the opening brace is in view.
TEST(JsonText, TrailingMembersAreTheRecordsOwnFromAnyStart) {
  const std::string texts[] = {
      R"({"data":[1,{"a":"}"}],"name":"n \"q\" \\","sid":"S","size":12,"time":1800000000,"user":"u\u00e9"})",
      "{\n\t\"filter\" : \"\\\\\\\"\\\\\",\n\t\"time\" : 1,\n\t\"user\" : \"x:y,{z}\"\n}\n",
      R"({"a":"\\","b":"\"","c":-1.5e-3,"d":true,"e":null})",
      R"({})",
  };
  for (const std::string& text : texts) {
    const auto all = Util::JsonText::ObjectMembers(text);
    ASSERT_TRUE(all) << text;
    std::vector<std::pair<std::string, std::string>> plain;  // the trailing plain members
    for (const Member& m : *all) {
      if (m.value.front() == '[' || m.value.front() == '{')
        plain.clear();
      else
        plain.emplace_back(m.key, m.value);
    }
    const bool allPlain = plain.size() == all->size();
    for (size_t start = 0; start <= text.rfind('}'); ++start) {
      SCOPED_TRACE(text + " from byte " + std::to_string(start));
      const auto tail = Util::JsonText::TrailingScalars(std::string_view(text).substr(start), start == 0);
      ASSERT_TRUE(tail);
      const std::vector<std::pair<std::string, std::string>> found = Pairs(tail->members);
      ASSERT_LE(found.size(), plain.size());
      EXPECT_TRUE(std::equal(found.begin(), found.end(), plain.end() - static_cast<long>(found.size())))
          << (found.empty() ? "" : found.front().first + " = " + found.front().second);
      if (tail->whole) {
        EXPECT_TRUE(allPlain && found == plain);
      }
      if (start == 0) {
        EXPECT_EQ(found, plain);
      }
    }
  }
  for (const std::string broken : {R"({"a":1)", R"({"a":1,})", R"({"a" 1})", R"({"a":01})", R"(["a",1])", "}"})
    EXPECT_FALSE(Util::JsonText::TrailingScalars(broken, true)) << broken;
}

}  // namespace
