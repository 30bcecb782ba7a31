/*
 * Implements the row filter's setters. Most of them set a bit in data_.Mode and store their value
 * in data_, which the table reads back through GetFilterData. Condition bits accumulate. Range and
 * page clear each other. The column-selection bits share fmSelectMask, and SelectMode keeps
 * exactly one of them. CreateFilter hands a new object to the caller with its reference detached
 * from the local ComPtr.
 */
#include "core/filter/geo_filter.h"

namespace lode::engine {

TGeoFilter::TGeoFilter() : linked_(this) {}

void TGeoFilter::GetFilterSource(IUnknown** source) {
  // Always reports no source: a non-null out pointer gets null, and a null out pointer is ignored.
  if (source) *source = nullptr;
}

void TGeoFilter::Clear() {
  GuardVoid(this, "TGeoFilter.Clear", [&] {
    // First, Count, Page, PID, IntValue, StrValue and Text stay: they are read only while
    // their bits are set.
    data_.Mode = 0;
    data_.IntColumn.clear();
    data_.StrColumn.clear();
    data_.Order.clear();
    data_.DistinctColumn.clear();
    data_.TableName.clear();
    data_.Columns.clear();
    // Both must be cleared together, because data_.LinkedFilter is only a raw copy of the pointer
    // that linked_ holds.
    linked_.reset();
    data_.LinkedFilter = nullptr;
  });
}

void TGeoFilter::SetSQLFilter(const char16_t* text) {
  GuardVoid(this, "TGeoFilter.SetSQLFilter", [&] {
    // The |= keeps any other condition bits already set; only the text is replaced.
    data_.Mode |= fmCondition;
    data_.Text = View(text);
    LogDebug("SetSQLFilter " + Utf8(data_.Text));
  });
}

void TGeoFilter::SetSQLOrder(const char16_t* text) {
  GuardVoid(this, "TGeoFilter.SetSQLOrder", [&] {
    // The order sets no mode bit, so Order itself is its only record.
    data_.Order = View(text);
    LogDebug("SetSQLOrder " + Utf8(data_.Order));
  });
}

void TGeoFilter::SetFilterByFK(int32_t pid) {
  data_.Mode |= fmParentRow;
  data_.PID = pid;
}

void TGeoFilter::SetFilterByInt(const char16_t* column, int32_t value) {
  GuardVoid(this, "TGeoFilter.SetFilterByInt", [&] {
    data_.Mode |= fmIntEquality;
    // The int column name is lowercased with Unicode rules (Cyrillic too), while SetFilterByStr
    // stores its column name as given.
    data_.IntColumn = UnicodeLower(View(column));
    data_.IntValue = value;
  });
}

void TGeoFilter::SetFilterByStr(const char16_t* column, const char16_t* value) {
  GuardVoid(this, "TGeoFilter.SetFilterByStr", [&] {
    data_.Mode |= fmStrEquality;
    data_.StrColumn = View(column);
    data_.StrValue = View(value);
  });
}

void TGeoFilter::SetLinkedFilter(IGeoFilter* filter) {
  GuardVoid(this, "TGeoFilter.SetLinkedFilter", [&] {
    linked_.Set(filter);
    // linked_ holds the reference; the table sees the same object through this plain pointer.
    data_.LinkedFilter = linked_.get();
  });
}

void TGeoFilter::SetRange(int32_t first, int32_t count) {
  // Setting fmRange clears fmPage, so after any of these calls at most one of the two is set;
  // Count is shared with SetPage.
  data_.Mode = (data_.Mode | fmRange) & ~fmPage;
  data_.First = first;
  data_.Count = count;
}

void TGeoFilter::SetPage(int32_t page, int32_t perPage) {
  // Count doubles as the page size, overwriting any range count.
  data_.Mode = (data_.Mode | fmPage) & ~fmRange;
  data_.Page = page;
  data_.Count = perPage;
}

void TGeoFilter::SelectAllColumns() {
  // SelectMode replaces whichever select bit was set and leaves condition, range and page bits
  // alone; listed columns are dropped.
  SelectMode(fmAllColumns);
  data_.Columns.clear();
}

void TGeoFilter::SelectSystemColumns() {
  SelectMode(fmSystemColumns);
  data_.Columns.clear();
}

void TGeoFilter::SelectUserColumns() {
  SelectMode(fmUserColumns);
  data_.Columns.clear();
}

void TGeoFilter::AddSelectColumn(const char16_t* column) {
  GuardVoid(this, "TGeoFilter.AddSelectColumn", [&] {
    // Repeated calls keep the same bit and append, so columns accumulate in call order.
    SelectMode(fmListedColumns);
    data_.Columns.emplace_back(View(column));
  });
}

void TGeoFilter::SetDistinct(const char16_t* column) {
  GuardVoid(this, "TGeoFilter.SetDistinct", [&] {
    // Distinct replaces the listed-columns bit but leaves Columns in place; only the
    // Select*Columns calls empty it.
    SelectMode(fmDistinct);
    data_.DistinctColumn = View(column);
  });
}

HRESULT CreateFilter(IGeoFilter** filter) {
  // A null out pointer gives S_FALSE rather than an error code.
  if (!filter) return S_FALSE;
  *filter = nullptr;
  // A failure while creating the object returns E_EXCEPT with *filter left null.
  try {
    *filter = MakeObject<TGeoFilter>().Detach();
    return S_OK;
  } catch (...) {
    return E_EXCEPT;
  }
}

}  // namespace lode::engine
