// The project column routes over loopback HTTP against the fake engine: each outcome
// checked whole (status, body, content type), the engine calls a request made, and the
// project columns and their copies in the tables as stored.
#include <gtest/gtest.h>
#include <web/log.h>

#include <string>
#include <vector>

#include "lodegate/test/routes.h"

using namespace lodegate::test;

namespace {

// Identifiers of the catalogue below: kSamples is the child table of kBoreholes, kRockCopy and
// kNoteCopy are Samples' copies of the project columns kRock and kNote, kOther is a table of the
// second project, and kUnknown matches no entry at all.
const std::string kAlpha = "A1A1A1A1-0000-4000-8000-000000000001";
const std::string kBoreholes = "D4D4D4D4-0000-4000-8000-000000000004";
const std::string kSamples = "F6F6F6F6-0000-4000-8000-000000000006";  // below Boreholes
const std::string kBook = "B0B0B0B0-0000-4000-8000-000000000000";
const std::string kDepth = "F6F6F6F6-0000-4000-8000-0000000000C2";  // a column of Samples
const std::string kRock = "A1A1A1A1-0000-4000-8000-0000000000C1";  // project columns
const std::string kNote = "A1A1A1A1-0000-4000-8000-0000000000C2";
const std::string kRockCopy = "F6F6F6F6-0000-4000-8000-0000000000D1";
const std::string kNoteCopy = "F6F6F6F6-0000-4000-8000-0000000000D2";
const std::string kOther = "E5E5E5E5-0000-4000-8000-000000000005";  // a table of Beta
const std::string kUnknown = "0F0F0F0F-1111-4222-8333-444444444444";

// Project Alpha holds two project columns, Rock (with one item) and Note, a table Boreholes whose
// child Samples has its own column Depth and a copy of each project column tied back by "copyof",
// and the entry Minerals; the second project, Beta, holds only the table Other.
const std::string kCatalogue = R"({"projects": [
  {"id": "A1A1A1A1-0000-4000-8000-000000000001", "name": "Alpha",
   "components": [
     {"id": "A1A1A1A1-0000-4000-8000-0000000000C1", "name": "Rock", "dbname": "rock", "group": 120,
      "items": [{"num": 1, "name": "Sand"}]},
     {"id": "A1A1A1A1-0000-4000-8000-0000000000C2", "name": "Note", "dbname": "note", "typedata": 3}],
   "tables": [
     {"id": "D4D4D4D4-0000-4000-8000-000000000004", "name": "Boreholes", "group": 20, "tables": [
       {"id": "F6F6F6F6-0000-4000-8000-000000000006", "name": "Samples", "group": 22, "columns": [
         {"id": "F6F6F6F6-0000-4000-8000-0000000000C2", "name": "Depth", "dbname": "depth", "typedata": 1},
         {"id": "F6F6F6F6-0000-4000-8000-0000000000D1", "name": "Rock", "dbname": "rock", "group": 120,
          "items": [{"num": 1, "name": "Sand"}], "copyof": "A1A1A1A1-0000-4000-8000-0000000000C1"},
         {"id": "F6F6F6F6-0000-4000-8000-0000000000D2", "name": "Note", "dbname": "note", "typedata": 3,
          "copyof": "A1A1A1A1-0000-4000-8000-0000000000C2"}]}]},
     {"id": "B0B0B0B0-0000-4000-8000-000000000000", "name": "Minerals", "group": 11}]},
  {"name": "Beta", "tables": [{"id": "E5E5E5E5-0000-4000-8000-000000000005", "name": "Other", "group": 20}]}]})";

// The refusal text for a body that does not fit a route's schema; the change route also gives it
// for unreadable bodies.
const std::string kSchema = "The request body does not match schema, check wiki.";
// The new-column route's refusal when none of its four required keys is read: a header line, then
// one line per key in the order newname, colname, typedata, typecolumn.
const std::string kAllMissing =
    "Request does not have essential field\nField[newname] is required.\nField[colname] is required.\n"
    "Field[typedata] is required.\nField[typecolumn] is required.";

// A new project column's body: the column members, then those given.
std::string NewColumn(const std::string& members, const std::string& colname = "cu",
                      const std::string& newname = "Cu") {
  // The four required keys come first and the given members last, so NewColumn(kToSamples, "NOTE")
  // gives {"newname": "Cu", "colname": "NOTE", "typedata": 1, "typecolumn": 101, "autoadd": false,
  // "tables": ["<kSamples>"]}; with empty members no trailing comma is written.
  return R"({"newname": ")" + newname + R"(", "colname": ")" + colname + R"(", "typedata": 1, "typecolumn": 101)" +
         (members.empty() ? "" : ", " + members) + "}";
}
// Sends the column to Samples alone with autoadd off; the cases that must get past the body checks
// to the name checks or the engine use it.
const std::string kToSamples = R"("autoadd": false, "tables": [")" + kSamples + "\"]";
// The tail of every refusal of a malformed data-table name; a name of 64 letters breaks its upper
// bound of 63.
const std::string kRule = "it takes 1 to 63 Latin letters, digits and \"_\", and does not begin with a digit.";

// Reads the fake engine's catalogue for project Alpha, so each test can check what a request left
// stored, and filters the engine's journal.
class ProjectColumnRoutes : public FakeRouteTest {
 protected:
  // Alpha is the first project of the catalogue; each helper calls engine.Catalogue() again, so it
  // sees the state after the last request.
  Json::Value Alpha() const { return engine.Catalogue()["projects"][0]; }
  Json::Value Components() const { return Alpha()["components"]; }
  Json::Value Columns(const std::string& table) const {
    const Json::Value boreholes = Alpha()["tables"][0];
    // Only kBoreholes picks the top table; any other identifier, kUnknown included, yields the
    // columns of Boreholes' first child, Samples.
    return table == kBoreholes ? boreholes["columns"] : boreholes["tables"][0]["columns"];
  }
  // Gives a null value when no column has the identifier, which the deletion test reads with
  // isNull.
  static Json::Value Find(const Json::Value& columns, const std::string& id) {
    for (const Json::Value& c : columns)
      if (c["id"].asString() == id) return c;
    return Json::Value();
  }
  // The copies of a project column in a table.
  std::vector<Json::Value> Copies(const std::string& table, const std::string& component) const {
    std::vector<Json::Value> copies;
    for (const Json::Value& c : Columns(table))
      if (c["copyof"].asString() == component) copies.push_back(c);
    return copies;
  }
  // Keeps the journal's order, so tests compare whole call sequences, and drops the calls Mutates
  // does not select.
  std::vector<std::string> Changes() const { return CallsThat(Mutates, engine.JournalCalls()); }
};

TEST_F(ProjectColumnRoutes, CreatesProjectColumnsWithTheirCopies) {
  StartWith(kCatalogue);
  const std::string path = "/project/" + kAlpha + "/newcolumn";
  // A refusal by the route itself: 422 with the bare "422" tag, no scripted answer and no engine
  // call named as the refuser.
  auto refused = [&](const std::string& what, const std::string& body, const std::string& message) {
    return RouteCase{what, "POST", path, body, "application/json", "", "", 422, ErrorBody("422", message)};
  };
  // A refusal that reaches the engine: an optional scripted answer, the engine call expected to
  // refuse, and its status, tag and text.
  auto engineRefusal = [&](const std::string& what, const std::string& body, const std::string& script,
                           const std::string& by, int status, const std::string& tag, const std::string& message) {
    return RouteCase{what, "POST", path, body, "application/json", script, by, status, ErrorBody(tag, message)};
  };
  // The text the fake engine gives SetColumnForTable for an identifier it cannot find, with the
  // identifier in braces.
  const std::string unknownTable =
      "TGeoProject.SetColumnForTable. Unable to set column for table {" + kUnknown + "}. S_FALSE";
  // UnreadableBodies builds its cases from this template, each expecting the message that lists
  // all four keys as missing.
  std::vector<RouteCase> cases = UnreadableBodies(refused("new column", "", kAllMissing));
  // Several cases pin how a key is read: the kind "105" as text reads as 0, and 4294967397, which
  // is 2^32 + 101, also reads as 0 rather than as 101. Without "autoadd" the tables are not
  // examined, so [5] yields the general format error; with it each entry is checked in order and
  // the first bad one is named, even after a good Samples. Reserved words match without regard to
  // case ("TYPE"), and the duplicate checks compare data-table names without case ("NOTE",
  // "DEPTH").
  const std::vector<RouteCase> more = {
      refused("no display name", R"({"colname": "cu", "typedata": 1, "typecolumn": 101, "autoadd": true})",
              "\nField[newname] is required."),
      refused("kind 140", R"({"newname": "Cu", "colname": "cu", "typedata": 1, "typecolumn": 140, "autoadd": true})",
              "\nField[typecolumn] is incorrect.Group 140 is not supported"),
      refused("kind 105", R"({"newname": "Cu", "colname": "cu", "typedata": 1, "typecolumn": 105})",
              "\nGROUP: 105 - is not a column."),
      refused("a kind as text", R"({"newname": "Cu", "colname": "cu", "typedata": 1, "typecolumn": "105"})",
              "\nGROUP: 0 - is not a column."),
      refused("a kind that a byte would read as 101",
              R"({"newname": "Cu", "colname": "cu", "typedata": 1, "typecolumn": 4294967397})",
              "\nGROUP: 0 - is not a column."),
      refused("no type and kind 140", R"({"newname": "Cu", "colname": "cu", "typecolumn": 140})",
              "\nField[typedata] is required.\nField[typecolumn] is incorrect.Group 140 is not supported"),
      refused("a data-table name with a digit first", NewColumn(kToSamples, "1abc"),
              "Column name \"1abc\" is not valid: " + kRule),
      refused("type 5", R"({"newname": "Cu", "colname": "cu", "typedata": 5, "typecolumn": 101, "autoadd": true})",
              kSchema),
      refused("no autoadd; tables not looked at", NewColumn(R"("tables": [5])"), "Parameters have wrong format"),
      refused("autoadd as text", NewColumn(R"("autoadd": "yes")"), "Parameters have wrong format"),
      refused("a table as number", NewColumn(R"("autoadd": true, "tables": [5])"), "tables is incorrect: 5"),
      refused("a table as array", NewColumn(R"("autoadd": true, "tables": [[1]])"), "tables is incorrect: [1]"),
      refused("a table as object", NewColumn(R"("autoadd": true, "tables": [{"a": 1}])"),
              R"(tables is incorrect: {"a":1})"),
      refused("a table null", NewColumn(R"("autoadd": true, "tables": [null])"), "tables is incorrect: "),
      refused("a table that is no GUID", NewColumn(R"("autoadd": true, "tables": ["abc"])"),
              "Table ID doesn't match GUID format: abc"),
      refused("a bad second table", NewColumn(R"("autoadd": true, "tables": [")" + kSamples + "\", 5]"),
              "tables is incorrect: 5"),
      engineRefusal("an unknown table", NewColumn(R"("autoadd": true, "tables": [")" + kUnknown + "\"]"), "",
                    "SetColumnForTable", 404, "422 Kernel S_FALSE", unknownTable),
      engineRefusal("a table of another project", NewColumn(R"("autoadd": true, "tables": [")" + kOther + "\"]"), "",
                    "SetColumnForTable", 404, "422 Kernel S_FALSE", ""),
      engineRefusal("a table the engine cannot take", NewColumn(kToSamples),
                    ScriptedAnswer("SetColumnForTable", "E_EXCEPT", "cannot read tables"), "SetColumnForTable", 500,
                    "500 Kernel UnknownError", "cannot read tables"),
      engineRefusal("no tables", NewColumn(R"("autoadd": true)"), "", "NewColumn", 422,
                    "422 Kernel E_SEQUENCE_OPERATIONS",
                    "TGeoProject.NewColumn. Emtpy table list. E_SEQUENCE_OPERATIONS"),
      engineRefusal("tables that are no array", NewColumn(R"("autoadd": true, "tables": "x")"), "", "NewColumn", 422,
                    "422 Kernel E_SEQUENCE_OPERATIONS",
                    "TGeoProject.NewColumn. Emtpy table list. E_SEQUENCE_OPERATIONS"),
      engineRefusal("a taken name", NewColumn(kToSamples, "cu", "Rock"), "", "NewColumn", 422, "422 Kernel",
                    "TGeoProject.NewColumn. project column rock has the display name \"Rock\". E_DUPLICATE_NAME"),
      engineRefusal("a taken data-table name", NewColumn(kToSamples, "NOTE"), "", "NewColumn", 422, "422 Kernel",
                    "TGeoProject.NewColumn. project column note exists. E_DUPLICATE_NAME"),
      refused("a reserved word", NewColumn(kToSamples, "select"),
              "Column name \"select\" is reserved: choose another name."),
      refused("a reserved word in upper case", NewColumn(kToSamples, "TYPE"),
              "Column name \"TYPE\" is reserved: choose another name."),
      refused("a name unsafe in SQL", NewColumn(kToSamples, "a(m)%"), "Column name \"a(m)%\" is not valid: " + kRule),
      refused("a name of 64 letters", NewColumn(kToSamples, "n" + std::string(63, 'x')),
              "Column name \"n" + std::string(63, 'x') + "\" is not valid: " + kRule),
      refused("a system column's name", NewColumn(kToSamples, "XMin"),
              "Column name \"XMin\" is reserved: choose another name."),
      refused("the identifier kind",
              R"({"newname": "Cu", "colname": "cu", "typedata": 1, "typecolumn": 102, )" + kToSamples + "}",
              "Column \"cu\": a column of kind 102 cannot be added."),
      engineRefusal("a name a target table has", NewColumn(kToSamples, "DEPTH"), "", "NewColumn", 422, "422 Kernel",
                    "TGeoProject.NewColumn. column depth exists in table Samples. E_DUPLICATE_NAME"),
      engineRefusal("a display name a target table has", NewColumn(kToSamples, "depth_copy", "Depth"), "", "NewColumn",
                    422, "422 Kernel",
                    "TGeoProject.NewColumn. column depth in table Samples has the display name \"Depth\". "
                    "E_DUPLICATE_NAME"),
      {"no project editor", "POST", path, NewColumn(kToSamples), "application/json",
       ScriptedAnswer("QueryInterface(IGeoProjectEditor)", "E_NOINTERFACE"), "", 500,
       ErrorBody("500 Kernel UnknownError", "Cannot get project editor")},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const RouteCase& c : cases) Check(c);
  // After every refusal the catalogue still has its two project columns and the five columns the
  // fake engine holds for Samples, so no refused request left a column or copy behind.
  EXPECT_EQ(Components().size(), 2u);
  EXPECT_EQ(Columns(kSamples).size(), 5u);

  // Created with a copy in each target table; the members only the editor takes reach the
  // project column and, through its write, the copies.
  engine.ClearJournal();
  const Reply r = Send("POST", path,
                       NewColumn(R"("autoadd": true, "tables": [")" + kSamples + "\", \"" + kBoreholes +
                                 R"("], "default": "0", "formula": "au * 2")"));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.header("Content-Type"), kJsonType);
  // The reply's "ID" is the new identifier, and the whole body must equal what the engine reports
  // for that object.
  const std::string cu = r.json["ID"].asString();
  EXPECT_EQ(r.body, engine.ObjectJson(cu));
  // The route sets autoadd and each target table, one SetColumnForTable per entry in body order,
  // before NewColumn, then the editor's setters, and writes once at the end.
  EXPECT_EQ(Changes(), (std::vector<std::string>{"SetAutoAdd", "SetColumnForTable", "SetColumnForTable", "NewColumn",
                                                 "SetDefault", "SetFormula", "WriteDB"}));
  const Json::Value component = Find(Components(), cu);
  EXPECT_TRUE(component["autoadd"].asBool());
  EXPECT_EQ(component["default"].asString(), "0");
  // Each target table gets exactly one copy, named from "newname" and carrying the formula that
  // was set after NewColumn.
  for (const std::string& table : {kSamples, kBoreholes}) {
    SCOPED_TRACE(table);
    const std::vector<Json::Value> copies = Copies(table, cu);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0]["name"].asString(), "Cu");
    EXPECT_EQ(copies[0]["formula"].asString(), "au * 2");
  }
}

TEST_F(ProjectColumnRoutes, ANewProjectColumnThatCannotBeWrittenIsTakenAway) {
  StartWith(kCatalogue);
  const std::string path = "/project/" + kAlpha + "/newcolumn";
  // The scripted WriteDB fails with S_FALSE; the reply carries its last text, "ERROR GetJson", not
  // "not this".
  engine.Script(ScriptedAnswer("WriteDB", "S_FALSE", "not this", "ERROR GetJson"));
  engine.ClearJournal();
  ExpectReply(Send("POST", path, NewColumn(kToSamples)), 422, ErrorBody("422 Kernel", "ERROR GetJson"), kTextType);
  // Persists selects the storing calls: the column is made, its write fails, and DeleteByID takes
  // it away.
  EXPECT_EQ(CallsThat(Persists, engine.JournalCalls()),
            (std::vector<std::string>{"NewColumn", "WriteDB", "DeleteByID"}));
  // The counts are back to those the catalogue started with.
  EXPECT_EQ(Components().size(), 2u);
  EXPECT_EQ(Columns(kSamples).size(), 5u);

  // When taking it away fails too, the reply stays and the failure is logged.
  engine.Script(ScriptedAnswer("WriteDB", "S_FALSE", "", "ERROR GetJson"));
  engine.Script(ScriptedAnswer("DeleteByID", "S_FALSE", "locked"));
  // Captures the log from here on, so the line of the failed deletion can be found.
  web::LogCapture log;
  ExpectReply(Send("POST", path, NewColumn(kToSamples)), 422, ErrorBody("422 Kernel", "ERROR GetJson"), kTextType);
  // The failed deletion leaves the new column as the third project column, while the reply is
  // still the write's refusal.
  ASSERT_EQ(Components().size(), 3u);
  // The logged line names that column's identifier and the engine's text for the refused deletion.
  EXPECT_TRUE(log.contains("Cannot delete the new column " + Components()[2]["id"].asString() + " again: locked"));
}

TEST_F(ProjectColumnRoutes, ReadsProjectColumnsOnly) {
  StartWith(kCatalogue);
  const std::string base = "/project/" + kAlpha + "/column/";
  // A GET case; the content type defaults to text, which the error replies use.
  auto get = [&](const std::string& what, const std::string& cid, const std::string& script, int status,
                 const std::string& body, const std::string& type = kTextType) {
    return RouteCase{what, "GET", base + cid, "", "application/json", script, "", status, body, type};
  };
  // The refusal FindItem gives for an identifier that is not an item of the project, with the
  // identifier in braces.
  auto notFound = [](const std::string& id) {
    return ErrorBody("404 Kernel", "TGeoProject.FindItem. Item {" + id + "} not found. S_FALSE");
  };
  // Only a project column reads with 200; the top-level table and the entry Minerals are refused
  // with 422 as not being a column, while Samples, the copies, Samples' own column and Beta's
  // table are not found by FindItem and answer 404. A FindItem failing with E_EXCEPT still answers
  // 404, with the engine's text.
  const std::vector<RouteCase> cases = {
      get("a project column", kRock, "", 200, engine.ObjectJson(kRock), kJsonType),
      get("a top-level table", kBoreholes, "", 422, ErrorBody("422 Kernel", "ID belongs not to column " + kBoreholes)),
      get("a reference book", kBook, "", 422, ErrorBody("422 Kernel", "ID belongs not to column " + kBook)),
      get("a table below", kSamples, "", 404, notFound(kSamples)),
      get("a table's copy", kRockCopy, "", 404, notFound(kRockCopy)),
      get("a table's own column", kDepth, "", 404, notFound(kDepth)),
      get("a table of another project", kOther, "", 404, notFound(kOther)),
      get("a failing lookup", kRock, ScriptedAnswer("FindItem", "E_EXCEPT", "lookup failed"), 404,
          ErrorBody("404 Kernel", "lookup failed")),
      get("no column interface", kRock, ScriptedAnswer("QueryInterface(IGeoColumn)", "E_NOINTERFACE"), 500,
          ErrorBody("500 Kernel UnknownError", "Cannot get IGeoColumn " + kRock)),
  };
  for (const RouteCase& c : cases) Check(c);
}

TEST_F(ProjectColumnRoutes, ChangesProjectColumnsAndTheirCopies) {
  StartWith(kCatalogue);
  const std::string rock = "/project/" + kAlpha + "/column/" + kRock;
  // A refusal by the route itself, before any engine call, with the bare "422" tag.
  auto refused = [&](const std::string& what, const std::string& body, const std::string& message) {
    return RouteCase{what, "PUT", rock, body, "application/json", "", "", 422, ErrorBody("422", message)};
  };
  // For the change route an unreadable body answers with the schema message.
  std::vector<RouteCase> cases = UnreadableBodies(refused("change", "", kSchema));
  // A data-table name alone, or only keys projects do not read (attribute, position), counts as no
  // update. A display name held by another project column, or by a column in a table that holds a
  // copy, is refused by SetName; one taken meanwhile is refused by WriteDB.
  const std::vector<RouteCase> more = {
      refused("a data-table name the engine would refuse", R"({"colname": "1x", "newname": "Stone"})",
              "Column name \"1x\" is not valid: " + kRule),
      refused("a reserved data-table name", R"({"colname": "ctid", "newname": "Stone"})",
              "Column name \"ctid\" is reserved: choose another name."),
      refused("an upper bound as text", R"({"max": "x"})", kSchema),
      refused("nothing", "{}", "No updates"),
      refused("only a data-table name", R"({"colname": "stone"})", "No updates"),
      refused("only an attribute flag, which projects do not read", R"({"attribute": true})", "No updates"),
      refused("only a position, which projects do not read", R"({"position": 1})", "No updates"),
      {"another project column's display name", "PUT", rock, R"({"newname": "NOTE", "formula": "x"})",
       "application/json", "", "SetName", 422,
       ErrorBody("422 Kernel",
                 "TGeoColumnEditor.SetName: project column note has the display name \"Note\". E_DUPLICATE_NAME")},
      {"a display name of a column in a copy's table", "PUT", rock, R"({"newname": "Depth", "formula": "x"})",
       "application/json", "", "SetName", 422,
       ErrorBody("422 Kernel",
                 "TGeoColumnEditor.SetName: column depth in table Samples has the display name \"Depth\". "
                 "E_DUPLICATE_NAME")},
      {"a display name given to a column of a copy's table meanwhile", "PUT", rock,
       R"({"newname": "Stone", "formula": "x"})", "application/json",
       ScriptedAnswer("WriteDB", "E_DUPLICATE_NAME", "not this",
                      "TGeoColumnEditor.WriteDB: column stone in table Samples has the display name \"Stone\". "
                      "E_DUPLICATE_NAME"),
       "WriteDB", 422,
       ErrorBody("422 Kernel",
                 "TGeoColumnEditor.WriteDB: column stone in table Samples has the display name \"Stone\". "
                 "E_DUPLICATE_NAME")},
      {"another refusal of the name", "PUT", rock, R"({"newname": "Stone", "formula": "x"})", "application/json",
       ScriptedAnswer("SetName", "E_EXCEPT", "renaming failed"), "SetName", 500,
       ErrorBody("500 Kernel UnknownError", "renaming failed")},
      {"a system column", "PUT", rock, R"({"formula": "x"})", "application/json",
       ScriptedAnswer("WriteDB", "E_SYSTEM_ELEMENT", "system column", "not this"), "WriteDB", 403,
       ErrorBody("403 Kernel", "system column")},
      {"a failing write", "PUT", rock, R"({"formula": "x"})", "application/json",
       ScriptedAnswer("WriteDB", "S_FALSE", "not written", "not this"), "WriteDB", 500,
       ErrorBody("500 Kernel UnknownError", "not written")},
      {"no editor", "PUT", rock, R"({"formula": "x"})", "application/json",
       ScriptedAnswer("QueryInterface(IGeoColumnEditor)", "E_NOINTERFACE"), "", 500,
       ErrorBody("500 Kernel UnknownError", "Cannot get IGeoColumnEditor " + kRock)},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const RouteCase& c : cases) {
    Check(c);
    // A refused name stops before any other setter.
    if (c.refused == "SetName") {
      // WriteDB is not reached either: the case's changing calls are SetName and nothing else.
      EXPECT_EQ(Changes(), std::vector<std::string>{"SetName"});
    }
  }
  // No refused change reached the store: the project column keeps its name and its copy in Samples
  // still has no formula.
  EXPECT_EQ(Find(Components(), kRock)["name"].asString(), "Rock");
  EXPECT_EQ(Find(Columns(kSamples), kRockCopy)["formula"].asString(), "");

  engine.ClearJournal();
  ExpectReply(Send("PUT", rock, R"({"newname": "Lithology", "formula": "x", "required": true})"), 204, "", kTextType);
  // The setters run in the route's order, name, required, formula, not in the body's order
  // newname, formula, required, and one WriteDB ends them.
  EXPECT_EQ(Changes(), (std::vector<std::string>{"SetName", "SetIsRequired", "SetFormula", "WriteDB"}));
  // The written change reaches both the project column and its copy in Samples.
  for (const Json::Value& column : {Find(Components(), kRock), Find(Columns(kSamples), kRockCopy)}) {
    EXPECT_EQ(column["name"].asString(), "Lithology");
    EXPECT_EQ(column["formula"].asString(), "x");
    EXPECT_TRUE(column["required"].asBool());
  }
}

TEST_F(ProjectColumnRoutes, ClearsProjectColumns) {
  StartWith(kCatalogue);
  const std::string clear = "/project/" + kAlpha + "/column/" + kNote + "/clear";
  // Success cases name no refusing call; only statuses of 400 and above expect ClearData as the
  // refuser, and the request carries no body or content type.
  auto cleared = [&](const std::string& what, const std::string& script, int status, const std::string& body) {
    return RouteCase{what, "PUT", clear, "", "", script, status >= 400 ? "ClearData" : "", status, body};
  };
  // E_EMPTY_LIST from ClearData, a column holding no rows, still counts as cleared and answers
  // 204.
  const std::vector<RouteCase> cases = {
      cleared("cleared", "", 204, ""),
      cleared("no rows", ScriptedAnswer("ClearData", "E_EMPTY_LIST", "nothing held it"), 204, ""),
      cleared("a system column", ScriptedAnswer("ClearData", "E_SYSTEM_ELEMENT", "cleaning ID is prohibited"), 403,
              ErrorBody("403 Kernel", "cleaning ID is prohibited")),
      cleared("a failing statement", ScriptedAnswer("ClearData", "S_FALSE", "statement failed"), 500,
              ErrorBody("500 Kernel UnknownError", "statement failed")),
      {"no editor", "PUT", clear, "", "", ScriptedAnswer("QueryInterface(IGeoColumnEditor)", "E_NOINTERFACE"), "", 500,
       ErrorBody("500 Kernel UnknownError", "Cannot get IGeoColumnEditor " + kNote)},
  };
  for (const RouteCase& c : cases) Check(c);
}

TEST_F(ProjectColumnRoutes, DeletesProjectColumnsWithTheirCopies) {
  StartWith(kCatalogue);
  const std::string base = "/project/" + kAlpha + "/column/";
  // The refused deletions come first, so the column they aim at is still there for the successful
  // one.
  const std::vector<RouteCase> cases = {
      {"a system column", "DELETE", base + kRock, "", "", ScriptedAnswer("DeleteByID", "E_SYSTEM_ELEMENT", "system"),
       "DeleteByID", 403, ErrorBody("403 Kernel", "system")},
      {"a failing deletion", "DELETE", base + kRock, "", "", ScriptedAnswer("DeleteByID", "S_FALSE", "not found"),
       "DeleteByID", 500, ErrorBody("500 Kernel UnknownError", "not found")},
      {"no project editor", "DELETE", base + kRock, "", "",
       ScriptedAnswer("QueryInterface(IGeoProjectEditor)", "E_NOINTERFACE"), "", 500,
       ErrorBody("500 Kernel UnknownError", "Cannot get project editor")},
      // The project editor's DeleteByID would delete a table of that identifier.
      {"a table", "DELETE", base + kBoreholes, "", "", "", "", 422,
       ErrorBody("422 Kernel", "ID belongs not to column " + kBoreholes)},
  };
  for (const RouteCase& c : cases) Check(c);
  // Alpha keeps both its entries under "tables", Boreholes and Minerals, so the refused deletion
  // of Boreholes removed nothing.
  EXPECT_EQ(Alpha()["tables"].size(), 2u);
  EXPECT_EQ(Components().size(), 2u);

  // Deleting Rock removes its copy in Samples and leaves Note's copy in place.
  ExpectReply(Send("DELETE", base + kRock), 204, "", kTextType);
  EXPECT_TRUE(Find(Components(), kRock).isNull());
  EXPECT_TRUE(Find(Columns(kSamples), kRockCopy).isNull());
  EXPECT_FALSE(Find(Columns(kSamples), kNoteCopy).isNull());
  // A second deletion of the same identifier no longer finds it and answers FindItem's 404.
  ExpectReply(Send("DELETE", base + kRock), 404,
              ErrorBody("404 Kernel", "TGeoProject.FindItem. Item {" + kRock + "} not found. S_FALSE"), kTextType);
}

}  // namespace
