// One entry of a list column (TGeoColumnItem, kind 122) and the operations on a column's
// list of entries: its JSON forms and the reader of the stored GC_ITEMS text.
#pragma once

#include <string>
#include <string_view>

#include "core/object/geo_object.h"
#include "tables/column_data.h"

namespace lode::engine {

class TGeoColumnItem final : public GeoInterfaceImpl<TGeoInterface, IGeoColumnItem> {
 public:
  // A new item with a new ID, named "ColumnItem", in the owner column's group.
  TGeoColumnItem(int32_t num, IGeoColumn* owner);

  // {"Name","Num","CodTO","Color","Formula"}, without the base members.
  Json GetJsonObject(bool recursive) override;
  HRESULT WriteDB(LbStr* msg) override;  // items are written with their column: S_FALSE

  // IGeoColumnItem
  int32_t GetNum(int32_t* num) override;
  void GetCodTO(LbStr* code) override;
  int32_t GetColor(int32_t* color) override;
  void GetFormula(LbStr* text) override;
  void GetItemName(LbStr* name) override;
  HRESULT SetName(const char16_t* name) override;
  void SetCodTO(const char16_t* code) override;
  void SetColor(int32_t color) override;
  void SetFormula(const char16_t* text) override;

  int32_t Num() const { return num_; }

 private:
  int32_t num_;
  std::u16string codTO_;
  int32_t color_ = 0;
  std::u16string formula_;
};

// The array operations on a column's items.
bool IsValidIndex(const TArrayColumnItem& items, int32_t index);
void AddItem(TArrayColumnItem& items, IGeoColumnItem* item);
// False (and nothing removed) for an index outside the list.
bool DeleteItem(TArrayColumnItem& items, int32_t index);
// The first item with that number; -1 when none.
int32_t IndexOfNum(const TArrayColumnItem& items, int32_t num);
// A new item of owner with one reference owned by the caller.
void NewColumnItem(IGeoColumnItem** item, int32_t num, IGeoColumn* owner);
// The stored form {"Count":n,"0":{item},"1":{item},...}.
Json ColumnItemsToJsonObject(const TArrayColumnItem& items);
// The compact text of the stored form (GC_ITEMS); empty for no items.
std::string ColumnItemsToJson(const TArrayColumnItem& items);
// The item objects in list order.
Json ColumnItemsToJsonArray(const TArrayColumnItem& items);

// Appends the items of a stored GC_ITEMS text to the column through its ItemNew, so only
// list columns take them. A text of fewer than 3 characters, or one that is no JSON
// object, adds nothing.
void LoadItemsJson(IGeoColumnEditor* column, std::string_view text);

}  // namespace lode::engine
