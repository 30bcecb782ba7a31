// TPostgreSQL: the connector of database kind 2. Qualifies unqualified tables with the
// schema public, types GUID conditions and parameters as uuid, and carries the DDL of the
// engine's data tables. Table and column names that DDL splices into its texts are
// checked first (core/sql/identifier.h); a name that fails answers S_FALSE.
#pragma once

#include "core/sql/connector_base.h"

namespace lode::engine {

// A connect to PostgreSQL ends within this long in all, however many addresses it tries.
inline constexpr int kPgConnectTimeoutSeconds = 10;

class TPostgreSQL final : public TConnectorBASE {
 public:
  TPostgreSQL() = default;
  ~TPostgreSQL() override;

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
  uint8_t GetDBType() override { return 2; }
  bool GetOverridingSystemValue() override { return overridingSystemValue_; }
  void SetOverridingSystemValue(bool value) override { overridingSystemValue_ = value; }

  HRESULT DB_SetTimeOut(int32_t milliseconds) override;
  HRESULT DB_DropTriggerDATETIME(std::u16string_view table, std::u16string_view column) override;
  HRESULT DB_CreateIndex(std::u16string_view table, std::u16string_view column) override;

  // The identity (or owned) sequence of a table column, and its next value.
  HRESULT GetSequenceName(std::u16string_view table, std::u16string_view column, std::string& name);
  HRESULT GetSequenceNextValue(std::string_view sequenceName, int32_t& value);

 protected:
  std::span<const InterfaceEntry> InterfaceTable() const override;
  TConnectorBASE* NewClone() override;
  std::string SelectText() override;
  std::string InsertText() override;
  std::string LimitText() override;
  std::string WhereGuidText(std::string_view name, const GUID& value) override;
  void BindGuid(std::string_view name, const GUID& value) override;

 private:
  explicit TPostgreSQL(std::shared_ptr<lode::db::Connection> shared) : TConnectorBASE(std::move(shared)) {}

  // Each statement, stopping at the first failure; with a lock wait (seconds, when above
  // 0) the first takes its table's lock within that time (RunTakingLock).
  HRESULT RunSteps(int32_t lockWait, std::initializer_list<std::string_view> statements);
  // The statement, tried under a savepoint with a short lock wait again and again until it
  // has its lock or lockWait seconds are over, so that the sessions queued behind it never
  // wait long; the last try fails as any step does.
  HRESULT RunTakingLock(int32_t lockWait, std::string_view statement);
  // S_FALSE with a logged last error for a name that may not become SQL (it fails an
  // open write run).
  HRESULT RefuseName(std::string_view method, std::string_view name);
  // Whether the trigger of the public table runs the public function; a read that does
  // not fail for a missing table, trigger or function.
  bool TriggerRunsFunction(std::string_view table, std::string_view trigger, std::string_view function);

  bool overridingSystemValue_ = false;
};

}  // namespace lode::engine
