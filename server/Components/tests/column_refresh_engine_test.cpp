// Computed columns refreshed through the table and project routes on the real engine: the
// data read back after each refresh and compared with what SQL computes on the same rows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <web/log.h>

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine_routes.h"
#include "lode/test/pg.h"

namespace lodegate::test {
namespace {

class ColumnRefreshEngine : public EngineRouteTest {
 protected:
  // An expression over every row of the table's data, as text in row order ("<null>" for NULL).
  static std::string Values(const std::string& tid, const std::string& expression) {
    return Scalar("SELECT string_agg(coalesce((" + expression + ")::text, '<null>'), ' ' ORDER BY id) FROM " +
                  DataTable(tid));
  }
  Reply Refresh(const std::string& path) { return Send("PUT", path + "/refresh"); }

  // A borehole table with its inclinometry and samples; the samples carry the grade "au".
  struct Holes {
    std::string holes, inclin, samples;
  };
  Holes NewHoles(const std::string& pid, const std::string& name) {
    Holes h{NewTable(pid, 20, name), "", ""};
    h.inclin = ChildOfKind(h.holes, 21);
    h.samples = ChildOfKind(h.holes, 22);
    NewColumn(h.samples, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
    return h;
  }
  // Vertical boreholes 1..count, each with one inclinometry station at the collar.
  static void Boreholes(const Holes& h, int count) {
    const std::string series = " FROM generate_series(1, " + std::to_string(count) + ") n";
    Exec("INSERT INTO " + DataTable(h.holes) +
         " (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE SELECT n, 'С-' || n, n * 10, 0, 0, 100" +
         series);
    Exec("INSERT INTO " + DataTable(h.inclin) +
         " (pid, borehole_name, depth, azimuth, corner) SELECT n, 'С-' || n, 0, 0, -90" + series);
  }
  // A condition column of the sample table with the condition body sent; its path.
  std::string ConditionColumn(const Holes& h, const std::string& colname, const std::string& condition) {
    const std::string path = "/table/" + h.samples + "/column/" +
                             NewColumn(h.samples, R"({"newname": "Condition )" + colname + R"(", "colname": ")" +
                                                      colname + R"(", "typedata": 0, "typecolumn": 130})");
    const Reply written = Send("PUT", path + "/condition", condition);
    EXPECT_EQ(written.status, 204) << written.body;
    return path;
  }
  // A table of the project with rows "au" 1 to rows and the formula column "grade" (au * 2).
  struct Graded {
    std::string tid, refresh;  // the table's ID, the path of the column's refresh
  };
  Graded GradedTable(const std::string& pid, int rows) {
    const std::string tid = NewTable(pid, 11, "Assays");
    NewColumn(tid, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
    const std::string refresh = "/table/" + tid + "/column/" +
                                NewColumn(tid, R"({"newname": "Grade", "colname": "grade", "typedata": 1,
                                                   "typecolumn": 111, "formula": "au * 2"})") +
                                "/refresh";
    Exec("INSERT INTO " + DataTable(tid) + " (au) SELECT n FROM generate_series(1, " + std::to_string(rows) + ") n");
    return {tid, refresh};
  }
  // Makes the engine's sessions wait in each row's update of the table for the advisory lock
  // key as long as another session holds it; the test's own updates pass.
  static void GateEngineUpdates(const std::string& tid, int key) {
    const std::string gate = "engine_gate_" + std::to_string(key);
    Exec("CREATE OR REPLACE FUNCTION " + gate +
         "() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF current_setting('application_name') = 'lodebase' THEN "
         "PERFORM pg_advisory_xact_lock_shared(" +
         std::to_string(key) + "); END IF; RETURN NEW; END$$");
    Exec("CREATE TRIGGER " + gate + " BEFORE UPDATE ON " + DataTable(tid) + " FOR EACH ROW EXECUTE FUNCTION " + gate +
         "()");
  }
  // How many engine sessions wait for a lock of the kind ("advisory", "relation") in a
  // statement like the pattern.
  static int EngineSessionsWaiting(const std::string& lock, const std::string& statement) {
    return std::stoi(
        Scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND application_name = "
               "'lodebase' AND wait_event_type = 'Lock' AND wait_event = " +
               Literal(lock) + " AND query LIKE " + Literal(statement)));
  }
  // "code:len:grade:metergrade" of every sample, in row order; "-" for NULL.
  static std::string Results(const std::string& tid, const std::string& column) {
    auto number = [&](const std::string& suffix) {
      return "coalesce(" + column + suffix + "::numeric(12, 2)::text, '-')";
    };
    return Values(tid, "coalesce(" + column + "::text, '-') || ':' || " + number("_len") + " || ':' || " +
                           number("_grade") + " || ':' || " + number("_metergrade"));
  }
};

constexpr char kRules[] =
    R"({"colname": "au", "typmest": 6, "params": {"calc_type": 1, "cutoff": 1, "maxwaste": 1.5, "minore": 0}})";
constexpr char kPlugin[] =
    R"({"colname": "au", "typmest": 0, "params": {"maxm": 1.5, "minb": 1, "minm": 0, "minz": 0}})";

constexpr char kSequence[] = "422 Kernel E_SEQUENCE_OPERATIONS";

TEST_F(ColumnRefreshEngine, FormulaAndListColumnsHoldWhatTheirSqlComputes) {
  StartServer();
  const std::string tid = NewTable(NewProject("Formulas"), 11, "Assays");
  NewColumn(tid, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
  NewColumn(tid, R"({"newname": "Cu", "colname": "cu", "typedata": 1, "typecolumn": 101})");
  auto columnPath = [&](const std::string& body) { return "/table/" + tid + "/column/" + NewColumn(tid, body); };
  const std::string grade = columnPath(
      R"({"newname": "Grade", "colname": "grade", "typedata": 1, "typecolumn": 111, "formula": "au * cu + 1"})");
  const std::string classes = columnPath(R"({"newname": "Class", "colname": "cls", "typedata": 0, "typecolumn": 121})");
  for (const char* item :
       {R"({"num": 10, "name": "Rich", "formula": "au >= 3"})", R"({"num": 20, "name": "Ore", "formula": "au >= 1"})",
        R"({"num": 30, "name": "Negative copper", "formula": "cu < 0"})"})
    ASSERT_EQ(Send("POST", classes + "/newitem", item).status, 201) << item;
  Exec("INSERT INTO " + DataTable(tid) + " (au, cu) VALUES (1.5, 2), (NULL, 3), (4, -0.5), (0.5, -1), (2.25, 10)");

  const struct {
    const char* what;
    std::string path, column;
    std::string change;  // PUT on the column before the refresh
    int status;
    std::string message;  // of a refusal
    std::string expression;  // what the column holds afterwards; empty: what it held before
  } cases[] = {
      {"formula", grade, "grade", "", 204, "", "au * cu + 1"},
      {"changed formula", grade, "grade", R"({"formula": "coalesce(au, 0) - cu / 4"})", 204, "",
       "coalesce(au, 0) - cu / 4"},
      {"unknown column", grade, "grade", R"({"formula": "nickel * 2"})", 422,
       "TGeoColFormula.RefreshColFormula. Calcaluation error or wrong formula: nickel * 2. E_SEQUENCE_OPERATIONS", ""},
      {"error while updating", grade, "grade", R"j({"formula": "au / (cu - 2)"})j", 422,
       "TGeoColFormula.RefreshColFormula. Calcaluation error or wrong formula: au / (cu - 2). E_SEQUENCE_OPERATIONS",
       ""},
      {"first matching item", classes, "cls", "", 204, "",
       "CASE WHEN au >= 3 THEN 10 WHEN au >= 1 THEN 20 WHEN cu < 0 THEN 30 END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A refresh must write every row; a refusal must leave what the last refresh wrote.
    if (c.status == 204) Exec("UPDATE " + DataTable(tid) + " SET " + c.column + " = -1");
    const std::string before = Values(tid, c.column);
    if (!c.change.empty()) {
      ASSERT_EQ(Send("PUT", c.path, c.change).status, 204);
    }
    const Reply reply = Refresh(c.path);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 204) {
      EXPECT_EQ(reply.body, "");
    } else {
      EXPECT_EQ(reply.json["status"].asString(), kSequence) << reply.body;
      EXPECT_EQ(reply.json["message"].asString(), c.message);
    }
    const std::string expected = c.expression.empty() ? before : Values(tid, c.expression);
    EXPECT_NE(expected, Values(tid, "-1")) << "the case does not tell a refresh from none";
    EXPECT_NE(expected, Values(tid, "NULL")) << "the case does not tell a refresh from clearing";
    EXPECT_EQ(Values(tid, c.column), expected);
  }
}

// A project column has no data of its own: its refresh is refused and changes nothing; the
// copy in a table refreshes through the table route with the formula the project gave it.
TEST_F(ColumnRefreshEngine, ProjectFormulaColumnIsRefusedItsCopyRefreshes) {
  StartServer();
  const std::string pid = NewProject("Project formulas");
  const std::string tid = NewTable(pid, 11, "Assays");
  NewColumn(tid, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
  NewColumn(tid, R"({"newname": "Cu", "colname": "cu", "typedata": 1, "typecolumn": 101})");
  Exec("INSERT INTO " + DataTable(tid) + " (au, cu) VALUES (1.5, 2), (NULL, 3), (4, -0.5)");
  const std::string pcid = CreatedId(Send("POST", "/project/" + pid + "/newcolumn",
                                          R"({"newname": "Sum", "colname": "total", "typedata": 1, "typecolumn": 111,
                                              "autoadd": false, "tables": [")" +
                                              tid + R"("]})"));
  const std::string project = "/project/" + pid + "/column/" + pcid;
  ASSERT_EQ(Send("PUT", project, R"({"formula": "au + cu"})").status, 204);
  const std::string copy = Scalar("SELECT gc_id FROM geocolumns WHERE gc_pid = " + Literal(pcid));

  const std::string catalogue = CatalogueWithout("");
  const Reply refused = Refresh(project);
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(refused.json["status"].asString(), kSequence) << refused.body;
  EXPECT_EQ(refused.json["message"].asString(),
            "TGeoColFormula.RefreshColFormula. Calcaluation error or wrong formula: au + cu. E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(Values(tid, "total"), "<null> <null> <null>");
  EXPECT_EQ(CatalogueWithout(""), catalogue);

  const Reply copied = Refresh("/table/" + tid + "/column/" + copy);
  EXPECT_EQ(copied.status, 204) << copied.body;
  EXPECT_EQ(Values(tid, "total"), Values(tid, "au + cu"));
  EXPECT_EQ(Values(tid, "total"), "3.5 <null> 3.5");
}

// Vertical boreholes (the project's inclinometry angle is measured from the horizontal, -90
// is straight down) through a flat body (dip 0): the true thickness is the sample length.
TEST_F(ColumnRefreshEngine, TrueThicknessOfAVerticalHoleThroughAFlatBody) {
  StartServer();
  const Holes h = NewHoles(NewProject("Thickness"), "Holes");
  const std::string& samples = h.samples;
  const std::string path =
      "/table/" + samples + "/column/" +
      NewColumn(samples, R"({"newname": "True thickness", "colname": "tp", "typedata": 1, "typecolumn": 131})");
  for (const char* column : {"rtangle", "rtazimuth", "rtplacement"}) EXPECT_EQ(PhysicalColumns(samples, column), "1");
  Boreholes(h, 2);
  Exec("INSERT INTO " + DataTable(samples) +
       " (pid, borehole_name, sample_number, col_from, col_before, col_length, rtangle, rtazimuth, rtplacement) "
       "VALUES (1, 'С-1', '1', 0, 10, 10, 0, 30, 0), (1, 'С-1', '2', 10, 12.5, 2.5, 0, 30, 0), "
       "(1, 'С-1', '3', 12.5, 13, NULL, 0, 30, 0), (2, 'С-2', '1', 3, 7.25, 4.25, 0, 310, 0)");

  Exec("UPDATE " + DataTable(samples) + " SET tp = -1");
  const Reply written = Refresh(path);
  EXPECT_EQ(written.status, 204) << written.body;
  EXPECT_EQ(written.body, "");
  EXPECT_EQ(Values(samples, "tp"), Values(samples, "col_length"));
  EXPECT_EQ(Values(samples, "tp"), "10 2.5 <null> 4.25");

  // Without a dip direction every borehole is skipped: nothing to update, answered 204 on
  // the table route, and the column is left cleared.
  Exec("UPDATE " + DataTable(samples) + " SET rtazimuth = NULL");
  const Reply nothing = Refresh(path);
  EXPECT_EQ(nothing.status, 204) << nothing.body;
  EXPECT_EQ(nothing.body, "");
  EXPECT_EQ(Values(samples, "tp"), "<null> <null> <null> <null>");
}

// One borehole of five one-metre samples, ore, thin waste, ore, then two waste: both
// calculations join the first three into one interval (3 m at 2.5) and leave the last two
// outside (2 m at 0.15). The rules flag every sample of the interval 1; the plug-in codes
// the included waste 3. Interval values stand on the interval's last sample only.
TEST_F(ColumnRefreshEngine, ConditionColumnsWriteTheirResultColumns) {
  StartServer();
  const std::string pid = NewProject("Condition refresh");
  const Holes h = NewHoles(pid, "Holes");
  Boreholes(h, 1);
  Exec("INSERT INTO " + DataTable(h.samples) +
       " (pid, borehole_name, sample_number, col_from, col_before, col_length, au) VALUES (1, 'С-1', '1', 0, 1, 1, 4), "
       "(1, 'С-1', '2', 1, 2, 1, 0.5), (1, 'С-1', '3', 2, 3, 1, 3), (1, 'С-1', '4', 3, 4, 1, 0.2), "
       "(1, 'С-1', '5', 4, 5, 1, 0.1)");
  const struct {
    const char* what;
    std::string colname, condition, results;
  } cases[] = {
      {"rule-based", "kr", kRules, "1:-:-:- 1:-:-:- 1:3.00:2.50:7.50 0:-:-:- 0:2.00:0.15:0.30"},
      {"plug-in", "kp", kPlugin, "1:-:-:- 3:-:-:- 1:3.00:2.50:7.50 0:-:-:- 0:2.00:0.15:0.30"},
  };
  std::string rules;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = ConditionColumn(h, c.colname, c.condition);
    if (rules.empty()) rules = path;
    const Reply refreshed = Refresh(path);
    EXPECT_EQ(refreshed.status, 204) << refreshed.body;
    EXPECT_EQ(refreshed.body, "");
    EXPECT_EQ(Scalar("SELECT string_agg(gc_column || ' ' || gc_name || ' ' || gc_typedate, ', ' ORDER BY gc_column) "
                     "FROM geocolumns WHERE gc_tableid = " +
                     Literal(h.samples) + " AND gc_column LIKE " + Literal(c.colname + "\\_%")),
              c.colname + "_grade Condition " + c.colname + ":С 1, " + c.colname + "_len Condition " + c.colname +
                  ":Д 1, " + c.colname + "_metergrade Condition " + c.colname + ":МП 1");
    EXPECT_EQ(Results(h.samples, c.colname), c.results);
  }

  // A grade column named by a text that would end a SQL literal or statement: refused by
  // name, and nothing changes.
  const std::string cid = rules.substr(rules.rfind('/') + 1);
  for (const std::string& text : kHostileTexts) {
    SCOPED_TRACE(text);
    Json::Value condition = ParseJson(kRules);
    condition["colname"] = text;
    ASSERT_EQ(Send("PUT", rules + "/condition", condition).status, 204);
    const std::string catalogue = CatalogueWithout(cid), grades = Values(h.samples, "au");
    const Reply refreshed = Refresh(rules);
    EXPECT_EQ(refreshed.status, 422) << refreshed.body;
    EXPECT_EQ(refreshed.json["status"].asString(), "422 Kernel S_FALSE");
    EXPECT_EQ(refreshed.json["message"].asString(),
              "CalcCiBhWrSample: grade column " + text + " missing or not of type double. S_FALSE");
    EXPECT_EQ(CatalogueWithout(cid), catalogue);
    EXPECT_EQ(Values(h.samples, "au"), grades);
    for (const auto& c : cases) EXPECT_EQ(Results(h.samples, c.colname), c.results);
  }

  // A project condition column has no rows to calculate on: refused, nothing made.
  const std::string pcid =
      CreatedId(Send("POST", "/project/" + pid + "/newcolumn",
                     R"({"newname": "Project condition", "colname": "pk", "typedata": 0, "typecolumn": 130,
                         "autoadd": false, "tables": [")" +
                         h.samples + R"("]})"));
  const std::string project = "/project/" + pid + "/column/" + pcid;
  ASSERT_EQ(Send("PUT", project + "/condition", kRules).status, 204);
  const std::string catalogue = CatalogueWithout("");
  const Reply refused = Refresh(project);
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(refused.json["status"].asString(), "422 Kernel S_FALSE");
  EXPECT_EQ(refused.json["message"].asString(), "TGeoColCondition.RefreshColFormula: no table. S_FALSE");
  EXPECT_EQ(CatalogueWithout(""), catalogue);
}

// Two logins refresh a condition column each at once, on two borehole tables: each column
// ends as it does when the two refreshes run one after the other.
TEST_F(ColumnRefreshEngine, ConcurrentConditionRefreshesGiveTheSequentialResults) {
  StartServer();
  const std::string pid = NewProject("Concurrent conditions");
  std::vector<Holes> tables = {NewHoles(pid, "East"), NewHoles(pid, "West")};
  for (size_t t = 0; t < tables.size(); ++t) {
    Boreholes(tables[t], 40);
    Exec("INSERT INTO " + DataTable(tables[t].samples) +
         " (pid, borehole_name, sample_number, col_from, col_before, col_length, au) SELECT n, 'С-' || n, s::text, "
         "s - 1, s, 1, ((n * 31 + s * 17 + " +
         std::to_string(t * 5) + ") % 23) / 10.0 FROM generate_series(1, 40) n, generate_series(1, 12) s");
  }
  struct Column {
    const Holes* table;
    std::string name, path;
  };
  std::vector<Column> columns;
  for (const Holes& h : tables)
    for (const auto& [name, condition] : {std::pair{"kr", kRules}, std::pair{"kp", kPlugin}})
      columns.push_back({&h, name, ConditionColumn(h, name, condition)});
  Client other = LoggedInClient();

  // One after the other: the results every run must give.
  std::vector<std::string> expected;
  for (const Column& c : columns) {
    ASSERT_EQ(Refresh(c.path).status, 204);
    expected.push_back(Results(c.table->samples, c.name));
    // Ore and waste, and interval values, so that a lost or mixed-up write shows.
    EXPECT_EQ(Scalar("SELECT count(*) FILTER (WHERE " + c.name + " = 1) > 0 AND count(*) FILTER (WHERE " + c.name +
                     " = 0) > 0 AND count(" + c.name + "_len) > 0 FROM " + DataTable(c.table->samples)),
              "t")
        << c.path;
  }
  // East and West columns in pairs: rules with rules, plug-in with plug-in, rules with plug-in.
  const std::pair<size_t, size_t> pairs[] = {{0, 2}, {1, 3}, {0, 3}};
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(columns[a].path + " with " + columns[b].path);
    for (size_t i : {a, b}) {
      const std::string& n = columns[i].name;
      Exec("UPDATE " + DataTable(columns[i].table->samples) + " SET " + n + " = NULL, " + n + "_len = NULL, " + n +
           "_grade = NULL, " + n + "_metergrade = NULL");
    }
    auto first = std::async(std::launch::async, [&] { return client->Send("PUT", columns[a].path + "/refresh"); });
    auto second = std::async(std::launch::async, [&] { return other.Send("PUT", columns[b].path + "/refresh"); });
    EXPECT_EQ(first.get().status, 204);
    EXPECT_EQ(second.get().status, 204);
    for (size_t i : {a, b}) EXPECT_EQ(Results(columns[i].table->samples, columns[i].name), expected[i]) << i;
  }
}

// Twenty logins refresh one formula column at once: every refresh answers 204 and the
// column holds what one refresh gives.
TEST_F(ColumnRefreshEngine, ParallelRefreshesOfOneColumnFromManyLoginsAllSucceed) {
  StartServer();
  const std::string tid = NewTable(NewProject("Parallel refreshes"), 11, "Assays");
  NewColumn(tid, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
  const std::string path = "/table/" + tid + "/column/" +
                           NewColumn(tid, R"({"newname": "Grade", "colname": "grade", "typedata": 1, "typecolumn": 111,
                         "formula": "au * 2 + 1"})");
  Exec("INSERT INTO " + DataTable(tid) + " (au) SELECT (n * 37 % 101) / 10.0 FROM generate_series(1, 3000) n");
  ASSERT_EQ(Refresh(path).status, 204);
  const std::string expected = Values(tid, "grade");
  ASSERT_EQ(expected, Values(tid, "au * 2 + 1"));
  Exec("UPDATE " + DataTable(tid) + " SET grade = -1");

  constexpr int kLogins = 20;
  std::vector<Client> logins;
  for (int i = 0; i < kLogins; ++i) logins.push_back(LoggedInClient());
  std::vector<Reply> replies(kLogins);
  std::latch start(kLogins);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLogins; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      replies[i] = logins[i].Send("PUT", path + "/refresh");
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kLogins; ++i) EXPECT_EQ(replies[i].status, 204) << i << ": " << replies[i].body;
  EXPECT_EQ(Values(tid, "grade"), expected);
}

// A refresh past the configured statement timeout (each row costs the database a while) is
// cancelled: answered as a failed refresh, with the reason in the message and the log, and
// the column keeps its values.
TEST_F(ColumnRefreshEngine, ARefreshPastTheConfiguredTimeoutIsCancelledAndSaysWhy) {
  Json::Value overrides(Json::objectValue);
  overrides["custom_config"]["refresh_timeout"] = 1;
  Start(overrides);
  client = LoggedInClient();
  const std::string tid = NewTable(NewProject("Slow formula"), 11, "Assays");
  NewColumn(tid, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
  const std::string path = "/table/" + tid + "/column/" +
                           NewColumn(tid, R"j({"newname": "Grade", "colname": "grade", "typedata": 1, "typecolumn": 111,
                         "formula": "length(lpad(au::text, 20000000))"})j");
  Exec("INSERT INTO " + DataTable(tid) + " (au, grade) SELECT n, -1 FROM generate_series(1, 200) n");
  const std::string before = Values(tid, "grade");

  web::LogCapture log;
  const Reply reply = Refresh(path);
  EXPECT_EQ(reply.status, 422) << reply.body;
  EXPECT_EQ(reply.json["status"].asString(), kSequence) << reply.body;
  const std::string message =
      "TGeoColFormula.RefreshColFormula: the refresh ran past its statement timeout of 1 s and was cancelled and "
      "rolled back. E_SEQUENCE_OPERATIONS";
  EXPECT_EQ(reply.json["message"].asString(), message);
  EXPECT_TRUE(log.contains(message));
  EXPECT_EQ(Values(tid, "grade"), before);
}

// A column added to, or deleted from, a table while a refresh of the table writes (held at
// a gate the test opens): page reads of the table answer at once while the change waits for
// the table; the change answers 409 with the server's own text once its wait is over and
// goes through after the refresh, or goes through at once when the refresh ends within its
// wait. A project column with a copy in the table meets the same.
TEST_F(ColumnRefreshEngine, AColumnChangeBehindARunningRefreshIsBusyAndReadsGoOn) {
  StartServer();
  const std::string pid = NewProject("Busy table");
  const Graded graded = GradedTable(pid, 200);
  const std::string &tid = graded.tid, &refresh = graded.refresh;
  constexpr int kGate = 535353;
  GateEngineUpdates(tid, kGate);
  // Polls for up to 60 s for an engine session waiting for a lock of the kind, in a statement
  // that begins with the text.
  auto waiting = [](const std::string& lock, const std::string& statement) {
    return Eventually([&] { return EngineSessionsWaiting(lock, statement + "%") != 0; }, std::chrono::seconds(60));
  };
  Client refresher = LoggedInClient(), changer = LoggedInClient(), reader = LoggedInClient();
  const std::string page = "/table/" + tid + "/data/byarrayobj?perpage=50&page=2";
  auto add = [&](const std::string& colname) {
    return changer.Send(
        "POST", "/table/" + tid + "/newcolumn",
        R"({"newname": ")" + colname + R"(", "colname": ")" + colname + R"(", "typedata": 1, "typecolumn": 101})");
  };
  std::string cid;  // the column the first add made, which the delete takes

  const struct {
    const char* what;
    std::function<Reply()> change;
    bool refreshEndsFirst;  // the gate opens while the change waits
    int status;  // of the change behind the refresh
    int after;  // of the same change once the refresh has ended; 0: not sent again
  } cases[] = {
      {"add", [&] { return add("cu"); }, false, 409, 201},
      {"delete", [&] { return changer.Send("DELETE", "/table/" + tid + "/column/" + cid); }, false, 409, 204},
      {"add while the refresh ends", [&] { return add("zn"); }, true, 201, 0},
      {"project column with a copy in the table",
       [&] {
         return changer.Send("POST", "/project/" + pid + "/newcolumn",
                             R"({"newname": "Ag", "colname": "ag", "typedata": 1, "typecolumn": 101,
                                 "autoadd": false, "tables": [")" +
                                 tid + R"("]})");
       },
       false, 409, 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = reader.Send("GET", page).body;
    PGconn* gate = PQconnectdb(lode::test::ConnInfo(Database()).c_str());
    ASSERT_EQ(PQstatus(gate), CONNECTION_OK) << PQerrorMessage(gate);
    PQclear(PQexec(gate, ("SELECT pg_advisory_lock(" + std::to_string(kGate) + ")").c_str()));
    auto refreshed = std::async(std::launch::async, [&] { return refresher.Send("PUT", refresh); });
    const bool refreshWaits = waiting("advisory", "UPDATE");
    auto changed = std::async(std::launch::async, c.change);
    const bool changeWaits = refreshWaits && waiting("relation", "ALTER TABLE");
    // The refresh that ends first does so at once, whatever the reads below take on a
    // loaded machine, well within the change's wait.
    if (c.refreshEndsFirst) PQfinish(gate);
    // Reads while the change waits for the table: each answers well within the change's wait.
    std::vector<double> seconds;
    for (int i = 0; i < 5 && changeWaits && !c.refreshEndsFirst; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const Reply read = reader.Send("GET", page);
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      EXPECT_EQ(read.status, 200) << read.body;
      EXPECT_EQ(read.body, before);
    }
    const Reply change = changed.get();
    if (!c.refreshEndsFirst) PQfinish(gate);  // the refresh goes on
    const Reply done = refreshed.get();
    ASSERT_TRUE(refreshWaits);
    ASSERT_TRUE(changeWaits);
    for (const double s : seconds) EXPECT_LT(s, 2.0);
    EXPECT_EQ(change.status, c.status) << change.body;
    if (c.status == 409) {
      EXPECT_EQ(change.json["status"].asString(), "409") << change.body;
      EXPECT_EQ(change.json["message"].asString(),
                "The table is busy: a refresh or another change of its data is running. Try again when it has "
                "finished.");
    }
    EXPECT_EQ(done.status, 204) << done.body;
    EXPECT_EQ(Values(tid, "grade"), Values(tid, "au * 2"));

    if (c.after != 0) {
      const Reply after = c.change();
      EXPECT_EQ(after.status, c.after) << after.body;
      if (after.status == 201 && cid.empty()) cid = CreatedId(after);
    }
    Exec("UPDATE " + DataTable(tid) + " SET grade = NULL");
  }
  EXPECT_EQ(PhysicalColumns(tid, "cu"), "0");
  EXPECT_EQ(PhysicalColumns(tid, "zn"), "1");
  EXPECT_EQ(PhysicalColumns(tid, "ag"), "1");
}

// A column's refreshes take turns in the order they came across server processes on one
// database: while two sessions of this server refresh a column back to back (each sending
// its next refresh while the other's runs, so that the column is never free for long), a
// refresh sent to a second Lodegate process runs right after the refresh running as it came,
// not after all those sent meanwhile. A refresh of the second server whose client leaves
// while it waits for the column leaves nothing behind: once the refreshes have ended, no
// session holds the column's lock or a transaction.
TEST_F(ColumnRefreshEngine, AColumnsRefreshesTakeTurnsAcrossServers) {
  Json::Value overrides(Json::objectValue);
  overrides["app"]["long_running_threads"] = 4;
  overrides["custom_config"]["refresh_timeout"] = 120;
  Start(overrides);
  client = LoggedInClient();
  const Graded graded = GradedTable(NewProject("Two servers"), 10);
  const std::string &tid = graded.tid, &path = graded.refresh;
  // Each refresh of the engine's sessions takes a second in its update.
  constexpr auto kRefresh = std::chrono::seconds(1);
  Exec(
      "CREATE OR REPLACE FUNCTION slow_refresh() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF "
      "current_setting('application_name') = 'lodebase' THEN PERFORM pg_sleep(1); END IF; RETURN NULL; END$$");
  Exec("CREATE TRIGGER slow_refresh BEFORE UPDATE ON " + DataTable(tid) +
       " FOR EACH STATEMENT EXECUTE FUNCTION slow_refresh()");
  const ServerProcess other(dir() / "other", RealEnginePath(), Merged(TestConfig(dir() / "other"), overrides));
  auto otherLogin = [&] {
    Client c = other.NewClient();
    c.authorization = NewSessionId();
    EXPECT_EQ(c.Login(GoodCredentials()).status, 200) << other.Output();
    return c;
  };
  Client single = otherLogin(), leaving = otherLogin();
  // The refreshes' sessions that wait for the column's lock, and those that hold it or a
  // transaction.
  auto waitingForTheColumn = [] { return EngineSessionsWaiting("advisory", "%pg_advisory_lock(%"); };
  auto leftBehind = [] {
    return Scalar(
               "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND classid = " + std::to_string(0x4C4F4445) +
               " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())") +
           " " +
           Scalar(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND application_name = "
               "'lodebase' AND state LIKE 'idle in transaction%'");
  };

  std::atomic<bool> stop{false};
  std::atomic<int> done{0}, failed{0};
  std::vector<std::thread> looping;
  for (int session = 0; session < 2; ++session)
    looping.emplace_back([&, c = LoggedInClient()]() mutable {
      for (int i = 0; i < 20 && !stop; ++i) {
        failed += c.Send("PUT", path).status != 204;
        ++done;
      }
    });
  EXPECT_TRUE(Eventually([&] { return done >= 2; }, std::chrono::seconds(60)));
  const auto start = std::chrono::steady_clock::now();
  const Reply r = single.Send("PUT", path);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 204) << r.body;
  // The refresh running as it came, then its own, with room for a loaded machine: one
  // overtaken by later ones waits for many of the 40 the two sessions send.
  EXPECT_LT(waited, 2 * kRefresh + std::chrono::seconds(3))
      << "the refresh of the other server was overtaken by later ones: it waited "
      << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";

  // A refresh of the other server whose client leaves while it waits in the database.
  const int left = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(other.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(left, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request = "PUT " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + leaving.authorization +
                              "\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(::send(left, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  EXPECT_TRUE(Eventually([&] { return waitingForTheColumn() >= 1; }, std::chrono::seconds(30)))
      << "no refresh waited for the column in the database";
  ::close(left);
  stop = true;
  for (std::thread& t : looping) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(Eventually([&] { return leftBehind() == "0 0"; }, std::chrono::seconds(60))) << leftBehind();
  EXPECT_EQ(Values(tid, "grade"), Values(tid, "au * 2"));
}

// A stop (SIGTERM) of a server process whose refresh waits in the database, without a
// refresh_timeout, for what another session holds, however long that is: for the column's
// lock, held by this server's refresh of the column, which waits for a gate the test holds;
// or it is the refresh that holds the column and waits at the gate itself. The process ends
// at once and cleanly; the refresh is answered 503 as cancelled; the database no longer
// waits for it, and nothing of it was written; the refresh of this server goes on.
TEST_F(ColumnRefreshEngine, AStopEndsTheRefreshesThatWaitInTheDatabase) {
  Json::Value overrides(Json::objectValue);
  overrides["custom_config"]["refresh_timeout"] = 0;
  Start(overrides);
  client = LoggedInClient();
  const Graded graded = GradedTable(NewProject("Stopping server"), 10);
  const std::string &tid = graded.tid, &path = graded.refresh;
  constexpr int kGate = 717171;
  GateEngineUpdates(tid, kGate);
  // How many engine sessions wait in a statement that begins with the text: the gate's in the
  // refresh's write, the column's in its wait for the column.
  auto waiting = [](const std::string& statement) { return EngineSessionsWaiting("advisory", statement + "%"); };
  const std::string gateWait = "UPDATE", columnWait = "SELECT pg_advisory_lock(";

  const struct {
    const char* what;
    bool thisServerHoldsTheColumn;
  } cases[] = {{"waiting for the column", true}, {"holding the column, waiting at the gate", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Exec("UPDATE " + DataTable(tid) + " SET grade = NULL");
    std::optional<std::future<Reply>> held;  // waited for once the gate has gone, whatever fails
    struct Gate {
      PGconn* conn;
      ~Gate() { Open(); }
      void Open() { PQfinish(std::exchange(conn, nullptr)); }
    } gate{PQconnectdb(lode::test::ConnInfo(Database()).c_str())};
    ASSERT_EQ(PQstatus(gate.conn), CONNECTION_OK) << PQerrorMessage(gate.conn);
    PQclear(PQexec(gate.conn, ("SELECT pg_advisory_lock(" + std::to_string(kGate) + ")").c_str()));
    if (c.thisServerHoldsTheColumn) {
      held = std::async(std::launch::async, [&] { return Send("PUT", path); });
      ASSERT_TRUE(Eventually([&] { return waiting(gateWait) == 1; }, std::chrono::seconds(30)));
    }
    const std::filesystem::path folder = dir() / (c.thisServerHoldsTheColumn ? "waiting" : "holding");
    ServerProcess other(folder, RealEnginePath(), Merged(TestConfig(folder), overrides));
    Client stopped = other.NewClient();
    stopped.authorization = NewSessionId();
    ASSERT_EQ(stopped.Login(GoodCredentials()).status, 200) << other.Output();
    auto refreshed = std::async(std::launch::async, [&] { return stopped.Send("PUT", path); });
    const std::string where = c.thisServerHoldsTheColumn ? columnWait : gateWait;
    ASSERT_TRUE(Eventually([&] { return waiting(where) == 1; }, std::chrono::seconds(30))) << other.Output();

    // The stop of a server with nothing under way takes well under a second; the bound leaves
    // room for a loaded machine under the sanitizer.
    const auto status = other.Terminate(std::chrono::seconds(10));
    EXPECT_TRUE(status) << "still running 10 s after SIGTERM\n" << other.Output();
    if (status) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << other.Output();
    }
    const Reply r = refreshed.get();
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.json["status"].asString(), "503") << r.body;
    EXPECT_EQ(r.json["message"].asString(),
              "The server is stopping: the refresh was cancelled, and nothing of it was written. Refresh the column "
              "again once the server is back.");
    EXPECT_TRUE(Eventually([&] { return waiting(where) == 0; })) << "the database still waits for the refresh";
    EXPECT_EQ(waiting(gateWait), c.thisServerHoldsTheColumn ? 1 : 0);

    gate.Open();
    if (held) {
      const Reply done = held->get();
      EXPECT_EQ(done.status, 204) << done.body;
      EXPECT_EQ(Values(tid, "grade"), Values(tid, "au * 2"));
    } else {
      EXPECT_EQ(Values(tid, "grade"), Values(tid, "NULL"));
    }
  }
}

}  // namespace
}  // namespace lodegate::test
