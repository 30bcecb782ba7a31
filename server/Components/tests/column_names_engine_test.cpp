// Column names on the real engine, through every route that names a column's data-table
// name: a name the engine or PostgreSQL would refuse is the client's error, answered 422
// with the name and the rule before anything is written; the names at the rule's edges are
// columns a page reads.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cctype>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine_routes.h"

namespace lodegate::test {
namespace {

const std::string kRule = "it takes 1 to 63 Latin letters, digits and \"_\", and does not begin with a digit.";

// A new column's body (kind 101, doubles; a project column's with its target tables), or a
// change's: its caption and name.
Json::Value ColumnBody(const std::string& caption, const std::string& name, bool created,
                       const std::vector<std::string>& tables = {}) {
  Json::Value b;
  b["newname"] = caption;
  b["colname"] = name;
  if (!created) return b;
  b["typedata"] = 1;
  b["typecolumn"] = 101;
  if (tables.empty()) return b;
  b["autoadd"] = false;
  for (const std::string& table : tables) b["tables"].append(table);
  return b;
}

class ColumnNamesEngine : public EngineRouteTest {};

TEST_F(ColumnNamesEngine, EveryNameTheDatabaseWouldRefuseIsAClientErrorOnEveryRoute) {
  StartServer();
  const std::string pid = NewProject("Names");
  const std::string tid = NewTable(pid, 11, "Assays");
  const std::string cid = NewColumn(tid, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
  const std::string pcid = CreatedId(
      Send("POST", "/project/" + pid + "/newcolumn",
           R"({"newname": "Cu", "colname": "cu", "typedata": 1, "typecolumn": 101, "autoadd": false, "tables": [")" +
               tid + R"("]})"));

  struct Name {
    std::string name;
    bool reserved;  // else not valid
  };
  const std::vector<Name> names = {
      {"as", true},     {"AS", true},       {"xmin", true},
      {"cmin", true},   {"XMAX", true},     {"cmax", true},
      {"ctid", true},   {"TableOid", true}, {"select", true},
      {"a(m)%", false}, {"1abc", false},    {"a-b", false},
      {"a b", false},   {"Ж", false},       {"дата", false},
      {"", false},      {"x;drop", false},  {"n" + std::string(63, 'x'), false},
  };
  // The routes that name a data-table name: new columns of a table and of a project (with
  // its target tables), and changes of either column (which keep their name).
  struct Route {
    std::string what, method, path;
    std::vector<std::string> tables;  // a new project column's
  };
  const std::vector<Route> routes = {
      {"table column", "POST", "/table/" + tid + "/newcolumn", {}},
      {"project column", "POST", "/project/" + pid + "/newcolumn", {tid}},
      {"a table column's change", "PUT", "/table/" + tid + "/column/" + cid, {}},
      {"a project column's change", "PUT", "/project/" + pid + "/column/" + pcid, {}},
  };
  const std::string before = CatalogueWithout("");
  for (const Route& route : routes)
    for (const Name& n : names) {
      SCOPED_TRACE(route.what + " " + n.name);
      const Reply r =
          Send(route.method, route.path,
               ColumnBody(route.method == "POST" ? "New" : "Changed", n.name, route.method == "POST", route.tables));
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_EQ(r.json["status"].asString(), "422") << r.body;
      EXPECT_EQ(r.json["message"].asString(),
                "Column name \"" + n.name + "\" " +
                    (n.reserved ? "is reserved: choose another name." : "is not valid: " + kRule));
      EXPECT_EQ(CatalogueWithout(""), before);
    }

  // A project column whose name a target table's column has (in any letter case), its own
  // or one of its kind's, is refused with the table and that column named, nothing written.
  const std::string holes = NewTable(pid, 20, "Holes");
  const std::string taken = CatalogueWithout("");
  for (const auto& [name, table, tableName, held] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"AU", tid, "Assays", "au"}, {"borehole_name", holes, "Holes", "borehole_name"}}) {
    SCOPED_TRACE(name);
    const Json::Value b = ColumnBody("Taken", name, true, {tid == table ? holes : tid, table});
    const Reply r = Send("POST", "/project/" + pid + "/newcolumn", b);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json["status"].asString(), "422 Kernel") << r.body;
    EXPECT_EQ(r.json["message"].asString(),
              "TGeoProject.NewColumn. column " + held + " exists in table " + tableName + ". E_DUPLICATE_NAME");
    EXPECT_EQ(CatalogueWithout(""), taken);
  }

  // A condition column's result columns add "_metergrade" to its name: a name that leaves
  // them no room is refused on both routes, one that leaves just enough is taken.
  const std::string conditionRule =
      "a condition column's name takes at most 52 characters, as its result columns add \"_metergrade\" to it.";
  for (const auto& [path, tables] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"/table/" + tid + "/newcolumn", {}}, {"/project/" + pid + "/newcolumn", {tid}}}) {
    SCOPED_TRACE(path);
    // A display name of its own on each route: the table's column holds the first.
    Json::Value b = ColumnBody(tables.empty() ? "Ore" : "Project ore", "c" + std::string(52, 'o'), true, tables);
    b["typecolumn"] = 130;
    const std::string unchanged = CatalogueWithout("");
    const Reply refused = Send("POST", path, b);
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(refused.json["message"].asString(),
              "Column name \"" + b["colname"].asString() + "\" is not valid: " + conditionRule);
    EXPECT_EQ(CatalogueWithout(""), unchanged);
    b["colname"] = (tables.empty() ? "t" : "p") + std::string(51, 'o');
    EXPECT_FALSE(CreatedId(Send("POST", path, b)).empty());
    EXPECT_EQ(PhysicalColumns(tid, b["colname"].asString()), "1");
  }

  // The edges the rule takes, as table and project columns: a page reads their values.
  const std::string edge = "Z" + std::string(62, 'z');  // 63 bytes
  for (const std::string& name : {std::string("_x"), edge, std::string("oid"), std::string("between")}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(
        CreatedId(Send("POST", "/table/" + tid + "/newcolumn", ColumnBody("Edge " + name, name, true))).empty());
    std::string stored = name;
    for (char& c : stored) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(PhysicalColumns(tid, stored), "1");
    const std::string other = name == edge ? "Y" + std::string(62, 'y') : name + "2";
    EXPECT_FALSE(
        CreatedId(Send("POST", "/project/" + pid + "/newcolumn", ColumnBody("Project " + name, other, true, {holes})))
            .empty());
    EXPECT_EQ(PhysicalColumns(holes, name == edge ? "y" + std::string(62, 'y') : other), "1");
  }
  Exec("INSERT INTO " + DataTable(tid) + " (_x, " + edge + ", oid, between) VALUES (1, 2, 3, 4)");
  const Reply page = Send("GET", "/table/" + tid + "/data/byarrayobj");
  ASSERT_EQ(page.status, 200) << page.body;
  const Json::Value& row = page.json["Data"][0];
  for (const auto& [name, value] : std::vector<std::pair<std::string, double>>{
           {"_x", 1}, {"z" + std::string(62, 'z'), 2}, {"oid", 3}, {"between", 4}})
    EXPECT_EQ(row[name].asDouble(), value) << name << "\n" << page.body;
}

// A new column whose display name or column name a column of its table has is refused 422
// on both routes (a project column's with or without "autoadd"), naming the name that
// clashes and the column that has it; nothing is written. (Both routes check alike: a table
// with two columns "Au, g/t" could not tell them apart.)
TEST_F(ColumnNamesEngine, ANameItsTableHasIsRefusedNamingTheClashOnBothRoutes) {
  StartServer();
  const std::string pid = NewProject("Clashes");
  const std::string holes = NewTable(pid, 20, "Holes");
  const std::string assays = ChildOfKind(holes, 22);
  NewColumn(assays, R"({"newname": "Au, g/t", "colname": "au", "typedata": 1, "typecolumn": 101})");
  const std::string before = CatalogueWithout("");
  const struct {
    std::string caption, name;
    std::string clash;  // the column that has a name, and which
  } cases[] = {
      {"Au, g/t", "au_copy", R"(column au%s has the display name "Au, g/t")"},
      {"Имя скважины", "hole", R"(column borehole_name%s has the display name "Имя скважины")"},
      {"Gold", "AU", "column au exists%s"},
  };
  const auto clash = [](std::string text, const std::string& where) {
    return text.replace(text.find("%s"), 2, where) + ". E_DUPLICATE_NAME";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption + " " + c.name);
    const Reply table = Send("POST", "/table/" + assays + "/newcolumn", ColumnBody(c.caption, c.name, true));
    EXPECT_EQ(table.status, 422) << table.body;
    EXPECT_EQ(table.json["status"].asString(), "422 Kernel E_DUPLICATE_NAME");
    EXPECT_EQ(table.json["message"].asString(), "TGeoTableEditor.NewColumn: " + clash(c.clash, ""));
    for (const bool autoAdd : {false, true}) {
      SCOPED_TRACE(autoAdd ? "autoadd" : "no autoadd");
      Json::Value body = ColumnBody(c.caption, c.name, true, {assays});
      body["autoadd"] = autoAdd;
      const Reply project = Send("POST", "/project/" + pid + "/newcolumn", body);
      EXPECT_EQ(project.status, 422) << project.body;
      EXPECT_EQ(project.json["status"].asString(), "422 Kernel");
      EXPECT_EQ(project.json["message"].asString(),
                "TGeoProject.NewColumn. " + clash(c.clash, " in table пробы скважин"));
    }
    EXPECT_EQ(CatalogueWithout(""), before);
  }

  // Among the project's columns, letters a-z in any case.
  EXPECT_FALSE(
      CreatedId(Send("POST", "/project/" + pid + "/newcolumn", ColumnBody("Cu", "cu", true, {assays}))).empty());
  const std::string withCu = CatalogueWithout("");
  for (const auto& [caption, name, message] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"CU", "copper", R"(project column cu has the display name "Cu")"},
           {"Zn", "CU", "project column cu exists"}}) {
    SCOPED_TRACE(caption + " " + name);
    const Reply r = Send("POST", "/project/" + pid + "/newcolumn", ColumnBody(caption, name, true, {holes}));
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json["message"].asString(), "TGeoProject.NewColumn. " + message + ". E_DUPLICATE_NAME");
    EXPECT_EQ(CatalogueWithout(""), withCu);
  }
}

// A rename follows the rule a new column follows, on both routes: a project column renamed
// to a display name that a column of one of the tables holding its copies has (here the
// second of three), or another project column has, and a table column renamed to one
// another column of its table has (a copy of a project column among them), are refused 422
// naming the column that has it (and its table), and nothing is renamed anywhere; a free
// name reaches the project column and every copy.
TEST_F(ColumnNamesEngine, ARenameToADisplayNameATableHasIsRefusedNamingTheClashOnBothRoutes) {
  StartServer();
  const std::string pid = NewProject("Renames");
  const std::vector<std::string> tables = {NewTable(pid, 11, "Assays 1"), NewTable(pid, 11, "Assays 2"),
                                           NewTable(pid, 11, "Assays 3")};
  NewColumn(tables[1], R"({"newname": "Au, g/t", "colname": "au", "typedata": 1, "typecolumn": 101})");
  const std::string pb =
      NewColumn(tables[1], R"({"newname": "Pb", "colname": "pb", "typedata": 1, "typecolumn": 101})");
  const std::string cu =
      CreatedId(Send("POST", "/project/" + pid + "/newcolumn", ColumnBody("Cu", "cu", true, tables)));
  CreatedId(Send("POST", "/project/" + pid + "/newcolumn", ColumnBody("Zn", "zn", true, {tables[2]})));
  const std::string before = CatalogueWithout("");
  const struct {
    std::string path, caption, status, message;
  } cases[] = {
      {"/project/" + pid + "/column/" + cu, "Au, g/t", "422 Kernel",
       R"(column au in table Assays 2 has the display name "Au, g/t")"},
      {"/project/" + pid + "/column/" + cu, "ZN", "422 Kernel", R"(project column zn has the display name "Zn")"},
      {"/table/" + tables[1] + "/column/" + pb, "Au, g/t", "422 Kernel E_DUPLICATE_NAME",
       R"(column au has the display name "Au, g/t")"},
      {"/table/" + tables[1] + "/column/" + pb, "Cu", "422 Kernel E_DUPLICATE_NAME",
       R"(column cu has the display name "Cu")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.caption);
    Json::Value body;
    body["newname"] = c.caption;
    const Reply r = Send("PUT", c.path, body);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json["status"].asString(), c.status);
    EXPECT_EQ(r.json["message"].asString(), "TGeoColumnEditor.SetName: " + c.message + ". E_DUPLICATE_NAME");
    EXPECT_EQ(CatalogueWithout(""), before);
  }

  EXPECT_EQ(Send("PUT", "/project/" + pid + "/column/" + cu, R"({"newname": "Cu, %"})").status, 204);
  EXPECT_EQ(Scalar("SELECT string_agg(gc_name, ',') FROM geocolumns WHERE gc_column = 'cu' AND gc_projectid = " +
                   Literal(pid) + "::uuid"),
            "Cu, %,Cu, %,Cu, %,Cu, %");
}

}  // namespace
}  // namespace lodegate::test
