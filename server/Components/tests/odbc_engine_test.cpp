// The ODBC routes on the real engine over a psqlODBC data source on a database of the test
// cluster: the source's tables, one table, its rows under a condition, its import into a
// borehole table read back from the database, refusals that leave the table as it was, and
// data source names that would compose a connection string.
#include <gtest/gtest.h>
#include <json/json.h>
#include <lode/test/odbc.h>
#include <lode/test/pg.h>

#include <set>
#include <string>
#include <vector>

#include "engine_routes.h"
#include "lodegate/test/routes.h"

namespace lodegate::test {
namespace {

class OdbcEngine : public EngineRouteTest {
 protected:
  static void SetUpTestSuite() {
    // Before the engine's first ODBC call: the driver manager reads the program's files.
    lode::test::OdbcConfig();
    const std::string db = lode::test::CreateDatabase("template0");
    std::string samples = "INSERT INTO samples VALUES ";
    for (int i = 1; i <= 600; ++i) samples += (i > 1 ? ", (" : "(") + std::to_string(i) + ")";
    lode::test::Exec(lode::test::SuperConnInfo(db),
                     "CREATE TABLE \"Holes\" (name text, depth double precision, note text);"
                     "INSERT INTO \"Holes\" VALUES ('BH-1', 1.5, 'O''Brien'), ('Скв-2', 3, 'Кварц'), "
                     "('BH-3', 7, NULL);"
                     "CREATE TABLE samples (n integer);" +
                         samples +
                         ";CREATE TABLE \"Empty\" (name text);"
                         "GRANT SELECT ON ALL TABLES IN SCHEMA public TO " +
                         lode::test::Server().user);
    dsn_ = new std::string(lode::test::OdbcPgSource(db));
  }

  // A body naming the source with the cluster's test login, and more members.
  static std::string Body(const std::string& members = "", const std::string& database = *dsn_,
                          const std::string& passwd = lode::test::Server().password) {
    Json::Value connection(Json::objectValue);
    connection["user"] = lode::test::Server().user;
    connection["passwd"] = passwd;
    connection["server"] = "";
    connection["database"] = database;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return R"({"connection": )" + Json::writeString(writer, connection) + (members.empty() ? "" : ", " + members) + "}";
  }

  static std::string* dsn_;
};
std::string* OdbcEngine::dsn_ = nullptr;

// The source's tables, one of them by its name in another letter case, and its rows under
// the client's condition, at most 500; the same refusals as the fake engine gives.
TEST_F(OdbcEngine, ListsDescribesAndReadsASourceTable) {
  StartServer();
  const Reply list = Send("POST", "/odbc/tables", Body());
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.header("Content-Type"), kJsonType);
  std::set<std::string> names;
  for (const Json::Value& item : list.json["Items"]) names.insert(item["Name"].asString());
  EXPECT_EQ(names, (std::set<std::string>{"Holes", "samples", "Empty"})) << list.body;

  const Reply info = Send("POST", "/odbc/table?nametable=holes", Body());
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.header("Content-Type"), kJsonType);
  EXPECT_EQ(info.json["Name"].asString(), "Holes") << info.body;
  EXPECT_EQ(info.json["DBName"].asString(), "Holes") << info.body;

  const struct {
    std::string what, path, body;
    int status;
    std::string expectedBody, expectedType;
  } cases[] = {
      {"no such table", "/odbc/table?nametable=Nope", Body(), 404,
       ErrorBody("404 Kernel E_EMPTY_LIST", "Cannot find tableNope"), kTextType},
      {"no name", "/odbc/table", Body(), 404, ErrorBody("404 Kernel E_EMPTY_LIST", "Cannot find table"), kTextType},
      {"sqlreq a number", "/odbc/table/raw/byrow?nametable=Holes", Body(R"("sqlreq": 5)"), 422,
       ErrorBody("422", "Wrong SQL sequence: "), kTextType},
      {"a condition the engine refuses", "/odbc/table/raw/byrow?nametable=Holes",
       Body(R"("sqlreq": "1=1; DROP TABLE samples")"), 422,
       ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS", " Cannot set filter"), kTextType},
      {"no matching row", "/odbc/table/raw/byrow?nametable=Holes", Body(R"("sqlreq": "depth > 100")"), 204, "",
       kJsonType},
      {"an empty table", "/odbc/table/raw/bycol?nametable=Empty", Body(), 204, "", kJsonType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectReply(Send("POST", c.path, c.body), c.status, c.expectedBody, c.expectedType);
  }

  const Reply some = Send("POST", "/odbc/table/raw/byarrayobj?nametable=Holes", Body(R"("sqlreq": " depth > 2 ")"));
  ASSERT_EQ(some.status, 200) << some.body;
  EXPECT_EQ(some.header("Content-Type"), kJsonType);
  std::vector<std::string> rows;
  for (const Json::Value& row : some.json["Data"])
    rows.push_back(row["name"].asString() + "/" + row["note"].asString());
  EXPECT_EQ(rows, (std::vector<std::string>{"Скв-2/Кварц", "BH-3/[NULL]"})) << some.body;
  const Reply many = Send("POST", "/odbc/table/raw/byarray?nametable=samples", Body());
  ASSERT_EQ(many.status, 200) << many.body;
  EXPECT_EQ(many.json["Data"].size(), 500u);
}

// A source table imported into a borehole table under the client's condition: the rows
// arrive; refusals (body, receiving table, links, a duplicate in mode 1) leave the table as
// it was.
TEST_F(OdbcEngine, ImportsASourceTableIntoABoreholeTable) {
  StartServer();
  const std::string pid = NewProject("ODBC import borehole rows");
  const std::string holes = NewTable(pid, 20, "Boreholes");
  NewColumn(holes, R"({"newname": "Note", "colname": "note", "typedata": 3, "typecolumn": 101})");
  const std::string links = R"("columns": [{"receiver": "borehole_name", "source": "name"},
      {"receiver": "col_length", "source": "depth"}, {"receiver": "note", "source": "note"}])";
  auto body = [&](const std::string& members) { return Body(R"("tidreceiver": ")" + holes + R"(", )" + members); };
  auto rows = [&] {
    return Scalar(
        "SELECT string_agg(borehole_name || '/' || coalesce(col_length::text, '-') || '/' || "
        "coalesce(note, '-'), ' | ' ORDER BY borehole_name) FROM " +
        DataTable(holes));
  };
  const std::string path = "/odbc/import?nametable=holes";

  const Reply first = Send("POST", path, body(R"("onerror": 1, "sqlreq": "depth < 5", )" + links));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), kJsonType);
  // The coordinates a borehole requires are not linked: the report names them.
  EXPECT_EQ(first.body,
            R"({"message":"Ok, Incorrect data","data":"Всего обработано: 2\nДобавлено: 2\n\n)"
            R"(Обязательные столбцы не связаны со столбцами источника, записано NULL: «X», «Y», «Z» (строк: 2)\n"})");
  EXPECT_EQ(rows(), "BH-1/1.5/O'Brien | Скв-2/3/Кварц");

  const std::string before = rows();
  const std::string params = ErrorBody("422", "ERROR params");
  const struct {
    std::string what, body;
    int status;
    // Where the message is the engine's: the status member and a part of the message.
    std::string statusText, expected;
  } cases[] = {
      {"no tidreceiver", Body(links), 422, "", ErrorBody("422", "Request does not have tidreceiver")},
      {"tidreceiver not a GUID", Body(R"("tidreceiver": "abc", )" + links), 422, "",
       ErrorBody("422", "Request does have wrong tidreceiver: abc")},
      {"no such receiving table", Body(R"("tidreceiver": "0B0B0B0B-0000-4000-8000-00000000000B", )" + links), 422, "",
       ErrorBody("422 Kernel S_FALSE", "Cannot find table 0B0B0B0B-0000-4000-8000-00000000000B")},
      {"onerror 4", body(R"("onerror": 4, )" + links), 422, "", params},
      {"a column a number", body(R"("columns": [5])"), 422, "", params},
      // Named as the client wrote it, in the table as the project names it.
      {"a receiver the table lacks", body(R"("onerror": 3, "columns": [{"receiver": "borehole_name", "source": "name"},
           {"receiver": "No_Such_Column", "source": "depth"}])"),
       422, "422 Kernel E_SEQUENCE_OPERATIONS", "In table \"Boreholes\" column \"No_Such_Column\" not found."},
      {"a stored borehole stops mode 1", body(R"("onerror": 1, )" + links), 422, "422 Kernel E_SEQUENCE_OPERATIONS",
       "Column matching is not set {\"message\":\"Incorrect data\",\"data\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = Send("POST", path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.statusText.empty())
      EXPECT_EQ(r.body, c.expected);
    else {
      EXPECT_EQ(r.json["status"].asString(), c.statusText) << r.body;
      EXPECT_NE(r.json["message"].asString().find(c.expected), std::string::npos) << r.body;
    }
    EXPECT_EQ(rows(), before);
  }
}

// One source column feeds two columns of the table: both filled.
TEST_F(OdbcEngine, OneSourceColumnFillsTwoColumns) {
  StartServer();
  const std::string holes = NewTable(NewProject("ODBC import of one column twice"), 20, "Boreholes");
  NewColumn(holes, R"({"newname": "Note", "colname": "note", "typedata": 3, "typecolumn": 101})");
  const Reply r = Send("POST", "/odbc/import?nametable=Holes",
                       Body(R"("tidreceiver": ")" + holes + R"(", "onerror": 1, "sqlreq": "depth < 5",
                       "columns": [{"receiver": "borehole_name", "source": "name"}, {"receiver": "note", "source": "name"},
                                   {"receiver": "col_length", "source": "depth"}, {"receiver": "z", "source": "depth"}])"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Scalar("SELECT string_agg(concat_ws('/', borehole_name, note, col_length, z), ' | ' ORDER BY id) FROM " +
                   DataTable(holes)),
            "BH-1/BH-1/1.5/1.5 | Скв-2/Скв-2/3/3");
}

// A NULL text of the source is stored as NULL, not as an empty text.
TEST_F(OdbcEngine, ANullSourceTextArrivesAsNull) {
  StartServer();
  const std::string pid = NewProject("ODBC import NULL text");
  const std::string holes = NewTable(pid, 20, "Boreholes");
  NewColumn(holes, R"({"newname": "Note", "colname": "note", "typedata": 3, "typecolumn": 101})");
  const Reply r = Send("POST", "/odbc/import?nametable=Holes",
                       Body(R"("tidreceiver": ")" + holes + R"(", "onerror": 1, "sqlreq": "depth > 5",
                       "columns": [{"receiver": "borehole_name", "source": "name"}, {"receiver": "note", "source": "note"}])"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Scalar("SELECT coalesce(note, '<null>') FROM " + DataTable(holes) + " WHERE borehole_name = 'BH-3'"),
            "<null>");
}

// Data source names that would compose a connection string are refused with the reply of a
// source that refuses the login; composed as a string, the first would connect.
TEST_F(OdbcEngine, NamesThatComposeAConnectionStringAreRefused) {
  StartServer();
  const lode::test::PgServer& s = lode::test::Server();
  const std::string cannot = ErrorBody("422", "Cannot connect ODBC");
  for (const std::string& database :
       {"DSN=" + *dsn_, "DRIVER={PostgreSQL Unicode};Servername=" + s.host + ";Port=" + std::to_string(s.port),
        *dsn_ + ";UID=" + s.user, std::string(33, 'd'), std::string("")}) {
    SCOPED_TRACE(database);
    ExpectReply(Send("POST", "/odbc/tables", Body("", database)), 422, cannot, kTextType);
  }
  ExpectReply(Send("POST", "/odbc/tables", Body("", *dsn_, "wrong")), 422, cannot, kTextType);
  ExpectReply(Send("POST", "/odbc/tables", Body("", "no_such_source")), 422, cannot, kTextType);
  EXPECT_EQ(Send("POST", "/odbc/tables", Body()).status, 200);
}

// A source without tables (the SQLite source's empty file): the list answers 204 without a
// body and a table is not found, as the fake engine's empty source answers.
TEST_F(OdbcEngine, ASourceWithoutTablesListsNothing) {
  StartServer();
  const Reply list = Send("POST", "/odbc/tables", Body("", "lode_sqlite"));
  EXPECT_EQ(list.status, 204) << list.body;
  EXPECT_EQ(list.body, "");
  EXPECT_EQ(list.header("Content-Type"), kJsonType);
  ExpectReply(Send("POST", "/odbc/table?nametable=Holes", Body("", "lode_sqlite")), 404,
              ErrorBody("404 Kernel E_EMPTY_LIST", "Cannot find tableHoles"), kTextType);
}

}  // namespace
}  // namespace lodegate::test
