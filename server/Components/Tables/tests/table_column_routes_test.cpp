// The table column routes and the column parameters over loopback HTTP against the fake
// engine: each route's outcomes checked whole, the readers' cases through a route of the
// test's own, and what reaches the column's editor read from the engine's journal.
#include <gtest/gtest.h>
#include <web/app.h>
#include <web/log.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Components/Tables/TableColumns/ColumnParams.h"
#include "lodegate/test/routes.h"

using namespace lodegate::test;
using Components::Table::Column::ColumnParams;

namespace {

const std::string kBoreholes = "D4D4D4D4-0000-4000-8000-000000000004";
const std::string kCollar = "D4D4D4D4-0000-4000-8000-0000000000C1";  // a column of the borehole table
const std::string kSamples = "F6F6F6F6-0000-4000-8000-000000000006";
const std::string kId = "F6F6F6F6-0000-4000-8000-0000000000C0";
const std::string kPid = "F6F6F6F6-0000-4000-8000-0000000000C1";
const std::string kDepth = "F6F6F6F6-0000-4000-8000-0000000000C2";
const std::string kGrade = "F6F6F6F6-0000-4000-8000-0000000000C3";
const std::string kNote = "F6F6F6F6-0000-4000-8000-0000000000C4";
const std::string kBook = "B0B0B0B0-0000-4000-8000-000000000000";

const std::string kCatalogue = R"({"projects": [{"name": "Alpha", "tables": [
  {"id": "D4D4D4D4-0000-4000-8000-000000000004", "name": "Boreholes", "group": 20,
   "columns": [{"id": "D4D4D4D4-0000-4000-8000-0000000000C1", "name": "Collar", "dbname": "collar"}],
   "tables": [{"id": "F6F6F6F6-0000-4000-8000-000000000006", "name": "Samples", "group": 22, "columns": [
     {"id": "F6F6F6F6-0000-4000-8000-0000000000C0", "name": "ID", "dbname": "id", "group": 102},
     {"id": "F6F6F6F6-0000-4000-8000-0000000000C1", "name": "PID", "dbname": "pid", "group": 103},
     {"id": "F6F6F6F6-0000-4000-8000-0000000000C2", "name": "Depth", "dbname": "depth", "typedata": 1, "max": 100},
     {"id": "F6F6F6F6-0000-4000-8000-0000000000C3", "name": "Grade", "dbname": "grade", "typedata": 1},
     {"id": "F6F6F6F6-0000-4000-8000-0000000000C4", "name": "Note", "dbname": "note", "typedata": 3}]}]}]}]})";

const std::string kSchema = "The request body does not match schema, check wiki.";
const std::string kRule = "it takes 1 to 63 Latin letters, digits and \"_\", and does not begin with a digit.";
const std::string kAllMissing =
    " Request does not have essential field\nField [newname] is required.\nField [colname] is required.\n"
    "Field [typedata] is required.\nField [typecolumn] is required.\n";

// A new column's body, with members added.
std::string NewColumn(const std::string& extra = "", const std::string& colname = "au",
                      const std::string& newname = "Au") {
  return R"({"newname": ")" + newname + R"(", "colname": ")" + colname + R"(", "typedata": 1, "typecolumn": 101)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// What the two readers made of a body: the members they set, or false.
Json::Value Describe(const ColumnParams& p) {
  Json::Value j(Json::objectValue);
  if (p.newname) j["newname"] = p.newname->utf8();
  if (p.colname) j["colname"] = p.colname->utf8();
  if (p.typedata) j["typedata"] = *p.typedata;
  if (p.typecolumn) j["typecolumn"] = *p.typecolumn;
  if (p.position) j["position"] = *p.position;
  if (p.component) j["component"] = *p.component;
  if (p.attribute) j["attribute"] = *p.attribute;
  if (p.unique) j["unique"] = *p.unique;
  if (p.required) j["required"] = *p.required;
  if (p.min) j["min"] = *p.min;
  if (p.max) j["max"] = *p.max;
  if (p.measure) j["measure"] = *p.measure;
  if (p.formula) j["formula"] = p.formula->utf8();
  if (p.defaultValue) j["default"] = p.defaultValue->utf8();
  if (p.associated) j["associated"] = lode::GuidToString(*p.associated);
  return j;
}

void ReadersHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  Json::Value answer(Json::objectValue);
  ColumnParams table, project;
  answer["table"] = Components::Table::Column::ReadTableColumnParams(req, table) ? Describe(table) : false;
  answer["project"] = Components::Table::Column::ReadColumnParams(req, project) ? Describe(project) : false;
  callback(web::HttpResponse::newHttpJsonResponse(answer));
}

class TableColumnRoutes : public FakeRouteTest {
 protected:
  static void SetUpTestSuite() {
    web::app().registerHandler("/test/column-params", &ReadersHandler, {web::Get, web::Post, web::Put});
  }

  Json::Value Columns(const std::string& table) const {
    const Json::Value catalogue = engine.Catalogue();
    const Json::Value boreholes = catalogue["projects"][0]["tables"][0];
    return table == kBoreholes ? boreholes["columns"] : boreholes["tables"][0]["columns"];
  }
  Json::Value Column(const std::string& id, const std::string& table = kSamples) const {
    for (const Json::Value& c : Columns(table))
      if (c["id"].asString() == id) return c;
    return Json::Value();
  }
  int Position(const std::string& id) const {
    const Json::Value columns = Columns(kSamples);
    for (Json::ArrayIndex i = 0; i < columns.size(); ++i)
      if (columns[i]["id"].asString() == id) return static_cast<int>(i);
    return -1;
  }
  std::vector<std::string> Changes() const { return CallsThat(Mutates, engine.JournalCalls()); }
};

TEST_F(TableColumnRoutes, ReadersCheckEachMemberInOrder) {
  StartWith(kCatalogue);
  struct Case {
    std::string what, method, body, table, project, line;
  };
  const std::string n501(501, 'n');
  const std::string c64 = "c" + std::string(63, 'x');
  const std::vector<Case> cases = {
      {"an array", "POST", "[]", "false", "false", "Request does not have essential fields. RequestBody  is null"},
      {"not JSON", "POST", "{", "false", "false", "RequestBody  is null"},
      {"a data-table name", "POST", R"({"colname": " Depth_1(m)% "})", R"({"colname": "Depth_1(m)%"})",
       R"({"colname": "Depth_1(m)%"})", ""},
      // The column name's rule is the routes' (ColumnNameRefusal): any text is read.
      {"64 characters", "POST", R"({"colname": ")" + c64 + "\"}", R"({"colname": ")" + c64 + "\"}",
       R"({"colname": ")" + c64 + "\"}", ""},
      {"a digit first", "POST", R"({"colname": "1abc"})", R"({"colname": "1abc"})", R"({"colname": "1abc"})", ""},
      {"a hyphen", "POST", R"({"colname": "a-b"})", R"({"colname": "a-b"})", R"({"colname": "a-b"})", ""},
      {"a data-table name not UTF-8", "POST", "{\"colname\": \"\xf8\x88\"}", "false", "false",
       "colname has incorrect format"},
      {"null", "POST", R"({"colname": null})", "false", "false", "colname has incorrect format: "},
      {"the first refused key wins", "POST", R"({"colname": null, "newname": ""})", "false", "false",
       "colname has incorrect format: "},
      {"a name of 500", "POST", R"({"newname": ")" + std::string(500, 'n') + "\"}",
       R"({"newname": ")" + std::string(500, 'n') + "\"}", R"({"newname": ")" + std::string(500, 'n') + "\"}", ""},
      {"a name of 501", "POST", R"({"newname": ")" + n501 + "\"}", "false", "false",
       "newname has incorrect format: " + std::string(256, 'n') + "... (501 bytes)"},  // client text, cut
      {"an empty name", "POST", R"({"newname": ""})", "false", "false", "newname has incorrect format: "},
      {"a name not UTF-8", "POST", "{\"newname\": \"\xf8\x88\"}", "false", "false", "newname has incorrect format"},
      {"type 4", "POST", R"({"typedata": 4})", R"({"typedata": 4})", R"({"typedata": 4})", ""},
      {"type 5", "POST", R"({"typedata": 5})", "false", "false", "typedata has incorrect format: 5"},
      {"type as text", "POST", R"({"typedata": "2"})", "false", "false", "typedata has incorrect format: 0"},
      {"type 2147483648", "POST", R"({"typedata": 2147483648})", "false", "false", "typedata has incorrect format: 0"},
      {"kind 140", "POST", R"({"typecolumn": 140})", R"({"typecolumn": 140})", R"({"typecolumn": 140})", ""},
      {"kind 105", "POST", R"({"typecolumn": 105})", "false", "false", "typecolumn has incorrect format: 105"},
      {"kind 357, which a byte would read as 101", "POST", R"({"typecolumn": 357})", "false", "false",
       "typecolumn has incorrect format: 357"},
      {"a component flag", "POST", R"({"component": true})", R"({"component": true})", R"({"component": true})", ""},
      {"a component as text", "POST", R"({"component": "yes"})", "false", "false", "component has incorrect format: 0"},
      {"unique on POST", "POST", R"({"unique": true})", R"({"unique": true})", R"({"unique": true})", ""},
      {"unique on PUT is ignored", "PUT", R"({"unique": "x"})", "{}", "{}", ""},
      {"an attribute", "POST", R"({"attribute": true})", R"({"attribute": true})", "{}", ""},
      {"a position", "POST", R"({"position": 3})", R"({"position": 3})", "{}", ""},
      {"a position as text", "POST", R"({"position": "3"})", "false", "{}", ""},
      {"bounds", "POST", R"({"min": 1.5, "max": 2})", R"({"min": 1.5, "max": 2.0})", R"({"min": 1.5, "max": 2.0})", ""},
      {"a lower bound as text", "POST", R"({"min": "x"})", "false", "false", "min has incorrect format: 0"},
      {"an upper bound as text", "POST", R"({"max": "x"})", "false", "false", "max has incorrect format: "},
      {"an upper bound as array", "POST", R"({"max": [1, 2]})", "false", "false", "max has incorrect format: "},
      {"measure 4", "POST", R"({"measure": 4})", R"({"measure": 4})", R"({"measure": 4})", ""},
      {"measure 5", "POST", R"({"measure": 5})", "false", "false", ""},
      {"texts", "POST", R"({"formula": " a+b ", "default": ""})", R"({"formula": "a+b", "default": ""})",
       R"({"formula": "a+b", "default": ""})", ""},
      {"a formula as number", "POST", R"({"formula": 5})", "false", "false", ""},
      {"a default not UTF-8", "POST", "{\"default\": \"\xff\"}", "false", "false", ""},
      {"a reference book", "PUT", R"({"associated": "b0b0b0b0-0000-4000-8000-000000000000"})",
       R"({"associated": ")" + kBook + "\"}", R"({"associated": ")" + kBook + "\"}", ""},
      {"a reference book in braces", "PUT", R"({"associated": "{)" + kBook + "}\"}", "false", "false", ""},
      {"a reference book on GET", "GET", R"({"associated": ")" + kBook + "\"}", "false", "false", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    web::LogCapture log;
    const Reply r = client->Send(c.method, "/test/column-params", c.body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json["table"], ParseJson(c.table));
    EXPECT_EQ(r.json["project"], ParseJson(c.project));
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
  }

  // A refused upper bound: the table reader logs the number read, the project reader the
  // member's own text.
  const std::vector<std::pair<std::string, std::string>> maxTexts = {
      {"\"x\"", "max has incorrect format: x"},
      {"[1,2]", "max has incorrect format: [1,2]"},
      {"true", "max has incorrect format: true"},
      {"{\"a\":1}", "max has incorrect format: {\"a\":1}"}};
  for (const auto& [value, line] : maxTexts) {
    SCOPED_TRACE(value);
    web::LogCapture log;
    client->Send("POST", "/test/column-params", "{\"max\": " + value + "}");
    EXPECT_TRUE(log.contains(line));
    EXPECT_TRUE(log.contains("max has incorrect format: 0"));
  }
}

TEST_F(TableColumnRoutes, CreatesColumns) {
  StartWith(kCatalogue);
  const std::string path = "/table/" + kSamples + "/newcolumn";
  auto schema = [&](const std::string& what, const std::string& body) {
    return RouteCase{what, "POST", path, body, "application/json", "", "", 422, ErrorBody("422", kSchema)};
  };
  auto engineRefusal = [&](const std::string& what, const std::string& body, const std::string& script, int status,
                           const std::string& tag, const std::string& message) {
    return RouteCase{
        what, "POST", path, body, "application/json", script, "NewColumn", status, ErrorBody(tag, message)};
  };
  // Names and kinds the engine would refuse as it refuses a failed write (S_FALSE).
  auto refused = [&](const std::string& what, const std::string& body, const std::string& message) {
    return RouteCase{what, "POST", path, body, "application/json", "", "", 422, ErrorBody("422", message)};
  };
  std::vector<RouteCase> cases = UnreadableBodies(
      {"new column", "POST", path, "", "application/json", "", "", 422, ErrorBody("422", kAllMissing)});
  const std::vector<RouteCase> more = {
      {"two members missing", "POST", path, R"({"newname": "Au", "colname": "au"})", "application/json", "", "", 422,
       ErrorBody("422", "Field [typedata] is required.\nField [typecolumn] is required.\n")},
      schema("type 5", NewColumn("\"typedata\": 5")),
      schema("kind 357", NewColumn("\"typecolumn\": 357")),
      schema("kind 100", NewColumn("\"typecolumn\": 100")),
      schema("type 2147483648", NewColumn("\"typedata\": 2147483648")),
      schema("measure 5", NewColumn("\"measure\": 5")),
      schema("a default not UTF-8", NewColumn("\"default\": \"\xe0\x80\xaf\"")),
      schema("a name not UTF-8", NewColumn("", "au", "A\xc3")),
      schema("type 99999999999999999999", NewColumn("\"typedata\": 99999999999999999999")),
      schema("a position of 2147483648", NewColumn("\"position\": 2147483648")),
      schema("a reference book in braces", NewColumn("\"associated\": \"{" + kBook + "}\"")),
      engineRefusal("a taken name", R"({"newname": "Grade", "colname": "au", "typedata": 1, "typecolumn": 101})", "",
                    422, "422 Kernel E_DUPLICATE_NAME",
                    "TGeoTableEditor.NewColumn: column grade has the display name \"Grade\". E_DUPLICATE_NAME"),
      engineRefusal("a taken data-table name", NewColumn("", "GRADE"), "", 422, "422 Kernel E_DUPLICATE_NAME",
                    "TGeoTableEditor.NewColumn: column grade exists. E_DUPLICATE_NAME"),
      refused("a name unsafe in SQL", NewColumn("", "a(m)%"), "Column name \"a(m)%\" is not valid: " + kRule),
      refused("a data-table name with a digit first", NewColumn("", "1abc"),
              "Column name \"1abc\" is not valid: " + kRule),
      refused("a data-table name of 64 letters", NewColumn("", "n" + std::string(63, 'x')),
              "Column name \"n" + std::string(63, 'x') + "\" is not valid: " + kRule),
      refused("the identifier kind", NewColumn("\"typecolumn\": 102"),
              "Column \"au\": a column of kind 102 cannot be added."),
      refused("a list item's kind", NewColumn("\"typecolumn\": 122"),
              "Column \"au\": a column of kind 122 cannot be added."),
      engineRefusal("E_SEQUENCE_OPERATIONS", NewColumn(),
                    ScriptedAnswer("NewColumn", "E_SEQUENCE_OPERATIONS", "no tables"), 422,
                    "422 Kernel E_SEQUENCE_OPERATIONS", "no tables"),
      engineRefusal("S_FALSE", NewColumn(), ScriptedAnswer("NewColumn", "S_FALSE", "cannot alter"), 500,
                    "500 Kernel UnknownError", "cannot alter"),
      {"no editor", "POST", path, NewColumn(), "application/json",
       ScriptedAnswer("QueryInterface(IGeoTableEditor)", "E_NOINTERFACE"), "", 500,
       ErrorBody("500 Kernel UnknownError", "Cannot get table editor")},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  // The engine's reserved words, in any letter case, refused before the engine is asked.
  for (const std::string name : {"select", "type", "from", "To", "start", "END", "power", "round", "year", "comment",
                                 "block", "user", "as", "xmin", "CTID", "tableoid"})
    cases.push_back(refused("reserved " + name, NewColumn("", name),
                            "Column name \"" + name + "\" is reserved: choose another name."));
  for (const RouteCase& c : cases) Check(c);
  EXPECT_EQ(Columns(kSamples).size(), 5u);

  // Created with the members only the editor takes; the name went to NewColumn alone, and
  // the position is applied once the column is written.
  engine.ClearJournal();
  const Reply r = Send("POST", path, NewColumn(R"("unique": true, "required": true, "default": "0", "min": 1,
      "max": 9, "position": 2)"));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.header("Content-Type"), kJsonType);
  const std::string au = r.json["ID"].asString();
  EXPECT_EQ(r.body, engine.ObjectJson(au));
  EXPECT_EQ(Changes(), (std::vector<std::string>{"NewColumn", "SetUnique", "SetIsRequired", "SetDefault", "SetMinMax",
                                                 "WriteDB", "SetPosition"}));
  const Json::Value stored = Column(au);
  EXPECT_EQ(stored["name"].asString(), "Au");
  EXPECT_EQ(stored["dbname"].asString(), "au");
  EXPECT_TRUE(stored["unique"].asBool());
  EXPECT_TRUE(stored["required"].asBool());
  EXPECT_EQ(stored["default"].asString(), "0");
  EXPECT_EQ(stored["min"].asDouble(), 1);
  EXPECT_EQ(stored["max"].asDouble(), 9);
  EXPECT_EQ(Position(au), 2);

  const std::string longest = "c" + std::string(49, 'x');
  EXPECT_EQ(Send("POST", path, NewColumn("", longest, longest)).status, 201);

  // A true-thickness column of a sample table brings its angle, azimuth and placement.
  EXPECT_EQ(Send("POST", path, R"({"newname": "TP", "colname": "tp", "typedata": 1, "typecolumn": 131})").status, 201);
  std::vector<std::string> names;
  for (const Json::Value& c : Columns(kSamples)) names.push_back(c["name"].asString());
  for (const char* name : {"RTAngle", "RTAzimuth", "RTPlacement", "TP"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

TEST_F(TableColumnRoutes, ANewColumnThatCannotBeWrittenIsTakenAway) {
  StartWith(kCatalogue);
  const std::string path = "/table/" + kSamples + "/newcolumn";
  engine.Script(ScriptedAnswer("WriteDB", "S_FALSE", "", "ERROR GetJson"));
  engine.ClearJournal();
  ExpectReply(Send("POST", path, NewColumn()), 422, ErrorBody("422 Kernel", "ERROR GetJson"), kTextType);
  EXPECT_EQ(CallsThat(Persists, engine.JournalCalls()),
            (std::vector<std::string>{"NewColumn", "WriteDB", "DeleteByID"}));
  EXPECT_EQ(Columns(kSamples).size(), 5u);

  // When taking it away fails too, the reply stays and the failure is logged.
  engine.Script(ScriptedAnswer("WriteDB", "S_FALSE", "", "ERROR GetJson"));
  engine.Script(ScriptedAnswer("DeleteByID", "S_FALSE", "locked"));
  web::LogCapture log;
  ExpectReply(Send("POST", path, NewColumn()), 422, ErrorBody("422 Kernel", "ERROR GetJson"), kTextType);
  ASSERT_EQ(Columns(kSamples).size(), 6u);
  const std::string left = Columns(kSamples)[5]["id"].asString();
  EXPECT_TRUE(log.contains("Cannot delete the new column " + left + " again: locked"));

  // A position the engine refuses after the write: the column stays, the reply says so.
  engine.Script(ScriptedAnswer("SetPosition", "S_FALSE", "moved badly"));
  ExpectReply(Send("POST", path, NewColumn("\"position\": 2", "ag", "Ag")), 500,
              ErrorBody("500 Kernel UnknownError", "moved badly"), kTextType);
  EXPECT_EQ(Columns(kSamples).size(), 7u);
}

TEST_F(TableColumnRoutes, ReadsColumns) {
  StartWith(kCatalogue);
  const std::string base = "/table/" + kSamples + "/column/";
  const std::vector<RouteCase> cases = {
      {"a column", "GET", base + kDepth, "", "application/json", "", "", 200, engine.ObjectJson(kDepth), kJsonType},
      {"a column of another table", "GET", base + kCollar, "", "application/json", "", "", 404,
       ErrorBody("404 Kernel", "TGeoListInterface.ItemByID. Item {" + kCollar + "} not found. S_FALSE")},
      {"no column interface", "GET", base + kDepth, "", "application/json",
       ScriptedAnswer("QueryInterface(IGeoColumn)", "E_NOINTERFACE"), "", 500,
       ErrorBody("500 Kernel UnknownError", "Cannot get IGeoColumn " + kDepth)},
  };
  for (const RouteCase& c : cases) Check(c);
}

TEST_F(TableColumnRoutes, UpdatesColumns) {
  StartWith(kCatalogue);
  const std::string note = "/table/" + kSamples + "/column/" + kNote;
  const std::string depth = "/table/" + kSamples + "/column/" + kDepth;
  auto refused = [&](const std::string& what, const std::string& path, const std::string& body,
                     const std::string& message) {
    return RouteCase{what, "PUT", path, body, "application/json", "", "", 422, ErrorBody("422 Kernel", message)};
  };
  std::vector<RouteCase> cases = UnreadableBodies(refused("update", note, "", kSchema));
  const std::vector<RouteCase> more = {
      {"a data-table name the engine would refuse", "PUT", note, R"({"colname": "1x", "newname": "Remark"})",
       "application/json", "", "", 422, ErrorBody("422", "Column name \"1x\" is not valid: " + kRule)},
      {"a reserved data-table name", "PUT", note, R"({"colname": "xmax", "newname": "Remark"})", "application/json", "",
       "", 422, ErrorBody("422", "Column name \"xmax\" is reserved: choose another name.")},
      refused("measure 9", note, R"({"measure": 9})", kSchema),
      refused("a name not UTF-8", note, "{\"newname\": \"\xc3\"}", kSchema),
      refused("a formula not UTF-8", note, "{\"formula\": \"\xc3\"}", kSchema),
      refused("a position of 2147483648", note, R"({"position": 2147483648})", kSchema),
      refused("a kind of 99999999999999999999", note, R"({"typecolumn": 99999999999999999999})", kSchema),
      refused("nothing", note, "{}", "No updates"),
      refused("only a data-table name", note, R"({"colname": "remark"})", "No updates"),
      refused("only a type", note, R"({"typedata": 1})", "No updates"),
      refused("only a kind", note, R"({"typecolumn": 101})", "No updates"),
      refused("only unique", note, R"({"unique": true})", "No updates"),
      {"another column's display name", "PUT", note, R"({"newname": "Grade", "formula": "x", "position": 2})",
       "application/json", "", "SetName", 422,
       ErrorBody("422 Kernel E_DUPLICATE_NAME",
                 "TGeoColumnEditor.SetName: column grade has the display name \"Grade\". E_DUPLICATE_NAME")},
      {"a display name given to another column meanwhile", "PUT", note, R"({"newname": "Remark", "formula": "x"})",
       "application/json",
       ScriptedAnswer("WriteDB", "E_DUPLICATE_NAME", "not this",
                      "TGeoColumnEditor.WriteDB: column grade has the display name \"Remark\". E_DUPLICATE_NAME"),
       "WriteDB", 422,
       ErrorBody("422 Kernel E_DUPLICATE_NAME",
                 "TGeoColumnEditor.WriteDB: column grade has the display name \"Remark\". E_DUPLICATE_NAME")},
      {"another refusal of the name", "PUT", note, R"({"newname": "Remark", "formula": "x"})", "application/json",
       ScriptedAnswer("SetName", "E_EXCEPT", "renaming failed"), "SetName", 500,
       ErrorBody("500 Kernel UnknownError", "renaming failed")},
      {"a failing write", "PUT", note, R"({"formula": "x", "position": 2})", "application/json",
       ScriptedAnswer("WriteDB", "S_FALSE", "not this", "ERROR GetJson"), "WriteDB", 500,
       ErrorBody("500 Kernel UnknownError", "ERROR GetJson")},
      {"the ID column", "PUT", "/table/" + kSamples + "/column/" + kId, R"({"default": "1"})", "application/json", "",
       "WriteDB", 403, ErrorBody("403 Kernel E_SYSTEM_ELEMENT", "")},
      {"a refused position", "PUT", depth, R"({"position": 4})", "application/json",
       ScriptedAnswer("SetPosition", "S_FALSE", "moved badly"), "SetPosition", 500,
       ErrorBody("500 Kernel UnknownError", "moved badly")},
      {"no editor", "PUT", note, R"({"formula": "x"})", "application/json",
       ScriptedAnswer("QueryInterface(IGeoColumnEditor)", "E_NOINTERFACE"), "", 500,
       ErrorBody("500 Kernel UnknownError", "Cannot get IGeoColumnEditor " + kNote)},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const RouteCase& c : cases) {
    Check(c);
    // A refused name stops before any other setter.
    if (c.refused == "SetName") {
      EXPECT_EQ(Changes(), std::vector<std::string>{"SetName"});
    }
  }
  EXPECT_EQ(Column(kNote)["name"].asString(), "Note");
  EXPECT_EQ(Column(kNote)["formula"].asString(), "");

  web::LogCapture log;
  Check(refused("nothing", note, "{}", "No updates"));
  const std::vector<std::string> lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(" INFO ") != std::string::npos && l.find("Response 422: Unprocessable Entity") != std::string::npos;
  }));

  // Every member but unique (read on POST only) reaches the editor, in the engine's order;
  // the position last, after the write.
  engine.ClearJournal();
  ExpectReply(Send("PUT", note, R"({"newname": "Remark", "component": true, "attribute": true, "required": true,
      "default": "-", "min": 5, "formula": "a", "measure": 2, "associated": "b0b0b0b0-0000-4000-8000-000000000000",
      "position": 2, "unique": true})"),
              204, "", kTextType);
  EXPECT_EQ(Changes(),
            (std::vector<std::string>{"SetName", "SetIsComp", "SetIsAttr", "SetIsRequired", "SetDefault", "SetMinMax",
                                      "SetMeasure", "SetFormula", "SetAssociatedTableID", "WriteDB", "SetPosition"}));
  const Json::Value remark = Column(kNote);
  EXPECT_EQ(remark["name"].asString(), "Remark");
  EXPECT_TRUE(remark["component"].asBool());
  EXPECT_FALSE(remark["unique"].asBool());
  EXPECT_EQ(remark["associated"].asString(), kBook);
  EXPECT_EQ(Position(kNote), 2);

  // Display names meet display names only: another column's data-table name is free.
  ExpectReply(Send("PUT", depth, R"({"newname": "note"})"), 204, "", kTextType);
  EXPECT_EQ(Column(kDepth)["name"].asString(), "note");

  // A missing bound keeps the column's own.
  ExpectReply(Send("PUT", depth, R"({"min": 10})"), 204, "", kTextType);
  EXPECT_EQ(Column(kDepth)["min"].asDouble(), 10);
  EXPECT_EQ(Column(kDepth)["max"].asDouble(), 100);
  ExpectReply(Send("PUT", depth, R"({"max": 50})"), 204, "", kTextType);
  EXPECT_EQ(Column(kDepth)["min"].asDouble(), 10);
  EXPECT_EQ(Column(kDepth)["max"].asDouble(), 50);

  // A position alone is a change.
  ExpectReply(Send("PUT", depth, R"({"position": 4})"), 204, "", kTextType);
  EXPECT_EQ(Position(kDepth), 4);
}

// The engine refuses to move a column to the place it has; a client that sends that place
// asks for no change, alone or beside other members, also for a new column.
TEST_F(TableColumnRoutes, TheColumnsOwnPositionIsNoChange) {
  StartWith(kCatalogue);
  const std::string depth = "/table/" + kSamples + "/column/" + kDepth;
  struct Case {
    std::string what, body;
    std::vector<std::string> changes;
  };
  const std::vector<Case> cases = {
      {"alone", R"({"position": 2})", {"WriteDB"}},
      {"with a formula", R"({"formula": "x", "position": 2})", {"SetFormula", "WriteDB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine.ClearJournal();
    ExpectReply(Send("PUT", depth, c.body), 204, "", kTextType);
    EXPECT_EQ(Changes(), c.changes);
    EXPECT_EQ(Position(kDepth), 2);
  }
  EXPECT_EQ(Column(kDepth)["formula"].asString(), "x");

  // A new column lands last, at 5.
  engine.ClearJournal();
  const Reply created = Send("POST", "/table/" + kSamples + "/newcolumn", NewColumn("\"position\": 5"));
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Changes(), (std::vector<std::string>{"NewColumn", "WriteDB"}));
  EXPECT_EQ(Position(created.json["ID"].asString()), 5);
}

TEST_F(TableColumnRoutes, ClearsAndDeletesColumns) {
  StartWith(kCatalogue);
  const std::string base = "/table/" + kSamples + "/column/";
  const std::string systemText = "TGeoColumnEditor.ClearData: cleaning ID and PID is prohibited. E_SYSTEM_ELEMENT";
  const std::vector<RouteCase> cases = {
      {"clear the ID column", "PUT", base + kId + "/clear", "", "", "", "ClearData", 403,
       ErrorBody("403 Kernel E_SYSTEM_ELEMENT", systemText)},
      {"clear the PID column", "PUT", base + kPid + "/clear", "", "", "", "ClearData", 403,
       ErrorBody("403 Kernel E_SYSTEM_ELEMENT", systemText)},
      {"a failing clear", "PUT", base + kGrade + "/clear", "", "",
       ScriptedAnswer("ClearData", "E_EMPTY_LIST", "no rows"), "ClearData", 500,
       ErrorBody("500 Kernel UnknownError", "no rows")},
      {"clear without editor", "PUT", base + kGrade + "/clear", "", "",
       ScriptedAnswer("QueryInterface(IGeoColumnEditor)", "E_NOINTERFACE"), "", 500,
       ErrorBody("500 Kernel UnknownError", "Cannot get IGeoColumnEditor " + kGrade)},
      {"delete the ID column", "DELETE", base + kId, "", "", "", "DeleteByID", 403,
       ErrorBody("403 Kernel E_SYSTEM_ELEMENT", "TGeoTableEditor.DeleteColumnByID: " + kId + ". E_SYSTEM_ELEMENT")},
      {"a failing deletion", "DELETE", base + kGrade, "", "", ScriptedAnswer("DeleteByID", "S_FALSE", "in use"),
       "DeleteByID", 500, ErrorBody("500 Kernel UnknownError", "in use")},
      {"delete without table editor", "DELETE", base + kGrade, "", "",
       ScriptedAnswer("QueryInterface(IGeoTableEditor)", "E_NOINTERFACE"), "", 500,
       ErrorBody("500 Kernel UnknownError", "Cannot get table editor")},
  };
  for (const RouteCase& c : cases) Check(c);
  EXPECT_EQ(Columns(kSamples).size(), 5u);

  ExpectReply(Send("PUT", base + kGrade + "/clear"), 204, "", kTextType);
  ExpectReply(Send("DELETE", base + kGrade), 204, "", kTextType);
  EXPECT_TRUE(Column(kGrade).isNull());
  ExpectReply(Send("GET", base + kGrade), 404,
              ErrorBody("404 Kernel", "TGeoListInterface.ItemByID. Item {" + kGrade + "} not found. S_FALSE"),
              kTextType);
}

// The table is opened before the column's identifier is read.
TEST_F(TableColumnRoutes, MalformedIdsAreRefusedBeforeTheColumnIsLookedUp) {
  StartWith(kCatalogue);
  const std::string table = "/table/" + kSamples;
  CheckMalformedIds(
      {
          {table + "/column/new", "new", {"GET", "PUT", "DELETE"}, "GetTableByID;"},
          {table + "/column/" + kDepth + "x", kDepth + "x", {"GET", "PUT", "DELETE"}, "GetTableByID;"},
          {table + "/column/" + kDepth + "x/clear", kDepth + "x", {"PUT"}, "GetTableByID;"},
          {table + "/COLUMN/" + kDepth, "", {"GET", "PUT", "DELETE"}, "GetTableByID;"},
          {table + "x/newcolumn", kSamples + "x", {"POST"}, ""},
          {table + "x/column/" + kDepth, kSamples + "x", {"GET", "PUT", "DELETE"}, ""},
      },
      NewColumn());
  EXPECT_EQ(Send("GET", table + "/column/" + kDepth).status, 200);
}

TEST_F(TableColumnRoutes, OptionsNeverReachesAHandler) {
  StartWith(kCatalogue);
  const std::string table = "/table/" + kSamples;
  CheckOptions(
      {
          {table + "/newcolumn", "OPTIONS,POST"},
          {table + "/column/" + kDepth, "OPTIONS,GET,HEAD,PUT,DELETE"},
          {table + "/column/" + kDepth + "/clear", "OPTIONS,PUT"},
      },
      NewColumn());
}

}  // namespace
