// Route tests: replies checked whole (status, exact body, content type), tables of cases,
// and the check that a refused request changed nothing in the engine.
//
//   class TableRoutes : public lodegate::test::FakeRouteTest {};
//   TEST_F(TableRoutes, RefusesBadBodies) {
//     StartWith(kCatalogue);
//     for (const RouteCase& c : cases) Check(c);   // each with its own scripts and journal
//   }
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

#include "lodegate/test/client.h"
#include "lodegate/test/fake_engine.h"
#include "lodegate/test/server.h"

namespace lodegate::test {

inline const std::string kJsonType = "application/json; charset=utf-8";
inline const std::string kTextType = "text/html; charset=utf-8";  // the framework's default

// A fake engine script (control.h) that answers the next call of op with result, the
// last-error text error and, for an operation with a message, msg.
std::string ScriptedAnswer(const std::string& op, const std::string& result, const std::string& error = "",
                           const std::string& msg = "");

// The body of an error reply as the server writes it (indented JSON text).
std::string ErrorBody(const std::string& status, const std::string& message);

// A body that is valid JSON nested deeper than the parser allows (json_parser_stack_limit).
std::string TooDeepJson();

// Engine calls that change something, in memory or stored: names beginning with "Set" or
// "New", and WriteDB, Reset, Truncate, DeleteByID, Delete, ClearData, the item calls ItemDel,
// ItemNew, ItemDelByNum, the condition calls ClearParams, AddComponent, ClearComponents, and
// RefreshColFormula, and the row changes DataInsert, DataDelete and DataUpdate; not the
// request's own row filter (NewFilter and its setters), SetRecalcCoords or the editor's
// buffered SetValue* calls, which store nothing, nor the request's own table check (NewCheck
// and its setters), exporter (NewCSVExport, CSVFile and its setters) or importers
// (NewCSVImport, NewODBCImport and their setters); the imports Import and ODBCImport and
// FixforeignKey do. A journal entry may carry its arguments
// ("DataDelete(3)").
bool Mutates(const std::string& call);
// Engine calls that change stored data at once: NewProject, New, NewChildTable, NewColumn,
// WriteDB, Reset, Truncate, DeleteByID, Delete, ClearData, SetPosition, RefreshColFormula,
// DataInsert, DataDelete, DataUpdate, Import, ODBCImport, FixforeignKey, and Export, which
// writes a file.
bool Persists(const std::string& call);
// The calls among calls that pass the test.
std::vector<std::string> CallsThat(bool (*test)(const std::string&), const std::vector<std::string>& calls);

struct RouteCase {
  std::string what{};
  std::string method{}, path{}, body{};
  std::string contentType = "application/json";
  std::string script{};  // fake engine scripts to add before the request ("" for none)
  // For a refusal: the engine call that refused ("SetName"), after which nothing may be
  // stored; none for a refusal before any change, which must not reach one at all.
  // (Calls that stored before it, as WriteDB before a refused SetPosition, are the route's.)
  std::string refused{};
  int status = 0;
  std::string expectedBody{};
  std::string expectedType = kTextType;
};

// Copies of a case, one per body the route cannot read as a JSON object: none, not JSON,
// an array, a number, JSON sent as text/plain, a number beyond double, nesting beyond
// json_parser_stack_limit. Each expects the case's reply (the route's no-body reply); where
// that reply says "Request does not have body. Body is required.", the nesting expects the
// text that says the body nests too deep.
std::vector<RouteCase> UnreadableBodies(const RouteCase& noBody);

// Compares a reply with what a case expects.
void ExpectReply(const Reply& reply, int status, const std::string& body, const std::string& contentType);

// A route test on the fake engine: the server in process, a seeded catalogue and a client
// logged in through "/auth".
class FakeRouteTest : public FakeEngineTest {
 protected:
  // Starts the server (with overrides), seeds the catalogue and logs a client in.
  void StartWith(const std::string& catalogue, const Json::Value& overrides = Json::Value(Json::objectValue));
  Reply Send(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& contentType = "application/json");
  // Runs one case with a fresh journal: its scripts, the request, the reply compared whole;
  // a refusal must not have reached any mutating engine call, or, when the engine refused,
  // no call that stores anything after the refused one. Answers the reply.
  Reply Check(const RouteCase& c);

  // A path whose identifier is not a GUID, with the methods routed there.
  struct MalformedPath {
    std::string path;
    std::string segment;  // what the reply names
    std::vector<std::string> methods;
    std::string journal;  // the engine calls before the identifier is read (an outer one opened)
  };
  // Each method on each path (with body) answers 400 {"400", " ID doesn't fit GUID
  // format:<segment>"} and makes no engine call but the journal's.
  void CheckMalformedIds(const std::vector<MalformedPath>& paths, const std::string& body);
  // OPTIONS without a login on each path (with body): 200 and the "Allow" given, no engine
  // call, the catalogue as it was.
  void CheckOptions(const std::vector<std::pair<std::string, std::string>>& allowed, const std::string& body);

  FakeEngineControl engine;
  std::optional<Client> client;
};

}  // namespace lodegate::test
