// The ODBC routes over loopback HTTP against the fake engine: the connection named by the
// body (checked before the engine is asked, closed after every reply), the source's tables,
// one table, its rows under the client's condition, and its import into a login's table.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "lodegate/test/routes.h"

using namespace lodegate::test;

namespace {

// Drives the ODBC routes through the FakeRouteTest fixture: each test loads a JSON catalogue into
// the fake engine, sends loopback requests, and compares the replies with expected status, body
// and content type. The catalogue has two parts: a login-side project holding the receiving table
// kHoles, and a project named fake_src that Body() names as the ODBC database. Each test also
// reads the engine's call list or journal to show what the server asked for and in what order.
// Most checks also assert that no ODBC session is left open.
const std::string kHoles = "B8B8B8B8-0000-4000-8000-000000000008";
// Source table Holes in fake_src. SourceTablesAndTheirRows expects its lookup reply to equal the
// engine's JSON for this id.
const std::string kSourceHoles = "D1D1D1D1-0000-4000-8000-0000000000D1";
// fake_src lists three tables in the order Holes, samples, Empty, which the list check expects.
// Holes has three rows with depths 1.5, 3 and 7, and the third has no name. samples declares 600
// rows, more than the 500 the row routes return. Empty has no data.
const std::string kCatalogue = R"({"projects": [
  {"id": "A1A1A1A1-0000-4000-8000-000000000001", "name": "Alpha", "tables": [
    {"id": "B8B8B8B8-0000-4000-8000-000000000008", "name": "Holes", "group": 20, "columns": [
      {"name": "Name", "dbname": "borehole_name", "typedata": 3},
      {"name": "Depth", "dbname": "depth", "typedata": 1}]}]},
  {"id": "F0F0F0F0-0000-4000-8000-0000000000F0", "name": "fake_src", "tables": [
    {"id": "D1D1D1D1-0000-4000-8000-0000000000D1", "name": "Holes", "dbname": "Holes", "group": 11, "columns": [
      {"name": "name", "dbname": "name", "typedata": 3},
      {"name": "depth", "dbname": "depth", "typedata": 1}], "data": [
      {"id": 1, "name": "O'Brien", "depth": 1.5}, {"id": 2, "name": "Скв-2", "depth": 3},
      {"id": 3, "depth": 7}]},
    {"id": "D2D2D2D2-0000-4000-8000-0000000000D2", "name": "samples", "dbname": "samples", "group": 11, "rows": 600},
    {"id": "D3D3D3D3-0000-4000-8000-0000000000D3", "name": "Empty", "dbname": "Empty", "group": 11}]}]})";

// Builds a request body {"connection": {...}} whose user is always "reader" and whose server is
// empty. members, when given, must be JSON member text without braces; it is joined after ", "
// inside the outer object. For example, Body(R"("sqlreq": "x")") yields {"connection": {...},
// "sqlreq": "x"}, and Body() omits the comma.
std::string Body(const std::string& members = "", const std::string& database = "fake_src",
                 const std::string& passwd = "secret") {
  Json::Value connection(Json::objectValue);
  connection["user"] = "reader";
  connection["passwd"] = passwd;
  connection["server"] = "";
  connection["database"] = database;
  // Empty indentation keeps the connection object on one line.
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return R"({"connection": )" + Json::writeString(writer, connection) + (members.empty() ? "" : ", " + members) + "}";
}

// Fixture that adds a session check on top of FakeRouteTest's case runner.
class OdbcRoutes : public FakeRouteTest {
 protected:
  // Runs the case; afterwards no ODBC session may be left open.
  void CheckClosed(const RouteCase& c) {
    Check(c);
    // Runs after every case, including refusals, so a reply that forgets to close its connection
    // fails here and names the case.
    EXPECT_EQ(engine.OdbcSessions(), 0) << c.what;
  }
};

// The body's connection: its shape, then names that are no data source names and values
// beyond their limits are refused before the engine is asked; a source refusing the login
// answers the same; the connection is closed after every reply.
TEST_F(OdbcRoutes, ConnectionsAreCheckedAndAlwaysClosed) {
  StartWith(kCatalogue);
  // Malformed connection shapes get this schema reply; well-formed connections that cannot be
  // opened get the generic "Cannot connect ODBC".
  const std::string schema = ErrorBody("422", "The request body does not match schema, check wiki.");
  const std::string cannot = ErrorBody("422", "Cannot connect ODBC");
  std::vector<RouteCase> cases = {
      {.what = "connection {}",
       .method = "POST",
       .path = "/odbc/tables",
       .body = R"({"connection": {}})",
       .status = 422,
       .expectedBody = schema},
      {.what = "connection a text",
       .method = "POST",
       .path = "/odbc/tables",
       .body = R"({"connection": "x"})",
       .status = 422,
       .expectedBody = schema},
      {.what = "server a number",
       .method = "POST",
       .path = "/odbc/tables",
       .body = R"({"connection": {"user": "u", "passwd": "secret", "server": 5, "database": "fake_src"}})",
       .status = 422,
       .expectedBody = schema},
      {.what = "a wrong password",
       .method = "POST",
       .path = "/odbc/tables",
       .body = Body("", "fake_src", "nope"),
       .status = 422,
       .expectedBody = cannot},
      {.what = "an unknown source",
       .method = "POST",
       .path = "/odbc/tables",
       .body = Body("", "other"),
       .status = 422,
       .expectedBody = cannot},
  };
  // UnreadableBodies expands the no-body case into further cases that share its expected reply;
  // each one is added to the same list and checked for closure.
  for (RouteCase& c : UnreadableBodies({.what = "no body",
                      .method = "POST",
                      .path = "/odbc/tables",
                      .body = "",
                      .status = 422,
                      .expectedBody = ErrorBody("422", "Request does not have body. Body is required.")}))
    cases.push_back(c);
  for (const RouteCase& c : cases) CheckClosed(c);

  // Names that would make a connection string, and values beyond their limits: no engine
  // session is asked for.
  for (const std::string& database :
       {std::string(";DRIVER=/x"), std::string("{"), std::string("a=b"), std::string(33, 'd'), std::string(""),
        std::string("fake\tsrc"), std::string("x\x7f")}) {
    SCOPED_TRACE(database);
    // Calls are cleared per name so a ConnectDB recorded by an earlier request cannot hide or fake
    // the result.
    engine.ClearCalls();
    ExpectReply(Send("POST", "/odbc/tables", Body("", database)), 422, cannot, kTextType);
    EXPECT_EQ(engine.Calls().find("ConnectDB"), std::string::npos) << engine.Calls();
  }
  engine.ClearCalls();
  // Starts from a valid body and replaces only the user with 1025 characters, so the length alone
  // causes the refusal.
  Json::Value longUser = ParseJson(Body());
  longUser["connection"]["user"] = std::string(1025, 'u');
  Json::StreamWriterBuilder writer;
  ExpectReply(Send("POST", "/odbc/tables", Json::writeString(writer, longUser)), 422, cannot, kTextType);
  EXPECT_EQ(engine.Calls().find("ConnectDB"), std::string::npos) << engine.Calls();

  const Reply list = Send("POST", "/odbc/tables", Body());
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.header("Content-Type"), kJsonType);
  std::vector<std::string> names;
  for (const Json::Value& item : list.json["Items"]) names.push_back(item["Name"].asString());
  // Names come back in catalogue order, which shows the reply keeps the engine's listing order.
  EXPECT_EQ(names, (std::vector<std::string>{"Holes", "samples", "Empty"}));
  EXPECT_EQ(engine.OdbcSessions(), 0);
  // Both engine failures of the listing give 500. E_EXCEPT is reported as UnknownError and S_FALSE
  // under its own name, and each reply is JSON-typed.
  const RouteCase listRefusals[] = {
      {.what = "a list the engine cannot make",
       .method = "POST",
       .path = "/odbc/tables",
       .body = Body(),
       .script = ScriptedAnswer("GetODBCList", "E_EXCEPT"),
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel UnknownError", "Cannot get tables from odbc"),
       .expectedType = kJsonType},
      {.what = "a list S_FALSE",
       .method = "POST",
       .path = "/odbc/tables",
       .body = Body(),
       .script = ScriptedAnswer("GetODBCList", "S_FALSE"),
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel S_FALSE", "Cannot get tables from odbc"),
       .expectedType = kJsonType},
  };
  for (const RouteCase& c : listRefusals) CheckClosed(c);
  // Each of the four routes is expected to answer OPTIONS with "OPTIONS,POST" when given a valid
  // body.
  CheckOptions({{"/odbc/tables", "OPTIONS,POST"},
                {"/odbc/table", "OPTIONS,POST"},
                {"/odbc/table/raw/bycol", "OPTIONS,POST"},
                {"/odbc/import", "OPTIONS,POST"}},
               Body());
  EXPECT_EQ(engine.OdbcSessions(), 0);
}

// A source without tables (as the engine lists an empty SQLite file: S_OK and no item)
// answers 204 without a body.
TEST_F(OdbcRoutes, ASourceWithoutTablesListsNothing) {
  // A source project with an empty tables array, for the no-item listing.
  StartWith(R"({"projects": [{"id": "F0F0F0F0-0000-4000-8000-0000000000F0", "name": "fake_src", "tables": []}]})");
  CheckClosed({.what = "no tables",
               .method = "POST",
               .path = "/odbc/tables",
               .body = Body(),
               .status = 204,
               .expectedType = kJsonType});
  // Sends again directly, because the 204 case alone does not show here that the body is empty.
  const Reply r = Send("POST", "/odbc/tables", Body());
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty()) << r.body;
  EXPECT_EQ(engine.OdbcSessions(), 0);
}

// One source table by its name (exactly, else without letter case), its rows under the
// client's condition, at most 500 of them; refusals of the lookup and of the condition.
TEST_F(OdbcRoutes, SourceTablesAndTheirRows) {
  StartWith(kCatalogue);
  // Lowercase "holes" still finds Holes, because an exact miss falls back to a case-insensitive
  // match.
  const Reply info = Send("POST", "/odbc/table?nametable=holes", Body());
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.body, engine.ObjectJson(kSourceHoles));
  EXPECT_EQ(info.header("Content-Type"), kJsonType);
  EXPECT_EQ(engine.OdbcSessions(), 0);

  // In the first two cases the name is appended to "Cannot find table" without a space, so a
  // missing name leaves the bare text. The row routes refuse an sqlreq that is not text with an
  // empty sequence in the message. A condition holding "; DROP TABLE" is refused by the engine's
  // filter as E_SEQUENCE_OPERATIONS (422), while a scripted S_FALSE from DBSetFilter is 500. A
  // filter matching nothing and a table without data both give 204.
  const RouteCase cases[] = {
      {.what = "no such table",
       .method = "POST",
       .path = "/odbc/table?nametable=Nope",
       .body = Body(),
       .status = 404,
       .expectedBody = ErrorBody("404 Kernel E_EMPTY_LIST", "Cannot find tableNope")},
      {.what = "no name",
       .method = "POST",
       .path = "/odbc/table",
       .body = Body(),
       .status = 404,
       .expectedBody = ErrorBody("404 Kernel E_EMPTY_LIST", "Cannot find table")},
      {.what = "lookup S_FALSE",
       .method = "POST",
       .path = "/odbc/table?nametable=Holes",
       .body = Body(),
       .script = ScriptedAnswer("GetTableByName", "S_FALSE"),
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel S_FALSE", "IGeoConnectDB.GetTableByName - S_FALSE")},
      {.what = "lookup failed",
       .method = "POST",
       .path = "/odbc/table?nametable=Holes",
       .body = Body(),
       .script = ScriptedAnswer("GetTableByName", "E_EXCEPT"),
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel UnknownError", "IGeoConnectDB.GetTableByName - Unknown error")},
      {.what = "sqlreq a number",
       .method = "POST",
       .path = "/odbc/table/raw/byrow?nametable=Holes",
       .body = Body(R"("sqlreq": 5)"),
       .status = 422,
       .expectedBody = ErrorBody("422", "Wrong SQL sequence: ")},
      {.what = "a condition the engine refuses",
       .method = "POST",
       .path = "/odbc/table/raw/byrow?nametable=Holes",
       .body = Body(R"("sqlreq": "1=1; DROP TABLE samples")"),
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS", " Cannot set filter")},
      {.what = "a filter S_FALSE",
       .method = "POST",
       .path = "/odbc/table/raw/byrow?nametable=Holes",
       .body = Body(),
       .script = ScriptedAnswer("DBSetFilter", "S_FALSE"),
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel S_FALSE", "Cannot set filter")},
      {.what = "no matching row",
       .method = "POST",
       .path = "/odbc/table/raw/byrow?nametable=Holes",
       .body = Body(R"("sqlreq": "depth > 100")"),
       .status = 204,
       .expectedType = kJsonType},
      {.what = "an empty table",
       .method = "POST",
       .path = "/odbc/table/raw/bycol?nametable=Empty",
       .body = Body(),
       .status = 204,
       .expectedType = kJsonType},
  };
  for (const RouteCase& c : cases) CheckClosed(c);

  // The surrounding spaces in the condition must not matter. depth > 2 keeps rows 2 (depth 3) and
  // 3 (depth 7) and drops row 1 (depth 1.5), so the ids are {2, 3}.
  const Reply some = Send("POST", "/odbc/table/raw/byarrayobj?nametable=Holes", Body(R"("sqlreq": " depth > 2 ")"));
  ASSERT_EQ(some.status, 200) << some.body;
  std::vector<int> ids;
  for (const Json::Value& row : some.json["Data"]) ids.push_back(row["id"].asInt());
  EXPECT_EQ(ids, (std::vector<int>{2, 3}));
  // samples declares 600 rows, and the reply stops at 500.
  const Reply many = Send("POST", "/odbc/table/raw/byarray?nametable=samples", Body());
  ASSERT_EQ(many.status, 200) << many.body;
  EXPECT_EQ(many.json["Data"].size(), 500u);
  EXPECT_EQ(engine.OdbcSessions(), 0);
}

// The import: its body checked, the receiving table opened on the login's session, the
// importer told the table the source lists and the client's condition; the engine's
// answers as replies; the connection closed after each.
TEST_F(OdbcRoutes, ImportsTakeTheListedTableAndTheCondition) {
  StartWith(kCatalogue);
  // Two column links: name to borehole_name with only the required members, and depth to depth
  // with autoincrement false, default 1 and code true.
  const std::string links =
      R"("columns": [{"receiver": "borehole_name", "source": "name"},
                     {"receiver": "depth", "source": "depth", "autoincrement": false, "default": 1, "code": true}])";
  // Prefixes each body's members with the valid receiving table id kHoles, so the case under test
  // is the only faulty member.
  auto body = [&](const std::string& members) { return Body(R"("tidreceiver": ")" + kHoles + R"(", )" + members); };
  const std::string path = "/odbc/import?nametable=holes";
  const std::string params = ErrorBody("422", "ERROR params");
  // The order of the cases follows the route's steps. First tidreceiver's presence, form and
  // existence are checked, then onerror (refused at 0, at 4 and as text) and column shape. Then
  // come the answers of ODBCImportCheck and ODBCImport, and finally an importer that cannot be
  // made. A check failure other than E_SEQUENCE_OPERATIONS or S_FALSE becomes 500 but is labelled
  // S_FALSE. An import failure other than the two named codes becomes 500 UnknownError with
  // "IMPORT " before the engine's text.
  const RouteCase cases[] = {
      {.what = "no tidreceiver",
       .method = "POST",
       .path = path,
       .body = Body(links),
       .status = 422,
       .expectedBody = ErrorBody("422", "Request does not have tidreceiver")},
      {.what = "tidreceiver not a GUID",
       .method = "POST",
       .path = path,
       .body = Body(R"("tidreceiver": "abc", )" + links),
       .status = 422,
       .expectedBody = ErrorBody("422", "Request does have wrong tidreceiver: abc")},
      {.what = "no such receiving table",
       .method = "POST",
       .path = path,
       .body = Body(R"("tidreceiver": "0B0B0B0B-0000-4000-8000-00000000000B", )" + links),
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel S_FALSE", "Cannot find table 0B0B0B0B-0000-4000-8000-00000000000B")},
      {.what = "onerror 0",
       .method = "POST",
       .path = path,
       .body = body(R"("onerror": 0, )" + links),
       .status = 422,
       .expectedBody = params},
      {.what = "onerror 4",
       .method = "POST",
       .path = path,
       .body = body(R"("onerror": 4, )" + links),
       .status = 422,
       .expectedBody = params},
      {.what = "onerror as text",
       .method = "POST",
       .path = path,
       .body = body(R"("onerror": "2", )" + links),
       .status = 422,
       .expectedBody = params},
      {.what = "a column a number",
       .method = "POST",
       .path = path,
       .body = body(R"("columns": [5])"),
       .status = 422,
       .expectedBody = params},
      {.what = "check: links",
       .method = "POST",
       .path = path,
       .body = body(links),
       .script = ScriptedAnswer("ODBCImportCheck", "E_SEQUENCE_OPERATIONS", "", "no column"),
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS", "no column"),
       .expectedType = kJsonType},
      {.what = "check: settings",
       .method = "POST",
       .path = path,
       .body = body(links),
       .script = ScriptedAnswer("ODBCImportCheck", "S_FALSE", "", "bad"),
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel S_FALSE", "Wrong settings: bad"),
       .expectedType = kJsonType},
      {.what = "check: another code",
       .method = "POST",
       .path = path,
       .body = body(links),
       .script = ScriptedAnswer("ODBCImportCheck", "E_EXCEPT", "", "broke"),
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel S_FALSE", "Wrong settings: broke"),
       .expectedType = kJsonType},
      {.what = "import: matching",
       .method = "POST",
       .path = path,
       .body = body(links),
       .script = ScriptedAnswer("ODBCImport", "E_SEQUENCE_OPERATIONS", "", "r"),
       .refused = "ODBCImport",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS", "Column matching is not set r"),
       .expectedType = kJsonType},
      {.what = "import: nothing",
       .method = "POST",
       .path = path,
       .body = body(links),
       .script = ScriptedAnswer("ODBCImport", "E_EMPTY_LIST", "", "none"),
       .refused = "ODBCImport",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel E_EMPTY_LIST", "none"),
       .expectedType = kJsonType},
      {.what = "import: another code",
       .method = "POST",
       .path = path,
       .body = body(links),
       .script = ScriptedAnswer("ODBCImport", "S_FALSE", "", "x"),
       .refused = "ODBCImport",
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel UnknownError", "IMPORT x"),
       .expectedType = kJsonType},
      {.what = "no importer: refused",
       .method = "POST",
       .path = path,
       .body = body(links),
       .script = ScriptedAnswer("NewODBCImport", "E_EXCEPT", "TgeoDB.NewODBCImport. No importer"),
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel UnknownError", "TgeoDB.NewODBCImport. No importer")},
      {.what = "no importer: S_OK without one",
       .method = "POST",
       .path = path,
       .body = body(links),
       .script = ScriptedAnswer("NewODBCImport", "S_OK"),
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel UnknownError", "")},
  };
  // Each case is also checked through the journal of engine calls after its reply.
  for (const RouteCase& c : cases) {
    CheckClosed(c);
    const std::vector<std::string> calls = engine.JournalCalls();
    // A refusal below 500 with a text-typed reply comes from the body checks, so the importer's
    // check must never have run.
    if (c.status < 500 && c.expectedType == kTextType) {
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "ODBCImportCheck"), 0) << c.what;
    }
    // Without an importer the chain stops: the receiving table is not even looked up.
    if (c.what.starts_with("no importer")) {
      for (const char* later : {"GetTableByID", "TableName", "SetOnError", "ODBCImportCheck", "ODBCImport"})
        EXPECT_EQ(std::count(calls.begin(), calls.end(), later), 0) << c.what << ": " << later;
    }
  }

  // Clears the journal so that only the successful import's calls are filtered below.
  engine.ClearJournal();
  std::string lower = kHoles;
  // The receiving id is sent in lowercase to show that the GUID is matched without letter case.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const Reply r = Send("POST", path, Body(R"("tidreceiver": ")" + lower + R"(", "sqlreq": "depth > 2", )" + links));
  ASSERT_EQ(r.status, 200) << r.body;
  // The importer's summary text, with both counts equal to 2, is returned under message "Ok".
  EXPECT_EQ(r.body, R"({"message":"Ok","data":"Всего обработано: 2\nДобавлено: 2\n\n"})");
  EXPECT_EQ(engine.OdbcSessions(), 0);
  std::vector<std::string> importer;
  // Keeps only journal calls that start with one of these prefixes. "SetColumn" also matches
  // SetColumnDefaultValue and SetColumnIsCode. The break stops a SetColumnsName call, which
  // matches two prefixes, from being added twice.
  for (const std::string& call : engine.JournalCalls())
    for (const char* op : {"TableName", "SetSQLFilter(depth", "SetOnError", "SetColumn", "SetColumnsName"})
      if (call.starts_with(op)) {
        importer.push_back(call);
        break;
      }
  // The expected order is: the filter, then the source table name, the filter again, and onerror
  // defaulting to 1. Then each link in body order. The receiving column is named second in
  // SetColumnsName, and the default and code settings come before their column's name pairing.
  // autoincrement false adds no SetColumn call.
  EXPECT_EQ(importer, (std::vector<std::string>{"SetSQLFilter(depth > 2)", "TableName(Holes)",
                                                "SetSQLFilter(depth > 2)", "SetOnError(1)",
                                                "SetColumnsName(name,borehole_name)", "SetColumnDefaultValue(depth)",
                                                "SetColumnIsCode(depth,true)", "SetColumnsName(depth,depth)"}));
  // Only the two rows under the condition arrive, in source order: row 2 carries its name, and row
  // 3, which had none, carries depth 7.
  const Json::Value rows = engine.Rows(kHoles);
  ASSERT_EQ(rows.size(), 2u) << rows;
  EXPECT_EQ(rows[0]["borehole_name"], "Скв-2");
  EXPECT_EQ(rows[1]["depth"], 7);
}

}  // namespace
