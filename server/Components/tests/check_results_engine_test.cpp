// The findings of each table check as the engine writes them and the route sends them: one
// seed crafted to hit each check's cases, every reply compared as exact JSON text.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <string>

#include "engine_routes.h"

namespace lodegate::test {
namespace {

// The text without the blanks and line breaks outside strings: member order and values as
// sent.
std::string Compact(const std::string& text) {
  // Copies every character except blanks, tabs and line breaks that fall outside a string literal.
  // For example, `[\n  []\n]` becomes `[[]]`, while a blank inside "S 1" survives.
  std::string r;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      r += c;
      // Inside a string, a backslash copies the character after it as well, so an escaped quote
      // does not end the string. The bound check keeps a trailing backslash from indexing past the
      // end.
      if (c == '\\' && i + 1 < text.size())
        r += text[++i];
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      // The opening quote is copied and flips the state, so the blanks that follow it are kept
      // until the closing quote.
      inString = true;
      r += c;
    } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      r += c;
    }
  }
  return r;
}

class CheckResults : public EngineRouteTest {};

TEST_F(CheckResults, EachCheckFindsItsCases) {
  StartServer();
  // Adding the process id makes the project name differ between runs started in different
  // processes.
  const std::string pid = NewProject("Check results " + std::to_string(::getpid()));
  const std::string holes = NewTable(pid, 20, "Boreholes");
  const std::string inclin = ChildOfKind(holes, 21);
  const std::string samples = ChildOfKind(holes, 22);
  ASSERT_FALSE(inclin.empty());
  ASSERT_FALSE(samples.empty());
  // The range 0 to 10 feeds check 8: Au values of -1 and 11 fall outside it, while 0 and 10 sit on
  // its bounds and pass.
  const std::string au = NewColumn(
      samples,
      R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101, "component": true, "min": 0, "max": 10})");
  // B3 gets neither samples nor inclinometry, so it is the only borehole check 1 reports. B1's
  // length of 10 is the limit that checks 7 compare against.
  Exec("INSERT INTO " + DataTable(holes) +
       " (borehole_name, x, y, z, col_length) VALUES ('B1', 0, 0, 0, 10), ('B2', 0, 0, 0, 20), ('B3', 0, 0, 0, 5),"
       " ('B4', 0, 0, 0, 30)");
  const std::string h = "(SELECT id FROM " + DataTable(holes) + " WHERE borehole_name = ";
  // B1 is seeded as follows: S1 (0 to 2) touches S2 (2 to 4); a gap runs from 4 to 5; S3 (5 to 6)
  // and S4 (5.5 to 7) overlap; S5 (8 to 11) runs past the length of 10 and has no Au. In B2, S6
  // runs from 3 to 1, so it is reversed, and S7 runs from 4 to 4. Row ids follow this insert
  // order, which the expected IDs rely on.
  Exec("INSERT INTO " + DataTable(samples) + " (pid, borehole_name, sample_number, col_from, col_before, au) VALUES" +
       " (" + h + "'B1'), 'B1', 'S1', 0, 2, -1), (" + h + "'B1'), 'B1', 'S2', 2, 4, 0)," + " (" + h +
       "'B1'), 'B1', 'S3', 5, 6, 10), (" + h + "'B1'), 'B1', 'S4', 5.5, 7, 11)," + " (" + h +
       "'B1'), 'B1', 'S5', 8, 11, NULL), (" + h + "'B2'), 'B2', 'S6', 3, 1, 5)," + " (" + h +
       "'B2'), 'B2', 'S7', 4, 4, 5), (" + h + "'B4'), 'B4', 'S8', 0, 30, 5)");
  // Record 1 sits at the limits, with azimuth 360 and angle -90. Record 2, at depth 12, lies below
  // B1's length. Records 3 and 4 break the azimuth and angle limits respectively. Record 5 lacks
  // both values.
  Exec("INSERT INTO " + DataTable(inclin) + " (pid, borehole_name, depth, azimuth, corner) VALUES" + " (" + h +
       "'B1'), 'B1', 5, 360, -90), (" + h + "'B1'), 'B1', 12, 10, 0)," + " (" + h + "'B2'), 'B2', 20, 360.5, 0), (" +
       h + "'B2'), 'B2', 3, 10, -91)," + " (" + h + "'B4'), 'B4', 1, NULL, NULL)");
  const std::string workings = NewTable(pid, 30, "Workings");
  const std::string wsamples = ChildOfKind(workings, 31);
  Exec("INSERT INTO " + DataTable(workings) + " (production_name) VALUES ('W1'), ('W2')");
  const std::string w = "(SELECT id FROM " + DataTable(workings) + " WHERE production_name = ";
  // A and B within 0.0001 of each other; C and D exactly 0.0001 apart.
  Exec("INSERT INTO " + DataTable(wsamples) +
       " (pid, production_name, sample_number, col_from, col_before, x_begin, y_begin, z_begin, x_end, y_end, z_end)"
       " VALUES (" +
       w + "'W1'), 'W1', 'A', 0, 1, 0, 0, 0, 1, 1, 1), (" + w + "'W1'), 'W1', 'B', 1, 2, 0.00005, 0, 0, 1, 1, 1)," +
       " (" + w + "'W2'), 'W2', 'C', 0, 1, 0, 5, 0, 1, 6, 1), (" + w +
       "'W2'), 'W2', 'D', 1, 2, 0.0001, 5, 0, 1, 6, 1)");
  // This borehole table gets no child rows at all, so check 1 lists every parent and checks 2 and
  // 3 reply `[[]]`.
  const std::string empty = NewTable(pid, 20, "Empty");
  Exec("INSERT INTO " + DataTable(empty) +
       " (borehole_name, x, y, z, col_length) VALUES ('E1', 0, 0, 0, 1), ('E2', 0, 0, 0, 2)");

  // Begins with a comma so it can be appended after the cod member inside the braces. It is used
  // only for checks 5 and 8, which read a component column.
  const std::string component = R"(, "cid": ")" + au + R"(", "tid": ")" + samples + "\"";
  // The engine names no reason: the route's text stands in.
  const std::string sequence =
      R"({"message":"The check cannot run on this table: it has no child table of the kind the check reads, or the )"
      R"(component column is not one of that table's columns","status":"422 Kernel E_SEQUENCE_OPERATIONS"})";
  // `what` labels the trace, `more` holds extra JSON members for the request, and `compact` is the
  // expected body after Compact.
  struct Case {
    std::string what, table;
    int cod;
    std::string more;
    int status;
    std::string compact;
  };
  const Case cases[] = {
      {"1: B3 has no samples", holes, 1, "", 200, R"([{"ID":3,"Name":"B3"}])"},
      {"2: gaps after S2 and S4 of B1 and after the reversed S6 of B2; touching S1, S2 and lone S8 not", holes, 2, "",
       200, R"([{"ID":1,"Name":"B1","Samples":[{"ID":3},{"ID":5}]},{"ID":2,"Name":"B2","Samples":[{"ID":7}]}])"},
      {"3: S3 and S4 overlap", holes, 3, "", 200,
       R"([{"ID":1,"Name":"B1","Samples":[{"ID":3,"Number":"S3","Error":1},{"ID":4,"Number":"S4","Error":2}]}])"},
      {"4: S6 reversed, S7 equal not", holes, 4, "", 200, R"([{"ID":2,"Name":"B2","Samples":[{"ID":6}]}])"},
      {"5: S5 without Au", holes, 5, component, 200, R"([{"ID":1,"Name":"B1","Samples":[{"ID":5}]}])"},
      {"6: boreholes have no working samples", holes, 6, "", 422, sequence},
      {"7: record 2 and S5 below B1's length; at the length not", holes, 7, "", 200,
       R"([{"ID":1,"Name":"B1","Inclin":[{"ID":2}],"Samples":[{"ID":5}]}])"},
      {"8: -1 below, 11 above; 0 and 10 not", holes, 8, component, 200,
       R"([{"ID":1,"Name":"B1","Samples":[{"ID":1,"Error":1},{"ID":4,"Error":2}]}])"},
      {"9: azimuth 360.5, angle -91, both missing; 360 and -90 not", holes, 9, "", 200,
       R"([{"ID":2,"Name":"B2","Inclin":[{"ID":3,"Error":1},{"ID":4,"Error":2}]},{"ID":4,"Name":"B4","Inclin":[{"ID":5,"Error":3}]}])"},
      {"6: A and B within 0.0001; C and D exactly 0.0001 apart not", workings, 6, "", 200,
       R"([{"ID":1,"Name":"W1","Samples":[{"ID":1,"Number":"A"},{"ID":2,"Number":"B"}]}])"},
      {"3: workings have no borehole samples", workings, 3, "", 422, sequence},
      {"1: without samples every parent", empty, 1, "", 200, R"([{"ID":1,"Name":"E1"},{"ID":2,"Name":"E2"}])"},
      {"2: without samples", empty, 2, "", 200, "[[]]"},
      {"3: without samples", empty, 3, "", 200, "[[]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // For example, cod 8 yields `{"cod": 8, "cid": "<au>", "tid": "<samples>"}`.
    const Reply r = Send("POST", "/table/" + c.table + "/check", "{\"cod\": " + std::to_string(c.cod) + c.more + "}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // Comparing compacted text checks member order and values while ignoring the engine's layout;
    // the two raw comparisons below cover the layout.
    EXPECT_EQ(Compact(r.body), c.compact);
  }
  // The engine's own indentation reaches the client unchanged.
  EXPECT_EQ(Send("POST", "/table/" + holes + "/check", R"({"cod": 1})").body,
            "[\n  {\n    \"ID\": 3,\n    \"Name\": \"B3\"\n  }\n]");
  // Even an empty finding keeps the engine's line breaks and two-space indentation.
  EXPECT_EQ(Send("POST", "/table/" + empty + "/check", R"({"cod": 2})").body, "[\n  []\n]");
}

}  // namespace
}  // namespace lodegate::test
