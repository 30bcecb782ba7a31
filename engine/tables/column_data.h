// The definition record of one column (TGeoColumnData): what its GEOCOLUMNS row holds,
// the flags and the reference kept in its GEOPARAMS row, and the GC_DATA members
// (automatic addition, the condition of a condition column).
//
// The record shares its list items and its condition with the records it was copied from
// (Assign). A record held by an engine object names that object as its holder, so that
// references to items and conditions of the holder's group are kept inside the group
// (see core/object/com_object.h); a record without a holder counts its references. That
// is why records are not copied by the compiler: Assign copies into a record that already
// knows its holder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/catalogue/systables.h"
#include "core/object/com_object.h"
#include "core/iface/system.h"
#include "lodebase/arrays.h"
#include "lodebase/columns.h"

namespace lode::engine {

// The list items of a list column, in list order.
class TArrayColumnItem {
 public:
  explicit TArrayColumnItem(ComObject* holder = nullptr) : holder_(holder) {}
  TArrayColumnItem(const TArrayColumnItem&) = delete;
  TArrayColumnItem& operator=(const TArrayColumnItem&) = delete;

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  bool Empty() const { return items_.empty(); }
  // Null outside the list.
  IGeoColumnItem* At(int32_t index) const;
  void Add(IGeoColumnItem* item);  // shares item
  void RemoveAt(int32_t index);  // an index outside the list is ignored
  void Clear() { items_.clear(); }
  // Holds the items of source (the same objects).
  void ShareFrom(const TArrayColumnItem& source);

 private:
  ComObject* holder_;
  std::vector<MemberPtr<IGeoColumnItem>> items_;
};

struct TGeoColumnData {
  explicit TGeoColumnData(ComObject* holder = nullptr) : Items(holder), Condition(holder), holder_(holder) {}
  TGeoColumnData(const TGeoColumnData&) = delete;
  TGeoColumnData& operator=(const TGeoColumnData&) = delete;

  std::u16string Name;  // GC_NAME
  std::u16string DBName;  // GC_COLUMN; lower case once a column editor holds it
  std::u16string TableDBName;  // the owner's data table, taken from the owner at load
  int32_t TypeData = gtdInteger;  // GC_TYPEDATE, TGeoTypeData
  int32_t Group = ggNull;  // GC_TYPECOL, the column kind
  GUID ProjectID = lode::kNullGuid;
  GUID TableID = lode::kNullGuid;  // null for a project column
  GUID ID = lode::kNullGuid;
  double Min = 0;
  double Max = 0;
  bool IsComp = false;
  bool IsUserCol = false;
  std::u16string Default;
  int32_t Measure = 0;
  int32_t Color = 0;
  std::u16string Formula;
  int32_t Position = 0;
  GUID PID = lode::kNullGuid;  // the project column this table column was made from
  TArrayColumnItem Items;  // GC_ITEMS
  bool IsAttr = false;
  GUID Associated = lode::kNullGuid;  // parameter "Associated": the reference book of kind 123
  bool Unique = false;  // parameter "Unique"
  bool IsRequired = false;  // parameter "IsRequired"
  TGeoArrayGroup AutoAddGroups;  // GC_DATA "AutoAddGroups"
  bool AutoAdd = false;  // GC_DATA "AutoAdd"
  MemberPtr<ISystemCondition> Condition;  // GC_DATA "Condition" (kind 130)
  bool NullFlag = false;  // GC_NULL_FLAG
  bool IsProjectColumn = false;  // derived: TableID is null
  bool HasParent = false;  // derived: PID is set
  std::string ParamsJson;  // GPR_JSON as read at load (UTF-8)

  // Copies every field of source (items and condition shared, AutoAddGroups copied),
  // then derives IsProjectColumn and HasParent.
  void Assign(const TGeoColumnData& source);
  // A new column definition: a new ID; Name, DBName, TableDBName, TypeData, Group,
  // Default, Formula, Items, IsAttr and HasParent kept, everything else cleared.
  void Init();
  // Init without the new ID, for a reader that sets the ID itself.
  void Clear();
  // The GC_DATA object: "AutoAdd" (when set), "AutoAddGroups" (with AutoAdd, when not
  // empty), "Condition" (kind 130 with a condition).
  Json GetJsonObject() const;
  // Reads a GC_DATA text; a text of fewer than 3 characters, or one that is no JSON
  // object, changes nothing.
  void SetData(std::string_view text);
  // The compact GC_DATA text.
  std::string GetData() const;

 private:
  ComObject* holder_;
};

// Kinds that are parts of the structure, never a column a client adds: the column list,
// the ID and PID columns, the project's component list, a list item.
inline bool IsStructuralColumnKind(int32_t group) {
  return group == ggColumns || group == ggColID || group == ggColPID || group == ggComponents || group == ggColListItem;
}

// The values the catalogue writers store for the record: GC_DATA as GetData, GC_ITEMS as
// the stored form of the items.
catalogue::ColumnRow ToColumnRow(const TGeoColumnData& data);

// The refusal of a new column whose names meet a column of its table (FindColumnNameClash),
// naming the column met by its stored name: "column <other> exists<where>" or "column
// <other><where> has the display name "<Name>"", where is " in table <name>" or empty.
std::string ColumnNameClashText(const catalogue::ColumnNameClash& clash, const TGeoColumnData& column,
                                std::u16string_view where = {});
// The same for a caption alone: "column <holder><where> has the display name "<caption>"".
std::string CaptionClashText(std::u16string_view holder, std::u16string_view caption, std::u16string_view where = {});
// Whether two names of project columns are one: equal as they are, or with the Latin letters
// a-z folded (no other letter is folded).
bool SameProjectColumnName(std::u16string_view a, std::u16string_view b);
// The column's name as its catalogue row holds it, in its own letter case (a loaded column
// keeps it in lower case); the loaded name when the row is gone.
std::u16string StoredNameOf(IQueryBuilder* builder, IGeoColumn* column);

}  // namespace lode::engine
