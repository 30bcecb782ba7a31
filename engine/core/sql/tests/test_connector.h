// The engine's PostgreSQL connector on a database of the test cluster, logged in as the
// test login, for the tests of the engine code that runs SQL.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/base/text.h"
#include "core/db/pg_connection.h"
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

// A second session holding a lock on a table in its open transaction until released.
class LockHolder {
 public:
  LockHolder(const std::string& table, const std::string& mode) {
    const auto& s = lode::test::Server();
    conn_ = std::make_shared<lode::db::PgConnection>(
        lode::db::PgConnectParams{s.host, s.port, lode::test::FreshDatabase(), s.user, s.password});
    lode::db::Query lock(conn_);
    lock.SetSQL("LOCK TABLE " + table + " IN " + mode + " MODE");
    lock.Execute();  // a write: the transaction stays open with the lock
  }
  ~LockHolder() { Release(); }
  void Release() { conn_->Rollback(); }

 private:
  std::shared_ptr<lode::db::PgConnection> conn_;
};

}  // namespace outside

}  // namespace lode::engine
