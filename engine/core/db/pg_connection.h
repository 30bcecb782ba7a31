// PostgreSQL connection over libpq. Sessions always speak UTF-8.
#pragma once

#include <string>

#include "core/db/db.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace lode::db {

struct PgConnectParams {
  std::string host;  // empty: the default Unix socket; a path starting with '/' names a socket folder
  int port = 5432;
  std::string dbname;
  std::string user;
  std::string password;
  int connectTimeoutSeconds = 10;  // an unreachable server fails within this time
  std::string applicationName = "lodebase";
};

class PgConnection final : public Connection {
 public:
  explicit PgConnection(PgConnectParams params);
  ~PgConnection() override;

  Backend Kind() const override { return Backend::PostgreSQL; }
  const PgConnectParams& Params() const { return params_; }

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
  void EnsureOpen() override;

 private:
  PGresult* Run(const ParsedSql& sql, const std::vector<ParamValue>& params);
  void RunSimple(const char* command);
  void AfterStatement();
  [[noreturn]] void Fail(PGresult* result);

  PgConnectParams params_;
  PGconn* conn_ = nullptr;
  bool inTransaction_ = false;
  bool transactionLost_ = false;  // the connection broke inside a transaction
};

}  // namespace lode::db
