// The statement scope over the PostgreSQL connector: the builder it leaves behind on every
// way out, the clone it makes and releases, and its writes.
#include "core/sql/statement_scope.h"

#include <gtest/gtest.h>

#include "core/sql/tests/test_connector.h"
#include "lode/test/pg.h"

namespace lode::engine {
namespace {

namespace pgtest = lode::test;

std::string Scalar(const std::string& sql) {
  return *pgtest::Query(pgtest::ConnInfo(pgtest::FreshDatabase()), sql).at(0).at(0);
}

class Scope : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pgtest::Exec(pgtest::ConnInfo(pgtest::FreshDatabase()),
                 "CREATE TABLE t_scope (id integer, name text); INSERT INTO t_scope VALUES (1, 'one'), (2, 'two')");
  }
  void SetUp() override { pg_ = ConnectTestConnector(); }

  // Selects every row of t_scope on q; with fail, then binds a parameter the statement does
  // not have, which throws as a mistake in engine code would.
  static void SelectRows(StatementScope& q, bool fail) {
    q->SetTable(u"t_scope");
    q->PrepareSelect();
    ASSERT_EQ(q->Open(), S_OK);
    ASSERT_EQ(q->RecordCount(), 2);
    if (fail) q->ParamByNameW("MISSING", u"x");
  }

  ComPtr<TPostgreSQL> pg_;
};

TEST_F(Scope, TheCallersBuilderIsResetAtTheStartAndClosedAtEveryExit) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "left by an exception" : "left normally");
    pg_->SetTable(u"PREPARED_BEFORE");
    try {
      StatementScope q(pg_.get());
      EXPECT_EQ(q->GetTable(), u"");
      SelectRows(q, fail);
      EXPECT_FALSE(fail) << "no exception";
    } catch (const lode::db::Error&) {
      EXPECT_TRUE(fail);
    }
    EXPECT_EQ(pg_->RecordCount(), 0);  // the result is closed
    EXPECT_TRUE(pg_->Eof());
    EXPECT_EQ(pg_->GetTable(), u"t_scope");  // the statement stays, as the catalogue checks leave it
    ASSERT_EQ(pg_->Open(), S_OK);  // the closed connection opens again for the next statement
    EXPECT_EQ(pg_->RecordCount(), 2);
    pg_->Close();
  }
}

TEST_F(Scope, ACloneLeavesTheCallersStatementAndGoesWithTheScope) {
  pg_->SetTable(u"t_scope");
  pg_->SetWhereA("ID=:ID");
  pg_->PrepareSelect();
  pg_->ParamByNameInt("ID", 2);
  const int64_t objects = ComObject::LiveCount();
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "left by an exception" : "left normally");
    try {
      StatementScope q = StatementScope::OnClone(pg_.get());
      EXPECT_NE(q.get(), static_cast<IQueryBuilder*>(pg_.get()));
      EXPECT_EQ(q->GetWhereSQL(), u"");
      SelectRows(q, fail);
      EXPECT_FALSE(fail) << "no exception";
    } catch (const lode::db::Error&) {
      EXPECT_TRUE(fail);
    }
    EXPECT_EQ(ComObject::LiveCount(), objects);
  }
  ASSERT_EQ(pg_->Open(), S_OK);
  ASSERT_EQ(pg_->RecordCount(), 1);
  EXPECT_EQ(pg_->FieldByNameA("NAME").AsString(), "two");
}

TEST_F(Scope, NextStartsACleanStatementAndCommitWrites) {
  StatementScope q = StatementScope::OnClone(pg_.get());
  q->SetSelectFields(u"INSERT INTO t_scope VALUES (:ID, :NAME)");
  q->PrepareFields();
  q->ParamByNameInt("ID", 3);
  q->ParamByNameW("NAME", u"three");
  ASSERT_EQ(q.Commit(), S_OK);
  EXPECT_EQ(Scalar("SELECT name FROM t_scope WHERE id = 3"), "three");  // seen from another connection

  q.Next();
  EXPECT_EQ(q->GetSelectFields(), u"*");  // a fresh builder's select list
  q->SetTable(u"t_scope");
  q->SetWhereA("ID=:ID");
  q->PrepareSelect();
  q->ParamByNameInt("ID", 3);
  ASSERT_EQ(q->Open(), S_OK);
  EXPECT_EQ(q->RecordCount(), 1);
  q.Next();
  EXPECT_EQ(q->RecordCount(), 0);
  EXPECT_EQ(q->GetTable(), u"");
}

}  // namespace
}  // namespace lode::engine
