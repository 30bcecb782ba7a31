// Route tests on the real engine and a database of the test cluster: a logged-in client,
// the replies' identifiers, and reads of the catalogue after each request.
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

#include "lodegate/test/client.h"
#include "lodegate/test/server.h"

namespace lodegate::test {

// Texts that end a SQL literal, a statement or start a comment.
inline const std::vector<std::string> kHostileTexts = {"O'Brien", "say \"hi\"", "a; DROP TABLE geoprojects",
                                                       "b -- c",  "d /* e",     "'); DELETE FROM geotables; --"};

class EngineRouteTest : public EngineTest {
 public:
  // Starts the server (auto-clear off unless asked) and logs a client in.
  void StartServer(bool autoClear = false);
  // The engine log switches ("custom_config"/"logger") scripts/run writes.
  static constexpr char kRunEngineLog[] =
      R"({"logMode": "enable", "logExcept": true, "logError": true, "logInfo": true})";
  // Starts (or starts again) the server at scripts/run's log level, INFO, with the engine
  // log switches of logger, and logs a client in. The engine's log is the process's: the
  // test's end switches it off again.
  void StartAtRunLogLevel(const std::string& logger = kRunEngineLog);
  void TearDown() override;
  Reply Send(const std::string& method, const std::string& path, const Json::Value& body);
  Reply Send(const std::string& method, const std::string& path, const std::string& body = "");
  Reply Send(const std::string& method, const std::string& path, const char* body) {
    return Send(method, path, std::string(body));
  }

  // The "ID" member of a 201 reply; fails the test when the reply is not one.
  static std::string CreatedId(const Reply& reply);
  std::string NewProject(const std::string& name);
  std::string NewTable(const std::string& pid, int group, const std::string& name);
  std::string NewChildTable(const std::string& tid, int group, const std::string& name);
  // A new column of a table from the body of POST ".../newcolumn"; its ID.
  std::string NewColumn(const std::string& tid, const std::string& body) {
    return CreatedId(Send("POST", "/table/" + tid + "/newcolumn", body));
  }
  // A new client sending the session id of a login.
  Client NewClientOf(const std::string& session) const {
    Client c = NewClient();
    c.authorization = session;
    return c;
  }
  // The ID of the table's child of a kind (made with its parent).
  static std::string ChildOfKind(const std::string& tid, int group);

  // Rows of a query on the test database as the test login sees it.
  static std::vector<std::vector<std::string>> Rows(const std::string& sql);
  // The first column of the first row ("<none>" without a row, "<null>" for NULL).
  static std::string Scalar(const std::string& sql);
  static void Exec(const std::string& sql);  // as the test login
  static void SuperExec(const std::string& sql);  // as the cluster's superuser
  // The physical table of a catalogue table, as PostgreSQL spells it.
  static std::string DataTable(const std::string& tid);
  // How many physical columns of the table's data table have the name: "0" or "1".
  static std::string PhysicalColumns(const std::string& tid, const std::string& name);
  // The catalogue rows as text, without one object's rows and without time stamps, for
  // "nothing else changed"; the whole catalogue for an empty id.
  static std::string CatalogueWithout(const std::string& id);

  std::optional<Client> client;

 private:
  bool engineLogRouted_ = false;
};

// How many sessions of the test database sit inside a transaction between statements
// ("idle in transaction"), holding their locks and their snapshot: after a reply, none should.
inline constexpr char kSessionsInATransaction[] =
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state LIKE 'idle in transaction%'";

// SQL text literal of a value.
std::string Literal(const std::string& text);

}  // namespace lodegate::test
