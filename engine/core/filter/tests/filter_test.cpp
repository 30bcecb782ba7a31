/*
 * Tests TGeoFilter by reading back the RGeoFilter its setters fill. The tests cover the new and
 * cleared states, the mutual exclusion of range/page and of the select bits, how condition bits
 * accumulate, and the linked filter. SetUp gives each test a fresh filter from CreateFilter, seen
 * through ISystemFilter. Its data pointer stays valid while the fixture holds that filter.
 */
#include "core/filter/geo_filter.h"

#include <gtest/gtest.h>

namespace lode::engine {
namespace {

// Engine strings for the filter's in parameters (a plain literal has no length prefix).
const char16_t* W(std::u16string_view text) {
  // Every string is kept in this static vector until the process exits, so the returned pointer
  // outlives the call.
  static std::vector<lode::BStr> kept;
  kept.emplace_back(text);
  return kept.back().get();
}

class Filter : public ::testing::Test {
 protected:
  void SetUp() override {
    ComPtr<IGeoFilter> created;
    ASSERT_EQ(CreateFilter(created.out()), S_OK);
    // This checks that the created object also exposes ISystemFilter, the side that gives access
    // to the filter data.
    filter = created.As<ISystemFilter>();
    ASSERT_TRUE(filter);
    data = filter->GetFilterData();
  }
  ComPtr<ISystemFilter> filter;
  RGeoFilter* data = nullptr;
};

TEST_F(Filter, NewAndClearedStates) {
  // 0x80 is fmAllColumns, the select bit of a new filter.
  EXPECT_EQ(data->Mode, 0x80);
  EXPECT_TRUE(data->Columns.empty());
  EXPECT_EQ(data->LinkedFilter, nullptr);
  filter->SetRange(10, 20);
  filter->SetFilterByInt(W(u"Col"), 5);
  filter->SetSQLFilter(W(u"a > 1"));
  filter->AddSelectColumn(W(u"x"));
  filter->SetSQLOrder(W(u"x desc"));
  filter->Clear();
  // Clear zeroes the whole Mode, including the select bit, so a cleared filter reads 0, not the
  // 0x80 of a new one.
  EXPECT_EQ(data->Mode, 0);
  EXPECT_TRUE(data->IntColumn.empty());
  EXPECT_TRUE(data->Order.empty());
  EXPECT_TRUE(data->Columns.empty());
  // Numbers and the condition text stay; they are read only while their bits are set.
  EXPECT_EQ(data->First, 10);
  EXPECT_EQ(data->Count, 20);
  EXPECT_EQ(data->IntValue, 5);
  EXPECT_EQ(data->Text, u"a > 1");
}

TEST_F(Filter, RangeAndPageExcludeEachOther) {
  filter->SetRange(0, 500);
  // Both bits are masked so the test sees which one survives; SetPage must then clear fmRange.
  EXPECT_EQ(data->Mode & (fmRange | fmPage), fmRange);
  filter->SetPage(2, 100);
  EXPECT_EQ(data->Mode & (fmRange | fmPage), fmPage);
  EXPECT_EQ(data->Page, 2);
  EXPECT_EQ(data->Count, 100);
  // Range and page leave the select bit alone; 0x80 is still there from creation.
  EXPECT_EQ(data->Mode & fmAllColumns, fmAllColumns);
}

TEST_F(Filter, SelectBitsExcludeEachOther) {
  filter->AddSelectColumn(W(u"a"));
  filter->AddSelectColumn(W(u"b"));
  // 0x400 alone: listing columns replaced the 0x80 all-columns bit.
  EXPECT_EQ(data->Mode, 0x400);
  EXPECT_EQ(data->Columns, (TGeoArrayWidestring{u"a", u"b"}));
  filter->SetDistinct(W(u"c"));
  EXPECT_EQ(data->Mode, 0x800);
  // Distinct swaps the select bit to 0x800 but keeps the two listed columns.
  EXPECT_EQ(data->Columns.size(), 2u);
  EXPECT_EQ(data->DistinctColumn, u"c");
  filter->SelectUserColumns();
  // SelectUserColumns sets 0x200 and empties Columns.
  EXPECT_EQ(data->Mode, 0x200);
  EXPECT_TRUE(data->Columns.empty());
  filter->SelectSystemColumns();
  EXPECT_EQ(data->Mode, 0x100);
  filter->SetFilterByFK(3);
  filter->SelectAllColumns();
  // The parent-row bit 0x08 survives the change of select bit back to 0x80.
  EXPECT_EQ(data->Mode, 0x80 | 0x08);
}

TEST_F(Filter, ConditionsAccumulateAndReplaceTheirValues) {
  filter->SetFilterByInt(W(u"Mixed_Case_Ж"), 7);
  // The int column lowercases non-ASCII letters as well.
  EXPECT_EQ(data->IntColumn, u"mixed_case_ж");
  filter->SetFilterByStr(W(u"First"), W(u"1"));
  filter->SetFilterByStr(W(u"Second"), W(u"2"));
  EXPECT_EQ(data->StrColumn, u"Second");  // stored as given
  EXPECT_EQ(data->StrValue, u"2");
  filter->SetFilterByFK(42);
  // The all-columns bit plus the parent-row, int and string bits; the second SetFilterByStr set
  // the same bit again.
  EXPECT_EQ(data->Mode, 0x80 | 0x08 | 0x20 | 0x40);
  EXPECT_EQ(data->PID, 42);
  filter->SetSQLFilter(nullptr);  // a null engine string is the empty text
  EXPECT_EQ(data->Text, u"");
  // The condition bit is set even when the text is empty.
  EXPECT_TRUE(data->Mode & fmCondition);
}

TEST_F(Filter, LinkedFilterIsKeptButNotTheSource) {
  ComPtr<IGeoFilter> parent;
  ASSERT_EQ(CreateFilter(parent.out()), S_OK);
  filter->SetLinkedFilter(parent.get());
  EXPECT_EQ(data->LinkedFilter, parent.get());
  // The out value starts non-null, so the test can see that GetFilterSource writes null rather
  // than leaving it.
  IUnknown* source = reinterpret_cast<IUnknown*>(1);
  filter->GetFilterSource(&source);
  EXPECT_EQ(source, nullptr);
  filter->Clear();
  // Clear drops the linked filter as well.
  EXPECT_EQ(data->LinkedFilter, nullptr);
}

}  // namespace
}  // namespace lode::engine
