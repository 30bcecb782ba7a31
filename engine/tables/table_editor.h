// The table editor (TGeoTableEditor): one data table of a project. It is the list of its
// columns (the column list is its base), owns its child tables, and creates, renames,
// extends, shrinks and describes itself.
//
// Every table kind is this class with one interface of its own, so the slots are a
// template over the kind's branches (see core/object/com_object.h):
//
//   class TBorehole final : public TTableEditorT<IBorehole> {
//     HRESULT CreateSystemColumns() override;  // the kind's system columns
//   };
//
// The bodies live in the non-template core TTableCore; the template only binds each slot
// to its body inside a guard. The engine virtuals a kind overrides keep their slot names
// (CreateSystemColumns, SystemColumnCount, GetValuePair, CreateChildTables, CreateDB,
// AfterSelect), so one override serves both the core and every branch; it must catch, as
// the template's own definitions do. Kind 11 (and every kind without a class of its own)
// is TGeoTableEditor, the template with no kind branch.
//
// Writes: every call that writes runs all its statements in one write run
// (core/sql/write_run.h): a new table with its data table and system columns, a new
// column with its physical column, trigger and key, a deleted column with its trigger,
// parameters and renumbered positions. Failing halfway leaves nothing.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/systables.h"
#include "core/filter/geo_filter.h"
#include "tables/column_list.h"

namespace lode::engine {

class WriteRun;

// One system column of a table kind: what its catalogue row, its physical column and its
// "Unique" and "IsRequired" parameters are made from.
struct KindColumn {
  std::u16string_view dbName;
  std::u16string_view name;  // the display name
  TGeoTypeData type = gtdInteger;
  bool unique = false;
  bool required = false;
  bool key = false;  // reported by GetKeyColumns
  int32_t group = ggColumn;
  bool bounded = false;  // Min and Max below are the column's bounds
  double min = 0;
  double max = 0;
};

class TTableCore : public TGeoColumnsCore {
 public:
  // The record's owner, project, ID, parent, kind, name and physical name; the table
  // keeps a reference to connector for its lifetime.
  TTableCore(IQueryBuilder* connector, const catalogue::TTableData& data);
  ~TTableCore() override;

  const GUID& PID() const { return pid_; }
  const std::u16string& DBName() const { return dbName_; }
  IQueryBuilder* Connector() const { return connector_.get(); }

  // ---- engine virtuals (the kinds override these; see the file comment) ----
  // The ID column (and, for a table with a parent, the PID column) of a new table.
  virtual HRESULT CreateSystemColumns();
  // The number of system columns, the ID column included.
  virtual int32_t SystemColumnCount() { return 1; }
  virtual void GetValuePair(int64_t a, int64_t b, int64_t* first, int64_t* second);
  // The child tables of a new top-level table; none here.
  virtual HRESULT CreateChildTables() { return S_OK; }
  // The catalogue row, the data table and the system columns of a new table, in one run.
  virtual HRESULT CreateDB();
  // Keeps the IDs of the selected rows (the values of the ID column).
  virtual void AfterSelect();
  // The columns that identify a row: "id", then the kind's key columns, by DB name or,
  // when strict, by display name.
  virtual void GetKeyColumns(TGeoArrayWidestring& list, bool strict);

  // ---- list virtuals ----
  HRESULT Load() override;
  HRESULT Delete(int32_t index) override { return DeleteAt(index); }
  // A column (with its condition or true-thickness group), or else a child table.
  HRESULT DeleteByID(const GUID& id) override;
  // The columns, then the child tables.
  HRESULT FindItem(const GUID& id, bool recursive, IGeoInterface** item) override;
  HRESULT SetName(const char16_t* name) override;
  HRESULT WriteDB(LbStr* msg) override;
  // The column list's form, then "DBName", "CountChildTables", "ChildTables", "Params".
  Json GetJsonObject(bool recursive) override;

  // ---- slot bodies ----
  void FullDBNameOut(LbStr* name);
  int32_t RowCountValue() const { return rowCount_; }
  HRESULT ChildTablesOut(IGeoTables** tables);
  int32_t IndexOfChildInterfaceOut(const GUID& iid, int32_t startIndex, void** obj);
  int32_t RowID(int32_t row) const;
  HRESULT UserColumnsOut(IGeoColumns** columns);
  HRESULT ParamsOut(IGeoParams** params);
  int32_t RowCountOfTable();
  HRESULT NewColumn(const char16_t* name, const char16_t* dbName, uint8_t typeData, uint8_t group,
                    IGeoColumnEditor** column);
  HRESULT NewChildTable(const char16_t* name, uint8_t group, IGeoTable** table);
  HRESULT CreateDataTable();
  HRESULT CreatePIDColumn();
  void NewQueryOut(IQueryBuilder** query);
  void DistinctValues(TGeoArrayWidestring& values, std::u16string_view columnName);
  bool RecalcCoords() const { return recalcCoords_; }
  void SetRecalcCoordsValue(bool value) { recalcCoords_ = value; }
  // "TGeoTableEditor.<method>. Not available in this build of the engine. S_FALSE",
  // logged and kept as the last error, for the slots this build does not carry yet.
  HRESULT NotAvailable(std::string_view method) noexcept;

  // The parameters, made over "{}" and read from GEOPARAMS on first use.
  ISysParams* CreateOrGetParams();

 protected:
  // Logs text at kind, keeps it as the last error and answers code.
  HRESULT Report(HRESULT code, const std::string& text, int32_t kind = lkInfo);
  // Ends a run with result; a failure names where and the run's first failure.
  HRESULT FinishRun(WriteRun& run, HRESULT result, std::string_view where);
  // A system column of a new table, found by its DB name after AddSystemColumn, with its
  // bounds and its "Unique" and "IsRequired" parameters written.
  HRESULT AddKindColumn(const KindColumn& column, int32_t position);
  // The ID column (and PID), then columns from position SystemColumnCount() - their
  // number, in one run.
  HRESULT CreateKindColumns(std::span<const KindColumn> columns);
  // A cleared column record of this table.
  void FillColumnRecord(TGeoColumnData& data) const;

 private:
  struct DoomedColumn;
  HRESULT LoadColumns();
  HRESULT DeleteColumns(const std::vector<int32_t>& indexes, int32_t main);
  HRESULT DeleteChildTable(const GUID& id);
  HRESULT AddTruePowerColumns(int32_t position);
  IGeoInterface* Self() { return Interface<IGeoInterface>(); }

  GUID pid_;
  std::u16string dbName_;
  int32_t rowCount_ = -1;
  std::vector<int32_t> rowIDs_;
  bool recalcCoords_ = false;
  MemberPtr<ISysParams> params_;
  ComPtr<IQueryBuilder> connector_;
};

template <class... Kind>
class TTableEditorT : public TGeoColumnsBase<TTableCore, ISystemTableEditor, Kind...> {
  using Base = TGeoColumnsBase<TTableCore, ISystemTableEditor, Kind...>;

 public:
  using Base::Base;

  // ---- list and object slots ----
  HRESULT Load() override {
    return GuardHr(this, "TGeoTableEditor.Load", [&] { return TTableCore::Load(); });
  }
  HRESULT Delete(int32_t index) override {
    return GuardHr(this, "TGeoTableEditor.Delete", [&] { return TTableCore::Delete(index); });
  }
  HRESULT DeleteByID(const GUID& id) override {
    return GuardHr(this, "TGeoTableEditor.DeleteByID", [&] { return TTableCore::DeleteByID(id); });
  }
  HRESULT SetName(const char16_t* name) override {
    return GuardHr(this, "TGeoTableEditor.SetName", [&] { return TTableCore::SetName(name); });
  }
  HRESULT WriteDB(LbStr* msg) override {
    if (msg) *msg = nullptr;
    return GuardHr(this, "TGeoTableEditor.WriteDB", [&] { return TTableCore::WriteDB(msg); });
  }

  // ---- IGeoTable ----
  void GetDBName(LbStr* name) override {
    GuardVoid(this, "TGeoTableEditor.GetDBName", [&] { SetOut(name, this->DBName()); });
  }
  void GetFullDBName(LbStr* name) override {
    GuardVoid(this, "TGeoTableEditor.GetFullDBName", [&] { this->FullDBNameOut(name); });
  }
  int32_t GetIDColumnIndex() override {
    return Guard<int32_t>(this, "TGeoTableEditor.GetIDColumnIndex", -1, [&] {
      this->EnsureLoaded();
      return this->IDIndex();
    });
  }
  int32_t GetPIDColumnIndex() override {
    return Guard<int32_t>(this, "TGeoTableEditor.GetPIDColumnIndex", -1, [&] {
      this->EnsureLoaded();
      return this->PIDIndex();
    });
  }
  int32_t GetRowCount() override { return this->RowCountValue(); }
  HRESULT DBSetFilter(IGeoFilter*) override { return this->NotAvailable("DBSetFilter"); }
  int32_t DBRowCount() override {
    return Guard<int32_t>(this, "TGeoTableEditor.DBRowCount", 0, [&] { return this->RowCountOfTable(); });
  }
  HRESULT DBSelect() override { return this->NotAvailable("DBSelect"); }
  HRESULT GetChildTables(IGeoTables** tables) override {
    if (tables) *tables = nullptr;
    return GuardHr(this, "TGeoTableEditor.GetChildTables", [&] { return this->ChildTablesOut(tables); });
  }
  HRESULT ChildTableByGroup(uint8_t, uint8_t, IGeoTable** table) override {
    if (table) *table = nullptr;
    return this->NotAvailable("ChildTableByGroup");
  }
  int32_t IndexOfChildInterface(const GUID& iid, int32_t startIndex, void** obj) override {
    if (obj) *obj = nullptr;
    return Guard<int32_t>(this, "TGeoTableEditor.IndexOfChildInterface", -1,
                          [&] { return this->IndexOfChildInterfaceOut(iid, startIndex, obj); });
  }
  int32_t GetRowID(int32_t row) override { return this->RowID(row); }
  HRESULT GetUserColumns(IGeoColumns** columns) override {
    if (columns) *columns = nullptr;
    return GuardHr(this, "TGeoTableEditor.GetUserColumns", [&] { return this->UserColumnsOut(columns); });
  }
  HRESULT GetJsonData(int32_t, LbStr* text) override {
    if (text) *text = nullptr;
    return this->NotAvailable("GetJsonData");
  }
  HRESULT ImportCheck(ICSVImport*, LbStr* msg) override {
    if (msg) *msg = nullptr;
    return this->NotAvailable("ImportCheck");
  }
  HRESULT Import(ICSVImport*, LbStr* result) override {
    if (result) *result = nullptr;
    return this->NotAvailable("Import");
  }
  HRESULT Export(ICSVExport*) override { return this->NotAvailable("Export"); }
  HRESULT ODBCImportCheck(IODBCImport*, LbStr* msg) override {
    if (msg) *msg = nullptr;
    return this->NotAvailable("ODBCImportCheck");
  }
  HRESULT ODBCImport(IODBCImport*, LbStr* result) override {
    if (result) *result = nullptr;
    return this->NotAvailable("ODBCImport");
  }
  HRESULT GetParams(IGeoParams** params) override {
    if (params) *params = nullptr;
    return GuardHr(this, "TGeoTableEditor.GetParams", [&] { return this->ParamsOut(params); });
  }
  void SetRecalcCoords(bool value) override { this->SetRecalcCoordsValue(value); }
  bool GetRecalcCoords() override { return this->RecalcCoords(); }

  // ---- IGeoTableEditor ----
  HRESULT NewColumn(const char16_t* name, const char16_t* dbName, uint8_t typeData, uint8_t group,
                    IGeoColumnEditor** column) override {
    if (column) *column = nullptr;
    return GuardHr(this, "TGeoTableEditor.NewColumn",
                   [&] { return TTableCore::NewColumn(name, dbName, typeData, group, column); });
  }
  HRESULT NewChildTable(const char16_t* name, uint8_t group, IGeoTable** table) override {
    if (table) *table = nullptr;
    return GuardHr(this, "TGeoTableEditor.NewChildTable",
                   [&] { return TTableCore::NewChildTable(name, group, table); });
  }
  HRESULT Truncate() override { return this->NotAvailable("Truncate"); }
  HRESULT NewCheck(int32_t, IGeoTableCheck** check) override {
    if (check) *check = nullptr;
    return this->NotAvailable("NewCheck");
  }
  HRESULT DataInsert(int32_t* id) override {
    if (id) *id = -1;
    return this->NotAvailable("DataInsert");
  }
  HRESULT DataDelete(int32_t) override { return this->NotAvailable("DataDelete"); }
  HRESULT SetValueInteger(const char16_t*, int32_t) override { return this->NotAvailable("SetValueInteger"); }
  HRESULT SetValueFloat(const char16_t*, double) override { return this->NotAvailable("SetValueFloat"); }
  HRESULT SetValueDateTime(const char16_t*, double) override { return this->NotAvailable("SetValueDateTime"); }
  HRESULT SetValueString(const char16_t*, const char16_t*) override { return this->NotAvailable("SetValueString"); }
  HRESULT SetValueBoolean(const char16_t*, bool) override { return this->NotAvailable("SetValueBoolean"); }
  HRESULT DataUpdate(int32_t) override { return this->NotAvailable("DataUpdate"); }
  HRESULT FixforeignKey(const char16_t*, const char16_t*) override { return this->NotAvailable("FixforeignKey"); }

  // ---- ISystemTableEditor ----
  HRESULT CreateDB() override {
    return GuardHr(this, "TGeoTableEditor.CreateDB", [&] { return TTableCore::CreateDB(); });
  }
  HRESULT CreateDataTable() override {
    return GuardHr(this, "TGeoTableEditor.CreateDataTable", [&] { return TTableCore::CreateDataTable(); });
  }
  HRESULT CreateSystemColumns() override {
    return GuardHr(this, "TGeoTableEditor.CreateSystemColumns", [&] { return TTableCore::CreateSystemColumns(); });
  }
  HRESULT CreatePIDColumn() override {
    return GuardHr(this, "TGeoTableEditor.CreatePIDColumn", [&] { return TTableCore::CreatePIDColumn(); });
  }
  HRESULT CreateChildTables() override {
    return GuardHr(this, "TGeoTableEditor.CreateChildTables", [&] { return TTableCore::CreateChildTables(); });
  }
  int32_t SystemColumnCount() override { return TTableCore::SystemColumnCount(); }
  void GetValuePair(int64_t a, int64_t b, int64_t* first, int64_t* second) override {
    TTableCore::GetValuePair(a, b, first, second);
  }
  void AfterSelect() override {
    GuardVoid(this, "TGeoTableEditor.AfterSelect", [&] { TTableCore::AfterSelect(); });
  }
  void ResetLoaded() override { this->SetLoaded(false); }
  HRESULT NewFilter(IGeoFilter** filter) override {
    if (filter) *filter = nullptr;
    return GuardHr(this, "TGeoTableEditor.NewFilter", [&] { return CreateFilter(filter); });
  }
  void NewQuery(IQueryBuilder** query) override {
    if (query) *query = nullptr;
    GuardVoid(this, "TGeoTableEditor.NewQuery", [&] { this->NewQueryOut(query); });
  }
  void GetDistinctValues(TGeoArrayWidestring& values, std::u16string_view columnName) override {
    values.clear();
    GuardVoid(this, "TGeoTableEditor.GetDistinctValues", [&] { this->DistinctValues(values, columnName); });
  }
};

// Kind 10, 11 and every kind without a class of its own.
class TGeoTableEditor final : public TTableEditorT<> {
 public:
  using TTableEditorT::TTableEditorT;
};

}  // namespace lode::engine
