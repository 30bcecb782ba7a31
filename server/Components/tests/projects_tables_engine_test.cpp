// The project, table and table column routes on the real engine: every mutating route with
// the catalogue and the data read back after it, angle conversions under concurrent
// parameter writes, texts that would break SQL, and parallel requests of one and two logins.
#include <gtest/gtest.h>
#include <json/json.h>

#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_routes.h"

namespace lodegate::test {
namespace {

// Fixture for these tests, adding two helpers that read parameter JSON in one canonical text form,
// so two texts with the same keys and values compare equal.
class ProjectsTablesEngine : public EngineRouteTest {
 protected:
  // gpr_json of an object, normalised.
  static std::string ParamsOf(const std::string& id) {
    // The cast through jsonb makes key order and spacing irrelevant. A missing geoparams row gives
    // whatever Scalar returns for no row.
    return Scalar("SELECT gpr_json::jsonb::text FROM geoparams WHERE gpr_id = " + Literal(id));
  }
  // A JSON text as ParamsOf writes it.
  static std::string Normalised(const std::string& json) { return Scalar("SELECT " + Literal(json) + "::jsonb::text"); }
};

// Walks a project through create, duplicate create, rename, hand-made geometry, binding to a
// technical project, a bind to an unknown id, clear, reads, and delete with and without a table.
// After each route the stored rows are checked.
TEST_F(ProjectsTablesEngine, ProjectRoutesWriteTheCatalogue) {
  StartServer();
  const std::string pid = NewProject("Walk");
  ASSERT_FALSE(pid.empty());
  const std::string key = Literal(pid);
  EXPECT_EQ(Scalar("SELECT gp_name FROM geoprojects WHERE gp_id = " + key), "Walk");
  EXPECT_EQ(ParamsOf(pid), Normalised(R"({"inclinangle": 1})"));

  Json::Value body;
  body["newname"] = "Walk";
  // Project names are unique: a second create with a taken name is refused with 422, and the count
  // of rows with that name stays 1.
  EXPECT_EQ(Send("POST", "/projects/newproject", body).status, 422);
  EXPECT_EQ(Scalar("SELECT count(*) FROM geoprojects WHERE gp_name = 'Walk'"), "1");

  body["newname"] = "Walk renamed";
  EXPECT_EQ(Send("PUT", "/project/" + pid, body).status, 204);
  EXPECT_EQ(Scalar("SELECT gp_name FROM geoprojects WHERE gp_id = " + key), "Walk renamed");

  // A hand-made geometry ends any binding to a technical project.
  EXPECT_EQ(Send("PUT", "/project/" + pid, R"({"xmin": 1.5, "xletter": "A", "axis": true})").status, 204);
  // The test expects Scalar to return "[NULL]" for a SQL null, so this checks that the key is
  // absent after the geometry write.
  EXPECT_EQ(Scalar("SELECT gpr_json::jsonb ->> 'idtech' FROM geoparams WHERE gpr_id = " + key), "[NULL]");
  EXPECT_EQ(Scalar("SELECT gpr_json::jsonb ->> 'xmin' FROM geoparams WHERE gpr_id = " + key), "1.5");
  EXPECT_EQ(Scalar("SELECT gpr_json::jsonb ->> 'xletter' FROM geoparams WHERE gpr_id = " + key), "A");

  // The technical project is inserted straight into the projects table through SuperExec, so the
  // route below has a real row to copy from.
  SuperExec(
      "INSERT INTO projects (idproject, prname, rights, x_min, x_max, y_min, y_max, z_min, z_max, xgeo, ygeo, azimuth) "
      "VALUES (41, 'Рудник 41', 2, 10, 20, 30, 40, -50, 60, 1000, 2000, 12.5)");
  const std::string tech = "00000000-0000-0000-0000-000000000029";  // 41
  EXPECT_EQ(Send("PUT", "/project/" + pid + "/tech", R"({"idtech": ")" + tech + R"("})").status, 204);
  // The extent, origin and rotation copied from the technical project, compared as numbers.
  EXPECT_EQ(Scalar("SELECT concat_ws('|', (j->>'xmin')::float8, (j->>'xmax')::float8, (j->>'ymin')::float8, "
                   "(j->>'ymax')::float8, (j->>'zmin')::float8, (j->>'zmax')::float8, (j->>'xgeo')::float8, "
                   "(j->>'ygeo')::float8, (j->>'azimuth')::float8, j->>'axis', j->>'idtech') "
                   "FROM (SELECT gpr_json::jsonb j FROM geoparams WHERE gpr_id = " +
                   key + ") p"),
            "10|20|30|40|-50|60|1000|2000|12.5|true|" + tech);
  // Snapshot of the bound parameters. A failed bind must leave them byte for byte as they are.
  const std::string bound = ParamsOf(pid);
  // The id differs from the only technical project inserted, so the route finds nothing and
  // answers 404.
  const Reply unknown =
      Send("PUT", "/project/" + pid + "/tech", R"({"idtech": "00000000-0000-0000-0000-00000000002A"})");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(ParamsOf(pid), bound);

  EXPECT_EQ(Send("PUT", "/project/" + pid + "/clear").status, 204);
  EXPECT_EQ(ParamsOf(pid), Normalised(R"({"inclinangle": 1})"));

  const Reply info = Send("GET", "/project/" + pid);
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.json["Name"].asString(), "Walk renamed");
  EXPECT_EQ(info.json["Params"]["inclinangle"].asInt(), 1);
  const Reply listed = Send("GET", "/projects");
  ASSERT_EQ(listed.status, 200);
  std::set<std::string> names;
  for (const Json::Value& item : listed.json["Items"]) names.insert(item["Name"].asString());
  EXPECT_TRUE(names.count("Walk renamed")) << listed.body;
  const Reply techInfo = Send("GET", "/project/tech/" + tech);
  EXPECT_EQ(techInfo.status, 200) << techInfo.body;
  EXPECT_EQ(techInfo.json["Name"].asString(), "Рудник 41");

  // A project with a table is not deleted; one without is, with its parameters.
  const std::string tid = NewTable(pid, 11, "Only table");
  const Reply refused = Send("DELETE", "/project/" + pid);
  EXPECT_EQ(refused.status, 422);
  // The refusal carries a status text and a message in the JSON body as well as the HTTP code.
  EXPECT_EQ(refused.json["status"].asString(), "422 Kernel");
  EXPECT_EQ(refused.json["message"].asString(), "Cannot delete project. It has tables.");
  EXPECT_EQ(Scalar("SELECT count(*) FROM geoprojects WHERE gp_id = " + key), "1");
  // The project's only table is deleted first, so the same DELETE on the project then succeeds.
  EXPECT_EQ(Send("DELETE", "/table/" + tid).status, 204);
  EXPECT_EQ(Send("DELETE", "/project/" + pid).status, 204);
  EXPECT_EQ(Scalar("SELECT count(*) FROM geoprojects WHERE gp_id = " + key), "0");
  // Deleting the project also removes its geoparams row, not only its catalogue row.
  EXPECT_EQ(Scalar("SELECT count(*) FROM geoparams WHERE gpr_id = " + key), "0");
  EXPECT_EQ(Send("GET", "/project/" + pid).status, 404);
}

// Covers table creation with the extra tables that come with kind 20, child tables, renames,
// clearing through children, and delete with and without auto-clear. It ends by deleting a subtree
// and the project.
TEST_F(ProjectsTablesEngine, TableRoutesWriteTheCatalogueAndTheData) {
  StartServer();
  const std::string pid = NewProject("Tables walk");
  const std::string holes = NewTable(pid, 20, "Holes");
  ASSERT_FALSE(holes.empty());
  // Creating one table of kind 20 is expected to add three catalogue rows for the project, of
  // kinds 20, 21 and 22.
  EXPECT_EQ(Scalar("SELECT string_agg(gt_type::text, ',' ORDER BY gt_type) FROM geotables WHERE gt_projectid = " +
                   Literal(pid)),
            "20,21,22");
  // pg_tables holds names in lower case, so the catalogue name is lowered before the join. A count
  // of 3 means every catalogue row has a real data table.
  EXPECT_EQ(Scalar("SELECT count(*) FROM geotables g JOIN pg_tables t ON t.tablename = lower(g.gt_table) "
                   "WHERE g.gt_projectid = " +
                   Literal(pid)),
            "3");
  const std::string spots = NewChildTable(holes, 23, "Spots");
  // "t" is PostgreSQL's text for boolean true: Spots' parent id is the Holes table.
  EXPECT_EQ(Scalar("SELECT gt_pid = " + Literal(holes) + "::uuid FROM geotables WHERE gt_id = " + Literal(spots)), "t");

  // Renames: to a free name, to a sibling's name (refused, nothing changed).
  const std::string trenches = NewTable(pid, 40, "Trenches");
  Json::Value body;
  body["newname"] = "Holes 2";
  EXPECT_EQ(Send("PUT", "/table/" + holes, body).status, 204);
  EXPECT_EQ(Scalar("SELECT gt_name FROM geotables WHERE gt_id = " + Literal(holes)), "Holes 2");
  body["newname"] = "Trenches";
  const Reply taken = Send("PUT", "/table/" + holes, body);
  EXPECT_EQ(taken.status, 422);
  EXPECT_EQ(taken.json["status"].asString(), "422 Kernel E_DUPLICATE_NAME") << taken.body;
  EXPECT_EQ(Scalar("SELECT gt_name FROM geotables WHERE gt_id = " + Literal(holes)), "Holes 2");

  // Clearing empties the table and its children.
  const std::string sample = ChildOfKind(holes, 22);
  Exec("INSERT INTO " + DataTable(holes) + " (borehole_name) VALUES ('С-1'), ('С-2')");
  // One sample row per borehole, linked through pid to the borehole's id. Clearing the parent must
  // empty this child table too.
  Exec("INSERT INTO " + DataTable(sample) + " (pid) SELECT id FROM " + DataTable(holes));
  EXPECT_EQ(Send("PUT", "/table/" + holes + "/clear").status, 204);
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + DataTable(holes)), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + DataTable(sample)), "0");

  // Without auto-clear a table with rows stays; its rows too.
  const std::string plain = NewTable(pid, 11, "Plain");
  Exec("INSERT INTO " + DataTable(plain) + " DEFAULT VALUES");
  const Reply kept = Send("DELETE", "/table/" + plain);
  // The server here was started without auto-clear, so a table holding a row refuses deletion and
  // keeps both its row and its catalogue entry.
  EXPECT_EQ(kept.status, 422) << kept.body;
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + DataTable(plain)), "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM geotables WHERE gt_id = " + Literal(plain)), "1");

  // The guard looks at the table's own rows: an empty table goes with a child holding rows.
  const std::string parent = NewTable(pid, 11, "Parent");
  const std::string child = NewChildTable(parent, 11, "Child");
  const std::string childData = DataTable(child);
  // pid is NULL, so these child rows need no parent rows. The parent itself stays empty while the
  // child holds two rows.
  Exec("INSERT INTO " + childData + " (pid) VALUES (NULL), (NULL)");
  EXPECT_EQ(Send("DELETE", "/table/" + parent).status, 204);
  EXPECT_EQ(Scalar("SELECT count(*) FROM geotables WHERE gt_id IN (" + Literal(parent) + ", " + Literal(child) + ")"),
            "0");
  // substr drops the first and last characters of the name DataTable returns, leaving the bare
  // name matched against pg_tables.tablename. A count of 0 means the child's data table was
  // dropped.
  EXPECT_EQ(
      Scalar("SELECT count(*) FROM pg_tables WHERE tablename = " + Literal(childData.substr(1, childData.size() - 2))),
      "0");

  // With auto-clear the table is emptied first, then deleted with its data table.
  StartServer(true);
  // The data table name is read before the delete, because the catalogue row it comes from is gone
  // afterwards.
  const std::string plainData = DataTable(plain);
  EXPECT_EQ(Send("DELETE", "/table/" + plain).status, 204);
  EXPECT_EQ(Scalar("SELECT count(*) FROM geotables WHERE gt_id = " + Literal(plain)), "0");
  EXPECT_EQ(
      Scalar("SELECT count(*) FROM pg_tables WHERE tablename = " + Literal(plainData.substr(1, plainData.size() - 2))),
      "0");
  EXPECT_EQ(Send("GET", "/table/" + plain).status, 404);

  // The borehole table goes with its subtree.
  EXPECT_EQ(Send("DELETE", "/table/" + holes).status, 204);
  // Deleting Holes removes kinds 20 to 23, Spots included. Only the three rows that came with
  // Trenches remain.
  EXPECT_EQ(Scalar("SELECT string_agg(gt_type::text, ',' ORDER BY gt_type) FROM geotables WHERE gt_projectid = " +
                   Literal(pid)),
            "40,41,42");
  EXPECT_EQ(Send("DELETE", "/table/" + trenches).status, 204);
  EXPECT_EQ(Send("DELETE", "/project/" + pid).status, 204);
}

// A name in use under the same owner is refused before anything is written, the table's
// own current name included; a free name is written.
TEST_F(ProjectsTablesEngine, RenamingATableToANameInUseWritesNothing) {
  StartServer();
  const std::string pid = NewProject("Names walk");
  const std::string holes = NewTable(pid, 20, "Holes");
  const std::string trenches = NewTable(pid, 40, "Trenches");
  const std::string spots = NewChildTable(holes, 23, "Spots");
  // The row versions of the table's catalogue and parameter rows change with any write.
  auto versions = [](const std::string& tid) {
    return Scalar(
        "SELECT t.xmin::text || '/' || coalesce(p.xmin::text, '-') FROM geotables t "
        "LEFT JOIN geoparams p ON p.gpr_id = t.gt_id WHERE t.gt_id = " +
        Literal(tid));
  };
  struct Case {
    std::string what, tid, name;
    int status;
  };
  // The first two cases rename a table to the name it already has, which is refused like a
  // sibling's name. Only the last case, a name no table uses, succeeds.
  for (const Case& c : std::vector<Case>{{"its own name", holes, "Holes", 422},
                                         {"a child's own name", spots, "Spots", 422},
                                         {"a sibling's name", holes, "Trenches", 422},
                                         {"a free name", trenches, "Trenches 2", 204}}) {
    SCOPED_TRACE(c.what);
    // Both snapshots are taken per case, so a refused case is compared against the state left by
    // the cases before it.
    const std::string before = CatalogueWithout(""), version = versions(c.tid);
    Json::Value body;
    body["newname"] = c.name;
    const Reply r = Send("PUT", "/table/" + c.tid, body);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 204) {
      EXPECT_EQ(Scalar("SELECT gt_name FROM geotables WHERE gt_id = " + Literal(c.tid)), c.name);
      // A successful rename must change at least one row version.
      EXPECT_NE(versions(c.tid), version);
      continue;
    }
    EXPECT_EQ(r.json["status"].asString(), "422 Kernel E_DUPLICATE_NAME") << r.body;
    // The message embeds the requested name: for the sibling case it reads "table Trenches
    // exists".
    EXPECT_EQ(r.json["message"].asString(), "TGeoTableEditor.SetName: table " + c.name + " exists. E_DUPLICATE_NAME");
    EXPECT_EQ(versions(c.tid), version);
    EXPECT_EQ(CatalogueWithout(""), before);
  }
}

// Creates, refuses, updates, moves, clears and deletes a column, checking geocolumns and the data
// table's real columns after each step.
TEST_F(ProjectsTablesEngine, TableColumnRoutesWriteTheCatalogueAndTheData) {
  StartServer();
  const std::string pid = NewProject("Columns walk");
  const std::string tid = NewTable(pid, 11, "Assays");
  const std::string data = DataTable(tid);
  const std::string columns = "/table/" + tid + "/column/";

  const Reply made = Send("POST", "/table/" + tid + "/newcolumn",
                          R"({"newname": "Grade", "colname": "grade", "typedata": 1, "typecolumn": 101,
                              "unique": false, "default": "5", "min": 0, "max": 10})");
  const std::string cid = CreatedId(made);
  const std::string key = Literal(cid);
  // The catalogue must hold every value sent, and gc_tableid must point at the owning table.
  EXPECT_EQ(Scalar("SELECT concat_ws('|', gc_name, lower(gc_column), gc_typedate, gc_typecol, gc_default, gc_min, "
                   "gc_max, gc_tableid = " +
                   Literal(tid) + "::uuid) FROM geocolumns WHERE gc_id = " + key),
            "Grade|grade|1|101|5|0|10|t");
  // The column also exists in the data table, under the lower-case name found in
  // information_schema.
  EXPECT_EQ(Scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = " +
                   Literal(data.substr(1, data.size() - 2)) + " AND column_name = 'grade'"),
            "1");
  const Reply info = Send("GET", columns + cid);
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.json["Name"].asString(), "Grade") << info.body;

  // Refusals create nothing and say why (422): a taken name, reserved words, a name SQL
  // would read apart, a kind only the engine adds.
  const std::string before = CatalogueWithout("");
  struct Refused {
    std::string body, status, message;
  };
  // Shared tail of the reserved-word messages. The quoted name in each message keeps the spelling
  // that was sent: "From", "USER".
  const std::string reserved = "\" is reserved: choose another name.";
  // The first case reuses the display name "Grade" with a new colname and is still refused. Its
  // message is left empty, so only the status is compared. The reserved-word cases cover lower,
  // mixed and upper case and two data types.
  for (const Refused& r : std::vector<Refused>{
           {R"({"newname": "Grade", "colname": "grade2", "typedata": 1, "typecolumn": 101})",
            "422 Kernel E_DUPLICATE_NAME", ""},
           {R"({"newname": "Select", "colname": "select", "typedata": 1, "typecolumn": 101})", "422",
            "Column name \"select" + reserved},
           {R"({"newname": "Type", "colname": "type", "typedata": 3, "typecolumn": 101})", "422",
            "Column name \"type" + reserved},
           {R"({"newname": "From", "colname": "From", "typedata": 1, "typecolumn": 101})", "422",
            "Column name \"From" + reserved},
           {R"({"newname": "User", "colname": "USER", "typedata": 3, "typecolumn": 101})", "422",
            "Column name \"USER" + reserved},
           {R"({"newname": "Percent", "colname": "a(m)%", "typedata": 1, "typecolumn": 101})", "422",
            "Column name \"a(m)%\" is not valid: it takes 1 to 63 Latin letters, digits and \"_\", and does not begin "
            "with a digit."},
           {R"({"newname": "Key", "colname": "key2", "typedata": 0, "typecolumn": 102})", "422",
            "Column \"key2\": a column of kind 102 cannot be added."},
       }) {
    const Reply refused = Send("POST", "/table/" + tid + "/newcolumn", r.body);
    EXPECT_EQ(refused.status, 422) << r.body << "\n" << refused.body;
    EXPECT_EQ(refused.json["status"].asString(), r.status) << r.body;
    if (!r.message.empty()) {
      EXPECT_EQ(refused.json["message"].asString(), r.message) << r.body;
    }
    // No refusal may leave any trace in the catalogue.
    EXPECT_EQ(CatalogueWithout(""), before) << r.body;
  }

  // Update, then position (applied after the write; the catalogue stays dense).
  EXPECT_EQ(Send("PUT", columns + cid, R"({"newname": "Grade %", "max": 20, "required": true})").status, 204);
  // Fields the PUT did not send stay as they were: gc_min is still 0, and only the name and max
  // change.
  EXPECT_EQ(Scalar("SELECT concat_ws('|', gc_name, gc_min, gc_max) FROM geocolumns WHERE gc_id = " + key),
            "Grade %|0|20");
  CreatedId(Send("POST", "/table/" + tid + "/newcolumn",
                 R"({"newname": "Depth", "colname": "depth", "typedata": 1, "typecolumn": 101})"));
  // Before the move the order is id 0, grade 1, depth 2. Moving grade to position 2 gives id,
  // depth, grade, with the positions renumbered 0, 1, 2.
  EXPECT_EQ(Send("PUT", columns + cid, R"({"position": 2})").status, 204);
  EXPECT_EQ(Scalar("SELECT string_agg(lower(gc_column), ',' ORDER BY gc_position) FROM geocolumns WHERE gc_tableid = " +
                   Literal(tid)),
            "id,depth,grade");
  EXPECT_EQ(
      Scalar("SELECT string_agg(gc_position::text, ',' ORDER BY gc_position) FROM geocolumns WHERE gc_tableid = " +
             Literal(tid)),
      "0,1,2");

  // Clearing sets the values back to the column's default.
  Exec("INSERT INTO " + data + " (grade) VALUES (1.5), (NULL)");
  EXPECT_EQ(Send("PUT", columns + cid + "/clear").status, 204);
  // 1.5 and NULL both become the default 5. coalesce is there because string_agg skips NULLs, so a
  // NULL left behind would show as "null" instead of disappearing.
  EXPECT_EQ(Scalar("SELECT string_agg(coalesce(grade::text, 'null'), ',' ORDER BY id) FROM " + data), "5,5");

  // The ID column is not the client's.
  const std::string idColumn =
      Scalar("SELECT gc_id FROM geocolumns WHERE gc_tableid = " + Literal(tid) + " AND upper(gc_column) = 'ID'");
  // The table's ID column is looked up by name, case-insensitively. Both clear and delete on it
  // answer 403 with a system-element status.
  const Reply clearId = Send("PUT", columns + idColumn + "/clear");
  EXPECT_EQ(clearId.status, 403) << clearId.body;
  EXPECT_EQ(clearId.json["status"].asString(), "403 Kernel E_SYSTEM_ELEMENT");
  EXPECT_EQ(Send("DELETE", columns + idColumn).status, 403);
  // Both rows still have ids, so the refused requests did not touch the data.
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + data + " WHERE id IS NOT NULL"), "2");

  EXPECT_EQ(Send("DELETE", columns + cid).status, 204);
  EXPECT_EQ(Scalar("SELECT count(*) FROM geocolumns WHERE gc_id = " + key), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = " +
                   Literal(data.substr(1, data.size() - 2)) + " AND column_name = 'grade'"),
            "0");
  EXPECT_EQ(Send("GET", columns + cid).status, 404);
}

// Each of two logins changes "inclinangle" of one project at the same moment: the stored
// angles follow the stored convention, converted once from the old one to the final one.
TEST_F(ProjectsTablesEngine, ConcurrentAngleConventionChangesConvertOnce) {
  // The second login makes two separate sessions write to the same project.
  StartServer();
  Client other = LoggedInClient();
  const std::string pid = NewProject("Angles");
  const std::string holes = NewTable(pid, 20, "Holes");
  const std::string inclin = DataTable(ChildOfKind(holes, 21));
  Exec("INSERT INTO " + DataTable(holes) + " (borehole_name) VALUES ('С-1')");
  const std::string convention =
      "SELECT gpr_json::jsonb ->> 'inclinangle' FROM geoparams WHERE gpr_id = " + Literal(pid);

  // 30 stored in convention 1 is, in convention c: 0 → 120, 1 → 30, 2 → -30.
  const std::map<std::string, std::string> corner = {{"0", "120"}, {"1", "30"}, {"2", "-30"}};
  struct Round {
    int first, second;
  };
  // The pairs include same-value pairs and both orders of 0 and 2, so either request can be the
  // one that lands last.
  for (const Round& round : std::vector<Round>{{0, 0}, {2, 2}, {0, 2}, {2, 0}, {0, 0}, {2, 0}}) {
    ASSERT_EQ(Send("PUT", "/project/" + pid, R"({"inclinangle": 1})").status, 204);
    // Each round resets the convention to 1 and rewrites a single corner of 30, so rounds do not
    // affect each other.
    Exec("TRUNCATE " + inclin + "; INSERT INTO " + inclin + " (pid, depth, corner) SELECT id, 0, 30 FROM " +
         DataTable(holes));
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto change = [&](Client& c, int value) {
      start.wait();
      return c.Send("PUT", "/project/" + pid, R"({"inclinangle": )" + std::to_string(value) + "}").status;
    };
    auto a = std::async(std::launch::async, change, std::ref(*client), round.first);
    auto b = std::async(std::launch::async, change, std::ref(other), round.second);
    go.set_value();
    EXPECT_EQ(a.get(), 204);
    EXPECT_EQ(b.get(), 204);
    // The expected corner is chosen by the convention actually stored, because which request wins
    // is not fixed.
    const std::string stored = Scalar(convention);
    ASSERT_TRUE(corner.count(stored)) << stored;
    EXPECT_EQ(Scalar("SELECT corner FROM " + inclin), corner.at(stored))
        << round.first << " and " << round.second << " to convention " << stored;
  }
}

// Texts that end a SQL literal or statement, in every free-text member: each is stored as
// sent and nothing outside the object named changes.
TEST_F(ProjectsTablesEngine, HostileTextsAreStoredAsSent) {
  StartServer();
  const std::string pid = NewProject("Hostile");
  const std::string tid = NewTable(pid, 11, "Hostile table");
  const std::string cid =
      CreatedId(Send("POST", "/table/" + tid + "/newcolumn",
                     R"({"newname": "Note", "colname": "note", "typedata": 3, "typecolumn": 101})"));
  const std::string formula =
      CreatedId(Send("POST", "/table/" + tid + "/newcolumn",
                     R"({"newname": "Twice", "colname": "twice", "typedata": 1, "typecolumn": 111})"));
  // The counter makes every name distinct, so no create or rename is refused as a duplicate.
  int n = 0;
  for (const std::string& text : kHostileTexts) {
    SCOPED_TRACE(text);
    const std::string unique = text + " " + std::to_string(++n);
    Json::Value body(Json::objectValue);

    std::string before = CatalogueWithout("");
    body["newname"] = unique;
    // The new project's name must be stored as sent. Apart from that project, the catalogue must
    // match the snapshot taken before.
    const std::string project = NewProject(unique);
    EXPECT_EQ(Scalar("SELECT gp_name FROM geoprojects WHERE gp_id = " + Literal(project)), unique);
    EXPECT_EQ(CatalogueWithout(project), before);

    before = CatalogueWithout(pid);
    body = Json::Value(Json::objectValue);
    body["newname"] = "P " + unique;
    // All three letters get the hostile text, but only zletter is read back.
    for (const char* letter : {"xletter", "yletter", "zletter"}) body[letter] = text;
    EXPECT_EQ(Send("PUT", "/project/" + pid, body).status, 204);
    EXPECT_EQ(Scalar("SELECT gp_name FROM geoprojects WHERE gp_id = " + Literal(pid)), "P " + unique);
    EXPECT_EQ(Scalar("SELECT gpr_json::jsonb ->> 'zletter' FROM geoparams WHERE gpr_id = " + Literal(pid)), text);
    EXPECT_EQ(CatalogueWithout(pid), before);

    before = CatalogueWithout("");
    const std::string table = NewTable(pid, 11, unique);
    EXPECT_EQ(Scalar("SELECT gt_name FROM geotables WHERE gt_id = " + Literal(table)), unique);
    EXPECT_EQ(CatalogueWithout(table), before);
    before = CatalogueWithout(table);
    body = Json::Value(Json::objectValue);
    body["newname"] = "T " + unique;
    EXPECT_EQ(Send("PUT", "/table/" + table, body).status, 204);
    EXPECT_EQ(Scalar("SELECT gt_name FROM geotables WHERE gt_id = " + Literal(table)), "T " + unique);
    EXPECT_EQ(CatalogueWithout(table), before);

    before = CatalogueWithout(cid);
    body = Json::Value(Json::objectValue);
    body["newname"] = "C " + unique;
    // The text goes into both the display name and the default of a text column, stored as sent.
    body["default"] = text;
    const Reply named = Send("PUT", "/table/" + tid + "/column/" + cid, body);
    EXPECT_EQ(named.status, 204) << named.body;
    EXPECT_EQ(Scalar("SELECT gc_name || '|' || gc_default FROM geocolumns WHERE gc_id = " + Literal(cid)),
              "C " + unique + "|" + text);
    EXPECT_EQ(CatalogueWithout(cid), before);

    before = CatalogueWithout(formula);
    body = Json::Value(Json::objectValue);
    // The same text sent as the formula of the column created with kind 111 must also be stored
    // unchanged.
    body["formula"] = text;
    const Reply computed = Send("PUT", "/table/" + tid + "/column/" + formula, body);
    EXPECT_EQ(computed.status, 204) << computed.body;
    EXPECT_EQ(Scalar("SELECT gc_formula FROM geocolumns WHERE gc_id = " + Literal(formula)), text);
    EXPECT_EQ(CatalogueWithout(formula), before);
  }
  // The project list can still be read after every hostile text has been stored.
  EXPECT_EQ(Send("GET", "/projects").status, 200);
}

// Six requesters at once, each on sessions[t % 2]: a new column in columnTables[t % 2], a
// rename of the shared table and of the project, and recursive reads of both. Every one
// gets its replies.
void SendAtOnce(EngineRouteTest& test, const std::vector<std::string>& sessions, const std::string& pid,
                const std::string& shared, const std::vector<std::string>& columnTables, int& made) {
  // Each thread sends five requests in a fixed order and returns their codes in that order.
  constexpr int kThreads = 6;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<std::vector<int>>> replies;
  for (int t = 0; t < kThreads; ++t) {
    // With one session all six threads share a login; with two they alternate by t % 2. Column
    // tables are chosen the same way.
    Client c = test.NewClientOf(sessions[t % sessions.size()]);
    const std::string tid = columnTables[t % columnTables.size()];
    // made + t keeps column and new names distinct across threads and across calls. For example,
    // the second call uses 6 to 11.
    const std::string n = std::to_string(made + t);
    // The Client is moved into the lambda and everything else is captured by copy, so each thread
    // works only on its own values. mutable allows Send on the captured Client.
    replies.push_back(std::async(std::launch::async, [=, c = std::move(c)]() mutable {
      start.wait();
      return std::vector<int>{
          c.Send("POST", "/table/" + tid + "/newcolumn",
                 R"({"newname": "C)" + n + R"(", "colname": "c)" + n + R"(", "typedata": 0, "typecolumn": 101})")
              .status,
          c.Send("PUT", "/table/" + shared, R"({"newname": "Busy )" + n + R"("})").status,
          c.Send("GET", "/table/" + shared + "?recursion=true").status,
          c.Send("PUT", "/project/" + pid, R"({"newname": "Parallel )" + n + R"("})").status,
          c.Send("GET", "/project/" + pid + "?recursion=true").status};
    }));
  }
  go.set_value();
  // Every thread must get exactly 201, 204, 200, 204, 200: no request fails or is left unanswered
  // under contention.
  for (auto& r : replies) EXPECT_EQ(r.get(), (std::vector<int>{201, 204, 200, 204, 200}));
  // Advanced by the number of threads, so the caller can count the columns created so far.
  made += kThreads;
}

// Each column once, at dense positions after the system columns.
std::string ColumnsWhole(const std::string& tid) {
  // Returns "t" only when positions are distinct, the largest equals count - 1, and no column name
  // repeats. Positions 0, 1, 2 pass; 0, 1, 1 fails the distinct count; 0, 1, 3 fails the maximum.
  return EngineRouteTest::Scalar(
      "SELECT count(DISTINCT gc_position) = count(*) AND max(gc_position) = count(*) - 1 "
      "AND count(DISTINCT gc_column) = count(*) FROM geocolumns WHERE gc_tableid = " +
      Literal(tid));
}

// Requests of one login and of two logins on one project and table at once: one reply
// each, and a catalogue that holds every column once, at dense positions, and the name
// of one of the renames.
TEST_F(ProjectsTablesEngine, ParallelRequestsKeepTheCatalogueWhole) {
  StartServer();
  const std::string pid = NewProject("Parallel");
  const std::string shared = NewTable(pid, 11, "Busy");
  const std::string other = NewTable(pid, 11, "Other");
  // Only the second login's authorization is kept; SendAtOnce builds a fresh client from it for
  // each thread.
  const std::string second = LoggedInClient().authorization;
  int made = 0;
  struct Round {
    std::string what;
    std::vector<std::string> sessions, columnTables;
  };
  // The first round puts all load on one login and one table. The second splits both logins and
  // column additions across two tables, while the renames still target the shared table.
  for (const Round& round : std::vector<Round>{
           {"one login, one table", {client->authorization}, {shared}},
           {"two logins, a table each for columns", {client->authorization, second}, {shared, other}},
       }) {
    SCOPED_TRACE(round.what);
    SendAtOnce(*this, round.sessions, pid, shared, round.columnTables, made);
    for (const std::string& tid : {shared, other}) EXPECT_EQ(ColumnsWhole(tid), "t");
    EXPECT_EQ(Scalar("SELECT count(*) FROM geocolumns WHERE gc_tableid IN (" + Literal(shared) + ", " + Literal(other) +
                     ") AND gc_column LIKE 'c%'"),
              std::to_string(made));
    EXPECT_EQ(Scalar("SELECT gt_name LIKE 'Busy %' FROM geotables WHERE gt_id = " + Literal(shared)), "t");
    EXPECT_EQ(Scalar("SELECT gp_name LIKE 'Parallel %' FROM geoprojects WHERE gp_id = " + Literal(pid)), "t");
    const Reply table = Send("GET", "/table/" + shared + "?recursion=true");
    ASSERT_EQ(table.status, 200);
    // The read must show whichever rename is stored, not a stale name.
    EXPECT_EQ(table.json["Name"].asString(), Scalar("SELECT gt_name FROM geotables WHERE gt_id = " + Literal(shared)));
  }
}

// Two logins adding columns to one table at once: each addition waits for the other and
// takes the next stored place, so the positions stay dense.
TEST_F(ProjectsTablesEngine, TwoLoginsAddingColumnsToOneTableKeepPositionsDense) {
  StartServer();
  const std::string pid = NewProject("Parallel columns");
  const std::string shared = NewTable(pid, 11, "Busy");
  int made = 0;
  // Both logins add all six columns to one table, so ColumnsWhole tests the positions under direct
  // contention.
  SendAtOnce(*this, {client->authorization, LoggedInClient().authorization}, pid, shared, {shared}, made);
  EXPECT_EQ(ColumnsWhole(shared), "t");
}

}  // namespace
}  // namespace lodegate::test
