// The filter and sort language against a real engine table: every text the parser makes
// of an input is taken by the engine's filter and selects the rows the input means. The
// engine is the built library loaded with dlopen, connected to the test cluster.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "Components/Util/FilterParser.h"
#include "lode/test/engine_host.h"

namespace {

using lode::Ref;
using lode::test::Arg;
using lode::test::DBNameOf;
using lode::test::Exec;
using lode::test::LastError;
using lode::test::Lib;

// Reads JSON text into a value. A failed parse is recorded as a test failure together with the
// reader's error text, but the partly built value is still returned, so the case goes on and fails
// again at its own check.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << text << ": " << errors;
  return v;
}

// One project and one table serve every test in the suite. They are built once in SetUpTestSuite,
// kept in static members, and released in TearDownTestSuite.
class FilterOnEngine : public ::testing::Test {
 protected:
  // If an ASSERT fails in this static setup, it only returns early, so the later steps never run.
  // The tests then fail against an incomplete table.
  static void SetUpTestSuite() {
    lode::test::ClearEngineTables(/*technicalProjects=*/false);
    ASSERT_EQ(Lib().getConnector(session_.out()), S_OK);
    const auto c = lode::test::ConnectPg(session_.get());
    ASSERT_EQ(c.result, S_OK) << c.msg;
    Ref<IGeoProjectEditor> project;
    ASSERT_EQ(session_->NewProject(Arg("Фильтры"), project.out()), S_OK) << LastError(session_.get());
    Ref<IGeoTable> table;
    ASSERT_EQ(project->New(Arg("Пробы"), ggTable, table.out()), S_OK) << LastError(project.get());
    table_ = table.As<IGeoTableEditor>();
    // Each column has a different data type. The names match the "name" fields in the JSON cases,
    // and the parser keeps them unchanged in the text it makes.
    const std::pair<const char*, uint8_t> columns[] = {
        {"cnt", gtdInteger}, {"depth", gtdDouble}, {"flag", gtdBool}, {"name_s", gtdString}, {"dt", gtdDatetime}};
    for (const auto& [name, type] : columns) {
      Ref<IGeoColumnEditor> column;
      ASSERT_EQ(table_->NewColumn(Arg(name), Arg(name), type, ggColumn, column.out()), S_OK) << LastError(table_.get());
    }
    // OVERRIDING SYSTEM VALUE lets the rows take fixed ids 1 to 5, so the expected lists can name
    // them. Row 2 has a NULL depth, and row 4 has a NULL cnt and a NULL name_s. The names hold a
    // quote (doubled for SQL), a semicolon and a double dash. One dt lies exactly on 2024-01-01
    // 00:00:00, which makes the "<=" boundary testable.
    Exec("INSERT INTO public." + DBNameOf(table_.get()) +
         " (id, cnt, depth, flag, name_s, dt) OVERRIDING SYSTEM VALUE VALUES "
         "(1, 5, 0.5, true, 'Abc', '2023-05-01 10:00:00'),"
         "(2, 15, NULL, false, 'O''Brien', '2024-01-01 00:00:00'),"
         "(3, -3, 2.25, true, 'a;b--c', '2024-06-30 23:59:59'),"
         "(4, NULL, 100, false, NULL, '2022-01-01 00:00:00'),"
         "(5, 20, 0.1, false, 'xaby', '2025-01-01 00:00:00')");
  }
  // The table reference is dropped before the session it was opened from.
  static void TearDownTestSuite() {
    table_.reset();
    session_.reset();
  }

  // The rows a filter and a sort select, by ID in the order read.
  static std::vector<int32_t> Select(const std::string& filterText, const std::string& sortText) {
    // Each call builds a fresh filter, so no condition carries over between cases. An empty filter
    // text sets no SQL filter at all. An empty sort falls back to "id", so filter results come
    // back in ascending id order.
    Ref<IGeoFilter> filter;
    EXPECT_EQ(session_->NewFilter(filter.out()), S_OK);
    if (!filterText.empty()) filter->SetSQLFilter(Arg(filterText));
    filter->SetSQLOrder(Arg(sortText.empty() ? "id" : sortText));
    EXPECT_EQ(table_->DBSetFilter(filter.get()), S_OK)
        << filterText << " / " << sortText << ": " << LastError(table_.get());
    EXPECT_EQ(table_->DBSelect(), S_OK) << filterText << ": " << LastError(table_.get());
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < table_->GetRowCount(); ++i) ids.push_back(table_->GetRowID(i));
    return ids;
  }

  // These are static inline members, so every test in the suite shares the same session and table.
  static inline Ref<IGeoConnectDB> session_;
  static inline Ref<IGeoTableEditor> table_;
};

// Worked outcomes: "cnt > 10" selects rows 2 (15) and 5 (20), and row 4 drops out because its cnt
// is NULL. "depth = -9999999.9" selects row 2, whose depth is NULL, because that value is the NULL
// marker. "*=" with "AB" matches "Abc" and "xaby", so case is ignored. In the last case the "b"
// test matches rows 1, 2, 3 and 5, and the cnt test narrows them to 2 and 5.
TEST_F(FilterOnEngine, EveryParsedFilterSelectsTheRowsItMeans) {
  struct Case {
    const char* input;
    std::vector<int32_t> ids;
  };
  const Case cases[] = {
      {R"({"name": "cnt", "operator": ">", "value": 10})", {2, 5}},
      {R"({"name": "CNT", "operator": ">", "value": -5})", {1, 2, 3, 5}},
      {R"({"name": "depth", "operator": "=", "value": 0.1})", {5}},
      {R"({"name": "depth", "operator": "<", "value": 1e20})", {1, 3, 4, 5}},
      {R"({"name": "depth", "operator": "=", "value": -9999999.9})", {2}},
      {R"({"name": "cnt", "operator": "<>", "value": -9999999})", {1, 2, 3, 5}},
      {R"({"name": "flag", "operator": "=", "value": true})", {1, 3}},
      {R"({"name": "name_s", "operator": "*=", "value": "AB"})", {1, 5}},
      {R"({"name": "name_s", "operator": "=", "value": "O'Brien"})", {2}},
      {R"({"name": "name_s", "operator": "=", "value": "a;b--c"})", {3}},
      {R"({"name": "name_s", "operator": "<>", "value": ""})", {1, 2, 3, 5}},
      {R"({"name": "dt", "operator": "<=", "value": "2024-01-01 00:00:00"})", {1, 2, 4}},
      {R"({"or": [{"name": "cnt", "operator": "<", "value": 0},
                  {"and": [{"name": "flag", "operator": "=", "value": false},
                           {"name": "depth", "operator": ">=", "value": 50}]}]})",
       {3, 4}},
      {R"({"and": [{"name": "name_s", "operator": "*=", "value": "b"},
                   {"or": [{"name": "cnt", "operator": "=", "value": 15}, {"name": "cnt", "operator": "=", "value": 20}]}]})",
       {2, 5}},
  };
  for (const Case& c : cases) {
    // This overload takes the live table to look up column types. An empty text ends the whole
    // test at the first case that fails.
    const std::string text = Util::ParseFilter(Parse(c.input), table_.get());
    ASSERT_FALSE(text.empty()) << c.input;
    EXPECT_EQ(Select(text, ""), c.ids) << c.input << " -> " << text;
  }
}

// "cnt asc" puts row 4 (NULL) last. "DEPTH desc" puts row 2 (NULL) first, then 100, 2.25, 0.5 and
// 0.1. In the third case the false rows come first, each group ordered by dt descending: 5 (2025),
// 2, 4, then 3 and 1.
TEST_F(FilterOnEngine, EveryParsedSortOrdersTheRows) {
  struct Case {
    const char* input;
    std::vector<int32_t> ids;
  };
  const Case cases[] = {
      {R"([{"name": "cnt", "operator": "asc"}])", {3, 1, 2, 5, 4}},
      {R"([{"name": "DEPTH", "operator": "desc"}, {"name": "cnt", "operator": "asc"}])", {2, 4, 3, 1, 5}},
      {R"([{"name": "flag", "operator": "asc"}, {"name": "dt", "operator": "desc"}])", {5, 2, 4, 3, 1}},
  };
  for (const Case& c : cases) {
    // The empty filter text means all five rows are sorted.
    const std::string text = Util::ParseSort(Parse(c.input), table_.get());
    ASSERT_FALSE(text.empty()) << c.input;
    EXPECT_EQ(Select("", text), c.ids) << c.input << " -> " << text;
  }
}

}  // namespace
