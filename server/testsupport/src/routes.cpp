#include "lodegate/test/routes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "Components/Util/Util.h"

namespace lodegate::test {

std::string ScriptedAnswer(const std::string& op, const std::string& result, const std::string& error,
                           const std::string& msg) {
  Json::Value s(Json::objectValue);
  s["op"] = op;
  s["result"] = result;
  if (!error.empty()) s["error"] = error;
  if (!msg.empty()) s["msg"] = msg;
  return WriteJson(s);
}

std::string ErrorBody(const std::string& status, const std::string& message) {
  return Util::StyledJSON(Util::ErrorJSON(status, message));
}

std::string TooDeepJson() {
  constexpr int kDepth = 1001;  // one beyond the default json_parser_stack_limit
  return std::string(kDepth, '[') + std::string(kDepth, ']');
}

bool Mutates(const std::string& call) {
  static const std::vector<std::string> kMutating = {
      "WriteDB", "Reset",        "Truncate",    "DeleteByID",   "Delete",          "ClearData",        "ItemDel",
      "ItemNew", "ItemDelByNum", "ClearParams", "AddComponent", "ClearComponents", "RefreshColFormula"};
  // A request's own row filter and the editor's buffered values change nothing stored.
  static const std::vector<std::string> kRequestOwn = {
      "NewFilter",      "SetSQLFilter",   "SetSQLOrder",     "SetFilterByFK",  "SetFilterByInt",
      "SetFilterByStr", "SetRange",       "SetPage",         "SetDistinct",    "SetValueInteger",
      "SetValueFloat",  "SetValueString", "SetValueBoolean", "SetRecalcCoords"};
  // So does a request's own table check.
  static const std::vector<std::string> kCheckOwn = {"NewCheck", "SetCheckDouble", "SetCheckInteger",
                                                     "SetCheckComponent"};
  // And a request's own exporter: the export itself (Export) is what writes.
  static const std::vector<std::string> kExportOwn = {
      "NewCSVExport", "CSVFile",   "SetDelimiter",   "SetHasHeader",    "SetDecimalSeparator",
      "SetEncoding",  "SetQuotes", "SetColumnsName", "SetColumnIsCode", "SetLocalXYZ"};
  // So do a request's own importers; their imports and a fix of foreign keys store.
  static const std::vector<std::string> kImporterOwn = {
      "NewCSVImport",          "NewODBCImport", "CSVFile",
      "SetDelimiter",          "SetHasHeader",  "SetEncoding",
      "SetDecimalSeparator",   "SetQuotes",     "SetOnError",
      "SetColumnsName",        "TableName",     "SetColumnAutoincrement",
      "SetColumnDefaultValue", "SetLocalXYZ",   "SetColumnIsCode"};
  const std::string op = call.substr(0, call.find('('));
  if (std::find(kRequestOwn.begin(), kRequestOwn.end(), op) != kRequestOwn.end()) return false;
  if (std::find(kCheckOwn.begin(), kCheckOwn.end(), op) != kCheckOwn.end()) return false;
  if (std::find(kExportOwn.begin(), kExportOwn.end(), op) != kExportOwn.end()) return false;
  if (std::find(kImporterOwn.begin(), kImporterOwn.end(), op) != kImporterOwn.end()) return false;
  if (op == "Import" || op == "ODBCImport" || op == "FixforeignKey") return true;
  if (op == "DataInsert" || op == "DataDelete" || op == "DataUpdate") return true;
  return call.rfind("Set", 0) == 0 || call.rfind("New", 0) == 0 ||
         std::find(kMutating.begin(), kMutating.end(), call) != kMutating.end();
}

std::vector<RouteCase> UnreadableBodies(const RouteCase& noBody) {
  struct Body {
    const char* what;
    std::string text, contentType;
  };
  const Body bodies[] = {
      {"no body", "", ""},
      {"not JSON", "{\"newname\": ", "application/json"},
      {"an array", "[]", "application/json"},
      {"a number", "5", "application/json"},
      {"JSON sent as text/plain", "{\"newname\": \"Skv\"}", "text/plain"},
      {"a number beyond double", "{\"newname\": \"Skv\", \"x\": 1e400}", "application/json"},
      {"nested too deep", TooDeepJson(), "application/json"},
  };
  // A route that answers "no body" in the common words says instead that a body nesting
  // too deep was sent but is nested too deep.
  const std::string common = "Request does not have body. Body is required.";
  const std::string tooDeep = "Request body is nested too deep. At most 1000 levels of arrays and objects are allowed.";
  std::vector<RouteCase> cases;
  for (const Body& b : bodies) {
    RouteCase c = noBody;
    c.what = noBody.what + ": " + b.what;
    c.body = b.text;
    c.contentType = b.contentType;
    if (b.text == TooDeepJson())
      if (const std::size_t at = c.expectedBody.find(common); at != std::string::npos)
        c.expectedBody.replace(at, common.size(), tooDeep);
    cases.push_back(c);
  }
  return cases;
}

bool Persists(const std::string& call) {
  static const std::vector<std::string> kStoring = {
      "NewProject", "New",    "NewChildTable", "NewColumn",   "WriteDB",           "Reset", "Truncate",
      "DeleteByID", "Delete", "ClearData",     "SetPosition", "RefreshColFormula", "Export"};
  const std::string op = call.substr(0, call.find('('));
  if (op == "DataInsert" || op == "DataDelete" || op == "DataUpdate") return true;
  if (op == "Import" || op == "ODBCImport" || op == "FixforeignKey") return true;
  return std::find(kStoring.begin(), kStoring.end(), call) != kStoring.end();
}

std::vector<std::string> CallsThat(bool (*test)(const std::string&), const std::vector<std::string>& calls) {
  std::vector<std::string> found;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(found), test);
  return found;
}

void ExpectReply(const Reply& reply, int status, const std::string& body, const std::string& contentType) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.body, body);
  EXPECT_EQ(reply.header("Content-Type"), contentType);
}

void FakeRouteTest::StartWith(const std::string& catalogue, const Json::Value& overrides) {
  Start(overrides);
  engine.Seed(catalogue);
  client.emplace(LoggedInClient());
}

Reply FakeRouteTest::Send(const std::string& method, const std::string& path, const std::string& body,
                          const std::string& contentType) {
  return client->Send(method, path, body, contentType);
}

Reply FakeRouteTest::Check(const RouteCase& c) {
  SCOPED_TRACE(c.what);
  engine.ClearScripts();
  engine.ClearJournal();
  if (!c.script.empty()) engine.Script(c.script);
  const Reply reply = Send(c.method, c.path, c.body, c.contentType);
  ExpectReply(reply, c.status, c.expectedBody, c.expectedType);
  if (c.status >= 400 && c.refused.empty()) {
    EXPECT_EQ(CallsThat(Mutates, engine.JournalCalls()), std::vector<std::string>{}) << engine.Journal();
  } else if (c.status >= 400) {
    const std::vector<std::string> calls = engine.JournalCalls();
    const auto last = std::find(calls.rbegin(), calls.rend(), c.refused);
    EXPECT_NE(last, calls.rend()) << c.refused << " was not called: " << engine.Journal();
    EXPECT_EQ(CallsThat(Persists, std::vector<std::string>(calls.rbegin(), last)), std::vector<std::string>{})
        << engine.Journal();
  }
  engine.ClearScripts();
  return reply;
}

void FakeRouteTest::CheckMalformedIds(const std::vector<MalformedPath>& paths, const std::string& body) {
  for (const MalformedPath& p : paths) {
    for (const std::string& method : p.methods) {
      SCOPED_TRACE(method + " " + p.path);
      engine.ClearJournal();
      ExpectReply(Send(method, p.path, body), 400, ErrorBody("400", " ID doesn't fit GUID format:" + p.segment),
                  kTextType);
      EXPECT_EQ(engine.Journal(), p.journal);
    }
  }
}

void FakeRouteTest::CheckOptions(const std::vector<std::pair<std::string, std::string>>& allowed,
                                 const std::string& body) {
  Client anonymous = NewClient();
  const std::string before = WriteJson(engine.Catalogue());
  for (const auto& [path, allow] : allowed) {
    SCOPED_TRACE(path);
    engine.ClearJournal();
    const Reply r = anonymous.Send("OPTIONS", path, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Allow"), allow);
    EXPECT_EQ(engine.Journal(), "");
  }
  EXPECT_EQ(WriteJson(engine.Catalogue()), before);
}

}  // namespace lodegate::test
