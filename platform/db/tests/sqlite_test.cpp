// SQLite through the layer: the in-memory staging database and a file database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "lode/db/sqlite_connection.h"

namespace lode::db {
namespace {

// Each test gets a connection of its own made without a path, so nothing is left over from an
// earlier test.
class SqliteTest : public testing::Test {
 protected:
  std::shared_ptr<SqliteConnection> conn = std::make_shared<SqliteConnection>();

  // One statement run through a throwaway Query; the count Execute returns is ignored.
  void Run(const char* sql) {
    Query q(conn);
    q.SetSQL(sql);
    q.Execute();
  }
};

TEST_F(SqliteTest, TypedParametersAndKindsOfDeclaredColumns) {
  Run("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BOOLEAN, d DATETIME, g VARCHAR(36), n NUMERIC)");
  Query ins(conn);
  ins.SetSQL("INSERT INTO t VALUES (:i, :r, :s, :b, :d, :g, :n)");
  ins.SetInt32("i", -5);
  ins.SetDouble("r", 0.1 + 0.2);
  // The parameter is named "S" here while the SQL says ":s": the match ignores ASCII case. The
  // quotes and non-ASCII letters come back unchanged in the check below.
  ins.SetWString("S", u"Привет, 'мир'");
  ins.SetBool("b", true);
  // An OLE date: 45000.75 is 2023-03-15 18:00, as values_test.cpp checks.
  ins.SetDateTime("d", 45000.75);
  ins.SetGuid("g", MakeGuid("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9"));
  // :n never set: NULL
  EXPECT_EQ(ins.Execute(), 1);

  Query q(conn);
  q.SetSQL("SELECT t.*, 1 + 1 AS expr, 'x' AS lit FROM t");
  q.Open();
  Dataset& d = q.Data();
  ASSERT_EQ(d.RecordCount(), 1);
  // The kind expected for each of the nine columns in order. VARCHAR(36) holding a GUID still
  // reads as String, and NUMERIC reads as Float. The two expression columns have no declared type,
  // yet 1 + 1 reads as Integer and 'x' as String.
  const FieldKind kinds[] = {FieldKind::Integer, FieldKind::Float,    FieldKind::String,
                             FieldKind::Boolean, FieldKind::DateTime, FieldKind::String,
                             FieldKind::Float,   FieldKind::Integer,  FieldKind::String};
  ASSERT_EQ(d.FieldCount(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(d.Fields(i).Kind(), kinds[i]) << d.Fields(i).Name();
  EXPECT_EQ(d.FieldByName("I").AsInteger(), -5);
  // Exact equality: the REAL column gives back the very double that was bound.
  EXPECT_EQ(d.FieldByName("r").AsFloat(), 0.1 + 0.2);
  EXPECT_EQ(d.FieldByName("s").AsWString(), u"Привет, 'мир'");
  EXPECT_TRUE(d.FieldByName("b").AsBoolean());
  EXPECT_DOUBLE_EQ(d.FieldByName("d").AsDateTime(), 45000.75);
  EXPECT_EQ(d.FieldByName("g").AsGuidText(), "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");
  EXPECT_TRUE(d.FieldByName("n").IsNull());
  EXPECT_EQ(d.FieldByName("expr").AsInteger(), 2);
}

TEST_F(SqliteTest, StagingTransactionIsNeverCommittedButReadable) {
  conn->StartTransaction();
  // Two statements in one Run both execute. The text 'NULL' is stored as a string and only the
  // bare NULL is a null.
  Run("CREATE TABLE tblMEMORY (a TEXT, b TEXT); INSERT INTO tblMEMORY VALUES ('1', 'NULL'), ('2', NULL)");
  EXPECT_TRUE(conn->InTransaction());
  Query q(conn);
  q.SetSQL("SELECT * FROM tblMEMORY ORDER BY a");
  q.Open();
  EXPECT_EQ(q.Data().RecordCount(), 2);
  EXPECT_EQ(q.Data().FieldByName("b").AsString(), "NULL");
  q.Data().Next();
  EXPECT_TRUE(q.Data().FieldByName("b").IsNull());
  EXPECT_TRUE(conn->InTransaction());
  // After the rollback the table is gone, so a fresh Open must fail. The query is closed first so
  // that Open runs the SQL again.
  conn->Rollback();
  q.Close();
  EXPECT_THROW(q.Open(), Error);  // the table went with the transaction
}

TEST_F(SqliteTest, ErrorsCarrySqliteText) {
  Query q(conn);
  q.SetSQL("SELEC 1");
  try {
    q.Open();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos) << e.what();
  }
  // A failed Open leaves the query inactive.
  EXPECT_FALSE(q.Active());
}

TEST(SqliteFile, ReconnectsAfterCloseWithTheStoredPath) {
  // The process id keeps parallel runs from sharing a file. The remove clears a file left by an
  // earlier run.
  auto path = std::filesystem::temp_directory_path() / ("lode_db_sqlite_" + std::to_string(getpid()) + ".db");
  std::filesystem::remove(path);
  auto conn = std::make_shared<SqliteConnection>(path.string());
  Query q(conn);
  q.SetSQL("CREATE TABLE k (v INTEGER); INSERT INTO k VALUES (7)");
  q.Execute();
  // The table and its row are committed before Close, so the reopened connection has them to read.
  conn->Commit();
  conn->Close();
  EXPECT_FALSE(conn->Connected());
  q.SetSQL("SELECT v FROM k");
  // Open reconnects on its own with the path given to the constructor.
  q.Open();
  EXPECT_TRUE(conn->Connected());
  EXPECT_EQ(q.Data().FieldByName("v").AsInteger(), 7);
  q.Close();
  conn->Close();
  std::filesystem::remove(path);
}

// A reader of another connection keeps a writer's COMMIT waiting; the writer's busy wait is
// asked while it waits and decides how long: here until the reader is gone, or not at all.
TEST(SqliteFile, TheBusyWaitDecidesHowLongALockIsWaitedFor) {
  auto path = std::filesystem::temp_directory_path() / ("lode_db_sqlite_busy_" + std::to_string(getpid()) + ".db");
  std::filesystem::remove(path);
  auto reader = std::make_shared<SqliteConnection>(path.string());
  auto writer = std::make_shared<SqliteConnection>(path.string());
  const auto run = [](const std::shared_ptr<SqliteConnection>& c, const char* sql) {
    Query q(c);
    q.SetSQL(sql);
    q.Execute();
  };
  run(writer, "CREATE TABLE k (v INTEGER)");
  writer->Commit();
  for (const bool waitForTheReader : {true, false}) {
    SCOPED_TRACE(waitForTheReader ? "waits until the reader has gone" : "gives up at once");
    // The reader's open transaction with a running SELECT holds a lock on the file that keeps the
    // writer's commit from finishing.
    reader->StartTransaction();
    Query read(reader);
    read.SetSQL("SELECT count(*) FROM k");
    read.Open();
    int asked = 0;
    // The callback is asked each time the lock is found held: true keeps waiting, false gives up.
    // asked counts the asks.
    writer->SetBusyWait([&] {
      ++asked;
      if (!waitForTheReader) return false;
      // Rolling back on the third ask frees the lock, so a later retry succeeds and asked ends at
      // 3 or more.
      if (asked == 3) reader->Rollback();  // the third ask finds the lock still held
      return true;
    });
    // The insert does not wait and does not throw; only the writer's Commit needs the lock.
    run(writer, "INSERT INTO k VALUES (1)");
    if (waitForTheReader) {
      EXPECT_NO_THROW(writer->Commit());
      EXPECT_GE(asked, 3);
    } else {
      EXPECT_THROW(writer->Commit(), Error);
      // Giving up on the first ask means exactly one ask. Both rollbacks clear the way for the
      // next round and for the count below.
      EXPECT_EQ(asked, 1);
      writer->Rollback();
      reader->Rollback();
    }
  }
  writer->SetBusyWait(nullptr);
  Query count(writer);
  count.SetSQL("SELECT count(*) AS n FROM k");
  count.Open();
  // One row: the first round committed its insert, and the second round's insert was rolled back.
  EXPECT_EQ(count.Data().FieldByName("n").AsInteger(), 1);
  count.Close();
  reader->Close();
  writer->Close();
  std::filesystem::remove(path);
}

TEST_F(SqliteTest, SingleStatementModeRefusesASecondStatement) {
  Run("CREATE TABLE t (v INTEGER)");
  // This leaves 1 and 2 in the table, which the sum below relies on.
  Run("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");  // without the mode both run
  Query q(conn);
  q.SetSingleStatement(true);
  for (const char* sql : {"INSERT INTO t VALUES (3); INSERT INTO t VALUES (4)", "SELECT 1; SELECT 2",
                          "UPDATE t SET v = 0; -- x\n DELETE FROM t"}) {
    q.SetSQL(sql);
    EXPECT_THROW(q.Execute(), Error) << sql;
  }
  // The sum is 3, that is 1 + 2, so none of the refused texts ran even its first statement: 3 and
  // 4 were never inserted and the UPDATE never set v to 0.
  q.SetSQL("SELECT sum(v) AS s FROM t -- a comment after the statement is not a statement");
  q.Open();
  EXPECT_EQ(q.Data().FieldByName("s").AsInteger(), 3);
}

TEST_F(SqliteTest, APreparedStatementRunsManyTimesAndReadsForward) {
  Run("CREATE TABLE t (a TEXT, b TEXT)");
  // The named ":a" and the bare "?" both count as parameters, bound below by zero-based position.
  auto insert = SqliteConnection::Prepare(conn, "INSERT INTO t (a, b) VALUES (:a, ?)");
  ASSERT_EQ(insert->ParamCount(), 2);
  for (int i = 0; i < 3; ++i) {
    // The quote and the SQL in the bound text are stored as plain data, as the rows read back
    // show.
    insert->BindText(0, "r" + std::to_string(i));
    if (i == 1)
      insert->BindNull(1);
    else
      insert->BindText(1, "x'; DROP TABLE t; --");
    EXPECT_EQ(insert->Execute(), 1);
  }
  // Only indexes 0 and 1 exist, so index 2 throws.
  EXPECT_THROW(insert->BindText(2, "no such parameter"), Error);

  auto rows = SqliteConnection::Prepare(conn, "SELECT * FROM t ORDER BY a");
  EXPECT_EQ(rows->FieldCount(), 2);
  // Column names also match in either letter case; an unknown name gives -1.
  EXPECT_EQ(rows->FieldIndex("B"), 1);
  EXPECT_EQ(rows->FieldIndex("c"), -1);
  // Reset rewinds the statement, so the second pass reads the same three rows again.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> seen;
    while (rows->Next())
      seen.push_back(std::string(rows->Text(0)) + "|" + (rows->IsNull(1) ? "<null>" : std::string(rows->Text(1))));
    EXPECT_EQ(seen, (std::vector<std::string>{"r0|x'; DROP TABLE t; --", "r1|<null>", "r2|x'; DROP TABLE t; --"}));
    // Once Next has returned false there is no current row, and IsNull(0) reports true.
    EXPECT_TRUE(rows->IsNull(0));  // past the last row
    rows->Reset();
  }
}

TEST_F(SqliteTest, APreparedStatementRefusesASecondStatementAndReportsFailures) {
  Run("CREATE TABLE t (a TEXT UNIQUE)");
  EXPECT_THROW(SqliteConnection::Prepare(conn, "INSERT INTO t VALUES ('1'); DROP TABLE t"), Error);
  // A text of blanks only holds no statement and is refused like two statements.
  EXPECT_THROW(SqliteConnection::Prepare(conn, "  "), Error);
  auto insert = SqliteConnection::Prepare(conn, "INSERT INTO t VALUES (?)");
  insert->BindText(0, "1");
  insert->Execute();
  try {
    insert->Execute();
    FAIL() << "no error";
  } catch (const Error& e) {
    // The message carries SQLite's own text about the violated constraint.
    EXPECT_NE(std::string(e.what()).find("UNIQUE"), std::string::npos) << e.what();
  }
  insert->BindText(0, "2");
  // The failed execution leaves the statement ready to be bound and run again.
  EXPECT_EQ(insert->Execute(), 1);  // usable again after a failure
  Query q(conn);
  q.SetSQL("SELECT count(*) FROM t");
  q.Open();
  EXPECT_EQ(q.Data().Fields(0).AsInteger(), 2);
}

}  // namespace
}  // namespace lode::db
