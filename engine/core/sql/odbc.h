// TOdbc: the connector of database kind 3, reading an external source through an ODBC
// driver. It recognises PostgreSQL and Oracle behind the source for paging and listing,
// lists tables and columns (IODBCQueryBuilder), and answers every write with
// "Not implemented".
#pragma once

#include "lode/db/odbc_connection.h"
#include "core/sql/connector_base.h"
#include "core/sql/odbc_text.h"

namespace lode::engine {

class TOdbc final : public TConnectorBASE {
 public:
  TOdbc() = default;
  ~TOdbc() override;

  HRESULT ConnectDB(std::u16string_view userName, std::u16string_view password, std::u16string_view server,
                    std::u16string_view database, std::u16string& msg) override;
  void Close() override;

  HRESULT DB_CreateTable(std::u16string_view table) override;
  HRESULT DB_DropTable(std::u16string_view table) override;
  HRESULT DB_AddColumn(std::u16string_view table, std::u16string_view columnDefinition) override;
  HRESULT DB_AlterTable(TGeoTypeData typeData, std::u16string_view table, std::u16string_view column,
                        std::u16string_view size) override;
  HRESULT DB_DropColumn(std::u16string_view table, std::u16string_view column) override;
  HRESULT DB_AlterTableFK(std::u16string_view table, std::u16string_view refTable, std::u16string_view column,
                          std::u16string_view refColumn) override;
  HRESULT TableExists(std::u16string_view table) override;
  HRESULT ColumnExists(std::u16string_view table, std::u16string_view column) override;
  HRESULT DB_Truncate(std::u16string_view table) override;
  bool DB_NULL_FLAG(std::u16string_view table, std::u16string_view column) override;
  HRESULT DB_ALTER_POSITION(std::u16string_view table, std::u16string_view column, uint8_t position) override;
  HRESULT DB_DataInsert(std::u16string_view table, std::u16string_view columns, std::u16string_view values,
                        int32_t* id) override;
  HRESULT DB_DataDelete(std::u16string_view table, int32_t id) override;
  HRESULT DB_GEN_ID(std::u16string_view table, int32_t* id) override;
  HRESULT DB_AlterTriggerDATETIME(std::u16string_view table, std::u16string_view column) override;
  HRESULT DB_AlterTableUNIQUE(std::u16string_view table, std::u16string_view columns) override;
  HRESULT DB_DropTriggerDATETIME(std::u16string_view table, std::u16string_view column) override;
  HRESULT DB_CreateIndex(std::u16string_view table, std::u16string_view column) override;
  uint8_t GetDBType() override { return 3; }

  void GetTableNames(lode::engine::TGeoArrayWidestring& names) override;
  void GetFieldNames(std::u16string_view table, lode::engine::TGeoArrayWidestring& names) override;

  sql::odbc::Kind ODBCType() const { return kind_; }
  // A table or column name as the source lists it, as SQL in the driver's identifier
  // quotes (asked once per connection); a table's Oracle "OWNER.NAME" is quoted part by part.
  std::u16string ListedTableSql(std::u16string_view name);
  std::u16string ListedColumnSql(std::u16string_view name);
  // The forward-only read of a statement on the source (rows fetched one at a time).
  std::unique_ptr<lode::db::OdbcCursor> OpenCursor(std::string_view sql);
  // Sets the database kind without a connection (text-level tests of the Oracle branch).
  void SetODBCTypeForTesting(sql::odbc::Kind kind) { kind_ = kind; }

 protected:
  std::span<const InterfaceEntry> InterfaceTable() const override;
  TConnectorBASE* NewClone() override;
  std::string LimitText() override;
  std::string CountText() override;

 private:
  TOdbc(std::shared_ptr<lode::db::Connection> shared, sql::odbc::Kind kind)
      : TConnectorBASE(std::move(shared)), kind_(kind) {}

  lode::db::OdbcConnection& Odbc();
  void CheckODBCType();
  void OracleGetTableNames(lode::engine::TGeoArrayWidestring& names);
  void OracleList(const sql::odbc::OracleListing& listing, lode::engine::TGeoArrayWidestring& names);
  HRESULT NotImplemented(std::string_view method);
  const std::u16string& Quote();

  sql::odbc::Kind kind_ = sql::odbc::Kind::Unknown;
  std::u16string quote_;
  bool quoteKnown_ = false;
};

}  // namespace lode::engine
