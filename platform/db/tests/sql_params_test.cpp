// The ":name" parser on the kinds of text the engine sends: literals, identifiers,
// dollar-quoted bodies, comments and casts.
#include <gtest/gtest.h>

#include <cctype>

#include "lode/db/sql_params.h"

namespace lode::db {
namespace {

// One text the engine might send, the parameter names the parser must report for it, and the text
// it must turn into with PostgreSQL's numbered placeholders.
struct ParseCase {
  const char* what;
  const char* sql;
  // Each distinct name once, in order of first appearance and spelled as it first appears; the
  // "repeated name in any case" case expects {"Id", "v"} for ":Id", ":v", ":ID".
  std::vector<std::string> names;
  const char* dollar;  // the PostgreSQL rewrite
};

// GoogleTest calls this to print a case in failure messages, so a failing case shows its SQL
// instead of the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.sql; }

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, FindsOnlyRealParameters) {
  const ParseCase& c = GetParam();
  // Each case is checked three ways: the names found, the "$n" rewrite, and that the parsed text
  // is kept exactly as given.
  ParsedSql p = ParseNamedParams(c.sql);
  EXPECT_EQ(p.names, c.names) << c.what;
  EXPECT_EQ(p.Rewrite(ParamStyle::Dollar), c.dollar) << c.what;
  EXPECT_EQ(p.text, c.sql);
}

// Most cases put a ":no" that must be skipped beside a ":yes" that must be found, so a parser that
// skips too much fails as surely as one that skips too little.
const ParseCase kCases[] = {
    {"plain", "SELECT * FROM t WHERE a = :a AND b=:b", {"a", "b"}, "SELECT * FROM t WHERE a = $1 AND b=$2"},
    {"none", "SELECT 1", {}, "SELECT 1"},
    {"repeated name in any case shares a number",
     "UPDATE t SET x=:Id WHERE y=:v OR z=:ID",
     {"Id", "v"},
     "UPDATE t SET x=$1 WHERE y=$2 OR z=$1"},
    {"string literal", "SELECT 'a:b', ':c' || :d", {"d"}, "SELECT 'a:b', ':c' || $1"},
    {"doubled quote inside a literal", "SELECT 'it''s :no', :yes", {"yes"}, "SELECT 'it''s :no', $1"},
    {"escape string", "SELECT E'\\' :no', :yes", {"yes"}, "SELECT E'\\' :no', $1"},
    {"backslash in a standard string ends nothing", "SELECT 'a\\', :yes", {"yes"}, "SELECT 'a\\', $1"},
    {"quoted identifier",
     "SELECT \"col:x\", \"a\"\":y\" FROM t WHERE k=:k",
     {"k"},
     "SELECT \"col:x\", \"a\"\":y\" FROM t WHERE k=$1"},
    {"dollar body with casts",
     "CREATE OR REPLACE FUNCTION public.f()   RETURNS trigger   LANGUAGE plpgsql  AS $$BEGIN  IF NEW.c IS NULL "
     "THEN    NEW.c = NOW()::timestamp WITHOUT TIME ZONE; x := :no;  END IF;  RETURN NEW;END;$$;",
     {},
     "CREATE OR REPLACE FUNCTION public.f()   RETURNS trigger   LANGUAGE plpgsql  AS $$BEGIN  IF NEW.c IS NULL "
     "THEN    NEW.c = NOW()::timestamp WITHOUT TIME ZONE; x := :no;  END IF;  RETURN NEW;END;$$;"},
    {"tagged dollar body holding $$",
     "SELECT $fn$ :no $$ :no2 $fn$, :yes",
     {"yes"},
     "SELECT $fn$ :no $$ :no2 $fn$, $1"},
    {"positional marker is no dollar quote", "SELECT $1, :a", {"a"}, "SELECT $1, $1"},
    {"dollar inside an identifier", "SELECT a$b, :x, c$$d", {"x"}, "SELECT a$b, $1, c$$d"},
    {"line comment", "SELECT 1 -- :no\n, :yes", {"yes"}, "SELECT 1 -- :no\n, $1"},
    {"nested block comment", "/* a /* :no */ :no2 */ SELECT :yes", {"yes"}, "/* a /* :no */ :no2 */ SELECT $1"},
    {"casts",
     "SELECT '5C2A'::uuid, lower('T')::regclass, :v::int",
     {"v"},
     "SELECT '5C2A'::uuid, lower('T')::regclass, $1::int"},
    {"colon without a name", "SELECT a[1:2], :x", {"x"}, "SELECT a[1:2], $1"},
    {"name glued to a word", "SELECT x:a", {"a"}, "SELECT x $1"},
    {"unterminated literal swallows the rest", "SELECT ':no", {}, "SELECT ':no"},
    {"unterminated dollar body", "SELECT $$ :no", {}, "SELECT $$ :no"},
    {"names with digits and underscores", "CALL p(:schema_1, :_tbl)", {"schema_1", "_tbl"}, "CALL p($1, $2)"},
};

// Test names may hold only letters, digits and '_', so every other character becomes '_': "name
// glued to a word" becomes "name_glued_to_a_word". The cast keeps isalnum away from negative char
// values. The names stay unique only while every "what" is distinct.
INSTANTIATE_TEST_SUITE_P(Texts, ParseTest, testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.what; *p; ++p)
    name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
  return name;
});

// '?' has no number, so a repeated name gets one '?' per occurrence. OccurrenceOrder gives the
// name index behind each placeholder in text order: a, b, A gives 0, 1, 0, so the value of "a" is
// bound twice. "?n" reuses the number, as "$n" does.
TEST(ParsedSql, OtherPlaceholderStyles) {
  ParsedSql p = ParseNamedParams("a=:a or b=:b or c=:A");
  EXPECT_EQ(p.Rewrite(ParamStyle::Question), "a=? or b=? or c=?");
  EXPECT_EQ(p.OccurrenceOrder(), (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(p.Rewrite(ParamStyle::NumberedQuery), "a=?1 or b=?2 or c=?1");
}

// IndexOf gives a name's position in names, matching letters in either case, and -1 for a name the
// text lacks.
TEST(ParsedSql, IndexOfIgnoresAsciiCase) {
  ParsedSql p = ParseNamedParams("SELECT :GP_ID, :gp_name");
  EXPECT_EQ(p.IndexOf("gp_id"), 0);
  EXPECT_EQ(p.IndexOf("GP_NAME"), 1);
  EXPECT_EQ(p.IndexOf("gp_position"), -1);
}

}  // namespace
}  // namespace lode::db
