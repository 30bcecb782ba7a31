// The pure parts of reading rows: the filter language and its SQL, order texts, the local
// grid's arithmetic and SQL expressions.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/base/json_writer.h"
#include "tables/data_json.h"
#include "tables/filter_text.h"
#include "tables/local_grid.h"
#include "tables/tests/flat_json.h"
#include "tables/params.h"

namespace lode::engine {
namespace {

// The columns of the test table: display names are irrelevant, DB names are lower case.
FilterNameResolver Columns(std::map<std::string, std::string> extra = {}) {
  // Names are matched after ASCII lower-casing, with the extra map checked before the fixed list
  // so it can override a column. For example, "X" becomes "x", which maps to "(1+x)" in the name
  // test below. A false return is what makes ConditionToSql refuse unknown names such as
  // "unknown".
  return [extra](std::u16string_view name, std::string& sql) {
    const std::string n = AsciiLower(Utf8(name));
    if (auto it = extra.find(n); it != extra.end()) {
      sql = it->second;
      return true;
    }
    static const char* kNames[] = {"id", "name", "depth", "col_from", "sample_number", "checked", "x", "y", "z"};
    for (const char* known : kNames)
      if (n == known) {
        sql = known;
        return true;
      }
    return false;
  };
}

// An empty sql means ConditionToSql must return false and leave a non-empty error.
struct ConditionCase {
  std::u16string text;
  std::string sql;  // empty: refused
};

TEST(FilterLanguage, AcceptedTextsKeepTheirShapeAndRefusedOnesBecomeNoSql) {
  // Double-quoted texts become single-quoted SQL literals with any inner single quote doubled, as
  // in "O'Brien" becoming 'O''Brien'. "*=" becomes a case-insensitive LIKE with % on both sides.
  // Names come out as the resolver gives them, so COL_FROM becomes col_from. All other text,
  // spacing and letter case of keywords is kept as written.
  const ConditionCase cases[] = {
      {u"( depth >= 10.0 )", "( depth >= 10.0 )"},
      {u"( ( COL_FROM >= 10.0 ) AND ( sample_number *= \"ab\" ) )",
       "( ( col_from >= 10.0 ) AND ( lower(sample_number) LIKE lower('%ab%') ) )"},
      {u"(depth<>5)OR(depth<=-2.5e+3)", "(depth<>5)OR(depth<=-2.5e+3)"},
      {u"( name IS NULL ) or ( depth IS NOT NULL )", "( name IS NULL ) or ( depth IS NOT NULL )"},
      {u"( checked = TRUE ) AND ( checked <> false )", "( checked = TRUE ) AND ( checked <> false )"},
      {u"((((depth + 1) * 2 > id - 3)))", "((((depth + 1) * 2 > id - 3)))"},
      {u"( name = \"O'Brien\" )", "( name = 'O''Brien' )"},
      {u"( name = \"a;b--c/*d\" )", "( name = 'a;b--c/*d' )"},
      {u"( name = \"back\\slash\" )", "( name = 'back\\slash' )"},
      {u"( name = \"Скв-1\" )", "( name = 'Скв-1' )"},
      {u"name=\"x\"", "name='x'"},
      {u"id=.5", "id=.5"},
      // Refused: comments, statement ends, single quotes, calls, unknown names, unpaired
      // quotes and parentheses, words outside the language.
      {u"( depth > 1 ) -- ORDER BY", ""},
      {u"( depth > 1 ) /* x */", ""},
      {u"( depth > 1 ); DROP TABLE geotables", ""},
      {u"( name = 'x' )", ""},
      {u"( lower(name) = \"x\" )", ""},
      {u"( name ( 1 ) )", ""},
      {u"( unknown = 1 )", ""},
      {u"( name = \"x )", ""},
      {u"( name = \"a\"\" )", ""},
      {u"( depth > 1 ) ) OR ( 1 = 1", ""},
      {u"( depth > 1", ""},
      {u"( name NOT NULL )", ""},
      {u"( name IS \"x\" )", ""},
      {u"( name *= 5 )", ""},
      {u"( *= \"x\" )", ""},
      {u"( depth > 1e )", ""},
      {u"( depth > 1x )", ""},
      {u"( id = 1 ) UNION SELECT 1", ""},
      {u"( name = \"a\" || \"b\" )", ""},
      {u"( depth / 2 > 1 )", ""},
  };
  // Accepted texts must give exactly the expected SQL; refused ones are only required to explain
  // themselves.
  for (const ConditionCase& c : cases) {
    std::string sql, error;
    const bool ok = ConditionToSql(c.text, Columns(), sql, error);
    EXPECT_EQ(ok, !c.sql.empty()) << Utf8(c.text) << " -> " << sql << " / " << error;
    if (ok) {
      EXPECT_EQ(sql, c.sql) << Utf8(c.text);
    } else {
      EXPECT_FALSE(error.empty()) << Utf8(c.text);
    }
  }
}

TEST(FilterLanguage, ANulInsideAQuotedTextIsRefused) {
  std::string sql, error;
  // The length is passed explicitly so that the string keeps the embedded NUL; building it from
  // the pointer alone would stop at that NUL.
  EXPECT_FALSE(ConditionToSql(std::u16string(u"( name = \"a\0b\" )", 17), Columns(), sql, error));
}

TEST(FilterLanguage, NamesBecomeWhatTheResolverGivesAndWordsNeverRunTogether) {
  // A coordinate column read in the local grid stands for an expression.
  std::string sql, error;
  // Both "X" and "x" resolve through the extra map, so every occurrence is replaced by the
  // expression, whatever its case.
  ASSERT_TRUE(ConditionToSql(u"( X >= 5 ) AND ( name = \"a\" ) AND ( x = 1 ) OR ( x <> 2 )", Columns({{"x", "(1+x)"}}),
                             sql, error))
      << error;
  EXPECT_EQ(sql, "( (1+x) >= 5 ) AND ( name = 'a' ) AND ( (1+x) = 1 ) OR ( (1+x) <> 2 )");
  // A name straight before a text would make a prefixed literal (e'...'): a blank parts them.
  ASSERT_TRUE(ConditionToSql(u"(x\"a\")", Columns({{"x", "e"}}), sql, error)) << error;
  EXPECT_EQ(sql, "(e 'a')");
}

TEST(FilterLanguage, OrderTextsAreColumnsWithADirection) {
  // Each item pairs a column's SQL with whether it sorts descending; ok says whether OrderToSql
  // accepts the text.
  struct Case {
    std::u16string text;
    std::vector<std::pair<std::string, bool>> items;
    bool ok;
  };
  // An empty text is accepted with no items, and a missing direction means ascending. A trailing
  // comma, NULLS clauses, subqueries, numbers and unknown names are refused.
  const Case cases[] = {
      {u"", {}, true},
      {u"col_from desc", {{"col_from", true}}, true},
      {u"DEPTH ASC , name", {{"depth", false}, {"name", false}}, true},
      {u"depth desc , name asc ", {{"depth", true}, {"name", false}}, true},
      {u"depth; DROP TABLE x", {}, false},
      {u"depth desc nulls first", {}, false},
      {u"(select 1)", {}, false},
      {u"unknown", {}, false},
      {u"depth,", {}, false},
      {u"1", {}, false},
  };
  for (const Case& c : cases) {
    std::vector<FilterOrderItem> items;
    std::string error;
    EXPECT_EQ(OrderToSql(c.text, Columns(), items, error), c.ok) << Utf8(c.text) << ": " << error;
    // On refusal only the result is checked, not what was left in items.
    if (!c.ok) continue;
    ASSERT_EQ(items.size(), c.items.size()) << Utf8(c.text);
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].sql, c.items[i].first);
      EXPECT_EQ(items[i].descending, c.items[i].second);
    }
  }
}

TEST(FilterLanguage, QuotedPartsAreRemovedWithTheirQuotes) {
  // An unpaired quote removes everything from it to the end, as in "a \"b" becoming "a ".
  EXPECT_EQ(RemoveQuotedParts(u"( a = \"x y\" ) AND ( b = \"\" )"), u"( a =  ) AND ( b =  )");
  EXPECT_EQ(RemoveQuotedParts(u"no quotes"), u"no quotes");
  EXPECT_EQ(RemoveQuotedParts(u"a \"b"), u"a ");
}

// ---- local grid ----

TEST(LocalGrid, TheWorkedExampleAndItsAxisSwap) {
  // The azimuth and the other fields keep their default-constructed values. The expected numbers
  // trace to local X = XMin + world Y = 100 + 20 = 120 and local Y = YMin + world X = 200 + 10 =
  // 210.
  TCoordParams p;
  p.XMin = 100;
  p.YMin = 200;
  const TGeoPoint local = WorldToLocal(p, 10, 20, 7);
  EXPECT_DOUBLE_EQ(local.X, 120);
  EXPECT_DOUBLE_EQ(local.Y, 210);
  EXPECT_DOUBLE_EQ(local.Z, 7);
  p.Axis = true;
  // Setting Axis exchanges the two local results: X becomes 210 and Y becomes 120.
  const TGeoPoint swapped = WorldToLocal(p, 10, 20, 7);
  EXPECT_DOUBLE_EQ(swapped.X, 210);
  EXPECT_DOUBLE_EQ(swapped.Y, 120);
}

TEST(LocalGrid, WorldToLocalAndBackRoundTripsAtEveryAzimuth) {
  for (double azimuth : {0.0, 30.0, 90.0, 212.5}) {
    for (bool axis : {false, true}) {
      // The fields are positional: the two values subtracted from world x and y, the azimuth in
      // degrees, the two local offsets added, then Axis.
      TCoordParams p{6512345.25, 7412345.75, azimuth, 1000.5, 2000.25, axis};
      // One point lies near the grid origin and one far from it, so large offsets are
      // round-tripped as well.
      for (const TGeoPoint& w : {TGeoPoint{6512000.125, 7413000.875, -12.5}, TGeoPoint{0, 0, 0}}) {
        const TGeoPoint l = WorldToLocal(p, w.X, w.Y, w.Z);
        const TGeoPoint back = LocalToWorld(p, l.X, l.Y, l.Z);
        // Full precision: a few units in the last place of numbers of this size.
        EXPECT_NEAR(back.X, w.X, 1e-8) << azimuth << " " << axis;
        EXPECT_NEAR(back.Y, w.Y, 1e-8) << azimuth << " " << axis;
        // Z passes through both directions unchanged, so exact equality is required.
        EXPECT_EQ(back.Z, w.Z);
      }
    }
  }
}

TEST(LocalGrid, ExpressionsOverTheWorldColumnsGiveTheLocalValues) {
  // The SQL expressions, evaluated here by hand for a 30 degree grid, agree with
  // WorldToLocal to full precision: the numbers in them are not rounded.
  TCoordParams p{100.5, 200.25, 30, 10, 20, false};
  const TLocalExpressions e = LocalExpressions(p, "x", "y");
  // The local X is XMin + (y − 200.25)·cos(a) − (x − 100.5)·sin(a), with a = 30° = π/6 radians.
  // Every constant is spliced through SqlNumber.
  EXPECT_EQ(e.X, "(10+((y-200.25)*cos(" + SqlNumber(30 * M_PI / 180) + ")-(x-100.5)*sin(" + SqlNumber(30 * M_PI / 180) +
                     ")))");
  // The radian value must appear with all its digits, because shortening it would make the SQL
  // disagree with WorldToLocal.
  EXPECT_NE(e.X.find("0.5235987755982988"), std::string::npos);
  p.Axis = true;
  const TLocalExpressions swapped = LocalExpressions(p, "x", "y");
  // With Axis set, X starts with the YMin offset (20) and Y with the XMin offset (10).
  EXPECT_EQ(swapped.X.substr(0, 4), "(20+");
  EXPECT_EQ(swapped.Y.substr(0, 4), "(10+");
  // SqlNumber writes the shortest text that reads back to the same double, switching to exponent
  // form for very large values such as 1e21.
  EXPECT_EQ(SqlNumber(0.1), "0.1");
  EXPECT_EQ(SqlNumber(-9999999.9), "-9999999.9");
  EXPECT_EQ(SqlNumber(1e21), "1e+21");
}

TEST(LocalGrid, MissingParametersAreNamedInOrderAndAxisIsNotReported) {
  // msg is the expected list of missing keys, and axis is the expected value of p.Axis after
  // reading.
  struct Case {
    std::u16string json;
    std::u16string msg;
    bool axis;
  };
  // Missing keys are listed in a fixed order: xgeo, ygeo, xmin, ymin, azimuth. A missing "axis" is
  // never listed and leaves Axis false.
  const Case cases[] = {
      {uR"({"xgeo": 1, "ygeo": 2, "xmin": 3, "ymin": 4, "azimuth": 5, "axis": true})", u"", true},
      {uR"({"ygeo": 2, "xmin": 3, "ymin": 4})", u"xgeo, azimuth", false},
      {uR"({})", u"xgeo, ygeo, xmin, ymin, azimuth", false},
  };
  for (const Case& c : cases) {
    auto params = MakeObject<TGeoParams>(nullptr, c.json);
    TCoordParams p;
    std::u16string msg;
    // The result is reported only through p and msg; the return value is not checked here.
    ReadCoordParams(params->Interface<IGeoParams>(), p, msg);
    EXPECT_EQ(Utf8(msg), Utf8(c.msg));
    EXPECT_EQ(p.Axis, c.axis);
  }
}

// ---- data layouts ----

namespace layouts {

using test::Flat;

// The example table: id, name, depth, checked, drill_date; (1, "BH-1", 12.5, true,
// 2024-01-01 12:00:00) and (2, NULL, NULL, false, NULL).
struct Example {
  // A TGeoArray holds its kind followed by vectors of integers, doubles, booleans, strings and
  // date-times. Each column fills only the vector of its own kind.
  TGeoArray id{gtdInteger, {1, 2}, {}, {}, {}, {}};
  // "[NULL]", kNullDouble and kNullDateTime are the markers this layout writer reads as missing
  // values.
  TGeoArray name{gtdString, {}, {}, {}, {u"BH-1", u"[NULL]"}, {}};
  TGeoArray depth{gtdDouble, {}, {12.5, kNullDouble}, {}, {}, {}};
  TGeoArray checked{gtdBool, {}, {}, {1, 0}, {}, {}};
  TGeoArray drill{gtdDatetime, {}, {}, {}, {}, {45292.5, kNullDateTime}};
  // TDataColumn points into these members, so the Example must outlive the vector returned here.
  std::vector<TDataColumn> Columns() const {
    return {{"id", &id}, {"name", &name}, {"depth", &depth}, {"checked", &checked}, {"drill_date", &drill}};
  }
};

std::string Layout(int format, const std::vector<TDataColumn>& columns, int32_t rows) {
  std::string out;
  WriteDataLayout(out, format, columns, rows, 0);
  return out;
}

// Layouts 0–4 are written as follows. Layout 0 is an object of per-column arrays. Layout 1 is an
// object of row arrays keyed by row index. Layout 2 is an object of row objects. Layout 3 is an
// array of arrays. Layout 4 is an array of objects.
TEST(DataLayouts, TheFiveLayoutsOfTheExample) {
  const Example e;
  // Layout 0 keeps day-number date-times and writes null markers as -9999999.9 and -9999999.0. The
  // row layouts write date-times as Unix seconds, for example 45292.5 → 1704110400, and a null
  // date-time as 0.
  const std::pair<int, std::string> cases[] = {
      {0, R"({"id": [1,2],"name": ["BH-1","[NULL]"],"depth": [12.5,-9999999.9],"checked": [true,false],)"
          R"("drill_date": [45292.5,-9999999.0]})"},
      {1, R"({"0": [1,"BH-1",12.5,true,1704110400],"1": [2,"[NULL]",-9999999.9,false,0]})"},
      {2, R"({"0": {"id": 1,"name": "BH-1","depth": 12.5,"checked": true,"drill_date": 1704110400},)"
          R"("1": {"id": 2,"name": "[NULL]","depth": -9999999.9,"checked": false,"drill_date": 0}})"},
      {3, R"([[1,"BH-1",12.5,true,1704110400],[2,"[NULL]",-9999999.9,false,0]])"},
      {4, R"([{"id": 1,"name": "BH-1","depth": 12.5,"checked": true,"drill_date": 1704110400},)"
          R"({"id": 2,"name": "[NULL]","depth": -9999999.9,"checked": false,"drill_date": 0}])"},
  };
  for (const auto& [format, expected] : cases) EXPECT_EQ(Flat(Layout(format, e.Columns(), 2)), expected) << format;
  // The text itself is indented as WriteJson indents.
  EXPECT_EQ(Layout(3, {{"id", &e.id}}, 2), "[\n  [\n    1\n  ],\n  [\n    2\n  ]\n]");
}

TEST(DataLayouts, TheTextIsTheDocumentsTextForEveryLayout) {
  // The same rows built as a document and written by WriteJson: identical text.
  const Example e;
  // Builds the JSON for one cell; unix selects Unix seconds for date-times, which the row layouts
  // (1–4) use.
  auto value = [&](const TGeoArray& a, int32_t row, bool unix) -> Json {
    switch (a.Kind) {
      case gtdInteger: return a.Integers[row];
      case gtdDouble: return a.Doubles[row];
      case gtdBool: return a.Booleans[row] != 0;
      case gtdString: return Utf8(a.Strings[row]);
      default: return unix ? Json(UnixSeconds(a.DateTimes[row])) : Json(a.DateTimes[row]);
    }
  };
  for (int format = 0; format <= 4; ++format) {
    // Layouts 0–2 are objects at the top and 3–4 are arrays. Rows are objects only in layouts 2
    // and 4.
    Json doc = format <= 2 ? Json::object() : Json::array();
    for (int32_t r = 0; r < 2; ++r) {
      Json row = format == 2 || format == 4 ? Json::object() : Json::array();
      for (const TDataColumn& c : e.Columns()) {
        if (format == 0) {
          doc[c.name].push_back(value(*c.values, r, false));
        } else if (row.is_object()) {
          row[c.name] = value(*c.values, r, true);
        } else {
          row.push_back(value(*c.values, r, true));
        }
      }
      if (format == 1 || format == 2) doc[std::to_string(r)] = row;
      if (format == 3 || format == 4) doc.push_back(row);
    }
    // The writer must match WriteJson byte for byte, including its indentation, in every layout.
    EXPECT_EQ(Layout(format, e.Columns(), 2), WriteJson(doc)) << format;
  }
}

TEST(DataLayouts, MarkersForMissingAndNonFiniteValuesAndEmptyContainers) {
  // A column holding fewer values than the rows (and a NaN): the type's marker, in every layout.
  TGeoArray shortInt{gtdInteger, {5}, {}, {}, {}, {}};
  // NaN and infinity are written with the double null marker, just like kNullDouble.
  TGeoArray nan{gtdDouble, {}, {std::nan(""), INFINITY}, {}, {}, {}};
  TGeoArray shortText{gtdString, {}, {}, {}, {}, {}};
  TGeoArray shortDate{gtdDatetime, {}, {}, {}, {}, {}};
  const std::vector<TDataColumn> columns{{"i", &shortInt}, {"d", &nan}, {"s", &shortText}, {"t", &shortDate}};
  // Rows beyond a column's values get the marker of its type: -9999999 for integers, -9999999.9
  // for doubles, "[NULL]" for strings, and -9999999.0 for date-times (0 in row layouts).
  EXPECT_EQ(
      Flat(Layout(0, columns, 2)),
      R"({"i": [5,-9999999],"d": [-9999999.9,-9999999.9],"s": ["[NULL]","[NULL]"],"t": [-9999999.0,-9999999.0]})");
  EXPECT_EQ(Flat(Layout(1, columns, 2)), R"({"0": [5,-9999999.9,"[NULL]",0],"1": [-9999999,-9999999.9,"[NULL]",0]})");
  EXPECT_EQ(Flat(Layout(3, {{"i", &shortInt}}, 3)), "[[5],[-9999999],[-9999999]]");
  for (int format = 0; format <= 4; ++format) {
    // Zero rows, or no columns at all, give an empty object for layouts 0–2 and an empty array for
    // 3–4.
    EXPECT_EQ(Layout(format, columns, 0), format <= 2 ? "{}" : "[]");
    EXPECT_EQ(Layout(format, {}, 3), format <= 2 ? "{}" : "[]");
  }
}

TEST(DataLayouts, RowKeysCountUpInOrderPastNine) {
  TGeoArray id{gtdInteger, {}, {}, {}, {}, {}};
  for (int i = 0; i < 11; ++i) id.Integers.push_back(i * 10);
  const std::string text = Flat(Layout(1, {{"id", &id}}, 11));
  EXPECT_EQ(text.substr(0, 30), R"({"0": [0],"1": [10],"2": [20],)");
  // Keys follow row order, so "10" comes after "9" rather than after "1" as a string sort would
  // place it.
  EXPECT_NE(text.find(R"("9": [90],"10": [100]})"), std::string::npos) << text;
}

TEST(DataLayouts, UnixSecondsAndPaging) {
  // Day number 25569 maps to Unix second 0. For example, (45292.5 − 25569) × 86400 = 1704110400.
  EXPECT_EQ(UnixSeconds(25569.0), 0);
  EXPECT_EQ(UnixSeconds(45292.5), 1704110400);
  // One added second must still count as a full second even though the day fraction is not exact,
  // while 0.999 s is dropped.
  EXPECT_EQ(UnixSeconds(45292.5 + 1.0 / 86400), 1704110401);  // a day fraction that is not exact
  EXPECT_EQ(UnixSeconds(45292.5 + 0.999 / 86400), 1704110400);  // milliseconds dropped
  // The null marker and dates before 1970 both give 0.
  EXPECT_EQ(UnixSeconds(kNullDateTime), 0);
  EXPECT_EQ(UnixSeconds(20000.0), 0);  // before 1970
  struct Case {
    int32_t page, perpage, items;
    TPagination expected;
  };
  // Fields are page, pages, items, perpage. Pages is items divided by perpage, rounded up: 45/20
  // gives 3. A page below 1 becomes 1, but a page past the last is kept, so 9 stays with 3 pages.
  // Zero items, or a perpage of zero or less, give 0 pages while perpage is reported as given.
  const Case cases[] = {
      {1, 20, 45, {1, 3, 45, 20}}, {2, 20, 40, {2, 2, 40, 20}},  {1, 20, 0, {1, 0, 0, 20}}, {9, 20, 45, {9, 3, 45, 20}},
      {0, 20, 45, {1, 3, 45, 20}}, {-1, 20, 45, {1, 3, 45, 20}}, {1, 0, 45, {1, 0, 45, 0}}, {1, -5, 45, {1, 0, 45, -5}},
  };
  for (const Case& c : cases) {
    const TPagination p = MakePagination(c.page, c.perpage, c.items);
    EXPECT_EQ(p.page, c.expected.page) << c.page << "/" << c.perpage << "/" << c.items;
    EXPECT_EQ(p.pages, c.expected.pages) << c.page << "/" << c.perpage << "/" << c.items;
    EXPECT_EQ(p.items, c.expected.items);
    EXPECT_EQ(p.perpage, c.expected.perpage);
  }
  std::string out;
  // The text starts with a comma and a newline, so it continues an object whose other members were
  // written before it.
  WritePagination(out, MakePagination(1, 500, 2));
  EXPECT_EQ(
      out, ",\n  \"pagination\": {\n    \"page\": 1,\n    \"pages\": 1,\n    \"items\": 2,\n    \"perpage\": 500\n  }");
}

}  // namespace layouts

}  // namespace
}  // namespace lode::engine
