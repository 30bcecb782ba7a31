// Reading rows against the test cluster: filters in the filter language and their
// refusals, equality parts, orders, columns, pages and counts, parent rows, child tables
// by kind.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>

#include "core/base/json_writer.h"
#include "tables/tests/rows_fixture.h"

namespace lode::engine {
namespace {

using test::Arg;
using test::LastError;

class SelectPg : public test::RowsPg {
 protected:
  // Six rows: texts that look like SQL, NULLs, Cyrillic.
  ComPtr<IGeoTableEditor> SampleTable(std::u16string_view name = u"Rows") {
    auto table = TableOfEveryType(name);
    Exec("INSERT INTO public." + DBNameOf(table.get()) +
         " (id, name, depth, checked, drill_date, n) OVERRIDING SYSTEM VALUE VALUES "
         "(1, 'BH-1', 12.5, true, '2024-01-01 12:00:00', 10),"
         "(2, NULL, NULL, false, NULL, NULL),"
         "(3, 'O''Brien', 3.25, true, '2023-06-30 00:00:00', 30),"
         "(4, 'a;b--c', -1, false, '2023-01-01 00:00:00', 40),"
         "(5, 'back\\slash', 100, false, '2022-01-01 00:00:00', 50),"
         "(6, 'Скв-1', 7, true, '2021-01-01 00:00:00', 60)");
    return table;
  }

  static std::vector<int32_t> Select(IGeoTableEditor* table, IGeoFilter* filter) {
    EXPECT_EQ(table->DBSetFilter(filter), S_OK) << LastError(table);
    EXPECT_EQ(table->DBSelect(), S_OK) << LastError(table);
    return SelectedIDs(table);
  }
};

TEST_F(SelectPg, ConditionTextsSelectTheRowsTheyMean) {
  auto table = SampleTable();
  struct Case {
    std::u16string condition;
    std::vector<int32_t> ids;
  };
  const Case cases[] = {
      {u"( depth >= 10.0 )", {1, 5}},
      {u"( name = \"O'Brien\" )", {3}},
      {u"( name = \"a;b--c\" )", {4}},
      {u"( name = \"back\\slash\" )", {5}},
      {u"( name = \"Скв-1\" )", {6}},
      {u"( NAME *= \"bh\" )", {1}},
      {u"( name IS NULL )", {2}},
      {u"( depth IS NOT NULL ) AND ( checked = TRUE )", {1, 3, 6}},
      {u"( ( depth < 0 ) OR ( n > 45 ) )", {4, 5, 6}},
      {u"( depth * 2 > n )", {1, 5}},
      {u"( drill_date < \"2023-01-02 00:00:00\" )", {4, 5, 6}},
      {u"", {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    auto filter = NewFilter(table.get());
    filter->SetSQLFilter(Arg(c.condition));
    EXPECT_EQ(Select(table.get(), filter.get()), c.ids) << Utf8(c.condition);
    EXPECT_EQ(table->DBRowCount(), static_cast<int32_t>(c.ids.size())) << Utf8(c.condition);
  }
}

TEST_F(SelectPg, RefusedTextsAndNamesLeaveTheStatementAndTheEarlierFilterAlone) {
  auto table = SampleTable();
  auto kept = NewFilter(table.get());
  kept->SetSQLFilter(Arg(u"( n = 30 )"));
  ASSERT_EQ(table->DBSetFilter(kept.get()), S_OK);
  const std::string tables = Scalar("SELECT count(*) FROM geotables");
  using Setup = void (*)(IGeoFilter*);
  const std::pair<const char*, Setup> cases[] = {
      {"comment", [](IGeoFilter* f) { f->SetSQLFilter(Arg(u"( depth > 1 ) -- ")); }},
      {"statement end", [](IGeoFilter* f) { f->SetSQLFilter(Arg(u"( depth > 1 ); DELETE FROM geotables")); }},
      {"single quote", [](IGeoFilter* f) { f->SetSQLFilter(Arg(u"( name = 'x' )")); }},
      {"call", [](IGeoFilter* f) { f->SetSQLFilter(Arg(u"( lower(name) = \"x\" )")); }},
      {"unknown column", [](IGeoFilter* f) { f->SetSQLFilter(Arg(u"( nosuch = 1 )")); }},
      {"closing parenthesis", [](IGeoFilter* f) { f->SetSQLFilter(Arg(u"( n = 1 ) ) OR ( 1 = 1")); }},
      {"odd quotes", [](IGeoFilter* f) { f->SetSQLFilter(Arg(u"( name = \"x )")); }},
      {"string column", [](IGeoFilter* f) { f->SetFilterByStr(Arg(u"name\" = name OR 1=1 --"), Arg(u"x")); }},
      {"integer column", [](IGeoFilter* f) { f->SetFilterByInt(Arg(u"n; DELETE FROM geotables"), 1); }},
      {"order", [](IGeoFilter* f) { f->SetSQLOrder(Arg(u"depth; DELETE FROM geotables")); }},
      {"order expression", [](IGeoFilter* f) { f->SetSQLOrder(Arg(u"(SELECT 1)")); }},
      {"distinct", [](IGeoFilter* f) { f->SetDistinct(Arg(u"name FROM geotables --")); }},
      {"listed column", [](IGeoFilter* f) { f->AddSelectColumn(Arg(u"1 AS id")); }},
  };
  for (const auto& [what, setup] : cases) {
    auto filter = NewFilter(table.get());
    setup(filter.get());
    EXPECT_EQ(table->DBSetFilter(filter.get()), E_SEQUENCE_OPERATIONS) << what;
    EXPECT_EQ(LastError(table.get()).rfind("TGeoTableEditor.DBSetFilter. Incorrect column name: ", 0), 0u) << what;
    // The earlier filter still holds.
    EXPECT_EQ(table->DBSelect(), S_OK) << what;
    EXPECT_EQ(SelectedIDs(table.get()), std::vector<int32_t>{3}) << what;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM geotables"), tables);
  EXPECT_EQ(Scalar("SELECT count(*) FROM public." + DBNameOf(table.get())), "6");
}

TEST_F(SelectPg, EqualityValuesAreBoundAndMatchOnlyTheExactText) {
  auto table = SampleTable();
  struct Case {
    std::u16string value;
    std::vector<int32_t> ids;
  };
  const Case cases[] = {
      {u"O'Brien", {3}},
      {u"x' OR '1'='1", {}},
      {u"back\\slash", {5}},
      {u"a;b--c", {4}},
  };
  for (const Case& c : cases) {
    auto filter = NewFilter(table.get());
    filter->SetFilterByStr(Arg(u"NAME"), Arg(c.value));
    EXPECT_EQ(Select(table.get(), filter.get()), c.ids) << Utf8(c.value);
    EXPECT_EQ(table->DBRowCount(), static_cast<int32_t>(c.ids.size())) << Utf8(c.value);
  }
  auto byInt = NewFilter(table.get());
  byInt->SetFilterByInt(Arg(u"N"), 40);
  EXPECT_EQ(Select(table.get(), byInt.get()), std::vector<int32_t>{4});
  EXPECT_EQ(Scalar("SELECT count(*) FROM public." + DBNameOf(table.get())), "6");
}

TEST_F(SelectPg, OneFilterServesTwoTablesAndKeepsTheCallersText) {
  auto first = SampleTable(u"First");
  auto second = TableOfEveryType(u"Second");
  Exec("INSERT INTO public." + DBNameOf(second.get()) +
       " (id, name, n) OVERRIDING SYSTEM VALUE VALUES (7, 'bh-7', 70), (8, 'x', 80)");
  auto filter = NewFilter(first.get());
  const std::u16string text = u"( name *= \"BH\" )";
  filter->SetSQLFilter(Arg(text));
  filter->SetSQLOrder(Arg(u"n desc"));
  EXPECT_EQ(Select(first.get(), filter.get()), std::vector<int32_t>{1});
  EXPECT_EQ(Select(second.get(), filter.get()), std::vector<int32_t>{7});
  ComPtr<ISystemFilter> system = filter.As<ISystemFilter>();
  EXPECT_EQ(system->GetFilterData()->Text, text);
  EXPECT_EQ(AsciiLower(Utf8(system->GetFilterData()->TableName)), DBNameOf(second.get()));
  // The first table reads with the same filter again.
  EXPECT_EQ(first->DBSelect(), S_OK);
  EXPECT_EQ(SelectedIDs(first.get()), std::vector<int32_t>{1});
}

TEST_F(SelectPg, OrdersColumnsPagesAndRanges) {
  auto table = SampleTable();
  // Without a filter a kind-11 table reads in ID order.
  EXPECT_EQ(table->DBSelect(), S_OK);
  EXPECT_EQ(SelectedIDs(table.get()), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));

  auto order = NewFilter(table.get());
  order->SetSQLOrder(Arg(u"depth desc, id"));
  EXPECT_EQ(Select(table.get(), order.get()), (std::vector<int32_t>{2, 5, 1, 6, 3, 4}));  // NULL first descending

  struct Page {
    bool range;
    int32_t first, count;
    std::vector<int32_t> ids;
  };
  const Page pages[] = {
      {false, 1, 4, {1, 2, 3, 4}}, {false, 2, 4, {5, 6}},
      {false, 3, 4, {}},           {false, 0, 2, {1, 2}},
      {false, -1, 2, {1, 2}},      {false, 1, 0, {1, 2, 3, 4, 5, 6}},
      {true, 1, 2, {2, 3}},        {true, 0, 0, {1, 2, 3, 4, 5, 6}},
  };
  for (const Page& p : pages) {
    auto filter = NewFilter(table.get());
    if (p.range)
      filter->SetRange(p.first, p.count);
    else
      filter->SetPage(p.first, p.count);
    EXPECT_EQ(Select(table.get(), filter.get()), p.ids) << p.range << " " << p.first << " " << p.count;
    EXPECT_EQ(table->GetRowCount(), static_cast<int32_t>(p.ids.size()));
    // Counts never follow the page or range.
    EXPECT_EQ(table->DBRowCount(), 6) << p.range << " " << p.first << " " << p.count;
  }
  auto equality = NewFilter(table.get());
  equality->SetFilterByInt(Arg(u"n"), 10);
  equality->SetPage(1, 20);
  ASSERT_EQ(table->DBSetFilter(equality.get()), S_OK);
  EXPECT_EQ(table->DBRowCount(), 1);  // the matching rows, not the table

  // Listed columns: the others hold no values of an earlier selection.
  auto listed = NewFilter(table.get());
  listed->AddSelectColumn(Arg(u"id"));
  listed->AddSelectColumn(Arg(u"N"));
  EXPECT_EQ(Select(table.get(), listed.get()).size(), 6u);
  ComPtr<IGeoColumn> name, n;
  ASSERT_EQ(table->ColumnByName(Arg(u"name"), name.out()), S_OK);
  ASSERT_EQ(table->ColumnByName(Arg(u"n"), n.out()), S_OK);
  EXPECT_EQ(name->GetDataCount(), 0);
  EXPECT_EQ(n->GetDataCount(), 6);

  auto distinct = NewFilter(table.get());
  distinct->SetDistinct(Arg(u"checked"));
  ASSERT_EQ(table->DBSetFilter(distinct.get()), S_OK);
  EXPECT_EQ(table->DBSelect(), S_OK);
  EXPECT_EQ(table->GetRowCount(), 2);

  // A selection without rows keeps the row count at 0.
  auto none = NewFilter(table.get());
  none->SetSQLFilter(Arg(u"( n > 1000 )"));
  EXPECT_EQ(Select(table.get(), none.get()), std::vector<int32_t>{});
  EXPECT_EQ(table->GetRowCount(), 0);
}

TEST_F(SelectPg, ParentRowsAndChildTablesByKind) {
  auto parent = SampleTable(u"Parent");
  auto child = NewChild(parent.get(), u"Child");
  NewColumn(child.get(), u"v", gtdInteger);
  Exec("INSERT INTO public." + DBNameOf(child.get()) +
       " (id, pid, v) OVERRIDING SYSTEM VALUE VALUES (11, 1, 1), (12, 2, 2), (13, 1, 3)");
  auto filter = NewFilter(child.get());
  filter->SetFilterByFK(1);
  EXPECT_EQ(Select(child.get(), filter.get()), (std::vector<int32_t>{11, 13}));
  EXPECT_EQ(child->DBRowCount(), 2);
  // A parent-row part on a table without PID is ignored.
  auto top = NewFilter(parent.get());
  top->SetFilterByFK(1);
  EXPECT_EQ(Select(parent.get(), top.get()).size(), 6u);

  ComPtr<IGeoTable> found;
  EXPECT_EQ(parent->ChildTableByGroup(ggTable, 0, found.out()), S_OK);
  EXPECT_EQ(DBNameOf(found.get()), DBNameOf(child.get()));
  EXPECT_EQ(parent->ChildTableByGroup(ggTable, 1, found.out()), S_FALSE);
  EXPECT_FALSE(found);
  EXPECT_NE(child->ChildTableByGroup(ggTable, 0, found.out()), S_OK);  // no child tables
}

TEST_F(SelectPg, ALinkedFilterSelectsTheChildRowsOfTheParentRowsItMeans) {
  auto parent = SampleTable(u"Parent");
  auto child = NewChild(parent.get(), u"Child");
  NewColumn(child.get(), u"v", gtdInteger);
  Exec("INSERT INTO public." + DBNameOf(child.get()) +
       " (id, pid, v) OVERRIDING SYSTEM VALUE VALUES (11, 1, 1), (12, 2, 2), (13, 1, 3), (14, 4, 4)");
  // Parent rows 1 and 4 have children, 3 has none (one row of NULLs), 2 is not selected.
  auto onParent = NewFilter(parent.get());
  onParent->SetSQLFilter(Arg(u"( ( n < 20 ) OR ( n = 40 ) ) OR ( name = \"O'Brien\" )"));
  // The linked filter's own order, columns and limits hold: its order names the child's columns.
  onParent->SetSQLOrder(Arg(u"v desc"));
  auto filter = NewFilter(child.get());
  filter->SetLinkedFilter(onParent.get());
  filter->SetSQLOrder(Arg(u"id"));
  EXPECT_EQ(Select(child.get(), filter.get()), (std::vector<int32_t>{-9999999, 14, 13, 11}));  // NULL first
  EXPECT_EQ(child->DBRowCount(), 4);
  // Its names are the parent's: a name of the child alone is refused.
  auto wrong = NewFilter(parent.get());
  wrong->SetSQLFilter(Arg(u"( v = 1 )"));
  auto refused = NewFilter(child.get());
  refused->SetLinkedFilter(wrong.get());
  EXPECT_EQ(child->DBSetFilter(refused.get()), E_SEQUENCE_OPERATIONS);
  // Listed columns and a bound equality value of the parent.
  auto byName = NewFilter(parent.get());
  byName->SetFilterByStr(Arg(u"name"), Arg(u"BH-1"));
  auto listed = NewFilter(child.get());
  listed->SetLinkedFilter(byName.get());
  listed->AddSelectColumn(Arg(u"id"));
  listed->AddSelectColumn(Arg(u"v"));
  EXPECT_EQ(Select(child.get(), listed.get()), (std::vector<int32_t>{11, 13}));
}

TEST_F(SelectPg, ANilFilterIsRefusedAndClearsTheFilter) {
  auto table = SampleTable();
  auto filter = NewFilter(table.get());
  filter->SetFilterByInt(Arg(u"n"), 10);
  ASSERT_EQ(table->DBSetFilter(filter.get()), S_OK);
  EXPECT_EQ(table->DBSetFilter(nullptr), S_FALSE);
  EXPECT_EQ(LastError(table.get()), "TGeoTableEditor.DBSetFilter. AFilter = nil. S_FALSE");
  EXPECT_EQ(table->DBRowCount(), 6);
}

// ---- data JSON ----

class DataJsonPg : public test::RowsPg {
 protected:
  static std::string JsonData(IGeoTable* table, int32_t format) {
    lode::BStr text;
    EXPECT_EQ(table->GetJsonData(format, text.out()), S_OK) << LastError(table);
    return text.utf8();
  }
  // The brief object's members as the data JSON starts with them.
  static std::string Head(IGeoTable* table) {
    Json head = BriefJsonOf(table);
    std::string text = WriteJson(head);
    return text.substr(0, text.size() - 2);
  }
};

TEST_F(DataJsonPg, TheExampleInEveryLayoutWithItsPage) {
  auto table = NewTable(u"Example");
  NewColumn(table.get(), u"name", gtdString);
  NewColumn(table.get(), u"depth", gtdDouble);
  NewColumn(table.get(), u"checked", gtdBool);
  NewColumn(table.get(), u"drill_date", gtdDatetime);
  const std::string db = DBNameOf(table.get());
  Exec("INSERT INTO public." + db +
       " (name, depth, checked, drill_date) VALUES ('BH-1', 12.5, true, '2024-01-01 12:00:00'), "
       "(NULL, NULL, false, NULL)");
  Exec("UPDATE public." + db + " SET drill_date = NULL WHERE name IS NULL");  // past the insert trigger
  auto filter = NewFilter(table.get());
  filter->SetPage(1, 500);
  ASSERT_EQ(table->DBSetFilter(filter.get()), S_OK);
  const std::string head = Head(table.get()) + ",\n  \"RowCount\": 2,\n  \"Data\": ";
  const std::string page =
      ",\n  \"pagination\": {\n    \"page\": 1,\n    \"pages\": 1,\n    \"items\": 2,\n"
      "    \"perpage\": 500\n  }\n}";
  const std::string row1 = "1,\n      \"BH-1\",\n      12.5,\n      true,\n      1704110400";
  const std::string row2 = "2,\n      \"[NULL]\",\n      -9999999.9,\n      false,\n      0";
  const std::pair<int, std::string> cases[] = {
      {0,
       "{\n    \"id\": [\n      1,\n      2\n    ],\n    \"name\": [\n      \"BH-1\",\n      \"[NULL]\"\n    ],\n"
       "    \"depth\": [\n      12.5,\n      -9999999.9\n    ],\n    \"checked\": [\n      true,\n      false\n    ],\n"
       "    \"drill_date\": [\n      45292.5,\n      -9999999.0\n    ]\n  }"},
      {1, "{\n    \"0\": [\n      " + row1 + "\n    ],\n    \"1\": [\n      " + row2 + "\n    ]\n  }"},
      {2,
       "{\n    \"0\": {\n      \"id\": 1,\n      \"name\": \"BH-1\",\n      \"depth\": 12.5,\n      \"checked\": "
       "true,\n"
       "      \"drill_date\": 1704110400\n    },\n    \"1\": {\n      \"id\": 2,\n      \"name\": \"[NULL]\",\n"
       "      \"depth\": -9999999.9,\n      \"checked\": false,\n      \"drill_date\": 0\n    }\n  }"},
      {3, "[\n    [\n      " + row1 + "\n    ],\n    [\n      " + row2 + "\n    ]\n  ]"},
      {4,
       "[\n    {\n      \"id\": 1,\n      \"name\": \"BH-1\",\n      \"depth\": 12.5,\n      \"checked\": true,\n"
       "      \"drill_date\": 1704110400\n    },\n    {\n      \"id\": 2,\n      \"name\": \"[NULL]\",\n"
       "      \"depth\": -9999999.9,\n      \"checked\": false,\n      \"drill_date\": 0\n    }\n  ]"},
  };
  for (const auto& [format, data] : cases) EXPECT_EQ(JsonData(table.get(), format), head + data + page) << format;
  // Another format: the head, the count and the page, no "Data".
  EXPECT_EQ(JsonData(table.get(), 7), Head(table.get()) + ",\n  \"RowCount\": 2" + page);
  // The top-level table's owner is the project.
  EXPECT_NE(head.find("\"Owner\": \"22222222-2222-2222-2222-222222222222\""), std::string::npos);
}

TEST_F(DataJsonPg, PagesAndCountsFollowEveryConditionAndNeverThePage) {
  struct Case {
    int32_t rows, page, perpage;
    int32_t rowCount, pages, items, shownPage;
  };
  const Case cases[] = {
      {45, 1, 20, 20, 3, 45, 1}, {45, 3, 20, 5, 3, 45, 3},  {40, 2, 20, 20, 2, 40, 2},  {0, 1, 20, 0, 0, 0, 1},
      {45, 9, 20, 0, 3, 45, 9},  {45, 0, 20, 20, 3, 45, 1}, {45, -1, 20, 20, 3, 45, 1}, {45, 1, 0, 45, 0, 45, 1},
  };
  auto table = TableOfEveryType();
  const std::string db = DBNameOf(table.get());
  for (const Case& c : cases) {
    Exec("TRUNCATE public." + db);
    if (c.rows)
      Exec("INSERT INTO public." + db + " (n) SELECT g FROM generate_series(1, " + std::to_string(c.rows) + ") g");
    auto filter = NewFilter(table.get());
    filter->SetPage(c.page, c.perpage);
    ASSERT_EQ(table->DBSetFilter(filter.get()), S_OK);
    ASSERT_EQ(table->DBSelect(), S_OK);
    const Json j = Json::parse(JsonData(table.get(), 3));
    const std::string what =
        std::to_string(c.rows) + " rows, page " + std::to_string(c.page) + "/" + std::to_string(c.perpage);
    EXPECT_EQ(j["RowCount"], c.rowCount) << what;
    EXPECT_EQ(j["Data"].size(), static_cast<size_t>(c.rowCount)) << what;
    EXPECT_EQ(j["pagination"]["pages"], c.pages) << what;
    EXPECT_EQ(j["pagination"]["items"], c.items) << what;
    EXPECT_EQ(j["pagination"]["page"], c.shownPage) << what;
    EXPECT_EQ(j["pagination"]["perpage"], c.perpage) << what;
  }
  // A page filter with only an equality part counts the matching rows, not the table.
  auto equality = NewFilter(table.get());
  equality->SetFilterByInt(Arg(u"n"), 7);
  equality->SetPage(1, 20);
  ASSERT_EQ(table->DBSetFilter(equality.get()), S_OK);
  ASSERT_EQ(table->DBSelect(), S_OK);
  const Json j = Json::parse(JsonData(table.get(), 0));
  EXPECT_EQ(j["pagination"]["items"], 1);
  EXPECT_EQ(j["Data"]["n"], Json::array({7}));
  // A range filter has no paging block.
  auto range = NewFilter(table.get());
  range->SetRange(0, 5);
  ASSERT_EQ(table->DBSetFilter(range.get()), S_OK);
  ASSERT_EQ(table->DBSelect(), S_OK);
  EXPECT_FALSE(Json::parse(JsonData(table.get(), 0)).contains("pagination"));
}

// Statements the test login has sent to the test database, from pg_stat_statements (the
// test cluster preloads it); counted as the superuser in "postgres".
long StatementsSoFar() {
  const std::string super = lode::test::SuperConnInfo("postgres");
  lode::test::Exec(super, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  const auto rows = lode::test::Query(
      super,
      "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database "
      "WHERE datname = '" +
          lode::test::FreshDatabase() + "') AND userid = (SELECT oid FROM pg_roles WHERE rolname = '" +
          lode::test::Server().user + "')");
  return std::stol(rows.at(0).at(0).value_or("-1"));
}

// A page read as the server reads it (count, select, JSON) sends the count once: the JSON's
// paging block takes the count of its selection. The count is sent again whenever it may
// have changed: rows written through the table, a new filter, the filter changed in place,
// another selection, another JSON of the same selection.
TEST_F(DataJsonPg, APageSendsItsCountOnceAndItStaysTrueAcrossChanges) {
  auto table = TableOfEveryType();
  // A table object of its own: the parent's delete reaches its rows through another one.
  auto child = NewChild(table.get(), u"Children");
  const std::string db = DBNameOf(table.get());
  const std::string childDb = DBNameOf(child.get());
  Exec("INSERT INTO public." + db + " (n) SELECT g FROM generate_series(1, 45) g");
  auto filter = NewFilter(table.get());
  filter->SetSQLFilter(Arg(u"n > 5"));
  filter->SetPage(2, 20);
  auto odd = NewFilter(table.get());
  odd->SetSQLFilter(Arg(u"n < 10"));
  odd->SetPage(1, 20);
  // The rows the filter's condition selects right now, from outside the engine.
  auto matching = [&](const std::string& where) {
    return std::stoi(Scalar("SELECT count(*) FROM public." + db + " WHERE " + where));
  };
  auto items = [&](const std::string& text) { return Json::parse(text)["pagination"]["items"].get<int>(); };

  ASSERT_EQ(table->DBSetFilter(filter.get()), S_OK);
  JsonData(table.get(), 3);  // the columns and statements loaded once
  struct Case {
    const char* what;
    std::function<void()> between;  // between the selection and its JSON
    std::string where;  // the condition the paging block counts
    long statements;  // count, select and JSON together
  };
  const Case cases[] = {
      {"a plain page", [] {}, "n > 5", 2},
      {"a row inserted through the table",
       [&] {
         int32_t id = 0;
         ASSERT_EQ(table->DataInsert(&id), S_OK);
         ASSERT_EQ(table->SetValueInteger(Arg(u"n"), 99), S_OK);
         ASSERT_EQ(table->DataUpdate(id), S_OK);
       },
       "n > 5", -1},
      {"a row deleted through the table",
       [&] { ASSERT_EQ(table->DataDelete(std::stoi(Scalar("SELECT max(id) FROM public." + db))), S_OK); }, "n > 5", -1},
      {"a row updated out of the condition",
       [&] {
         ASSERT_EQ(table->SetValueInteger(Arg(u"n"), 1), S_OK);
         ASSERT_EQ(table->DataUpdate(std::stoi(Scalar("SELECT min(id) FROM public." + db + " WHERE n > 5"))), S_OK);
       },
       "n > 5", -1},
      {"a parent row deleted with its children",
       [&] {
         Exec("INSERT INTO public." + childDb + " (pid) SELECT id FROM public." + db + " WHERE n = 7");
         auto all = NewFilter(child.get());
         all->SetPage(1, 20);
         ASSERT_EQ(child->DBSetFilter(all.get()), S_OK);
         ASSERT_EQ(child->DBRowCount(), 1);
         ASSERT_EQ(child->DBSelect(), S_OK);
         ASSERT_EQ(table->DataDelete(std::stoi(Scalar("SELECT id FROM public." + db + " WHERE n = 7"))), S_OK);
         EXPECT_EQ(items(JsonData(child.get(), 3)), 0) << "the child's count";
       },
       "n > 5", -1},
      {"the filter changed in place", [&] { filter->SetSQLFilter(Arg(u"n > 30")); }, "n > 30", 3},
      {"another filter", [&] { ASSERT_EQ(table->DBSetFilter(odd.get()), S_OK); }, "n < 10", 3},
      {"another selection", [&] { ASSERT_EQ(table->DBSelect(), S_OK); }, "n > 5", 4},
  };
  for (const Case& c : cases) {
    filter->SetSQLFilter(Arg(u"n > 5"));
    ASSERT_EQ(table->DBSetFilter(filter.get()), S_OK);
    const int32_t expected = matching("n > 5");
    const long before = StatementsSoFar();
    const int32_t count = table->DBRowCount();
    ASSERT_EQ(table->DBSelect(), S_OK);
    c.between();
    const std::string text = JsonData(table.get(), 3);
    const long statements = StatementsSoFar() - before;
    EXPECT_EQ(count, expected) << c.what;
    EXPECT_EQ(items(text), matching(c.where)) << c.what;
    if (c.statements >= 0) {
      EXPECT_EQ(statements, c.statements) << c.what;
    }
  }
  // Another JSON of the same selection counts again.
  filter->SetSQLFilter(Arg(u"n > 5"));
  ASSERT_EQ(table->DBSetFilter(filter.get()), S_OK);
  table->DBRowCount();
  ASSERT_EQ(table->DBSelect(), S_OK);
  const std::string first = JsonData(table.get(), 0);
  Exec("INSERT INTO public." + db + " (n) VALUES (50)");
  const long before = StatementsSoFar();
  const std::string second = JsonData(table.get(), 0);
  EXPECT_EQ(StatementsSoFar() - before, 1);
  EXPECT_EQ(items(second), items(first) + 1);
  EXPECT_EQ(items(second), matching("n > 5"));
}

TEST_F(DataJsonPg, ANonFiniteDoubleIsTheMarkerAndOnlyColumnsWithValuesAreWritten) {
  auto table = TableOfEveryType();
  Exec("INSERT INTO public." + DBNameOf(table.get()) + " (depth, n) VALUES ('NaN', 1), ('Infinity', 2), (1.5, 3)");
  auto filter = NewFilter(table.get());
  filter->AddSelectColumn(Arg(u"depth"));
  filter->AddSelectColumn(Arg(u"n"));
  ASSERT_EQ(table->DBSetFilter(filter.get()), S_OK);
  const std::string text = JsonData(table.get(), 0);
  const Json j = Json::parse(text);
  EXPECT_EQ(WriteJson(j["Data"], JsonStyle::Compact), R"({"depth":[-9999999.9,-9999999.9,1.5],"n":[1,2,3]})");
}

// ---- the local grid of one row's values ----

class GridValuesPg : public test::RowsPg {
 protected:
  void SetUp() override {
    RowsPg::SetUp();
    ComPtr<IQueryBuilder> clone;
    pg_->Clone(clone.out());
    ComPtr<IGeoProject> project;
    const GUID id = lode::NewGuid();
    ASSERT_EQ(test::StoreProjectRow(pg_.get(), id), S_OK);
    CreateProject(project.out(), clone.get(), nullptr, id, ggProject, u"Сетка");
    project_ = project.As<IGeoProjectEditor>();
    ComPtr<IGeoTable> table;
    ASSERT_EQ(project_->New(Arg(u"Точки"), ggTable, table.out()), S_OK) << LastError(project_.get());
    table_ = table.As<IGeoTableEditor>();
  }
  void TearDown() override {
    table_.reset();
    project_.reset();
    RowsPg::TearDown();
  }
  TTableCore& Core() { return *dynamic_cast<TTableCore*>(ComObject::FromInterface(table_.get())); }
  void SetParams(const std::vector<std::pair<std::u16string, double>>& values) {
    ComPtr<IGeoParams> params;
    ASSERT_EQ(project_->GetParams(params.out()), S_OK);
    for (const auto& [name, value] : values) params->SetFloat(Arg(name), value);
  }

  ComPtr<IGeoProjectEditor> project_;
  ComPtr<IGeoTableEditor> table_;
};

TEST_F(GridValuesPg, ARowsLocalCoordinatesBecomeWorldOnesWithTheCallersSeparator) {
  SetParams({{u"xgeo", 0}, {u"ygeo", 0}, {u"xmin", 100}, {u"ymin", 200}, {u"azimuth", 0}});
  struct Case {
    std::vector<std::u16string> names, values;
    char16_t separator;
    HRESULT result;
    std::vector<std::u16string> expected;
  };
  const Case cases[] = {
      // Local (120, 210) is world (10, 20); Z and the other values pass.
      {{u"X", u"y", u"Z", u"name"}, {u"120", u"210", u"7,5", u"a,b"}, u',', S_OK, {u"10", u"20", u"7,5", u"a,b"}},
      {{u"x", u"y", u"z"}, {u"120.5", u"210.25", u""}, u'.', S_OK, {u"10.25", u"20.5", u""}},
      // No plan position: NULL stays NULL.
      {{u"x", u"y", u"z"}, {u"NULL", u"", u"3"}, u'.', S_OK, {u"NULL", u"", u"3"}},
      // Half a position cannot be placed.
      {{u"x", u"y", u"z"}, {u"120", u"NULL", u"3"}, u'.', E_SEQUENCE_OPERATIONS, {u"120", u"NULL", u"3"}},
      // A row without all three is left alone.
      {{u"x", u"y"}, {u"120", u"210"}, u'.', S_OK, {u"120", u"210"}},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> values = c.values;
    std::u16string msg;
    EXPECT_EQ(Core().RecalcCoordsInValues(c.names, values, c.separator, msg), c.result) << Utf8(c.values[0]);
    EXPECT_EQ(values, c.expected) << Utf8(c.values[0]) << " " << Utf8(values[0]) << " " << Utf8(values[1]);
  }
}

TEST_F(GridValuesPg, MissingParametersLeaveTheValuesAndNameThem) {
  SetParams({{u"ygeo", 0}, {u"xmin", 100}, {u"ymin", 200}});
  std::vector<std::u16string> values{u"120", u"210", u"0"};
  std::u16string msg;
  EXPECT_EQ(Core().RecalcCoordsInValues({u"x", u"y", u"z"}, values, u'.', msg), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(Utf8(msg), "xgeo, azimuth");
  EXPECT_EQ(values, (std::vector<std::u16string>{u"120", u"210", u"0"}));
}

// ---- changing rows ----

// A kind whose rows are identified by their name, as the kinds with key columns are.
class TKeyedTable final : public TTableEditorT<> {
 public:
  using TTableEditorT::TTableEditorT;
  void GetKeyColumns(TGeoArrayWidestring& list, bool strict) override {
    TTableCore::GetKeyColumns(list, strict);
    list.push_back(u"name");
  }
};

class ChangesPg : public test::RowsPg {
 protected:
  // The stored value of one column of one row as text, "<null>" for NULL.
  static std::string Stored(IGeoTable* table, const std::string& column, int32_t id) {
    return Scalar("SELECT coalesce(" + column + "::text, '<null>') FROM public." + DBNameOf(table) +
                  " WHERE id = " + std::to_string(id));
  }
  static int32_t Insert(IGeoTableEditor* table) {
    int32_t id = -1;
    EXPECT_EQ(table->DataInsert(&id), S_OK) << LastError(table);
    return id;
  }
  // A new table keyed by its column "name" (TKeyedTable); null when it could not be made.
  ComPtr<IGeoTableEditor> KeyedTable() {
    const catalogue::TTableData data =
        test::TableRecord(Project(), test::kRowsProject, lode::NewGuid(),
                          catalogue::NewFreeTableDBName(pg_.get(), ggTable), ggTable, u"K");
    ComPtr<IGeoTableEditor> table(MakeObject<TKeyedTable>(pg_.get(), data)->Interface<IGeoTableEditor>());
    if (table.As<ISystemTableEditor>()->CreateDB() != S_OK) {
      ADD_FAILURE() << LastError(table.get());
      return nullptr;
    }
    NewColumn(table.get(), u"name", gtdString);
    return table;
  }
};

TEST_F(ChangesPg, SettersCollectTypedValuesThatReachTheRowAsGiven) {
  auto table = TableOfEveryType();
  const int32_t id = Insert(table.get());
  ASSERT_GT(id, 0);
  struct Case {
    const char* what;
    std::function<HRESULT(IGeoTableEditor*)> set;
    HRESULT result;
    const char* column;
    const char* stored;  // after DataUpdate; null: nothing collected
  };
  const Case cases[] = {
      {"text", [](auto* t) { return t->SetValueString(Arg(u"name"), Arg(u"O'Brien\\")); }, S_OK, "name", "O'Brien\\"},
      {"text NULL", [](auto* t) { return t->SetValueString(Arg(u"NAME"), Arg(u"[NULL]")); }, S_OK, "name", "<null>"},
      {"integer", [](auto* t) { return t->SetValueInteger(Arg(u"n"), 42); }, S_OK, "n", "42"},
      {"integer NULL", [](auto* t) { return t->SetValueInteger(Arg(u"n"), -9999999); }, S_OK, "n", "<null>"},
      {"double", [](auto* t) { return t->SetValueFloat(Arg(u"depth"), 0.1 + 0.2); }, S_OK, "depth",
       "0.30000000000000004"},
      {"double NaN", [](auto* t) { return t->SetValueFloat(Arg(u"depth"), std::nan("")); }, S_OK, "depth", "<null>"},
      {"double infinity", [](auto* t) { return t->SetValueFloat(Arg(u"depth"), -INFINITY); }, S_OK, "depth", "<null>"},
      {"double marker", [](auto* t) { return t->SetValueFloat(Arg(u"depth"), -9999999.9); }, S_OK, "depth", "<null>"},
      {"Boolean", [](auto* t) { return t->SetValueBoolean(Arg(u"checked"), true); }, S_OK, "checked", "true"},
      {"date-time as day count", [](auto* t) { return t->SetValueDateTime(Arg(u"drill_date"), 45292.5); }, S_OK,
       "drill_date", "2024-01-01 12:00:00"},
      {"date-time as Unix seconds", [](auto* t) { return t->SetValueInteger(Arg(u"drill_date"), 1704196801); }, S_OK,
       "drill_date", "2024-01-02 12:00:01"},
      {"date-time NULL", [](auto* t) { return t->SetValueInteger(Arg(u"drill_date"), -9999999); }, S_OK, "drill_date",
       "<null>"},
      {"integer on a text column", [](auto* t) { return t->SetValueInteger(Arg(u"name"), 5); }, S_FALSE, "", nullptr},
      {"Boolean on an integer column", [](auto* t) { return t->SetValueBoolean(Arg(u"n"), true); }, S_FALSE, "",
       nullptr},
      {"text on a double column", [](auto* t) { return t->SetValueString(Arg(u"depth"), Arg(u"1")); }, S_FALSE, "",
       nullptr},
      {"unknown column", [](auto* t) { return t->SetValueFloat(Arg(u"depth\"=0,\"n"), 1); }, S_FALSE, "", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.set(table.get()), c.result) << c.what;
    if (!c.stored) {
      EXPECT_EQ(table->DataUpdate(id), E_SEQUENCE_OPERATIONS) << c.what;  // nothing pending
      continue;
    }
    ASSERT_EQ(table->DataUpdate(id), S_OK) << c.what << ": " << LastError(table.get());
    EXPECT_EQ(Stored(table.get(), c.column, id), c.stored) << c.what;
  }
  // The two forms of one instant give the same stored value.
  ASSERT_EQ(table->SetValueDateTime(Arg(u"drill_date"), 45292.5 + 1.0 / 86400), S_OK);
  ASSERT_EQ(table->DataUpdate(id), S_OK);
  const std::string fromDays = Stored(table.get(), "drill_date", id);
  ASSERT_EQ(table->SetValueInteger(Arg(u"drill_date"), 1704110401), S_OK);
  ASSERT_EQ(table->DataUpdate(id), S_OK);
  EXPECT_EQ(Stored(table.get(), "drill_date", id), fromDays);
  EXPECT_EQ(fromDays, "2024-01-01 12:00:01");
}

TEST_F(ChangesPg, ARefusedDuplicateKeepsItsAssignmentsForTheNextUpdate) {
  const ComPtr<IGeoTableEditor> table = KeyedTable();
  ASSERT_TRUE(table);
  NewColumn(table.get(), u"n", gtdInteger);
  const int32_t a = Insert(table.get()), b = Insert(table.get());
  ASSERT_EQ(table->SetValueString(Arg(u"name"), Arg(u"O'Brien")), S_OK);
  ASSERT_EQ(table->DataUpdate(a), S_OK);
  // Row b may not take row a's key; its other assignment waits with it.
  ASSERT_EQ(table->SetValueString(Arg(u"name"), Arg(u"O'Brien")), S_OK);
  ASSERT_EQ(table->SetValueInteger(Arg(u"n"), 7), S_OK);
  EXPECT_EQ(table->DataUpdate(b), S_FALSE);
  EXPECT_EQ(LastError(table.get()),
            "TGeoTableEditor.DataUpdate. Duplicate row. ID: " + std::to_string(a) + ", data: name=O'Brien,n=7");
  EXPECT_EQ(Stored(table.get(), "name", b), "<null>");
  // Row a itself may keep its key.
  Exec("UPDATE public." + DBNameOf(table.get()) + " SET name = 'other' WHERE id = " + std::to_string(a));
  EXPECT_EQ(table->DataUpdate(b), S_OK) << LastError(table.get());
  EXPECT_EQ(Stored(table.get(), "name", b), "O'Brien");
  EXPECT_EQ(Stored(table.get(), "n", b), "7");
  // A change that names no key column leaves the key as it stands, even one another row
  // holds too, and leaves no text behind for a later refusal.
  Exec("UPDATE public." + DBNameOf(table.get()) + " SET name = 'O''Brien' WHERE id = " + std::to_string(a));
  ASSERT_EQ(table->SetValueInteger(Arg(u"n"), 8), S_OK);
  EXPECT_EQ(table->DataUpdate(b), S_OK) << LastError(table.get());
  EXPECT_EQ(Stored(table.get(), "n", b), "8");
  EXPECT_EQ(LastError(table.get()), "");
}

// Two sessions changing keys of one table take turns: a change waits while another session
// that writes the table's keys has not committed, then checks the key against its rows.
TEST_F(ChangesPg, AKeyChangeWaitsForAnotherWriterOfTheTablesKeys) {
  const ComPtr<IGeoTableEditor> table = KeyedTable();
  ASSERT_TRUE(table);
  const int32_t b = Insert(table.get());
  const std::string t = "public." + DBNameOf(table.get());

  // The other writer: the table's key lock and a new row named Z, not committed yet.
  const auto& server = lode::test::Server();
  auto other = std::make_shared<lode::db::PgConnection>(
      lode::db::PgConnectParams{server.host, server.port, lode::test::FreshDatabase(), server.user, server.password});
  lode::db::Query write(other);
  write.SetSQL(RowKeyLockSql(Utf16(DBNameOf(table.get()))));
  write.Execute();
  write.SetSQL("INSERT INTO " + t + " (name) VALUES ('Z')");
  write.Execute();

  ASSERT_EQ(table->SetValueString(Arg(u"name"), Arg(u"Z")), S_OK);
  std::future<HRESULT> change = std::async(std::launch::async, [&] { return table->DataUpdate(b); });
  // Until the change waits for the lock, or has ended without waiting.
  bool waiting = false;
  for (int i = 0; i < 600 && !waiting && change.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
       ++i)
    waiting = Scalar(
                  "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database WHERE "
                  "d.datname = current_database() AND l.locktype = 'advisory' AND NOT l.granted") == "1";
  EXPECT_TRUE(waiting) << "the change did not wait for the other writer";
  other->Commit();
  EXPECT_EQ(change.get(), S_FALSE);
  EXPECT_EQ(Scalar("SELECT string_agg(coalesce(name, '-'), ',' ORDER BY id) FROM " + t), "-,Z");
}

// A change holds the table's key lock until it commits, not only while it checks the key:
// while its UPDATE waits for a row another session holds, no other writer of the keys gets in.
TEST_F(ChangesPg, AKeyChangeHoldsTheTablesKeyLockUntilItCommits) {
  const ComPtr<IGeoTableEditor> table = KeyedTable();
  ASSERT_TRUE(table);
  const int32_t b = Insert(table.get());
  const std::string t = "public." + DBNameOf(table.get());

  // Another session holds row b, not the key lock.
  outside::LockHolder row = outside::LockHolder::Rows(t, "id = " + std::to_string(b));

  ASSERT_EQ(table->SetValueString(Arg(u"name"), Arg(u"Y")), S_OK);
  std::future<HRESULT> change = std::async(std::launch::async, [&] { return table->DataUpdate(b); });
  EXPECT_TRUE(WaitsForALock(change)) << "the change did not wait for the row";
  EXPECT_FALSE(KeyLockFree(DBNameOf(table.get()))) << "the key lock was free while the change had not committed";
  row.Release();
  EXPECT_EQ(change.get(), S_OK) << LastError(table.get());
  EXPECT_EQ(Stored(table.get(), "name", b), "Y");
}

// A change of a row that is not there (deleted by another session, or never made) writes
// nothing and says so, whether it names a key column or not; the other rows stay as they were.
TEST_F(ChangesPg, AChangeOfARowThatIsNotThereIsRefusedNamingTheRow) {
  const ComPtr<IGeoTableEditor> table = KeyedTable();
  ASSERT_TRUE(table);
  NewColumn(table.get(), u"n", gtdInteger);
  const int32_t a = Insert(table.get()), gone = Insert(table.get());
  const std::string t = "public." + DBNameOf(table.get());
  Exec("UPDATE " + t + " SET name = 'A', n = 1 WHERE id = " + std::to_string(a));
  Exec("DELETE FROM " + t + " WHERE id = " + std::to_string(gone));
  const std::string before = Scalar("SELECT string_agg(id || ':' || name || ':' || n, ',') FROM " + t);
  struct Case {
    const char* what;
    std::function<HRESULT(IGeoTableEditor*)> set;
    int32_t row;
  };
  const Case cases[] = {
      {"a value of a deleted row", [](auto* t) { return t->SetValueInteger(Arg(u"n"), 5); }, gone},
      {"the key of a deleted row", [](auto* t) { return t->SetValueString(Arg(u"name"), Arg(u"B")); }, gone},
      {"a value of a row never made", [](auto* t) { return t->SetValueInteger(Arg(u"n"), 5); }, 999999},
      {"the key of a row never made", [](auto* t) { return t->SetValueString(Arg(u"name"), Arg(u"B")); }, 999999},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.set(table.get()), S_OK) << c.what;
    EXPECT_EQ(table->DataUpdate(c.row), E_EMPTY_LIST) << c.what;
    EXPECT_EQ(LastError(table.get()),
              "TGeoTableEditor.DataUpdate: row " + std::to_string(c.row) + " does not exist. E_EMPTY_LIST")
        << c.what;
    EXPECT_EQ(Scalar("SELECT string_agg(id || ':' || name || ':' || n, ',') FROM " + t), before) << c.what;
    // Nothing waits for the next change.
    EXPECT_EQ(table->DataUpdate(a), E_SEQUENCE_OPERATIONS) << c.what;
  }
}

// The ID and a parent that is not there are refused with the column and the reason before
// anything is written, not with the database's text; a parent deleted between the check and
// the write is refused alike, and another foreign key the change breaks is not taken for the
// parent's. A refused change leaves nothing behind: the next change on the
// same table object writes its own values only. (Values refused before the write, left
// pending, would have every later change refused with them.)
TEST_F(ChangesPg, TheIdAndAParentThatIsNotThereAreRefusedBeforeAnythingIsWritten) {
  auto parent = NewTable(u"Parent");
  auto child = NewChild(parent.get(), u"Child");
  NewColumn(child.get(), u"n", gtdInteger);
  const std::string p = "public." + DBNameOf(parent.get()), c = "public." + DBNameOf(child.get());
  Exec("INSERT INTO " + p + " (id) OVERRIDING SYSTEM VALUE VALUES (1), (2), (3)");
  Exec("INSERT INTO " + c + " (id, pid, n) OVERRIDING SYSTEM VALUE VALUES (10, 1, 0)");
  const auto stored = [&] { return Scalar("SELECT string_agg(id || ':' || pid || ':' || n, ',') FROM " + c); };
  // The next change, of n alone, after a refusal.
  const auto nextChangeWritesN = [&](int32_t n) {
    ASSERT_EQ(child->SetValueInteger(Arg(u"n"), n), S_OK);
    EXPECT_EQ(child->DataUpdate(10), S_OK) << LastError(child.get());
    EXPECT_EQ(stored(), "10:1:" + std::to_string(n));
  };

  ASSERT_EQ(child->SetValueInteger(Arg(u"pid"), 999999), S_OK);
  ASSERT_EQ(child->SetValueInteger(Arg(u"n"), 7), S_OK);
  EXPECT_EQ(child->DataUpdate(10), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(child.get()),
            "TGeoTableEditor.DataUpdate: pid 999999 names no row of the parent table. E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(stored(), "10:1:0");
  nextChangeWritesN(1);

  // The parent row goes while the row is written: the key refuses it, told the same way.
  Exec("CREATE OR REPLACE FUNCTION take_parent() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN DELETE FROM " + p +
       " WHERE id = NEW.pid; RETURN NEW; END$$; CREATE TRIGGER take_parent BEFORE UPDATE ON " + c +
       " FOR EACH ROW EXECUTE FUNCTION take_parent()");
  ASSERT_EQ(child->SetValueInteger(Arg(u"pid"), 3), S_OK);
  EXPECT_EQ(child->DataUpdate(10), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(child.get()),
            "TGeoTableEditor.DataUpdate: pid 3 names no row of the parent table. E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(stored(), "10:1:1");
  EXPECT_EQ(Scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM " + p), "1,2,3");
  Exec("DROP TRIGGER take_parent ON " + c);
  nextChangeWritesN(2);

  // Another foreign key the change breaks fails as itself, with a parent that is there.
  Exec("ALTER TABLE " + c + " ADD CONSTRAINT other_n_fk FOREIGN KEY (n) REFERENCES " + p + " (id) NOT VALID");
  ASSERT_EQ(child->SetValueInteger(Arg(u"pid"), 2), S_OK);
  ASSERT_EQ(child->SetValueInteger(Arg(u"n"), 999999), S_OK);
  EXPECT_NE(child->DataUpdate(10), S_OK);
  EXPECT_NE(LastError(child.get()).find("other_n_fk"), std::string::npos) << LastError(child.get());
  EXPECT_EQ(stored(), "10:1:2");
  Exec("ALTER TABLE " + c + " DROP CONSTRAINT other_n_fk");

  ASSERT_EQ(child->SetValueInteger(Arg(u"id"), 5), S_OK);
  ASSERT_EQ(child->SetValueInteger(Arg(u"n"), 9), S_OK);
  EXPECT_EQ(child->DataUpdate(10), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(child.get()),
            "TGeoTableEditor.DataUpdate: the ID column id names the row and is not written by a change. "
            "E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(stored(), "10:1:2");
  nextChangeWritesN(3);

  // A parent that is there, and none.
  ASSERT_EQ(child->SetValueInteger(Arg(u"pid"), 2), S_OK);
  EXPECT_EQ(child->DataUpdate(10), S_OK) << LastError(child.get());
  EXPECT_EQ(stored(), "10:2:3");
  ASSERT_EQ(child->SetValueInteger(Arg(u"pid"), -9999999), S_OK);
  ASSERT_EQ(child->SetValueInteger(Arg(u"n"), 8), S_OK);
  EXPECT_EQ(child->DataUpdate(10), S_OK) << LastError(child.get());
  EXPECT_EQ(Scalar("SELECT coalesce(pid::text, '-') || ':' || n FROM " + c), "-:8");
}

// A change of a sample that names both its hole (the parent's name column) and its parent
// row (pid), disagreeing, is refused naming both (a sent text quoted and escaped as JSON)
// before anything is written, in every kind that names its parent so; the refused
// assignments are not sent again. Agreeing, the row moves. (Stored, the row would be named
// after one hole while under another.)
TEST_F(ChangesPg, AParentNameAndAPidThatDisagreeAreRefusedNamingBoth) {
  struct Kind {
    uint8_t parent, child;
    std::string column;
  };
  for (const Kind& k : {Kind{ggTableBorehole, ggTableBoreholeSample, "borehole_name"},
                        Kind{ggTableWorking, ggTableWorkingSample, "production_name"},
                        Kind{ggTableTrench, ggTableTrenchSample, "trench_name"}}) {
    SCOPED_TRACE(k.column);
    auto parent = NewTable(Utf16("Top " + k.column), k.parent);
    ComPtr<IGeoTable> made;
    ASSERT_EQ(parent->NewChildTable(Arg(u"Samples"), k.child, made.out()), S_OK) << LastError(parent.get());
    const auto child = made.As<IGeoTableEditor>();
    const std::u16string name = Utf16(k.column);
    const std::string p = "public." + DBNameOf(parent.get()), c = "public." + DBNameOf(child.get());
    Exec("INSERT INTO " + p + " (id, " + k.column + ") OVERRIDING SYSTEM VALUE VALUES (11, '11'), (46, '15')");
    Exec("INSERT INTO " + c + " (id, pid, " + k.column + ", col_from, col_before) OVERRIDING SYSTEM VALUE VALUES " +
         "(8, 11, '11', 0, 1)");
    const auto stored = [&] {
      return Scalar("SELECT pid || ':' || coalesce(" + k.column + ", '<null>') || ':' || col_from FROM " + c);
    };
    const struct {
      std::u16string sent;
      std::string shown;
      std::string from;  // col_from, written alone after the refusal
    } refused[] = {{u"11", "\"11\"", "0.2"},
                   {u"15 ", "\"15 \"", "0.4"},
                   {u"[NULL]", "NULL", "0.6"},
                   {u"15\" and pid 46 agree\n15", R"("15\" and pid 46 agree\n15")", "0.8"}};
    for (const auto& r : refused) {
      SCOPED_TRACE(r.shown);
      const std::string before = stored();
      ASSERT_EQ(child->SetValueString(Arg(name), Arg(r.sent)), S_OK);
      ASSERT_EQ(child->SetValueInteger(Arg(u"pid"), 46), S_OK);
      ASSERT_EQ(child->SetValueFloat(Arg(u"col_from"), 0.5), S_OK);
      EXPECT_EQ(child->DataUpdate(8), E_SEQUENCE_OPERATIONS);
      EXPECT_EQ(LastError(child.get()), "TGeoTableEditor.DataUpdate: " + k.column + " " + r.shown +
                                            " and pid 46 disagree: row 46 of the parent table has " + k.column +
                                            " \"15\". E_SEQUENCE_OPERATIONS");
      EXPECT_EQ(stored(), before);
      // The refused assignments are gone: a change of another column alone is written, the
      // row left under its hole.
      ASSERT_EQ(child->SetValueFloat(Arg(u"col_from"), std::stod(r.from)), S_OK);
      EXPECT_EQ(child->DataUpdate(8), S_OK) << LastError(child.get());
      EXPECT_EQ(stored(), "11:11:" + r.from);
    }
    ASSERT_EQ(child->SetValueString(Arg(name), Arg(u"15")), S_OK);
    ASSERT_EQ(child->SetValueInteger(Arg(u"pid"), 46), S_OK);
    EXPECT_EQ(child->DataUpdate(8), S_OK) << LastError(child.get());
    EXPECT_EQ(stored(), "46:15:0.8");
  }
}

// The parent's name is checked against the parent row held until the change commits: a
// rename another session has not committed is waited for, and the change is then refused
// naming the new name; a rename that comes while the change has not committed waits for it.
// (Read without that hold, the old name could be written while the rename goes through,
// leaving the row named after a hole it is not under.)
TEST_F(ChangesPg, AChangeNamingItsParentAndARenameOfTheParentTakeTurns) {
  auto holes = NewTable(u"Holes", ggTableBorehole);
  ComPtr<IGeoTable> made;
  ASSERT_EQ(holes->NewChildTable(Arg(u"Samples"), ggTableBoreholeSample, made.out()), S_OK) << LastError(holes.get());
  const auto samples = made.As<IGeoTableEditor>();
  const std::string p = "public." + DBNameOf(holes.get()), c = "public." + DBNameOf(samples.get());
  Exec("INSERT INTO " + p + " (id, borehole_name) OVERRIDING SYSTEM VALUE VALUES (11, '11'), (46, '15')");
  Exec("INSERT INTO " + c +
       " (id, pid, borehole_name, col_from, col_before) OVERRIDING SYSTEM VALUE VALUES (8, 11, '11', 0, 1)");
  const auto sample = [&] { return Stored(samples.get(), "pid", 8) + ":" + Stored(samples.get(), "borehole_name", 8); };
  // The samples named after another hole than the one they are under.
  const std::string astray = "SELECT count(*) FROM " + c + " s JOIN " + p +
                             " h ON h.id = s.pid WHERE s.borehole_name IS DISTINCT FROM h.borehole_name";

  const auto& server = lode::test::Server();
  auto other = std::make_shared<lode::db::PgConnection>(
      lode::db::PgConnectParams{server.host, server.port, lode::test::FreshDatabase(), server.user, server.password});
  lode::db::Query rename(other);

  // The rename first, not committed: the change waits, then reads the new name.
  rename.SetSQL("UPDATE " + p + " SET borehole_name = '16' WHERE id = 46");
  rename.Execute();
  ASSERT_EQ(samples->SetValueString(Arg(u"borehole_name"), Arg(u"15")), S_OK);
  ASSERT_EQ(samples->SetValueInteger(Arg(u"pid"), 46), S_OK);
  std::future<HRESULT> change = std::async(std::launch::async, [&] { return samples->DataUpdate(8); });
  EXPECT_TRUE(WaitsForALock(change)) << "the change did not wait for the rename";
  other->Commit();
  EXPECT_EQ(change.get(), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(samples.get()),
            "TGeoTableEditor.DataUpdate: borehole_name \"15\" and pid 46 disagree: row 46 of the parent table has "
            "borehole_name \"16\". E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(sample(), "11:11");
  EXPECT_EQ(Scalar(astray), "0");

  // The change first, held back by another session's lock on its row: the rename waits
  // for it to commit.
  outside::LockHolder row = outside::LockHolder::Rows(c, "id = 8");
  ASSERT_EQ(samples->SetValueString(Arg(u"borehole_name"), Arg(u"16")), S_OK);
  ASSERT_EQ(samples->SetValueInteger(Arg(u"pid"), 46), S_OK);
  change = std::async(std::launch::async, [&] { return samples->DataUpdate(8); });
  ASSERT_TRUE(WaitsForALock(change)) << "the change did not wait for its row";
  rename.SetSQL("UPDATE " + p + " SET borehole_name = '17' WHERE id = 46");
  std::future<void> renamed = std::async(std::launch::async, [&] { rename.Execute(); });
  EXPECT_TRUE(WaitsForALock(renamed, 2)) << "the rename did not wait for the change";
  row.Release();
  EXPECT_EQ(change.get(), S_OK) << LastError(samples.get());
  renamed.get();
  EXPECT_EQ(sample(), "46:16");
  other->Rollback();
  EXPECT_EQ(Scalar(astray), "0");
}

// A text too long for the entry of the kind's order index is refused before anything is
// written, and is not sent again with the next change on the same table object. (Left
// pending, it would have the next change refused with it.)
TEST_F(ChangesPg, AValueTooLongForTheOrderIndexIsRefusedAndNotSentAgain) {
  auto book = NewTable(u"Minerals", ggTableBook);
  const std::string t = "public." + DBNameOf(book.get());
  Exec("INSERT INTO " + t + " (id, name, code) OVERRIDING SYSTEM VALUE VALUES (1, 'Кварц', 'Q')");
  const std::string tooLong(3000, 'x');
  ASSERT_EQ(book->SetValueString(Arg(u"code"), Arg(Utf16(tooLong))), S_OK);
  ASSERT_EQ(book->SetValueString(Arg(u"name"), Arg(u"Пирит")), S_OK);
  EXPECT_EQ(book->DataUpdate(1), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(book.get()).rfind("TGeoTableEditor.DataUpdate: the value of code is 3000 bytes long", 0), 0u);
  EXPECT_EQ(Scalar("SELECT name || ':' || code FROM " + t), "Кварц:Q");
  ASSERT_EQ(book->SetValueString(Arg(u"name"), Arg(u"Слюда")), S_OK);
  EXPECT_EQ(book->DataUpdate(1), S_OK) << LastError(book.get());
  EXPECT_EQ(Scalar("SELECT name || ':' || code FROM " + t), "Слюда:Q");
}

TEST_F(ChangesPg, NewRowsTakeTheDefaultsAsLiteralsOrNull) {
  auto table = TableOfEveryType();
  struct Default {
    std::u16string_view column;
    std::u16string_view text;
    const char* stored;
  };
  const Default defaults[] = {
      {u"name", u"x'); DROP TABLE geotables; --", "x'); DROP TABLE geotables; --"},
      {u"depth", u"12,5", "12.5"},
      {u"n", u"1; DROP TABLE geotables", "<null>"},
      {u"checked", u"TRUE", "false"},  // a new row's Boolean is FALSE
      {u"drill_date", u"2020-02-03 04:05:06", "2020-02-03 04:05:06"},
  };
  for (const Default& d : defaults) {
    ComPtr<IGeoColumn> column;
    ASSERT_EQ(table->ColumnByName(Arg(d.column), column.out()), S_OK);
    column.As<IGeoColumnEditor>()->SetDefault(Arg(d.text));
  }
  const std::string tables = Scalar("SELECT count(*) FROM geotables");
  const int32_t id = Insert(table.get());
  for (const Default& d : defaults) EXPECT_EQ(Stored(table.get(), Utf8(d.column), id), d.stored) << Utf8(d.column);
  EXPECT_EQ(Scalar("SELECT count(*) FROM geotables"), tables);
  EXPECT_EQ(Insert(table.get()), id + 1);
  // A row count read before the insert is read again.
  EXPECT_EQ(table->GetRowCount(), -1);

  // A child row needs a parent table with rows.
  auto parent = NewTable(u"Parent");
  auto child = NewChild(parent.get(), u"Child");
  int32_t childId = 0;
  EXPECT_EQ(child->DataInsert(&childId), E_SEQUENCE_OPERATIONS);
  Insert(parent.get());
  EXPECT_EQ(child->DataInsert(&childId), S_OK) << LastError(child.get());
}

TEST_F(ChangesPg, DeletingARowTakesItsChildRowsInOneRunOrNothing) {
  auto parent = NewTable(u"Parent");
  auto child = NewChild(parent.get(), u"Child");
  auto grandchild = NewChild(child.get(), u"Grandchild");
  const std::string p = DBNameOf(parent.get()), c = DBNameOf(child.get()), g = DBNameOf(grandchild.get());
  Exec("INSERT INTO public." + p + " (id) OVERRIDING SYSTEM VALUE VALUES (1), (2)");
  Exec("INSERT INTO public." + c + " (id, pid) OVERRIDING SYSTEM VALUE VALUES (10, 1), (11, 1), (20, 2)");
  Exec("INSERT INTO public." + g + " (id, pid) OVERRIDING SYSTEM VALUE VALUES (100, 20)");
  // Row 2's child row is referenced by a grandchild row: the delete is refused as a whole,
  // saying why.
  EXPECT_EQ(parent->DataDelete(2), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(parent.get()),
            "TGeoTableEditor.DataDelete: row 2 was not deleted: its child rows in table Child have child rows of "
            "their own; nothing was deleted. E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(Scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM public." + p), "1,2");
  EXPECT_EQ(Scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM public." + c), "10,11,20");
  // Row 1 goes with its direct child rows; the others stay.
  EXPECT_EQ(parent->DataDelete(1), S_OK) << LastError(parent.get());
  EXPECT_EQ(Scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM public." + p), "2");
  EXPECT_EQ(Scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM public." + c), "20");
  EXPECT_EQ(Scalar("SELECT count(*) FROM public." + g), "1");
}

// A row that another session makes a child of the row being deleted (a sample moved into a
// hole) never stops the delete: the delete holds its row before it looks for child rows, so
// the move either commits first and its row is deleted with the others, or waits and then
// finds no parent. Each order is made by a lock another session holds.
TEST_F(ChangesPg, ARowMovedUnderARowBeingDeletedGoesWithItOrFindsNoParent) {
  auto parent = NewTable(u"Parent");
  auto child = NewChild(parent.get(), u"Child");
  const std::string p = "public." + DBNameOf(parent.get()), c = "public." + DBNameOf(child.get());
  const auto& server = lode::test::Server();
  const auto connect = [&] {
    return std::make_shared<lode::db::PgConnection>(
        lode::db::PgConnectParams{server.host, server.port, lode::test::FreshDatabase(), server.user, server.password});
  };
  const std::string rows = "SELECT string_agg(id || ':' || pid, ',' ORDER BY id) FROM " + c;

  // The move first, not committed: the delete waits for it, then takes the moved row along.
  Exec("INSERT INTO " + p + " (id) OVERRIDING SYSTEM VALUE VALUES (1), (2)");
  Exec("INSERT INTO " + c + " (id, pid) OVERRIDING SYSTEM VALUE VALUES (10, 1), (20, 2)");
  auto mover = connect();
  lode::db::Query move(mover);
  move.SetSQL("UPDATE " + c + " SET pid = 1 WHERE id = 20");
  move.Execute();
  std::future<HRESULT> deleted = std::async(std::launch::async, [&] { return parent->DataDelete(1); });
  EXPECT_TRUE(WaitsForALock(deleted)) << "the delete did not wait for the move";
  mover->Commit();
  EXPECT_EQ(deleted.get(), S_OK) << LastError(parent.get());
  EXPECT_EQ(Scalar("SELECT string_agg(id::text, ',') FROM " + p), "2");
  EXPECT_EQ(Scalar(rows), "<null>");

  // The delete first, held at a child row by another session: the move waits for the
  // parent's row, and finds it gone.
  Exec("INSERT INTO " + p + " (id) OVERRIDING SYSTEM VALUE VALUES (3)");
  Exec("INSERT INTO " + c + " (id, pid) OVERRIDING SYSTEM VALUE VALUES (30, 3), (40, 2)");
  outside::LockHolder held = outside::LockHolder::Rows(c, "id = 30");
  deleted = std::async(std::launch::async, [&] { return parent->DataDelete(3); });
  ASSERT_TRUE(WaitsForALock(deleted)) << "the delete did not wait for the held child row";
  auto late = connect();
  std::future<std::string> moved = std::async(std::launch::async, [&]() -> std::string {
    try {
      lode::db::Query q(late);
      q.SetSQL("UPDATE " + c + " SET pid = 3 WHERE id = 40");
      q.Execute();
      late->Commit();
      return "moved";
    } catch (const std::exception& e) {
      late->Rollback();
      return e.what();
    }
  });
  EXPECT_TRUE(WaitsForALock(moved, 2)) << "the move did not wait for the delete";
  held.Release();
  EXPECT_EQ(deleted.get(), S_OK) << LastError(parent.get());
  EXPECT_NE(moved.get().find("foreign key"), std::string::npos);
  EXPECT_EQ(Scalar("SELECT string_agg(id::text, ',') FROM " + p), "2");
  EXPECT_EQ(Scalar(rows), "40:2");
}

// A delete that does not get a lock it needs within the session's lock wait is refused as
// busy, naming the table, with nothing deleted.
TEST_F(ChangesPg, ADeleteThatDoesNotGetItsLocksInTimeIsRefusedAsBusy) {
  outside::BoundedLockWaits waits;
  pg_ = ConnectTestConnector();
  auto parent = NewTable(u"Parent");
  auto child = NewChild(parent.get(), u"Child");
  const std::string p = "public." + DBNameOf(parent.get()), c = "public." + DBNameOf(child.get());
  Exec("INSERT INTO " + p + " (id) OVERRIDING SYSTEM VALUE VALUES (1)");
  Exec("INSERT INTO " + c + " (id, pid) OVERRIDING SYSTEM VALUE VALUES (10, 1)");
  lode::BStr stored;  // as the catalogue spells it
  parent->GetDBName(stored.out());
  for (const std::string& held : {p, c}) {
    SCOPED_TRACE(held);
    outside::LockHolder lock = outside::LockHolder::Rows(held, "true");
    EXPECT_EQ(parent->DataDelete(1), E_TABLE_BUSY);
    EXPECT_EQ(LastError(parent.get()), "TGeoTableEditor.DataDelete: table " + stored.utf8() +
                                           ", or a table the change needs, is in use by another session (a refresh "
                                           "or another change of its data); nothing was changed. E_TABLE_BUSY");
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + p), "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + c), "1");
}

TEST_F(ChangesPg, ChildTablesWithoutAPidColumnAreLeftAlone) {
  // A child table made elsewhere may have no PID column: deleting and emptying the parent
  // do not touch it.
  auto parent = NewTable(u"Parent");
  auto child = NewChild(parent.get(), u"Child");
  const std::string p = DBNameOf(parent.get()), c = DBNameOf(child.get());
  Exec("ALTER TABLE public." + c + " DROP COLUMN pid CASCADE; DELETE FROM geocolumns WHERE gc_column ILIKE 'pid';" +
       "INSERT INTO public." + p + " (id) OVERRIDING SYSTEM VALUE VALUES (1);" + "INSERT INTO public." + c +
       " (id) OVERRIDING SYSTEM VALUE VALUES (10)");
  ComPtr<IGeoTables> children;  // made anew, with the columns as they are now
  ASSERT_EQ(parent->GetChildTables(children.out()), S_OK);
  ComPtr<IGeoTable> listed;
  ASSERT_EQ(children->GetTable(0, listed.out()), S_OK);
  EXPECT_LT(listed->GetPIDColumnIndex(), 0);
  EXPECT_EQ(parent->DataDelete(1), S_OK) << LastError(parent.get());
  EXPECT_EQ(parent->Truncate(), S_OK) << LastError(parent.get());
  EXPECT_EQ(Scalar("SELECT count(*) FROM public." + c), "1");
}

TEST_F(ChangesPg, TruncateEmptiesTheChildTablesFirstAndRestartsTheIdentities) {
  auto parent = NewTable(u"Parent");
  auto child = NewChild(parent.get(), u"Child");
  Insert(parent.get());
  Insert(parent.get());
  Insert(child.get());
  Exec("UPDATE public." + DBNameOf(child.get()) + " SET pid = 2");
  EXPECT_EQ(parent->Truncate(), S_OK) << LastError(parent.get());
  EXPECT_EQ(Scalar("SELECT count(*) FROM public." + DBNameOf(parent.get())), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM public." + DBNameOf(child.get())), "0");
  EXPECT_EQ(Insert(parent.get()), 1);
  EXPECT_EQ(Insert(child.get()), 1);
}

TEST_F(ChangesPg, FixingParentLinksNeedsAChildKindAndColumnsOfBothTables) {
  auto parent = NewTable(u"Boreholes", 20);
  NewColumn(parent.get(), u"bh", gtdString);
  ComPtr<IGeoTable> made;
  ASSERT_EQ(parent->NewChildTable(Arg(u"Samples"), 22, made.out()), S_OK) << LastError(parent.get());
  auto child = made.As<IGeoTableEditor>();
  NewColumn(child.get(), u"bh_name", gtdString);
  const std::string p = DBNameOf(parent.get()), c = DBNameOf(child.get());
  Exec("INSERT INTO public." + p + " (id, bh) OVERRIDING SYSTEM VALUE VALUES (1, 'A'), (2, 'B')");
  Exec("INSERT INTO public." + c + " (id, bh_name) OVERRIDING SYSTEM VALUE VALUES (10, 'B'), (11, 'A'), (12, 'C')");
  EXPECT_EQ(child->FixforeignKey(Arg(u"BH"), Arg(u"bh_name")), S_OK) << LastError(child.get());
  EXPECT_EQ(Scalar("SELECT string_agg(id || ':' || coalesce(pid::text, '-'), ',' ORDER BY id) FROM public." + c),
            "10:2,11:1,12:-");
  EXPECT_EQ(child->FixforeignKey(Arg(u"bh; DROP TABLE geotables"), Arg(u"bh_name")), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(child->FixforeignKey(Arg(u"bh"), Arg(u"nosuch")), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(parent->FixforeignKey(Arg(u"bh"), Arg(u"bh")), E_SEQUENCE_OPERATIONS);  // not a child kind
}

}  // namespace
}  // namespace lode::engine
