// The project (TGeoProject): one geological project (kind 2, a GEOPROJECTS row) or a
// technical one (kind 5, a PROJECTS row, read only). It is the list of its top-level
// tables (the table list is its base), keeps its parameters in GEOPARAMS, and is the
// editor through which a host renames it, writes and resets its parameters, creates
// tables and project columns (components) and deletes them.
//
// A project column is a GEOCOLUMNS row without a table; the project copies it into
// chosen tables (a copy is an ordinary column whose GC_PID names the project column) and
// into new tables of chosen kinds. Every call that writes runs in one write run: a new
// table with its child tables and automatic copies, a project column with all its copies,
// a deleted project column with its copies' data columns and the renumbered positions, a
// renamed project with its parameters and the inclinometry angles they convert.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tables/table_list.h"

namespace lode::engine {

class TGeoProjectCore : public TGeoTablesCore {
 public:
  TGeoProjectCore(IQueryBuilder* connector, IGeoInterface* owner, const GUID& id, int32_t group,
                  std::u16string_view name);
  ~TGeoProjectCore() override;

  // ---- list and object virtuals ----
  // The top-level tables, then the parameters read again.
  HRESULT Load() override;
  void SortBy(int32_t field, bool descending) override;
  // A table of the project, or else a project column.
  HRESULT DeleteByID(const GUID& id) override;
  // The tables (recursively through child tables), then the project columns.
  HRESULT FindItem(const GUID& id, bool recursive, IGeoInterface** item) override;
  HRESULT SetName(const char16_t* name) override;
  // GP_NAME, the parameters and the inclinometry angles they convert, all or nothing.
  HRESULT WriteDB(LbStr* msg) override;
  // The list form, then "CountComponents", "Components" and "Params".
  Json GetJsonObject(bool recursive) override;

  // ---- slot bodies ----
  HRESULT ComponentsOut(IGeoComponents** components);
  HRESULT ParamsOut(IGeoParams** params);
  HRESULT ResetParams();
  HRESULT NewTable(const char16_t* name, uint8_t group, IGeoTable** table);
  HRESULT AddColumnForTable(const GUID& tableId);
  void SetAutoAddValue(bool value) { autoAdd_ = value; }
  HRESULT NewComponent(const char16_t* name, const char16_t* columnName, uint8_t typeData, uint8_t group,
                       IGeoColumnEditor** column);
  HRESULT TechParams(const GUID& techProjectId);
  // Copies the automatic project columns into table and its child tables; the first
  // failure ends it.
  HRESULT AutoComponents(IGeoComponents* components, IGeoTableEditor* table);

 protected:
  IGeoInterface* TablesOwner() override { return Self(); }
  // Reads what a new project object starts with (a technical project's own extents; a
  // project's bound ones are read on first use); called once the object is complete.
  void Initialize();

 private:
  IGeoInterface* Self() { return Interface<IGeoInterface>(); }
  // A new list of the project columns, or null when the project has none.
  ComPtr<IGeoComponents> Components();
  // The parameters, read from GEOPARAMS on first use.
  ISysParams* CreateOrGetParams();
  // SelectDB of the parameters; on their first read, the bound technical project's
  // extents unless a stored row replaces them.
  HRESULT SelectParams(bool force, std::u16string& msg);
  // Logs text at kind, keeps it as the last error and answers code.
  HRESULT Report(HRESULT code, const std::string& text, int32_t kind = lkInfo);
  void ReadBoundTechProject();
  // The top-level tables, without the parameters.
  HRESULT LoadTables();
  // The top-level tables and the stored parameters in one statement: false when it could
  // not be read (the reads of their own then do).
  bool LoadTablesAndParams();
  // The parameters from their stored row (null without one), as SelectParams takes them.
  void UseParamsRow(const std::string* json);
  // Why a new project column named name (columnName) is refused among the project's
  // columns (letters a-z in any case): the column that has the column name, else the one
  // that has the display name; empty when both are free.
  std::string ProjectColumnClash(std::u16string_view name, std::u16string_view columnName);
  HRESULT DeleteComponentByID(const GUID& id);
  // The answer of a change of project columns that did not get a table's lock in time:
  // E_TABLE_BUSY, with "TGeoProject.<where>: a table ... is in use" as the last error.
  HRESULT TablesBusy(std::string_view where);
  // FindItem of a project whose lists are not loaded, in one statement: false when it could
  // not tell (the lists then do), else true with the answer in result.
  bool FindTopItem(const GUID& id, IGeoInterface** item, HRESULT& result);

  std::vector<GUID> tableIds_;
  bool autoAdd_ = false;
  MemberPtr<ISysParams> params_;
  bool bindingPending_ = false;
};

class TGeoProject final : public TGeoTablesBase<TGeoProjectCore, ISystemProject, IGeoTablesEditor> {
 public:
  TGeoProject(IQueryBuilder* connector, IGeoInterface* owner, const GUID& id, int32_t group, std::u16string_view name);

  HRESULT SetName(const char16_t* name) override {
    return GuardHr(this, "TGeoProject.SetName", [&] { return TGeoProjectCore::SetName(name); });
  }
  HRESULT FindItem(const GUID& id, bool recursive, IGeoInterface** item) override {
    if (item) *item = nullptr;
    return GuardHr(this, "TGeoProject.FindItem", [&] { return TGeoProjectCore::FindItem(id, recursive, item); });
  }

  // IGeoProject
  HRESULT GetComponents(IGeoComponents** components) override {
    if (components) *components = nullptr;
    return GuardHr(this, "TGeoProject.GetComponents", [&] { return ComponentsOut(components); });
  }
  HRESULT GetParams(IGeoParams** params) override {
    if (params) *params = nullptr;
    return GuardHr(this, "TGeoProject.GetParams", [&] { return ParamsOut(params); });
  }

  // IGeoProjectEditor
  HRESULT Reset() override {
    return GuardHr(this, "TGeoProject.Reset", [&] { return ResetParams(); });
  }
  HRESULT New(const char16_t* name, uint8_t group, IGeoTable** table) override {
    if (table) *table = nullptr;
    return GuardHr(this, "TGeoProject.New", [&] { return NewTable(name, group, table); });
  }
  HRESULT SetColumnForTable(const GUID& tableId) override {
    return GuardHr(this, "TGeoProject.SetColumnForTable", [&] { return AddColumnForTable(tableId); });
  }
  void SetAutoAdd(bool value) override { SetAutoAddValue(value); }
  HRESULT NewColumn(const char16_t* name, const char16_t* columnName, uint8_t typeData, uint8_t group,
                    IGeoColumnEditor** column) override {
    if (column) *column = nullptr;
    return GuardHr(this, "TGeoProject.NewColumn",
                   [&] { return NewComponent(name, columnName, typeData, group, column); });
  }
  HRESULT SetTechParams(const GUID& techProjectId) override {
    return GuardHr(this, "TGeoProject.SetTechParams", [&] { return TechParams(techProjectId); });
  }
  void AddAutoComponents(IGeoComponents* components, IGeoTableEditor* table) override {
    GuardVoid(this, "TGeoProject.AddAutoComponents", [&] { AutoComponents(components, table); });
  }
};

}  // namespace lode::engine
