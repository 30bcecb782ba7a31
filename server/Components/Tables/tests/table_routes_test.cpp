// The table routes over loopback HTTP against the fake engine: each route's outcomes checked
// whole (status, body, content type), with the engine calls each request made.
#include <gtest/gtest.h>
#include <web/app.h>
#include <web/log.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Components/Tables/Tables.h"
#include "lodegate/test/routes.h"

using namespace lodegate::test;

namespace {

// The engine names no reason for a table that holds rows: the route does.
const std::string kHoldsRows = "Cannot delete the table: it holds rows. Delete its rows first";

// The project that owns the top-level tables; the top-level delete case scripts its DeleteByID
// against this id.
const std::string kProject = "A1A1A1A1-0000-4000-8000-000000000001";
// The tables form two trees under the project: Boreholes over Inclinometry and Samples, and Shafts
// over Shaft samples, with Plain standing alone. A table with no "rows" key in the catalogue
// counts as empty.
const std::string kBoreholes = "D4D4D4D4-0000-4000-8000-000000000004";  // 3 rows
const std::string kInclin = "E5E5E5E5-0000-4000-8000-000000000005";  // its child, 12 rows
const std::string kSamples = "F6F6F6F6-0000-4000-8000-000000000006";  // its child, empty
const std::string kPlain = "A7A7A7A7-0000-4000-8000-000000000007";  // top-level, empty
const std::string kShafts = "B8B8B8B8-0000-4000-8000-000000000008";  // top-level, empty
const std::string kShaftSamples = "C9C9C9C9-0000-4000-8000-000000000009";  // its child, 5 rows
// A well-formed id that is absent from the catalogue, so it gets past the id check and reaches the
// engine, which answers S_FALSE.
const std::string kUnknown = "0F0F0F0F-1111-4222-8333-444444444444";

// Each table carries its group number; the route tests for creating tables depend on these, since
// the parent's own group 20 is refused for a child.
const std::string kCatalogue = R"({"projects": [
  {"id": "A1A1A1A1-0000-4000-8000-000000000001", "name": "Alpha", "tables": [
    {"id": "D4D4D4D4-0000-4000-8000-000000000004", "name": "Boreholes", "group": 20, "rows": 3,
     "columns": [{"name": "Depth", "dbname": "depth", "typedata": 1}],
     "tables": [{"id": "E5E5E5E5-0000-4000-8000-000000000005", "name": "Inclinometry", "group": 21, "rows": 12},
                {"id": "F6F6F6F6-0000-4000-8000-000000000006", "name": "Samples", "group": 22}]},
    {"id": "A7A7A7A7-0000-4000-8000-000000000007", "name": "Plain", "group": 11},
    {"id": "B8B8B8B8-0000-4000-8000-000000000008", "name": "Shafts", "group": 30,
     "tables": [{"id": "C9C9C9C9-0000-4000-8000-000000000009", "name": "Shaft samples", "group": 31, "rows": 5}]}]}]})";

// The refusal for an empty body; the create and rename tests pass it to UnreadableBodies as their
// base case.
const std::string kNoBody = "Request does not have body. Body is required.";

// Builds one scripted engine reply: op names the call and result the code it returns. An optional
// field is set only when its argument is non-empty, so the default "" leaves it out of the object.
std::string Script(const std::string& op, const std::string& result, const std::string& error = "",
                   const std::string& id = "", const std::string& msg = "") {
  Json::Value s(Json::objectValue);
  s["op"] = op;
  s["result"] = result;
  if (!error.empty()) s["error"] = error;
  if (!id.empty()) s["id"] = id;
  // The rename test's failing write scripts both error and msg, and its expected body shows msg,
  // so msg is the text the route reports there.
  if (!msg.empty()) s["msg"] = msg;
  return WriteJson(s);
}

// Adds two things to FakeRouteTest: a lookup of the live catalogue and a view of the journal
// narrowed to the calls that change data.
class TableRoutes : public FakeRouteTest {
 protected:
  // The table in the catalogue, at any depth; null when it is gone.
  Json::Value Table(const std::string& id) const {
    // Takes a fresh catalogue on each call, so the lookup sees what earlier requests changed. Only
    // the first project is walked, using an explicit stack instead of recursion.
    const Json::Value catalogue = engine.Catalogue();
    std::vector<Json::Value> pending(catalogue["projects"][0]["tables"].begin(),
                                     catalogue["projects"][0]["tables"].end());
    while (!pending.empty()) {
      // The value is copied before pop_back, because pop_back destroys the element that back()
      // refers to.
      const Json::Value t = pending.back();
      pending.pop_back();
      if (t["id"].asString() == id) return t;
      // A table with no "tables" key gives a null value, and iterating it yields nothing, so leaf
      // tables end the walk.
      for (const Json::Value& child : t["tables"]) pending.push_back(child);
    }
    return Json::Value();
  }
  // Filters the journal with the Mutates predicate; a successful rename must leave exactly SetName
  // and then WriteDB.
  std::vector<std::string> Changes() const { return CallsThat(Mutates, engine.JournalCalls()); }
};

TEST_F(TableRoutes, ReadsTables) {
  StartWith(kCatalogue);
  // The flat and recursive replies must differ, or the recursion cases below could pass without
  // telling the two apart.
  ASSERT_NE(engine.ObjectJson(kBoreholes), engine.ObjectJson(kBoreholes, true));
  const std::string path = "/table/" + kBoreholes;
  // Only the lowercase "true" turns recursion on: "TRUE" and "1" both get the flat reply. An
  // unknown id gives 404 S_FALSE, and a lookup that throws gives 404 with a bare "Kernel" title.
  const std::vector<RouteCase> cases = {
      {"a table", "GET", path, "", "application/json", "", "", 200, engine.ObjectJson(kBoreholes), kJsonType},
      {"recursively", "GET", path + "?recursion=true", "", "application/json", "", "", 200,
       engine.ObjectJson(kBoreholes, true), kJsonType},
      {"recursion TRUE", "GET", path + "?recursion=TRUE", "", "application/json", "", "", 200,
       engine.ObjectJson(kBoreholes), kJsonType},
      {"recursion 1", "GET", path + "?recursion=1", "", "application/json", "", "", 200, engine.ObjectJson(kBoreholes),
       kJsonType},
      {"an unknown table", "GET", "/table/" + kUnknown, "", "application/json", "", "", 404,
       ErrorBody("404 Kernel S_FALSE", "Cannot get table " + kUnknown)},
      {"a failing lookup", "GET", path, "", "application/json", Script("GetTableByID", "E_EXCEPT", "lost"), "", 404,
       ErrorBody("404 Kernel", "Cannot get table " + kBoreholes)},
  };
  for (const RouteCase& c : cases) Check(c);

  // The capture starts after the loop, so only the rerun of cases[4] (the unknown table) is in the
  // log.
  web::LogCapture log;
  Check(cases[4]);
  EXPECT_TRUE(log.contains("[TableFilter] Response 404: Not Found  S_FALSE\nCannot get table " + kUnknown));
}

TEST_F(TableRoutes, CreatesChildTables) {
  StartWith(kCatalogue);
  const std::string path = "/table/" + kBoreholes + "/newtable";
  // Every refused case has no script and no expected engine call, so each of these failures has to
  // stop before the engine is reached.
  auto refused = [&](const std::string& what, const std::string& body, const std::string& message) {
    return RouteCase{what, "POST", path, body, "application/json", "", "", 422, ErrorBody("422", message), kJsonType};
  };
  const std::string missing = "Request does not have essential fields. Fields grouptable and nametable are required.";
  const std::string incorrect = "Fields grouptable and nametable are incorrect.";
  const std::string format = "Request fields have incorrect format.";
  std::vector<RouteCase> cases = UnreadableBodies(refused("new child table", "", kNoBody));
  // 2147483648 is one past the largest int and must be refused, not wrapped. 277 is 256 + 21, so
  // it checks that the group is not cut to a byte, which would turn it into the allowed 21. Groups
  // 20 and 13 are read correctly but refused.
  const std::vector<RouteCase> more = {
      refused("no group", R"({"nametable": "Skv"})", missing),
      refused("no name", R"({"grouptable": 22})", missing),
      refused("a group as text", R"({"grouptable": "22", "nametable": "Skv"})", incorrect),
      refused("a name as number", R"({"grouptable": 22, "nametable": 5})", incorrect),
      refused("a group of 2147483648", R"({"grouptable": 2147483648, "nametable": "Skv"})", incorrect),
      refused("a group of 99999999999999999999", R"({"grouptable": 99999999999999999999, "nametable": "Skv"})",
              incorrect),
      refused("boreholes", R"({"grouptable": 20, "nametable": "Skv"})", format),
      refused("a reference book", R"({"grouptable": 13, "nametable": "Skv"})", format),
      refused("277, which a byte would read as 21", R"({"grouptable": 277, "nametable": "Skv"})", format),
      refused("an empty name", R"({"grouptable": 22, "nametable": " "})", format),
      refused("a name not UTF-8", "{\"grouptable\": 22, \"nametable\": \"\xed\xa0\x80\"}", format),
      {"a taken name", "POST", path, R"({"grouptable": 22, "nametable": "Samples"})", "application/json", "",
       "NewChildTable", 422,
       ErrorBody("422 Kernel E_DUPLICATE_NAME",
                 "TGeoTableEditor.NewChildTable. Table Samples exists. E_DUPLICATE_NAME"),
       kJsonType},
      {"S_FALSE", "POST", path, R"({"grouptable": 23, "nametable": "Spots"})", "application/json",
       Script("NewChildTable", "S_FALSE", "cannot create"), "NewChildTable", 500,
       ErrorBody("500 Kernel S_FALSE", "cannot create"), kJsonType},
      {"the parent deleted meanwhile", "POST", path, R"({"grouptable": 23, "nametable": "Spots"})", "application/json",
       Script("NewChildTable", "E_EMPTY_LIST", "gone"), "NewChildTable", 404,
       ErrorBody("404 Kernel S_FALSE", "Cannot get table " + kBoreholes), kJsonType},
      {"another code", "POST", path, R"({"grouptable": 23, "nametable": "Spots"})", "application/json",
       Script("NewChildTable", "E_EXCEPT", "odd"), "NewChildTable", 500, ErrorBody("500 Kernel UnknownError", "odd"),
       kJsonType},
      {"no editor", "POST", path, R"({"grouptable": 23, "nametable": "Spots"})", "application/json",
       Script("QueryInterface(IGeoTableEditor)", "E_NOINTERFACE"), "", 500,
       ErrorBody("500 Kernel UnknownError", "Cannot get table editor"), kJsonType},
  };
  // Body checks and engine failures run as one list, all against the same parent.
  cases.insert(cases.end(), more.begin(), more.end());
  for (const RouteCase& c : cases) Check(c);
  // Boreholes still has only its two original children, so none of the refused requests created a
  // table.
  EXPECT_EQ(Table(kBoreholes)["tables"].size(), 2u);

  web::LogCapture log;
  // Reruns the S_FALSE case: its body shows the engine's "cannot create", while the log shows the
  // route's own message naming the table.
  Check(*std::find_if(more.begin(), more.end(), [](const RouteCase& c) { return c.what == "S_FALSE"; }));
  EXPECT_TRUE(log.contains("Response 500: Internal Server Error S_FALSE\nCannot make new child table Spots"));

  // Each allowed group makes its own table named T plus the number, so the names never clash. The
  // reply is 201 and carries the new table's engine JSON, with the parent as Owner.
  for (int group : {11, 21, 22, 23, 24, 25, 31, 32, 41, 42, 43, 44}) {
    SCOPED_TRACE(group);
    const Reply r =
        Send("POST", path,
             R"({"grouptable": )" + std::to_string(group) + R"(, "nametable": "T)" + std::to_string(group) + "\"}");
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.header("Content-Type"), kJsonType);
    // The body is compared with the engine's own rendering of the new id, so the route returns
    // that JSON unchanged.
    EXPECT_EQ(r.body, engine.ObjectJson(r.json["ID"].asString()));
    EXPECT_EQ(r.json["Owner"].asString(), kBoreholes);
    EXPECT_EQ(r.json["Group"].asInt(), group);
  }
}

TEST_F(TableRoutes, RenamesTables) {
  StartWith(kCatalogue);
  const std::string path = "/table/" + kSamples;
  const std::string incorrect = "Field newname is incorrect.";
  auto refused = [&](const std::string& what, const std::string& body, const std::string& message) {
    return RouteCase{what, "PUT", path, body, "application/json", "", "", 422, ErrorBody("422", message)};
  };
  std::vector<RouteCase> cases = UnreadableBodies(refused("rename", "", kNoBody));
  // A 501-character name is refused. Renaming a table to its own current name is refused as a
  // duplicate, the same way as a sibling's name.
  const std::vector<RouteCase> more = {
      refused("no newname", "{}", "Request does not essential fields."),
      refused("an empty name", R"({"newname": ""})", incorrect),
      refused("a name of 501", R"({"newname": ")" + std::string(501, 'n') + "\"}", incorrect),
      refused("a number", R"({"newname": 5})", incorrect),
      refused("not UTF-8", "{\"newname\": \"\xc0\xaf\"}", incorrect),
      {"a sibling's name", "PUT", path, R"({"newname": "Inclinometry"})", "application/json", "", "SetName", 422,
       ErrorBody("422 Kernel E_DUPLICATE_NAME",
                 "TGeoTableEditor.SetName. Table Inclinometry exists. E_DUPLICATE_NAME")},
      {"its own name", "PUT", path, R"({"newname": "Samples"})", "application/json", "", "SetName", 422,
       ErrorBody("422 Kernel E_DUPLICATE_NAME", "TGeoTableEditor.SetName. Table Samples exists. E_DUPLICATE_NAME")},
      {"another refusal of the name", "PUT", path, R"({"newname": "Probes"})", "application/json",
       Script("SetName", "E_EXCEPT", "renaming failed"), "SetName", 500,
       ErrorBody("500 Kernel UnknownError", "renaming failed")},
      {"a failing write", "PUT", path, R"({"newname": "Probes"})", "application/json",
       Script("WriteDB", "S_FALSE", "not this", "", "ERROR GetJson"), "WriteDB", 500,
       ErrorBody("500 Kernel UnknownError", "ERROR GetJson")},
      {"no editor", "PUT", path, R"({"newname": "Probes"})", "application/json",
       Script("QueryInterface(IGeoTableEditor)", "E_NOINTERFACE"), "", 500,
       ErrorBody("500 Kernel UnknownError", "Cannot get table editor")},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const RouteCase& c : cases) {
    Check(c);
    const std::vector<std::string> calls = engine.JournalCalls();
    // Counting WriteDB per case shows that only the case scripted to fail at WriteDB ever wrote;
    // every other refusal stops earlier.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "WriteDB"), c.refused == "WriteDB" ? 1 : 0) << c.what;
  }
  // After all the refusals the table keeps its name.
  EXPECT_EQ(Table(kSamples)["name"].asString(), "Samples");

  // The surrounding spaces are trimmed, so "  Probes " is stored as "Probes". Success is 204 with
  // an empty text body.
  ExpectReply(Send("PUT", path, R"({"newname": "  Probes "})"), 204, "", kTextType);
  EXPECT_EQ(Changes(), (std::vector<std::string>{"SetName", "WriteDB"}));
  EXPECT_EQ(Table(kSamples)["name"].asString(), "Probes");
}

TEST_F(TableRoutes, ClearsTablesWithTheirChildren) {
  StartWith(kCatalogue);
  const std::string path = "/table/" + kBoreholes + "/clear";
  // These requests send no body and no content type. A failed Truncate and a missing editor both
  // give 500.
  Check({"a failing truncation", "PUT", path, "", "", Script("Truncate", "S_FALSE", "locked"), "Truncate", 500,
         ErrorBody("500 Kernel UnknownError", "locked")});
  Check({"no editor", "PUT", path, "", "", Script("QueryInterface(IGeoTableEditor)", "E_NOINTERFACE"), "", 500,
         ErrorBody("500 Kernel UnknownError", "Cannot get table editor")});
  // The refusals left Boreholes' three rows in place.
  EXPECT_EQ(Table(kBoreholes)["rows"].asInt(), 3);

  ExpectReply(Send("PUT", path), 204, "", kTextType);
  EXPECT_EQ(Table(kBoreholes)["rows"].asInt(), 0);
  // Clearing Boreholes also empties its child Inclinometry, while Shaft samples, which sits under
  // another parent, keeps its five rows.
  EXPECT_EQ(Table(kInclin)["rows"].asInt(), 0);
  EXPECT_EQ(Table(kShaftSamples)["rows"].asInt(), 5);
}

TEST_F(TableRoutes, DeletesEmptyTablesThroughTheirParent) {
  StartWith(kCatalogue);
  // A table with rows is refused with the route's own 422 before any engine call. A top-level
  // table is deleted by the project's editor and a child table by its parent's editor, as the
  // scripted ids show.
  const std::vector<RouteCase> cases = {
      {"a table with rows", "DELETE", "/table/" + kBoreholes, "", "", "", "", 422, ErrorBody("422 Kernel", kHoldsRows),
       kJsonType},
      {"a top-level table: the project's editor deletes", "DELETE", "/table/" + kPlain, "", "",
       Script("DeleteByID", "S_FALSE", "project refused", kProject), "DeleteByID", 500,
       ErrorBody("500 Kernel UnknownError", "project refused"), kJsonType},
      {"a child table: the parent's editor deletes", "DELETE", "/table/" + kSamples, "", "",
       Script("DeleteByID", "S_FALSE", "parent refused", kBoreholes), "DeleteByID", 500,
       ErrorBody("500 Kernel UnknownError", "parent refused"), kJsonType},
      {"no owner", "DELETE", "/table/" + kPlain, "", "", Script("GetOwner", "S_FALSE", "orphan"), "", 500,
       ErrorBody("500 Kernel UnknownError", "orphan"), kJsonType},
      {"no project editor", "DELETE", "/table/" + kPlain, "", "",
       Script("QueryInterface(IGeoProjectEditor)", "E_NOINTERFACE"), "", 500,
       ErrorBody("500 Kernel UnknownError", "Cannot get project editor"), kJsonType},
      {"no parent table editor", "DELETE", "/table/" + kSamples, "", "",
       Script("QueryInterface(IGeoTableEditor)", "E_NOINTERFACE"), "", 500,
       ErrorBody("500 Kernel UnknownError", "Cannot get table editor"), kJsonType},
  };
  for (const RouteCase& c : cases) Check(c);
  // None of the refused deletions touched Boreholes.
  EXPECT_EQ(Table(kBoreholes)["rows"].asInt(), 3);

  for (const std::string& id : {kPlain, kSamples}) {
    SCOPED_TRACE(id);
    // Unlike a rename, a successful delete answers 204 with the JSON content type.
    ExpectReply(Send("DELETE", "/table/" + id), 204, "", kJsonType);
    EXPECT_TRUE(Table(id).isNull());
  }
  // Only the table's own rows count: its child tables go with it, data and all.
  ExpectReply(Send("DELETE", "/table/" + kShafts), 204, "", kJsonType);
  // Shafts holds no rows itself but its child holds five; both leave the catalogue.
  EXPECT_TRUE(Table(kShafts).isNull());
  EXPECT_TRUE(Table(kShaftSamples).isNull());
}

TEST_F(TableRoutes, AutoClearEmptiesOnlyATableItCanDelete) {
  Json::Value autoClear;
  autoClear["custom_config"]["enable_table_auto_clear"] = true;
  // With auto clear on, deleting Boreholes and its three rows is allowed; without it, the same
  // request gets 422.
  StartWith(kCatalogue, autoClear);
  const std::string path = "/table/" + kBoreholes;
  // The recount after Truncate is scripted to return the number 4, which Script cannot build
  // because it takes only strings. The route then refuses with the rows message even though the
  // truncation ran.
  const std::vector<RouteCase> cases = {
      {"no owner", "DELETE", path, "", "", Script("GetOwner", "S_FALSE", "orphan"), "", 500,
       ErrorBody("500 Kernel UnknownError", "orphan"), kJsonType},
      {"no project editor", "DELETE", path, "", "", Script("QueryInterface(IGeoProjectEditor)", "E_NOINTERFACE"), "",
       500, ErrorBody("500 Kernel UnknownError", "Cannot get project editor"), kJsonType},
      {"a failing truncation", "DELETE", path, "", "", Script("Truncate", "S_FALSE", "locked"), "Truncate", 500,
       ErrorBody("500 Kernel UnknownError", "locked"), kJsonType},
      {"rows written meanwhile", "DELETE", path, "", "", R"({"op": "DBRowCount", "result": 4})", "Truncate", 422,
       ErrorBody("422 Kernel", kHoldsRows), kJsonType},
  };
  for (const RouteCase& c : cases) Check(c);
  // The table survives every refused case.
  EXPECT_FALSE(Table(kBoreholes).isNull());

  // Emptying the journal leaves only the calls of the successful request for the order check
  // below.
  engine.ClearJournal();
  web::LogCapture log;
  ExpectReply(Send("DELETE", path), 204, "", kJsonType);
  // Everything that can refuse the deletion is settled before the table is emptied.
  const auto steps = [](const std::string& call) {
    // rfind with position 0 is a prefix test, so it matches both QueryInterface calls.
    return call == "GetOwner" || call.rfind("QueryInterface", 0) == 0 || call == "Truncate" || call == "DBRowCount" ||
           call == "DeleteByID";
  };
  // Both editors are queried, and only then does Truncate run, followed by a recount and finally
  // DeleteByID.
  EXPECT_EQ(CallsThat(steps, engine.JournalCalls()),
            (std::vector<std::string>{"GetOwner", "QueryInterface(IGeoProjectEditor)",
                                      "QueryInterface(IGeoTableEditor)", "Truncate", "DBRowCount", "DeleteByID"}));
  EXPECT_TRUE(Table(kBoreholes).isNull());
  // The child Inclinometry goes along with its parent.
  EXPECT_TRUE(Table(kInclin).isNull());
  for (const char* line : {"Enable autodeletion: true", "---AUTOCLEAR TABLE---", "Clear Table Succesful"})
    EXPECT_TRUE(log.contains(line)) << line;
}

// A handler without its filter (a chain that forgot it).
TEST_F(TableRoutes, HandlersAnswerAMissingTable) {
  // Registered under /bare, these routes reach the handlers with no table filter in front of them.
  web::app().registerHandler("/bare/table/{TID}", &Components::Table::TableInfoHandler, {web::Get});
  web::app().registerHandler("/bare/table/{TID}", &Components::Table::DeleteTableHandler, {web::Delete});
  StartWith(kCatalogue);
  ExpectReply(Send("GET", "/bare/table/" + kPlain), 400, ErrorBody("400", "Cannot get table"), kJsonType);
  ExpectReply(Send("DELETE", "/bare/table/" + kPlain), 400, ErrorBody("400", "Cannot get table"), kJsonType);
  // Both handlers answer 400 without making any engine call, and the table is still there.
  EXPECT_EQ(engine.Journal(), "");
  EXPECT_FALSE(Table(kPlain).isNull());
}

TEST_F(TableRoutes, MalformedIdsAreRefusedBeforeTheEngine) {
  StartWith(kCatalogue);
  // kPlain plus "0" is one character too long, and "tech" is no id at all. The uppercase "/TABLE/"
  // path matches no route, so no id is expected for it. The one body fits every route's fields, so
  // each refusal comes from the path alone.
  CheckMalformedIds(
      {
          {"/table/" + kPlain + "0", kPlain + "0", {"GET", "PUT", "DELETE"}, ""},
          {"/table/" + kPlain + "0/clear", kPlain + "0", {"PUT"}, ""},
          {"/table/" + kPlain + "0/newtable", kPlain + "0", {"POST"}, ""},
          {"/table/tech", "tech", {"GET", "PUT", "DELETE"}, ""},
          {"/TABLE/" + kPlain, "", {"GET", "PUT", "DELETE"}, ""},
      },
      R"({"newname": "x", "grouptable": 22, "nametable": "x"})");
  // The well-formed id is still served, so the refusals above come from the ids, not from the
  // routes.
  EXPECT_EQ(Send("GET", "/table/" + kPlain).status, 200);
}

TEST_F(TableRoutes, OptionsNeverReachesAHandler) {
  StartWith(kCatalogue);
  // Each path's Allow list names its methods, and HEAD comes with GET. The rename body is sent
  // too, and it still reaches no handler.
  CheckOptions(
      {
          {"/table/" + kPlain, "OPTIONS,GET,HEAD,PUT,DELETE"},
          {"/table/" + kPlain + "/newtable", "OPTIONS,POST"},
          {"/table/" + kPlain + "/clear", "OPTIONS,PUT"},
      },
      R"({"newname": "x"})");
}

}  // namespace
