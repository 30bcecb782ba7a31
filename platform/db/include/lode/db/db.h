// The engine's database layer: connections, queries with named parameters, buffered
// datasets with typed field reads, transactions. Backends: pg_connection.h (libpq),
// odbc_connection.h (unixODBC), sqlite_connection.h (sqlite3).
//
// Texts are UTF-8 unless a name says otherwise (WString: UTF-16). Date-times are OLE
// dates: days since 1899-12-30, the fraction of a day for the time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lode/db/sql_params.h"
#include "lode/guid.h"

namespace lode::db {

// Every failure of the layer; the message is the driver's text.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
  Error(const std::string& message, std::string state) : std::runtime_error(message), sqlState(std::move(state)) {}

  // The five-character SQLSTATE where the backend gives one ("57014"); empty otherwise.
  // Messages follow the server's language, the state does not.
  std::string sqlState;
  // A connect that this process could not make for want of its own resources (no descriptor,
  // memory, thread or local port free), whatever the server would have said; its state is in
  // class 53 as a server's own want of them (PostgreSQL: ServerCannotTakeConnectionNow).
  bool ownResources = false;
  // A connect whose server took the connection but had not finished the login when the
  // connect's bound ended it (busy, short of CPU or processes, or waiting on a lock): its
  // state is 57P03, "cannot connect now", which no server sent (PostgreSQL:
  // ServerCannotTakeConnectionNow).
  bool notAnswered = false;
};

// A failed statement or commit as a watch (Connection::WatchFailures) keeps it.
struct Failure {
  std::string sqlState;
  std::string message;
};

enum class FieldKind { Integer, Float, Boolean, String, DateTime, Other };

class Dataset;
class Query;

// A column of a dataset; its value reads come from the dataset's current row. When there
// is no current row (empty result, or past the last row) every value reads as NULL.
class Field {
 public:
  const std::string& Name() const { return name_; }
  FieldKind Kind() const { return kind_; }
  int Index() const { return index_; }

  bool IsNull() const;
  // The value as the driver gave it (UTF-8); empty for NULL. Valid while the dataset lives.
  std::string_view Text() const;

  // Typed reads; NULL gives 0 / false / empty. A text that does not convert throws Error.
  int32_t AsInteger() const;  // integers; a decimal number is rounded; out of range throws
  double AsFloat() const;
  bool AsBoolean() const;  // t/f, true/false, 1/0 (any letter case)
  std::string AsString() const;
  std::u16string AsWString() const;
  double AsDateTime() const;  // "YYYY-MM-DD[ HH:MM:SS[.ffffff]][+-tz]" (the zone is dropped)
  // The value read as a GUID (36 characters, braces allowed): 36 upper-case characters,
  // or empty when NULL or not a GUID.
  std::string AsGuidText() const;
  GUID AsGuid() const;  // kNullGuid when NULL or not a GUID

 private:
  friend class Dataset;
  Field(const Dataset* owner, int index, std::string name, FieldKind kind)
      : owner_(owner), index_(index), name_(std::move(name)), kind_(kind) {}

  const Dataset* owner_;
  int index_;
  std::string name_;
  FieldKind kind_;
};

// Row storage of a dataset (one per backend).
class ResultStore {
 public:
  virtual ~ResultStore() = default;
  virtual int Rows() const = 0;
  virtual bool IsNull(int row, int col) const = 0;
  virtual std::string_view Text(int row, int col) const = 0;
};

struct ColumnInfo {
  std::string name;
  FieldKind kind;
};

// A fully buffered result: every row is in memory once the query is open, so
// RecordCount is known at once. The cursor starts on the first row.
class Dataset {
 public:
  Dataset(std::vector<ColumnInfo> columns, std::unique_ptr<ResultStore> rows);
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;
  ~Dataset();

  int RecordCount() const { return rowCount_; }
  void First() { row_ = 0; }
  void Next() {
    if (row_ < rowCount_) ++row_;
  }
  bool Eof() const { return row_ >= rowCount_; }
  int RecNo() const { return row_; }  // 0-based current row

  int FieldCount() const { return static_cast<int>(fields_.size()); }
  Field& Fields(int index);  // throws Error when out of range
  // Names match ASCII case-insensitively (PostgreSQL folds unquoted names to lower case).
  Field& FieldByName(std::string_view name);  // throws Error when missing
  Field& FieldByName(std::u16string_view name);
  Field* FindField(std::string_view name);  // nullptr when missing
  Field* FindField(std::u16string_view name);
  int FieldIndex(std::string_view name) const;  // -1 when missing
  int FieldIndex(std::u16string_view name) const;

 private:
  friend class Field;
  bool CellIsNull(int col) const { return row_ >= rowCount_ || rows_->IsNull(row_, col); }
  std::string_view CellText(int col) const { return row_ >= rowCount_ ? std::string_view() : rows_->Text(row_, col); }

  std::vector<Field> fields_;
  std::unique_ptr<ResultStore> rows_;
  int rowCount_ = 0;
  int row_ = 0;
};

enum class Backend { PostgreSQL, Odbc, Sqlite };

// One database connection, held by std::shared_ptr and shared by every Query (and every
// connector clone) on it. It keeps its connect parameters: a statement on a closed
// connection reopens it (lazy reconnect). Each statement and transaction call holds the
// connection's mutex, so two threads never use the driver connection at once.
//
// Transactions: Execute outside a transaction starts one, which stays open until Commit
// or Rollback; Open (a read) joins an open transaction and otherwise runs in autocommit.
// After a failed statement inside a transaction the backend answers errors until
// Rollback (as PostgreSQL does); Commit of a failed transaction rolls it back and throws.
//
// Runs: BeginRun/EndRun bracket one transaction for the statements of several callers on
// the connection; runs nest, and only the outermost EndRun ends the transaction. Inside a
// run, Commit leaves the commit to the run, Rollback and every failed statement mark the
// run failed without ending the transaction, every statement after a failure throws
// without reaching the server, and Close keeps the connection (disconnecting would end
// the transaction behind the run's back).
class Connection {
 public:
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  virtual Backend Kind() const = 0;

  void Open();  // connects (when not connected) or throws Error
  // Disconnects; PostgreSQL and SQLite roll an open transaction back, ODBC commits it.
  // Inside a run it does nothing.
  void Close();
  bool Connected() const;

  void StartTransaction();  // does nothing when a transaction is open
  void Commit();  // does nothing without a transaction; inside a run see above
  void Rollback();  // does nothing without a transaction; inside a run see above
  bool InTransaction() const;

  // Opens a run, or joins the open one.
  void BeginRun();
  // Leaves the run; an end without commit fails the whole run. The outermost end commits
  // when commit is set and nothing failed, and otherwise rolls back. Answers whether the
  // run is still free of failures (so, for the outermost end, whether it committed);
  // throws Error when the commit itself fails (the transaction is then rolled back) or
  // when no run is open.
  bool EndRun(bool commit);
  bool InRun() const;
  // The first failure of the open run; empty when it has none.
  std::string RunFailure() const;
  // Marks the open run failed (a step refused before it reached the server); the first
  // failure's text is kept for the errors of the later statements. Nothing outside a run.
  void FailRun(std::string_view why);

  // A watch keeps the first failures of statements and commits on the connection (a few
  // of them) until it ends, whatever the transactions in between: for a caller whose
  // steps answer only a result code and must still tell why the database refused.
  // Watches nest; the outermost one starts empty.
  void WatchFailures();
  // The failures kept since the outermost watch began, oldest first.
  std::vector<Failure> WatchedFailures() const;
  void EndWatch();

  // Drops the statements prepared on the connection (Query::SetPrepared): they are made
  // again on their next use. For a change of what the statement texts mean to the
  // server, such as another schema.
  void ForgetPrepared();

  // Statements sent on the connection so far (queries, commands, COPYs): a holder of a
  // result can tell that nothing ran in between, so nothing was written meanwhile.
  uint64_t StatementsSent() const { return statementsSent_.load(std::memory_order_relaxed); }

 protected:
  Connection() = default;

  // Backend operations; the caller holds mutex_.
  virtual void DoOpen() = 0;
  virtual void DoClose() = 0;
  virtual bool DoConnected() const = 0;
  virtual void DoBegin() = 0;
  virtual void DoCommit() = 0;
  virtual void DoRollback() = 0;
  virtual bool DoInTransaction() const = 0;
  virtual int64_t DoExecute(const ParsedSql& sql, const std::vector<ParamValue>& params) = 0;
  virtual std::unique_ptr<Dataset> DoQuery(const ParsedSql& sql, const std::vector<ParamValue>& params) = 0;
  virtual void DoForgetPrepared() {}

  // Reconnects when closed; backends may refuse (a transaction lost with its connection).
  virtual void EnsureOpen();

  // The connection's mutex, refused (Error) to the thread that holds a COPY open on the
  // connection: the COPY keeps the mutex, so that thread would wait for itself.
  std::unique_lock<std::mutex> Lock() const;

  mutable std::mutex mutex_;
  std::atomic<uint64_t> statementsSent_{0};
  // The thread that holds a COPY open (and mutex_ with it); none otherwise.
  std::atomic<std::thread::id> copyThread_{};

 private:
  friend class Query;
  friend class PgCopy;
  int64_t RunExecute(const ParsedSql& sql, const std::vector<ParamValue>& params);
  int64_t RunTryExecute(const ParsedSql& sql, const std::vector<ParamValue>& params);
  int64_t RunExecuteAutocommit(const ParsedSql& sql, const std::vector<ParamValue>& params);
  std::unique_ptr<Dataset> RunQuery(const ParsedSql& sql, const std::vector<ParamValue>& params);
  // Inside a failed run: throws the error every later statement of the run answers.
  void RefuseAfterRunFailure() const;
  void FailRunLocked(std::string_view why);

  void NoteFailure(const std::exception& e);

  int runDepth_ = 0;
  bool runFailed_ = false;
  std::string runFailure_;  // the first failure of the run
  int watchDepth_ = 0;
  std::vector<Failure> watched_;
};

// A statement on a connection: its SQL text with ":name" parameters, the parameter
// values and, once opened, its dataset. Several queries may share one connection; one
// query (and its dataset) is used by one thread at a time.
class Query {
 public:
  explicit Query(std::shared_ptr<Connection> connection);
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  const std::shared_ptr<Connection>& GetConnection() const { return connection_; }

  // Closes an open dataset, parses the parameters and sets all of them to NULL.
  void SetSQL(std::string_view sql);
  const std::string& SQL() const { return parsed_.text; }
  // In single-statement mode a text holding a second statement is refused by the backend
  // (Error) before anything of it runs; the mode holds for every later SetSQL. PostgreSQL
  // and SQLite enforce it.
  void SetSingleStatement(bool on);
  bool SingleStatement() const { return parsed_.singleStatement; }
  // For a fixed statement run again and again with other values: the connection prepares
  // it once (by its text and parameter types) and runs it from there while the
  // connection lasts, so the server does not plan it on every call. PostgreSQL only, and
  // only outside a transaction: a plan that another session's DDL has made stale is
  // prepared again and the statement run once more, which a transaction could not
  // survive. A read that finds its connection ended by the server, outside a transaction,
  // runs again on a new connection. The text must be one statement. Holds for the current statement; SetSQL ends it.
  void SetPrepared(bool on);
  bool Prepared() const { return parsed_.prepared; }

  int ParamCount() const { return static_cast<int>(params_.size()); }
  const std::string& ParamName(int index) const;  // throws Error when out of range
  int ParamIndex(std::string_view name) const { return parsed_.IndexOf(name); }

  // By name (ASCII case-insensitive; a name not in the text throws Error) or by
  // position (the parameter's first appearance, from 0; out of range throws Error).
  // A parameter never set is sent as NULL.
  void SetNull(std::string_view name);
  void SetNull(int index);
  void SetString(std::string_view name, std::string_view utf8);
  void SetString(int index, std::string_view utf8);
  void SetWString(std::string_view name, std::u16string_view text);
  void SetWString(int index, std::u16string_view text);
  void SetInt32(std::string_view name, int32_t value);
  void SetInt32(int index, int32_t value);
  void SetDouble(std::string_view name, double value);
  void SetDouble(int index, double value);
  void SetBool(std::string_view name, bool value);
  void SetBool(int index, bool value);
  void SetDateTime(std::string_view name, double oleDate);
  void SetDateTime(int index, double oleDate);
  // The 36-character upper-case text; typedAsUuid makes PostgreSQL receive a uuid.
  void SetGuid(std::string_view name, const GUID& value, bool typedAsUuid = false);
  void SetGuid(int index, const GUID& value, bool typedAsUuid = false);
  const ParamValue& Param(int index) const;

  // Runs a statement without a result; answers the rows affected (0 when the driver
  // does not say).
  int64_t Execute();
  // Runs a statement without a result under a savepoint of the open transaction (one is
  // started when none is open), for a statement that may fail and be tried again (a lock
  // taken with a short wait): when it fails, the transaction is rolled back to where it
  // stood before the statement and goes on, an open run is not failed, the failure is not
  // watched, and the error is thrown. Only when the rollback to the savepoint fails too
  // (the connection is gone) does it fail as Execute does.
  int64_t TryExecute();
  // Runs a statement in autocommit, for the statements PostgreSQL refuses inside a
  // transaction (CREATE DATABASE); throws Error while a transaction or run is open.
  int64_t ExecuteAutocommit();
  // Runs the statement and buffers every row. Does nothing when already open.
  void Open();
  void Close();  // drops the dataset
  bool Active() const { return dataset_ != nullptr; }
  Dataset& Data();  // the open dataset; throws Error when the query is not open

 private:
  ParamValue& Slot(std::string_view name);
  ParamValue& Slot(int index);

  std::shared_ptr<Connection> connection_;
  ParsedSql parsed_;
  std::vector<ParamValue> params_;
  std::unique_ptr<Dataset> dataset_;
};

}  // namespace lode::db
