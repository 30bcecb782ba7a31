// The project routes over loopback HTTP against the fake engine: each route's outcomes
// checked whole (status, body, content type), with the engine calls each request made.
#include <gtest/gtest.h>
#include <web/app.h>
#include <web/log.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "Components/Projects/Projects.h"
#include "lodegate/test/routes.h"

using namespace lodegate::test;

namespace {

const std::string kAlpha = "A1A1A1A1-0000-4000-8000-000000000001";
const std::string kBeta = "B2B2B2B2-0000-4000-8000-000000000002";
const std::string kGamma = "C3C3C3C3-0000-4000-8000-000000000003";
const std::string kBoreholes = "D4D4D4D4-0000-4000-8000-000000000004";
const std::string kTech = "00000000-0000-0000-0000-000000000011";  // technical project 17, as IntToGUID writes it
const std::string kUnknown = "0F0F0F0F-1111-4222-8333-444444444444";

// Alpha has a borehole table with inclinometry; Beta and Gamma have no tables.
const std::string kCatalogue = R"({
  "projects": [
    {"id": "A1A1A1A1-0000-4000-8000-000000000001", "name": "Alpha", "params": {"inclinangle": 1, "xmin": 1.5},
     "tables": [{"id": "D4D4D4D4-0000-4000-8000-000000000004", "name": "Boreholes", "group": 20, "rows": 3,
                 "columns": [{"name": "Depth", "dbname": "depth", "typedata": 1}],
                 "tables": [{"name": "Inclinometry", "group": 21, "rows": 12}]}]},
    {"id": "B2B2B2B2-0000-4000-8000-000000000002", "name": "Beta", "params": {"inclinangle": 0}},
    {"id": "C3C3C3C3-0000-4000-8000-000000000003", "name": "Gamma", "params": {"inclinangle": 2}}],
  "techprojects": [
    {"key": 17, "name": "Karier", "params": {"xmin": 10, "xmax": 20, "ymin": 30, "ymax": 40, "zmin": -5, "zmax": 5,
                                           "xgeo": 100, "ygeo": 200, "azimuth": 15, "axis": true, "zstep": 9}}]
})";

const std::string kNoBody = "Request does not have body. Body is required.";

std::string Script(const std::string& op, const std::string& result, const std::string& error = "",
                   const std::string& id = "") {
  Json::Value s(Json::objectValue);
  s["op"] = op;
  s["result"] = result;
  if (!error.empty()) s["error"] = error;
  if (!id.empty()) s["id"] = id;
  return WriteJson(s);
}

class ProjectRoutes : public FakeRouteTest {
 protected:
  Json::Value Project(const std::string& id) const {
    const Json::Value catalogue = engine.Catalogue();
    for (const Json::Value& p : catalogue["projects"])
      if (p["id"].asString() == id) return p;
    return Json::Value();
  }
  Json::Value Params(const std::string& id) const { return Project(id)["params"]; }
  // The calls of the last request that changed something, in order.
  std::vector<std::string> Changes() const { return CallsThat(Mutates, engine.JournalCalls()); }
};

TEST_F(ProjectRoutes, ListsAndReadsProjects) {
  StartWith(kCatalogue);
  ASSERT_NE(engine.ObjectJson(kAlpha), engine.ObjectJson(kAlpha, true));  // the table has columns
  const std::vector<RouteCase> cases = {
      {"projects", "GET", "/projects", "", "application/json", "", "", 200, engine.ObjectJson("projects"), kJsonType},
      {"technical projects", "GET", "/projects/tech", "", "application/json", "", "", 200,
       engine.ObjectJson("techprojects"), kJsonType},
      {"a project", "GET", "/project/" + kAlpha, "", "application/json", "", "", 200, engine.ObjectJson(kAlpha),
       kJsonType},
      {"recursively", "GET", "/project/" + kAlpha + "?recursion=true", "", "application/json", "", "", 200,
       engine.ObjectJson(kAlpha, true), kJsonType},
      {"recursion TRUE", "GET", "/project/" + kAlpha + "?recursion=TRUE", "", "application/json", "", "", 200,
       engine.ObjectJson(kAlpha), kJsonType},
      {"recursion 1", "GET", "/project/" + kAlpha + "?recursion=1", "", "application/json", "", "", 200,
       engine.ObjectJson(kAlpha), kJsonType},
      {"a technical project", "GET", "/project/tech/" + kTech, "", "application/json", "", "", 200,
       engine.ObjectJson(kTech), kJsonType},
      {"an unknown technical project", "GET", "/project/tech/" + kUnknown, "", "application/json", "", "", 404,
       ErrorBody("404 Kernel", "")},
      {"an unknown project", "GET", "/project/" + kUnknown, "", "application/json", "", "", 404,
       ErrorBody("404 Kernel", "")},
      {"an engine session not connected", "GET", "/project/" + kAlpha, "", "application/json",
       Script("GetProjectByID", "S_FALSE", "TgeoDB.GetProjectByID. Not connected to database. S_FALSE"), "", 404,
       ErrorBody("404 Kernel", "TgeoDB.GetProjectByID. Not connected to database. S_FALSE")},
      {"a failing lookup", "GET", "/project/" + kAlpha, "", "application/json",
       Script("GetProjectByID", "E_EXCEPT", "connection lost"), "", 500,
       ErrorBody("500 Kernel UnknownError", "connection lost")},
      {"a failing technical lookup", "GET", "/project/tech/" + kTech, "", "application/json",
       Script("GetTechProjectByID", "E_EXCEPT", "connection lost"), "", 500,
       ErrorBody("500 Kernel UnknownError", "connection lost")},
      {"a failing list", "GET", "/projects", "", "application/json",
       Script("GetProjects", "S_FALSE", "TgeoDB.GetProjects. Not connected to database. S_FALSE"), "", 500,
       ErrorBody("500 Kernel UnknownError", "TgeoDB.GetProjects. Not connected to database. S_FALSE"), kJsonType},
      {"a failing technical list", "GET", "/projects/tech", "", "application/json",
       Script("GetTechProjects", "E_EXCEPT", "connection lost"), "", 500,
       ErrorBody("500 Kernel UnknownError", "connection lost"), kJsonType},
  };
  for (const RouteCase& c : cases) Check(c);

  web::LogCapture log;
  Check({"the filter's 500 line", "GET", "/project/" + kAlpha, "", "application/json",
         Script("GetProjectByID", "E_EXCEPT"), "", 500, ErrorBody("500 Kernel UnknownError", "")});
  EXPECT_TRUE(log.contains("[ProjectFilter] Response 500: Internal server error \nCannot get project " + kAlpha));
}

TEST_F(ProjectRoutes, CreatesProjects) {
  StartWith(kCatalogue);
  const std::string path = "/projects/newproject";
  const std::string incorrect = "Field newname is incorrect";
  std::vector<RouteCase> cases =
      UnreadableBodies({"new project", "POST", path, "", "application/json", "", "", 422, ErrorBody("422", kNoBody)});
  const std::vector<RouteCase> more = {
      {"no newname", "POST", path, "{}", "application/json", "", "", 422,
       ErrorBody("422", "Request does not have essential fields. Field `newname` is required.")},
      {"a number", "POST", path, R"({"newname": 5})", "application/json", "", "", 422, ErrorBody("422", incorrect)},
      {"null", "POST", path, R"({"newname": null})", "application/json", "", "", 422, ErrorBody("422", incorrect)},
      {"empty", "POST", path, R"({"newname": ""})", "application/json", "", "", 422, ErrorBody("422", incorrect)},
      {"blank", "POST", path, R"({"newname": "   "})", "application/json", "", "", 422, ErrorBody("422", incorrect)},
      {"501 characters", "POST", path, R"({"newname": ")" + std::string(501, 'n') + "\"}", "application/json", "", "",
       422, ErrorBody("422", incorrect)},
      {"two lines", "POST", path, R"({"newname": "a\nb"})", "application/json", "", "", 422,
       ErrorBody("422", incorrect)},
      {"not UTF-8", "POST", path, "{\"newname\": \"Sk\xff\"}", "application/json", "", "", 422,
       ErrorBody("422", incorrect)},
      {"a taken name", "POST", path, R"({"newname": "Alpha"})", "application/json", "", "NewProject", 422,
       ErrorBody("422 Kernel", "")},
      {"S_FALSE", "POST", path, R"({"newname": "Delta"})", "application/json",
       Script("NewProject", "S_FALSE", "TgeoDB.NewProject. Not connected to database. S_FALSE"), "NewProject", 500,
       ErrorBody("500 Kernel S_FALSE", "TgeoDB.NewProject. Not connected to database. S_FALSE")},
      {"another code", "POST", path, R"({"newname": "Delta"})", "application/json",
       Script("NewProject", "E_EMPTY_LIST", "odd"), "NewProject", 500, ErrorBody("500 Kernel UnknownError", "odd")},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const RouteCase& c : cases) Check(c);
  EXPECT_EQ(engine.Catalogue()["projects"].size(), 3u);

  for (const std::string& name : {std::string("Delta"), std::string(500, 'D')}) {
    const Reply r = Send("POST", path, R"({"newname": "  )" + name + "  \"}");
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.header("Content-Type"), kJsonType);
    const std::string id = r.json["ID"].asString();
    EXPECT_EQ(r.body, engine.ObjectJson(id));
    EXPECT_EQ(Project(id)["name"].asString(), name);  // trimmed
    EXPECT_EQ(WriteJson(Params(id)), R"({"inclinangle":1})");
  }
}

TEST_F(ProjectRoutes, DeletesOnlyProjectsWithoutTables) {
  StartWith(kCatalogue);
  const std::string beta = "/project/" + kBeta;
  const std::vector<RouteCase> cases = {
      {"a project with tables", "DELETE", "/project/" + kAlpha, "", "", "", "", 422,
       ErrorBody("422 Kernel", "Cannot delete project. It has tables."), kJsonType},
      {"a table made meanwhile, unexplained", "DELETE", beta, "", "",
       Script("DeleteByID", "E_SEQUENCE_OPERATIONS", "", kBeta), "DeleteByID", 422,
       ErrorBody("422 Kernel", "Cannot delete project. It has tables."), kJsonType},
      {"a table made meanwhile, explained", "DELETE", beta, "", "",
       Script("DeleteByID", "E_SEQUENCE_OPERATIONS", "TGeoProjects.DeleteByID. Project has tables.", kBeta),
       "DeleteByID", 422, ErrorBody("422 Kernel", "TGeoProjects.DeleteByID. Project has tables."), kJsonType},
      {"a table list that cannot be read", "DELETE", beta, "", "", Script("Load", "E_EXCEPT", "read failed"), "", 500,
       ErrorBody("500 Kernel UnknownError", "read failed"), kJsonType},
      {"a list without editor", "DELETE", beta, "", "", Script("QueryInterface(IGeoListEditor)", "E_NOINTERFACE"), "",
       500, ErrorBody("500 Kernel UnknownError", "Cannot get list editor"), kJsonType},
      {"a failing list", "DELETE", beta, "", "", Script("GetProjects", "S_FALSE", "not connected"), "", 500,
       ErrorBody("500 Kernel UnknownError", "not connected"), kJsonType},
      {"a failing deletion", "DELETE", beta, "", "",
       Script("DeleteByID", "S_FALSE", "TGeoProjects.DeleteByID. Unable to delete " + kBeta, kBeta), "DeleteByID", 500,
       ErrorBody("500 Kernel", "TGeoProjects.DeleteByID. Unable to delete " + kBeta), kJsonType},
  };
  for (const RouteCase& c : cases) Check(c);
  EXPECT_FALSE(Project(kBeta).isNull());

  // The table list is read again before it is counted.
  Check(cases[0]);
  const std::vector<std::string> calls = engine.JournalCalls();
  const auto load = std::find(calls.begin(), calls.end(), "Load");
  EXPECT_LT(load, std::find(calls.begin(), calls.end(), "Count"));

  const Reply deleted = Send("DELETE", beta);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_TRUE(Project(kBeta).isNull());
  ExpectReply(Send("GET", beta), 404, ErrorBody("404 Kernel", ""), kTextType);
}

TEST_F(ProjectRoutes, ClearingKeepsTheAngleConvention) {
  StartWith(kCatalogue);
  const std::vector<RouteCase> cases = {
      {"no editor", "PUT", "/project/" + kAlpha + "/clear", "", "",
       Script("QueryInterface(IGeoProjectEditor)", "E_NOINTERFACE"), "", 500,
       ErrorBody("500 Kernel UnknownError", "Cannot get project editor"), kJsonType},
      {"a failing reload", "PUT", "/project/" + kAlpha + "/clear", "", "", Script("Load", "E_EXCEPT", "read failed"),
       "", 500, ErrorBody("500 Kernel UnknownError", "read failed"), kJsonType},
      {"a failing write", "PUT", "/project/" + kAlpha + "/clear", "", "", Script("WriteDB", "S_FALSE", "disk full"),
       "WriteDB", 500, ErrorBody("500 Kernel UnknownError", "disk full"), kJsonType},
      {"a failing reset", "PUT", "/project/" + kBeta + "/clear", "", "", Script("Reset", "E_EXCEPT", "locked"), "Reset",
       500, ErrorBody("500 Kernel UnknownError", "locked"), kJsonType},
  };
  for (const RouteCase& c : cases) Check(c);
  EXPECT_EQ(WriteJson(Params(kAlpha)), R"({"inclinangle":1,"xmin":1.5})");

  // Convention 1 stays: the parameters become {"inclinangle": 1}, written, never Reset.
  engine.ClearJournal();
  EXPECT_EQ(Send("PUT", "/project/" + kAlpha + "/clear").status, 204);
  EXPECT_EQ(Changes(), (std::vector<std::string>{"SetJson", "WriteDB"}));
  EXPECT_EQ(WriteJson(Params(kAlpha)), R"({"inclinangle":1})");
  EXPECT_EQ(Project(kAlpha)["conversions"].size(), 0u);  // the data keep their convention

  // Convention 0 clears to {} as the engine's Reset does.
  engine.ClearJournal();
  EXPECT_EQ(Send("PUT", "/project/" + kBeta + "/clear").status, 204);
  EXPECT_EQ(Changes(), std::vector<std::string>{"Reset"});
  EXPECT_EQ(WriteJson(Params(kBeta)), "{}");
}

TEST_F(ProjectRoutes, ParameterFilterReadsNineteenKeys) {
  StartWith(kCatalogue);
  const std::string path = "/project/" + kAlpha;
  auto refused = [&](const std::string& what, const std::string& body, const std::string& key) {
    return RouteCase{
        what, "PUT", path, body, "application/json", "", "", 422, ErrorBody("422", "Field " + key + " is incorrect.")};
  };
  std::vector<RouteCase> cases =
      UnreadableBodies({"update", "PUT", path, "", "application/json", "", "", 422, ErrorBody("422", kNoBody)});
  const std::vector<RouteCase> more = {
      {"no key", "PUT", path, "{}", "application/json", "", "", 422,
       ErrorBody("422", "Request does not essential fields.")},
      {"only other members", "PUT", path, R"({"name": "x", "idtech": "y"})", "application/json", "", "", 422,
       ErrorBody("422", "Request does not essential fields.")},
      refused("the first refused key wins", R"({"newname": "Ok", "angle": "x", "axis": 5})", "angle"),
      refused("an empty name", R"({"newname": ""})", "newname"),
      refused("a name of 501", R"({"newname": ")" + std::string(501, 'n') + "\"}", "newname"),
      refused("a name not UTF-8", "{\"newname\": \"\xc3\"}", "newname"),
      refused("a letter not UTF-8", "{\"xletter\": \"\xff\xfe\"}", "xletter"),
      refused("convention 3", R"({"inclinangle": 3})", "inclinangle"),
      refused("convention -1", R"({"inclinangle": -1})", "inclinangle"),
      refused("convention 2.5", R"({"inclinangle": 2.5})", "inclinangle"),
      refused("convention 4294967296", R"({"inclinangle": 4294967296})", "inclinangle"),
      refused("convention 2147483648", R"({"inclinangle": 2147483648})", "inclinangle"),
      refused("convention 99999999999999999999", R"({"inclinangle": 99999999999999999999})", "inclinangle"),
  };
  cases.insert(cases.end(), more.begin(), more.end());
  // Every key refuses a value of another kind.
  const std::vector<std::pair<std::string, std::string>> wrongKinds = {
      {"newname", "5"},    {"angle", "\"1\""}, {"azimuth", "true"}, {"inclinangle", "\"1\""},
      {"xgeo", "null"},    {"ygeo", "[]"},     {"xmin", "{}"},      {"ymin", "\"\""},
      {"zmin", "false"},   {"xmax", "\"9\""},  {"ymax", "null"},    {"zmax", "[1]"},
      {"xstep", "\"s\""},  {"ystep", "true"},  {"zstep", "{}"},     {"xletter", "1"},
      {"yletter", "null"}, {"zletter", "[]"},  {"axis", "1"}};
  for (const auto& [key, value] : wrongKinds)
    cases.push_back(refused(key + " of another kind", "{\"" + key + "\": " + value + "}", key));
  for (const RouteCase& c : cases) Check(c);
  EXPECT_EQ(Project(kAlpha)["name"].asString(), "Alpha");

  // Accepted: any one key is enough; 0 and 2 are conventions; an integer is a number; an
  // empty letter is a letter; a huge number is a number.
  const std::vector<std::string> accepted = {R"({"axis": true})",
                                             R"({"inclinangle": 0})",
                                             R"({"inclinangle": 2})",
                                             R"({"angle": 10})",
                                             R"({"xletter": ""})",
                                             R"({"xmax": 99999999999999999999})",
                                             R"({"newname": ")" + std::string(500, 'A') + "\"}"};
  for (const std::string& body : accepted) {
    SCOPED_TRACE(body);
    ExpectReply(Send("PUT", path, body), 204, "", kTextType);
  }
  const Json::Value params = Params(kAlpha);
  EXPECT_EQ(params["inclinangle"].asInt(), 2);
  EXPECT_EQ(params["xletter"].asString(), "");
  EXPECT_EQ(params["xmax"].asDouble(), 1e20);
  EXPECT_EQ(Project(kAlpha)["name"].asString(), std::string(500, 'A'));
}

TEST_F(ProjectRoutes, UpdateSetsParametersInTheEnginesOrder) {
  StartWith(kCatalogue);
  const std::string path = "/project/" + kAlpha;
  ExpectReply(Send("PUT", path, R"({"newname": "Alpha2", "axis": false, "zstep": 3, "ygeo": 2, "xgeo": 1,
      "ystep": 4, "xstep": 5, "zmin": 6, "ymin": 7, "xmin": 8, "zmax": 9, "ymax": 10, "xmax": 11, "zletter": "Z",
      "yletter": "Y", "xletter": "X", "inclinangle": 2, "azimuth": 12, "angle": 13, "other": 0})"),
              204, "", kTextType);
  EXPECT_EQ(Changes(), (std::vector<std::string>{"SetName",
                                                 "SetFloat(angle)",
                                                 "SetFloat(azimuth)",
                                                 "SetInteger(inclinangle)",
                                                 "SetString(xletter)",
                                                 "SetString(yletter)",
                                                 "SetString(zletter)",
                                                 "SetFloat(xmax)",
                                                 "SetFloat(ymax)",
                                                 "SetFloat(zmax)",
                                                 "SetFloat(xmin)",
                                                 "SetFloat(ymin)",
                                                 "SetFloat(zmin)",
                                                 "SetFloat(xstep)",
                                                 "SetFloat(ystep)",
                                                 "SetFloat(zstep)",
                                                 "SetFloat(xgeo)",
                                                 "SetFloat(ygeo)",
                                                 "SetBoolean(axis)",
                                                 "SetString(idtech)",
                                                 "WriteDB"}));
  const Json::Value stored = Project(kAlpha);
  EXPECT_EQ(stored["name"].asString(), "Alpha2");
  EXPECT_EQ(stored["params"]["idtech"].asString(), "[NULL]");  // a geometry set by hand ends the binding
  EXPECT_EQ(stored["params"]["xletter"].asString(), "X");
  EXPECT_FALSE(stored["params"]["axis"].asBool());
  EXPECT_EQ(WriteJson(stored["conversions"]), R"(["1>2"])");
  EXPECT_FALSE(stored["params"].isMember("other"));

  // Only a name: renamed and written, the parameters untouched.
  engine.ClearJournal();
  ExpectReply(Send("PUT", path, R"({"newname": "Alpha3"})"), 204, "", kTextType);
  EXPECT_EQ(Changes(), (std::vector<std::string>{"SetName", "WriteDB"}));
  EXPECT_EQ(Params(kAlpha), stored["params"]);

  const std::string taken = "TGeoProject.SetName. Project Beta exists. E_DUPLICATE_NAME";
  const std::vector<RouteCase> cases = {
      {"another project's name", "PUT", path, R"({"newname": "Beta", "xmin": 0})", "application/json", "", "SetName",
       422, ErrorBody("422 Kernel", taken)},
      {"its own name", "PUT", path, R"({"newname": "Alpha3"})", "application/json", "", "SetName", 422,
       ErrorBody("422 Kernel", "TGeoProject.SetName. Project Alpha3 exists. E_DUPLICATE_NAME")},
      {"another refusal of the name", "PUT", path, R"({"newname": "Omega"})", "application/json",
       Script("SetName", "E_EXCEPT", "renaming failed"), "SetName", 500,
       ErrorBody("500 Kernel UnknownError", "renaming failed")},
      {"no parameters", "PUT", path, R"({"xmin": 0})", "application/json", Script("GetParams", "S_FALSE", "no row"), "",
       500, ErrorBody("500 Kernel", "no row")},
      {"a failing reload", "PUT", path, R"({"xmin": 0})", "application/json", Script("Load", "E_EXCEPT", "lost"), "",
       500, ErrorBody("500 Kernel UnknownError", "lost")},
      {"a failing write", "PUT", path, R"({"xmin": 0})", "application/json",
       Script("WriteDB", "S_FALSE", "TGeoProject.WriteDB. Changes didn't saved to database. S_FALSE"), "WriteDB", 500,
       ErrorBody("500 Kernel UnknownError", "TGeoProject.WriteDB. Changes didn't saved to database. S_FALSE")},
      {"no editor", "PUT", path, R"({"xmin": 0})", "application/json",
       Script("QueryInterface(IGeoProjectEditor)", "E_NOINTERFACE"), "", 500,
       ErrorBody("500 Kernel UnknownError", "Cannot get project editor")},
  };
  for (const RouteCase& c : cases) {
    Check(c);
    const std::vector<std::string> calls = engine.JournalCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "WriteDB"), c.refused == "WriteDB" ? 1 : 0) << c.what;
  }
  EXPECT_EQ(Project(kAlpha)["name"].asString(), "Alpha3");
}

TEST_F(ProjectRoutes, BindsToTechnicalProjects) {
  StartWith(kCatalogue);
  const std::string path = "/project/" + kAlpha + "/tech";
  const std::string incorrect = "Field idtech is incorrect.";
  std::vector<RouteCase> cases =
      UnreadableBodies({"bind", "PUT", path, "", "application/json", "", "", 422, ErrorBody("422", kNoBody)});
  const std::vector<RouteCase> more = {
      {"no idtech", "PUT", path, "{}", "application/json", "", "", 422,
       ErrorBody("422", "Parameter is required idtech")},
      {"a number", "PUT", path, R"({"idtech": 17})", "application/json", "", "", 422, ErrorBody("422", incorrect)},
      {"not a GUID", "PUT", path, R"({"idtech": "17"})", "application/json", "", "", 422, ErrorBody("422", incorrect)},
      {"a GUID in braces", "PUT", path, R"({"idtech": "{)" + kTech + "}\"}", "application/json", "", "", 422,
       ErrorBody("422", incorrect)},
      {"not UTF-8", "PUT", path, "{\"idtech\": \"\xff" + kTech.substr(1) + "\"}", "application/json", "", "", 422,
       ErrorBody("422", incorrect)},
      {"an unknown technical project", "PUT", path, R"({"idtech": ")" + kUnknown + "\"}", "application/json", "",
       "SetTechParams", 404,
       ErrorBody("404 Kernel", "TGeoProject.SetTechParams: unable to get params for techproject 0. E_EMPTY_LIST")},
      {"S_FALSE", "PUT", path, R"({"idtech": ")" + kTech + "\"}", "application/json",
       Script("SetTechParams", "S_FALSE", "not PostgreSQL"), "SetTechParams", 500,
       ErrorBody("500 Kernel S_FALSE", "not PostgreSQL")},
      {"another code", "PUT", path, R"({"idtech": ")" + kTech + "\"}", "application/json",
       Script("SetTechParams", "E_EXCEPT", "query failed"), "SetTechParams", 500,
       ErrorBody("500 Kernel UnknownError", "query failed")},
      {"no parameters", "PUT", path, R"({"idtech": ")" + kTech + "\"}", "application/json",
       Script("GetParams", "S_FALSE", "no row"), "SetTechParams", 500, ErrorBody("500 Kernel UnknownError", "no row")},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const RouteCase& c : cases) Check(c);
  EXPECT_EQ(WriteJson(Params(kAlpha)), R"({"inclinangle":1,"xmin":1.5})");

  // The technical project's geometry is copied; "idtech" keeps the text as sent, trimmed.
  std::string lower = kTech;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  ExpectReply(Send("PUT", path, R"({"idtech": "  )" + lower + "  \"}"), 204, "", kTextType);
  EXPECT_EQ(Params(kAlpha),
            ParseJson(R"({"inclinangle":1,"xmin":10,"xmax":20,"ymin":30,"ymax":40,"zmin":-5,"zmax":5,"xgeo":100,)"
                      R"("ygeo":200,"azimuth":15,"axis":true,"idtech":")" +
                      lower + "\"}"));
}

TEST_F(ProjectRoutes, CreatesTopLevelTables) {
  StartWith(kCatalogue);
  const std::string path = "/project/" + kAlpha + "/newtable";
  auto refused = [&](const std::string& what, const std::string& body, const std::string& message) {
    return RouteCase{what, "POST", path, body, "application/json", "", "", 422, ErrorBody("422", message), kJsonType};
  };
  const std::string missing = "Request does not have essential fields. Fieldsgrouptable and nametable are required.";
  const std::string incorrect = "Fields grouptable and nametable are incorrect.";
  const std::string format = "Request fields have incorrect format.";
  std::vector<RouteCase> cases = UnreadableBodies(refused("new table", "", kNoBody));
  const std::vector<RouteCase> more = {
      refused("no group", R"({"nametable": "Skv"})", missing),
      refused("no name", R"({"grouptable": 20})", missing),
      refused("a group as text", R"({"grouptable": "20", "nametable": "Skv"})", incorrect),
      refused("a name as number", R"({"grouptable": 20, "nametable": 5})", incorrect),
      refused("a group of 2147483648", R"({"grouptable": 2147483648, "nametable": "Skv"})", incorrect),
      refused("a group of 99999999999999999999", R"({"grouptable": 99999999999999999999, "nametable": "Skv"})",
              incorrect),
      refused("a fractional group", R"({"grouptable": 20.5, "nametable": "Skv"})", incorrect),
      refused("inclinometry", R"({"grouptable": 21, "nametable": "Skv"})", format),
      refused("ODBC", R"({"grouptable": 12, "nametable": "Skv"})", format),
      refused("267, which a byte would read as 11", R"({"grouptable": 267, "nametable": "Skv"})", format),
      refused("-236", R"({"grouptable": -236, "nametable": "Skv"})", format),
      refused("an empty name", R"({"grouptable": 20, "nametable": ""})", format),
      refused("a name of 501", R"({"grouptable": 20, "nametable": ")" + std::string(501, 'n') + "\"}", format),
      refused("a name not UTF-8", "{\"grouptable\": 20, \"nametable\": \"\xe2\x82\"}", format),
      {"a taken name", "POST", path, R"({"grouptable": 30, "nametable": "Boreholes"})", "application/json", "", "New",
       422, ErrorBody("422 Kernel", "TGeoProject.New. Table Boreholes exists. E_DUPLICATE_NAME"), kJsonType},
      {"S_FALSE", "POST", path, R"({"grouptable": 30, "nametable": "Shafts"})", "application/json",
       Script("New", "S_FALSE", "cannot create"), "New", 500, ErrorBody("500 Kernel S_FALSE", "cannot create"),
       kJsonType},
      {"another code", "POST", path, R"({"grouptable": 30, "nametable": "Shafts"})", "application/json",
       Script("New", "E_SYSTEM_ELEMENT", "odd"), "New", 500, ErrorBody("500 Kernel UnknownError", "odd"), kJsonType},
      {"no editor", "POST", path, R"({"grouptable": 30, "nametable": "Shafts"})", "application/json",
       Script("QueryInterface(IGeoProjectEditor)", "E_NOINTERFACE"), "", 500,
       ErrorBody("500 Kernel UnknownError", "Cannot get project editor"), kJsonType},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const RouteCase& c : cases) Check(c);
  EXPECT_EQ(engine.Catalogue()["projects"][0]["tables"].size(), 1u);

  for (int group : {11, 13, 20, 30, 40}) {
    SCOPED_TRACE(group);
    const Reply r =
        Send("POST", path,
             R"({"grouptable": )" + std::to_string(group) + R"(, "nametable": " T)" + std::to_string(group) + " \"}");
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.header("Content-Type"), kJsonType);
    EXPECT_EQ(r.body, engine.ObjectJson(r.json["ID"].asString()));
    EXPECT_EQ(r.json["Name"].asString(), "T" + std::to_string(group));
    EXPECT_EQ(r.json["Group"].asInt(), group);
  }
}

TEST_F(ProjectRoutes, MalformedIdsAreRefusedBeforeTheEngine) {
  StartWith(kCatalogue);
  CheckMalformedIds(
      {
          {"/project/tech", "tech", {"GET", "PUT", "DELETE"}, ""},
          {"/project/xtechx", "xtechx", {"GET", "PUT", "DELETE"}, ""},
          {"/project/xtechx/clear", "xtechx", {"PUT"}, ""},
          {"/project/" + kAlpha + "x", kAlpha + "x", {"GET", "PUT", "DELETE"}, ""},
          {"/project/" + kAlpha + "x/tech", kAlpha + "x", {"PUT"}, ""},
          {"/project/" + kAlpha + "x/newtable", kAlpha + "x", {"POST"}, ""},
          {"/PROJECT/" + kAlpha, "", {"GET", "PUT", "DELETE"}, ""},
          {"/Project/" + kAlpha + "/clear", "", {"PUT"}, ""},
          {"/project/tech/" + kTech + "0", kTech + "0", {"GET"}, ""},
      },
      R"({"xmin": 1, "grouptable": 20, "nametable": "x", "idtech": ")" + kTech + "\"}");
  EXPECT_EQ(Send("GET", "/project/" + kAlpha).status, 200);
}

TEST_F(ProjectRoutes, OptionsNeverReachesAHandler) {
  StartWith(kCatalogue);
  CheckOptions(
      {
          {"/projects", "OPTIONS,GET,HEAD"},
          {"/projects/tech", "OPTIONS,GET,HEAD"},
          {"/projects/newproject", "OPTIONS,POST"},
          {"/project/" + kAlpha, "OPTIONS,GET,HEAD,PUT,DELETE"},
          {"/project/" + kAlpha + "/clear", "OPTIONS,PUT"},
          {"/project/tech/" + kTech, "OPTIONS,GET,HEAD"},
          {"/project/" + kAlpha + "/tech", "OPTIONS,PUT"},
          {"/project/" + kAlpha + "/newtable", "OPTIONS,POST"},
      },
      R"({"newname": "x"})");
}

// The handlers without their filters (a chain that forgot one) and methods a route lacks.
TEST_F(ProjectRoutes, HandlersAnswerAMissingProjectAndRoutesTheirMethodsOnly) {
  web::app().registerHandler("/bare/project/{PID}", &Components::Project::ProjectInfoHandler, {web::Get});
  web::app().registerHandler("/bare/tech/{PID}", &Components::Project::UpdateTechParamsHandler, {web::Put});
  StartWith(kCatalogue);
  ExpectReply(Send("GET", "/bare/project/" + kAlpha), 500, ErrorBody("500 Kernel UnknownError", "Cannot get project"),
              kJsonType);
  ExpectReply(Send("PUT", "/bare/tech/" + kAlpha, R"({"idtech": ")" + kTech + "\"}"), 500,
              ErrorBody("500 Kernel UnknownError", "Cannot get project"), kTextType);
  EXPECT_EQ(engine.Journal(), "");

  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/project/" + kAlpha}, {"GET", "/project/" + kAlpha + "/clear"}, {"DELETE", "/projects"}}) {
    SCOPED_TRACE(method + " " + path);
    const Reply r = Send(method, path);
    EXPECT_EQ(r.status, method == "DELETE" ? 405 : 404);
    EXPECT_EQ(r.body, method == "DELETE" ? "" : "Page not found");
  }
}

// Two logins write parameters of one project at once.
TEST_F(ProjectRoutes, ParameterWritesOfOneProjectAreSerialised) {
  StartWith(kCatalogue);
  Client other = LoggedInClient();
  engine.Script(R"({"op": "WriteDB", "sleep_ms": 300, "every": true})");
  auto together = [&](const std::string& pathA, const std::string& bodyA, const std::string& pathB,
                      const std::string& bodyB) {
    engine.ClearJournal();
    int statusB = 0;
    std::thread second([&] { statusB = other.Send("PUT", pathB, bodyB).status; });
    const int statusA = Send("PUT", pathA, bodyA).status;
    second.join();
    EXPECT_EQ(statusA, 204);
    EXPECT_EQ(statusB, 204);
  };
  const std::string alpha = "/project/" + kAlpha;

  // The angles are converted from the convention each write finds stored.
  together(alpha, R"({"inclinangle": 0})", alpha, R"({"inclinangle": 2})");
  EXPECT_EQ(engine.MaxConcurrent("WriteDB", kAlpha), 1);
  const Json::Value conversions = Project(kAlpha)["conversions"];
  ASSERT_EQ(conversions.size(), 2u);
  EXPECT_TRUE(WriteJson(conversions) == R"(["1>0","0>2"])" || WriteJson(conversions) == R"(["1>2","2>0"])")
      << WriteJson(conversions);

  // Neither write loses the other's parameters; clearing and binding take the same lock.
  together(alpha, R"({"ymin": 6})", alpha, R"({"zmin": 7})");
  EXPECT_EQ(Params(kAlpha)["ymin"].asDouble(), 6);
  EXPECT_EQ(Params(kAlpha)["zmin"].asDouble(), 7);
  together(alpha + "/tech", R"({"idtech": ")" + kTech + "\"}", alpha, R"({"ystep": 8})");
  EXPECT_EQ(Params(kAlpha)["xmax"].asDouble(), 20);
  EXPECT_EQ(Params(kAlpha)["ystep"].asDouble(), 8);
  EXPECT_EQ(engine.MaxConcurrent("WriteDB", kAlpha), 1);

  // Two projects do not wait for each other.
  together(alpha, R"({"xstep": 1})", "/project/" + kGamma, R"({"xstep": 2})");
  EXPECT_EQ(engine.MaxConcurrent("WriteDB"), 2);
}

// A parameter write that waits for another login's write of the same project waits off
// the I/O threads: with one I/O thread, other clients are served meanwhile.
TEST_F(ProjectRoutes, AParameterWriteWaitingForItsProjectHoldsNoIoThread) {
  Json::Value overrides;
  overrides["app"]["number_of_threads"] = 1;  // one I/O thread, one worker
  StartWith(kCatalogue, overrides);
  const std::string alpha = "/project/" + kAlpha;
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {alpha + "/clear", ""}, {alpha + "/tech", R"({"idtech": ")" + kTech + R"("})"}}) {
    SCOPED_TRACE(path);
    Client other = LoggedInClient();
    engine.Script(R"({"op": "WriteDB", "sleep_ms": 3000})");
    engine.ClearJournal();
    std::thread first([&] { EXPECT_EQ(Send("PUT", alpha, R"({"ymin": 6})").status, 204); });
    ASSERT_TRUE(Eventually([&] { return engine.Journal().find("WriteDB") != std::string::npos; }));
    std::thread second([&] { EXPECT_EQ(other.Send("PUT", path, body).status, 204); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the second one comes to wait
    EXPECT_TRUE(AnswersServerInfo(port(), std::chrono::seconds(1))) << "no answer while a write waited";
    first.join();
    second.join();
  }
}

}  // namespace
