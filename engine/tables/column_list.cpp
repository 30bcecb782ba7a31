/*
 * Keeps a table's column editors together with two lists that run index for index with them: the
 * DB names and the value types. It also records where the ID and PID columns sit. The owner
 * queries the catalogue view named by GetColumnsSource, and LoadFromRows walks the rows. Each row
 * goes through a CatalogueRow into a TGeoColumnData, then to the column-editor factory, and the
 * editor then takes its Unique and IsRequired flags and its list items. The public readers call
 * EnsureLoaded first. Deletes are refused with E_EXCEPT and logged.
 */
#include "tables/column_list.h"

#include <array>

#include "core/base/conventions.h"
#include "core/catalogue/names.h"
#include "lode/db/db.h"
#include "core/object/factories.h"
#include "tables/column_editor.h"
#include "tables/column_item.h"

namespace lode::engine {

// Names and types are sized from ItemCount() after the base call, so all three lists stay the same
// length. New slots get an empty name and gtdInteger, and shrinking cuts all three.
void TGeoColumnsCore::SetItemCount(int32_t count) {
  TGeoListInterface::SetItemCount(count);
  const auto n = static_cast<size_t>(ItemCount());
  columnNames_.resize(n);
  columnTypes_.resize(n, gtdInteger);
}

HRESULT TGeoColumnsCore::ColumnAt(int32_t index, IGeoColumn** column) {
  if (column) *column = nullptr;
  EnsureLoaded();
  IGeoInterface* item = Item(index);
  // The out pointer is already null here, so the caller sees S_FALSE with no column.
  if (!item) return S_FALSE;  // an index outside the list
  return item->QueryInterface(IGeoColumn::kIid, reinterpret_cast<void**>(column));
}

HRESULT TGeoColumnsCore::ColumnNamed(std::u16string_view name, IGeoColumn** column) {
  if (column) *column = nullptr;
  EnsureLoaded();
  // Column editors keep their DB names in lower case, so this match ignores case.
  const std::u16string wanted = UnicodeLower(name);
  // Takes the first name match whose slot holds an item; a match on an empty slot goes on to the
  // next. For example, "GC_Name" is lowered to "gc_name" before comparing.
  for (size_t i = 0; i < columnNames_.size(); ++i) {
    if (columnNames_[i] != wanted) continue;
    IGeoInterface* item = Item(static_cast<int32_t>(i));
    if (item) return item->QueryInterface(IGeoColumn::kIid, reinterpret_cast<void**>(column));
  }
  return S_FALSE;
}

void TGeoColumnsCore::ClearColumns() {
  // Through the override this also empties the names and types.
  SetItemCount(0);
  idIndex_ = -1;
  pidIndex_ = -1;
}

void TGeoColumnsCore::AddColumnOf(const TGeoColumnsCore& source, int32_t index) {
  IGeoInterface* item = source.Item(index);
  if (!item) return;
  // The name and type are appended after the item so that the lists grow together.
  AddItem(item);
  columnNames_.push_back(source.columnNames_[static_cast<size_t>(index)]);
  columnTypes_.push_back(source.columnTypes_[static_cast<size_t>(index)]);
}

void TGeoColumnsCore::PutColumn(int32_t index, IGeoInterface* column, std::u16string_view dbName, TGeoTypeData type) {
  // Out-of-range indexes are ignored: this never grows the list, so size it first with
  // SetItemCount.
  if (index < 0 || index >= ItemCount()) return;
  columnNames_[static_cast<size_t>(index)] = dbName;
  columnTypes_[static_cast<size_t>(index)] = type;
  SetItem(index, column);
}

int32_t TGeoColumnsCore::IndexOfID(const GUID& id) const {
  // Empty slots are skipped. The loop reads the current items without calling EnsureLoaded.
  for (int32_t i = 0; i < ItemCount(); ++i) {
    IGeoInterface* item = Item(i);
    if (!item) continue;
    GUID itemId;
    item->GetID(&itemId);
    if (itemId == id) return i;
  }
  return -1;
}

HRESULT TGeoColumnsCore::ColumnByID(const GUID& id, IGeoColumn** column) {
  if (column) *column = nullptr;
  ComPtr<IGeoInterface> item;
  const HRESULT r = ItemByID(id, item.out());
  if (r != S_OK) return r;
  return item->QueryInterface(IGeoColumn::kIid, reinterpret_cast<void**>(column));
}

void TGeoColumnsCore::RecordSort(int32_t field, bool descending) {
  // The flag is inverted into ascending order: RecordSort(2, true) gives SetSort(u"GC_POSITION",
  // false). Any other field clears the sort key.
  switch (field) {
    case 1: SetSort(u"GC_NAME", !descending); break;
    case 2: SetSort(u"GC_POSITION", !descending); break;
    case 3: SetSort(u"GC_UPDATE", !descending); break;
    default: SetSort(u"", !descending); break;
  }
}

HRESULT TGeoColumnsCore::RefuseDelete(int32_t index) {
  // For example, index 4 sets and logs "TGeoColumns.Delete(4)"; nothing is removed.
  const std::string text = Format("TGeoColumns.Delete(%s)", {IntToStr(index)});
  SetLastError(text);
  LogInfo(text);
  return E_EXCEPT;
}

HRESULT TGeoColumnsCore::RefuseDeleteByID(const GUID& id) {
  const std::string text = Format("TGeoColumns.DeleteByID(%s)", {GuidToBraced(id)});
  SetLastError(text);
  LogInfo(text);
  return E_EXCEPT;
}

void TGeoColumnsCore::GetColumnsSource(std::u16string& fields, std::u16string& source) {
  fields =
      u"gc_projectid, gc_tableid, gc_id, gc_column, gc_name, gc_typedate, gc_typecol, gc_isusercol, gc_iscomp, "
      u"gc_default, gc_data, gc_min, gc_max, gc_measure, gc_position, gc_color, gc_formula, gc_pid, gc_items, "
      u"gc_isattr, gc_null_flag";
  source = u"vk_v_geodbcolumnsinfo";
}

namespace {

// The catalogue fields of one row, looked up once by name; a field the query lacks reads
// as NULL.
class CatalogueRow {
 public:
  // Fields are looked up once per dataset. Each getter reads the field as the cursor stands when
  // it is called, so one CatalogueRow serves the whole loop.
  explicit CatalogueRow(lode::db::Dataset& rows) {
    for (size_t i = 0; i < catalogue::kGeoColumnsColumns.size(); ++i)
      fields_[i] = rows.FindField(std::string_view(catalogue::kGeoColumnsColumns[i]));
    params_ = rows.FindField(std::string_view("GPR_JSON"));
  }

  // Fields the query lacks read as the null GUID, empty text, 0, 0.0 or false.
  GUID Guid(size_t i) const { return fields_[i] ? fields_[i]->AsGuid() : lode::kNullGuid; }
  std::string_view Text(size_t i) const { return fields_[i] ? fields_[i]->Text() : std::string_view(); }
  std::u16string Wide(size_t i) const { return Utf16(Text(i)); }
  int32_t Integer(size_t i) const { return fields_[i] ? fields_[i]->AsInteger() : 0; }
  double Float(size_t i) const { return fields_[i] ? fields_[i]->AsFloat() : 0; }
  bool Boolean(size_t i) const { return fields_[i] && fields_[i]->AsBoolean(); }
  const lode::db::Field* Params() const { return params_; }

 private:
  std::array<const lode::db::Field*, catalogue::kGeoColumnsColumns.size()> fields_{};
  const lode::db::Field* params_ = nullptr;
};

// Positions in catalogue::kGeoColumnsColumns.
enum : size_t {
  kProjectId,
  kTableId,
  kId,
  kColumn,
  kName,
  kTypeDate,
  kTypeCol,
  kIsUserCol,
  kIsComp,
  kDefault,
  kData,
  kMin,
  kMax,
  kMeasure,
  kPosition,
  kColor,
  kFormula,
  kPid,
  kItems,
  kIsAttr,
  kNullFlag,
};

// True only for a JSON true, so "Unique":"true" as a string reads as false.
bool BooleanMember(const Json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The table name of the record every row of a list fills.
void SetTableOf(TGeoColumnData& data, IGeoInterface* owner) {
  // An owner that is not a table leaves TableDBName untouched.
  if (ComPtr<IGeoTable> table = ComPtr<IGeoInterface>(owner).As<IGeoTable>()) {
    lode::BStr name;
    table->GetDBName(name.out());
    data.TableDBName = name.str();
  }
}

// The column editor of the current row.
ComPtr<TGeoColumnEditor> EditorFromRow(IQueryBuilder* connector, const CatalogueRow& row, TGeoColumnData& data,
                                       IGeoInterface* owner) {
  data.Clear();  // Init but for the new ID: the row brings the column's ID
  data.ProjectID = row.Guid(kProjectId);
  data.TableID = row.Guid(kTableId);
  data.ID = row.Guid(kId);
  data.DBName = row.Wide(kColumn);
  data.Name = row.Wide(kName);
  data.TypeData = row.Integer(kTypeDate);
  data.Group = row.Integer(kTypeCol);
  data.IsUserCol = row.Boolean(kIsUserCol);
  data.IsComp = row.Boolean(kIsComp);
  data.Default = row.Wide(kDefault);
  data.SetData(row.Text(kData));
  data.Min = row.Float(kMin);
  data.Max = row.Float(kMax);
  data.Measure = row.Integer(kMeasure);
  data.Position = row.Integer(kPosition);
  data.Color = row.Integer(kColor);
  data.Formula = row.Wide(kFormula);
  data.PID = row.Guid(kPid);
  data.IsAttr = row.Boolean(kIsAttr);
  data.NullFlag = row.Boolean(kNullFlag);
  // Without a GPR_JSON field, ParamsJson keeps whatever Clear left.
  if (const lode::db::Field* params = row.Params()) data.ParamsJson = params->Text();

  const ComPtr<TGeoColumnEditor> editor = NewColumnEditorObject(connector, owner, data);
  // The flags kept in the parameters, read from the editor's parameters (parsed once).
  const Json& params = editor->ParamsObject();
  // The flags go into the editor's record after it is built, not into data. A missing or
  // non-boolean member leaves the flag false.
  TGeoColumnData& record = editor->GetColumnData();
  record.Unique = BooleanMember(params, "Unique");
  record.IsRequired = BooleanMember(params, "IsRequired");
  // Items come from gc_items. Columns whose ItemNew refuses them get none.
  LoadItemsJson(editor.get(), row.Text(kItems));
  return editor;
}

}  // namespace

ComPtr<IGeoInterface> TGeoColumnsCore::ColumnFromRow(IQueryBuilder* connector, lode::db::Dataset& rows,
                                                     IGeoInterface* owner) {
  // Reads the current row without moving the cursor.
  if (rows.Eof()) return nullptr;
  // Conditions the record makes belong to the owner's group, as the columns do.
  TGeoColumnData data(ComObject::FromInterface(owner));
  SetTableOf(data, owner);
  const CatalogueRow row(rows);
  const ComPtr<TGeoColumnEditor> editor = EditorFromRow(connector, row, data, owner);
  return ComPtr<IGeoInterface>(editor->Interface<IGeoColumn>());
}

void TGeoColumnsCore::LoadFromDataSet(IQueryBuilder* connector, IQueryBuilder* query, IGeoInterface* owner) {
  // Starts at the first row and asks for as many rows as the query reports.
  LoadFromRows(connector, query->Fields(), 0, query->RecordCount(), owner);
}

void TGeoColumnsCore::LoadFromRows(IQueryBuilder* connector, lode::db::Dataset& rows, int first, int count,
                                   IGeoInterface* owner) {
  const int32_t n = count;
  if (n <= 0) return;  // no rows: the list keeps what it has
  // The slots are sized for count up front; the loop fills them from slot 0.
  SetItemCount(n);

  // One record serves every row; conditions it makes belong to the owner's group, as the
  // columns do.
  TGeoColumnData data(ComObject::FromInterface(owner));
  SetTableOf(data, owner);

  const CatalogueRow row(rows);
  // The indexes are reset so that a reload does not keep old positions. If several rows share a
  // group, the last one wins.
  idIndex_ = -1;
  pidIndex_ = -1;
  rows.First();
  // For example, first=2 and count=3 put the third to fifth rows into slots 0 to 2.
  for (int skipped = 0; skipped < first && !rows.Eof(); ++skipped) rows.Next();
  int32_t i = 0;
  for (; !rows.Eof() && i < n; rows.Next(), ++i) {
    // The shared data is cleared and refilled for each row.
    const ComPtr<TGeoColumnEditor> editor = EditorFromRow(connector, row, data, owner);
    if (data.Group == ggColID) idIndex_ = i;
    if (data.Group == ggColPID) pidIndex_ = i;
    // The name is stored as the row gives it; ColumnNamed compares it with a lower-cased query.
    columnNames_[static_cast<size_t>(i)] = data.DBName;
    columnTypes_[static_cast<size_t>(i)] = static_cast<TGeoTypeData>(data.TypeData);
    SetItem(i, editor->Interface<IGeoColumn>());
  }
}

}  // namespace lode::engine
