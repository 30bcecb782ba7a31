/*
 * Keeps column metadata. TArrayColumnItem holds a list of shared item references, and
 * TGeoColumnData copies, clears and serialises one column's description. Assign copies the stored
 * fields, shares the source's items and recomputes two derived flags. GetData and SetData
 * round-trip AutoAdd, AutoAddGroups and, for condition columns, the Condition through compact
 * JSON. ToColumnRow flattens a column into a catalogue row with that JSON and its items, and the
 * free helpers resolve a stored column name and word name clashes.
 */
#include "tables/column_data.h"

#include <cmath>

#include "core/base/json_reader.h"
#include "core/base/json_writer.h"
#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/geoarray/geoarray.h"
#include "tables/column_item.h"
#include "tables/condition.h"

namespace lode::engine {

// ---- TArrayColumnItem ----

IGeoColumnItem* TArrayColumnItem::At(int32_t index) const {
  // An index outside 0..Count()-1 gives nullptr instead of throwing.
  return index >= 0 && index < Count() ? items_[static_cast<size_t>(index)].get() : nullptr;
}

void TArrayColumnItem::Add(IGeoColumnItem* item) {
  // Each new slot is constructed with holder_ before the item is set into it.
  items_.emplace_back(holder_);
  items_.back().Set(item);
}

void TArrayColumnItem::RemoveAt(int32_t index) {
  if (index >= 0 && index < Count()) items_.erase(items_.begin() + index);
}

void TArrayColumnItem::ShareFrom(const TArrayColumnItem& source) {
  // Sharing from itself returns at once; otherwise clearing items_ would empty the very list being
  // read.
  if (&source == this) return;
  // Taken before clearing: the source may hold the only references.
  std::vector<ComPtr<IGeoColumnItem>> items;
  items.reserve(source.items_.size());
  for (const auto& item : source.items_) items.emplace_back(item.get());
  items_.clear();
  for (const auto& item : items) Add(item.get());
}

// ---- TGeoColumnData ----

void TGeoColumnData::Assign(const TGeoColumnData& source) {
  if (&source == this) return;
  Name = source.Name;
  DBName = source.DBName;
  TableDBName = source.TableDBName;
  TypeData = source.TypeData;
  Group = source.Group;
  ProjectID = source.ProjectID;
  TableID = source.TableID;
  ID = source.ID;
  Min = source.Min;
  Max = source.Max;
  IsComp = source.IsComp;
  IsUserCol = source.IsUserCol;
  Default = source.Default;
  Measure = source.Measure;
  Color = source.Color;
  Formula = source.Formula;
  Position = source.Position;
  PID = source.PID;
  // The items end up as the same objects the source holds, not copies.
  Items.ShareFrom(source.Items);
  IsAttr = source.IsAttr;
  Associated = source.Associated;
  Unique = source.Unique;
  IsRequired = source.IsRequired;
  AutoAddGroups = source.AutoAddGroups;
  AutoAdd = source.AutoAdd;
  Condition.Set(source.Condition.get());
  NullFlag = source.NullFlag;
  ParamsJson = source.ParamsJson;
  // Both flags follow from the ids just copied: a null TableID marks a project column, and a
  // non-null PID marks a parent.
  IsProjectColumn = TableID == lode::kNullGuid;
  HasParent = PID != lode::kNullGuid;
}

void TGeoColumnData::Init() {
  Clear();
  ID = lode::NewGuid();
}

// Name, DBName, TableDBName, TypeData, Group, Default, Formula, Items, IsAttr and HasParent keep
// their values, while IsUserCol goes back to true.
void TGeoColumnData::Clear() {
  ProjectID = lode::kNullGuid;
  TableID = lode::kNullGuid;
  ID = lode::kNullGuid;
  Min = 0;
  Max = 0;
  IsComp = false;
  IsUserCol = true;
  Measure = 0;
  Color = 0;
  Position = 0;
  PID = lode::kNullGuid;
  Associated = lode::kNullGuid;
  Unique = false;
  IsRequired = false;
  AutoAddGroups.clear();
  AutoAdd = false;
  Condition.reset();
  NullFlag = false;
  IsProjectColumn = false;
  ParamsJson.clear();
}

Json TGeoColumnData::GetJsonObject() const {
  // Keys appear only when they mean something: AutoAdd only when true, AutoAddGroups only with it
  // and when non-empty, and Condition only for a condition column holding one. A plain column
  // gives {}, and AutoAdd with group 5 gives {"AutoAdd":true,"AutoAddGroups":[5]}.
  Json j = JsonObject(3);
  if (AutoAdd) {
    j["AutoAdd"] = true;
    if (!AutoAddGroups.empty()) {
      Json groups = Json::array();
      for (TGeoGroup g : AutoAddGroups) groups.push_back(static_cast<int32_t>(g));
      j["AutoAddGroups"] = std::move(groups);
    }
  }
  if (Group == ggColCondition && Condition) j["Condition"] = Condition->GetJsonObject();
  return j;
}

namespace {

// A group code from a JSON element: an integer, or a number without a fraction.
bool GroupCode(const Json& e, int32_t& code) {
  if (e.is_number_integer()) {
    const int64_t v = e.get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return false;
    code = static_cast<int32_t>(v);
    return true;
  }
  if (e.is_number_float()) {
    const double v = e.get<double>();
    // 7.0 is taken as 7, while 7.5, infinity, NaN and values beyond the int32 range are rejected.
    if (!std::isfinite(v) || v != std::trunc(v) || std::fabs(v) > INT32_MAX) return false;
    code = static_cast<int32_t>(v);
    return true;
  }
  return false;
}

}  // namespace

void TGeoColumnData::SetData(std::string_view text) {
  // Text under three characters, such as "{}", changes nothing. Longer text always clears
  // AutoAddGroups, while AutoAdd keeps its old value when its key is missing or not a boolean.
  if (text.size() < 3) return;
  const Json j = ParseJson(text);
  if (!j.is_object()) return;

  if (auto it = j.find("AutoAdd"); it != j.end() && it->is_boolean()) AutoAdd = it->get<bool>();

  AutoAddGroups.clear();
  if (auto it = j.find("AutoAddGroups"); it != j.end() && it->is_array()) {
    for (const Json& e : *it) {
      int32_t code = 0;
      // Elements that are not whole numbers in range are skipped, and a repeated code is added
      // only once.
      if (!GroupCode(e, code)) continue;
      const auto group = static_cast<TGeoGroup>(code);
      if (IndexOfGroup(AutoAddGroups, group, 0) < 0) AddGroup(AutoAddGroups, group);
    }
  }

  if (Group == ggColCondition) {
    // A condition column gets a Condition even when the JSON has none, so later calls on Condition
    // find an object.
    if (!Condition) Condition.Adopt(NewCondition(holder_).Detach());
    if (auto it = j.find("Condition"); it != j.end() && it->is_object()) Condition->SetJsonObject(*it);
  }
}

std::string TGeoColumnData::GetData() const {
  std::string text = WriteJson(GetJsonObject(), JsonStyle::Compact);
  LogDebug(Format("TGeoColumnDataHelper.GetData: %s", {text}));
  return text;
}

catalogue::ColumnRow ToColumnRow(const TGeoColumnData& d) {
  catalogue::ColumnRow c;
  c.Name = d.Name;
  c.DBName = d.DBName;
  c.TableDBName = d.TableDBName;
  c.TypeData = d.TypeData;
  c.Group = d.Group;
  c.ProjectID = d.ProjectID;
  c.TableID = d.TableID;
  c.ID = d.ID;
  c.Min = d.Min;
  c.Max = d.Max;
  c.IsComp = d.IsComp;
  c.IsUserCol = d.IsUserCol;
  c.Default = d.Default;
  c.Measure = d.Measure;
  c.Color = d.Color;
  c.Formula = d.Formula;
  c.Position = d.Position;
  c.PID = d.PID;
  c.IsAttr = d.IsAttr;
  c.Associated = d.Associated;
  c.NullFlag = d.NullFlag;
  c.DataText = d.GetData();
  c.HasItems = !d.Items.Empty();
  c.ItemsJson = ColumnItemsToJson(d.Items);
  return c;
}

std::u16string StoredNameOf(IQueryBuilder* builder, IGeoColumn* column) {
  GUID id{};
  column->GetID(&id);
  // The name stored in the catalogue under the column's id wins; when it is empty, the name the
  // column object holds is used.
  if (std::u16string stored = catalogue::StoredColumnName(builder, id); !stored.empty()) return stored;
  lode::BStr loaded;
  column->GetDBName(loaded.out());
  return loaded.str();
}

std::string ColumnNameClashText(const catalogue::ColumnNameClash& clash, const TGeoColumnData& column,
                                std::u16string_view where) {
  // A database-name clash names the existing column; otherwise the clash is on the display name.
  if (clash.byDBName) return Format("column %s exists%s. E_DUPLICATE_NAME", {clash.dbName, where});
  return CaptionClashText(clash.dbName, column.Name, where);
}

std::string CaptionClashText(std::u16string_view holder, std::u16string_view caption, std::u16string_view where) {
  return Format("column %s%s has the display name \"%s\". E_DUPLICATE_NAME", {holder, where, caption});
}

bool SameProjectColumnName(std::u16string_view a, std::u16string_view b) {
  // Exact match first, then AsciiUpper over the UTF-8 forms, so "depth" and "DEPTH" count as the
  // same.
  return a == b || AsciiUpper(Utf8(a)) == AsciiUpper(Utf8(b));
}

}  // namespace lode::engine
