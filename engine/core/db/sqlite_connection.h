// SQLite connection over sqlite3 (import staging uses ":memory:").
#pragma once

#include <string>

#include "core/db/db.h"

typedef struct sqlite3 sqlite3;

namespace lode::db {

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(std::string path = ":memory:");
  ~SqliteConnection() override;

  Backend Kind() const override { return Backend::Sqlite; }
  const std::string& Path() const { return path_; }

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

  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace lode::db
