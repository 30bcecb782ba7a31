// The table-data routes on the real engine: paged reads in the five layouts, the row
// filters of the query and the body, saved filters, and the row changes, with the data
// table read back after each request.
#include <gtest/gtest.h>
#include <json/json.h>
#include <lode/test/pg.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_routes.h"

namespace lodegate::test {
namespace {

// Whether n sessions of the test database wait for a lock; false once the request has been
// answered (it never came to wait) or after a minute.
bool LocksAwaited(int n, const std::future<Reply>& request) {
  const std::string count = "SELECT count(*) >= " + std::to_string(n) +
                            " FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
  for (int i = 0; i < 600; ++i) {
    if (EngineRouteTest::Scalar(count) == "t") return true;
    if (request.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) return false;
  }
  return false;
}

class TableDataEngine : public EngineRouteTest {
 protected:
  // A kind-11 table with an integer "n", a double "depth" and a string "note", and rows
  // n = 1..count, depth = n / 2, note = "row <n>".
  std::string TableWithRows(int count) {
    // Projects of one name clash in the shared database: each test names its own.
    const std::string pid = NewProject(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                       " " + std::to_string(++tables_));
    const std::string tid = NewTable(pid, 11, "Samples");
    NewColumn(tid, R"({"newname": "N", "colname": "n", "typedata": 0, "typecolumn": 101})");
    NewColumn(tid, R"({"newname": "Depth", "colname": "depth", "typedata": 1, "typecolumn": 101})");
    NewColumn(tid, R"({"newname": "Note", "colname": "note", "typedata": 3, "typecolumn": 101})");
    if (count > 0)
      Exec("INSERT INTO " + DataTable(tid) +
           " (n, depth, note) SELECT g, g / 2.0, 'row ' || g FROM generate_series(1, " + std::to_string(count) + ") g");
    return tid;
  }
  // The "n" values of a "byarrayobj" reply, in its order.
  static std::vector<int> Ns(const Reply& reply) {
    std::vector<int> ns;
    for (const Json::Value& row : reply.json["Data"]) ns.push_back(row["n"].asInt());
    return ns;
  }
  std::string Contents(const std::string& tid) {
    std::string text;
    for (const auto& row : Rows("SELECT id, n, depth, note FROM " + DataTable(tid) + " ORDER BY id")) {
      for (const std::string& v : row) text += v + "|";
      text += "\n";
    }
    return text;
  }

  int tables_ = 0;
};

TEST_F(TableDataEngine, PagesInEveryLayoutCountEveryMatchingRow) {
  StartServer();
  const std::string tid = TableWithRows(7);
  for (const std::string layout : {"bycol", "byrow", "byarray", "byobj", "byarrayobj"}) {
    SCOPED_TRACE(layout);
    const Reply page = Send("GET", "/table/" + tid + "/data/" + layout + "?perpage=3&page=2");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(page.json["pagination"]["items"].asInt(), 7);
    EXPECT_EQ(page.json["pagination"]["page"].asInt(), 2);
    EXPECT_EQ(page.json["pagination"]["perpage"].asInt(), 3);
    EXPECT_EQ(page.json["pagination"]["pages"].asInt(), 3);
    EXPECT_EQ(page.json["RowCount"].asInt(), 3);
  }
  EXPECT_EQ(Ns(Send("GET", "/table/" + tid + "/data/byarrayobj?perpage=3&page=2")), (std::vector<int>{4, 5, 6}));
  // Past the last page: still the count, no rows.
  const Reply past = Send("GET", "/table/" + tid + "/data/byarrayobj?perpage=3&page=9");
  ASSERT_EQ(past.status, 200) << past.body;
  EXPECT_EQ(past.json["RowCount"].asInt(), 0);
  EXPECT_EQ(past.json["pagination"]["items"].asInt(), 7);
  // "perpage" beyond 500 reads 500; unconvertible numbers are refused.
  EXPECT_EQ(Send("GET", "/table/" + tid + "/data/byarrayobj?perpage=501").json["pagination"]["perpage"].asInt(), 500);
  EXPECT_EQ(Send("GET", "/table/" + tid + "/data/byarrayobj?page=abc").status, 422);
  EXPECT_EQ(Send("GET", "/table/" + tid + "/data/byarrayobj?perpage=99999999999").status, 422);

  // An empty table: 204 without a body.
  const Reply none = Send("GET", "/table/" + TableWithRows(0) + "/data/bycol");
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
}

// Count statements the test login has sent to the test database, from pg_stat_statements
// (the test cluster preloads it); counted as the superuser in "postgres".
long CountsSoFar() {
  const std::string super = lode::test::SuperConnInfo("postgres");
  lode::test::Exec(super, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  const auto rows = lode::test::Query(
      super,
      "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database "
      "WHERE datname = " +
          Literal(lode::test::FreshDatabase()) + ") AND userid = (SELECT oid FROM pg_roles WHERE rolname = " +
          Literal(lode::test::Server().user) + ") AND query LIKE 'SELECT COUNT(*) AS C FROM%'");
  return std::stol(rows.at(0).at(0).value_or("-1"));
}

// A page counts its rows once, and its count follows rows written through the routes or by
// another client between reads and a filter that changes.
TEST_F(TableDataEngine, APageCountsItsRowsOnceAndTheCountFollowsChanges) {
  StartServer();
  const std::string tid = TableWithRows(7);
  const std::string page = "/table/" + tid + "/data/byarrayobj?perpage=3&page=1";
  auto items = [&](const Reply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json["pagination"]["items"].asInt();
  };
  for (const std::string layout : {"bycol", "byrow", "byarray", "byobj", "byarrayobj"}) {
    const long before = CountsSoFar();
    EXPECT_EQ(items(Send("GET", "/table/" + tid + "/data/" + layout + "?perpage=3&page=2")), 7) << layout;
    EXPECT_EQ(CountsSoFar() - before, 1) << layout;
  }
  const Reply added = Send("POST", "/table/" + tid + "/newline");
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(items(Send("GET", page)), 8);
  Exec("DELETE FROM " + DataTable(tid) + " WHERE n <= 2");
  EXPECT_EQ(items(Send("GET", page)), 6);
  ASSERT_EQ(Send("DELETE", "/table/" + tid + "/data/" + std::to_string(added.json["id"].asInt())).status, 204);
  EXPECT_EQ(items(Send("GET", page)), 5);
  EXPECT_EQ(items(Send("POST", page, R"({"filter": {"name": "n", "operator": ">", "value": 4}})")), 3);
  EXPECT_EQ(items(Send("GET", page + "&filterByColName=n&ValInt=5")), 1);
  EXPECT_EQ(items(Send("GET", page)), 5);
}

// Pages of 500 in the client's order over many equal values (stored against the order of
// their IDs), ascending and descending, on a number and a text: every row once, ties by ID.
TEST_F(TableDataEngine, PagesInTheClientsOrderHoldEveryRowOnce) {
  StartServer();
  const std::string tid = TableWithRows(0);
  const std::string data = DataTable(tid);
  Exec("INSERT INTO " + data + " (id, n, depth, note) OVERRIDING SYSTEM VALUE SELECT g, g, g % 4, 'row ' || g % 3 " +
       "FROM generate_series(2600, 1, -1) g; ANALYZE " + data);
  for (const std::string order : {"depth asc", "depth desc", "note asc", "note desc"}) {
    SCOPED_TRACE(order);
    const std::string column = order.substr(0, order.find(' ')), direction = order.substr(order.find(' ') + 1);
    std::vector<std::string> expected;
    for (const auto& row : Rows("SELECT id FROM " + data + " ORDER BY " + order + ", id")) expected.push_back(row[0]);
    std::vector<std::string> read;
    for (int page = 1; page <= 6; ++page) {
      const Reply r = Send("POST", "/table/" + tid + "/data/byarrayobj?perpage=500&page=" + std::to_string(page),
                           R"({"order": [{"name": ")" + column + R"(", "operator": ")" + direction + R"("}]})");
      ASSERT_EQ(r.status, 200) << r.body;
      for (const Json::Value& row : r.json["Data"]) read.push_back(std::to_string(row["id"].asInt()));
    }
    EXPECT_EQ(std::set<std::string>(read.begin(), read.end()).size(), 2600u);
    EXPECT_EQ(read, expected);
  }
}

TEST_F(TableDataEngine, QueryAndBodyFiltersSelectTheRowsTheyName) {
  StartServer();
  const std::string tid = TableWithRows(10);
  const std::string base = "/table/" + tid + "/data/byarrayobj";
  EXPECT_EQ(Ns(Send("GET", base + "?filterByColName=n&ValInt=4")), (std::vector<int>{4}));
  EXPECT_EQ(Ns(Send("GET", base + "?filterByColName=N&ValInt=12abc")), (std::vector<int>{}));
  EXPECT_EQ(Send("GET", base + "?filterByColName=n&ValInt=12abc").status, 204);
  EXPECT_EQ(Ns(Send("GET", base + "?filterByColName=note&ValStr=row%207")), (std::vector<int>{7}));
  EXPECT_EQ(Ns(Send("POST", base, R"({"filter": {"name": "n", "operator": ">", "value": 7},
                                      "order": [{"name": "n", "operator": "desc"}]})")),
            (std::vector<int>{10, 9, 8}));
  const Reply distinct =
      Send("POST", base, R"({"distinct": "note", "filter": {"name": "n", "operator": "<", "value": 3}})");
  EXPECT_EQ(distinct.status, 200) << distinct.body;
  EXPECT_EQ(distinct.json["pagination"]["items"].asInt(), 2);

  // Each refusal says why, as its log line does.
  const std::string order = "Some problems with Order body param", filter = "Some problems with Filter body param",
                    guid = "NOT FOUND ";
  const struct {
    std::string what, method, query, body, reason;
  } refused[] = {
      {"value without a column", "GET", "?ValInt=1", "",
       "Request does not have column name. For this filter column name is required."},
      {"unknown column", "GET", "?filterByColName=nope&ValStr=1", "", "filterByColName: column not exist nope"},
      {"column that quotes", "GET", "?filterByColName=note%22%20OR%20%221%22%3D%221&ValStr=1", "",
       "filterByColName: column not exist note\" OR \"1\"=\"1"},
      {"distinct naming no column", "POST", "", R"({"distinct": "nope"})", "Distinct: Column not exist"},
      {"distinct of the wrong kind", "POST", "", R"({"distinct": 5})", "Some problems with Distinct body param"},
      {"order naming no column", "POST", "", R"({"order": [{"name": "nope", "operator": "asc"}]})", order},
      {"order of the wrong kind", "POST", "", R"({"order": {"name": "n"}})", order},
      {"empty order", "POST", "", R"({"order": []})", order},
      {"filter of the wrong kind", "POST", "", R"({"filter": "n > 1"})", filter},
      {"filter naming no column", "POST", "", R"({"filter": {"name": "nope", "operator": "=", "value": 1}})", filter},
      {"filterguid not a GUID", "GET", "?filterguid=..%2Fconfig", "", guid + "../config"},
      {"filterguid of 37 characters", "GET", "?filterguid=00000000-0000-4000-8000-0000000000001", "",
       guid + "00000000-0000-4000-8000-0000000000001"},
      {"filterguid in braces", "GET", "?filterguid=%7B00000000-0000-4000-8000-000000000000%7D", "",
       guid + "{00000000-0000-4000-8000-000000000000}"},
      {"filterguid saved by nobody", "GET", "?filterguid=00000000-0000-4000-8000-000000000000", "",
       guid + "00000000-0000-4000-8000-000000000000"},
  };
  const std::string before = Contents(tid);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const Reply r = Send(c.method, base + c.query, c.body);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json["message"].asString(), "Request to filter is not OK" + tid + ": " + c.reason);
  }
  EXPECT_EQ(Contents(tid), before);
}

TEST_F(TableDataEngine, HostileTextsSelectOnlyRowsHoldingThem) {
  StartServer();
  const std::string tid = TableWithRows(3);
  std::vector<std::string> texts = kHostileTexts;
  texts.push_back("x' OR '1'='1");
  for (const std::string& text : texts)
    Exec("INSERT INTO " + DataTable(tid) + " (n, note) VALUES (100, " + Literal(text) + ")");
  const std::string before = Contents(tid);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string escaped;
    for (const unsigned char c : text) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      escaped += hex;
    }
    const Reply r = Send("GET", "/table/" + tid + "/data/byarrayobj?filterByColName=note&ValStr=" + escaped);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.json["Data"].size(), 1u);
    EXPECT_EQ(r.json["Data"][0]["note"].asString(), text);
  }
  EXPECT_EQ(Contents(tid), before);
}

TEST_F(TableDataEngine, SavedFiltersKeepTheReadsTextAndSelectTheSameRowsLater) {
  StartServer();
  const std::string tid = TableWithRows(6);
  const std::string filter = R"("filter": {"name": "n", "operator": ">=", "value": 5})";
  for (const std::string layout : {"bycol", "byrow", "byarray", "byobj", "byarrayobj"}) {
    SCOPED_TRACE(layout);
    const std::string path = "/table/" + tid + "/data/" + layout;
    const Reply plain = Send("POST", path, "{" + filter + "}");
    ASSERT_EQ(plain.status, 200) << plain.body;
    const Reply saved = Send("POST", path, "{" + filter + R"(, "save filter": false})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    const std::string guid = saved.json["filterguid"].asString();
    ASSERT_EQ(guid.size(), 36u);
    EXPECT_EQ(saved.body, plain.body.substr(0, plain.body.rfind('}')) + R"(,"filterguid":")" + guid + "\"}");

    // Named again, in lower case, without a body: the same rows.
    std::string lower = guid;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const Reply reused = Send("GET", path + "?filterguid=" + lower);
    EXPECT_EQ(reused.status, 200) << reused.body;
    EXPECT_EQ(reused.body, plain.body);
  }
  // No row: 204, no body, the GUID in a header, the record on disk.
  const Reply none = Send("POST", "/table/" + tid + "/data/bycol",
                          R"({"filter": {"name": "n", "operator": ">", "value": 100}, "save filter": 1})");
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  const std::string guid = none.header("filterguid");
  ASSERT_EQ(guid.size(), 36u);
  EXPECT_EQ(Send("GET", "/table/" + tid + "/data/bycol?filterguid=" + guid).status, 204);
}

TEST_F(TableDataEngine, OneRowIsReadByItsId) {
  StartServer();
  const std::string tid = TableWithRows(3);
  const std::string id = Scalar("SELECT id FROM " + DataTable(tid) + " WHERE n = 2");
  const Reply row = Send("GET", "/table/" + tid + "/data/" + id);
  ASSERT_EQ(row.status, 200) << row.body;
  EXPECT_EQ(Ns(row), (std::vector<int>{2}));
  EXPECT_EQ(Send("GET", "/table/" + tid + "/data/999999").status, 204);
  for (const std::string digits : {"2147483648", "4294967297", "12345678901234567890"}) {
    for (const std::string method : {"GET", "PUT", "DELETE"}) {
      const Reply r = Send(method, "/table/" + tid + "/data/" + digits, R"({"n": 1})");
      EXPECT_EQ(r.status, 404) << method << " " << digits;
      EXPECT_EQ(r.json["message"].asString(), "Cannot get data line " + digits);
    }
  }
}

TEST_F(TableDataEngine, RowChangesWriteTheDataTable) {
  StartServer();
  const std::string tid = TableWithRows(0);
  const std::string data = DataTable(tid);
  const Reply created = Send("POST", "/table/" + tid + "/newline");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = std::to_string(created.json["id"].asInt());
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + data + " WHERE id = " + id), "1");

  const std::string row = "/table/" + tid + "/data/" + id;
  ASSERT_EQ(Send("PUT", row, R"({"n": 5.0, "depth": 2.5, "note": "  core  "})").status, 204);
  EXPECT_EQ(Contents(tid), id + "|5|2.5|core|\n");
  const struct {
    std::string body;
    int status;
    std::string message;
  } values[] = {
      {R"({"n": "5"})", 422, "n must be int 0"},          {R"({"n": 5.5})", 422, "n must be int 0"},
      {R"({"n": null})", 422, "n must be int 0"},         {R"({"depth": "x"})", 422, "depth must be double 0.000000"},
      {R"({"note": true})", 422, "note must be string "}, {R"({"note": "a\u0000b"})", 422, "note must be string "},
      {R"({"zz": 1, "n": "x"})", 422, "n must be int 0"},
  };
  const std::string before = Contents(tid);
  for (const auto& c : values) {
    SCOPED_TRACE(c.body);
    const Reply r = Send("PUT", row, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json["message"].asString(), c.message);
  }
  const Reply unknown = Send("PUT", row, R"({"nope": 1})");
  EXPECT_EQ(unknown.status, 422);
  EXPECT_EQ(unknown.json["status"].asString(), "422 Kernel");
  EXPECT_EQ(unknown.json["message"].asString(), "Cannot find column nope");
  for (const std::string& body : {std::string("{}"), R"({"PK": [)" + id + "]}"}) {
    const Reply nothing = Send("PUT", body == "{}" ? row : "/table/" + tid + "/multidata", body);
    EXPECT_EQ(nothing.status, 422) << body;
    EXPECT_EQ(nothing.json["status"].asString(), "422 Kernel E_SEQUENCE_OPERATIONS") << body;
    EXPECT_EQ(nothing.json["message"].asString(), "No value to write: the body names no column of the table") << body;
  }
  EXPECT_EQ(Contents(tid), before);

  // The NULL markers.
  ASSERT_EQ(Send("PUT", row, R"({"n": -9999999, "depth": -9999999.9, "note": "[NULL]"})").status, 204);
  EXPECT_EQ(Contents(tid), id + "|<null>|<null>|<null>|\n");

  // Several rows: every ID and value checked before the first write.
  Exec("INSERT INTO " + data + " (n) SELECT g FROM generate_series(10, 12) g");
  const std::vector<std::vector<std::string>> ids = Rows("SELECT id FROM " + data + " WHERE n >= 10 ORDER BY id");
  const std::string a = ids[0][0], b = ids[1][0], c = ids[2][0];
  const std::string multi = "/table/" + tid + "/multidata";
  const std::string kept = Contents(tid);
  for (const std::string& pk :
       std::vector<std::string>{"[" + a + ", \"x\", " + c + "]", "5", "{}", "null", "\"1\"", "[2147483648]", "[1.5]"}) {
    SCOPED_TRACE(pk);
    EXPECT_EQ(Send("PUT", multi, R"({"note": "m", "PK": )" + pk + "}").json["message"].asString(), "ID is incorrect");
    EXPECT_EQ(Send("DELETE", multi, R"({"PK": )" + pk + "}").json["message"].asString(), "ID is incorrect");
  }
  EXPECT_EQ(Send("PUT", multi, R"({"n": "bad", "PK": [)" + a + "]}").status, 422);
  EXPECT_EQ(Send("PUT", multi, R"({"note": "m", "PK": []})").status, 204);
  EXPECT_EQ(Send("DELETE", multi, R"({"PK": []})").status, 204);
  EXPECT_EQ(Contents(tid), kept);

  ASSERT_EQ(Send("PUT", multi, R"({"note": "m", "PK": [)" + a + ", " + b + "]}").status, 204);
  EXPECT_EQ(Scalar("SELECT string_agg(coalesce(note, '-'), ',' ORDER BY id) FROM " + data + " WHERE n >= 10"), "m,m,-");
  ASSERT_EQ(Send("DELETE", multi, R"({"PK": [)" + a + ", " + c + "]}").status, 204);
  EXPECT_EQ(Scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM " + data + " WHERE n >= 10"), b);
  ASSERT_EQ(Send("DELETE", "/table/" + tid + "/data/" + b).status, 204);
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + data + " WHERE n >= 10"), "0");
}

// A borehole name longer than an entry of the table's order index holds is refused with the
// column and the bound by every row route, the table as it was; one at the bound is written.
TEST_F(TableDataEngine, AnOrderValueTooLongForItsIndexIsRefusedByEveryRowRoute) {
  StartServer();
  const std::string pid = NewProject("Table data long borehole names");
  const std::string holes = NewTable(pid, 20, "Boreholes");
  const std::string data = DataTable(holes);
  Exec("INSERT INTO " + data + " (borehole_name, x, y, z, col_length) VALUES ('B1', 0, 0, 0, 1), ('B2', 0, 0, 0, 1)");
  const std::vector<std::vector<std::string>> ids = Rows("SELECT id FROM " + data + " ORDER BY id");
  const std::string a = ids[0][0], b = ids[1][0];
  std::string tooLong;
  // 1,400 Cyrillic letters in no repeating pattern: 2,800 bytes.
  uint32_t seed = 1;
  for (int k = 0; k < 1400; ++k) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t c = 0x410 + (seed >> 16) % 64;
    tooLong += static_cast<char>(0xC0 | (c >> 6));
    tooLong += static_cast<char>(0x80 | (c & 0x3F));
  }
  const std::string atBound = tooLong.substr(0, 2600);
  const std::string message =
      "TGeoTableEditor.DataUpdate: the value of borehole_name is 2800 bytes long, over the "
      "2600 bytes an entry of the table's order index holds. E_SEQUENCE_OPERATIONS";
  const std::string before = Scalar("SELECT string_agg(borehole_name, ',' ORDER BY id) FROM " + data);
  Json::Value value(Json::objectValue);
  value["borehole_name"] = tooLong;
  const Reply one = Send("PUT", "/table/" + holes + "/data/" + a, value);
  EXPECT_EQ(one.status, 422) << one.body;
  EXPECT_EQ(one.json["status"].asString(), "422 Kernel E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(one.json["message"].asString(), message);
  Json::Value several = value;
  several["PK"].append(std::stoi(a));
  several["PK"].append(std::stoi(b));
  const Reply many = Send("PUT", "/table/" + holes + "/multidata", several);
  EXPECT_EQ(many.status, 422) << many.body;
  EXPECT_EQ(many.json["message"].asString(), message);
  // A new row takes the column's default.
  const std::string cid =
      Scalar("SELECT gc_id FROM geocolumns WHERE gc_column = 'borehole_name' AND gc_tableid = " + Literal(holes));
  Json::Value column(Json::objectValue);
  column["default"] = tooLong;
  ASSERT_EQ(Send("PUT", "/table/" + holes + "/column/" + cid, column).status, 204);
  const Reply created = Send("POST", "/table/" + holes + "/newline");
  EXPECT_EQ(created.status, 422) << created.body;
  EXPECT_EQ(created.json["status"].asString(), "422 Kernel E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(created.json["message"].asString(),
            "TGeoTableEditor.DataInsert: the value of borehole_name is 2800 bytes long, over the 2600 bytes an entry "
            "of the table's order index holds. E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(Scalar("SELECT string_agg(borehole_name, ',' ORDER BY id) FROM " + data), before);

  value["borehole_name"] = atBound;
  EXPECT_EQ(Send("PUT", "/table/" + holes + "/data/" + a, value).status, 204);
  EXPECT_EQ(Scalar("SELECT octet_length(borehole_name) FROM " + data + " WHERE id = " + a), "2600");

  // A table without the index may hold a longer name (written before the bound): its row
  // goes back whole with the name unchanged; a changed name is still checked.
  Exec("DO $$DECLARE i text; BEGIN FOR i IN SELECT indexname FROM pg_indexes WHERE tablename = '" +
       data.substr(1, data.size() - 2) +
       "' AND indexname LIKE '%\\_id\\_ix' LOOP EXECUTE 'DROP INDEX ' || i; END LOOP; END$$");
  Exec("UPDATE " + data + " SET borehole_name = " + Literal(tooLong) + " WHERE id = " + b);
  Json::Value whole(Json::objectValue);
  whole["borehole_name"] = tooLong;
  whole["x"] = 7.5;
  whole["y"] = 0.0;
  whole["z"] = 0.0;
  whole["col_length"] = 1.0;
  const Reply unchanged = Send("PUT", "/table/" + holes + "/data/" + b, whole);
  EXPECT_EQ(unchanged.status, 204) << unchanged.body;
  EXPECT_EQ(Scalar("SELECT x || '|' || octet_length(borehole_name) FROM " + data + " WHERE id = " + b), "7.5|2800");
  whole["borehole_name"] = tooLong.substr(2);
  const Reply changed = Send("PUT", "/table/" + holes + "/data/" + b, whole);
  EXPECT_EQ(changed.status, 422) << changed.body;
  EXPECT_EQ(changed.json["message"].asString(),
            "TGeoTableEditor.DataUpdate: the value of borehole_name is 2798 bytes long, over the 2600 bytes an entry "
            "of the table's order index holds. E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(Scalar("SELECT octet_length(borehole_name) FROM " + data + " WHERE id = " + b), "2800");
}

TEST_F(TableDataEngine, ANewSampleNeedsABorehole) {
  StartServer();
  const std::string pid = NewProject("Table data boreholes");
  const std::string boreholes = NewTable(pid, 20, "Boreholes");
  const std::string samples = ChildOfKind(boreholes, 22);
  ASSERT_FALSE(samples.empty());
  const Reply refused = Send("POST", "/table/" + samples + "/newline");
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(refused.json["status"].asString(), "422 Kernel E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + DataTable(samples)), "0");
}

// A borehole table with its samples: the samples of one borehole by "filterByFK", a name
// another borehole holds refused as a duplicate, a borehole's samples deleted with it.
TEST_F(TableDataEngine, BoreholesKeepUniqueNamesAndTheirSamples) {
  StartServer();
  const std::string pid = NewProject("Table data borehole rows");
  const std::string boreholes = NewTable(pid, 20, "Boreholes");
  const std::string samples = ChildOfKind(boreholes, 22);
  ASSERT_FALSE(samples.empty());
  const std::string holes = DataTable(boreholes), taken = DataTable(samples);
  Exec("INSERT INTO " + holes +
       " (borehole_name, x, y, z, col_length) VALUES ('B1', 1, 2, 3, 10), ('B2', 4, 5, 6, 20)");
  const std::string b1 = Scalar("SELECT id FROM " + holes + " WHERE borehole_name = 'B1'");
  const std::string b2 = Scalar("SELECT id FROM " + holes + " WHERE borehole_name = 'B2'");
  Exec("INSERT INTO " + taken + " (pid, borehole_name, col_from, col_before) VALUES (" + b1 + ", 'B1', 0, 1), (" + b1 +
       ", 'B1', 1, 2), (" + b2 + ", 'B2', 0, 5)");

  const Reply under = Send("GET", "/table/" + samples + "/data/byarrayobj?filterByFK=" + b1);
  ASSERT_EQ(under.status, 200) << under.body;
  EXPECT_EQ(under.json["pagination"]["items"].asInt(), 2);
  for (const Json::Value& row : under.json["Data"]) EXPECT_EQ(row["pid"].asString(), b1);
  EXPECT_EQ(Send("GET", "/table/" + samples + "/data/byarrayobj?filterByFK=999999").status, 204);

  const std::string before = Scalar("SELECT string_agg(id || borehole_name, ',' ORDER BY id) FROM " + holes);
  const Reply duplicate = Send("PUT", "/table/" + boreholes + "/data/" + b2, R"({"borehole_name": "B1"})");
  EXPECT_EQ(duplicate.status, 422) << duplicate.body;
  EXPECT_EQ(duplicate.json["status"].asString(), "422 Kernel S_FALSE");
  EXPECT_NE(duplicate.json["message"].asString().find("Duplicate row"), std::string::npos) << duplicate.body;
  EXPECT_EQ(Scalar("SELECT string_agg(id || borehole_name, ',' ORDER BY id) FROM " + holes), before);
  // Its own name again is no duplicate.
  EXPECT_EQ(Send("PUT", "/table/" + boreholes + "/data/" + b2, R"({"borehole_name": "B2"})").status, 204);

  ASSERT_EQ(Send("DELETE", "/table/" + boreholes + "/data/" + b1).status, 204);
  EXPECT_EQ(Scalar("SELECT string_agg(pid::text, ',') FROM " + taken), b2);
  EXPECT_EQ(Scalar("SELECT string_agg(borehole_name, ',') FROM " + holes), "B2");
}

// A row change is checked against the whole key it would leave, the key columns it names
// from the body and the others from the stored row, on both change routes and every kind
// of these: refused 422 "Duplicate row" with every row as stored, written when the key is
// free.
TEST_F(TableDataEngine, ARowChangeNamingPartOfTheKeyIsCheckedAgainstTheWholeKey) {
  StartServer();
  const std::string pid = NewProject("Table data keys");
  const std::string holes = NewTable(pid, 20, "Boreholes"), trenches = NewTable(pid, 40, "Trenches");
  Exec("INSERT INTO " + DataTable(holes) + " (borehole_name, x, y, z, col_length) VALUES ('X-3', 0, 0, 0, 10)");
  Exec("INSERT INTO " + DataTable(trenches) + " (trench_name, x, y, z) VALUES ('T-1', 0, 0, 0)");
  const std::string hole = Scalar("SELECT id FROM " + DataTable(holes)),
                    trench = Scalar("SELECT id FROM " + DataTable(trenches));
  struct Kind {
    std::string what, tid, pid;
    // The key columns, each with row a's value, row b's and a free one (SQL literals).
    std::vector<std::array<std::string, 4>> keys;
  };
  const Kind kinds[] = {
      {"samples",
       ChildOfKind(holes, 22),
       hole,
       {{"borehole_name", "'X-3'", "'X-4'", "'X-5'"}, {"col_from", "1", "3", "5"}, {"col_before", "2", "4", "6"}}},
      {"inclinometry",
       ChildOfKind(holes, 21),
       hole,
       {{"borehole_name", "'X-3'", "'X-4'", "'X-5'"}, {"depth", "0", "5", "10"}}},
      {"boreholes", NewTable(pid, 20, "More boreholes"), "", {{"borehole_name", "'X-3'", "'X-4'", "'X-5'"}}},
      {"trench pickets",
       ChildOfKind(trenches, 41),
       trench,
       {{"trench_name", "'T-1'", "'T-2'", "'T-3'"}, {"picket_number", "'P1'", "'P2'", "'P3'"}}},
      {"reference book",
       NewTable(pid, 13, "Rocks"),
       "",
       {{"name", "'granite'", "'gneiss'", "'basalt'"}, {"code", "'G'", "'N'", "'B'"}}},
  };
  auto json = [](const std::string& literal) {
    return literal[0] == '\'' ? Json::Value(literal.substr(1, literal.size() - 2)) : Json::Value(std::stod(literal));
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    ASSERT_FALSE(kind.tid.empty());
    const std::string t = DataTable(kind.tid);
    // Row a holds every first value, row b the other in the last key column only.
    auto insert = [&](bool other) {
      std::string columns = kind.pid.empty() ? "" : "pid", values = kind.pid;
      for (size_t k = 0; k < kind.keys.size(); ++k) {
        columns += (columns.empty() ? "" : ", ") + kind.keys[k][0];
        values += (values.empty() ? "" : ", ") + kind.keys[k][other && k + 1 == kind.keys.size() ? 2 : 1];
      }
      return Scalar("INSERT INTO " + t + " (" + columns + ") VALUES (" + values + ") RETURNING id");
    };
    const std::string a = insert(false), b = insert(true);
    std::string row = "id::text";
    for (const auto& key : kind.keys) row += " || '|' || " + key[0] + "::text";
    const std::string rows = "SELECT string_agg(" + row + ", ' ' ORDER BY id) FROM " + t;
    const auto& last = kind.keys.back();
    Json::Value partial(Json::objectValue), whole(Json::objectValue);
    partial[last[0]] = json(last[1]);
    for (const auto& key : kind.keys) whole[key[0]] = json(key[1]);
    for (const bool multi : {false, true}) {
      for (const Json::Value* body : {&partial, &whole}) {
        SCOPED_TRACE(std::string(multi ? "multidata " : "one row ") + (body == &partial ? "partial" : "whole"));
        Json::Value sent = *body;
        if (multi) sent["PK"].append(std::stoi(b));
        const std::string before = Scalar(rows);
        const Reply r = Send("PUT", "/table/" + kind.tid + (multi ? "/multidata" : "/data/" + b), sent);
        EXPECT_EQ(r.status, 422) << r.body;
        EXPECT_EQ(r.json["status"].asString(), "422 Kernel S_FALSE");
        EXPECT_EQ(r.json["message"].asString().rfind("TGeoTableEditor.DataUpdate. Duplicate row. ID: " + a + ",", 0),
                  0u)
            << r.body;
        EXPECT_EQ(Scalar(rows), before);
      }
    }
    // A key no other row holds is written, on either route.
    for (const bool multi : {false, true}) {
      Json::Value free(Json::objectValue);
      free[last[0]] = json(multi ? last[1] : last[3]);
      if (multi) free[kind.keys[0][0]] = json(kind.keys[0][3]);
      if (multi) free["PK"].append(std::stoi(b));
      const Reply written = Send("PUT", "/table/" + kind.tid + (multi ? "/multidata" : "/data/" + b), free);
      EXPECT_EQ(written.status, 204) << written.body;
    }
    // Row b now holds the free first value, then row a's.
    auto text = [](const std::string& literal) {
      return literal[0] == '\'' ? literal.substr(1, literal.size() - 2) : literal;
    };
    std::string expected = a;
    for (const auto& key : kind.keys) expected += "|" + text(key[1]);
    expected += " " + b;
    for (const auto& key : kind.keys) expected += "|" + text(key == kind.keys.front() ? key[3] : key[1]);
    EXPECT_EQ(Scalar(rows), expected);
  }
}

// Several rows changed at once are changed in turn, each checked against the rows as the
// earlier ones left them: the second of two rows that would take one key is refused, and the
// table never holds the key twice.
TEST_F(TableDataEngine, AChangeOfSeveralRowsNeverLeavesTwoOfThemOneKey) {
  StartServer();
  const std::string holes = NewTable(NewProject("Table data keys of several rows"), 20, "Boreholes");
  const std::string samples = ChildOfKind(holes, 22);
  Exec("INSERT INTO " + DataTable(holes) + " (borehole_name, x, y, z, col_length) VALUES ('X-3', 0, 0, 0, 10)");
  const std::string hole = Scalar("SELECT id FROM " + DataTable(holes)), t = DataTable(samples);
  Exec("INSERT INTO " + t + " (pid, borehole_name, col_from, col_before) VALUES (" + hole + ", 'X-3', 1, 2), (" + hole +
       ", 'X-3', 1, 4), (" + hole + ", 'X-3', 3, 4)");
  const std::vector<std::vector<std::string>> ids = Rows("SELECT id FROM " + t + " ORDER BY id");
  const std::string rows = "SELECT string_agg(col_from || '-' || col_before, ' ' ORDER BY id) FROM " + t;
  // col_before 9 gives the first two rows the key X-3 1-9: the first is written, the second
  // refused as its duplicate, the third not reached.
  const Reply r = Send("PUT", "/table/" + samples + "/multidata",
                       R"({"col_before": 9, "PK": [)" + ids[0][0] + ", " + ids[1][0] + ", " + ids[2][0] + "]}");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(r.json["message"].asString().rfind("TGeoTableEditor.DataUpdate. Duplicate row. ID: " + ids[0][0] + ",", 0),
            0u)
      << r.body;
  EXPECT_EQ(Scalar(rows), "1-9 1-4 3-4");
  // A key that stays free for every row is written to all of them.
  EXPECT_EQ(Send("PUT", "/table/" + samples + "/multidata",
                 R"({"borehole_name": "X-3a", "PK": [)" + ids[0][0] + ", " + ids[1][0] + ", " + ids[2][0] + "]}")
                .status,
            204);
  EXPECT_EQ(
      Scalar("SELECT string_agg(borehole_name || ' ' || col_from || '-' || col_before, ', ' ORDER BY id) FROM " + t),
      "X-3a 1-9, X-3a 1-4, X-3a 3-4");
}

// A change of a row that another login deleted, or that never was, is refused 404 naming
// the row, as a read of a row number no row can have, on both change routes, whether it
// names a value or a key column (in the local grid too); of several rows, those before it
// stay changed and those after it as they were.
TEST_F(TableDataEngine, AChangeOfARowThatIsNotThereIsRefusedNamingIt) {
  StartServer();
  const std::string pid = NewProject("Table data rows not there");
  ASSERT_EQ(Send("PUT", "/project/" + pid, R"({"xgeo": 100, "ygeo": 200, "xmin": 0, "ymin": 0, "azimuth": 0})").status,
            204);
  const std::string holes = NewTable(pid, 20, "Boreholes"), t = DataTable(holes);
  Exec("INSERT INTO " + t + " (borehole_name, x, y, z, col_length) VALUES ('B1', 0, 0, 0, 1), ('B2', 0, 0, 0, 1), " +
       "('B3', 0, 0, 0, 1)");
  const std::vector<std::vector<std::string>> ids = Rows("SELECT id FROM " + t + " ORDER BY id");
  const std::string a = ids[0][0], gone = ids[1][0], c = ids[2][0];
  Client other = LoggedInClient();
  ASSERT_EQ(other.Send("DELETE", "/table/" + holes + "/data/" + gone).status, 204);
  const std::string rows =
      "SELECT string_agg(id || ':' || borehole_name || ':' || col_length, ' ' ORDER BY id) FROM " + t;
  const std::string before = Scalar(rows);
  for (const std::string& row : {gone, std::string("999999")}) {
    for (const std::string body : {R"({"col_length": 5})", R"({"borehole_name": "B9"})", R"({"x": 40})"}) {
      for (const std::string query : {"", "?isLocal=True"}) {
        for (const bool multi : {false, true}) {
          SCOPED_TRACE(row + " " + body + query + (multi ? " multidata" : ""));
          const std::string path = "/table/" + holes + (multi ? "/multidata" : "/data/" + row) + query;
          Json::Value sent = ParseJson(body);
          if (multi) sent["PK"].append(std::stoi(row));
          const Reply r = Send("PUT", path, sent);
          EXPECT_EQ(r.status, 404) << r.body;
          EXPECT_EQ(r.json["status"].asString(), "404 Kernel");
          EXPECT_EQ(r.json["message"].asString(),
                    "TGeoTableEditor.DataUpdate: row " + row + " does not exist. E_EMPTY_LIST");
          EXPECT_EQ(Scalar(rows), before);
        }
      }
    }
  }
  const Reply several =
      Send("PUT", "/table/" + holes + "/multidata", R"({"col_length": 7, "PK": [)" + a + ", " + gone + ", " + c + "]}");
  EXPECT_EQ(several.status, 404) << several.body;
  EXPECT_EQ(several.json["message"].asString(),
            "TGeoTableEditor.DataUpdate: row " + gone + " does not exist. E_EMPTY_LIST");
  EXPECT_EQ(Scalar(rows), a + ":B1:7 " + c + ":B3:1");
}

// A body naming the ID column, a parent row that is not there, or a hole and a parent row
// that disagree, is refused 422 naming the column and the reason on both change routes,
// before any row is written; a parent that is there, named with its own hole, moves the row.
TEST_F(TableDataEngine, TheIdAndAParentThatIsNotThereAreRefusedNamingTheColumn) {
  StartServer();
  const std::string holes = NewTable(NewProject("Table data row links"), 20, "Boreholes");
  const std::string samples = ChildOfKind(holes, 22), t = DataTable(samples);
  Exec("INSERT INTO " + DataTable(holes) + " (borehole_name, x, y, z, col_length) VALUES ('B1', 0, 0, 0, 9), " +
       "('B2', 0, 0, 0, 9)");
  const std::string b1 = Scalar("SELECT id FROM " + DataTable(holes) + " WHERE borehole_name = 'B1'");
  const std::string b2 = Scalar("SELECT id FROM " + DataTable(holes) + " WHERE borehole_name = 'B2'");
  Exec("INSERT INTO " + t + " (pid, borehole_name, col_from, col_before) VALUES (" + b1 + ", 'B1', 0, 1), (" + b1 +
       ", 'B1', 1, 2)");
  const std::vector<std::vector<std::string>> ids = Rows("SELECT id FROM " + t + " ORDER BY id");
  const std::string rows =
      "SELECT string_agg(id || ':' || pid || ':' || borehole_name || ':' || col_from, ' ' ORDER BY id) FROM " + t;
  const std::string before = Scalar(rows);
  const struct {
    std::string body, message;
  } cases[] = {
      {R"({"id": 5, "col_from": 7})",
       "TGeoTableEditor.DataUpdate: the ID column id names the row and is not written by a change. "
       "E_SEQUENCE_OPERATIONS"},
      {R"({"pid": 999999, "col_from": 7})",
       "TGeoTableEditor.DataUpdate: pid 999999 names no row of the parent table. E_SEQUENCE_OPERATIONS"},
      // The hole a row is named after and the hole it is under, the one checks and true
      // thickness go by, would differ.
      {R"({"borehole_name": "B1", "pid": )" + b2 + R"(, "col_from": 7})",
       "TGeoTableEditor.DataUpdate: borehole_name \"B1\" and pid " + b2 + " disagree: row " + b2 +
           " of the parent table has borehole_name \"B2\". E_SEQUENCE_OPERATIONS"},
  };
  for (const auto& c : cases) {
    for (const bool multi : {false, true}) {
      SCOPED_TRACE(c.body + (multi ? " multidata" : ""));
      Json::Value sent = ParseJson(c.body);
      if (multi) {
        sent["PK"].append(std::stoi(ids[0][0]));
        sent["PK"].append(std::stoi(ids[1][0]));
      }
      const Reply r = Send("PUT", "/table/" + samples + (multi ? "/multidata" : "/data/" + ids[0][0]), sent);
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_EQ(r.json["status"].asString(), "422 Kernel E_SEQUENCE_OPERATIONS");
      EXPECT_EQ(r.json["message"].asString(), c.message);
      EXPECT_EQ(Scalar(rows), before);
    }
  }
  // A sample moved to another hole: its name and its parent together.
  const Reply moved =
      Send("PUT", "/table/" + samples + "/data/" + ids[1][0], R"({"borehole_name": "B2", "pid": )" + b2 + "}");
  EXPECT_EQ(moved.status, 204) << moved.body;
  EXPECT_EQ(Scalar(rows), ids[0][0] + ":" + b1 + ":B1:0 " + ids[1][0] + ":" + b2 + ":B2:1");
  const Reply under = Send("GET", "/table/" + samples + "/data/byarrayobj?filterByFK=" + b2);
  ASSERT_EQ(under.status, 200) << under.body;
  EXPECT_EQ(under.json["Data"][0]["id"].asString(), ids[1][0]);
}

// A hole deleted while another login moves a sample into it (the sample's borehole_name
// and pid set to the hole's), on both delete routes. Whichever of the two the database
// takes first, each answers what happened, a refusal with its status and text, and no
// sample is left under a hole that is gone: the move first, the delete takes the moved
// sample along; the delete first, the move finds no hole and is refused as for a missing
// parent. Each ordered round holds a row from a third connection until both wait; the free
// rounds let the two race.
TEST_F(TableDataEngine, AHoleDeletedWhileASampleMovesIntoItAnswersWhatHappened) {
  StartServer();
  const std::string holes = NewTable(NewProject("Table data deleted while moved into"), 20, "Boreholes");
  const std::string samples = ChildOfKind(holes, 22), h = DataTable(holes), t = DataTable(samples);
  Client other = LoggedInClient();
  enum class Order { kMoveFirst, kDeleteFirst, kFree };
  int round = 0;
  for (const bool multi : {false, true}) {
    for (const Order order : {Order::kMoveFirst, Order::kDeleteFirst, Order::kFree}) {
      for (int i = 0; i < (order == Order::kFree ? 6 : 2); ++i, ++round) {
        SCOPED_TRACE(std::string(multi ? "multidata" : "one row") + ", round " + std::to_string(round) + ", " +
                     (order == Order::kMoveFirst     ? "move first"
                      : order == Order::kDeleteFirst ? "delete first"
                                                     : "free"));
        // Hole D is deleted; sample S moves into it from hole E; D has a sample of its own.
        const std::string d = "D" + std::to_string(round), e = "E" + std::to_string(round);
        const std::vector<std::string> made =
            Rows("WITH hd AS (INSERT INTO " + h + " (borehole_name, x, y, z, col_length) VALUES ('" + d +
                 "', 0, 0, 0, 9) RETURNING id), he AS (INSERT INTO " + h +
                 " (borehole_name, x, y, z, col_length) VALUES ('" + e +
                 "', 0, 0, 0, 9) RETURNING id), ss AS (INSERT INTO " + t +
                 " (pid, borehole_name, col_from, col_before) SELECT id, '" + e +
                 "', 0, 1 FROM he RETURNING id), so AS " + "(INSERT INTO " + t +
                 " (pid, borehole_name, col_from, col_before) SELECT id, '" + d +
                 "', 1, 2 FROM hd RETURNING id) SELECT hd.id, he.id, ss.id, so.id FROM hd, he, ss, so")
                .at(0);
        const std::string dId = made.at(0), eId = made.at(1), s = made.at(2), own = made.at(3);

        const std::function<Reply()> move = [&] {
          return other.Send("PUT", "/table/" + samples + "/data/" + s,
                            R"({"borehole_name": ")" + d + R"(", "pid": )" + dId + "}");
        };
        const std::function<Reply()> remove = [&] {
          return multi ? client->Send("DELETE", "/table/" + holes + "/multidata", R"({"PK": [)" + dId + "]}")
                       : client->Send("DELETE", "/table/" + holes + "/data/" + dId);
        };
        std::future<Reply> moved, deleted;
        if (order == Order::kFree) {
          moved = std::async(std::launch::async, move);
          deleted = std::async(std::launch::async, remove);
        } else {
          // The first is held at a sample row: the move at its own, the delete at the hole's
          // sample; the second then waits for the first at the hole's row.
          lode::test::HeldTransaction hold(
              lode::test::ConnInfo(Database()),
              "SELECT 1 FROM " + t + " WHERE id = " + (order == Order::kMoveFirst ? s : own) + " FOR UPDATE");
          std::future<Reply>& first = order == Order::kMoveFirst ? moved : deleted;
          std::future<Reply>& second = order == Order::kMoveFirst ? deleted : moved;
          first = std::async(std::launch::async, order == Order::kMoveFirst ? move : remove);
          ASSERT_TRUE(LocksAwaited(1, first)) << "the first did not wait for the held row: " << first.get().body;
          second = std::async(std::launch::async, order == Order::kMoveFirst ? remove : move);
          EXPECT_TRUE(LocksAwaited(2, second)) << "the second did not wait for the first";
          hold.Release();
        }
        const Reply m = moved.get(), r = deleted.get();

        // Every refusal names what happened; a deleted hole leaves no sample under it.
        for (const Reply* reply : {&m, &r}) {
          if (reply->status == 204) continue;
          EXPECT_TRUE(reply->json.isObject() && !reply->json["status"].asString().empty() &&
                      !reply->json["message"].asString().empty())
              << reply->status << ": " << reply->body;
        }
        // The hole, the samples under it, and sample S as "pid:borehole_name".
        const std::vector<std::string> after =
            Rows("SELECT (SELECT count(*) FROM " + h + " WHERE id = " + dId + "), (SELECT count(*) FROM " + t +
                 " WHERE pid = " + dId + "), coalesce((SELECT pid || ':' || borehole_name FROM " + t +
                 " WHERE id = " + s + "), '<gone>')")
                .at(0);
        const bool holeGone = after.at(0) == "0";
        const std::string sample = after.at(2);
        EXPECT_EQ(holeGone, r.status == 204) << r.status << ": " << r.body;
        if (holeGone) {
          EXPECT_EQ(after.at(1), "0");
        }
        if (order == Order::kMoveFirst) {
          EXPECT_EQ(m.status, 204) << m.body;
          EXPECT_EQ(r.status, 204) << r.body;
          EXPECT_EQ(sample, "<gone>");
        } else if (order == Order::kDeleteFirst) {
          EXPECT_EQ(r.status, 204) << r.body;
          EXPECT_EQ(m.status, 422) << m.body;
          EXPECT_EQ(m.json["status"].asString(), "422 Kernel E_SEQUENCE_OPERATIONS");
          EXPECT_EQ(m.json["message"].asString(), "TGeoTableEditor.DataUpdate: pid " + dId +
                                                      " names no row of the parent table. E_SEQUENCE_OPERATIONS");
          EXPECT_EQ(sample, eId + ":" + e);
        } else {
          EXPECT_TRUE(m.status == 204 || m.status == 422) << m.status << ": " << m.body;
          EXPECT_EQ(sample, m.status == 204 && holeGone ? "<gone>" : m.status == 204 ? dId + ":" + d : eId + ":" + e);
        }
      }
    }
  }
}

// "isLocal" on exactly "true" or "True" reads, filters and writes the coordinates in the
// project's local grid; "TRUE" is the stored world coordinates.
TEST_F(TableDataEngine, IsLocalTurnsCoordinatesIntoTheProjectsGrid) {
  StartServer();
  const std::string pid = NewProject("Table data local grid");
  ASSERT_EQ(Send("PUT", "/project/" + pid, R"({"xgeo": 100, "ygeo": 200, "xmin": 0, "ymin": 0, "azimuth": 0})").status,
            204);
  const std::string boreholes = NewTable(pid, 20, "Boreholes");
  const std::string holes = DataTable(boreholes);
  Exec("INSERT INTO " + holes + " (borehole_name, x, y, z, col_length) VALUES ('B1', 110, 230, 5, 10)");
  const std::string base = "/table/" + boreholes + "/data/byarrayobj";
  // With azimuth 0 the local X runs north from ygeo and the local Y east from xgeo.
  const struct {
    std::string query;
    double x, y;
  } reads[] = {{"?isLocal=True", 30, 10}, {"?isLocal=true", 30, 10}, {"?isLocal=TRUE", 110, 230}, {"", 110, 230}};
  for (const auto& c : reads) {
    SCOPED_TRACE(c.query);
    const Reply r = Send("GET", base + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NEAR(r.json["Data"][0]["x"].asDouble(), c.x, 1e-9);
    EXPECT_NEAR(r.json["Data"][0]["y"].asDouble(), c.y, 1e-9);
    EXPECT_NEAR(r.json["Data"][0]["z"].asDouble(), 5, 1e-9);
  }
  const std::string local = R"({"filter": {"name": "x", "operator": "=", "value": 30}})";
  EXPECT_EQ(Send("POST", base + "?isLocal=True", local).status, 200);
  EXPECT_EQ(Send("POST", base, local).status, 204);

  const std::string id = Scalar("SELECT id FROM " + holes);
  ASSERT_EQ(Send("PUT", "/table/" + boreholes + "/data/" + id + "?isLocal=True", R"({"x": 40})").status, 204);
  EXPECT_EQ(Scalar("SELECT round(x::numeric, 6) || '|' || round(y::numeric, 6) FROM " + holes),
            "110.000000|240.000000");
}

// A distinct selection lists the values of its column, which nothing else can order (the
// database refuses it): an order by another column or by the ID is the client's error,
// answered 422 naming it, in every layout; the column itself orders the values.
TEST_F(TableDataEngine, ADistinctSelectionOrderedByAnotherColumnIsRefused) {
  StartServer();
  const std::string tid = TableWithRows(4);
  for (const std::string layout : {"byarrayobj", "bycol"})
    for (const std::string column : {"n", "id", "ID"}) {
      SCOPED_TRACE(layout + " " + column);
      const Reply r = Send("POST", "/table/" + tid + "/data/" + layout,
                           R"({"distinct": "note", "order": [{"name": ")" + column + R"(", "operator": "desc"}]})");
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_EQ(r.json["status"].asString(), "422");
      EXPECT_EQ(r.json["message"].asString(), "Order by \"" + column +
                                                  "\" does not apply to the distinct values of \"note\": order "
                                                  "them by \"note\" alone.");
    }
  const Reply own = Send("POST", "/table/" + tid + "/data/byarrayobj",
                         R"({"distinct": "note", "order": [{"name": "note", "operator": "desc"}]})");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.json["Data"][0]["note"].asString(), "row 4");
  EXPECT_EQ(own.json["Data"][0].size(), 1u);
}

// Two logins read pages of one table with different filters at once.
TEST_F(TableDataEngine, ConcurrentFilteredReadsKeepTheirOwnRows) {
  StartServer();
  const std::string tid = TableWithRows(40);
  Client other = LoggedInClient();
  auto reads = [&](Client c, int wanted) {
    int wrong = 0;
    for (int i = 0; i < 16; ++i) {
      const Reply r =
          c.Send("GET", "/table/" + tid + "/data/byarrayobj?filterByColName=n&ValInt=" + std::to_string(wanted));
      if (r.status != 200 || Ns(r) != std::vector<int>{wanted}) ++wrong;
    }
    return wrong;
  };
  std::future<int> first = std::async(std::launch::async, reads, *client, 3);
  std::future<int> second = std::async(std::launch::async, reads, other, 30);
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), 0);
}

}  // namespace
}  // namespace lodegate::test
