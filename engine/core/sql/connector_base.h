// TConnectorBASE: the dialect-neutral connector behind IQueryBuilder. It holds one
// database connection (shared with its clones), one query with named parameters, the
// builder state that the statement texts are made of, and the last error.
//
// Writes (Commit, _ExecSQL, the DDL) run inside a transaction that the database layer
// starts on the first write; reads outside a write transaction run in autocommit, so a
// session never sits "idle in transaction" holding locks between requests. Inside a write
// run (core/sql/write_run.h) the commits are left to the run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lode/db/db.h"
#include "core/object/com_object.h"
#include "core/sql/statement_text.h"
#include "core/iface/querybuilder.h"

namespace lode::engine {

// Raised by the PostgreSQL dialect for an operation PostgreSQL does not support.
struct EMyLittleException : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The connector classes carry the two listing slots of IODBCQueryBuilder so that one
// class tree serves both dialects; only the ODBC dialect answers that interface (each
// dialect gives its own interface table).
class TConnectorBASE : public ComObject, public IODBCQueryBuilder {
 public:
  TConnectorBASE(const TConnectorBASE&) = delete;
  TConnectorBASE& operator=(const TConnectorBASE&) = delete;

  // IUnknown
  HRESULT QueryInterface(const GUID& iid, void** obj) override { return QueryFromTable(iid, obj); }
  uint32_t AddRef() override { return AddRefExternal(); }
  uint32_t Release() override { return ReleaseExternal(); }

  // IQueryBuilder
  void Clone(IQueryBuilder** builder) override;
  void Close() override;
  void Reset() override;
  lode::db::Dataset& Fields() override;
  lode::db::Field& FieldByNameW(std::u16string_view name) override;
  lode::db::Field& FieldByNameA(std::string_view name) override;
  int32_t FieldIndexW(std::u16string_view name) override;
  int32_t FieldIndexA(std::string_view name) override;
  void ParamByNameNull(std::string_view name) override;
  void ParamByNameW(std::string_view name, std::u16string_view value) override;
  void ParamByNameA(std::string_view name, std::string_view value) override;
  void ParamByNameInt(std::string_view name, int32_t value) override;
  void ParamByNameDouble(std::string_view name, double value) override;
  void ParamByNameGuid(std::string_view name, const GUID& value) override;
  void ParamByNameBool(std::string_view name, bool value) override;
  void ParamByNameDateTime(std::string_view name, double value) override;
  void PrepareSelect() override;
  void PrepareDelete() override;
  void PrepareUpdate() override;
  void PrepareInsert() override;
  void PrepareCount() override;
  HRESULT Open() override;
  HRESULT Commit() override;
  int32_t RecordCount() override;
  bool Eof() override;
  void First() override;
  void Next() override;
  HRESULT _ExecSQL() override;
  HRESULT _Commit() override;
  void PrepareFields() override;
  std::u16string GetSelectSQL() override;
  std::u16string GetDeleteSQL() override;
  std::u16string GetUpdateSQL() override;
  std::u16string GetInsertSQL() override;
  std::u16string GetLastError() override;
  void SetSelectFields(std::u16string_view text) override;
  std::u16string GetSelectFields() override;
  void SetInsertFields(std::u16string_view text) override;
  std::u16string GetInsertFields() override;
  void SetTable(std::u16string_view text) override;
  std::u16string GetTable() override;
  void SetWhereW(std::u16string_view text) override;
  void SetWhereA(std::string_view text) override;
  void SetWhereIntW(std::u16string_view name, int32_t value) override;
  void SetWhereIntA(std::string_view name, int32_t value) override;
  void SetWhereGUIDW(std::u16string_view name, const GUID& value) override;
  void SetWhereGUIDA(std::string_view name, const GUID& value) override;
  std::u16string GetWhereSQL() override;
  void AddOrderBy(std::u16string_view name, uint8_t direction) override;
  std::u16string GetOrderBySQL() override;
  void SetPage(int32_t offset, int32_t limit) override;
  void SetLimit(int32_t limit) override;
  std::u16string GetLimitSQL() override;
  void SetValues(std::u16string_view text) override;
  std::u16string GetValues() override;
  void SetUpdateList(std::u16string_view text) override;
  std::u16string GetUpdateList() override;
  void AddJoin(uint8_t kinds, std::u16string_view table, std::u16string_view leftField,
               std::u16string_view rightField) override;
  HRESULT DB_DataDelete(std::u16string_view table, int32_t id) override;
  HRESULT ExecSQL(std::string_view text) override;
  bool GetOverridingSystemValue() override { return false; }
  void SetOverridingSystemValue(bool) override {}
  void SetConnectOption(std::u16string_view text) override;
  std::u16string GetConnectOption() override;

  // IODBCQueryBuilder: nothing to list outside the ODBC dialect.
  void GetTableNames(lode::engine::TGeoArrayWidestring&) override {}
  void GetFieldNames(std::u16string_view, lode::engine::TGeoArrayWidestring&) override {}

  // Sets a lock wait (milliseconds) for the rest of the current transaction.
  virtual HRESULT DB_SetTimeOut(int32_t milliseconds);
  // Drops the insert trigger of a date-time column and its function: the counterpart of
  // DB_AlterTriggerDATETIME for deleting the column.
  virtual HRESULT DB_DropTriggerDATETIME(std::u16string_view table, std::u16string_view column) = 0;
  // An index on a column of a data table, named "<table>_<column>_ix" (a child table's
  // index on PID, which every per-parent statement filters by), or on a list of columns
  // ("a,b"), named "<table>_a_b_ix" (a kind's default order).
  virtual HRESULT DB_CreateIndex(std::u16string_view table, std::u16string_view column) = 0;

  // The engine connector behind a builder; throws the database layer's error for a
  // builder that is not one.
  static TConnectorBASE& Of(IQueryBuilder* builder);

  // PrepareInsert with the new row's ID answered (INSERT ... RETURNING ID): bind its
  // parameters, then run it with CommitReturningId.
  void PrepareInsertReturningId();
  // Commit of a statement that answers one row with the new ID (INSERT ... RETURNING).
  HRESULT CommitReturningId(int32_t* id);
  // Commit with the query's single-statement mode on: a text holding a second statement
  // fails as a database error does (E_EXCEPT, rolled back), before anything of it runs.
  // Inside a write run it joins the run as Commit does.
  HRESULT CommitSingleStatement();
  // The rows the statement of the last Commit changed (the database layer's count: 0 where
  // the driver does not say); -1 after a Commit that failed.
  int64_t RowsAffected() const { return rowsAffected_; }

  // Open of a fixed read whose values are all bound: the connection prepares it once and
  // runs it from there (lode::db::Query::SetPrepared). Logs and fails as Open does.
  HRESULT OpenPrepared();
  // Drops what the connection has prepared (a changed schema).
  void ForgetPrepared() {
    if (connection_) connection_->ForgetPrepared();
  }

  // The failure watch of the connection (lode::db::Connection::WatchFailures); the first
  // two throw the database layer's error before the connector is connected.
  void WatchFailures() { Conn().WatchFailures(); }
  std::vector<lode::db::Failure> WatchedFailures() { return Conn().WatchedFailures(); }
  void EndWatch() {
    if (connection_) connection_->EndWatch();
  }
  // Statements sent on the connection (lode::db::Connection::StatementsSent); 0 before it
  // is connected.
  uint64_t StatementsSent() const { return connection_ ? connection_->StatementsSent() : 0; }

  // For tests and the dialects: the builder state and the SQL text of the query.
  const sql::BuilderState& State() const { return state_; }
  std::string QueryText() const;
  bool HasConnection() const { return connection_ != nullptr; }
  // The connection itself, for what the builder does not express (COPY); null before the
  // connector is connected.
  const std::shared_ptr<lode::db::Connection>& DbConnection() const { return connection_; }
  // Called with each connection a dialect makes, before it connects: what holds it may then
  // interrupt the connect under way (a session disconnected from another thread). Whoever sets
  // it clears it (nullptr) once the connect has returned: the connector may outlive it.
  void OnAttach(std::function<void(const std::shared_ptr<lode::db::Connection>&)> attached) {
    onAttach_ = std::move(attached);
  }

 protected:
  TConnectorBASE();
  // A clone shares the connection (and its transaction) of its origin.
  explicit TConnectorBASE(std::shared_ptr<lode::db::Connection> shared);
  ~TConnectorBASE() override;

  // The dialect's new connector on this one's connection, without builder state; it
  // holds one reference for the caller.
  virtual TConnectorBASE* NewClone() = 0;

  // Statement texts; the dialects replace what differs.
  virtual std::string SelectText();
  virtual std::string InsertText();
  virtual std::string LimitText();
  virtual std::string CountText();
  virtual std::string WhereGuidText(std::string_view name, const GUID& value);
  virtual void BindGuid(std::string_view name, const GUID& value);

  // The connection a dialect opened; the query follows it.
  void Attach(std::shared_ptr<lode::db::Connection> connection);
  lode::db::Query& Q();  // throws db::Error before the connector is connected
  lode::db::Connection& Conn();
  const std::shared_ptr<lode::db::Connection>& SharedConnection() const { return connection_; }
  bool OwnsConnection() const { return !sharedConnection_ && connection_ != nullptr; }
  void CloseQuery();
  void SetQueryText(std::string_view text);

  // Reset, then the statement, then Commit.
  HRESULT RunStatement(std::string_view text);
  // Rolls back after a failure; a broken connection is left for the next reconnect.
  void RollbackQuietly();
  // Logs an error, keeps it as the last error and answers code.
  HRESULT Fail(std::string_view text, HRESULT code);
  // Whether a write run is open on the connection.
  bool InRun() const { return connection_ && connection_->InRun(); }
  // A step refused before it reached the server fails an open run like a failed statement.
  void FailRun(std::string_view why);

  void CopyStateTo(TConnectorBASE& target) const;

  sql::BuilderState state_;
  std::u16string lastError_;
  std::u16string connectOption_;
  // Lock waits of the DDL steps, in seconds: waits of a few milliseconds failed a step
  // whenever another session held any lock it needed for an instant.
  int32_t lockTimeoutFK_ = 10;
  int32_t lockTimeoutCreateTable_ = 5;
  int32_t lockTimeoutAddColumn_ = 5;
  int32_t lockTimeoutDropColumn_ = 5;
  int32_t lockTimeoutDropTable_ = 5;

 private:
  friend class WriteRun;
  void BeginRun();
  // Leaves the run with the caller's result: the result, or E_EXCEPT with the last error
  // when the caller's S_OK cannot stand (a statement of the run failed, the commit failed).
  HRESULT EndRun(HRESULT result);

  bool sharedConnection_ = false;
  int64_t rowsAffected_ = -1;
  std::shared_ptr<lode::db::Connection> connection_;
  std::unique_ptr<lode::db::Query> query_;
  std::function<void(const std::shared_ptr<lode::db::Connection>&)> onAttach_;
};

// The dialect factory: 2 PostgreSQL, 3 ODBC (one new reference); S_FALSE and null otherwise.
HRESULT CreateConnector(uint8_t dbType, IQueryBuilder** connector);

}  // namespace lode::engine
