// Project columns with their copies, column items and column conditions through the routes
// on the real engine, the catalogue and the data read back after each request.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_routes.h"

namespace lodegate::test {
namespace {

// The helpers read geocolumns through SQL, so the checks see what is stored rather than what a
// route answers.
class ColumnsEngine : public EngineRouteTest {
 protected:
  // The item objects stored with a column, in stored order.
  static std::vector<Json::Value> StoredItems(const std::string& cid) {
    // Parses the column's gc_items and walks it depth first. Every object holding both "Num" and
    // "Name" is collected, and the walk does not descend into a collected object. Items therefore
    // come out in the stored JSON order. The coalesce supplies "null" when gc_items is NULL.
    std::vector<Json::Value> found;
    std::function<void(const Json::Value&)> walk = [&](const Json::Value& v) {
      // Returning the void push_back both records the item and ends the walk of this branch.
      if (v.isObject() && v.isMember("Num") && v.isMember("Name")) return found.push_back(v);
      if (v.isObject() || v.isArray())
        for (const Json::Value& member : v) walk(member);
    };
    walk(ParseJson(Scalar("SELECT coalesce(gc_items, 'null') FROM geocolumns WHERE gc_id = " + Literal(cid))));
    return found;
  }
  // The items of a column as "<num> <name> <cod>;" each.
  static std::string ItemsOf(const std::string& cid) {
    // A missing member reads as an empty text, so an item sent without a code shows as "2 Clay ;",
    // with a space before the semicolon.
    std::string out;
    for (const Json::Value& v : StoredItems(cid))
      out += std::to_string(v["Num"].asInt()) + " " + v["Name"].asString() + " " + v["CodTO"].asString() + ";";
    return out;
  }
  // The stored condition of a column (the object holding "ColName").
  static Json::Value ConditionOf(const std::string& cid) {
    // Keeps the object holding "ColName" without looking inside it. The walk goes on to later
    // siblings, so if several such objects exist, the last one in traversal order wins. If none
    // exists, the result is a null Json::Value.
    Json::Value found;
    std::function<void(const Json::Value&)> walk = [&](const Json::Value& v) {
      if (v.isObject() && v.isMember("ColName")) {
        found = v;
        return;
      }
      if (v.isObject() || v.isArray())
        for (const Json::Value& member : v) walk(member);
    };
    walk(ParseJson(Scalar("SELECT coalesce(gc_data, 'null') FROM geocolumns WHERE gc_id = " + Literal(cid))));
    return found;
  }
  // "t" only when positions run exactly 0 to n-1. No duplicates plus min 0 plus max count-1 forces
  // this: for example, 0,1,2 passes, 0,2,3 fails the max check, and 0,1,1 fails the distinct
  // check.
  static std::string DensePositions(const std::string& tid) {
    return Scalar(
        "SELECT count(DISTINCT gc_position) = count(*) AND min(gc_position) = 0 AND "
        "max(gc_position) = count(*) - 1 FROM geocolumns WHERE gc_tableid = " +
        Literal(tid));
  }
};

// Covers a project column across two tables of one project: its copies, a later table that
// receives a copy, renaming, the refused change to a copy, clearing, and deletion.
TEST_F(ColumnsEngine, ProjectColumnsKeepTheirCopies) {
  StartServer();
  const std::string pid = NewProject("Copies");
  const std::string first = NewTable(pid, 11, "First");
  const std::string second = NewTable(pid, 40, "Second");
  const std::string elsewhere = NewTable(NewProject("Elsewhere"), 11, "Other");
  const std::string columns = "/project/" + pid + "/column/";
  auto body = [&](const std::string& tables) {
    return R"({"newname": "Cu", "colname": "cu", "typedata": 1, "typecolumn": 101, "autoadd": true)" +
           (tables.empty() ? "" : R"(, "tables": )" + tables) + "}";
  };

  // Refusals create nothing.
  const std::string before = CatalogueWithout("");
  // A body without "tables" is refused with 422; a target table from another project is refused
  // with 404.
  const Reply noTables = Send("POST", "/project/" + pid + "/newcolumn", body(""));
  EXPECT_EQ(noTables.status, 422) << noTables.body;
  EXPECT_EQ(noTables.json["status"].asString(), "422 Kernel E_SEQUENCE_OPERATIONS");
  const Reply foreign = Send("POST", "/project/" + pid + "/newcolumn", body("[\"" + elsewhere + "\"]"));
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  // A reserved word, in any letter case, names the column and why.
  for (const std::string name : {"power", "Round", "YEAR", "comment", "block"}) {
    Json::Value reserved = ParseJson(body("[\"" + first + "\"]"));
    reserved["colname"] = name;
    const Reply refused = Send("POST", "/project/" + pid + "/newcolumn", reserved);
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(refused.json["message"].asString(), "Column name \"" + name + "\" is reserved: choose another name.");
  }
  // The catalogue read before the refusals must be unchanged after all of them.
  EXPECT_EQ(CatalogueWithout(""), before);

  const Reply made = Send("POST", "/project/" + pid + "/newcolumn", body("[\"" + first + "\", \"" + second + "\"]"));
  const std::string cid = CreatedId(made);
  const std::string key = Literal(cid);
  // The project column itself has no table and carries the project's ID; its copies are the rows
  // whose gc_pid is its ID, one per target table.
  EXPECT_EQ(Scalar("SELECT concat_ws('|', gc_tableid IS NULL, gc_projectid = " + Literal(pid) +
                   "::uuid, gc_name) FROM geocolumns WHERE gc_id = " + key),
            "t|t|Cu");
  EXPECT_EQ(Scalar("SELECT string_agg(t.gt_name, ',' ORDER BY t.gt_name) FROM geocolumns c JOIN geotables t ON "
                   "t.gt_id = c.gc_tableid WHERE c.gc_pid = " +
                   key),
            "First,Second");
  EXPECT_EQ(PhysicalColumns(first, "cu"), "1");
  EXPECT_EQ(PhysicalColumns(second, "cu"), "1");
  const Reply info = Send("GET", columns + cid);
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.json["Name"].asString(), "Cu") << info.body;

  // A later top-level table of a target's kind gets its copy.
  const std::string later = NewTable(pid, 11, "Later");
  EXPECT_EQ(Scalar("SELECT count(*) FROM geocolumns WHERE gc_pid = " + key + " AND gc_tableid = " + Literal(later)),
            "1");
  EXPECT_EQ(PhysicalColumns(later, "cu"), "1");

  // Renaming follows into the copies; a copy is not the client's to change.
  EXPECT_EQ(Send("PUT", columns + cid, R"({"newname": "Copper"})").status, 204);
  // DISTINCT over the column and its copies gives a single name only if every copy followed the
  // rename.
  EXPECT_EQ(
      Scalar("SELECT string_agg(DISTINCT gc_name, ',') FROM geocolumns WHERE gc_id = " + key + " OR gc_pid = " + key),
      "Copper");
  const std::string copy =
      Scalar("SELECT gc_id FROM geocolumns WHERE gc_pid = " + key + " AND gc_tableid = " + Literal(first));
  // A copy changed through its table's route is refused with 403 E_SYSTEM_ELEMENT, and its name
  // stays "Copper".
  const Reply copyChange = Send("PUT", "/table/" + first + "/column/" + copy, R"({"newname": "Mine"})");
  EXPECT_EQ(copyChange.status, 403) << copyChange.body;
  EXPECT_EQ(copyChange.json["status"].asString(), "403 Kernel E_SYSTEM_ELEMENT");
  EXPECT_EQ(Scalar("SELECT gc_name FROM geocolumns WHERE gc_id = " + Literal(copy)), "Copper");

  // Clearing empties the column in every table holding a copy.
  for (const std::string& tid : {first, second}) Exec("INSERT INTO " + DataTable(tid) + " (cu) VALUES (1.25), (2)");
  // count(cu) counts only non-NULL values, so "0" means the values are emptied while the two rows
  // in each table remain.
  EXPECT_EQ(Send("PUT", columns + cid + "/clear").status, 204);
  for (const std::string& tid : {first, second}) EXPECT_EQ(Scalar("SELECT count(cu) FROM " + DataTable(tid)), "0");

  // Deleting removes the column and all its copies and drops the physical column from all three
  // tables, including "Later". Positions must stay dense afterwards.
  EXPECT_EQ(Send("DELETE", columns + cid).status, 204);
  EXPECT_EQ(Scalar("SELECT count(*) FROM geocolumns WHERE gc_id = " + key + " OR gc_pid = " + key), "0");
  for (const std::string& tid : {first, second, later}) {
    EXPECT_EQ(PhysicalColumns(tid, "cu"), "0");
    EXPECT_EQ(DensePositions(tid), "t");
  }
  EXPECT_EQ(Send("GET", columns + cid).status, 404);
}

// Covers item changes on a table list column, then on a project list column whose copy must hold
// the same items.
TEST_F(ColumnsEngine, ItemsOfTableAndProjectListColumns) {
  StartServer();
  const std::string pid = NewProject("Items");
  const std::string tid = NewTable(pid, 11, "Rocks");
  const std::string list =
      NewColumn(tid, R"({"newname": "Rock", "colname": "rock", "typedata": 0, "typecolumn": 120})");
  const std::string items = "/table/" + tid + "/column/" + list;

  EXPECT_EQ(Send("POST", items + "/newitem", R"({"num": 1, "name": "Sand", "cod": "S1"})").status, 201);
  EXPECT_EQ(ItemsOf(list), "1 Sand S1;");
  EXPECT_EQ(Send("POST", items + "/multiitem",
                 R"({"items": [{"num": 2, "name": "Clay"}, {"num": 3, "name": "Silt"}, {"num": 4, "name": "Loam"}]})")
                .status,
            201);
  EXPECT_EQ(ItemsOf(list), "1 Sand S1;2 Clay ;3 Silt ;4 Loam ;");
  EXPECT_EQ(Send("PUT", items + "/item/2", R"({"name": "Red clay", "cod": "C2"})").status, 204);
  EXPECT_EQ(ItemsOf(list), "1 Sand S1;2 Red clay C2;3 Silt ;4 Loam ;");
  EXPECT_EQ(Send("DELETE", items + "/item/1").status, 204);
  EXPECT_EQ(ItemsOf(list), "2 Red clay C2;3 Silt ;4 Loam ;");
  // A refused list leaves every item; a good one takes all of them.
  EXPECT_EQ(Send("DELETE", items + "/multiitem", R"({"items": [{"num": 3}, {"num": 99}]})").status, 404);
  EXPECT_EQ(ItemsOf(list), "2 Red clay C2;3 Silt ;4 Loam ;");
  EXPECT_EQ(Send("DELETE", items + "/multiitem", R"({"items": [{"num": 4}, {"num": 3}]})").status, 204);
  EXPECT_EQ(ItemsOf(list), "2 Red clay C2;");
  // Changing an item number the column lacks answers 404.
  EXPECT_EQ(Send("PUT", items + "/item/7", R"({"name": "None"})").status, 404);

  // A project list column carries its items into its copy.
  const Reply made = Send("POST", "/project/" + pid + "/newcolumn",
                          R"({"newname": "Ore", "colname": "ore", "typedata": 0, "typecolumn": 120, "autoadd": false,
                              "tables": [")" +
                              tid + R"("]})");
  // autoadd is false, so the only copy is the one in the listed table, found by its gc_pid.
  const std::string pcid = CreatedId(made);
  const std::string copy = Scalar("SELECT gc_id FROM geocolumns WHERE gc_pid = " + Literal(pcid));
  const std::string pitems = "/project/" + pid + "/column/" + pcid;
  EXPECT_EQ(Send("POST", pitems + "/newitem", R"({"num": 1, "name": "Oxide", "cod": "OX"})").status, 201);
  EXPECT_EQ(Send("POST", pitems + "/newitem", R"({"num": 2, "name": "Sulphide"})").status, 201);
  EXPECT_EQ(ItemsOf(pcid), "1 Oxide OX;2 Sulphide ;");
  // Items added to the project column must appear identically in its copy, and the same holds
  // after the change and the deletion below.
  EXPECT_EQ(ItemsOf(copy), ItemsOf(pcid));
  EXPECT_EQ(Send("PUT", pitems + "/item/2", R"({"cod": "SU"})").status, 204);
  EXPECT_EQ(Send("DELETE", pitems + "/item/1").status, 204);
  EXPECT_EQ(ItemsOf(pcid), "2 Sulphide SU;");
  EXPECT_EQ(ItemsOf(copy), ItemsOf(pcid));
}

// Two successive condition writes on a table condition column and on a project one: the second
// write's body leaves out members of the first.
TEST_F(ColumnsEngine, ConditionsKeepWhatASecondWriteLeavesOut) {
  StartServer();
  const std::string pid = NewProject("Conditions");
  const std::string tid = NewTable(pid, 11, "Grades");
  NewColumn(tid, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
  const std::string table = NewColumn(tid, R"({"newname": "Ore", "colname": "ore", "typedata": 1, "typecolumn": 130})");
  const std::string project =
      CreatedId(Send("POST", "/project/" + pid + "/newcolumn",
                     R"({"newname": "Ore P", "colname": "orep", "typedata": 1, "typecolumn": 130, "autoadd": false,
                         "tables": [")" +
                         tid + R"("]})"));
  const std::string full =
      R"({"colname": "au", "typmest": 2, "params": {"maxm": 1.5, "minm": 0.5}, "azimuth": "az", "angle": "an",
          "inclin": true, "formula": "au * 2", "components": ["au", "cu"], "onlynew": true})";
  // bare sends no azimuth, angle, formula, components, inclin or onlynew, and its params hold
  // "zln".
  const std::string bare = R"({"colname": "au", "typmest": 1, "params": {"maxm": 2, "minm": 1, "zln": 3}})";
  for (const std::string& path : {"/table/" + tid + "/column/" + table, "/project/" + pid + "/column/" + project}) {
    SCOPED_TRACE(path);
    // The column ID is the last segment of the path.
    const std::string cid = path.substr(path.rfind('/') + 1);
    const Reply first = Send("PUT", path + "/condition", full);
    EXPECT_EQ(first.status, 204) << first.body;
    Json::Value c = ConditionOf(cid);
    EXPECT_EQ(c["ColName"].asString(), "au") << WriteJson(c);
    EXPECT_EQ(c["Typmest"].asInt(), 2);
    EXPECT_EQ(c["Params"]["maxm"].asDouble(), 1.5) << WriteJson(c);
    EXPECT_EQ(c["Params"]["minm"].asDouble(), 0.5);
    EXPECT_EQ(c["Azimuth"].asString(), "az");
    EXPECT_EQ(c["Angle"].asString(), "an");
    EXPECT_TRUE(c["Inclin"].asBool());
    EXPECT_TRUE(c["Onlynew"].asBool());
    EXPECT_EQ(c["Formula"].asString(), "au * 2");
    EXPECT_EQ(WriteJson(c["Components"]), R"(["au","cu"])");

    // After the bare write, Typmest and the sent params take the new values, while azimuth, angle,
    // formula and components keep what the first write stored.
    EXPECT_EQ(Send("PUT", path + "/condition", bare).status, 204);
    c = ConditionOf(cid);
    EXPECT_EQ(c["Typmest"].asInt(), 1);
    EXPECT_EQ(c["Params"]["zln"].asDouble(), 3) << WriteJson(c);
    EXPECT_FALSE(c["Params"].isMember("minb"));
    EXPECT_EQ(c["Azimuth"].asString(), "az") << WriteJson(c);
    EXPECT_EQ(c["Angle"].asString(), "an");
    EXPECT_EQ(c["Formula"].asString(), "au * 2");
    EXPECT_EQ(WriteJson(c["Components"]), R"(["au","cu"])");
  }
}

// Texts that end a SQL literal or statement in item names, codes and formulas, in column
// formulas and defaults and in a condition's texts: stored as sent, nothing else changed.
TEST_F(ColumnsEngine, HostileTextsInItemsAndConditions) {
  // Each hostile text goes into an item's name and formula, then into a condition's texts. After
  // each step, the rest of the catalogue is compared with its state before.
  StartServer();
  const std::string pid = NewProject("Hostile columns");
  const std::string tid = NewTable(pid, 11, "Target");
  const std::string list =
      NewColumn(tid, R"({"newname": "Kind", "colname": "kind", "typedata": 0, "typecolumn": 121})");
  const std::string condition =
      NewColumn(tid, R"({"newname": "Cond", "colname": "cond", "typedata": 1, "typecolumn": 130})");
  const std::string items = "/table/" + tid + "/column/" + list;
  // num also counts the items added so far, since each pass adds exactly one item; this is why the
  // stored size must equal num.
  int num = 0;
  for (const std::string& text : kHostileTexts) {
    SCOPED_TRACE(text);
    ++num;
    // The list column is left out of the comparison because its items change on purpose.
    std::string before = CatalogueWithout(list);
    Json::Value item(Json::objectValue);
    item["num"] = num;
    item["name"] = text;
    item["cod"] = "C" + std::to_string(num);
    item["formula"] = text;
    const Reply added = Send("POST", items + "/newitem", item);
    EXPECT_EQ(added.status, 201) << added.body;
    Json::Value change(Json::objectValue);
    // The change sends only a formula, and the stored name must keep the text.
    change["formula"] = text + " 2";
    EXPECT_EQ(Send("PUT", items + "/item/" + std::to_string(num), change).status, 204);
    const std::vector<Json::Value> stored = StoredItems(list);
    ASSERT_EQ(stored.size(), static_cast<size_t>(num));
    EXPECT_EQ(stored.back()["Name"].asString(), text);
    EXPECT_EQ(stored.back()["Formula"].asString(), text + " 2");
    EXPECT_EQ(CatalogueWithout(list), before);

    // A code is checked by the route: a hostile one is refused and stores nothing.
    item["num"] = num + 100;
    item["cod"] = text;
    before = CatalogueWithout("");
    EXPECT_EQ(Send("POST", items + "/newitem", item).status, 422);
    EXPECT_EQ(CatalogueWithout(""), before);

    // The condition column is left out of the comparison because its condition is rewritten; the
    // written texts must read back exactly as sent.
    before = CatalogueWithout(condition);
    Json::Value body(Json::objectValue);
    body["colname"] = text;
    body["typmest"] = 2;
    body["params"]["maxm"] = 1;
    body["params"]["minm"] = 0;
    body["azimuth"] = text;
    body["angle"] = text;
    body["components"].append(text);
    const Reply written = Send("PUT", "/table/" + tid + "/column/" + condition + "/condition", body);
    EXPECT_EQ(written.status, 204) << written.body;
    const Json::Value c = ConditionOf(condition);
    EXPECT_EQ(c["ColName"].asString(), text) << WriteJson(c);
    EXPECT_EQ(c["Azimuth"].asString(), text);
    EXPECT_EQ(c["Angle"].asString(), text);
    EXPECT_EQ(c["Components"][0].asString(), text);
    EXPECT_EQ(CatalogueWithout(condition), before);
  }
}

}  // namespace
}  // namespace lodegate::test
