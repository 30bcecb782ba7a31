// The table list (TGeoTables): the tables of one project that share one parent. A table
// hands out its child tables as one; the project (TGeoProject) is itself the list of its
// top-level tables, with fields and branches of its own, so the slots are a template over
// the core class and the branches (see core/object/com_object.h): TGeoTablesBase<
// TGeoProjectCore, ISystemProject> for the project, TGeoTables for a child list.
//
// The list reads GEOTABLES and makes each row into the table of its kind through the table
// factory; a table reads its columns when first asked, except inside a recursive JSON,
// whose tree (tables/table_tree.h) brings the rows, columns and parameters of every table
// below it from two statements. It holds its tables; the tables hold the list's owner (their parent table
// or project), not the list. Deleting a table here takes its child tables, catalogue rows
// and data tables with it, in one write run.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/object/geo_object.h"
#include "lodebase/projects.h"

namespace lode::engine {
class TTableTree;
}

namespace lode::engine {

class TGeoTablesCore : public TGeoListInterface {
 public:
  // Ordered by GT_NAME ascending until SortBy says otherwise; keeps a reference to
  // connector for its lifetime.
  TGeoTablesCore(IGeoInterface* owner, IQueryBuilder* connector, const GUID& id, const GUID& projectId, int32_t group,
                 std::u16string_view name);
  ~TGeoTablesCore() override;

  IQueryBuilder* Connector() const { return connector_.get(); }
  // The tree a recursive JSON is reading: the next Load takes its tables from it while it
  // lasts and the list sorts by name ascending.
  void UseTree(std::weak_ptr<const TTableTree> tree) { tree_ = std::move(tree); }

  // The child tables of the owner: GT_PROJECTID = the list's project, GT_PID = the owner's
  // ID. A query that fails answers its code and leaves the list empty.
  HRESULT Load() override;
  HRESULT Delete(int32_t index) override { return DeleteAt(index); }
  // The table with its child tables (deepest first), their catalogue rows (parameters
  // included) and data tables, all or nothing.
  HRESULT DeleteByID(const GUID& id) override;
  // 1 GT_NAME, 2 GT_POSITION, 3 GT_UPDATE, any other the database's order; read at the
  // next Load.
  void SortBy(int32_t field, bool descending) override;
  HRESULT WriteDB(LbStr* msg) override;

  // Slot bodies.
  HRESULT TableAt(int32_t index, IGeoTable** table);
  HRESULT TableNamed(const char16_t* name, IGeoTable** table);
  HRESULT TableOfGroup(uint8_t group, uint8_t startIndex, IGeoTable** table);

 protected:
  // Opens the GEOTABLES statement prepared on q and makes one table per row, owned by
  // TablesOwner(); a failing statement leaves the list empty and answers its code.
  HRESULT LoadFromQuery(IQueryBuilder* q);
  // One table per row of an open GEOTABLES statement; a row without GT_ID (an outer join
  // that found no table) makes none.
  void LoadFromRows(lode::db::Dataset& rows);
  // The children of parent from the tree, when there is one the list may use (see
  // UseTree): true when it loaded them.
  bool LoadFromTree(const GUID& parent);
  std::weak_ptr<const TTableTree> tree_;
  // Adds the sort setting to the statement on q.
  void AddSortTo(IQueryBuilder* q) const;
  // The owner of the tables the list makes: the list's owner (a project overrides it with
  // itself, being its own list).
  virtual IGeoInterface* TablesOwner() { return Owner(); }

 private:
  ComPtr<IQueryBuilder> connector_;
};

template <class Core, class... Branches>
class TGeoTablesBase : public GeoListImpl<Core, Branches...> {
  static_assert(std::is_base_of_v<TGeoTablesCore, Core>);
  using Base = GeoListImpl<Core, Branches...>;

 public:
  using Base::Base;

  HRESULT Load() override {
    return GuardHr(this, "TGeoTables.Load", [&] { return Core::Load(); });
  }
  HRESULT Delete(int32_t index) override {
    return GuardHr(this, "TGeoTables.Delete", [&] { return Core::Delete(index); });
  }
  HRESULT DeleteByID(const GUID& id) override {
    return GuardHr(this, "TGeoTables.DeleteByID", [&] { return Core::DeleteByID(id); });
  }
  void SortBy(int32_t field, bool descending) override {
    GuardVoid(this, "TGeoTables.SortBy", [&] { Core::SortBy(field, descending); });
  }
  HRESULT WriteDB(LbStr* msg) override {
    if (msg) *msg = nullptr;
    return GuardHr(this, "TGeoTables.WriteDB", [&] { return Core::WriteDB(msg); });
  }

  // IGeoTables
  HRESULT GetTable(int32_t index, IGeoTable** table) override {
    if (table) *table = nullptr;
    return GuardHr(this, "TGeoTables.GetTable", [&] { return this->TableAt(index, table); });
  }
  HRESULT TableByName(const char16_t* name, IGeoTable** table) override {
    if (table) *table = nullptr;
    return GuardHr(this, "TGeoTables.TableByName", [&] { return this->TableNamed(name, table); });
  }
  HRESULT TableByGroup(uint8_t group, uint8_t startIndex, IGeoTable** table) override {
    if (table) *table = nullptr;
    return GuardHr(this, "TGeoTables.TableByGroup", [&] { return this->TableOfGroup(group, startIndex, table); });
  }
};

template <class... Branches>
using TGeoTablesT = TGeoTablesBase<TGeoTablesCore, Branches...>;

class TGeoTables final : public TGeoTablesT<IGeoTablesEditor> {
 public:
  using TGeoTablesBase::TGeoTablesBase;
};

}  // namespace lode::engine
