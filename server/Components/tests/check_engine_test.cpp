// The check route on the real engine: the findings of a borehole table's checks as the
// engine writes them, and the refusals a client's input or a project parameter causes.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "engine_routes.h"

namespace lodegate::test {
namespace {

class CheckEngine : public EngineRouteTest {};

TEST_F(CheckEngine, ChecksOfABoreholeTable) {
  StartServer();
  const std::string pid = NewProject("Check route boreholes");
  const std::string boreholes = NewTable(pid, 20, "Boreholes");
  const std::string samples = ChildOfKind(boreholes, 22);
  ASSERT_FALSE(samples.empty());
  const std::string holes = DataTable(boreholes);
  Exec("INSERT INTO " + holes +
       " (borehole_name, x, y, z, col_length) VALUES ('B1', 1, 2, 3, 10), ('B2', 4, 5, 6, 20)");
  const std::string path = "/table/" + boreholes + "/check";

  // Check 1 on an empty sample table: every borehole without samples.
  const Reply parents = Send("POST", path, R"({"cod": 1})");
  ASSERT_EQ(parents.status, 200) << parents.body;
  EXPECT_EQ(parents.header("Content-Type"), "application/json; charset=utf-8");
  ASSERT_TRUE(parents.json.isArray()) << parents.body;
  EXPECT_EQ(parents.json.size(), 2u) << parents.body;

  // Every borehole with a sample: nothing found.
  Exec("INSERT INTO " + DataTable(samples) +
       " (pid, borehole_name, col_from, col_before) SELECT id, borehole_name, 0, 1 FROM " + holes);
  const Reply none = Send("POST", path, R"({"cod": 1})");
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "[]");

  // Check 5 without a component column.
  const Reply noComponent = Send("POST", path, R"({"cod": 5})");
  EXPECT_EQ(noComponent.status, 422) << noComponent.body;
  EXPECT_EQ(noComponent.json["status"].asString(), "422 Kernel E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(noComponent.json["message"].asString(),
            "The check cannot run on this table: it has no child table of the kind the check reads, or the component "
            "column is not one of that table's columns");

  // A column that is no component.
  const std::string depth =
      NewColumn(samples, R"({"newname": "Depth", "colname": "depth_m", "typedata": 1, "typecolumn": 101})");
  const Reply notComponent = Send("POST", path, R"({"cod": 8, "cid": ")" + depth + R"(", "tid": ")" + samples + "\"}");
  EXPECT_EQ(notComponent.status, 422) << notComponent.body;
  EXPECT_EQ(notComponent.json["message"].asString(), "Column is not a component" + depth);

  // Check 9 under a project whose angle convention is no convention.
  // (The project route refuses the value; the database holds what another program wrote.)
  Exec("INSERT INTO geoparams (gpr_id, gpr_json) VALUES (" + Literal(pid) +
       ", '{\"inclinangle\": 5}') ON CONFLICT (gpr_id) DO UPDATE SET gpr_json = EXCLUDED.gpr_json");
  const Reply convention = Send("POST", path, R"({"cod": 9})");
  EXPECT_EQ(convention.status, 500) << convention.body;
  EXPECT_EQ(convention.json["status"].asString(), "500 Kernel S_FALSE");
  EXPECT_EQ(convention.json["message"].asString(),
            "TCheck_9.CheckInputValue: incorrect project parameter <inclinangle>. S_FALSE");
}

}  // namespace
}  // namespace lodegate::test
