// The fake engine's test controls, bound by name from the library the server under test
// loads (the same library, so the same catalogue, scripts and journal):
//
//   lodegate::test::FakeEngineControl engine;
//   engine.Seed(R"({"projects": [{"id": "...", "name": "Alpha"}]})");
//   engine.Script(R"({"op": "WriteDB", "result": "S_FALSE", "error": "disk full"})");
//   ... requests ...
//   EXPECT_EQ(engine.Journal(), "GetProjectByID;QueryInterface(IGeoProjectEditor);...");
//
// The catalogue's JSON form and the script form are described in the fake engine's
// catalogue.h and control.h.
#pragma once

#include <json/value.h>
#include <lode/dynlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lodegate::test {

class FakeEngineControl {
 public:
  FakeEngineControl();

  // Replaces the catalogue (the test fails on text that is not a seed) and forgets the
  // scripts and the journal.
  void Seed(const std::string& catalogue) const;
  // The catalogue in the seed's form.
  Json::Value Catalogue() const;
  // ToJSON (or ToJSONRecursive) text of a project, technical project, table or column, or of
  // the list "projects" or "techprojects"; "" for an unknown id.
  std::string ObjectJson(const std::string& id, bool recursive = false) const;

  // A table's rows, in stored order, each an object keyed by the columns' DB names (a NULL
  // null or absent; date-times as Unix seconds): a seed's "data" form (catalogue.h).
  // Null for an unknown table.
  Json::Value Rows(const std::string& tid) const;
  // Replaces a table's rows (the test fails on an unknown table or text that is not an
  // array of row objects, each with its integer "id"); new rows get IDs above all of them.
  void SetRows(const std::string& tid, const std::string& rows) const;

  // ODBC sessions connected to the data source "fake_src" and not yet disconnected.
  int32_t OdbcSessions() const;

  // Adds scripts (the test fails on text that is not a script).
  void Script(const std::string& script) const;
  void ClearScripts() const;

  // The calls since the last ClearJournal, each followed by ";".
  std::string Journal() const;
  std::vector<std::string> JournalCalls() const;
  void ClearJournal() const;
  // The logger calls the server made and the engine sessions it asked for and logged in
  // ("GetConnector;ConnectDB;"), since the last ClearCalls.
  std::string Calls() const;
  void ClearCalls() const;

  // The largest number of calls of op that ran at once (on the object id, or on any).
  int32_t MaxConcurrent(const std::string& op, const std::string& id = "") const;

 private:
  lode::DynLib lib_;
};

}  // namespace lodegate::test
