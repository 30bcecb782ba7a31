// The row filter (TGeoFilter): records which rows and columns a table read returns. The
// host fills it through IGeoFilter; the table reads it through ISystemFilter.
#pragma once

#include "core/object/geo_object.h"

namespace lode::engine {

class TGeoFilter final : public GeoCommonImpl<TGeoCommonInterface, ISystemFilter> {
 public:
  TGeoFilter();

  void GetFilterSource(IUnknown** source) override;
  void Clear() override;
  void SetSQLFilter(const char16_t* text) override;
  void SetSQLOrder(const char16_t* text) override;
  void SetFilterByFK(int32_t pid) override;
  void SetFilterByInt(const char16_t* column, int32_t value) override;
  void SetFilterByStr(const char16_t* column, const char16_t* value) override;
  void SetLinkedFilter(IGeoFilter* filter) override;
  void SetRange(int32_t first, int32_t count) override;
  void SetPage(int32_t page, int32_t perPage) override;
  void SelectAllColumns() override;
  void SelectSystemColumns() override;
  void SelectUserColumns() override;
  void AddSelectColumn(const char16_t* column) override;
  void SetDistinct(const char16_t* column) override;
  RGeoFilter* GetFilterData() override { return &data_; }

 private:
  void SelectMode(int32_t bit) { data_.Mode = (data_.Mode & ~fmSelectMask) | bit; }

  RGeoFilter data_;
  MemberPtr<IGeoFilter> linked_;
};

// A new empty filter: all columns (mode 0x80), empty texts, numbers 0.
HRESULT CreateFilter(IGeoFilter** filter);

}  // namespace lode::engine
