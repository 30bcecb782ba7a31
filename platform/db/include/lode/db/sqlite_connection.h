// SQLite connection over sqlite3 (import staging uses SQLite's private temporary database, "").
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lode/db/db.h"

typedef struct sqlite3 sqlite3;
typedef struct sqlite3_stmt sqlite3_stmt;

namespace lode::db {

class SqliteStatement;

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(std::string path = ":memory:");
  ~SqliteConnection() override;

  Backend Kind() const override { return Backend::Sqlite; }
  const std::string& Path() const { return path_; }

  // One statement prepared once, to run many times with new values or to step through its
  // rows. A text holding a second statement is refused (Error) before anything runs.
  static std::unique_ptr<SqliteStatement> Prepare(const std::shared_ptr<SqliteConnection>& connection,
                                                  std::string_view sql);
  // While another connection holds a lock a statement needs, the statement waits as long as
  // keepWaiting answers true, asked every few milliseconds, instead of at most 5 s; answering
  // false fails the statement ("database is locked"). Null gives the 5 s back.
  void SetBusyWait(std::function<bool()> keepWaiting);

 protected:
  void DoOpen() override;
  void DoClose() override;
  bool DoConnected() const override;
  void DoBegin() override;
  void DoCommit() override;
  void DoRollback() override;
  bool DoInTransaction() const override;
  int64_t DoExecute(const ParsedSql& sql, const std::vector<ParamValue>& params) override;
  std::unique_ptr<Dataset> DoQuery(const ParsedSql& sql, const std::vector<ParamValue>& params) override;

 private:
  [[noreturn]] void Fail(const char* what);
  // Throws Error when text holds more than one statement; nothing of it has run then.
  void RefuseSecondStatement(const std::string& text);

  friend class SqliteStatement;

  // The busy wait of db_: SetBusyWait's, or 5 s.
  void ApplyBusyWait();

  std::string path_;
  sqlite3* db_ = nullptr;
  std::function<bool()> busyWait_;
};

// A prepared statement of a SQLite connection. Parameters (":name" or "?") are bound by
// position from 0 and keep their values until bound again. As a cursor it reads forward
// only, one row at a time; Reset starts it again. Each call holds the connection's mutex.
class SqliteStatement {
 public:
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  const std::shared_ptr<SqliteConnection>& Connection() const { return connection_; }

  int ParamCount() const;
  void BindNull(int index);
  void BindText(int index, std::string_view utf8);
  void BindBlob(int index, std::string_view bytes);
  void BindInt64(int index, int64_t value);
  // Runs the statement to its end (inside the connection's transaction, started when none
  // is open) and makes it ready for the next values; answers the rows changed.
  int64_t Execute();

  // Steps to the next row; false after the last one.
  bool Next();
  void Reset();
  int FieldCount() const { return static_cast<int>(names_.size()); }
  const std::string& FieldName(int index) const { return names_.at(static_cast<size_t>(index)); }
  // ASCII case-insensitive; -1 when missing.
  int FieldIndex(std::string_view name) const;
  // The current row's value; valid until the next step.
  bool IsNull(int index) const;
  // A text's bytes, or a blob's.
  std::string_view Text(int index) const;
  int64_t Int64(int index) const;

 private:
  friend class SqliteConnection;
  SqliteStatement(std::shared_ptr<SqliteConnection> connection, sqlite3_stmt* stmt);
  void CheckIndex(int index) const;
  [[noreturn]] void Fail() const;

  std::shared_ptr<SqliteConnection> connection_;
  sqlite3_stmt* stmt_;
  std::vector<std::string> names_;
  bool onRow_ = false;
};

}  // namespace lode::db
