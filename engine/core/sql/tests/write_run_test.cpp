// The write run over the PostgreSQL connector against the test cluster: the statements of
// the connector, its clones and the DDL commit together or leave nothing; failures are
// real ones (a lock held by a second connection, a constraint, the server's own errors).
#include "core/sql/write_run.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "lode/db/pg_connection.h"
#include "core/sql/statement_scope.h"
#include "core/sql/tests/test_connector.h"
#include "lode/test/pg.h"

namespace lode::engine {
namespace {

namespace pgtest = lode::test;

using outside::Exec;
using outside::Scalar;

// A whole statement on a clone ended by Commit, as the catalogue helpers write.
HRESULT Write(IQueryBuilder* builder, std::u16string_view sql) {
  StatementScope q = StatementScope::OnClone(builder);
  q->SetSelectFields(sql);
  q->PrepareFields();
  return q.Commit();
}

// The first column of a one-row read on the builder itself (it joins the run).
std::string Read(IQueryBuilder* builder, std::u16string_view sql) {
  builder->Reset();
  builder->SetSelectFields(sql);
  builder->PrepareFields();
  if (builder->Open() != S_OK || builder->RecordCount() != 1) return "<failed>";
  return builder->Fields().Fields(0).AsString();
}

using outside::LockHolder;

class Run : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Exec("CREATE TABLE run_log (step text PRIMARY KEY); CREATE TABLE run_locked (n integer)");
  }
  void SetUp() override {
    Exec("DELETE FROM run_log");
    pg_ = ConnectTestConnector();
  }

  static std::string Logged() {
    return Scalar("SELECT coalesce(string_agg(step, ',' ORDER BY step), '') FROM run_log");
  }
  static bool TableThere(const std::string& name) {
    return Scalar("SELECT to_regclass('public." + name + "') IS NOT NULL") == "t";
  }
  std::string SessionState() {
    const std::string pid = Read(pg_.get(), u"SELECT pg_backend_pid()");
    return Scalar("SELECT state FROM pg_stat_activity WHERE pid = " + pid);
  }
  std::string LastError() { return Utf8(pg_->GetLastError()); }

  ComPtr<TPostgreSQL> pg_;
};

TEST_F(Run, TheConnectorItsClonesAndTheDdlCommitTogether) {
  {
    WriteRun run(pg_.get());
    ASSERT_EQ(Write(pg_.get(), u"INSERT INTO run_log VALUES ('a')"), S_OK);
    ASSERT_EQ(pg_->DB_CreateTable(u"GEO_11_30001"), S_OK) << LastError();  // ends in TableExists, which Closes
    ASSERT_EQ(pg_->DB_AlterTable(gtdInteger, u"GEO_11_30001", u"C_N", u""), S_OK) << LastError();
    int32_t id = 0;
    ASSERT_EQ(pg_->DB_DataInsert(u"GEO_11_30001", u"C_N", u"7", &id), S_OK) << LastError();
    EXPECT_EQ(id, 1);
    pg_->Reset();
    pg_->SetSelectFields(u"INSERT INTO run_log VALUES ('b')");
    pg_->PrepareFields();
    ASSERT_EQ(pg_->_ExecSQL(), S_OK);
    ASSERT_EQ(pg_->_Commit(), S_OK);

    const std::string pid = Read(pg_.get(), u"SELECT pg_backend_pid()");
    pg_->Close();  // the owner's Close keeps the connection while the run is open
    EXPECT_EQ(Read(pg_.get(), u"SELECT pg_backend_pid()"), pid);
    EXPECT_EQ(Read(pg_.get(), u"SELECT count(*) FROM run_log"), "2");  // seen inside
    EXPECT_EQ(Logged(), "");  // and nothing outside before the end
    EXPECT_FALSE(TableThere("geo_11_30001"));
    EXPECT_EQ(run.Finish(S_OK), S_OK) << LastError();
  }
  EXPECT_EQ(Logged(), "a,b");
  EXPECT_EQ(Scalar("SELECT c_n FROM geo_11_30001 WHERE id = 1"), "7");
  EXPECT_EQ(SessionState(), "idle");
  pg_->DB_DropTable(u"GEO_11_30001");
}

TEST_F(Run, AFailedStatementLeavesNothingAndFailsEveryLaterOne) {
  const struct {
    const char* name;
    std::function<HRESULT()> fail;
    HRESULT code;
    const char* error;
  } cases[] = {
      {"a lock wait that times out",
       [&] {
         LockHolder holder("run_locked", "ACCESS EXCLUSIVE");
         return pg_->DB_AlterTable(gtdInteger, u"run_locked", u"C_LATE", u"");
       },
       E_EXCEPT, "lock timeout"},
      {"a constraint violation", [&] { return Write(pg_.get(), u"INSERT INTO run_log VALUES ('a')"); }, E_EXCEPT,
       "duplicate key"},
      {"a read that fails", [&] { return pg_->ColumnExists(u"geo_no_such_table", u"C"); }, S_FALSE,
       "geo_no_such_table"},
      {"a refused name", [&] { return pg_->DB_DropColumn(u"GEO_11_30002", u"C; DROP TABLE run_log"); }, S_FALSE,
       "Invalid name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      WriteRun run(pg_.get());
      ASSERT_EQ(Write(pg_.get(), u"INSERT INTO run_log VALUES ('a')"), S_OK);
      ASSERT_EQ(pg_->DB_CreateTable(u"GEO_11_30002"), S_OK) << LastError();
      EXPECT_EQ(run.Failure(), "");
      EXPECT_EQ(c.fail(), c.code);
      EXPECT_NE(run.Failure().find(c.error), std::string::npos) << run.Failure();

      // Each later statement fails, naming the first failure.
      EXPECT_EQ(Write(pg_.get(), u"INSERT INTO run_log VALUES ('z')"), E_EXCEPT);
      EXPECT_EQ(pg_->DB_AlterTable(gtdInteger, u"GEO_11_30002", u"C_LATER", u""), E_EXCEPT);
      EXPECT_EQ(Read(pg_.get(), u"SELECT 1"), "<failed>");
      const std::string later = LastError();
      EXPECT_NE(later.find("the run has failed"), std::string::npos) << later;
      EXPECT_NE(later.find(c.error), std::string::npos) << later;

      // The caller that overlooked the failure still hears of it.
      EXPECT_EQ(run.Finish(S_OK), E_EXCEPT);
      EXPECT_NE(LastError().find("The write run failed and is rolled back"), std::string::npos);
      EXPECT_EQ(run.Failure(), "");  // the run is over
    }
    EXPECT_EQ(Logged(), "");
    EXPECT_FALSE(TableThere("geo_11_30002"));
    EXPECT_EQ(Scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = 'run_locked'"), "1");
    EXPECT_EQ(SessionState(), "idle");
  }
  // The connector goes on outside a run.
  EXPECT_EQ(Write(pg_.get(), u"INSERT INTO run_log VALUES ('after')"), S_OK);
  EXPECT_EQ(Logged(), "after");
}

TEST_F(Run, AnInnerRunJoinsTheOuterOne) {
  for (HRESULT inner : {S_OK, S_FALSE}) {
    SCOPED_TRACE(inner == S_OK ? "inner run succeeds" : "inner run fails");
    {
      WriteRun outer(pg_.get());
      ASSERT_EQ(Write(pg_.get(), u"INSERT INTO run_log VALUES ('a')"), S_OK);
      {
        StatementScope q = StatementScope::OnClone(pg_.get());  // as a nested engine call works
        WriteRun run(q.get());
        ASSERT_EQ(Write(q.get(), u"INSERT INTO run_log VALUES ('b')"), S_OK);
        EXPECT_EQ(run.Finish(inner), inner);
        EXPECT_EQ(run.Finish(S_OK), S_OK);  // a second Finish changes nothing
      }
      EXPECT_EQ(Logged(), "");  // the inner end committed nothing
      EXPECT_EQ(outer.Finish(S_OK), inner == S_OK ? S_OK : E_EXCEPT);
    }
    EXPECT_EQ(Logged(), inner == S_OK ? "a,b" : "");
    Exec("DELETE FROM run_log");
  }
}

TEST_F(Run, LeavingWithoutFinishRollsBack) {
  const struct {
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      {"an early return", [] {}},
      {"an exception", [&] { pg_->ParamByNameW("MISSING", u"x"); }},  // a mistake in engine code throws
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      WriteRun run(pg_.get());
      ASSERT_EQ(Write(pg_.get(), u"INSERT INTO run_log VALUES ('a')"), S_OK);
      ASSERT_EQ(pg_->DB_CreateTable(u"GEO_11_30003"), S_OK) << LastError();
      c.leave();
    } catch (const lode::db::Error&) {}
    EXPECT_EQ(Logged(), "");
    EXPECT_FALSE(TableThere("geo_11_30003"));
    EXPECT_EQ(SessionState(), "idle");
  }
}

TEST_F(Run, ARunNeedsAConnectedEngineConnector) {
  auto unconnected = MakeObject<TPostgreSQL>();
  EXPECT_THROW(WriteRun{unconnected.get()}, lode::db::Error);
  EXPECT_THROW(WriteRun{nullptr}, lode::db::Error);
}

TEST_F(Run, TheLockWaitEndsWithItsDdlStep) {
  // A session default other than the server's: the step must give back this one.
  ::setenv("PGOPTIONS", "-c lock_timeout=7000", 1);
  pg_ = ConnectTestConnector();
  ::unsetenv("PGOPTIONS");
  const std::string pid = Read(pg_.get(), u"SELECT pg_backend_pid()");

  WriteRun run(pg_.get());
  ASSERT_EQ(pg_->DB_CreateTable(u"GEO_11_30004"), S_OK) << LastError();
  EXPECT_EQ(Read(pg_.get(), u"SHOW lock_timeout"), "7s");

  // A catalogue write later in the run waits for a competing lock instead of giving up
  // after the step's 5 ms: the other session lets go once it sees the run waiting.
  LockHolder holder("run_log", "SHARE");
  std::atomic<bool> sawWait{false};
  std::thread releaser([&] {
    for (int i = 0; i < 200 && !sawWait; ++i) {
      sawWait = Scalar("SELECT wait_event_type FROM pg_stat_activity WHERE pid = " + pid) == "Lock";
      if (!sawWait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    holder.Release();
  });
  const HRESULT written = Write(pg_.get(), u"INSERT INTO run_log VALUES ('after the step')");
  releaser.join();
  EXPECT_EQ(written, S_OK) << LastError();
  EXPECT_TRUE(sawWait);
  EXPECT_EQ(run.Finish(written), S_OK) << LastError();
  EXPECT_EQ(Logged(), "after the step");
  EXPECT_TRUE(TableThere("geo_11_30004"));
  pg_->DB_DropTable(u"GEO_11_30004");
}

}  // namespace
}  // namespace lode::engine
