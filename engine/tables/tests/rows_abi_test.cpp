// Rows as a host sees them: the built library loaded with dlopen, a session connected to
// the test cluster, a project with a table of every value type, rows written through the
// setters and read back in the five layouts, and the local grid of the project's
// parameters. What reached the database is read over a connection of the test's own.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lode/guid.h"
#include "lode/test/engine_host.h"
#include "flat_json.h"

namespace {

using lode::Ref;
using lode::engine::test::Flat;
using lode::test::Arg;
using lode::test::ConnectPg;
using lode::test::DBNameOf;
using lode::test::Exec;
using lode::test::FreshScalar;
using lode::test::LastError;
using lode::test::Lib;
using lode::test::Take;

// Clears the engine tables while keeping technical projects, gets a connector from the loaded
// library and connects it to the test cluster.
class Rows : public ::testing::Test {
 protected:
  void SetUp() override {
    lode::test::ClearEngineTables(/*technicalProjects=*/false);
    ASSERT_EQ(Lib().getConnector(session_.out()), S_OK);
    const auto c = ConnectPg(session_.get());
    ASSERT_EQ(c.result, S_OK) << c.msg;
  }

  Ref<IGeoProjectEditor> NewProject(const std::string& name) {
    Ref<IGeoProjectEditor> project;
    EXPECT_EQ(session_->NewProject(Arg(name), project.out()), S_OK) << LastError(session_.get());
    return project;
  }
  static Ref<IGeoTableEditor> NewTable(IGeoProjectEditor* project, const std::string& name) {
    Ref<IGeoTable> table;
    EXPECT_EQ(project->New(Arg(name), ggTable, table.out()), S_OK) << LastError(project);
    return table.As<IGeoTableEditor>();
  }
  // The display name is "Колонка " plus dbName; dbName is the physical column name used by the
  // setters and by SQL.
  static void NewColumn(IGeoTableEditor* table, const std::string& dbName, uint8_t type) {
    Ref<IGeoColumnEditor> column;
    EXPECT_EQ(table->NewColumn(Arg("Колонка " + dbName), Arg(dbName), type, ggColumn, column.out()), S_OK)
        << dbName << ": " << LastError(table);
  }
  Ref<IGeoFilter> NewFilter() {
    Ref<IGeoFilter> filter;
    EXPECT_EQ(session_->NewFilter(filter.out()), S_OK);
    return filter;
  }
  // Take takes ownership of the returned string. The format runs from 0 to 4.
  static std::string JsonData(IGeoTable* table, int32_t format) {
    LbStr text = nullptr;
    EXPECT_EQ(table->GetJsonData(format, &text), S_OK) << LastError(table);
    return Take(text);
  }
  static int32_t Insert(IGeoTableEditor* table) {
    int32_t id = -1;
    // The id stays -1 if DataInsert fails.
    EXPECT_EQ(table->DataInsert(&id), S_OK) << LastError(table);
    return id;
  }

  Ref<IGeoConnectDB> session_;
};

TEST_F(Rows, ATableOfEveryValueTypeInTheFiveLayouts) {
  auto project = NewProject("Строки");
  auto table = NewTable(project.get(), "Пробы");
  NewColumn(table.get(), "name", gtdString);
  NewColumn(table.get(), "depth", gtdDouble);
  NewColumn(table.get(), "checked", gtdBool);
  NewColumn(table.get(), "drill_date", gtdDatetime);
  NewColumn(table.get(), "n", gtdInteger);
  // Both rows are inserted empty and then filled by DataUpdate.
  const int32_t first = Insert(table.get()), second = Insert(table.get());
  // The setters stage values on the table object, and DataUpdate(first) writes them to that row.
  ASSERT_EQ(table->SetValueString(Arg("name"), Arg("BH-1")), S_OK);
  ASSERT_EQ(table->SetValueFloat(Arg("depth"), 12.5), S_OK);
  ASSERT_EQ(table->SetValueBoolean(Arg("checked"), true), S_OK);
  // Per the expected text at 338, 45292.5 is stored as 2024-01-01 12:00:00.
  ASSERT_EQ(table->SetValueDateTime(Arg("drill_date"), 45292.5), S_OK);
  ASSERT_EQ(table->SetValueInteger(Arg("n"), 10), S_OK);
  ASSERT_EQ(table->DataUpdate(first), S_OK) << LastError(table.get());
  // Only drill_date and depth are staged for the second row. Yet its name and n come back NULL, so
  // each DataUpdate clears what was staged. The integer marker on the datetime column and the NaN
  // depth both end up NULL.
  ASSERT_EQ(table->SetValueInteger(Arg("drill_date"), -9999999), S_OK);
  ASSERT_EQ(table->SetValueFloat(Arg("depth"), std::nan("")), S_OK);
  ASSERT_EQ(table->DataUpdate(second), S_OK) << LastError(table.get());
  const std::string db = DBNameOf(table.get());
  // FreshScalar reads over the test's own connection. concat_ws skips NULLs, hence the coalesce to
  // '-' in the second query.
  EXPECT_EQ(FreshScalar("SELECT concat_ws('|', name, depth, checked, drill_date, n) FROM public." + db +
                        " WHERE id = " + std::to_string(first)),
            "BH-1|12.5|t|2024-01-01 12:00:00|10");
  EXPECT_EQ(FreshScalar("SELECT concat_ws('|', coalesce(name, '-'), coalesce(depth::text, '-'), checked, "
                        "coalesce(drill_date::text, '-'), coalesce(n::text, '-')) FROM public." +
                        db + " WHERE id = " + std::to_string(second)),
            "-|-|f|-|-");

  auto filter = NewFilter();
  // One page of up to 500 rows holds both rows.
  filter->SetPage(1, 500);
  ASSERT_EQ(table->DBSetFilter(filter.get()), S_OK) << LastError(table.get());
  ASSERT_EQ(table->DBSelect(), S_OK) << LastError(table.get());
  const std::string ids = std::to_string(first) + "," + std::to_string(second);
  const std::string a = std::to_string(first), b = std::to_string(second);
  // The row layouts read NULLs as markers: "[NULL]" for text, -9999999.9 for doubles, -9999999 for
  // integers and 0 for datetimes. The datetime is given in Unix seconds, 1704110400 being
  // 2024-01-01 12:00:00 UTC.
  const std::string rowA = a + ",\"BH-1\",12.5,true,1704110400,10",
                    rowB = b + ",\"[NULL]\",-9999999.9,false,0,-9999999";
  const std::string objA =
      "{\"id\": " + a + ",\"name\": \"BH-1\",\"depth\": 12.5,\"checked\": true,\"drill_date\": 1704110400,\"n\": 10}";
  const std::string objB = "{\"id\": " + b +
                           ",\"name\": \"[NULL]\",\"depth\": -9999999.9,\"checked\": false,\"drill_date\": 0,"
                           "\"n\": -9999999}";
  // Layout 0 is column arrays and keeps the day number 45292.5, with -9999999.0 for NULL. Layouts
  // 1 and 2 key row arrays or row objects by index; layouts 3 and 4 are plain arrays of them.
  const std::string data[] = {
      "{\"id\": [" + ids +
          "],\"name\": [\"BH-1\",\"[NULL]\"],\"depth\": [12.5,-9999999.9],\"checked\": [true,false],"
          "\"drill_date\": [45292.5,-9999999.0],\"n\": [10,-9999999]}",
      "{\"0\": [" + rowA + "],\"1\": [" + rowB + "]}",
      "{\"0\": " + objA + ",\"1\": " + objB + "}",
      "[[" + rowA + "],[" + rowB + "]]",
      "[" + objA + "," + objB + "]",
  };
  GUID tableId{}, projectId{};
  table->GetID(&tableId);
  project->GetID(&projectId);
  LbStr groupName = nullptr;
  table->GetGroupName(&groupName);
  // The envelope shared by all five layouts. Owner equals the project's ID for this top table.
  const std::string head = "{\"ID\": \"" + lode::GuidToString(tableId) + "\",\"Name\": \"Пробы\",\"Group\": 11," +
                           "\"GroupName\": \"" + Take(groupName) + "\",\"ProjectID\": \"" +
                           lode::GuidToString(projectId) + "\",\"Owner\": \"" + lode::GuidToString(projectId) +
                           "\",\"RowCount\": 2,\"Data\": ";
  const std::string page = ",\"pagination\": {\"page\": 1,\"pages\": 1,\"items\": 2,\"perpage\": 500}}";
  // The content is compared after Flat. The raw text is checked separately for two-space
  // indentation.
  for (int format = 0; format <= 4; ++format) {
    const std::string text = JsonData(table.get(), format);
    EXPECT_EQ(Flat(text), head + data[format] + page) << format;
    EXPECT_NE(text.find("\n  \"RowCount\": 2,\n  \"Data\": "), std::string::npos) << format;  // two blanks a level
  }
}

// ---- the local grid ----

struct Grid {
  // These values must match what GridProject writes as the project's parameters.
  double xgeo = 6500000.5, ygeo = 7400000.25, xmin = 1000, ymin = 2000, azimuth = 30;
  // The grid's formulas, written out here on their own.
  void ToWorld(double lx, double ly, double& wx, double& wy) const {
    // Offsets from (xmin, ymin) are rotated by the azimuth in degrees and added to (xgeo, ygeo).
    // Local (1010, 2020) at 30° gives xgeo + 20·cos30 − 10·sin30 ≈ xgeo + 12.32 and ygeo +
    // 20·sin30 + 10·cos30 ≈ ygeo + 18.66.
    const double a = azimuth * std::numbers::pi / 180;
    wx = xgeo + (ly - ymin) * std::cos(a) - (lx - xmin) * std::sin(a);
    wy = ygeo + (ly - ymin) * std::sin(a) + (lx - xmin) * std::cos(a);
  }
};

std::string Number(double v) {
  char buf[40];
  // %.17g prints enough digits for the double to read back identically from the SQL text; 40
  // characters hold any such output.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

class LocalGrid : public Rows {
 protected:
  // The grid works on x, y and z doubles; name is for filtering.
  Ref<IGeoTableEditor> GridTable(IGeoProjectEditor* project) {
    auto table = NewTable(project, "Точки");
    NewColumn(table.get(), "x", gtdDouble);
    NewColumn(table.get(), "y", gtdDouble);
    NewColumn(table.get(), "z", gtdDouble);
    NewColumn(table.get(), "name", gtdString);
    return table;
  }
  // An ASSERT failure here only leaves the helper. Take(msg) also frees the message on success.
  static void SetParams(IGeoProjectEditor* project, const std::vector<std::pair<std::string, double>>& values) {
    Ref<IGeoParams> params;
    ASSERT_EQ(project->GetParams(params.out()), S_OK);
    for (const auto& [name, value] : values) params->SetFloat(Arg(name), value);
    LbStr msg = nullptr;
    ASSERT_EQ(project->WriteDB(&msg), S_OK) << Take(msg);
    Take(msg);
  }
  // A new project in grid_.
  Ref<IGeoProjectEditor> GridProject() {
    // Writes all five grid parameters from grid_.
    auto project = NewProject("Сетка");
    SetParams(project.get(), {{"xgeo", grid_.xgeo},
                              {"ygeo", grid_.ygeo},
                              {"xmin", grid_.xmin},
                              {"ymin", grid_.ymin},
                              {"azimuth", grid_.azimuth}});
    return project;
  }
  // A row stored in world coordinates for a point given in the local grid.
  void InsertLocal(IGeoTable* table, int id, double lx, double ly, double z, const std::string& name) {
    double wx = 0, wy = 0;
    grid_.ToWorld(lx, ly, wx, wy);
    // Writes world coordinates straight to the database, bypassing the engine. OVERRIDING SYSTEM
    // VALUE lets an explicit id into the identity column.
    Exec("INSERT INTO public." + DBNameOf(table) + " (id, x, y, z, name) OVERRIDING SYSTEM VALUE VALUES (" +
         std::to_string(id) + ", " + Number(wx) + ", " + Number(wy) + ", " + Number(z) + ", '" + name + "')");
  }
  Grid grid_;
};

TEST_F(LocalGrid, RowsReadFilteredSortedAndWrittenInTheProjectsGrid) {
  auto project = GridProject();
  auto table = GridTable(project.get());
  InsertLocal(table.get(), 1, 1010, 2020, 5, "a");
  InsertLocal(table.get(), 2, 1050, 2060, 6, "b");
  InsertLocal(table.get(), 3, 1070, 2010, 7, "c");
  // Row 4 has NULL coordinates and row 5 has the marker stored raw; neither is converted.
  Exec("INSERT INTO public." + DBNameOf(table.get()) +
       " (id, x, y, z, name) OVERRIDING SYSTEM VALUE VALUES (4, NULL, NULL, 8, 'd'), (5, -9999999.9, -9999999.9, 9, "
       "'e')");
  // Turns on reading and writing x and y in the project's local grid.
  table->SetRecalcCoords(true);
  EXPECT_TRUE(table->GetRecalcCoords());

  // A range on local X and an equality on a text column: only X is taken as local.
  auto filter = NewFilter();
  // Rows 2 (local x 1050) and 3 (1070) pass X >= 1040, and name drops row 3. Row 2 comes back in
  // local coordinates, with z untouched.
  filter->SetSQLFilter(Arg("( ( X >= 1040 ) AND ( name <> \"c\" ) )"));
  filter->SetSQLOrder(Arg("x desc"));
  ASSERT_EQ(table->DBSetFilter(filter.get()), S_OK) << LastError(table.get());
  ASSERT_EQ(table->DBSelect(), S_OK) << LastError(table.get());
  auto rows = nlohmann::json::parse(JsonData(table.get(), 4))["Data"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], 2);
  EXPECT_NEAR(rows[0]["x"].get<double>(), 1050, 1e-6);
  EXPECT_NEAR(rows[0]["y"].get<double>(), 2060, 1e-6);
  EXPECT_EQ(rows[0]["z"], 6.0);

  // Local coordinates in any letter case, in the condition and the order; NULLs and
  // markers are read as they are.
  auto all = NewFilter();
  // Rows 1 (local y 2020) and 3 (2010) pass Y < 2050, and row 4 passes x IS NULL. Row 5 is
  // expected too. NULL x is reported as the marker.
  all->SetSQLFilter(Arg("( ( Y < 2050 ) OR ( x IS NULL ) )"));
  all->SetSQLOrder(Arg("X DESC, id"));
  ASSERT_EQ(table->DBSetFilter(all.get()), S_OK) << LastError(table.get());
  ASSERT_EQ(table->DBSelect(), S_OK) << LastError(table.get());
  rows = nlohmann::json::parse(JsonData(table.get(), 4))["Data"];
  std::vector<int> order;
  for (const auto& r : rows) order.push_back(r["id"]);
  EXPECT_EQ(order, (std::vector<int>{4, 3, 1, 5}));  // NULL first descending, the marker's expression last
  EXPECT_NEAR(rows[1]["x"].get<double>(), 1070, 1e-6);
  EXPECT_EQ(rows[0]["x"], -9999999.9);
  EXPECT_EQ(rows[3]["x"], -9999999.9);
  EXPECT_EQ(rows[3]["y"], -9999999.9);

  // Local X alone: Y stays where it was in the grid.
  ASSERT_EQ(table->SetValueFloat(Arg("x"), 1011.25), S_OK);
  ASSERT_EQ(table->DataUpdate(1), S_OK) << LastError(table.get());
  double wx = 0, wy = 0;
  grid_.ToWorld(1011.25, 2020, wx, wy);
  EXPECT_NEAR(std::stod(FreshScalar("SELECT x FROM public." + DBNameOf(table.get()) + " WHERE id = 1")), wx, 1e-6);
  EXPECT_NEAR(std::stod(FreshScalar("SELECT y FROM public." + DBNameOf(table.get()) + " WHERE id = 1")), wy, 1e-6);
  // Both, and Z as it is.
  ASSERT_EQ(table->SetValueFloat(Arg("X"), 1000), S_OK);
  ASSERT_EQ(table->SetValueFloat(Arg("y"), 2000), S_OK);
  ASSERT_EQ(table->SetValueFloat(Arg("z"), -3.5), S_OK);
  ASSERT_EQ(table->DataUpdate(2), S_OK) << LastError(table.get());
  EXPECT_EQ(FreshScalar("SELECT concat_ws('|', x, y, z) FROM public." + DBNameOf(table.get()) + " WHERE id = 2"),
            Number(grid_.xgeo) + "|" + Number(grid_.ygeo) + "|-3.5");
}

// A point whose X goes NULL without its Y is refused, and its NULL is not sent again with the
// next change on the same table object. (Left pending, it would have every later change
// refused with it.)
TEST_F(LocalGrid, AHalfEmptiedPointIsRefusedAndNotSentAgain) {
  auto project = GridProject();
  auto table = GridTable(project.get());
  InsertLocal(table.get(), 1, 1010, 2020, 5, "a");
  table->SetRecalcCoords(true);
  const std::string point = "SELECT concat_ws('|', x, y, z) FROM public." + DBNameOf(table.get());
  const std::string before = FreshScalar(point);
  // The marker on x alone makes a half-empty point, which is refused; the row stays as it was.
  ASSERT_EQ(table->SetValueFloat(Arg("x"), -9999999.9), S_OK);
  EXPECT_EQ(table->DataUpdate(1), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(table.get()), "TGeoTableEditor.DataUpdate: x and y go NULL together. E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(FreshScalar(point), before);
  // Only z is staged now. Success with x and y unchanged shows the refused x was dropped, not
  // resent.
  ASSERT_EQ(table->SetValueFloat(Arg("z"), 7), S_OK);
  EXPECT_EQ(table->DataUpdate(1), S_OK) << LastError(table.get());
  EXPECT_EQ(FreshScalar("SELECT concat_ws('|', x, y) FROM public." + DBNameOf(table.get())),
            before.substr(0, before.rfind('|')));
  EXPECT_EQ(FreshScalar("SELECT z FROM public." + DBNameOf(table.get())), "7");
}

TEST_F(LocalGrid, MissingParametersAreNamedAndNothingIsWritten) {
  auto project = NewProject("Без сетки");
  // xgeo and azimuth are left out, and the error names exactly those two, in that order.
  SetParams(project.get(), {{"ygeo", 1}, {"xmin", 2}, {"ymin", 3}});
  auto table = GridTable(project.get());
  Exec("INSERT INTO public." + DBNameOf(table.get()) + " (id, x, y, z) OVERRIDING SYSTEM VALUE VALUES (1, 10, 20, 30)");
  table->SetRecalcCoords(true);
  ASSERT_EQ(table->SetValueFloat(Arg("x"), 1), S_OK);
  EXPECT_EQ(table->DataUpdate(1), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(table.get()), "TGeoTableEditor.DataUpdate: xgeo, azimuth. E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(FreshScalar("SELECT concat_ws('|', x, y, z) FROM public." + DBNameOf(table.get())), "10|20|30");
  // The assignment waits; without the grid it is written as given.
  table->SetRecalcCoords(false);
  EXPECT_EQ(table->DataUpdate(1), S_OK) << LastError(table.get());
  EXPECT_EQ(FreshScalar("SELECT concat_ws('|', x, y, z) FROM public." + DBNameOf(table.get())), "1|20|30");
}

}  // namespace
