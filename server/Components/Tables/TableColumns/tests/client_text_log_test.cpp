// Text a client sent reaches the log lines of the column routes (and of the route that makes
// a child table) only through web::ClientText: a line feed or another control character in
// a path segment, a name, a value or a "tables" element is written escaped, so no client
// can start a log line of its own, and a long text is cut.
#include <gtest/gtest.h>
#include <web/log.h>

#include <string>
#include <vector>

#include "column_twins.h"

using namespace column_twins;

namespace {

// What a client would like the log to show as a line of its own.
const std::string kForged = "20260101 00:00:00.000000 UTC 1 ERROR forged";
// The same text inside a JSON string, after a line feed, and inside a path, after an
// encoded one.
const std::string kInJson = "\\n" + kForged;
std::string InPath() {
  std::string path = "%0A";
  for (char c : kForged) path += c == ' ' ? std::string("%20") : std::string(1, c);
  return path;
}
// How the log shows it.
const std::string kShown = "\\x0a" + kForged;

class ClientTextInTheLog : public ColumnTwinRoutes {};

TEST_F(ClientTextInTheLog, ControlCharactersAreEscapedAndLongTextsCut) {
  StartWith(Catalogue());
  const Columns& t = kTableTwin.columns;
  const Columns& p = kProjectTwin.columns;
  const std::string newColumn = R"("newname": "Cu", "colname": "cu", "typedata": 1, "typecolumn": 101)";
  struct Case {
    std::string what, method, path, body, script;
    std::string shown;  // what the log must hold, escaped
  };
  const std::vector<Case> cases = {
      {"a column id in the path", "PUT", kTableTwin.column(t.formula + InPath()) + "/refresh", "", "", kShown},
      {"a project column id in the path", "PUT", kProjectTwin.column(p.formula + InPath()) + "/refresh", "", "",
       kShown},
      {"a column name", "POST", kTableTwin.base + "/newcolumn",
       R"({"newname": "Cu)" + kInJson + R"(", "colname": "cu", "typedata": 1, "typecolumn": 101})", "", kShown},
      {"a project column's bound", "POST", kProjectTwin.base + "/newcolumn",
       "{" + newColumn + R"(, "autoadd": true, "max": "9)" + kInJson + "\"}", "", kShown},
      {"a table to copy a project column into", "POST", kProjectTwin.base + "/newcolumn",
       "{" + newColumn + R"(, "autoadd": true, "tables": ["x)" + kInJson + "\"]}", "", kShown},
      {"a source column not UTF-8", "PUT", kTableTwin.column(t.condition) + "/condition",
       "{\"colname\": \"au\xff" + kInJson + "\", \"typmest\": 2}", "", kShown},
      {"a parameter as text", "PUT", kProjectTwin.column(p.condition) + "/condition",
       R"({"colname": "au", "typmest": 2, "params": {"maxm": "1)" + kInJson + R"(", "minm": 0}})", "", kShown},
      {"an azimuth column not UTF-8", "PUT", kTableTwin.column(t.condition) + "/condition",
       "{\"colname\": \"au\", \"typmest\": 2, \"params\": {\"maxm\": 1, \"minm\": 0}, \"azimuth\": \"az\xff" + kInJson +
           "\"}",
       "", kShown},
      {"a component not UTF-8", "PUT", kProjectTwin.column(p.condition) + "/condition",
       "{\"colname\": \"au\", \"typmest\": 2, \"params\": {\"maxm\": 1, \"minm\": 0}, \"components\": [\"ag\xff" +
           kInJson + "\"]}",
       "", kShown},
      {"an item name not UTF-8", "POST", kTableTwin.column(t.list) + "/newitem",
       "{\"num\": 3, \"name\": \"Sand\xff" + kInJson + "\"}", "", kShown},
      {"an item number of 300 digits", "PUT", kProjectTwin.column(p.list) + "/item/" + std::string(300, '9'),
       R"({"name": "Silt"})", "", std::string(256, '9') + "... (300 bytes)"},
      {"a child table's name", "POST", "/table/" + kSamples + "/newtable",
       "{\"grouptable\": 23, \"nametable\": \"Skv\x1b[31m\"}", ScriptedAnswer("NewChildTable", "S_FALSE"),
       "Cannot make new child table Skv\\x1b[31m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine.ClearScripts();
    if (!c.script.empty()) engine.Script(c.script);
    web::LogCapture log;
    const Reply r = Send(c.method, c.path, c.body);
    EXPECT_GE(r.status, 400) << r.body;
    EXPECT_TRUE(log.contains(c.shown)) << "the client's text did not reach the log as expected";
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.find("\n" + kForged), std::string::npos) << line;
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
  }
}

}  // namespace
