// The formula check over the real PostgreSQL parser: which formulas pass, which are
// refused, and the assembled statements it accepts just before they run.
#include "calculations/formula_guard.h"

#include <gtest/gtest.h>

namespace lode::engine {
namespace {

// Guard() builds one FormulaGuard on first use and hands the same one to every test; the names it
// gets are the only columns a formula may reference. The tests expect the unquoted "ag" to match
// the listed "Ag", while the quoted "\"AU\"" is refused.
const FormulaGuard& Guard() {
  static const FormulaGuard guard({"id", "pid", "sample_number", "col_from", "col_length", "au", "Ag"});
  return guard;
}

// The guard signals acceptance with an empty reason string, so each formula here must yield
// exactly "".
TEST(FormulaGuard, AcceptsExpressionsOverTheTablesColumns) {
  for (const char* formula : {"col_length * 2",
                              "round(au::numeric, 2)",
                              "CASE WHEN au IS NULL THEN 0 ELSE au END",
                              "au / NULLIF(col_length, 0)",
                              "coalesce(au, 0)",
                              "au BETWEEN 1 AND 2",
                              "au NOT BETWEEN 1 AND 2",
                              "au IN (1, 2)",
                              "au NOT IN (1, 2)",
                              "greatest(au, 0)",
                              "least(au, col_from)",
                              "'x' || sample_number",
                              "-au + 1.5e3 % 7 ^ 2",
                              "au != 1 AND NOT (au >= 2 OR au IS NOT TRUE)",
                              "sample_number LIKE 'A%'",
                              "sample_number ILIKE 'a%'",
                              "au IS DISTINCT FROM col_from",
                              "trim(sample_number)",
                              "au::int",
                              "au::double precision",
                              "sample_number::varchar(10)",
                              "pg_catalog.abs(au)",
                              "CASE au WHEN 1 THEN 2 END",
                              "E'a\\'b' || $$c$$",
                              "NULL",
                              "true",
                              "ag * 2",
                              "power(atan2d(au, 1), 2)",
                              "substring(sample_number, 1, 2)"}) {
    // Streaming the formula into the failure message shows which entry of the list failed.
    EXPECT_EQ(Guard().CheckExpression(formula), "") << formula;
  }
}

// The refused inputs include statement separators, subqueries, functions with side effects,
// unlisted or table-qualified columns, quoted identifiers, parameters, aggregates and window
// calls, some casts, operators and qualified calls, and text that does not form one expression,
// the empty string among them.
TEST(FormulaGuard, RefusesEverythingElse) {
  for (const char* formula : {"1; DROP TABLE geoprojects",
                              "(SELECT passwd FROM users)",
                              "pg_sleep(5)",
                              "pg_read_file('/etc/passwd')",
                              "unknown_col + 1",
                              "t.au",
                              "\"Au_ppm\"",
                              "\"AU\"",
                              "current_user",
                              "$1",
                              ":p",
                              "sum(au) OVER ()",
                              "count(*)",
                              "sum(au)",
                              "au::regclass",
                              "au[1]",
                              "ROW(au, 1)",
                              "1 WHERE false",
                              "1 FROM geoprojects",
                              "au, col_length",
                              "au AS x",
                              "EXISTS (SELECT 1)",
                              "au IN (SELECT 1)",
                              "au = ANY ('{1}')",
                              "au COLLATE \"C\"",
                              "au::int[]",
                              "au::varchar(col_length)",
                              "au OPERATOR(pg_catalog.+) 1",
                              "pg_catalog.pg_sleep(1)",
                              "public.abs(au)",
                              "abs(VARIADIC ARRAY[au])",
                              "round(au ORDER BY au)",
                              "au @> col_from",
                              "au BETWEEN SYMMETRIC 1 AND 2",
                              "set_config('a', 'b', false)",
                              "lo_import('/etc/passwd')",
                              "nextval('s')",
                              "now()",
                              "",
                              "1) OR (1",
                              "au IS OF (int)",
                              "au::text::regclass"}) {
    // Any non-empty reason counts as a refusal here; the wording of reasons is checked in
    // ReasonNamesTheRefusedPart.
    EXPECT_NE(Guard().CheckExpression(formula), "") << formula;
  }
}

// CheckFormulaUpdate gets the whole statement, the expected table and the target column. In these
// cases "samples" and "public.samples" match each other in either position, while "geo.samples"
// matches only itself. A second assignment, assigning to a column other than "grade", ONLY, an
// alias, WITH, FROM, RETURNING or a second statement is refused.
TEST(FormulaGuard, AssembledFormulaUpdate) {
  struct Case {
    const char* sql;
    const char* table;
    bool accepted;
  };
  // The one WHERE these cases accept is "grade IS DISTINCT FROM CAST((expr) AS type)", where expr
  // repeats the SET expression. Changing expr from "au * 2" to "au * 3", putting another column on
  // the left, using NOT DISTINCT, dropping the cast, casting to regclass or adding "OR true" each
  // leads to refusal.
  for (const Case& c : {
           Case{"UPDATE samples SET grade=au * col_length", "samples", true},
           Case{"UPDATE samples SET grade=au * col_length", "public.samples", true},
           Case{"UPDATE public.samples SET grade=au", "samples", true},
           Case{"UPDATE geo.samples SET grade=au", "geo.samples", true},
           Case{"UPDATE geo.samples SET grade=au", "samples", false},
           Case{"UPDATE samples SET grade=au WHERE id = 1", "samples", false},
           Case{"UPDATE samples SET grade=au FROM geoprojects", "samples", false},
           Case{"UPDATE samples SET grade=au RETURNING *", "samples", false},
           Case{"UPDATE samples SET grade=au, au = 0", "samples", false},
           Case{"UPDATE samples SET au=au", "samples", false},
           Case{"UPDATE other SET grade=au", "samples", false},
           Case{"UPDATE ONLY samples SET grade=au", "samples", false},
           Case{"UPDATE samples AS s SET grade=au", "samples", false},
           Case{"UPDATE samples SET grade=au; DELETE FROM samples", "samples", false},
           Case{"WITH x AS (SELECT 1) UPDATE samples SET grade=au", "samples", false},
           Case{"UPDATE samples SET grade=(au", "samples", false},
           Case{"UPDATE samples SET grade=pg_sleep(1)", "samples", false},
           // The one condition a refresh adds: the rows whose value would change.
           Case{"UPDATE samples SET grade=au * col_length WHERE grade IS DISTINCT FROM CAST((au * col_length) AS "
                "float8)",
                "samples", true},
           Case{"UPDATE samples SET grade=au WHERE grade IS DISTINCT FROM CAST((au) AS pg_catalog.timestamp)",
                "samples", true},
           Case{"UPDATE samples SET grade=au * 2 WHERE grade IS DISTINCT FROM CAST((au * 3) AS float8)", "samples",
                false},
           Case{"UPDATE samples SET grade=au WHERE au IS DISTINCT FROM CAST((au) AS float8)", "samples", false},
           Case{"UPDATE samples SET grade=au WHERE grade IS NOT DISTINCT FROM CAST((au) AS float8)", "samples", false},
           Case{"UPDATE samples SET grade=au WHERE grade IS DISTINCT FROM au", "samples", false},
           Case{"UPDATE samples SET grade=au WHERE grade IS DISTINCT FROM CAST((au) AS regclass)", "samples", false},
           Case{"UPDATE samples SET grade=au WHERE grade IS DISTINCT FROM CAST((au) AS float8) OR true", "samples",
                false},
       }) {
    // The reason string is turned into a bool so that one expected flag covers both the accepted
    // and the refused cases.
    EXPECT_EQ(Guard().CheckFormulaUpdate(c.sql, c.table, "grade") == "", c.accepted) << c.sql;
  }
}

// CheckListUpdate expects the target column to be set by a searched CASE whose THEN values are
// integer literals matching nums one for one and in order. For example, THEN 1 and THEN 0 pass
// with {1, 0} but fail with {0, 1}, and THEN -5 passes only with {-5}, not with {5} or {0}.
TEST(FormulaGuard, AssembledListUpdate) {
  struct Case {
    const char* sql;
    // The THEN values expected, in the order of the WHEN branches; an extra entry, as in {1, 2}
    // against a single branch, leads to refusal.
    std::vector<int32_t> nums;
    bool accepted;
  };
  for (const Case& c : {
           // Refused shapes include an ELSE branch, a simple "CASE au WHEN", a column or 1.0 after
           // THEN, a subquery in WHEN, and a "--" comment that hides the rest of the CASE.
           Case{"UPDATE samples SET cls=CASE WHEN au > 1 THEN 1  WHEN au <= 1 THEN 0 END", {1, 0}, true},
           Case{"UPDATE samples SET cls=CASE WHEN au > 1 THEN -5 END", {-5}, true},
           Case{"UPDATE samples SET cls=CASE WHEN au > 1 THEN 0 END", {0}, true},
           Case{"UPDATE samples SET cls=CASE WHEN au > 1 THEN -5 END", {5}, false},
           Case{"UPDATE samples SET cls=CASE WHEN au > 1 THEN -5 END", {0}, false},
           Case{"UPDATE samples SET cls=CASE WHEN au > 1 THEN -50 END", {-5}, false},
           Case{"UPDATE samples SET cls=CASE WHEN au > 1 THEN 5 END", {-5}, false},
           Case{"UPDATE samples SET cls=CASE WHEN au > 1 THEN 1.0 END", {1}, false},
           Case{"UPDATE samples SET cls=CASE WHEN au > 1 THEN 1  WHEN au <= 1 THEN 0 END", {0, 1}, false},
           Case{"UPDATE samples SET cls=CASE WHEN au > 1 THEN 1 END", {1, 2}, false},
           Case{"UPDATE samples SET cls=CASE WHEN au > 1 THEN 1 ELSE 3 END", {1}, false},
           Case{"UPDATE samples SET cls=CASE au WHEN 1 THEN 1 END", {1}, false},
           Case{"UPDATE samples SET cls=CASE WHEN au > 1 THEN au END", {1}, false},
           Case{"UPDATE samples SET cls=CASE WHEN au > 1 -- THEN 1 END", {1}, false},
           Case{"UPDATE samples SET cls=CASEEND", {}, false},
           Case{"UPDATE samples SET cls=CASE WHEN (SELECT true) THEN 1 END", {1}, false},
           Case{"UPDATE samples SET cls=CASE WHEN au > 1 THEN 1 END WHERE cls IS DISTINCT FROM CAST((CASE WHEN au > 1 "
                "THEN 1 END) AS int4)",
                {1},
                true},
           Case{"UPDATE samples SET cls=CASE WHEN au > 1 THEN 1 END WHERE cls IS DISTINCT FROM CAST((CASE WHEN au > 2 "
                "THEN 1 END) AS int4)",
                {1},
                false},
       }) {
    // Each statement is checked against table "samples" and target column "cls"; an added WHERE
    // passes only when its CAST repeats the SET's CASE exactly, which is why a CASE with "au > 2"
    // against a SET with "au > 1" is refused.
    EXPECT_EQ(Guard().CheckListUpdate(c.sql, "samples", "cls", c.nums) == "", c.accepted) << c.sql;
  }
}

// Besides refusing, the reason must point at what caused it: the function, the column or the parse
// failure.
TEST(FormulaGuard, ReasonNamesTheRefusedPart) {
  // A refused function call names that function in its reason.
  EXPECT_NE(Guard().CheckExpression("pg_sleep(5)").find("pg_sleep"), std::string::npos);
  // A column missing from the guard's list is named in the reason.
  EXPECT_NE(Guard().CheckExpression("nope * 2").find("nope"), std::string::npos);
  // A formula that does not parse, such as "au +" with no right operand, yields a reason that
  // contains the word "parse".
  EXPECT_NE(Guard().CheckExpression("au +").find("parse"), std::string::npos);
}

}  // namespace
}  // namespace lode::engine
