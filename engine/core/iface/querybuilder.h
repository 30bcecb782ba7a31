// The connector of one engine session: builder state, statement texts, one query with
// named parameters, one transaction, DDL. Engine-internal (see core/iface/system.h): in
// strings are views (8-bit ones UTF-8), texts come back as values, and FieldByName,
// ParamByName, First, Next and the Prepare* slots throw the database layer's error.
#pragma once

#include <string>
#include <string_view>

#include "lodebase/arrays.h"
#include "lodebase/base.h"

namespace lode::db {
// Only declared here: Fields returns a Dataset and FieldByNameW and FieldByNameA return a Field,
// all by reference, so a caller that reads values must include the database layer's own header.
class Dataset;  // buffered result rows (engine/core/db)
class Field;  // one field of the current row
}  // namespace lode::db

// Join kinds of AddJoin, a bit set; the first set bit names the join.
enum QbJoined : uint8_t {
  // Each kind is its own bit, so kinds combine with |; for example qbjLEFT | qbjOUTER is 18.
  // AddJoin takes such a combination as its uint8_t kinds, and all five bits fit in that byte.
  qbjINNER = 1,
  qbjLEFT = 2,
  qbjRIGHT = 4,
  qbjFULL = 8,
  qbjOUTER = 16,
};

// AddOrderBy directions.
inline constexpr uint8_t kOrderDescending = 0;
// AddOrderBy takes a plain uint8_t, so the compiler does not limit direction to these two named
// values.
inline constexpr uint8_t kOrderAscending = 1;

// A COM-style interface whose numbered slots continue after IUnknown's three (QueryInterface,
// AddRef and Release hold slots 0 to 2), so the declaration order is the method table and must not
// change. Most texts have a Set and Get pair over the same value (select fields, insert fields,
// table, values, update list). Where-clause and field lookups come as a W form taking UTF-16 and
// an A form taking UTF-8, while every ParamByName name is 8-bit. Slots that return HRESULT report
// failure through it, and ConnectDB also fills msg.
struct IQueryBuilder : IUnknown {
  using Parent = IUnknown;
  // QueryInterface matches this identifier. Together with Parent, it is what the engine's
  // compile-time interface tables read: one entry per interface up the Parent chain, so a builder
  // answers for IQueryBuilder and for IUnknown.
  static constexpr GUID kIid = lode::MakeGuid("0DE87EE6-67DE-40BB-B9D8-8CBFA3648560");

  /* 3 */ virtual HRESULT ConnectDB(std::u16string_view userName, std::u16string_view password,
                                    std::u16string_view server, std::u16string_view database, std::u16string& msg) = 0;
  /* 4 */ virtual void Clone(IQueryBuilder** builder) = 0;
  /* 5 */ virtual void Close() = 0;
  /* 6 */ virtual void Reset() = 0;
  /* 7 */ virtual lode::db::Dataset& Fields() = 0;
  /* 8 */ virtual lode::db::Field& FieldByNameW(std::u16string_view name) = 0;
  /* 9 */ virtual lode::db::Field& FieldByNameA(std::string_view name) = 0;
  /* 10 */ virtual int32_t FieldIndexW(std::u16string_view name) = 0;
  /* 11 */ virtual int32_t FieldIndexA(std::string_view name) = 0;
  /* 12 */ virtual void ParamByNameNull(std::string_view name) = 0;
  /* 13 */ virtual void ParamByNameW(std::string_view name, std::u16string_view value) = 0;
  /* 14 */ virtual void ParamByNameA(std::string_view name, std::string_view value) = 0;
  /* 15 */ virtual void ParamByNameInt(std::string_view name, int32_t value) = 0;
  /* 16 */ virtual void ParamByNameDouble(std::string_view name, double value) = 0;
  /* 17 */ virtual void ParamByNameGuid(std::string_view name, const GUID& value) = 0;
  /* 18 */ virtual void ParamByNameBool(std::string_view name, bool value) = 0;
  /* 19 */ virtual void ParamByNameDateTime(std::string_view name, double value) = 0;  // OLE date
  /* 20 */ virtual void PrepareSelect() = 0;
  /* 21 */ virtual void PrepareDelete() = 0;
  /* 22 */ virtual void PrepareUpdate() = 0;
  /* 23 */ virtual void PrepareInsert() = 0;
  /* 24 */ virtual void PrepareCount() = 0;
  /* 25 */ virtual HRESULT Open() = 0;
  /* 26 */ virtual HRESULT Commit() = 0;
  /* 27 */ virtual int32_t RecordCount() = 0;
  /* 28 */ virtual bool Eof() = 0;
  /* 29 */ virtual void First() = 0;
  /* 30 */ virtual void Next() = 0;
  /* 31 */ virtual HRESULT _ExecSQL() = 0;
  /* 32 */ virtual HRESULT _Commit() = 0;
  /* 33 */ virtual void PrepareFields() = 0;
  /* 34 */ virtual std::u16string GetSelectSQL() = 0;
  /* 35 */ virtual std::u16string GetDeleteSQL() = 0;
  /* 36 */ virtual std::u16string GetUpdateSQL() = 0;
  /* 37 */ virtual std::u16string GetInsertSQL() = 0;
  /* 38 */ virtual std::u16string GetLastError() = 0;  // and clears it
  /* 39 */ virtual void SetSelectFields(std::u16string_view text) = 0;
  /* 40 */ virtual std::u16string GetSelectFields() = 0;
  /* 41 */ virtual void SetInsertFields(std::u16string_view text) = 0;
  /* 42 */ virtual std::u16string GetInsertFields() = 0;
  /* 43 */ virtual void SetTable(std::u16string_view text) = 0;
  /* 44 */ virtual std::u16string GetTable() = 0;
  /* 45 */ virtual void SetWhereW(std::u16string_view text) = 0;
  /* 46 */ virtual void SetWhereA(std::string_view text) = 0;
  /* 47 */ virtual void SetWhereIntW(std::u16string_view name, int32_t value) = 0;
  /* 48 */ virtual void SetWhereIntA(std::string_view name, int32_t value) = 0;
  /* 49 */ virtual void SetWhereGUIDW(std::u16string_view name, const GUID& value) = 0;
  /* 50 */ virtual void SetWhereGUIDA(std::string_view name, const GUID& value) = 0;
  /* 51 */ virtual std::u16string GetWhereSQL() = 0;
  /* 52 */ virtual void AddOrderBy(std::u16string_view name, uint8_t direction) = 0;
  /* 53 */ virtual std::u16string GetOrderBySQL() = 0;
  /* 54 */ virtual void SetPage(int32_t offset, int32_t limit) = 0;
  /* 55 */ virtual void SetLimit(int32_t limit) = 0;
  /* 56 */ virtual std::u16string GetLimitSQL() = 0;
  /* 57 */ virtual void SetValues(std::u16string_view text) = 0;
  /* 58 */ virtual std::u16string GetValues() = 0;
  /* 59 */ virtual void SetUpdateList(std::u16string_view text) = 0;
  /* 60 */ virtual std::u16string GetUpdateList() = 0;
  /* 61 */ virtual void AddJoin(uint8_t kinds, std::u16string_view table, std::u16string_view leftField,
                                std::u16string_view rightField) = 0;
  /* 62 */ virtual HRESULT DB_CreateTable(std::u16string_view table) = 0;
  /* 63 */ virtual HRESULT DB_DropTable(std::u16string_view table) = 0;
  /* 64 */ virtual HRESULT DB_AddColumn(std::u16string_view table, std::u16string_view columnDefinition) = 0;
  /* 65 */ virtual HRESULT DB_AlterTable(TGeoTypeData typeData, std::u16string_view table, std::u16string_view column,
                                         std::u16string_view size) = 0;
  /* 66 */ virtual HRESULT DB_DropColumn(std::u16string_view table, std::u16string_view column) = 0;
  /* 67 */ virtual HRESULT DB_AlterTableFK(std::u16string_view table, std::u16string_view refTable,
                                           std::u16string_view column, std::u16string_view refColumn) = 0;
  /* 68 */ virtual HRESULT TableExists(std::u16string_view table) = 0;
  /* 69 */ virtual HRESULT ColumnExists(std::u16string_view table, std::u16string_view column) = 0;
  /* 70 */ virtual HRESULT DB_Truncate(std::u16string_view table) = 0;
  /* 71 */ virtual bool DB_NULL_FLAG(std::u16string_view table, std::u16string_view column) = 0;
  /* 72 */ virtual HRESULT DB_ALTER_POSITION(std::u16string_view table, std::u16string_view column,
                                             uint8_t position) = 0;
  /* 73 */ virtual HRESULT DB_DataInsert(std::u16string_view table, std::u16string_view columns,
                                         std::u16string_view values, int32_t* id) = 0;
  /* 74 */ virtual HRESULT DB_DataDelete(std::u16string_view table, int32_t id) = 0;
  /* 75 */ virtual HRESULT ExecSQL(std::string_view text) = 0;
  /* 76 */ virtual HRESULT DB_GEN_ID(std::u16string_view table, int32_t* id) = 0;
  /* 77 */ virtual HRESULT DB_AlterTriggerDATETIME(std::u16string_view table, std::u16string_view column) = 0;
  /* 78 */ virtual HRESULT DB_AlterTableUNIQUE(std::u16string_view table, std::u16string_view columns) = 0;
  /* 79 */ virtual uint8_t GetDBType() = 0;  // 2 PostgreSQL, 3 ODBC
  /* 80 */ virtual bool GetOverridingSystemValue() = 0;
  /* 81 */ virtual void SetOverridingSystemValue(bool value) = 0;
  /* 82 */ virtual void SetConnectOption(std::u16string_view text) = 0;
  /* 83 */ virtual std::u16string GetConnectOption() = 0;

 protected:
  // Protected and non-virtual, so code holding only an IQueryBuilder pointer cannot delete it. Its
  // lifetime runs through AddRef and Release alone.
  ~IQueryBuilder() = default;
};

// Adds two listing slots, numbered 84 and 85, right after IQueryBuilder's last slot 83. Because it
// derives from IQueryBuilder, one pointer serves both method sets.
struct IODBCQueryBuilder : IQueryBuilder {
  using Parent = IQueryBuilder;
  // This interface has its own identifier, and the Parent chain through IQueryBuilder means the
  // same object also answers IQueryBuilder and IUnknown.
  static constexpr GUID kIid = lode::MakeGuid("D63621BF-7232-4827-958A-56B7A4F33455");

  // Both append to names without clearing it.
  /* 84 */ virtual void GetTableNames(lode::engine::TGeoArrayWidestring& names) = 0;
  /* 85 */ virtual void GetFieldNames(std::u16string_view table, lode::engine::TGeoArrayWidestring& names) = 0;

 protected:
  ~IODBCQueryBuilder() = default;
};
