// The engine's PostgreSQL connector on a database of the test cluster, logged in as the
// test login, for the tests of the engine code that runs SQL.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "core/base/text.h"
#include "lode/db/pg_connection.h"
#include "core/sql/postgresql.h"
#include "lode/test/pg.h"

namespace lode::engine {

inline ComPtr<TPostgreSQL> ConnectTestConnector(const std::string& db = lode::test::FreshDatabase()) {
  const auto& s = lode::test::Server();
  auto pg = MakeObject<TPostgreSQL>();
  std::u16string msg;
  const HRESULT r =
      pg->ConnectDB(Utf16(s.user), Utf16(s.password), Utf16(s.host + ":" + std::to_string(s.port)), Utf16(db), msg);
  EXPECT_EQ(r, S_OK) << Utf8(msg);
  return pg;
}

// The test database seen from a separate connection: the first value of a query ("<null>"
// for none), and statements run and committed there.
namespace outside {

inline std::string Scalar(const std::string& sql) {
  const auto rows = lode::test::Query(lode::test::ConnInfo(lode::test::FreshDatabase()), sql);
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return "<null>";
  return *rows[0][0];
}

inline void Exec(const std::string& sql) { lode::test::Exec(lode::test::ConnInfo(lode::test::FreshDatabase()), sql); }

// A second session holding a lock on a table, or on some of its rows, in its open
// transaction until released.
class LockHolder {
 public:
  LockHolder(const std::string& table, const std::string& mode)
      : LockHolder(Statement{"LOCK TABLE " + table + " IN " + mode + " MODE"}) {}
  // The rows the condition selects, held as an UPDATE of them holds them.
  static LockHolder Rows(const std::string& table, const std::string& where) {
    return LockHolder(Statement{"SELECT 1 FROM " + table + " WHERE " + where + " FOR UPDATE"});
  }
  ~LockHolder() { Release(); }
  void Release() { conn_->Rollback(); }

 private:
  struct Statement {
    std::string sql;
  };
  explicit LockHolder(const Statement& statement) {
    const auto& s = lode::test::Server();
    conn_ = std::make_shared<lode::db::PgConnection>(
        lode::db::PgConnectParams{s.host, s.port, lode::test::FreshDatabase(), s.user, s.password});
    lode::db::Query lock(conn_);
    lock.SetSQL(statement.sql);
    lock.Execute();  // run as a write: the transaction stays open with the lock
  }

  std::shared_ptr<lode::db::PgConnection> conn_;
};

// While it lives, the sessions opened end their lock waits after 300 ms (the server's
// lock_timeout, as a site may set it), so a statement that meets a second session's lock
// fails instead of waiting for it. A reconnection within its life gets the same setting.
class BoundedLockWaits {
 public:
  BoundedLockWaits() { ::setenv("PGOPTIONS", "-c lock_timeout=300", 1); }
  ~BoundedLockWaits() { ::unsetenv("PGOPTIONS"); }
  BoundedLockWaits(const BoundedLockWaits&) = delete;
  BoundedLockWaits& operator=(const BoundedLockWaits&) = delete;
};

}  // namespace outside

}  // namespace lode::engine
