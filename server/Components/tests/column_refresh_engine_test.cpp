// Computed columns refreshed through the table and project routes on the real engine: the
// data read back after each refresh and compared with what SQL computes on the same rows.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "engine_routes.h"

namespace lodegate::test {
namespace {

class ColumnRefreshEngine : public EngineRouteTest {
 protected:
  // An expression over every row of the table's data, as text in row order ("<null>" for NULL).
  static std::string Values(const std::string& tid, const std::string& expression) {
    return Scalar("SELECT string_agg(coalesce((" + expression + ")::text, '<null>'), ' ' ORDER BY id) FROM " +
                  DataTable(tid));
  }
  Reply Refresh(const std::string& path) { return Send("PUT", path + "/refresh"); }
};

constexpr char kSequence[] = "422 Kernel E_SEQUENCE_OPERATIONS";

TEST_F(ColumnRefreshEngine, FormulaAndListColumnsHoldWhatTheirSqlComputes) {
  StartServer();
  const std::string tid = NewTable(NewProject("Formulas"), 11, "Assays");
  NewColumn(tid, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
  NewColumn(tid, R"({"newname": "Cu", "colname": "cu", "typedata": 1, "typecolumn": 101})");
  auto columnPath = [&](const std::string& body) { return "/table/" + tid + "/column/" + NewColumn(tid, body); };
  const std::string grade = columnPath(
      R"({"newname": "Grade", "colname": "grade", "typedata": 1, "typecolumn": 111, "formula": "au * cu + 1"})");
  const std::string classes = columnPath(R"({"newname": "Class", "colname": "cls", "typedata": 0, "typecolumn": 121})");
  for (const char* item :
       {R"({"num": 10, "name": "Rich", "formula": "au >= 3"})", R"({"num": 20, "name": "Ore", "formula": "au >= 1"})",
        R"({"num": 30, "name": "Negative copper", "formula": "cu < 0"})"})
    ASSERT_EQ(Send("POST", classes + "/newitem", item).status, 201) << item;
  Exec("INSERT INTO " + DataTable(tid) + " (au, cu) VALUES (1.5, 2), (NULL, 3), (4, -0.5), (0.5, -1), (2.25, 10)");

  const struct {
    const char* what;
    std::string path, column;
    std::string change;  // PUT on the column before the refresh
    int status;
    std::string message;  // of a refusal
    std::string expression;  // what the column holds afterwards; empty: what it held before
  } cases[] = {
      {"formula", grade, "grade", "", 204, "", "au * cu + 1"},
      {"changed formula", grade, "grade", R"({"formula": "coalesce(au, 0) - cu / 4"})", 204, "",
       "coalesce(au, 0) - cu / 4"},
      {"unknown column", grade, "grade", R"({"formula": "nickel * 2"})", 422,
       "TGeoColFormula.RefreshColFormula. Calcaluation error or wrong formula: nickel * 2. E_SEQUENCE_OPERATIONS", ""},
      {"error while updating", grade, "grade", R"j({"formula": "au / (cu - 2)"})j", 422,
       "TGeoColFormula.RefreshColFormula. Calcaluation error or wrong formula: au / (cu - 2). E_SEQUENCE_OPERATIONS",
       ""},
      {"first matching item", classes, "cls", "", 204, "",
       "CASE WHEN au >= 3 THEN 10 WHEN au >= 1 THEN 20 WHEN cu < 0 THEN 30 END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A refresh must write every row; a refusal must leave what the last refresh wrote.
    if (c.status == 204) Exec("UPDATE " + DataTable(tid) + " SET " + c.column + " = -1");
    const std::string before = Values(tid, c.column);
    if (!c.change.empty()) ASSERT_EQ(Send("PUT", c.path, c.change).status, 204);
    const Reply reply = Refresh(c.path);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 204) {
      EXPECT_EQ(reply.body, "");
    } else {
      EXPECT_EQ(reply.json["status"].asString(), kSequence) << reply.body;
      EXPECT_EQ(reply.json["message"].asString(), c.message);
    }
    const std::string expected = c.expression.empty() ? before : Values(tid, c.expression);
    EXPECT_NE(expected, Values(tid, "-1")) << "the case does not tell a refresh from none";
    EXPECT_NE(expected, Values(tid, "NULL")) << "the case does not tell a refresh from clearing";
    EXPECT_EQ(Values(tid, c.column), expected);
  }
}

// A project column has no data of its own: its refresh is refused and changes nothing; the
// copy in a table refreshes through the table route with the formula the project gave it.
TEST_F(ColumnRefreshEngine, ProjectFormulaColumnIsRefusedItsCopyRefreshes) {
  StartServer();
  const std::string pid = NewProject("Project formulas");
  const std::string tid = NewTable(pid, 11, "Assays");
  NewColumn(tid, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
  NewColumn(tid, R"({"newname": "Cu", "colname": "cu", "typedata": 1, "typecolumn": 101})");
  Exec("INSERT INTO " + DataTable(tid) + " (au, cu) VALUES (1.5, 2), (NULL, 3), (4, -0.5)");
  const std::string pcid = CreatedId(Send("POST", "/project/" + pid + "/newcolumn",
                                          R"({"newname": "Sum", "colname": "total", "typedata": 1, "typecolumn": 111,
                                              "autoadd": false, "tables": [")" +
                                              tid + R"("]})"));
  const std::string project = "/project/" + pid + "/column/" + pcid;
  ASSERT_EQ(Send("PUT", project, R"({"formula": "au + cu"})").status, 204);
  const std::string copy = Scalar("SELECT gc_id FROM geocolumns WHERE gc_pid = " + Literal(pcid));

  const std::string catalogue = CatalogueWithout("");
  const Reply refused = Refresh(project);
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(refused.json["status"].asString(), kSequence) << refused.body;
  EXPECT_EQ(refused.json["message"].asString(),
            "TGeoColFormula.RefreshColFormula. Calcaluation error or wrong formula: au + cu. E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(Values(tid, "total"), "<null> <null> <null>");
  EXPECT_EQ(CatalogueWithout(""), catalogue);

  const Reply copied = Refresh("/table/" + tid + "/column/" + copy);
  EXPECT_EQ(copied.status, 204) << copied.body;
  EXPECT_EQ(Values(tid, "total"), Values(tid, "au + cu"));
  EXPECT_EQ(Values(tid, "total"), "3.5 <null> 3.5");
}

// Boreholes of a project whose inclinometry angle is measured from the horizontal (-90 is
// straight down); the samples cross a flat body (dip 0), so the true thickness is the length.
TEST_F(ColumnRefreshEngine, TrueThicknessOfAVerticalHoleThroughAFlatBody) {
  StartServer();
  const std::string holes = NewTable(NewProject("Thickness"), 20, "Holes");
  const std::string inclin = ChildOfKind(holes, 21), samples = ChildOfKind(holes, 22);
  const std::string path =
      "/table/" + samples + "/column/" +
      NewColumn(samples, R"({"newname": "True thickness", "colname": "tp", "typedata": 1, "typecolumn": 131})");
  for (const char* column : {"rtangle", "rtazimuth", "rtplacement"}) EXPECT_EQ(PhysicalColumns(samples, column), "1");
  Exec("INSERT INTO " + DataTable(holes) +
       " (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE VALUES (1, 'С-1', 0, 0, 0, 100), "
       "(2, 'С-2', 50, 0, 0, 100)");
  Exec("INSERT INTO " + DataTable(inclin) +
       " (pid, borehole_name, depth, azimuth, corner) VALUES (1, 'С-1', 0, 45, -90), (1, 'С-1', 50, 45, -90), "
       "(2, 'С-2', 0, 200, -90)");
  Exec("INSERT INTO " + DataTable(samples) +
       " (pid, borehole_name, sample_number, col_from, col_before, col_length, rtangle, rtazimuth, rtplacement) "
       "VALUES (1, 'С-1', '1', 0, 10, 10, 0, 30, 0), (1, 'С-1', '2', 10, 12.5, 2.5, 0, 30, 0), "
       "(1, 'С-1', '3', 12.5, 13, NULL, 0, 30, 0), (2, 'С-2', '1', 3, 7.25, 4.25, 0, 310, 0)");

  Exec("UPDATE " + DataTable(samples) + " SET tp = -1");
  const Reply written = Refresh(path);
  EXPECT_EQ(written.status, 204) << written.body;
  EXPECT_EQ(written.body, "");
  EXPECT_EQ(Values(samples, "tp"), Values(samples, "col_length"));
  EXPECT_EQ(Values(samples, "tp"), "10 2.5 <null> 4.25");

  // Without a dip direction every borehole is skipped: nothing to update, answered 204 on
  // the table route, and the column is left cleared.
  Exec("UPDATE " + DataTable(samples) + " SET rtazimuth = NULL");
  const Reply nothing = Refresh(path);
  EXPECT_EQ(nothing.status, 204) << nothing.body;
  EXPECT_EQ(nothing.body, "");
  EXPECT_EQ(Values(samples, "tp"), "<null> <null> <null> <null>");
}

}  // namespace
}  // namespace lodegate::test
