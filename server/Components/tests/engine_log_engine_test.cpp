// The engine's own lines in the server log on the real engine, with the server at the log
// level and the engine log switches scripts/run writes: what a user acts on (a refused
// export's missing parameters, why an import or a refresh failed) is there; the engine's
// statements and traces, and anything of an honest request, are not.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>
#include <web/log.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_routes.h"
#include "lodegate/test/uploads.h"

namespace lodegate::test {
namespace {

class EngineLog : public EngineRouteTest {
 protected:
  // The lines the engine sent, of those the log holds.
  static std::vector<std::string> EngineLines(const web::LogCapture& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log.lines())
      if (line.find("=== ") != std::string::npos) lines.push_back(line);
    return lines;
  }
  static bool Holds(const std::vector<std::string>& lines, const std::string& level, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(" " + level) != std::string::npos && l.find(text) != std::string::npos;
    });
  }
  std::string Uploaded(const std::string& content) {
    const Reply r = client->Send("POST", "/uploads/newfile", FilePart("data.csv", content) + Closing(), kMultipart);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json["fid"].asString();
  }
  // An import of content into the table, each listed column linked to the file column of
  // its own name.
  Reply Import(const std::string& content, const std::string& tid, const std::vector<std::string>& columns) {
    Json::Value body = ParseJson(R"({"onerror": 1, "delimiter": ";"})");
    body["fid"] = Uploaded(content);
    body["tid"] = tid;
    for (const std::string& c : columns) {
      Json::Value link(Json::objectValue);
      link["receiver"] = c;
      link["source"] = c;
      body["columns"].append(link);
    }
    return Send("POST", "/file/import", body);
  }
};

// An export refused for the project's grid: with scripts/run's switches, and with every
// switch on, the log holds the engine's line naming the parameters still missing, and none
// of the engine's SQL or trace lines.
TEST_F(EngineLog, ARefusedExportNamesTheMissingParameters) {
  const std::string every = R"({"logMode": "enable", "logExcept": true, "logError": true, "logInfo": true,
      "logSQL": true, "logDebug": true, "logProc": true, "logLogger": true})";
  int round = 0;
  for (const std::string& logger : {std::string(kRunEngineLog), every}) {
    SCOPED_TRACE(logger);
    StartAtRunLogLevel(logger);
    // A new project has no grid: every parameter is missing.
    const std::string project =
        NewProject("Export without a grid " + std::to_string(::getpid()) + " " + std::to_string(++round));
    const std::string table = NewTable(project, 11, "Values");
    web::LogCapture log;
    const Reply r = Send("POST", "/table/" + table + "/export", R"({"columns": [{"source": "id"}], "name": "x"})");
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json["message"].asString(), "TGeoTableEditor.Export: techParams not set. E_SEQUENCE_OPERATIONS");
    const std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(Holds(lines, "WARN  === ERROR    = ",
                      "TGeoTableEditor.Export: project parameters not set: xgeo, ygeo, xmin, ymin, azimuth"))
        << ::testing::PrintToString(lines);
    for (const std::string& line : lines)
      for (const char* trace : {"=== SQL", "=== DEBUG", "=== INFO", "=== START", "SELECT ", "INSERT ", "UPDATE "})
        EXPECT_EQ(line.find(trace), std::string::npos) << line;
  }
}

// An import refused for a link or failed in the database leaves the engine's line saying
// why; an honest import, a parent key left to its default included, leaves no engine line.
TEST_F(EngineLog, AnImportSaysWhyItFailedAndNothingWhenItDidNot) {
  StartAtRunLogLevel();
  const std::string holes = NewTable(NewProject("Import in the server log"), 20, "Collars");
  const std::string surveys = ChildOfKind(holes, 21);
  {
    web::LogCapture log;
    ASSERT_EQ(
        Import("borehole_name;x;y;z;col_length\nDH-1;1;1;1;60\n", holes, {"borehole_name", "x", "y", "z", "col_length"})
            .status,
        200);
    Json::Value body = ParseJson(R"({"onerror": 1, "delimiter": ";", "columns": [
        {"receiver": "borehole_name", "source": "hole"}, {"receiver": "pid", "source": "", "default": true},
        {"receiver": "depth", "source": "depth"}]})");
    body["fid"] = Uploaded("hole;depth\nDH-1;0\nDH-1;60\n");
    body["tid"] = surveys;
    const Reply r = Send("POST", "/file/import", body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(EngineLines(log), std::vector<std::string>());
  }
  {
    web::LogCapture log;
    EXPECT_EQ(Import("borehole_name;Nope\nDH-2;1\n", holes, {"borehole_name", "Nope"}).status, 422);
    const std::vector<std::string> lines = EngineLines(log);
    EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(Holds(lines, "WARN  === ERROR    = ",
                      "TGeoTableEditor.CheckNonExistentFields: In table \"Collars\" column \"Nope\" not found.. "
                      "E_SEQUENCE_OPERATIONS."))
        << ::testing::PrintToString(lines);
  }
  {
    SuperExec(
        "CREATE FUNCTION refuse_dh3() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF NEW.borehole_name = 'DH-3' "
        "THEN RAISE EXCEPTION 'row refused here'; END IF; RETURN NEW; END$$;"
        "CREATE TRIGGER refuse_dh3 BEFORE INSERT ON " +
        DataTable(holes) + " FOR EACH ROW EXECUTE FUNCTION refuse_dh3()");
    web::LogCapture log;
    EXPECT_EQ(
        Import("borehole_name;x;y;z;col_length\nDH-3;3;3;3;30\n", holes, {"borehole_name", "x", "y", "z", "col_length"})
            .status,
        500);
    const std::vector<std::string> lines = EngineLines(log);
    EXPECT_TRUE(Holds(lines, "ERROR === EXCEPT   = ", "row refused here")) << ::testing::PrintToString(lines);
  }
}

// A formula refresh the database refuses: the reply says it failed, and the log holds the
// database's reason.
TEST_F(EngineLog, ARefreshSaysWhyItFailed) {
  StartAtRunLogLevel();
  const std::string tid = NewTable(NewProject("Refresh in the server log"), 11, "Assays");
  NewColumn(tid, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
  const std::string column = NewColumn(tid, R"j({"newname": "Ratio", "colname": "ratio", "typedata": 1,
      "typecolumn": 111, "formula": "au / (au - au)"})j");
  Exec("INSERT INTO " + DataTable(tid) + " (au) VALUES (1), (2)");
  web::LogCapture log;
  const Reply r = Send("PUT", "/table/" + tid + "/column/" + column + "/refresh");
  EXPECT_EQ(r.status, 422) << r.body;
  const std::vector<std::string> lines = EngineLines(log);
  EXPECT_TRUE(Holds(lines, "ERROR === EXCEPT   = ", "division by zero")) << ::testing::PrintToString(lines);
}

// A login the database refuses: the client is told only that it was refused, and the log
// holds the driver's reason beside the engine's line, never the password sent.
TEST_F(EngineLog, ARefusedLoginSaysWhyAndNeverThePassword) {
  StartAtRunLogLevel();
  const std::string password = "Wr0ng-" + std::to_string(::getpid());
  Json::Value wrong = GoodCredentials();
  wrong["passwd"] = password;
  Json::Value closed = GoodCredentials();
  closed["server"] = "127.0.0.1:1";  // nobody listens there
  const struct {
    const char* what;
    Json::Value credentials;
    std::string reason;
  } cases[] = {{"wrong password", wrong, "password authentication failed for user"},
               {"nobody listens", closed, "Connection refused"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    web::LogCapture log;
    Client login = NewClient();
    login.authorization = NewSessionId();
    const Reply r = login.Login(c.credentials);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(r.body.find(c.reason), std::string::npos) << r.body;
    const std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(Holds(EngineLines(log), "ERROR === EXCEPT   = ",
                      "TPostgreSQL.ConnectDB. Unable to connect to database " + c.credentials["server"].asString()))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(Holds(EngineLines(log), "ERROR === EXCEPT   = ", c.reason)) << ::testing::PrintToString(lines);
    for (const std::string& line : lines) EXPECT_EQ(line.find(password), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace lodegate::test
