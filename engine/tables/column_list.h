// The column list (TGeoColumns): the columns of one table, or the component columns of a
// project. It is the base of the table editor and of the project's component list, which
// add fields and interface branches, so the slots are a template over the core class and
// the branches (see core/object/com_object.h): TGeoColumnsBase<TTableCore,
// ISystemTableEditor, IBorehole> for a table kind, TGeoColumnsT<IGeoComponents> for the
// component list, TGeoColumns (= TGeoColumnsT<IGeoColumns>) for a plain list.
//
// The list reads nothing itself: its owner opens a query over the column catalogue and
// hands it to LoadFromDataSet, which makes one column editor per row.
#pragma once

#include <string>

#include "core/object/geo_object.h"
#include "lodebase/tables.h"

namespace lode::engine {

class TGeoColumnsCore : public TGeoListInterface {
 public:
  // Index for index with the items: the columns' DB names (lower case) and value types.
  // Each loads the columns first: a table reads them only when first asked.
  const TGeoArrayWidestring& ColumnNames() {
    EnsureLoaded();
    return columnNames_;
  }
  const TArrayTypeData& ColumnTypes() {
    EnsureLoaded();
    return columnTypes_;
  }
  int32_t IDIndex() {
    EnsureLoaded();
    return idIndex_;
  }
  int32_t PIDIndex() {
    EnsureLoaded();
    return pidIndex_;
  }

  // Sizes the items, the names and the types together.
  void SetItemCount(int32_t count) override;

  // The column with that ID, asked for IGeoColumn; ItemByID's answer when there is none.
  HRESULT ColumnByID(const GUID& id, IGeoColumn** column);
  // The select list and the catalogue view LoadFromDataSet reads.
  static void GetColumnsSource(std::u16string& fields, std::u16string& source);
  // One column editor per row of the open query, made by the column-editor factory with
  // connector and owner; a query without rows leaves the list as it is.
  void LoadFromDataSet(IQueryBuilder* connector, IQueryBuilder* query, IGeoInterface* owner);
  // The column editor of the current row of rows (read as LoadFromDataSet reads), or null
  // past the last row.
  static ComPtr<IGeoInterface> ColumnFromRow(IQueryBuilder* connector, lode::db::Dataset& rows, IGeoInterface* owner);
  // The same from count rows of rows starting at first.
  void LoadFromRows(IQueryBuilder* connector, lode::db::Dataset& rows, int first, int count, IGeoInterface* owner);
  // No columns (and no ID or PID column).
  void ClearColumns();
  // Appends the column at index of source (the same object) with its name and type.
  void AddColumnOf(const TGeoColumnsCore& source, int32_t index);
  // Puts column (an item of the list) at index with its DB name and value type.
  void PutColumn(int32_t index, IGeoInterface* column, std::u16string_view dbName, TGeoTypeData type);
  // The index of the column with that ID among the loaded items, or -1; logs nothing.
  int32_t IndexOfID(const GUID& id) const;

 protected:
  using TGeoListInterface::TGeoListInterface;

  // Slot bodies shared through TGeoColumnsT.
  HRESULT ColumnAt(int32_t index, IGeoColumn** column);
  // By DB name, letter case ignored.
  HRESULT ColumnNamed(std::u16string_view name, IGeoColumn** column);
  void RecordSort(int32_t field, bool descending);
  HRESULT RefuseDelete(int32_t index);
  HRESULT RefuseDeleteByID(const GUID& id);

 private:
  TGeoArrayWidestring columnNames_;
  TArrayTypeData columnTypes_;
  int32_t idIndex_ = -1;
  int32_t pidIndex_ = -1;
};

template <class Core, class... Branches>
class TGeoColumnsBase : public GeoListImpl<Core, Branches...> {
  static_assert(std::is_base_of_v<TGeoColumnsCore, Core>);
  using Base = GeoListImpl<Core, Branches...>;

 public:
  using Base::Base;

  // A plain list has nothing of its own to write or load, and removes nothing.
  HRESULT WriteDB(LbStr* msg) override {
    return GuardHr(this, "TGeoColumns.WriteDB", [&] {
      SetOut(msg, u"");
      return S_FALSE;
    });
  }
  HRESULT Load() override { return S_FALSE; }
  HRESULT Delete(int32_t index) override {
    return GuardHr(this, "TGeoColumns.Delete", [&] { return this->RefuseDelete(index); });
  }
  HRESULT DeleteByID(const GUID& id) override {
    return GuardHr(this, "TGeoColumns.DeleteByID", [&] { return this->RefuseDeleteByID(id); });
  }
  void SortBy(int32_t field, bool descending) override {
    GuardVoid(this, "TGeoColumns.SortBy", [&] { this->RecordSort(field, descending); });
  }

  // IGeoColumns
  HRESULT GetColumn(int32_t index, IGeoColumn** column) override {
    return GuardHr(this, "TGeoColumns.GetColumn", [&] { return this->ColumnAt(index, column); });
  }
  HRESULT ColumnByName(const char16_t* name, IGeoColumn** column) override {
    return GuardHr(this, "TGeoColumns.ColumnByName", [&] { return this->ColumnNamed(View(name), column); });
  }
};

template <class... Branches>
using TGeoColumnsT = TGeoColumnsBase<TGeoColumnsCore, Branches...>;

class TGeoColumns final : public TGeoColumnsT<IGeoColumns> {
 public:
  TGeoColumns(const GUID& id, const GUID& projectId, std::u16string_view name, int32_t group, IGeoInterface* owner)
      : TGeoColumnsBase(id, projectId, name, group, owner) {}
};

}  // namespace lode::engine
