// The read routes of projects, tables and columns on the real engine: their replies, byte
// for byte, against a set recorded on a catalogue with every table kind, project columns
// with copies, list items, conditions, parameters and a technical-project binding; and the
// number of statements each read sends, which must not grow with what it lists.
//
// LODE_RECORD_REPLIES=<file> writes the reply set to the file instead of comparing.
#include <gtest/gtest.h>
#include <json/json.h>
#include <lode/test/pg.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine_routes.h"

namespace lodegate::test {
namespace {

// Statements sent to a database by the test login, from pg_stat_statements (the test
// cluster preloads it). The count itself runs as the superuser in "postgres".
long StatementsSoFar(const std::string& database) {
  const std::string super = lode::test::SuperConnInfo("postgres");
  lode::test::Exec(super, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  const auto rows = lode::test::Query(
      super,
      "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database "
      "WHERE datname = " +
          Literal(database) +
          ") AND userid = (SELECT oid FROM pg_roles WHERE rolname = " + Literal(lode::test::Server().user) + ")");
  return std::stol(rows.at(0).at(0).value_or("-1"));
}

// Each test on a database of its own, so that what it lists is only what it made.
class CatalogueReads : public EngineRouteTest {
 protected:
  void StartOn(const std::string& database) {
    db_ = database;
    StartServer();
    Client own = NewClient();
    own.authorization = NewSessionId();
    const Reply login = own.Login(Credentials(lode::test::Server().user, lode::test::Server().password, db_));
    ASSERT_EQ(login.status, 200) << login.body;
    client = own;
  }
  std::vector<std::vector<std::string>> RowsIn(const std::string& sql) const {
    std::vector<std::vector<std::string>> rows;
    for (const lode::test::Row& row : lode::test::Query(lode::test::ConnInfo(db_), sql)) {
      std::vector<std::string> texts;
      for (const auto& value : row) texts.push_back(value.value_or("<null>"));
      rows.push_back(std::move(texts));
    }
    return rows;
  }
  std::string ScalarIn(const std::string& sql) const {
    const auto rows = RowsIn(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }
  // The statements one request sends; fails the test unless it answers 200.
  long StatementsOf(const std::string& path) {
    const long before = StatementsSoFar(db_);
    const Reply reply = Send("GET", path);
    const long after = StatementsSoFar(db_);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    return after - before;
  }

  std::string db_;
};

// Ids and data-table names in the order they first appear, so that a reply set made on
// another day reads the same.
class IdNames {
 public:
  std::string Replace(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
      if (i + 36 <= text.size() && IsUuid(text, i)) {
        std::string key = text.substr(i, 36);
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto [it, added] = names_.emplace(key, "");
        if (added) it->second = "<id " + std::to_string(names_.size()) + ">";
        // Keep the spelling's case visible: it is part of the bytes.
        const bool lower = std::islower(static_cast<unsigned char>(text[i])) ||
                           std::string_view(text).substr(i, 36).find_first_of("abcdef") != std::string_view::npos;
        out += lower ? it->second + "l" : it->second;
        i += 36;
      } else if (const size_t n = DataTableName(text, i)) {
        // Data tables are named with a random number.
        auto [it, added] = tables_.emplace(text.substr(i, n), "");
        if (added) it->second = text.substr(i, 4) + "<table " + std::to_string(tables_.size()) + ">";
        out += it->second;
        i += n;
      } else {
        out += text[i++];
      }
    }
    return out;
  }

 private:
  static bool IsUuid(const std::string& t, size_t at) {
    for (size_t k = 0; k < 36; ++k) {
      const char c = t[at + k];
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        if (c != '-') return false;
      } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
        return false;
      }
    }
    return true;
  }
  // The length of a data table's name ("GEO_<kind>_<number>", any case) at at, or 0.
  static size_t DataTableName(const std::string& t, size_t at) {
    if (t.size() < at + 4 || (t.compare(at, 4, "GEO_") != 0 && t.compare(at, 4, "geo_") != 0)) return 0;
    size_t k = at + 4;
    const auto digits = [&] {
      const size_t from = k;
      while (k < t.size() && std::isdigit(static_cast<unsigned char>(t[k]))) ++k;
      return k > from;
    };
    if (!digits() || k >= t.size() || t[k] != '_') return 0;
    ++k;
    return digits() ? k - at : 0;
  }
  std::map<std::string, std::string> names_;
  std::map<std::string, std::string> tables_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every GET route of projects, tables and columns on a catalogue of every kind, as
// "GET <path>\n<status>\n<body>\n\n" each, ids named by first appearance.
TEST_F(CatalogueReads, RepliesAreTheRecordedBytes) {
  StartOn(lode::test::CreateDatabase());
  const std::string alpha = NewProject("Alpha");
  const std::string bound = NewProject("Bound");
  const std::string empty = NewProject("Empty");

  // Tables of every kind a project holds directly, with the children made with them and
  // a child table of a plain one.
  std::vector<std::string> tables;
  for (const auto& [group, name] : std::vector<std::pair<int, std::string>>{
           {11, "Plain"}, {13, "Book"}, {20, "Holes"}, {30, "Workings"}, {40, "Trenches"}}) {
    tables.push_back(NewTable(alpha, group, name));
  }
  const std::string plain = tables[0];
  const std::string child = NewChildTable(plain, 11, "Child");
  const std::string spots = NewChildTable(tables[2], 23, "Spots");
  tables.push_back(child);
  tables.push_back(spots);
  for (const std::vector<std::string>& row :
       RowsIn("SELECT gt_id FROM geotables WHERE gt_projectid = " + Literal(alpha) +
              " AND gt_pid IS NOT NULL ORDER BY "
              "gt_type, gt_name")) {
    if (row[0] != child && row[0] != spots) tables.push_back(row[0]);
  }

  // Columns of each kind with items and a condition; project columns copied into tables.
  NewColumn(plain, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
  NewColumn(plain, R"({"newname": "Note", "colname": "note", "typedata": 3, "typecolumn": 101})");
  NewColumn(plain, R"({"newname": "Grade", "colname": "grade", "typedata": 1, "typecolumn": 111,
                       "formula": "au * 2"})");
  const std::string rock =
      NewColumn(plain, R"({"newname": "Rock", "colname": "rock", "typedata": 0, "typecolumn": 120})");
  EXPECT_EQ(Send("POST", "/table/" + plain + "/column/" + rock + "/multiitem",
                 R"({"items": [{"num": 1, "name": "Sand", "cod": "S1"}, {"num": 2, "name": "Clay"}]})")
                .status,
            201);
  const std::string ore = NewColumn(plain, R"({"newname": "Ore", "colname": "ore", "typedata": 1, "typecolumn": 130})");
  EXPECT_EQ(Send("PUT", "/table/" + plain + "/column/" + ore + "/condition",
                 R"({"colname": "au", "typmest": 2, "params": {"maxm": 1.5, "minm": 0.5}, "formula": "au * 2"})")
                .status,
            204);
  NewColumn(child, R"({"newname": "Depth", "colname": "depth", "typedata": 1, "typecolumn": 101})");
  const std::string cu =
      CreatedId(Send("POST", "/project/" + alpha + "/newcolumn",
                     R"({"newname": "Cu", "colname": "cu", "typedata": 1, "typecolumn": 101, "autoadd": false,
                         "tables": [")" +
                         plain + R"(", ")" + child + R"("]})"));
  const std::string kind =
      CreatedId(Send("POST", "/project/" + alpha + "/newcolumn",
                     R"({"newname": "Ore kind", "colname": "orekind", "typedata": 0, "typecolumn": 120,
                         "autoadd": false, "tables": [")" +
                         plain + R"("]})"));
  EXPECT_EQ(
      Send("POST", "/project/" + alpha + "/column/" + kind + "/newitem", R"({"num": 1, "name": "Oxide", "cod": "OX"})")
          .status,
      201);

  // Parameters by hand on one project, a technical project's on another.
  EXPECT_EQ(Send("PUT", "/project/" + alpha, R"({"xmin": 1.5, "xletter": "A", "axis": true})").status, 204);
  lode::test::Exec(
      lode::test::SuperConnInfo(db_),
      "INSERT INTO projects (idproject, prname, rights, x_min, x_max, y_min, y_max, z_min, z_max, xgeo, ygeo, azimuth) "
      "VALUES (41, 'Рудник 41', 2, 10, 20, 30, 40, -50, 60, 1000, 2000, 12.5)");
  const std::string tech = "00000000-0000-0000-0000-000000000029";
  EXPECT_EQ(Send("PUT", "/project/" + bound + "/tech", R"({"idtech": ")" + tech + R"("})").status, 204);

  std::vector<std::string> paths = {"/projects", "/projects/tech", "/project/tech/" + tech};
  for (const std::string& pid : {alpha, bound, empty}) {
    paths.push_back("/project/" + pid);
    paths.push_back("/project/" + pid + "?recursion=true");
  }
  for (const std::string& tid : tables) {
    paths.push_back("/table/" + tid);
    paths.push_back("/table/" + tid + "?recursion=true");
    for (const std::vector<std::string>& row : RowsIn(
             "SELECT gc_id FROM geocolumns WHERE gc_tableid = " + Literal(tid) + " ORDER BY gc_position, gc_column")) {
      paths.push_back("/table/" + tid + "/column/" + row[0]);
    }
  }
  for (const std::string& pcid : {cu, kind}) paths.push_back("/project/" + alpha + "/column/" + pcid);
  // Refusals: an unknown id, a table where a column is expected, a column of another
  // table, a system column, a copy asked of the project.
  const std::string unknown = "00000000-0000-0000-0000-00000000002A";
  const std::string system = ScalarIn("SELECT gc_id FROM geocolumns WHERE gc_tableid = " + Literal(plain) +
                                      " AND NOT gc_isusercol ORDER BY gc_position, gc_column LIMIT 1");
  const std::string copy =
      ScalarIn("SELECT gc_id FROM geocolumns WHERE gc_pid = " + Literal(cu) + " AND gc_tableid = " + Literal(plain));
  for (const std::string& path : {"/project/" + unknown, "/table/" + unknown, "/table/" + plain + "/column/" + unknown,
                                  "/table/" + plain + "/column/" + child, "/table/" + child + "/column/" + rock,
                                  "/table/" + plain + "/column/" + system, "/project/" + alpha + "/column/" + unknown,
                                  "/project/" + alpha + "/column/" + plain, "/project/" + alpha + "/column/" + copy,
                                  "/project/" + bound + "/column/" + cu, "/project/tech/" + unknown}) {
    paths.push_back(path);
  }

  IdNames names;
  std::string replies;
  for (const std::string& path : paths) {
    const Reply reply = Send("GET", path);
    replies += names.Replace("GET " + path + "\n" + std::to_string(reply.status) + "\n" + reply.body + "\n\n");
  }

  if (const char* record = std::getenv("LODE_RECORD_REPLIES")) {
    std::ofstream(record, std::ios::binary) << replies;
    GTEST_SKIP() << "recorded " << paths.size() << " replies in " << record;
  }
  const std::string recorded = ReadFile(LODE_CATALOGUE_REPLIES);
  ASSERT_FALSE(recorded.empty()) << LODE_CATALOGUE_REPLIES;
  // Reply by reply, for a readable failure.
  std::istringstream want(recorded), got(replies);
  std::string wantLine, gotLine;
  int line = 0;
  while (std::getline(want, wantLine)) {
    ++line;
    ASSERT_TRUE(std::getline(got, gotLine)) << "reply set ends before line " << line;
    ASSERT_EQ(gotLine, wantLine) << "line " << line;
  }
  EXPECT_FALSE(std::getline(got, gotLine)) << "more replies than recorded";
  EXPECT_EQ(replies, recorded);
}

// Each list read at N and at 4N objects: projects, a project's tables, a project with
// everything below it, a table's child tables and columns, a table with everything below it.
TEST_F(CatalogueReads, ListsSendTheSameStatementsAtFourTimesTheObjects) {
  StartOn(lode::test::CreateDatabase());
  const std::string pid = NewProject("Grown");
  const std::string parent = NewTable(pid, 11, "Parent");
  int made = 0;
  const auto grow = [&](int n) {
    for (int i = 0; i < n; ++i, ++made) {
      const std::string suffix = std::to_string(made);
      NewProject("Grown " + suffix);
      const std::string tid = NewTable(pid, 11, "Table " + suffix);
      NewColumn(tid, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
      const std::string child = NewChildTable(parent, 11, "Child " + suffix);
      NewColumn(child, R"({"newname": "Cu", "colname": "cu", "typedata": 1, "typecolumn": 101})");
      NewChildTable(child, 11, "Grandchild " + suffix);
      NewColumn(parent, R"({"newname": "C)" + suffix + R"(", "colname": "c)" + suffix +
                            R"(", "typedata": 1, "typecolumn": 101})");
    }
  };
  const std::vector<std::string> lists = {"/projects", "/project/" + pid, "/project/" + pid + "?recursion=true",
                                          "/table/" + parent, "/table/" + parent + "?recursion=true"};
  grow(2);
  std::map<std::string, long> atN;
  for (const std::string& path : lists) atN[path] = StatementsOf(path);
  grow(6);
  for (const std::string& path : lists) EXPECT_EQ(StatementsOf(path), atN[path]) << path;
}

// The statements of one request of each read route, on a project with tables, columns,
// a project column with its copies and a technical-project binding.
TEST_F(CatalogueReads, EachReadSendsItsStatedStatements) {
  StartOn(lode::test::CreateDatabase());
  const std::string pid = NewProject("Counted");
  const std::string tid = NewTable(pid, 11, "Table");
  const std::string child = NewChildTable(tid, 11, "Child");
  const std::string cid = NewColumn(tid, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
  NewColumn(child, R"({"newname": "Cu", "colname": "cu", "typedata": 1, "typecolumn": 101})");
  const std::string pcid =
      CreatedId(Send("POST", "/project/" + pid + "/newcolumn",
                     R"({"newname": "Ag", "colname": "ag", "typedata": 1, "typecolumn": 101, "autoadd": false,
                         "tables": [")" +
                         tid + R"("]})"));
  lode::test::Exec(lode::test::SuperConnInfo(db_),
                   "INSERT INTO projects (idproject, prname, rights) VALUES (41, 'Tech', 2)");
  EXPECT_EQ(Send("PUT", "/project/" + pid + "/tech", R"({"idtech": "00000000-0000-0000-0000-000000000029"})").status,
            204);
  const struct {
    std::string path;
    long statements;
  } cases[] = {
      {"/projects", 1},
      // The project row, its tables with its parameters, its project columns.
      {"/project/" + pid, 3},
      // The tables below in one statement with their parameters, their columns in another.
      {"/project/" + pid + "?recursion=true", 5},
      // The table with its parents and project, then the table and its children with their
      // parameters, then its columns (recursively: the columns of every table below).
      {"/table/" + tid, 3},
      {"/table/" + tid + "?recursion=true", 3},
      // The table with its parents and project, then the one column.
      {"/table/" + tid + "/column/" + cid, 2},
      // The project row, then the one table or project column.
      {"/project/" + pid + "/column/" + pcid, 2},
      {"/projects/tech", 3},
      {"/project/tech/00000000-0000-0000-0000-000000000029", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(StatementsOf(c.path), c.statements) << c.path;
}

// Every read is made afresh: what another login or plain SQL changes is in the next reply
// of a second login that has read everything before.
TEST_F(CatalogueReads, ChangesOfAnotherLoginOrOfPlainSqlAreInTheNextRead) {
  StartOn(lode::test::CreateDatabase());
  Client reader = NewClient();
  reader.authorization = NewSessionId();
  ASSERT_EQ(reader.Login(Credentials(lode::test::Server().user, lode::test::Server().password, db_)).status, 200);
  const auto sql = [&](const std::string& text) { lode::test::Exec(lode::test::SuperConnInfo(db_), text); };
  sql("INSERT INTO projects (idproject, prname, rights, x_min, xgeo) VALUES (41, 'Tech', 2, 10, 1000)");
  const auto read = [&](const std::string& path) {
    const Reply reply = reader.Get(path);
    return std::make_pair(reply.status, reply.status == 200 ? ParseJson(reply.body) : Json::Value());
  };
  const auto names = [](const Json::Value& list) {
    std::vector<std::string> out;
    for (const Json::Value& item : list) out.push_back(item["Name"].asString());
    return out;
  };

  for (const bool bySql : {false, true}) {
    SCOPED_TRACE(bySql ? "plain SQL" : "another login");
    const std::string suffix = bySql ? " by SQL" : " by login";
    const std::string pid = NewProject("Fresh" + suffix);
    const std::string tid = NewTable(pid, 11, "Before");
    const std::string doomed = NewTable(pid, 11, "Doomed");
    const std::string cid = NewColumn(tid, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
    for (const std::string& path : {"/project/" + pid, "/project/" + pid + "?recursion=true", "/table/" + tid,
                                    "/table/" + tid + "/column/" + cid, "/table/" + doomed})
      ASSERT_EQ(read(path).first, 200) << path;
    ASSERT_EQ(read("/project/" + pid + "/column/" + doomed).first, 422);

    // Renamed.
    if (bySql)
      sql("UPDATE geotables SET gt_name = 'After' WHERE gt_id = " + Literal(tid));
    else
      EXPECT_EQ(Send("PUT", "/table/" + tid, R"({"newname": "After"})").status, 204);
    EXPECT_EQ(read("/table/" + tid).second["Name"].asString(), "After");

    // A column added, then the first one deleted.
    if (bySql)
      sql("INSERT INTO geocolumns (gc_projectid, gc_tableid, gc_id, gc_column, gc_name, gc_typedate, gc_typecol, "
          "gc_isusercol, gc_position) VALUES (" +
          Literal(pid) + ", " + Literal(tid) + ", gen_random_uuid(), 'cu', 'Cu', 1, 101, true, 9)");
    else
      NewColumn(tid, R"({"newname": "Cu", "colname": "cu", "typedata": 1, "typecolumn": 101})");
    std::vector<std::string> columns = names(read("/table/" + tid).second["Items"]);
    EXPECT_NE(std::find(columns.begin(), columns.end(), "Cu"), columns.end());
    if (bySql)
      sql("DELETE FROM geocolumns WHERE gc_id = " + Literal(cid));
    else
      EXPECT_EQ(Send("DELETE", "/table/" + tid + "/column/" + cid).status, 204);
    EXPECT_EQ(read("/table/" + tid + "/column/" + cid).first, 404);
    columns = names(read("/table/" + tid + "?recursion=true").second["Items"]);
    EXPECT_EQ(std::find(columns.begin(), columns.end(), "Au"), columns.end());

    // Bound to a technical project (its extents show while no stored row replaces them),
    // then parameters of its own.
    if (bySql)
      sql("DELETE FROM geoparams WHERE gpr_id = " + Literal(pid) +
          "; INSERT INTO bind_geo_to_techno (id_tech, guidgeo) VALUES (41, " + Literal(pid) + ")");
    else
      EXPECT_EQ(
          Send("PUT", "/project/" + pid + "/tech", R"({"idtech": "00000000-0000-0000-0000-000000000029"})").status,
          204);
    EXPECT_EQ(read("/project/" + pid).second["Params"]["xgeo"].asDouble(), 1000);
    if (bySql)
      sql("INSERT INTO geoparams (gpr_id, gpr_json) VALUES (" + Literal(pid) +
          ", '{\"xmin\": 7.5}') ON CONFLICT (gpr_id) DO UPDATE SET gpr_json = EXCLUDED.gpr_json");
    else
      EXPECT_EQ(Send("PUT", "/project/" + pid, R"({"xmin": 7.5})").status, 204);
    EXPECT_EQ(read("/project/" + pid + "?recursion=true").second["Params"]["xmin"].asDouble(), 7.5);

    // A table deleted.
    if (bySql)
      sql("DELETE FROM geocolumns WHERE gc_tableid = " + Literal(doomed) +
          "; DELETE FROM geotables WHERE gt_id = " + Literal(doomed));
    else
      EXPECT_EQ(Send("DELETE", "/table/" + doomed).status, 204);
    EXPECT_EQ(read("/table/" + doomed).first, 404);
    // Found as a table of the project (no column: 422) until then.
    EXPECT_EQ(read("/project/" + pid + "/column/" + doomed).first, 404);
    for (const std::string& path : {"/project/" + pid, "/project/" + pid + "?recursion=true"}) {
      const Json::Value project = read(path).second;
      EXPECT_EQ(project["Count"].asInt(), 1) << path;
      EXPECT_EQ(names(project["Items"]), std::vector<std::string>{"After"}) << path;
    }
  }
}

// The reads' statements stay prepared on the session's connection: another session's DDL
// (a column added to the data table read, columns added to the catalogue tables the
// statements read, which changes the result of those that read every column) and the
// session's backend ended between two reads leave every reply as it was.
TEST_F(CatalogueReads, ReadsAnswerTheSameAfterAnotherSessionsDdlAndALostConnection) {
  StartOn(lode::test::CreateDatabase());
  const std::string pid = NewProject("Prepared");
  const std::string tid = NewTable(pid, 11, "Table");
  const std::string child = NewChildTable(tid, 11, "Child");
  const std::string cid = NewColumn(tid, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
  NewColumn(child, R"({"newname": "Cu", "colname": "cu", "typedata": 1, "typecolumn": 101})");
  const std::string pcid =
      CreatedId(Send("POST", "/project/" + pid + "/newcolumn",
                     R"({"newname": "Ag", "colname": "ag", "typedata": 1, "typecolumn": 101, "autoadd": false,
                         "tables": [")" +
                         tid + R"("]})"));
  const std::vector<std::string> paths = {"/projects",
                                          "/project/" + pid,
                                          "/project/" + pid + "?recursion=true",
                                          "/table/" + tid,
                                          "/table/" + tid + "?recursion=true",
                                          "/table/" + tid + "/column/" + cid,
                                          "/project/" + pid + "/column/" + pcid,
                                          "/project/" + pid + "/column/" + tid};
  std::map<std::string, std::pair<int, std::string>> first;
  for (const std::string& path : paths) {
    const Reply reply = Send("GET", path);
    first[path] = {reply.status, reply.body};
  }
  const auto same = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (const std::string& path : paths) {
      const Reply reply = Send("GET", path);
      EXPECT_EQ(reply.status, first[path].first) << path << ": " << reply.body;
      EXPECT_EQ(reply.body, first[path].second) << path;
    }
  };
  const auto sql = [&](const std::string& text) { lode::test::Exec(lode::test::SuperConnInfo(db_), text); };
  const std::string dataTable = ScalarIn("SELECT gt_table FROM geotables WHERE gt_id = " + Literal(tid));

  sql("ALTER TABLE " + dataTable + " ADD COLUMN extra integer");
  same("a column added to the data table");
  sql("ALTER TABLE geotables ADD COLUMN gt_extra text; ALTER TABLE geocolumns ADD COLUMN gc_extra text; "
      "ALTER TABLE geoprojects ADD COLUMN gp_extra text");
  same("columns added to the catalogue tables");
  sql("ALTER TABLE geotables DROP COLUMN gt_extra; ALTER TABLE geocolumns DROP COLUMN gc_extra; "
      "ALTER TABLE geoprojects DROP COLUMN gp_extra");
  same("the columns dropped again");

  // Every backend of the database but the one ending them: the server's session among them.
  const auto endSessions = [&] {
    return RowsIn("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = " + Literal(db_) +
                  " AND pid <> pg_backend_pid()")[0][0];
  };
  ASSERT_NE(endSessions(), "0");
  same("the session's backend ended");
  ASSERT_NE(endSessions(), "0");
  sql("ALTER TABLE geotables ADD COLUMN gt_extra text");
  same("the backend ended, then a column added");
}

// A read one of whose catalogue statements is refused (a grant taken back) answers as the
// reads of each object do, with their texts: a lookup in one statement that fails falls
// back to the lists (a table id asked as a project column is still found, 422) or names
// the column as not found, and a recursive read whose tree cannot be read falls back to
// each object's own read, every table listed, instead of keeping part of the tree.
TEST_F(CatalogueReads, ReadsWithARefusedCatalogueStatementAnswerAsEachObjectsRead) {
  StartOn(lode::test::CreateDatabase());
  const std::string pid = NewProject("Refused");
  const std::string tid = NewTable(pid, 11, "Table");
  const std::string child = NewChildTable(tid, 11, "Child");
  const std::string cid = NewColumn(tid, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
  NewColumn(child, R"({"newname": "Cu", "colname": "cu", "typedata": 1, "typecolumn": 101})");
  const std::string user = lode::test::Server().user;
  const auto sql = [&](const std::string& text) { lode::test::Exec(lode::test::SuperConnInfo(db_), text); };
  const std::string notFound = "TGeoListInterface.ItemByID. Item {" + cid + "} not found. S_FALSE";
  const std::string noTable = "Cannot get table " + tid;

  // The tables of a recursive reply, each as "name: columns", depth first.
  const std::function<void(const Json::Value&, std::vector<std::string>&)> tables = [&](const Json::Value& table,
                                                                                        std::vector<std::string>& out) {
    out.push_back(table["Name"].asString() + ": " + std::to_string(table["Items"].size()));
    for (const Json::Value& c : table["ChildTables"]) tables(c, out);
  };
  const struct {
    std::string refused;
    int recursive;  // status of the recursive reads
    std::vector<std::string> listed;  // tables and their column counts in them
    int column;
    std::string columnMessage;
    int projectColumn;
    std::string projectColumnMessage;
  } cases[] = {
      {"geoparams", 200, {"Table: 0", "Child: 0"}, 404, notFound, 422, "ID belongs not to column " + tid},
      {"vk_v_geodbcolumnsinfo", 200, {"Table: 0", "Child: 0"}, 404, notFound, 422, "ID belongs not to column " + tid},
      {"geoprojects", 404, {}, 404, noTable, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    sql("REVOKE SELECT ON " + c.refused + " FROM " + user + ", role_verkant, PUBLIC");
    const Reply project = Send("GET", "/project/" + pid + "?recursion=true");
    const Reply table = Send("GET", "/table/" + tid + "?recursion=true");
    EXPECT_EQ(project.status, c.recursive) << project.body;
    EXPECT_EQ(table.status, c.recursive) << table.body;
    if (project.status == 200 && table.status == 200) {
      std::vector<std::string> fromProject, fromTable;
      const Json::Value projectJson = ParseJson(project.body);
      for (const Json::Value& t : projectJson["Items"]) tables(t, fromProject);
      tables(ParseJson(table.body), fromTable);
      EXPECT_EQ(fromProject, c.listed);
      EXPECT_EQ(fromTable, c.listed);
    }
    const Reply column = Send("GET", "/table/" + tid + "/column/" + cid);
    EXPECT_EQ(column.status, c.column);
    EXPECT_EQ(ParseJson(column.body)["message"].asString(), c.columnMessage);
    const Reply projectColumn = Send("GET", "/project/" + pid + "/column/" + tid);
    EXPECT_EQ(projectColumn.status, c.projectColumn);
    EXPECT_EQ(ParseJson(projectColumn.body)["message"].asString(), c.projectColumnMessage);
    sql("GRANT SELECT ON " + c.refused + " TO " + user);
    // Everything is read again once the grant is back.
    const std::vector<std::string> whole = {"Table: 2", "Child: 3"};
    std::vector<std::string> again;
    tables(ParseJson(Send("GET", "/table/" + tid + "?recursion=true").body), again);
    EXPECT_EQ(again, whole);
  }
}

}  // namespace
}  // namespace lodegate::test
