// Reading rows against the test cluster: filters in the filter language and their
// refusals, equality parts, orders, columns, pages and counts, parent rows, child tables
// by kind.
#include <gtest/gtest.h>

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

TEST_F(SelectPg, ANilFilterIsRefusedAndClearsTheFilter) {
  auto table = SampleTable();
  auto filter = NewFilter(table.get());
  filter->SetFilterByInt(Arg(u"n"), 10);
  ASSERT_EQ(table->DBSetFilter(filter.get()), S_OK);
  EXPECT_EQ(table->DBSetFilter(nullptr), S_FALSE);
  EXPECT_EQ(LastError(table.get()), "TGeoTableEditor.DBSetFilter. AFilter = nil. S_FALSE");
  EXPECT_EQ(table->DBRowCount(), 6);
}

}  // namespace
}  // namespace lode::engine
