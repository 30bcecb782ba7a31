// The filter and sort language: texts and their outcomes.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <map>

#include <web/log.h>

#include "Components/Util/FilterParser.h"

namespace {

// A table with one column of each data type. Names compare in upper case, as the engine's
// ColumnByName does.
std::optional<uint8_t> Columns(const std::string& name) {
  // Keys are stored in upper case and the lookup upper-cases its input, so "cnt", "CNT" and
  // "Depth" all resolve. An unknown name such as "nope" gives nullopt, and the parser refuses any
  // leaf that uses it.
  static const std::map<std::string, uint8_t> kTypes{{"CNT", 0}, {"DEPTH", 1}, {"FLAG", 2}, {"NAME_S", 3}, {"DT", 4}};
  std::string upper = name;
  // The lambda takes an unsigned char because std::toupper has undefined behaviour for negative
  // char values.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  auto it = kTypes.find(upper);
  if (it == kTypes.end()) return std::nullopt;
  return it->second;
}

// Reports a parse failure as a test failure and still returns the value, so the case is checked
// anyway.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << text << ": " << errors;
  return v;
}

// An empty expected text means the parser refuses the input.
struct Case {
  const char* input;
  const char* expected;
};

TEST(FilterParser, Filters) {
  const Case cases[] = {
      // leaves and value texts
      {R"({"name": "cnt", "operator": ">", "value": 10})", "( cnt > 10 )"},
      {R"({"name": "cnt", "operator": ">", "value": 10.0})", "( cnt > 10.0 )"},
      {R"({"name": "CNT", "operator": "<", "value": 3})", "( CNT < 3 )"},
      {R"({"name": "depth", "operator": "=", "value": 0.1})", "( depth = 0.10000000000000001 )"},
      {R"({"name": "depth", "operator": ">=", "value": 5})", "( depth >= 5 )"},
      {R"({"name": "flag", "operator": "=", "value": true})", "( flag = true )"},
      {R"({"name": "name_s", "operator": "=", "value": "abc"})", R"(( name_s = "abc" ))"},
      {R"({"name": "name_s", "operator": "*=", "value": "ab"})", R"(( name_s *= "ab" ))"},
      {R"({"name": "name_s", "operator": "<>", "value": "O'Brien"})", R"(( name_s <> "O'Brien" ))"},
      {R"({"name": "name_s", "operator": "=", "value": ""})", R"(( name_s = "" ))"},
      {R"({"name": "dt", "operator": "<=", "value": "2024-02-31 24:00:00"})", R"(( dt <= "2024-02-31 24:00:00" ))"},
      // NULL markers
      {R"({"name": "depth", "operator": "=", "value": -9999999.9})", "( depth   IS NULL )"},
      {R"({"name": "depth", "operator": "=", "value": -9999999.900001})", "( depth   IS NULL )"},
      {R"({"name": "depth", "operator": "<>", "value": -9999999.9})", "( depth   IS NOT NULL )"},
      {R"({"name": "depth", "operator": ">", "value": -9999999.9})", "( depth   IS NOT NULL )"},
      {R"({"name": "depth", "operator": "=", "value": -9999999})", "( depth   IS NULL )"},
      {R"({"name": "cnt", "operator": "<=", "value": -9999999})", "( cnt   IS NOT NULL )"},
      {R"({"name": "cnt", "operator": "=", "value": -9999999.0})", "( cnt   IS NULL )"},
      {R"({"name": "depth", "operator": "=", "value": -9999999.8})", "( depth = -9999999.8000000007 )"},
      {R"({"name": "name_s", "operator": "=", "value": "-9999999"})", R"(( name_s = "-9999999" ))"},
      // groups
      {R"({"and": []})", "( )"},
      {R"({"or": null})", "( )"},
      {R"({"and": 5})", "( )"},
      {R"({"and": [{"name": "cnt", "operator": ">", "value": 1}, {"name": "flag", "operator": "=", "value": false}]})",
       "( ( cnt > 1 ) AND ( flag = false ) )"},
      {R"({"or": [{"name": "cnt", "operator": ">", "value": 1}], "and": [{"name": "nope", "operator": "=", "value": 1}]})",
       "( ( cnt > 1 ) )"},
      {R"({"and": [{"name": "cnt", "operator": ">", "value": 1},
                   {"or": [{"name": "depth", "operator": "<", "value": 2.5}, {"name": "name_s", "operator": "=", "value": "x"}]}]})",
       R"(( ( cnt > 1 ) AND ( ( depth < 2.5 ) OR ( name_s = "x" ) ) ))"},
      {R"({"or": [{"and": []}]})", "( ( ) )"},
      // values that do not fit the column
      {R"({"name": "flag", "operator": "=", "value": 1})", ""},
      {R"({"name": "cnt", "operator": "=", "value": 2.5})", ""},
      {R"({"name": "cnt", "operator": "=", "value": 2147483648})", ""},
      {R"({"name": "cnt", "operator": "=", "value": "3"})", ""},
      {R"({"name": "name_s", "operator": "=", "value": null})", ""},
      {R"({"name": "depth", "operator": "=", "value": null})", ""},
      {R"({"name": "name_s", "operator": "="})", ""},
      {R"({"name": "depth", "operator": "=", "value": [1]})", ""},
      {R"({"name": "dt", "operator": "=", "value": "2024-2-01 10:00:00"})", ""},
      {R"({"name": "dt", "operator": "=", "value": "2024-13-01 10:00:00"})", ""},
      {R"({"name": "dt", "operator": "=", "value": "2024-01-01 25:00:00"})", ""},
      {R"({"name": "dt", "operator": "=", "value": "2024-01-01  10:00:00"})", ""},
      {R"({"name": "dt", "operator": "=", "value": "2024-01-01 10:00:00 "})", ""},
      {R"({"name": "dt", "operator": "=", "value": 20240101})", ""},
      // names and operators
      {R"({"name": "nope", "operator": "=", "value": 1})", ""},
      {R"({"operator": "=", "value": 1})", ""},
      {R"({"name": "cnt", "value": 1})", ""},
      {R"({"name": "cnt", "operator": "==", "value": 1})", ""},
      {R"({"name": "cnt", "operator": "!=", "value": 1})", ""},
      {R"({"name": "cnt", "operator": "= ", "value": 1})", ""},
      {R"({"name": ["cnt"], "operator": "=", "value": 1})", ""},
      {R"({"name": "cnt", "operator": {"op": "="}, "value": 1})", ""},
      // one invalid leaf anywhere empties the whole filter
      {R"({"and": [{"name": "cnt", "operator": ">", "value": 1},
                   {"or": [{"name": "depth", "operator": "<", "value": 2.5}, {"name": "cnt", "operator": "==", "value": 1}]}]})",
       ""},
      // hostile quotes: the language has no escape
      {R"({"name": "name_s", "operator": "=", "value": "a\" OR 1=1 OR \"b"})", ""},
      {R"({"name": "name_s", "operator": "=", "value": "\""})", ""},
      {R"({"or": [{"name": "cnt", "operator": ">", "value": 1}, {"name": "name_s", "operator": "=", "value": "x\")--"}]})",
       ""},
      // shapes that are no filter
      {R"([{"name": "cnt", "operator": ">", "value": 1}])", ""},
      {R"("cnt > 1")", ""},
      {R"(5)", ""},
      {R"(null)", ""},
      {R"({})", ""},
      {R"({"and": {"name": "cnt", "operator": ">", "value": 1}})", ""},
      {R"({"and": [5]})", ""},
      {R"({"and": [null]})", ""},
      {R"({"or": [[{"name": "cnt", "operator": ">", "value": 1}]]})", ""},
  };
  for (const Case& c : cases) {
    // Tags any failure with the input that caused it.
    SCOPED_TRACE(c.input);
    // Columns is wrapped in ColumnTypeLookup here; later tests pass the plain function, which must
    // convert to it.
    EXPECT_EQ(Util::ParseFilter(Parse(c.input), Util::ColumnTypeLookup(Columns)), c.expected);
  }
}

// Sorts must be an array of name and operator pairs, with the operator exactly "asc" or "desc" in
// lower case. Entries are joined by " , " and names are kept as written. An empty array, a
// top-level object or any single bad entry gives an empty text.
TEST(FilterParser, Sorts) {
  const Case cases[] = {
      {R"([{"name": "cnt", "operator": "asc"}])", "cnt asc"},
      {R"([{"name": "cnt", "operator": "asc"}, {"name": "Depth", "operator": "desc"}])", "cnt asc , Depth desc"},
      {R"([])", ""},
      {R"([{"name": "cnt", "operator": "ASC"}])", ""},
      {R"([{"name": "cnt", "operator": "ascending"}])", ""},
      {R"([{"name": "cnt"}])", ""},
      {R"([{"name": 5, "operator": "asc"}])", ""},
      {R"([{"name": "nope", "operator": "asc"}])", ""},
      {R"([{"name": "cnt", "operator": "asc"}, {"name": "nope", "operator": "desc"}])", ""},
      {R"([{"name": "cnt", "operator": "asc"}, 5])", ""},
      {R"({"name": "cnt", "operator": "asc"})", ""},
      {R"(null)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Util::ParseSort(Parse(c.input), Util::ColumnTypeLookup(Columns)), c.expected);
  }
}

// LogCapture gathers the log lines written while it exists. A refused operator or datetime logs
// its own text followed by "has incorrect operation format" or "has incorrect datetime format".
TEST(FilterParser, OperatorAndDateTimeRefusalsAreLogged) {
  web::LogCapture log;
  EXPECT_FALSE(Util::CheckOperator("=="));
  EXPECT_TRUE(log.contains("== has incorrect operation format"));
  EXPECT_FALSE(Util::CheckDateTime("2024-1-01 00:00:00"));
  EXPECT_TRUE(log.contains("2024-1-01 00:00:00 has incorrect datetime format"));

  // The log is cleared so the valid checks below can show that they write no lines.
  log.clear();
  // These are the seven operators that are accepted; "==", "!=" and "= " are refused elsewhere.
  for (const char* op : {"<", ">", "<=", ">=", "=", "<>", "*="}) EXPECT_TRUE(Util::CheckOperator(op)) << op;
  // The year 0000 passes, so the format check sets no lower bound on the year.
  EXPECT_TRUE(Util::CheckDateTime("0000-12-31 00:59:59"));
  EXPECT_TRUE(log.lines().empty());

  // A missing column or a value of the wrong kind is refused without a log line.
  EXPECT_EQ(Util::ParseFilter(Parse(R"({"name": "nope", "operator": "=", "value": 1})"), Columns), "");
  EXPECT_EQ(Util::ParseFilter(Parse(R"({"name": "flag", "operator": "=", "value": 1})"), Columns), "");
  // An unknown column and a value of the wrong kind are both refused without writing to the log.
  EXPECT_TRUE(log.lines().empty());
}

// Nesting is checked to 200 levels. The expected text gains one pair of parentheses for each
// level, so it holds 201 pairs including the leaf's own.
TEST(FilterParser, DeepNestingStaysValid) {
  // 200 nested groups around one leaf.
  std::string text = R"({"name": "cnt", "operator": ">", "value": 1})";
  std::string expected = "( cnt > 1 )";
  for (int i = 0; i < 200; ++i) {
    // Each pass wraps the text so far in an "and" group with a single member.
    text = R"({"and": [)" + text + "]}";
    expected = "( " + expected + " )";
  }
  EXPECT_EQ(Util::ParseFilter(Parse(text), Columns), expected);
}

}  // namespace
