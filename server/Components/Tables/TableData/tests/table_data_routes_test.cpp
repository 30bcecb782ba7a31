// The table-data routes over loopback HTTP against the fake engine: the row filter a request
// builds (the journal of its calls), each route's refusals and engine results, replies
// compared whole.
#include <gtest/gtest.h>
#include <json/json.h>
#include <web/log.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lodegate/test/routes.h"

using namespace lodegate::test;
namespace fs = std::filesystem;

namespace {

const std::string kTable = "D4D4D4D4-0000-4000-8000-000000000004";  // 3 rows
const std::string kEmpty = "A7A7A7A7-0000-4000-8000-000000000007";  // no rows
const std::string kUnder = "E5E5E5E5-0000-4000-8000-000000000005";  // under kEmpty
const std::string kHoles = "B8B8B8B8-0000-4000-8000-000000000008";  // boreholes 1 and 2
const std::string kHoleSamples = "C9C9C9C9-0000-4000-8000-000000000009";  // 2 under 1, 1 under 2
const std::string kCatalogue = R"({"projects": [
  {"id": "A1A1A1A1-0000-4000-8000-000000000001", "name": "Alpha", "tables": [
    {"id": "D4D4D4D4-0000-4000-8000-000000000004", "name": "Boreholes", "group": 11, "columns": [
      {"name": "Depth", "dbname": "depth", "typedata": 1},
      {"name": "Count", "dbname": "cnt", "typedata": 0, "default": "7"},
      {"name": "Note", "dbname": "note", "typedata": 3},
      {"name": "Flag", "dbname": "flag", "typedata": 2},
      {"name": "Taken", "dbname": "taken", "typedata": 4}], "data": [
      {"id": 1, "depth": 2.5, "cnt": 1, "note": "a", "flag": true, "taken": 1700000000},
      {"id": 2, "depth": 7.5, "cnt": 2, "note": "x' OR '1'='1", "flag": false},
      {"id": 3, "depth": 10.0, "cnt": 5, "note": "b", "flag": true, "taken": 86400}]},
    {"id": "A7A7A7A7-0000-4000-8000-000000000007", "name": "Plain", "group": 11, "tables": [
      {"id": "E5E5E5E5-0000-4000-8000-000000000005", "name": "Under", "group": 22}]},
    {"id": "B8B8B8B8-0000-4000-8000-000000000008", "name": "Holes", "group": 20, "columns": [
      {"name": "Name", "dbname": "borehole_name", "typedata": 3, "key": true}], "data": [
      {"id": 1, "borehole_name": "B1"}, {"id": 2, "borehole_name": "B2"}], "tables": [
      {"id": "C9C9C9C9-0000-4000-8000-000000000009", "name": "Samples", "group": 22, "columns": [
        {"name": "Hole", "dbname": "borehole_name", "typedata": 3},
        {"name": "From", "dbname": "col_from", "typedata": 1}], "data": [
        {"id": 1, "pid": 1, "borehole_name": "B1", "col_from": 0},
        {"id": 2, "pid": 1, "borehole_name": "B1", "col_from": 1},
        {"id": 3, "pid": 2, "borehole_name": "B2", "col_from": 0}]}]}]}]})";

const std::string kData = "/table/" + kTable + "/data/";
const std::string kGetTable = "GetTableByID;";

// The engine's text of a page of kTable: data is the "Data" value as written at depth 1.
std::string PageText(int rows, const std::string& data, int page, int pages, int perPage) {
  return "{\n  \"ID\": \"" + kTable +
         "\",\n  \"Name\": \"Boreholes\",\n  \"Group\": 11,\n  \"GroupName\": \"Table\",\n  \"ProjectID\": "
         "\"A1A1A1A1-0000-4000-8000-000000000001\",\n  \"Owner\": \"A1A1A1A1-0000-4000-8000-000000000001\",\n  "
         "\"RowCount\": " +
         std::to_string(rows) + ",\n  \"Data\": " + data +
         ",\n  \"pagination\": {\n    \"page\": " + std::to_string(page) +
         ",\n    \"pages\": " + std::to_string(pages) +
         ",\n    \"items\": 3,\n    \"perpage\": " + std::to_string(perPage) + "\n  }\n}";
}
// The second row by row, and the third by column (a date-time as its day count).
const std::string kSecondByRow = R"({
    "0": [
      2,
      7.5,
      2,
      "x' OR '1'='1",
      false,
      0
    ]
  })";
const std::string kThirdByColumn = R"({
    "id": [
      3
    ],
    "depth": [
      10.0
    ],
    "cnt": [
      5
    ],
    "note": [
      "b"
    ],
    "flag": [
      true
    ],
    "taken": [
      25570.0
    ]
  })";

class TableDataRoutes : public FakeRouteTest {
 protected:
  // The "id" values of a "byarrayobj" reply, in its order.
  static std::vector<int> Ids(const Reply& reply) {
    std::vector<int> ids;
    for (const Json::Value& row : reply.json["Data"]) ids.push_back(row["id"].asInt());
    return ids;
  }
  std::vector<int> StoredIds(const std::string& tid) const {
    std::vector<int> ids;
    for (const Json::Value& row : engine.Rows(tid)) ids.push_back(row["id"].asInt());
    return ids;
  }
  // The journal after the table was opened, without the lookups of the filter language.
  std::string JournalOf(const std::string& method, const std::string& path, const std::string& body = "") {
    engine.ClearJournal();
    Send(method, path, body);
    std::string journal;
    for (const std::string& call : engine.JournalCalls())
      if (call != "GetTableByID" && call != "ColumnByName" && call.rfind("QueryInterface", 0) != 0 && call != "GetID" &&
          call != "GetColumn")
        journal += call + ";";
    return journal;
  }
};

// What a request turns into: the filter calls in their order, or a 422 before DBSetFilter.
TEST_F(TableDataRoutes, RequestsBecomeRowFilters) {
  StartWith(kCatalogue);
  const std::string tail = "DBSetFilter;SetRecalcCoords(false);DBRowCount;";
  const std::string rows = "DBSelect;GetJsonData(4);";
  const struct {
    std::string query, body, journal;  // "" journal: refused with 422
    bool none = false;  // no row matches: 204 after the count
  } cases[] = {
      {"", "", "NewFilter;SetPage(1,500);"},
      {"?page=0&perpage=0", "", "NewFilter;SetPage(1,500);"},
      {"?page=-3&perpage=-5", "", "NewFilter;SetPage(1,500);"},
      {"?perpage=501", "", "NewFilter;SetPage(1,500);"},
      {"?perpage=500&page=2", "", "NewFilter;SetPage(2,500);"},
      {"?perpage=1", "", "NewFilter;SetPage(1,1);"},
      {"?perpage=%207&page=%2B3", "", "NewFilter;SetPage(3,7);"},
      {"?perpage=12abc", "", "NewFilter;SetPage(1,12);"},
      {"?perpage=abc", "", ""},
      {"?page=abc", "", ""},
      {"?page=99999999999", "", ""},
      {"?page=", "", "NewFilter;SetPage(1,500);"},
      {"?filterByFK=12abc", "", "NewFilter;SetFilterByFK(12);SetPage(1,500);"},  // no parent table: all rows
      {"?filterByFK=abc", "", ""},
      {"?ValInt=5", "", ""},
      {"?ValStr=x", "", ""},
      {"?filterByColName=nope&ValInt=5", "", ""},
      {"?filterByColName=CNT&ValInt=5", "", "NewFilter;SetFilterByInt(CNT,5);SetPage(1,500);"},
      {"?filterByColName=note&ValStr=x'%20OR%20'1'='1&ValInt=2", "",
       "NewFilter;SetFilterByInt(note,2);SetFilterByStr(note,x' OR '1'='1);SetPage(1,500);", true},
      {"", R"({"filter": {"name": "depth", "operator": ">", "value": 5}})",
       "NewFilter;SetSQLFilter(( depth > 5 ));SetPage(1,500);"},
      {"", R"({"distinct": " note ", "order": [{"name": "note", "operator": "desc"}]})",
       "NewFilter;SetDistinct(note);SetSQLOrder(note desc);SetPage(1,500);"},
      {"", R"({"distinct": 5})", ""},
      {"", R"({"distinct": "nope"})", ""},
      {"", R"({"order": []})", ""},
      {"", R"({"order": [{"name": "cnt", "operator": "up"}]})", ""},
      {"", R"({"filter": {"name": "nope", "operator": "=", "value": 1}})", ""},
      {"?filterguid=not-a-guid", "", ""},
      {"?filterguid=00000000-0000-4000-8000-000000000000", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.body);
    const std::string journal = JournalOf(c.body.empty() ? "GET" : "POST", kData + "byarrayobj" + c.query, c.body);
    if (c.journal.empty()) {
      EXPECT_EQ(journal.find("DBSetFilter"), std::string::npos) << journal;
    } else {
      EXPECT_EQ(journal, c.journal + tail + (c.none ? "" : rows));
    }
  }
  const Reply refused = Send("GET", kData + "bycol?page=abc");
  ExpectReply(refused, 422, ErrorBody("422", "Request to filter is not OK" + kTable + ": page must be integer!"),
              kTextType);
  // A value that is not whole UTF-8 text is refused as every other bad value is.
  for (const std::string& value : {std::string("\xFF\xFE"), std::string("a\\u0000b"), std::string("\xED\xA0\x80")}) {
    SCOPED_TRACE(value);
    const std::string body = R"({"filter": {"name": "note", "operator": "=", "value": ")" + value + "\"}}";
    ExpectReply(Send("POST", kData + "byarrayobj", body), 422,
                ErrorBody("422", "Request to filter is not OK" + kTable + ": Some problems with Filter body param"),
                kTextType);
  }
}

TEST_F(TableDataRoutes, PagedReadAnswersEachEngineResult) {
  StartWith(kCatalogue);
  const std::string path = kData + "byrow";
  const RouteCase cases[] = {
      {.what = "rows",
       .method = "GET",
       .path = path + "?perpage=1&page=2",
       .status = 200,
       .expectedBody = PageText(1, kSecondByRow, 2, 3, 1),
       .expectedType = kJsonType},
      {.what = "bycol",
       .method = "GET",
       .path = kData + "bycol?perpage=2&page=2",
       .status = 200,
       .expectedBody = PageText(1, kThirdByColumn, 2, 2, 2),
       .expectedType = kJsonType},
      {.what = "BYROW answers bycol",
       .method = "GET",
       .path = kData + "BYROW?perpage=2&page=2",
       .status = 200,
       .expectedBody = PageText(1, kThirdByColumn, 2, 2, 2),
       .expectedType = kJsonType},
      {.what = "past the last page",
       .method = "GET",
       .path = kData + "byarray?perpage=2&page=3",
       .status = 200,
       .expectedBody = PageText(0, "[]", 3, 2, 2),
       .expectedType = kJsonType},
      {.what = "no rows",
       .method = "GET",
       .path = "/table/" + kEmpty + "/data/byobj",
       .status = 204,
       .expectedType = kJsonType},
      {.what = "unknown column in the filter",
       .method = "GET",
       .path = path,
       .script = ScriptedAnswer("DBSetFilter", "E_SEQUENCE_OPERATIONS", "Incorrect column name: x"),
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel E_SEQUENCE_OPERATIONS", "Incorrect column name: x")},
      {.what = "filter refused",
       .method = "GET",
       .path = path,
       .script = ScriptedAnswer("DBSetFilter", "S_FALSE", "nil"),
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel S_FALSE", "nil")},
      {.what = "filter failed",
       .method = "GET",
       .path = path,
       .script = ScriptedAnswer("DBSetFilter", "E_EXCEPT", "x"),
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel UnknownError", "x")},
      {.what = "no filter",
       .method = "GET",
       .path = path,
       .script = ScriptedAnswer("NewFilter", "S_FALSE"),
       .status = 422,
       .expectedBody = ErrorBody("422", "Request to filter is not OK" + kTable + ": Cannot create filter ")},
      {.what = "select failed",
       .method = "GET",
       .path = path,
       .script = ScriptedAnswer("DBSelect", "S_FALSE", "down"),
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel UnknownError", "down"),
       .expectedType = kJsonType},
      {.what = "json failed",
       .method = "GET",
       .path = path,
       .script = ScriptedAnswer("GetJsonData(1)", "S_FALSE", "no json"),
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel UnknownError", "no json"),
       .expectedType = kJsonType},
      {.what = "neither layout nor row",
       .method = "GET",
       .path = kData + "bytable",
       .status = 404,
       .expectedBody = "Page not found"},
  };
  for (const RouteCase& c : cases) Check(c);
}

// A refused filter is logged with its reason, but for S_FALSE, which writes no line.
TEST_F(TableDataRoutes, RefusedFiltersLogTheirLines) {
  StartWith(kCatalogue);
  const struct {
    std::string result, line;  // "" line: none
  } cases[] = {
      {"E_SEQUENCE_OPERATIONS",
       "[TableParamFilter] Response 500: Internal Server Error \nCannot set filter: E_SEQUENCE_OPERATIONS"},
      {"E_EXCEPT", "[TableParamFilter] Response 500: Internal Server Error \nCannot set filter "},
      {"S_FALSE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    engine.Script(ScriptedAnswer("DBSetFilter", c.result, "refused"));
    web::LogCapture log;
    EXPECT_EQ(Send("GET", kData + "bycol").status, 500);
    std::vector<std::string> refusals;
    for (const std::string& line : log.lines())
      if (line.find("Response 500") != std::string::npos) refusals.push_back(line);
    ASSERT_EQ(refusals.size(), c.line.empty() ? 0u : 1u);
    if (!c.line.empty()) {
      EXPECT_NE(refusals[0].find(c.line), std::string::npos) << refusals[0];
    }
  }
}

TEST_F(TableDataRoutes, SavedFilterRepliesKeepTheEngineText) {
  StartWith(kCatalogue);
  const std::string body = R"({"filter": {"name": "depth", "operator": ">", "value": 5}, "save filter": null})";
  const Reply saved = Send("POST", kData + "byobj", body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string guid = saved.json["filterguid"].asString();
  const std::string read =
      Send("POST", kData + "byobj", R"({"filter": {"name": "depth", "operator": ">", "value": 5}})").body;
  EXPECT_EQ(saved.body, read.substr(0, read.size() - 1) + R"(,"filterguid":")" + guid + "\"}");
  EXPECT_EQ(saved.json["pagination"]["items"].asInt(), 2);
  // The saved text applied by id, in lower case, in place of the body's.
  std::string lower = guid;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(JournalOf("POST", kData + "byobj?filterguid=" + lower,
                      R"({"filter": {"name": "cnt", "operator": "=", "value": 1}})"),
            "NewFilter;SetSQLFilter(( cnt = 1 ));SetSQLFilter(( depth > 5 ));SetPage(1,500);DBSetFilter;"
            "SetRecalcCoords(false);DBRowCount;DBSelect;GetJsonData(2);");

  const Reply none = Send("POST", "/table/" + kEmpty + "/data/bycol", R"({"save filter": 1})");
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(none.header("filterguid").size(), 36u);
}

// A saved filter past the record bound is refused 413, one past the login's disk quota or
// the store's limit 507, each with its text and no file written.
TEST_F(TableDataRoutes, SavedFiltersPastTheirBoundsAreRefusedAndNothingWritten) {
  const struct {
    std::string key;
    int status;
    std::string message;
  } cases[] = {
      {"store_record_max_size", 413, "Saved filter of "},
      {"disk_quota_per_login", 507, "Disk quota exceeded: the login keeps "},
      {"filter_store_max_size", 507, "Disk quota exceeded: the server's saved filters hold "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Json::Value overrides;
    overrides["custom_config"][c.key] = 100;
    overrides["custom_config"]["store_share_per_login"] = 100;  // the store's limit, not one login's share of it
    StartWith(kCatalogue, overrides);
    const Reply r = Send("POST", kData + "byobj",
                         R"({"filter": {"name": "note", "operator": "=", "value": ")" + std::string(200, 'n') +
                             R"("}, "save filter": null})");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json["message"].asString().rfind(c.message, 0), 0u) << r.body;
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(dir() / "filters", ec) || ec) << "a saved filter was written";
  }
}

// Each login keeps its own condition text; a login by header gets no framework session for it.
TEST_F(TableDataRoutes, KeptConditionTextBelongsToTheLogin) {
  StartWith(kCatalogue);
  Client second = LoggedInClient();
  ASSERT_EQ(Send("POST", kData + "bycol", R"({"filter": {"name": "cnt", "operator": "=", "value": 1}})").status, 200);
  const Reply other =
      second.Send("POST", kData + "bycol", R"({"filter": {"name": "cnt", "operator": "=", "value": 2}})");
  ASSERT_EQ(other.status, 200);
  EXPECT_EQ(other.header("Set-Cookie"), "");
  const std::string mine = Send("POST", kData + "bycol", R"({"save filter": 1})").json["filterguid"].asString();
  const std::string theirs =
      second.Send("POST", kData + "bycol", R"({"save filter": 1})").json["filterguid"].asString();
  EXPECT_EQ(JournalOf("GET", kData + "bycol?filterguid=" + mine),
            "NewFilter;SetSQLFilter(( cnt = 1 ));SetPage(1,500);DBSetFilter;SetRecalcCoords(false);DBRowCount;"
            "DBSelect;GetJsonData(0);");
  EXPECT_EQ(JournalOf("GET", kData + "bycol?filterguid=" + theirs),
            "NewFilter;SetSQLFilter(( cnt = 2 ));SetPage(1,500);DBSetFilter;SetRecalcCoords(false);DBRowCount;"
            "DBSelect;GetJsonData(0);");
}

// A refusal before "filter" is read keeps the text kept before; a refusal after it keeps the
// new text; a logout takes the text with the login.
TEST_F(TableDataRoutes, KeptConditionTextFollowsRefusalsAndGoesWithTheLogin) {
  StartWith(kCatalogue);
  // The condition text a save of the login's kept text stores, as its later use applies it.
  auto savedText = [&]() -> std::string {
    const Reply saved = Send("POST", kData + "bycol", R"({"save filter": 1})");
    EXPECT_EQ(saved.status, 200) << saved.body;
    const std::string journal = JournalOf("GET", kData + "bycol?filterguid=" + saved.json["filterguid"].asString());
    const size_t start = journal.find("SetSQLFilter(");
    const size_t end = journal.find(");SetPage");
    if (start == std::string::npos || end == std::string::npos) return "<none>: " + journal;
    return journal.substr(start + 13, end - start - 13);
  };
  auto filter = [](int value) {
    return R"({"filter": {"name": "cnt", "operator": "=", "value": )" + std::to_string(value) + "}";
  };
  ASSERT_EQ(Send("POST", kData + "bycol", filter(1) + "}").status, 200);
  EXPECT_EQ(savedText(), "( cnt = 1 )");
  EXPECT_EQ(Send("POST", kData + "bycol?filterByFK=abc", filter(2) + "}").status, 422);
  EXPECT_EQ(savedText(), "( cnt = 1 )");
  EXPECT_EQ(Send("POST", kData + "bycol", filter(5) + R"(, "distinct": "nope"})").status, 422);
  EXPECT_EQ(savedText(), "( cnt = 5 )");

  ASSERT_EQ(Send("DELETE", "/auth").status, 200);
  client = LoggedInClient();
  EXPECT_EQ(savedText(), "");
}

TEST_F(TableDataRoutes, RowNumbersBeyond32BitsNameNoRow) {
  StartWith(kCatalogue);
  for (const std::string digits : {"2147483648", "4294967297", "12345678901234567890"}) {
    for (const std::string method : {"GET", "PUT", "DELETE"}) {
      SCOPED_TRACE(method + " " + digits);
      engine.ClearJournal();
      const Reply r = Send(method, kData + digits, R"({"cnt": 1})");
      ExpectReply(r, 404, ErrorBody("404 Kernel", "Cannot get data line " + digits),
                  method == "GET" ? kJsonType : kTextType);
      EXPECT_EQ(engine.Journal(), kGetTable);
    }
  }
}

TEST_F(TableDataRoutes, RowChangesCheckEverythingFirst) {
  StartWith(kCatalogue);
  const std::string row = kData + "2";
  const std::string multi = "/table/" + kTable + "/multidata";
  const RouteCase cases[] = {
      {.what = "string for int",
       .method = "PUT",
       .path = row,
       .body = R"({"cnt": "5"})",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel", "cnt must be int 0")},
      {.what = "fraction for int",
       .method = "PUT",
       .path = row,
       .body = R"({"cnt": 5.5})",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel", "cnt must be int 0")},
      {.what = "null for int",
       .method = "PUT",
       .path = row,
       .body = R"({"cnt": null})",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel", "cnt must be int 0")},
      {.what = "bool for string",
       .method = "PUT",
       .path = row,
       .body = R"({"note": true})",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel", "note must be string ")},
      {.what = "text for double",
       .method = "PUT",
       .path = row,
       .body = R"({"depth": "1"})",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel", "depth must be double 0.000000")},
      {.what = "number for bool",
       .method = "PUT",
       .path = row,
       .body = R"({"flag": 1})",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel", "flag must be bool 0")},
      {.what = "fraction for date-time",
       .method = "PUT",
       .path = row,
       .body = R"({"taken": 1.5})",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel", "taken must be int 0")},
      {.what = "first bad member in byte order",
       .method = "PUT",
       .path = row,
       .body = R"({"note": 1, "cnt": "x"})",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel", "cnt must be int 0")},
      {.what = "no body",
       .method = "PUT",
       .path = row,
       .status = 422,
       .expectedBody = ErrorBody("422", "Request does not have body. Body is required.")},
      {.what = "duplicate",
       .method = "PUT",
       .path = row,
       .body = R"({"cnt": 1})",
       .script = ScriptedAnswer("DataUpdate(2)", "S_FALSE", "duplicate"),
       .refused = "DataUpdate(2)",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel S_FALSE", "duplicate")},
      {.what = "refused change",
       .method = "PUT",
       .path = row,
       .body = R"({"cnt": 1})",
       .script = ScriptedAnswer("DataUpdate(2)", "E_SEQUENCE_OPERATIONS", "no"),
       .refused = "DataUpdate(2)",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS", "no")},
      {.what = "row not there",
       .method = "PUT",
       .path = row,
       .body = R"({"cnt": 1})",
       .script = ScriptedAnswer("DataUpdate(2)", "E_EMPTY_LIST", "gone"),
       .refused = "DataUpdate(2)",
       .status = 404,
       .expectedBody = ErrorBody("404 Kernel", "gone")},
      {.what = "row not there among several",
       .method = "PUT",
       .path = multi,
       .body = R"({"cnt": 1, "PK": [2]})",
       .script = ScriptedAnswer("DataUpdate(2)", "E_EMPTY_LIST", "gone"),
       .refused = "DataUpdate(2)",
       .status = 404,
       .expectedBody = ErrorBody("404 Kernel", "gone")},
      {.what = "failed change",
       .method = "PUT",
       .path = row,
       .body = R"({"cnt": 1})",
       .script = ScriptedAnswer("DataUpdate(2)", "E_EXCEPT", "db"),
       .refused = "DataUpdate(2)",
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel UnknownError", "db")},
      {.what = "change",
       .method = "PUT",
       .path = row,
       .body = R"({"cnt": 5.0, "depth": -9999999.9, "note": "[NULL]", "flag": true, "taken": 1700000000})",
       .status = 204},
      {.what = "bad id among ids",
       .method = "DELETE",
       .path = multi,
       .body = R"({"PK": [3, "x", 5]})",
       .status = 422,
       .expectedBody = ErrorBody("422", "ID is incorrect")},
      {.what = "ids not an array",
       .method = "PUT",
       .path = multi,
       .body = R"({"cnt": 1, "PK": 5})",
       .status = 422,
       .expectedBody = ErrorBody("422", "ID is incorrect")},
      {.what = "id beyond 32 bits",
       .method = "PUT",
       .path = multi,
       .body = R"({"cnt": 1, "PK": [2147483648]})",
       .status = 422,
       .expectedBody = ErrorBody("422", "ID is incorrect")},
      {.what = "bad value for several",
       .method = "PUT",
       .path = multi,
       .body = R"({"cnt": "x", "PK": [1, 2]})",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel", "cnt must be int 0")},
      {.what = "no PK",
       .method = "DELETE",
       .path = multi,
       .body = "{}",
       .status = 422,
       .expectedBody = ErrorBody("422", "Request does not have essential field PK")},
      {.what = "no ids", .method = "DELETE", .path = multi, .body = R"({"PK": []})", .status = 204},
      {.what = "several deleted", .method = "DELETE", .path = multi, .body = R"({"PK": [1, 2]})", .status = 204},
      // A refused delete says why on both routes; of several rows, which were deleted before it.
      {.what = "single delete fails unexplained",
       .method = "DELETE",
       .path = row,
       .script = ScriptedAnswer("DataDelete(2)", "S_FALSE"),
       .refused = "DataDelete(2)",
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel UnknownError", "Cannot delete table data line 2")},
      {.what = "single delete fails",
       .method = "DELETE",
       .path = row,
       .script = ScriptedAnswer("DataDelete(2)", "E_EXCEPT", "db"),
       .refused = "DataDelete(2)",
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel UnknownError", "db")},
      {.what = "single delete of a row whose child rows have rows",
       .method = "DELETE",
       .path = row,
       .script = ScriptedAnswer("DataDelete(2)", "E_SEQUENCE_OPERATIONS", "grandchildren"),
       .refused = "DataDelete(2)",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS", "grandchildren")},
      {.what = "single delete broken off by another session",
       .method = "DELETE",
       .path = row,
       .script = ScriptedAnswer("DataDelete(2)", "E_TABLE_BUSY", "try again"),
       .refused = "DataDelete(2)",
       .status = 409,
       .expectedBody = ErrorBody("409", "try again")},
      {.what = "first of several deletes broken off by another session",
       .method = "DELETE",
       .path = multi,
       .body = R"({"PK": [2, 1]})",
       .script = ScriptedAnswer("DataDelete(2)", "E_TABLE_BUSY", "try again"),
       .refused = "DataDelete(2)",
       .status = 409,
       .expectedBody = ErrorBody("409", "try again")},
      {.what = "a later one of several deletes refused",
       .method = "DELETE",
       .path = multi,
       .body = R"({"PK": [1, 99, 2]})",
       .script = ScriptedAnswer("DataDelete(2)", "E_SEQUENCE_OPERATIONS", "grandchildren."),
       .refused = "DataDelete(2)",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS",
                                 "grandchildren. The rows listed before it were deleted: 1, 99.")},
      {.what = "a later one of several deletes fails",
       .method = "DELETE",
       .path = multi,
       .body = R"({"PK": [1, 2]})",
       .script = ScriptedAnswer("DataDelete(2)", "E_EXCEPT", "db."),
       .refused = "DataDelete(2)",
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel UnknownError", "db. The rows listed before it were deleted: 1.")},
      {.what = "new row under no parent",
       .method = "POST",
       .path = "/table/" + kTable + "/newline",
       .script = ScriptedAnswer("DataInsert", "E_SEQUENCE_OPERATIONS", "no parent"),
       .refused = "DataInsert",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS", "no parent")},
      {.what = "new row",
       .method = "POST",
       .path = "/table/" + kTable + "/newline",
       .status = 201,
       .expectedBody = R"({"id":4})",
       .expectedType = kJsonType},
  };
  for (const RouteCase& c : cases) Check(c);

  // Rows 1 and 2 are deleted by now.
  EXPECT_EQ(JournalOf("PUT", multi, R"({"cnt": 7, "PK": [3, 4]})"),
            "SetValueInteger(cnt,7);SetRecalcCoords(false);DataUpdate(3);SetValueInteger(cnt,7);"
            "SetRecalcCoords(false);DataUpdate(4);");
}

// The fake engine's rows answer a filter as the engine's data tables do
// (TableDataEngine.QueryAndBodyFiltersSelectTheRowsTheyName and the borehole tests of
// lodegate_engine_routes_tests).
TEST_F(TableDataRoutes, SeededRowsAreSelectedAsTheFilterSays) {
  StartWith(kCatalogue);
  const std::string samples = "/table/" + kHoleSamples + "/data/byarrayobj";
  const struct {
    std::string what, method, path, body;
    int status;
    std::vector<int> ids;
  } cases[] = {
      {"integer equality", "GET", "?filterByColName=CNT&ValInt=5", "", 200, {3}},
      {"text equality", "GET", "?filterByColName=note&ValStr=x'%20OR%20'1'='1", "", 200, {2}},
      {"no row holds the number", "GET", "?filterByColName=cnt&ValInt=12abc", "", 204, {}},
      {"condition and order",
       "POST",
       "",
       R"({"filter": {"name": "depth", "operator": ">", "value": 5}, "order": [{"name": "cnt", "operator": "desc"}]})",
       200,
       {3, 2}},
      {"contains, letter case ignored",
       "POST",
       "",
       R"({"filter": {"name": "note", "operator": "*=", "value": "B"}})",
       200,
       {3}},
      {"either of two",
       "POST",
       "",
       R"({"filter": {"or": [{"name": "cnt", "operator": "=", "value": 1},
                             {"name": "cnt", "operator": "=", "value": 5}]}})",
       200,
       {1, 3}},
      {"order only", "POST", "", R"({"order": [{"name": "depth", "operator": "desc"}]})", 200, {3, 2, 1}},
      {"second page", "GET", "?perpage=2&page=2", "", 200, {3}},
      {"past the last page", "GET", "?perpage=2&page=3", "", 200, {}},
      {"samples of a borehole", "GET", samples + "?filterByFK=1", "", 200, {1, 2}},
      {"samples of no borehole", "GET", samples + "?filterByFK=999999", "", 204, {}},
      // An order that begins the kind's order goes on with it in its direction.
      {"samples by name descending",
       "POST",
       samples,
       R"({"order": [{"name": "borehole_name", "operator": "desc"}]})",
       200,
       {3, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.path.rfind("/", 0) == 0 ? c.path : kData + "byarrayobj" + c.path;
    const Reply r = Send(c.method, path, c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Ids(r), c.ids);
  }
  EXPECT_EQ(Send("GET", kData + "byarrayobj?perpage=2&page=3").json["pagination"]["items"].asInt(), 3);

  const Reply distinct = Send("POST", kData + "byarrayobj", R"({"distinct": "flag"})");
  ASSERT_EQ(distinct.status, 200) << distinct.body;
  EXPECT_EQ(distinct.json["Data"], ParseJson(R"([{"flag": false}, {"flag": true}])"));
  EXPECT_EQ(distinct.json["pagination"]["items"].asInt(), 2);
  // An order by another column, the ID too, has nothing to sort the values by: refused
  // naming it, before the engine is asked; the column itself orders them either way.
  const std::string refusal = "\": order them by \"flag\" alone.";
  for (const auto& [order, message] : std::vector<std::pair<std::string, std::string>>{
           {R"([{"name": "cnt", "operator": "asc"}])",
            "Order by \"cnt\" does not apply to the distinct values of \"flag" + refusal},
           {R"([{"name": "flag", "operator": "desc"}, {"name": "id", "operator": "asc"}])",
            "Order by \"id\" does not apply to the distinct values of \"flag" + refusal}}) {
    SCOPED_TRACE(order);
    engine.ClearJournal();
    const Reply otherOrder = Send("POST", kData + "byarrayobj", R"({"distinct": "flag", "order": )" + order + "}");
    EXPECT_EQ(otherOrder.status, 422) << otherOrder.body;
    EXPECT_EQ(otherOrder.json["status"].asString(), "422");
    EXPECT_EQ(otherOrder.json["message"].asString(), message);
    EXPECT_EQ(engine.Journal().find("DBSetFilter"), std::string::npos);
  }
  const Reply ownOrder =
      Send("POST", kData + "byarrayobj", R"({"distinct": "FLAG", "order": [{"name": "flag", "operator": "desc"}]})");
  ASSERT_EQ(ownOrder.status, 200) << ownOrder.body;
  EXPECT_EQ(ownOrder.json["Data"], ParseJson(R"([{"flag": true}, {"flag": false}])"));
}

// Row changes write the fake engine's rows as the engine writes its data tables
// (TableDataEngine.RowChangesWriteTheDataTable, BoreholesKeepUniqueNamesAndTheirSamples,
// ANewSampleNeedsABorehole).
TEST_F(TableDataRoutes, RowChangesWriteTheSeededRows) {
  StartWith(kCatalogue);
  ASSERT_EQ(Send("PUT", kData + "2",
                 R"({"cnt": 5.0, "depth": -9999999.9, "note": "[NULL]", "flag": true, "taken": 1700000000})")
                .status,
            204);
  EXPECT_EQ(engine.Rows(kTable)[1],
            ParseJson(R"({"id": 2, "depth": null, "cnt": 5, "note": null, "flag": true, "taken": 1700000000})"));

  // A new row: the next ID, Booleans false, the defaults.
  const Reply created = Send("POST", "/table/" + kTable + "/newline");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body, R"({"id":4})");
  EXPECT_EQ(engine.Rows(kTable)[3], ParseJson(R"({"id": 4, "cnt": 7, "flag": false})"));

  ASSERT_EQ(Send("PUT", "/table/" + kTable + "/multidata", R"({"note": "m", "PK": [1, 3]})").status, 204);
  EXPECT_EQ(engine.Rows(kTable)[0]["note"], "m");
  EXPECT_EQ(engine.Rows(kTable)[2]["note"], "m");
  ASSERT_EQ(Send("DELETE", "/table/" + kTable + "/multidata", R"({"PK": [3, 99]})").status, 204);
  EXPECT_EQ(StoredIds(kTable), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(Send("POST", "/table/" + kTable + "/newline").body, R"({"id":5})");  // IDs are not reused

  // Another borehole's name is a duplicate; its own is not.
  const Json::Value holes = engine.Rows(kHoles);
  const Reply duplicate = Send("PUT", "/table/" + kHoles + "/data/2", R"({"borehole_name": "B1"})");
  ExpectReply(
      duplicate, 422,
      ErrorBody("422 Kernel S_FALSE", "TGeoTableEditor.DataUpdate. Duplicate row. ID: 1, data: borehole_name=B1"),
      kTextType);
  EXPECT_EQ(engine.Rows(kHoles), holes);
  EXPECT_EQ(Send("PUT", "/table/" + kHoles + "/data/2", R"({"borehole_name": "B2"})").status, 204);

  // A row that is not there is named, its status that of a read of a row number no row can
  // have; of several rows, those before it stay changed. The ID, a parent that is not there
  // and a hole that is not the parent's are refused naming the column, nothing written.
  const std::string gone = "TGeoTableEditor.DataUpdate: row 99 does not exist. E_EMPTY_LIST";
  ExpectReply(Send("PUT", kData + "99", R"({"cnt": 3})"), 404, ErrorBody("404 Kernel", gone), kTextType);
  ExpectReply(Send("PUT", "/table/" + kTable + "/multidata", R"({"cnt": 3, "PK": [1, 99, 2]})"), 404,
              ErrorBody("404 Kernel", gone), kTextType);
  EXPECT_EQ(engine.Rows(kTable)[0]["cnt"], 3);
  EXPECT_EQ(engine.Rows(kTable)[1]["cnt"], 5);
  const std::string samples = "/table/" + kHoleSamples;
  const Json::Value taken = engine.Rows(kHoleSamples);
  for (const std::string& path : {samples + "/data/1", samples + "/multidata"}) {
    SCOPED_TRACE(path);
    const std::string pk = path.ends_with("multidata") ? R"(, "PK": [1, 2])" : "";
    ExpectReply(Send("PUT", path, R"({"id": 5, "col_from": 9)" + pk + "}"), 422,
                ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS",
                          "TGeoTableEditor.DataUpdate: the ID column id names the row and is not written by a "
                          "change. E_SEQUENCE_OPERATIONS"),
                kTextType);
    ExpectReply(Send("PUT", path, R"({"pid": 999999, "col_from": 9)" + pk + "}"), 422,
                ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS",
                          "TGeoTableEditor.DataUpdate: pid 999999 names no row of the parent table. "
                          "E_SEQUENCE_OPERATIONS"),
                kTextType);
    ExpectReply(Send("PUT", path, R"({"borehole_name": "B1", "pid": 2, "col_from": 9)" + pk + "}"), 422,
                ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS",
                          "TGeoTableEditor.DataUpdate: borehole_name \"B1\" and pid 2 disagree: row 2 of the parent "
                          "table has borehole_name \"B2\". E_SEQUENCE_OPERATIONS"),
                kTextType);
    // A quote or line break of the sent name is escaped, as in a JSON string.
    ExpectReply(Send("PUT", path, R"({"borehole_name": "B\n\"2", "pid": 2, "col_from": 9)" + pk + "}"), 422,
                ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS",
                          R"(TGeoTableEditor.DataUpdate: borehole_name "B\n\"2" and pid 2 disagree: row 2 of the )"
                          R"(parent table has borehole_name "B2". E_SEQUENCE_OPERATIONS)"),
                kTextType);
    EXPECT_EQ(engine.Rows(kHoleSamples), taken);
  }
  ASSERT_EQ(Send("PUT", samples + "/data/1", R"({"pid": 2, "borehole_name": "B2"})").status, 204);
  EXPECT_EQ(engine.Rows(kHoleSamples)[0]["pid"], 2);

  // A borehole's samples go with it.
  ASSERT_EQ(Send("DELETE", "/table/" + kHoles + "/data/1").status, 204);
  EXPECT_EQ(StoredIds(kHoles), (std::vector<int>{2}));
  EXPECT_EQ(StoredIds(kHoleSamples), (std::vector<int>{1, 3}));

  // A new row under a parent table without rows is refused; seeded a parent row, it is made.
  const Reply refused = Send("POST", "/table/" + kUnder + "/newline");
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(refused.json["status"].asString(), "422 Kernel E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(engine.Rows(kUnder), ParseJson("[]"));
  engine.SetRows(kEmpty, R"([{"id": 7}])");
  EXPECT_EQ(Send("POST", "/table/" + kUnder + "/newline").body, R"({"id":1})");
  EXPECT_EQ(StoredIds(kUnder), (std::vector<int>{1}));
}

TEST_F(TableDataRoutes, SharedPathRules) {
  StartWith(kCatalogue);
  const std::string bad = "/table/" + kTable + "x";
  CheckMalformedIds({{bad + "/data/bycol", kTable + "x", {"GET", "POST"}, ""},
                     {bad + "/data/5", kTable + "x", {"GET", "PUT", "DELETE"}, ""},
                     {bad + "/newline", kTable + "x", {"POST"}, ""},
                     {bad + "/multidata", kTable + "x", {"PUT", "DELETE"}, ""}},
                    R"({"PK": [1]})");
  CheckOptions({{kData + "bycol", "OPTIONS,GET,HEAD,POST"},
                {kData + "5", "OPTIONS,GET,HEAD,PUT,DELETE"},
                {"/table/" + kTable + "/newline", "OPTIONS,POST"},
                {"/table/" + kTable + "/multidata", "OPTIONS,PUT,DELETE"}},
               R"({"PK": [1]})");
}

}  // namespace
