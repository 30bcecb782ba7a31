// Engine-internal interfaces: only engine code calls them, never a host. They keep the
// catalogue's slot order, but their own slots take and give C++ types (JSON documents,
// arrays, records, std strings) and may throw; the engine object that calls them catches.
#pragma once

#include <string>
#include <string_view>

#include "lodebase/arrays.h"
#include "lodebase/columns.h"
#include "lodebase/exchange.h"
#include "core/base/json.h"
#include "lodebase/projects.h"
#include "lodebase/session.h"
#include "lodebase/tables.h"

struct IQueryBuilder;

namespace lode::db {
class Dataset;  // a buffered result of the database layer (engine/core/db)
class SqliteStatement;  // a prepared SQLite statement, read forward as a cursor (engine/core/db)
}  // namespace lode::db
namespace lode::engine {
struct TGeoColumnData;  // a column's definition record (engine/tables)
}

// The JSON form of every named engine object.
struct ISystemGeoInterface : IGeoInterface {
  using Parent = IGeoInterface;
  static constexpr GUID kIid = lode::MakeGuid("BF15A29A-3D93-4458-8F16-B77F52172712");

  /* 15 */ virtual lode::engine::Json GetJsonObject(bool recursive) = 0;

 protected:
  ~ISystemGeoInterface() = default;
};

namespace lode::engine {

// Mode bits of a row filter.
enum FilterMode : int32_t {
  fmRange = 0x02,
  fmPage = 0x04,
  fmParentRow = 0x08,
  fmCondition = 0x10,
  fmIntEquality = 0x20,
  fmStrEquality = 0x40,
  fmAllColumns = 0x80,
  fmSystemColumns = 0x100,
  fmUserColumns = 0x200,
  fmListedColumns = 0x400,
  fmDistinct = 0x800,
  fmSelectMask = 0xF80,  // the five select bits exclude each other
};

// The state of a row filter, read (and partly written) by the table it is handed to.
struct RGeoFilter {
  int32_t Mode = fmAllColumns;
  int32_t First = 0;
  int32_t Count = 0;
  int32_t Page = 0;
  std::u16string IntColumn;  // lower case
  std::u16string StrColumn;
  int32_t PID = 0;
  int32_t IntValue = 0;
  std::u16string StrValue;
  std::u16string Text;
  TGeoArrayWidestring Columns;
  std::u16string Order;
  std::u16string DistinctColumn;
  std::u16string TableName;
  IGeoFilter* LinkedFilter = nullptr;  // a counted reference held by the filter object
};

}  // namespace lode::engine

struct ISystemFilter : IGeoFilter {
  using Parent = IGeoFilter;
  static constexpr GUID kIid = lode::MakeGuid("0D13CCFD-11AC-4AE3-B63E-140C1D26E7BD");

  // Valid while the filter lives.
  /* 19 */ virtual lode::engine::RGeoFilter* GetFilterData() = 0;

 protected:
  ~ISystemFilter() = default;
};

// The same method table as IGeoProjectEditor under a second identifier.
struct ISystemProject : IGeoProjectEditor {
  using Parent = IGeoProjectEditor;
  static constexpr GUID kIid = lode::MakeGuid("AFA2E4DF-B96E-4F5F-A2C8-9BD044ACFD15");

 protected:
  ~ISystemProject() = default;
};

struct ISystemTableEditor : IGeoTableEditor {
  using Parent = IGeoTableEditor;
  static constexpr GUID kIid = lode::MakeGuid("B9C9F498-C806-44FB-9128-826C6F051BDF");

  /* 63 */ virtual HRESULT CreateDB() = 0;
  /* 64 */ virtual HRESULT CreateDataTable() = 0;
  /* 65 */ virtual HRESULT CreateSystemColumns() = 0;
  /* 66 */ virtual HRESULT CreatePIDColumn() = 0;
  /* 67 */ virtual HRESULT CreateChildTables() = 0;
  /* 68 */ virtual int32_t SystemColumnCount() = 0;
  /* 69 */ virtual void GetValuePair(int64_t a, int64_t b, int64_t* first, int64_t* second) = 0;
  /* 70 */ virtual void AfterSelect() = 0;
  /* 71 */ virtual void ResetLoaded() = 0;
  /* 72 */ virtual HRESULT NewFilter(IGeoFilter** filter) = 0;
  /* 73 */ virtual void NewQuery(IQueryBuilder** query) = 0;
  /* 74 */ virtual void GetDistinctValues(lode::engine::TGeoArrayWidestring& values,
                                          std::u16string_view columnName) = 0;

 protected:
  ~ISystemTableEditor() = default;
};

struct ISystemColumnEditor : IGeoColumnEditor {
  using Parent = IGeoColumnEditor;
  static constexpr GUID kIid = lode::MakeGuid("992E063B-A7DC-4365-B307-5580E77D2653");

  /* 57 */ virtual void LoadValues(IQueryBuilder* query) = 0;
  /* 58 */ virtual lode::engine::TGeoArray& GetValues() = 0;
  /* 59 */ virtual void ValuesToJSON(lode::engine::Json& target) = 0;
  /* 60 */ virtual lode::engine::TGeoColumnData& GetColumnData() = 0;
  /* 61 */ virtual void GetTable(IGeoTable** table) = 0;
  /* 62 */ virtual bool GetNullFlag() = 0;
  /* 63 */ virtual int32_t AsInteger(int32_t row) = 0;
  /* 64 */ virtual double AsFloat(int32_t row) = 0;
  /* 65 */ virtual bool AsBoolean(int32_t row) = 0;
  /* 66 */ virtual void AsString(std::u16string& text, int32_t row) = 0;
  /* 67 */ virtual void AsUTF8String(std::string& text, int32_t row) = 0;
  /* 68 */ virtual double AsDateTime(int32_t row) = 0;

 protected:
  ~ISystemColumnEditor() = default;
};

struct ISystemCondition : IGeoCondition {
  using Parent = IGeoCondition;
  static constexpr GUID kIid = lode::MakeGuid("3B1484B7-3A80-4EA6-92AC-452FAF7ECF8C");

  /* 25 */ virtual lode::engine::Json GetJsonObject() = 0;
  /* 26 */ virtual bool SetJsonObject(const lode::engine::Json& source) = 0;

 protected:
  ~ISystemCondition() = default;
};

struct ISysParams : IGeoParams {
  using Parent = IGeoParams;
  static constexpr GUID kIid = lode::MakeGuid("201325EB-7DFA-4525-B7E1-77E986F774B3");

  /* 14 */ virtual HRESULT WriteDB(IQueryBuilder* connector, std::u16string& msg) = 0;
  /* 15 */ virtual HRESULT DeleteDB(IQueryBuilder* connector, std::u16string& msg) = 0;
  /* 16 */ virtual HRESULT SelectDB(IQueryBuilder* connector, std::u16string& msg, bool force) = 0;
  // The parameters' own document, still owned by the parameter object.
  /* 17 */ virtual lode::engine::Json* GetJsonObject() = 0;

 protected:
  ~ISysParams() = default;
};

struct ISystemCSVImport : ICSVImport {
  using Parent = ICSVImport;
  static constexpr GUID kIid = lode::MakeGuid("C3E107DD-2353-4185-8D09-3C1B7F912132");

  /* 18 */ virtual HRESULT LoadFromFile() = 0;
  // The staged rows, read forward, owned by the importer: each call starts the cursor again
  // before the first row (Next steps onto it); null before a load.
  /* 19 */ virtual lode::db::SqliteStatement* GetDataSet() = 0;
  /* 20 */ virtual char GetDecimalSeparator() = 0;
  /* 21 */ virtual const lode::engine::TGeoArrayWidestring& GetSource() = 0;
  /* 22 */ virtual const lode::engine::TGeoArrayWidestring& GetColumns() = 0;
  /* 23 */ virtual const lode::engine::TGeoArrayWidestring& GetDefaultColumns() = 0;
  /* 24 */ virtual HRESULT Check(std::u16string& msg) = 0;
  /* 25 */ virtual HRESULT GetColumnAutoincrement(std::u16string& name) = 0;
  /* 26 */ virtual HRESULT IsColumnDefaultValue(std::u16string_view column) = 0;
  /* 27 */ virtual uint8_t GetOnError() = 0;
  /* 28 */ virtual const lode::engine::TGeoArrayWidestring& GetTableHeader() = 0;
  /* 29 */ virtual void SetColumnsNameDefaultValue(std::u16string_view sourceColumn, std::u16string_view tableColumn,
                                                   std::u16string_view tableColumnValue) = 0;
  /* 30 */ virtual void Reserved() = 0;  // does nothing
  /* 31 */ virtual const lode::engine::TGeoArrayWidestring& GetCodeColumns() = 0;
  /* 32 */ virtual const lode::engine::TGeoArrayBoolean& GetCodeFlags() = 0;
  /* 33 */ virtual bool GetLocalXYZ() = 0;

 protected:
  ~ISystemCSVImport() = default;
};

struct ISystemODBCImport : IODBCImport {
  using Parent = IODBCImport;
  static constexpr GUID kIid = lode::MakeGuid("ABAE54F0-F04F-4FED-BA58-DF04A2D2FB28");

  /* 13 */ virtual HRESULT LoadFromODBC() = 0;
  /* 14 */ virtual lode::db::SqliteStatement* GetDataSet() = 0;  // as ISystemCSVImport's
  /* 15 */ virtual char GetDecimalSeparator() = 0;
  /* 16 */ virtual const lode::engine::TGeoArrayWidestring& GetSource() = 0;
  /* 17 */ virtual const lode::engine::TGeoArrayWidestring& GetColumns() = 0;
  /* 18 */ virtual const lode::engine::TGeoArrayWidestring& GetDefaultColumns() = 0;
  /* 19 */ virtual HRESULT Check(std::u16string& msg) = 0;
  /* 20 */ virtual HRESULT GetColumnAutoincrement(std::u16string& name) = 0;
  /* 21 */ virtual HRESULT IsColumnDefaultValue(std::u16string_view column) = 0;
  /* 22 */ virtual uint8_t GetOnError() = 0;
  /* 23 */ virtual const lode::engine::TGeoArrayWidestring& GetTableHeader() = 0;
  /* 24 */ virtual void SetColumnsNameDefaultValue(std::u16string_view sourceColumn, std::u16string_view tableColumn,
                                                   std::u16string_view tableColumnValue) = 0;
  /* 25 */ virtual const lode::engine::TGeoArrayWidestring& GetCodeColumns() = 0;
  /* 26 */ virtual const lode::engine::TGeoArrayBoolean& GetCodeFlags() = 0;
  /* 27 */ virtual bool GetLocalXYZ() = 0;

 protected:
  ~ISystemODBCImport() = default;
};
