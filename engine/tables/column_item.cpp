/*
 * Holds one entry of a list column and the helpers over a column's list of entries. Each
 * TGeoColumnItem keeps a number, a code, a colour and a formula beside the name its base holds.
 * The JSON helpers write a list either as the stored object keyed by position or as a plain array.
 * LoadItemsJson reads the stored object back, making each entry through the column's ItemNew, so
 * the column decides whether it takes items.
 */
#include "tables/column_item.h"

#include <limits>

#include "core/base/json_reader.h"
#include "core/base/json_writer.h"
#include "core/base/text.h"

namespace lode::engine {

namespace {

GUID ProjectOf(IGeoColumn* owner) {
  GUID id = lode::kNullGuid;
  if (owner) owner->GetProjectID(&id);
  return id;
}

}  // namespace

TGeoColumnItem::TGeoColumnItem(int32_t num, IGeoColumn* owner)
    : GeoInterfaceImpl(lode::NewGuid(), ProjectOf(owner), u"ColumnItem", ggColListItem, owner), num_(num) {}

// Only the item's own five members are written, and the recursive flag is ignored.
Json TGeoColumnItem::GetJsonObject(bool /*recursive*/) {
  Json j = JsonObject(5);
  j["Name"] = Utf8(Name());
  j["Num"] = num_;
  j["CodTO"] = Utf8(codTO_);
  j["Color"] = color_;
  j["Formula"] = Utf8(formula_);
  return j;
}

HRESULT TGeoColumnItem::WriteDB(LbStr* msg) {
  SetOut(msg, u"");
  return S_FALSE;
}

// Writes through num only when it is non-null and returns the value either way, which lets
// IndexOfNum pass nullptr.
int32_t TGeoColumnItem::GetNum(int32_t* num) {
  if (num) *num = num_;
  return num_;
}

void TGeoColumnItem::GetCodTO(LbStr* code) {
  GuardVoid(this, "TGeoColumnItem.GetCodTO", [&] { SetOut(code, codTO_); });
}

int32_t TGeoColumnItem::GetColor(int32_t* color) {
  if (color) *color = color_;
  return color_;
}

void TGeoColumnItem::GetFormula(LbStr* text) {
  GuardVoid(this, "TGeoColumnItem.GetFormula", [&] { SetOut(text, formula_); });
}

void TGeoColumnItem::GetItemName(LbStr* name) {
  GuardVoid(this, "TGeoColumnItem.GetItemName", [&] { SetOut(name, Name()); });
}

HRESULT TGeoColumnItem::SetName(const char16_t* name) {
  return GuardHr(this, "TGeoColumnItem.SetName", [&] { return TGeoInterface::SetName(name); });
}

void TGeoColumnItem::SetCodTO(const char16_t* code) {
  GuardVoid(this, "TGeoColumnItem.SetCodTO", [&] { codTO_ = View(code); });
}

void TGeoColumnItem::SetColor(int32_t color) { color_ = color; }

void TGeoColumnItem::SetFormula(const char16_t* text) {
  GuardVoid(this, "TGeoColumnItem.SetFormula", [&] { formula_ = View(text); });
}

// ---- the array operations ----

bool IsValidIndex(const TArrayColumnItem& items, int32_t index) { return index >= 0 && index < items.Count(); }

void AddItem(TArrayColumnItem& items, IGeoColumnItem* item) { items.Add(item); }

bool DeleteItem(TArrayColumnItem& items, int32_t index) {
  if (!IsValidIndex(items, index)) return false;
  items.RemoveAt(index);
  return true;
}

// Scans in list order, so when numbers repeat the lowest index wins. GetNum is called on each slot
// directly, so every slot must hold an item.
int32_t IndexOfNum(const TArrayColumnItem& items, int32_t num) {
  for (int32_t i = 0; i < items.Count(); ++i)
    if (items.At(i)->GetNum(nullptr) == num) return i;
  return -1;
}

void NewColumnItem(IGeoColumnItem** item, int32_t num, IGeoColumn* owner) {
  if (!item) return;
  *item = ComPtr<IGeoColumnItem>::Adopt(new TGeoColumnItem(num, owner)).Detach();
}

namespace {

// An item whose object lacks ISystemGeoInterface is written as {}, so every position still gets an
// entry.
Json ItemObject(IGeoColumnItem* item) {
  ComObject* object = ComObject::FromInterface(item);
  ISystemGeoInterface* system = object ? object->Interface<ISystemGeoInterface>() : nullptr;
  return system ? system->GetJsonObject(false) : Json::object();
}

}  // namespace

// Keys are positions, not item numbers: items numbered 7 and 3 become "0" and "1", with Count 2.
Json ColumnItemsToJsonObject(const TArrayColumnItem& items) {
  Json j = JsonObject(static_cast<size_t>(items.Count()) + 1);
  j["Count"] = items.Count();
  for (int32_t i = 0; i < items.Count(); ++i) j[IntToStr(i)] = ItemObject(items.At(i));
  return j;
}

std::string ColumnItemsToJson(const TArrayColumnItem& items) {
  if (items.Empty()) return {};
  return WriteJson(ColumnItemsToJsonObject(items), JsonStyle::Compact);
}

Json ColumnItemsToJsonArray(const TArrayColumnItem& items) {
  Json a = Json::array();
  a.get_ref<Json::array_t&>().reserve(static_cast<size_t>(items.Count()));
  for (int32_t i = 0; i < items.Count(); ++i) a.push_back(ItemObject(items.At(i)));
  return a;
}

namespace {

// Returns missing for an absent member, for a non-integer such as 2.5 or "4", and for any value
// outside int32. For example, 3000000000 fails the unsigned check and -3000000000 fails the signed
// range check.
int32_t IntMember(const Json& object, const char* name, int32_t missing) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return missing;
  const int64_t v = it->get<int64_t>();
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return missing;
  return v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max() ? missing
                                                                                            : static_cast<int32_t>(v);
}

// An engine string, as the item's slots take them.
lode::BStr StringMember(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? lode::BStr::FromUtf8(it->get_ref<const std::string&>()) : lode::BStr();
}

}  // namespace

void LoadItemsJson(IGeoColumnEditor* column, std::string_view text) {
  // Texts such as "{}" are shorter than 3 characters, so they are skipped before parsing.
  if (!column || text.size() < 3) return;
  const Json j = ParseJson(text);
  if (!j.is_object()) return;
  // A missing or non-integer Count reads as 0, so nothing is added even when numbered entries are
  // present.
  const int32_t count = IntMember(j, "Count", 0);
  static const Json kEmpty = Json::object();
  for (int32_t i = 0; i < count; ++i) {
    auto member = j.find(IntToStr(i));
    // A missing or non-object entry still makes an item, with Num -1, empty strings and colour 0.
    const Json& entry = member != j.end() && member->is_object() ? *member : kEmpty;
    ComPtr<IGeoColumnItem> item;
    // The first rejection stops the loop, and items already added stay on the column.
    if (column->ItemNew(IntMember(entry, "Num", -1), item.out()) != S_OK) return;  // not a list column
    item->SetName(StringMember(entry, "Name").get());
    item->SetFormula(StringMember(entry, "Formula").get());
    item->SetCodTO(StringMember(entry, "CodTO").get());
    item->SetColor(IntMember(entry, "Color", 0));
  }
}

}  // namespace lode::engine
