// Writes the database refuses, on the real engine: a login whose role may read the
// catalogue but not write it. Every refusal keeps its route's status and carries a message
// that names the failure.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "engine_routes.h"
#include "lode/test/pg.h"

namespace lodegate::test {
namespace {

class RefusedWrites : public EngineRouteTest {
 protected:
  // A role of this test's database that may log in and read, and nothing else.
  void SetUp() override {
    EngineRouteTest::SetUp();
    role_ = Database() + "_reader";
    password_ = NewSessionId();
    DropRole();
    SuperExec("CREATE ROLE " + role_ + " LOGIN PASSWORD " + Literal(password_) + "; GRANT CONNECT ON DATABASE " +
              Database() + " TO " + role_ + "; GRANT USAGE ON SCHEMA public TO " + role_ +
              "; GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + role_);
  }
  void TearDown() override {
    EngineRouteTest::TearDown();
    DropRole();
  }
  void DropRole() {
    SuperExec("DO $$BEGIN IF EXISTS (SELECT FROM pg_roles WHERE rolname = " + Literal(role_) +
              ") THEN EXECUTE 'DROP OWNED BY " + role_ + "'; EXECUTE 'DROP ROLE " + role_ + "'; END IF; END$$");
  }

  Client ReaderClient() {
    Client c = NewClient();
    c.authorization = NewSessionId();
    const Reply login = c.Login(Credentials(role_, password_));
    EXPECT_EQ(login.status, 200) << login.body;
    return c;
  }

  std::string role_, password_;
};

TEST_F(RefusedWrites, EveryRefusalNamesItsFailure) {
  StartServer();
  const std::string pid = NewProject("Read only");
  const std::string tid = NewTable(pid, 11, "Assays");
  const std::string cid =
      NewColumn(tid, R"({"newname": "Grade", "colname": "grade", "typedata": 1, "typecolumn": 101})");
  const std::string holes = NewTable(pid, 20, "Holes");
  const std::string samples = ChildOfKind(holes, 22);
  NewColumn(samples, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
  const std::string condition =
      NewColumn(samples, R"({"newname": "Ore", "colname": "ore", "typedata": 0, "typecolumn": 130})");
  const std::string empty = NewTable(pid, 11, "Empty");
  const std::string bare = NewProject("Without tables");
  const std::string before = CatalogueWithout("");

  Client reader = ReaderClient();
  struct Case {
    std::string what, method, path, body;
    int status;  // as the route answers any engine failure of the step
  };
  const std::string table = "/table/" + tid;
  const std::string column = table + "/column/" + cid;
  const std::vector<Case> cases = {
      {"new project", "POST", "/projects/newproject", R"({"newname": "Refused"})", 500},
      {"project rename", "PUT", "/project/" + pid, R"({"newname": "Renamed"})", 500},
      {"project parameters", "PUT", "/project/" + pid, R"({"xmin": 1.5})", 500},
      {"project clear", "PUT", "/project/" + pid + "/clear", "", 500},
      {"project deletion", "DELETE", "/project/" + bare, "", 500},
      {"new table", "POST", "/project/" + pid + "/newtable", R"({"grouptable": 11, "nametable": "Refused"})", 500},
      {"project column", "POST", "/project/" + pid + "/newcolumn",
       R"({"newname": "Refused", "colname": "refused", "typedata": 1, "typecolumn": 101, "autoadd": true, "tables": [")" +
           tid + R"("]})",
       500},
      {"table rename", "PUT", table, R"({"newname": "Renamed"})", 500},
      {"child table", "POST", table + "/newtable", R"({"grouptable": 11, "nametable": "Refused"})", 500},
      {"table deletion", "DELETE", "/table/" + empty, "", 500},
      {"new column", "POST", table + "/newcolumn",
       R"({"newname": "Refused", "colname": "refused", "typedata": 1, "typecolumn": 101})", 500},
      {"column change", "PUT", column, R"({"newname": "Renamed", "max": 20})", 500},
      {"column deletion", "DELETE", column, "", 500},
      {"condition", "PUT", "/table/" + samples + "/column/" + condition + "/condition",
       R"({"colname": "au", "typmest": 6, "params": {"calc_type": 1, "cutoff": 1, "maxwaste": 1.5, "minore": 0}})",
       500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = reader.Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    ASSERT_TRUE(r.json.isObject()) << r.body;
    const std::string message = r.json["message"].asString();
    EXPECT_FALSE(r.json["status"].asString().empty()) << r.body;
    EXPECT_NE(message.find("permission denied"), std::string::npos) << r.body;
  }
  EXPECT_EQ(CatalogueWithout(""), before);
}

}  // namespace
}  // namespace lodegate::test
