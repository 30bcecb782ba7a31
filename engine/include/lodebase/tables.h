// Column lists, tables and the table kinds.
#pragma once

#include "lodebase/base.h"

// These appear only as pointer parameters below, so incomplete types serve; the CSV and ODBC
// importers, exporters and IGeoTableCheck are declared in exchange.h, IGeoTables in projects.h and
// IGeoFilter in session.h.
struct IGeoColumn;
struct IGeoColumnEditor;
struct IGeoTables;
struct IGeoFilter;
struct IGeoParams;
struct IGeoTableCheck;
struct ICSVImport;
struct ICSVExport;
struct IODBCImport;

namespace lode::engine {
// TCachedInclin is only declared here, so a host cannot make one; it enters the public tables only
// at IBoreholeSample's slot 54.
class TCachedInclin;  // a borehole trajectory held in memory (engine-internal)
}

// IGeoColumns adds two slots after IGeoListInterface's 22, GetColumn by position and ColumnByName
// by database name; IGeoTable and IGeoComponents build on it, so either can be walked as a column
// list.
struct IGeoColumns : IGeoListInterface {
  using Parent = IGeoListInterface;
  static constexpr GUID kIid = lode::MakeGuid("8980C0AE-7CA9-4BF3-B770-FE964A9AB1B9");

  /* 23 */ virtual HRESULT GetColumn(int32_t index, IGeoColumn** column) = 0;
  /* 24 */ virtual HRESULT ColumnByName(const char16_t* name, IGeoColumn** column) = 0;  // by DB name

 protected:
  // The protected destructor means a column list is given back through Release; deleting through
  // this pointer does not compile outside derived classes.
  ~IGeoColumns() = default;
};

// A table is the list of its columns; it owns its child tables and its selected rows.
struct IGeoTable : IGeoColumns {
  using Parent = IGeoColumns;
  // IGeoTable's slots run from 25 to 46: names and key column indexes, row reads through
  // DBSetFilter, DBSelect, GetRowCount and GetRowID, child tables, JSON output, and the import and
  // export calls that take exchange.h's objects, each check call taking the same importer as its
  // import.
  static constexpr GUID kIid = lode::MakeGuid("2A4B1D48-7D2B-47A4-91FD-0C74685E511F");

  /* 25 */ virtual void GetDBName(LbStr* name) = 0;
  /* 26 */ virtual void GetFullDBName(LbStr* name) = 0;
  /* 27 */ virtual int32_t GetIDColumnIndex() = 0;
  /* 28 */ virtual int32_t GetPIDColumnIndex() = 0;
  /* 29 */ virtual int32_t GetRowCount() = 0;
  /* 30 */ virtual HRESULT DBSetFilter(IGeoFilter* filter) = 0;
  /* 31 */ virtual int32_t DBRowCount() = 0;
  /* 32 */ virtual HRESULT DBSelect() = 0;
  /* 33 */ virtual HRESULT GetChildTables(IGeoTables** tables) = 0;
  /* 34 */ virtual HRESULT ChildTableByGroup(uint8_t group, uint8_t startIndex, IGeoTable** table) = 0;
  /* 35 */ virtual int32_t IndexOfChildInterface(const GUID& iid, int32_t startIndex, void** obj) = 0;
  /* 36 */ virtual int32_t GetRowID(int32_t row) = 0;
  /* 37 */ virtual HRESULT GetUserColumns(IGeoColumns** columns) = 0;
  /* 38 */ virtual HRESULT GetJsonData(int32_t format, LbStr* text) = 0;  // layouts 0..4
  /* 39 */ virtual HRESULT ImportCheck(ICSVImport* importer, LbStr* msg) = 0;
  /* 40 */ virtual HRESULT Import(ICSVImport* importer, LbStr* result) = 0;
  /* 41 */ virtual HRESULT Export(ICSVExport* exporter) = 0;
  /* 42 */ virtual HRESULT ODBCImportCheck(IODBCImport* importer, LbStr* msg) = 0;
  /* 43 */ virtual HRESULT ODBCImport(IODBCImport* importer, LbStr* result) = 0;
  /* 44 */ virtual HRESULT GetParams(IGeoParams** params) = 0;
  /* 45 */ virtual void SetRecalcCoords(bool value) = 0;
  /* 46 */ virtual bool GetRecalcCoords() = 0;

 protected:
  // IGeoTableEditor and every table kind below start their own methods at slot 47, so inserting a
  // method into IGeoTable would move all of their slots.
  ~IGeoTable() = default;
};

// Slots 47 to 62 cover the table definition (SetName, NewColumn, NewChildTable, WriteDB) and its
// rows by int32_t id: DataInsert takes the id through a pointer, DataUpdate and DataDelete take
// one, and the SetValue calls name their column; NewCheck hands out an IGeoTableCheck from
// exchange.h.
struct IGeoTableEditor : IGeoTable {
  using Parent = IGeoTable;
  // Write access is asked of a table by this kIid; a table that does not answer it yields an empty
  // Ref from As.
  static constexpr GUID kIid = lode::MakeGuid("41817825-A6DA-4CFA-9B71-FDAD3CB5C316");

  /* 47 */ virtual HRESULT SetName(const char16_t* name) = 0;
  /* 48 */ virtual HRESULT WriteDB(LbStr* msg) = 0;
  /* 49 */ virtual HRESULT NewColumn(const char16_t* name, const char16_t* dbName, uint8_t typeData, uint8_t group,
                                     IGeoColumnEditor** column) = 0;
  /* 50 */ virtual HRESULT NewChildTable(const char16_t* name, uint8_t group, IGeoTable** table) = 0;
  /* 51 */ virtual HRESULT DeleteByID(const GUID& id) = 0;
  /* 52 */ virtual HRESULT Truncate() = 0;
  /* 53 */ virtual HRESULT NewCheck(int32_t number, IGeoTableCheck** check) = 0;
  /* 54 */ virtual HRESULT DataInsert(int32_t* id) = 0;
  /* 55 */ virtual HRESULT DataDelete(int32_t id) = 0;
  /* 56 */ virtual HRESULT SetValueInteger(const char16_t* column, int32_t value) = 0;
  /* 57 */ virtual HRESULT SetValueFloat(const char16_t* column, double value) = 0;
  /* 58 */ virtual HRESULT SetValueDateTime(const char16_t* column, double value) = 0;
  /* 59 */ virtual HRESULT SetValueString(const char16_t* column, const char16_t* value) = 0;
  /* 60 */ virtual HRESULT SetValueBoolean(const char16_t* column, bool value) = 0;
  /* 61 */ virtual HRESULT DataUpdate(int32_t id) = 0;
  /* 62 */ virtual HRESULT FixforeignKey(const char16_t* primaryColumn, const char16_t* foreignColumn) = 0;

 protected:
  ~IGeoTableEditor() = default;
};

// A project's list of project (component) columns.
struct IGeoComponents : IGeoColumns {
  using Parent = IGeoColumns;
  // GetComponent takes slot 25, where IGeoTable has GetDBName, so a components list and a table
  // share only the IGeoColumns slots; IGeoProject::GetComponents hands one out and
  // IGeoProjectEditor::AddAutoComponents takes one.
  static constexpr GUID kIid = lode::MakeGuid("66C81717-AEA3-4187-B5F8-757EECDD1989");

  /* 25 */ virtual HRESULT GetComponent(int32_t index, IGeoColumn** column) = 0;

 protected:
  ~IGeoComponents() = default;
};

// A table read through ODBC; its Load (slot 16) reads the source table's columns.
struct IGeoTableODBC : IGeoTable {
  using Parent = IGeoTable;
  // IGeoTableODBC declares no slots of its own, so its method table is IGeoTable's; only its kIid
  // sets an ODBC source table apart.
  static constexpr GUID kIid = lode::MakeGuid("2AC18255-D9C3-41E1-8442-76E5C103ED47");

 protected:
  ~IGeoTableODBC() = default;
};

// The tables of an ODBC source.
struct IGeoODBC : IGeoListInterface {
  using Parent = IGeoListInterface;
  // GetODBCList on the session hands this list out; after the list slots it finds a source table
  // by position or by name.
  static constexpr GUID kIid = lode::MakeGuid("D51E7D3F-6BFF-4835-B49A-D51FC5544E6D");

  /* 23 */ virtual HRESULT GetItem(int32_t index, IGeoTableODBC** table) = 0;
  /* 24 */ virtual HRESULT FindByName(const char16_t* name, IGeoTableODBC** table) = 0;

 protected:
  ~IGeoODBC() = default;
};

// A reference book.
struct IGeoBook : IGeoTable {
  using Parent = IGeoTable;
  // A book keeps every table slot and adds a row's name and code as strings at 47 and 48.
  static constexpr GUID kIid = lode::MakeGuid("9B27BA17-63F5-42E2-B05F-F7074939D3E3");

  /* 47 */ virtual void ColName(int32_t row, LbStr* name) = 0;
  /* 48 */ virtual void ColCode(int32_t row, LbStr* code) = 0;

 protected:
  ~IGeoBook() = default;
};

// Table kinds: row accessors over the values cached by the last select.

struct IBorehole : IGeoTable {
  using Parent = IGeoTable;
  // Each table kind is reached through its own kIid by Ref::As, which answers null for a table of
  // another kind; IBorehole is the table GetInclinPointCoord in exports.h takes alongside an
  // IBoreholeInclin.
  static constexpr GUID kIid = lode::MakeGuid("BC14A001-D7CD-410C-A3C5-307103CE56DB");

  /* 47 */ virtual void ColBoreholeName(int32_t row, LbStr* name) = 0;
  /* 48 */ virtual void ColXYZ(int32_t row, double* x, double* y, double* z) = 0;
  /* 49 */ virtual double ColLength(int32_t row) = 0;

 protected:
  ~IBorehole() = default;
};

// RecalcAngle is this kind's only slot that returns HRESULT and takes two uint8_t codes; the
// others read a cached row: the parent key through ColPID and ColCorner, ColAzimuth and ColDepth
// as doubles.
struct IBoreholeInclin : IGeoTable {
  using Parent = IGeoTable;
  static constexpr GUID kIid = lode::MakeGuid("C6D3A6E4-A643-4FF9-8F1C-92C32841D06F");

  /* 47 */ virtual int32_t ColPID(int32_t row) = 0;
  /* 48 */ virtual void ColBoreholeName(int32_t row, LbStr* name) = 0;
  /* 49 */ virtual double ColCorner(int32_t row) = 0;
  /* 50 */ virtual double ColAzimuth(int32_t row) = 0;
  /* 51 */ virtual double ColDepth(int32_t row) = 0;
  /* 52 */ virtual HRESULT RecalcAngle(uint8_t oldParam, uint8_t newParam) = 0;

 protected:
  ~IBoreholeInclin() = default;
};

// GetSampleLength at 53 and GetSampleLengthCached at 54 are separate from ColLength at 52; only 54
// needs an engine TCachedInclin, so 53 is the one a host can call.
struct IBoreholeSample : IGeoTable {
  using Parent = IGeoTable;
  static constexpr GUID kIid = lode::MakeGuid("D151967F-7F34-42EC-992B-B7803CB00308");

  /* 47 */ virtual void ColBoreholeName(int32_t row, LbStr* name) = 0;
  /* 48 */ virtual void ColSampleNumber(int32_t row, LbStr* number) = 0;
  /* 49 */ virtual int32_t ColPID(int32_t row) = 0;
  /* 50 */ virtual double ColFrom(int32_t row) = 0;
  /* 51 */ virtual double ColBefore(int32_t row) = 0;
  /* 52 */ virtual double ColLength(int32_t row) = 0;
  /* 53 */ virtual double GetSampleLength(int32_t row) = 0;
  // Engine-internal slot: the trajectory is an engine object.
  /* 54 */ virtual double GetSampleLengthCached(int32_t row, lode::engine::TCachedInclin* inclin) = 0;

 protected:
  ~IBoreholeSample() = default;
};

// The same method table as IBoreholeSample under a second, engine-internal identifier.
struct ISystemBoreholeSample : IBoreholeSample {
  using Parent = IBoreholeSample;
  // The second kIid adds no slots: a pointer got with it is used through IBoreholeSample's slots
  // 47 to 54.
  static constexpr GUID kIid = lode::MakeGuid("3288B4D6-C43F-4BFE-B388-A3363072A3F3");

 protected:
  ~ISystemBoreholeSample() = default;
};

// Unlike IBoreholeSample, a row here has a ColFrom with no ColBefore, beside the borehole and
// sample names and the parent key in ColPID.
struct ISampleSpotIntervals : IGeoTable {
  using Parent = IGeoTable;
  static constexpr GUID kIid = lode::MakeGuid("DCA4A29C-812E-4A5F-8B71-5FB6754ABFEA");

  /* 47 */ virtual void ColBoreholeName(int32_t row, LbStr* name) = 0;
  /* 48 */ virtual void ColSampleName(int32_t row, LbStr* name) = 0;
  /* 49 */ virtual int32_t ColPID(int32_t row) = 0;
  /* 50 */ virtual double ColFrom(int32_t row) = 0;

 protected:
  ~ISampleSpotIntervals() = default;
};

// A row carries three from/before pairs of doubles (interval, danger radius, work radius), a place
// number and a status string.
struct IBoreholeDangerZone : IGeoTable {
  using Parent = IGeoTable;
  static constexpr GUID kIid = lode::MakeGuid("ED1998CB-DD1C-4F61-9487-57D15EE285E4");

  /* 47 */ virtual void ColBoreholeName(int32_t row, LbStr* name) = 0;
  /* 48 */ virtual void ColPlaceStatus(int32_t row, LbStr* status) = 0;
  /* 49 */ virtual int32_t ColPID(int32_t row) = 0;
  /* 50 */ virtual int32_t ColPlaceNum(int32_t row) = 0;
  /* 51 */ virtual double ColFrom(int32_t row) = 0;
  /* 52 */ virtual double ColBefore(int32_t row) = 0;
  /* 53 */ virtual double ColRadiusDangerFrom(int32_t row) = 0;
  /* 54 */ virtual double ColRadiusDangerBefore(int32_t row) = 0;
  /* 55 */ virtual double ColRadiusWorkFrom(int32_t row) = 0;
  /* 56 */ virtual double ColRadiusWorkBefore(int32_t row) = 0;

 protected:
  ~IBoreholeDangerZone() = default;
};

// Each row pairs one ColDepth with one ColMeaning double under its ColPID parent key.
struct IBoreholeGeophysics : IGeoTable {
  using Parent = IGeoTable;
  static constexpr GUID kIid = lode::MakeGuid("EFDF9A09-A93A-4201-9441-2CB3F6DEB9F5");

  /* 47 */ virtual void ColBoreholeName(int32_t row, LbStr* name) = 0;
  /* 48 */ virtual int32_t ColPID(int32_t row) = 0;
  /* 49 */ virtual double ColDepth(int32_t row) = 0;
  /* 50 */ virtual double ColMeaning(int32_t row) = 0;

 protected:
  ~IBoreholeGeophysics() = default;
};

// IWorking has one accessor, the row's production name, which the working sample and sample spot
// kinds also read per row.
struct IWorking : IGeoTable {
  using Parent = IGeoTable;
  static constexpr GUID kIid = lode::MakeGuid("7A24148A-C932-4C32-9EDF-255FE3075DFD");

  /* 47 */ virtual void ColProductionName(int32_t row, LbStr* name) = 0;

 protected:
  ~IWorking() = default;
};

// Begin and end values come in pairs per axis through ColXBeginEnd, ColYBeginEnd and ColZBeginEnd,
// beside From, Before, Length, an int32_t anchor point and a reserved string.
struct IWorkingSample : IGeoTable {
  using Parent = IGeoTable;
  static constexpr GUID kIid = lode::MakeGuid("3B115526-3C13-4789-8858-F39CB8A9899A");

  /* 47 */ virtual void ColProductionName(int32_t row, LbStr* name) = 0;
  /* 48 */ virtual void ColSampleNumber(int32_t row, LbStr* number) = 0;
  /* 49 */ virtual int32_t ColPID(int32_t row) = 0;
  /* 50 */ virtual void ColXBeginEnd(int32_t row, double* xBegin, double* xEnd) = 0;
  /* 51 */ virtual void ColYBeginEnd(int32_t row, double* yBegin, double* yEnd) = 0;
  /* 52 */ virtual void ColZBeginEnd(int32_t row, double* zBegin, double* zEnd) = 0;
  /* 53 */ virtual double ColFrom(int32_t row) = 0;
  /* 54 */ virtual double ColBefore(int32_t row) = 0;
  /* 55 */ virtual double ColLength(int32_t row) = 0;
  /* 56 */ virtual int32_t ColAnchorPoint(int32_t row) = 0;
  /* 57 */ virtual void ColReserved(int32_t row, LbStr* text) = 0;

 protected:
  ~IWorkingSample() = default;
};

// Unlike IWorkingSample's pairs, ColXYZ here writes a single x, y, z for each row.
struct ISampleSpotCoordinates : IGeoTable {
  using Parent = IGeoTable;
  static constexpr GUID kIid = lode::MakeGuid("DDA07172-3C45-4C1B-828C-7400C21B38B6");

  /* 47 */ virtual void ColProductionName(int32_t row, LbStr* name) = 0;
  /* 48 */ virtual void ColSampleNumber(int32_t row, LbStr* number) = 0;
  /* 49 */ virtual int32_t ColPID(int32_t row) = 0;
  /* 50 */ virtual double ColFrom(int32_t row) = 0;
  /* 51 */ virtual void ColXYZ(int32_t row, double* x, double* y, double* z) = 0;

 protected:
  ~ISampleSpotCoordinates() = default;
};

// A trench row has a name and one point from ColXYZ; ITrenchPicet adds a picket number and a
// ColPID parent key.
struct ITrench : IGeoTable {
  using Parent = IGeoTable;
  static constexpr GUID kIid = lode::MakeGuid("1456EF75-B5DF-483E-A2CB-8547344D4E44");

  /* 47 */ virtual void ColTrenchName(int32_t row, LbStr* name) = 0;
  /* 48 */ virtual void ColXYZ(int32_t row, double* x, double* y, double* z) = 0;

 protected:
  ~ITrench() = default;
};

// ColPID is at slot 49 here but 47 in ITrenchSample and ITrenchSampleSpot, so a method name alone
// does not fix its slot from kind to kind.
struct ITrenchPicet : IGeoTable {
  using Parent = IGeoTable;
  static constexpr GUID kIid = lode::MakeGuid("C7EF5624-8439-4A4B-BC05-B3A1A272D481");

  /* 47 */ virtual void ColTrenchName(int32_t row, LbStr* name) = 0;
  /* 48 */ virtual void ColPicketNumber(int32_t row, LbStr* number) = 0;
  /* 49 */ virtual int32_t ColPID(int32_t row) = 0;
  /* 50 */ virtual void ColXYZ(int32_t row, double* x, double* y, double* z) = 0;

 protected:
  ~ITrenchPicet() = default;
};

// ITrenchSample has IBoreholeSample's From, Before and Length but no sample length slots, and its
// ColPID comes first.
struct ITrenchSample : IGeoTable {
  using Parent = IGeoTable;
  static constexpr GUID kIid = lode::MakeGuid("1B412D39-6EEC-41EC-B054-7BE9C7867E93");

  /* 47 */ virtual int32_t ColPID(int32_t row) = 0;
  /* 48 */ virtual void ColTrenchName(int32_t row, LbStr* name) = 0;
  /* 49 */ virtual void ColSampleNumber(int32_t row, LbStr* number) = 0;
  /* 50 */ virtual double ColFrom(int32_t row) = 0;
  /* 51 */ virtual double ColBefore(int32_t row) = 0;
  /* 52 */ virtual double ColLength(int32_t row) = 0;

 protected:
  ~ITrenchSample() = default;
};

// This matches ISampleSpotIntervals with a trench name in place of the borehole name, but ColPID
// moves to 47 and the two names move down one slot each.
struct ITrenchSampleSpot : IGeoTable {
  using Parent = IGeoTable;
  static constexpr GUID kIid = lode::MakeGuid("55E2505E-9AE3-4A2A-946A-64DE0F61EF73");

  /* 47 */ virtual int32_t ColPID(int32_t row) = 0;
  /* 48 */ virtual void ColTrenchName(int32_t row, LbStr* name) = 0;
  /* 49 */ virtual void ColSampleName(int32_t row, LbStr* name) = 0;
  /* 50 */ virtual double ColFrom(int32_t row) = 0;

 protected:
  ~ITrenchSampleSpot() = default;
};

// Slot for slot this is IBoreholeDangerZone with ColTrenchName at 47; the distinct kIid keeps a
// trench's zone table from answering as a borehole one.
struct ITrenchDangerZone : IGeoTable {
  using Parent = IGeoTable;
  static constexpr GUID kIid = lode::MakeGuid("929976E8-428E-451B-880C-52785396A7BC");

  /* 47 */ virtual void ColTrenchName(int32_t row, LbStr* name) = 0;
  /* 48 */ virtual void ColPlaceStatus(int32_t row, LbStr* status) = 0;
  /* 49 */ virtual int32_t ColPID(int32_t row) = 0;
  /* 50 */ virtual int32_t ColPlaceNum(int32_t row) = 0;
  /* 51 */ virtual double ColFrom(int32_t row) = 0;
  /* 52 */ virtual double ColBefore(int32_t row) = 0;
  /* 53 */ virtual double ColRadiusDangerFrom(int32_t row) = 0;
  /* 54 */ virtual double ColRadiusDangerBefore(int32_t row) = 0;
  /* 55 */ virtual double ColRadiusWorkFrom(int32_t row) = 0;
  /* 56 */ virtual double ColRadiusWorkBefore(int32_t row) = 0;

 protected:
  ~ITrenchDangerZone() = default;
};
