// The check route over loopback HTTP against the fake engine: the body's check number and
// inputs, each refusal before the check runs, and each answer of the run.
#include <gtest/gtest.h>
#include <json/json.h>
#include <web/log.h>

#include <string>
#include <vector>

#include "lodegate/test/routes.h"

using namespace lodegate::test;

namespace {

// The engine names no reason when a check finds nothing to read: the route does.
const std::string kNothingToCheck =
    "The check cannot run on this table: it has no child table of the kind the check reads, or the component "
    "column is not one of that table's columns";

// This is the table the path names; it is top-level in the catalogue's project.
const std::string kHoles = "D4D4D4D4-0000-4000-8000-000000000004";
// A child table of kHoles.
const std::string kSamples = "C9C9C9C9-0000-4000-8000-000000000009";
const std::string kGold = "E1E1E1E1-0000-4000-8000-000000000001";  // a component of kSamples
const std::string kDepth = "E2E2E2E2-0000-4000-8000-000000000002";  // not a component
// This GUID appears nowhere in kCatalogue.
const std::string kNoTable = "F0F0F0F0-0000-4000-8000-000000000000";
// This is the fake engine's starting data: one project holding a group 20 table, whose group 22
// child has a component column and a plain column.
const std::string kCatalogue = R"({"projects": [
  {"id": "A1A1A1A1-0000-4000-8000-000000000001", "name": "Alpha", "tables": [
    {"id": "D4D4D4D4-0000-4000-8000-000000000004", "name": "Boreholes", "group": 20, "tables": [
      {"id": "C9C9C9C9-0000-4000-8000-000000000009", "name": "Samples", "group": 22, "columns": [
        {"id": "E1E1E1E1-0000-4000-8000-000000000001", "name": "Au", "dbname": "au", "typedata": 1,
         "component": true},
        {"id": "E2E2E2E2-0000-4000-8000-000000000002", "name": "Depth", "dbname": "depth", "typedata": 1}]}]}]}]})";

const std::string kPath = "/table/" + kHoles + "/check";

// cid and tid are inserted unquoted, so callers wrap them with Quoted, and passing "5" makes tid a
// JSON number. more goes in before the closing brace and must begin with a comma; for example,
// Component(8, Quoted("x"), Quoted(kSamples)) gives {"cod": 8, "cid": "x", "tid": "C9C9C9C9-…"}.
std::string Component(int code, const std::string& cid, const std::string& tid, const std::string& more = "") {
  return R"({"cod": )" + std::to_string(code) + R"(, "cid": )" + cid + R"(, "tid": )" + tid + more + "}";
}
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

class CheckRoutes : public FakeRouteTest {};

// Each body's refusal, none of which runs the check, and the inputs a run gets.
TEST_F(CheckRoutes, BodiesBecomeChecks) {
  StartWith(kCatalogue);
  // Cod 0 and 10 are refused, while 1, 2, 4, 5 and 8 reach the engine. A cod that is text, a
  // fraction or absent is reported as 0, and a text val is reported as 0.000000.
  const RouteCase cases[] = {
      {.what = "no body",
       .method = "POST",
       .path = kPath,
       .status = 422,
       .expectedBody = ErrorBody("422", "Request does not have essential field")},
      {.what = "cod 0",
       .method = "POST",
       .path = kPath,
       .body = R"({"cod": 0})",
       .status = 422,
       .expectedBody = ErrorBody("422", "cod has incorrect format: 0")},
      {.what = "cod 10",
       .method = "POST",
       .path = kPath,
       .body = R"({"cod": 10})",
       .status = 422,
       .expectedBody = ErrorBody("422", "cod has incorrect format: 10")},
      {.what = "cod as text",
       .method = "POST",
       .path = kPath,
       .body = R"({"cod": "3"})",
       .status = 422,
       .expectedBody = ErrorBody("422", "cod has incorrect format: 0")},
      {.what = "cod a fraction",
       .method = "POST",
       .path = kPath,
       .body = R"({"cod": 2.5})",
       .status = 422,
       .expectedBody = ErrorBody("422", "cod has incorrect format: 0")},
      {.what = "no cod",
       .method = "POST",
       .path = kPath,
       .body = R"({"val": 1})",
       .status = 422,
       .expectedBody = ErrorBody("422", "cod has incorrect format: 0")},
      {.what = "check refused",
       .method = "POST",
       .path = kPath,
       .body = R"({"cod": 4})",
       .script = ScriptedAnswer("NewCheck(4)", "S_FALSE", "no check"),
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel S_FALSE", "no check")},
      {.what = "cid not a GUID",
       .method = "POST",
       .path = kPath,
       .body = Component(8, Quoted("x"), Quoted(kSamples)),
       .status = 422,
       .expectedBody = ErrorBody("422", "cid has incorrect format: x")},
      {.what = "tid a number",
       .method = "POST",
       .path = kPath,
       .body = Component(8, Quoted(kGold), "5"),
       .status = 422,
       .expectedBody = ErrorBody("422", "tid has incorrect format: ")},
      {.what = "tid of no table",
       .method = "POST",
       .path = kPath,
       .body = Component(8, Quoted(kGold), Quoted(kNoTable)),
       .script = R"({"op": "GetTableByID", "id": ")" + kNoTable + R"(", "result": "S_FALSE", "error": "no table"})",
       .status = 404,
       .expectedBody = ErrorBody("404 Kernel", "no table")},
      {.what = "tid unreadable",
       .method = "POST",
       .path = kPath,
       .body = Component(8, Quoted(kGold), Quoted(kSamples)),
       .script = R"({"op": "GetTableByID", "id": ")" + kSamples + R"(", "result": "E_EXCEPT"})",
       .status = 404,
       .expectedBody = ErrorBody("404 Kernel", "Cannot get table " + kSamples)},
      {.what = "cid no item of the table",
       .method = "POST",
       .path = kPath,
       .body = Component(8, Quoted(kNoTable), Quoted(kSamples)),
       .status = 404,
       .expectedBody =
           ErrorBody("404 Kernel", "TGeoListInterface.ItemByID. Item {" + kNoTable + "} not found. S_FALSE")},
      {.what = "cid no column",
       .method = "POST",
       .path = kPath,
       .body = Component(8, Quoted(kGold), Quoted(kSamples)),
       .script = "{\"op\": \"QueryInterface(IGeoColumn)\", \"id\": \"" + kGold + "\", \"result\": \"E_NOINTERFACE\"}",
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel UnknownError", "Cannot get IGeoColumn " + kGold)},
      {.what = "cid not a component",
       .method = "POST",
       .path = kPath,
       .body = Component(8, Quoted(kDepth), Quoted(kSamples)),
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel", "Column is not a component" + kDepth)},
      {.what = "val text",
       .method = "POST",
       .path = kPath,
       .body = R"({"cod": 1, "val": "abc"})",
       .status = 422,
       .expectedBody = ErrorBody("422", "val has incorrect format: 0.000000")},
      {.what = "no component for check 5",
       .method = "POST",
       .path = kPath,
       .body = R"({"cod": 5})",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS", kNothingToCheck),
       .expectedType = kJsonType},
      {.what = "only cid counts as neither",
       .method = "POST",
       .path = kPath,
       .body = R"({"cod": 8, "cid": "x"})",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS", kNothingToCheck),
       .expectedType = kJsonType},
  };
  // Every refusal case expects a non-JSON content type. The journal assertion therefore covers
  // them all.
  for (const RouteCase& c : cases) {
    Check(c);
    // The JSON-typed cases are the two whose run produced nothing to check. They reached RunCheck,
    // so they are left out of the no-run assertion.
    if (c.expectedType != kJsonType) {
      EXPECT_EQ(engine.Journal().find("RunCheck"), std::string::npos) << c.what << ": " << engine.Journal();
    }
  }

  // What a run gets: the component (column first), then the value.
  engine.ClearJournal();
  // The journal was just cleared, so only this request's calls are counted. The spaces around the
  // cid test that the GUID is trimmed before SetCheckComponent.
  const Reply run = Send("POST", kPath, Component(8, Quoted(" " + kGold + " "), Quoted(kSamples), R"(, "val": 2.5)"));
  ExpectReply(run, 200, "[]", kJsonType);
  // Only calls whose text contains "Check" are kept, which leaves the four check steps in the
  // order they ran.
  std::vector<std::string> checkCalls;
  for (const std::string& call : engine.JournalCalls())
    if (call.find("Check") != std::string::npos) checkCalls.push_back(call);
  EXPECT_EQ(checkCalls, (std::vector<std::string>{"NewCheck(8)", "SetCheckComponent(" + kGold + "," + kSamples + ")",
                                                  "SetCheckDouble(2.5)", "RunCheck"}));
}

// Each answer of the run, with the check's last-error text, on the JSON content type.
TEST_F(CheckRoutes, RunResultsAnswerAsTheirCodes) {
  StartWith(kCatalogue);
  // The engine's result text comes back as the body character for character, newlines and
  // indentation included.
  const std::string found = "[\n  {\n    \"ID\": 7,\n    \"Error\": 2\n  }\n]";
  // The HTTP status follows RunCheck's code alone: S_EMPTY_LIST answers 204, E_SEQUENCE_OPERATIONS
  // answers 422, S_FALSE answers 500 with its own tag, and any other code answers 500
  // UnknownError. GetResultJson's own code does not affect the status.
  const RouteCase cases[] = {
      {.what = "findings",
       .method = "POST",
       .path = kPath,
       .body = R"({"cod": 2})",
       .script =
           R"({"op": "GetResultJson", "result": "S_OK", "msg": )" + Json::valueToQuotedString(found.c_str()) + "}",
       .status = 200,
       .expectedBody = found,
       .expectedType = kJsonType},
      {.what = "the result's own code does not count",
       .method = "POST",
       .path = kPath,
       .body = R"({"cod": 2})",
       .script = R"({"op": "GetResultJson", "result": "S_EMPTY_LIST", "msg": "[]"})",
       .status = 200,
       .expectedBody = "[]",
       .expectedType = kJsonType},
      {.what = "empty list",
       .method = "POST",
       .path = kPath,
       .body = R"({"cod": 2})",
       .script = ScriptedAnswer("RunCheck", "S_EMPTY_LIST"),
       .status = 204,
       .expectedType = kJsonType},
      {.what = "inputs refused",
       .method = "POST",
       .path = kPath,
       .body = R"({"cod": 2})",
       .script = ScriptedAnswer("RunCheck", "E_SEQUENCE_OPERATIONS", "bad input"),
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS", "bad input"),
       .expectedType = kJsonType},
      {.what = "check failed",
       .method = "POST",
       .path = kPath,
       .body = R"({"cod": 2})",
       .script = ScriptedAnswer("RunCheck", "S_FALSE", "failed"),
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel S_FALSE", "failed"),
       .expectedType = kJsonType},
      {.what = "another code",
       .method = "POST",
       .path = kPath,
       .body = R"({"cod": 2})",
       .script = ScriptedAnswer("RunCheck", "E_EXCEPT", "broken"),
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel UnknownError", "broken"),
       .expectedType = kJsonType},
  };
  for (const RouteCase& c : cases) Check(c);

  // This captures the log lines written during the next request, to check the S_FALSE log text
  // that the reply body does not show.
  web::LogCapture log;
  engine.Script(ScriptedAnswer("RunCheck", "S_FALSE", "failed"));
  EXPECT_EQ(Send("POST", kPath, R"({"cod": 2})").status, 500);
  EXPECT_TRUE(log.contains("Response 500: Internal Server Error S_FALSE\nCannot Make a Check"));
}

TEST_F(CheckRoutes, SharedPathRules) {
  StartWith(kCatalogue);
  // A TID with a trailing "x" is not a GUID. Only POST is tried, with a body that would otherwise
  // be valid.
  CheckMalformedIds({{"/table/" + kHoles + "x/check", kHoles + "x", {"POST"}, ""}}, R"({"cod": 1})");
  // The OPTIONS answer for the path lists exactly OPTIONS and POST.
  CheckOptions({{kPath, "OPTIONS,POST"}}, R"({"cod": 1})");
}

}  // namespace
