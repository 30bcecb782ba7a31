// The PostgreSQL connector against the test cluster: reading, writing and transactions,
// the DDL of the data tables, the catalogue queries, and names and values from outside.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/base/text.h"
#include "lode/db/pg_connection.h"
#include "core/sql/object_name.h"
#include "core/sql/pg_text.h"
#include "core/sql/postgresql.h"
#include "core/sql/tests/test_connector.h"
#include "core/sql/write_run.h"
#include "lode/test/pg.h"

namespace lode::engine {
namespace {

namespace pgtest = lode::test;

// Converts the connector's UTF-16 text to UTF-8, so errors and values compare with std::string
// literals and print readably in gtest messages.
std::string Text(const std::u16string& s) { return Utf8(s); }

using outside::Exec;
using outside::Scalar;

// A whole statement through the select list, as the engine runs its own statements.
void Prepare(TPostgreSQL* pg, std::u16string_view sql) {
  // Reset comes first, so each statement starts from a fresh builder and not from the table, where
  // clause or parameters of the last one. The whole statement then goes in as the select list,
  // which PrepareFields turns into the query.
  pg->Reset();
  pg->SetSelectFields(sql);
  pg->PrepareFields();
}

// Splits on CRLF, the separator of the connector's error lines. For example, "a\r\nb" gives {"a",
// "b"}, and "a\r\n" gives {"a", ""}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Each match moves start past the two separator characters, so the next search begins on the
  // next line.
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  // The remainder after the last separator is always added, so the result has one entry more than
  // there are separators, and an empty text gives one empty line.
  lines.push_back(text.substr(start));
  return lines;
}

// --- reading, writing, transactions --------------------------------------------------------

TEST(PgConnector, OpenBuffersEveryRowAndFindsFieldsInAnyCase) {
  // 250 rows with ids 1 to 250, so the loop below can check every row by the sum of its ids.
  Exec("CREATE TABLE t_rows AS SELECT g AS id, 'n' || g AS name FROM generate_series(1, 250) g");
  auto pg = ConnectTestConnector();
  pg->Reset();
  pg->SetTable(u"t_rows");
  // The upper-case "ID" must still order by the lower-case column that PostgreSQL created.
  pg->AddOrderBy(u"ID", kOrderAscending);
  pg->PrepareSelect();
  ASSERT_EQ(pg->Open(), S_OK);
  // The whole result is fetched on Open, so the count is known before any move.
  EXPECT_EQ(pg->RecordCount(), 250);  // before any move
  // Field lookups ignore case: "ID" and "name" find the columns id and name, at positions 0 and 1.
  EXPECT_EQ(pg->FieldIndexA("ID"), 0);
  EXPECT_EQ(pg->FieldIndexW(u"name"), 1);
  EXPECT_EQ(pg->FieldIndexA("missing"), -1);
  EXPECT_EQ(pg->FieldByNameW(u"NAME").AsString(), "n1");
  int64_t sum = 0;
  for (pg->First(); !pg->Eof(); pg->Next()) sum += pg->FieldByNameA("id").AsInteger();
  // 1 + 2 + … + 250 = 250 * 251 / 2 = 31375, which is only reached if First/Next visit every
  // buffered row once.
  EXPECT_EQ(sum, 250 * 251 / 2);
  // A missing name gives -1 from the index lookups but throws from the by-name access.
  EXPECT_THROW(pg->FieldByNameA("missing"), lode::db::Error);
  pg->Close();
  // Close drops the buffered rows, so the count goes to 0 and the cursor reads as at the end.
  EXPECT_EQ(pg->RecordCount(), 0);
  EXPECT_TRUE(pg->Eof());
}

TEST(PgConnector, FailingOpenLeavesThreeLinesAndRollsBack) {
  auto pg = ConnectTestConnector();
  pg->Reset();
  pg->SetTable(u"no_such_table");
  pg->PrepareSelect();
  ASSERT_EQ(pg->Open(), E_EXCEPT);
  // The error holds three CRLF-separated lines: a step code, the server's exception text and the
  // SQL that ran.
  const auto lines = Lines(Text(pg->GetLastError()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "TConnectorBASE.Open: 2");
  // rfind(prefix, 0) == 0 is a starts-with check: only the beginning of the line is fixed, and the
  // server text after it varies.
  EXPECT_EQ(lines[1].rfind("TConnectorBASE.Open. Exception info: ", 0), 0u);
  EXPECT_NE(lines[1].find("no_such_table"), std::string::npos);
  // The trailing spaces are part of the query text as the builder assembles it, and the comparison
  // keeps them.
  EXPECT_EQ(lines[2], "TConnectorBASE.Open. SQL Query: SELECT * FROM public.no_such_table   ");
  // Reading the error clears it, so a second read returns an empty text.
  EXPECT_EQ(Text(pg->GetLastError()), "");
}

TEST(PgConnector, FailingCommitRollsBackTheWholeTransaction) {
  Exec("CREATE TABLE t_commit (n integer)");
  auto pg = ConnectTestConnector();
  Prepare(pg.get(), u"INSERT INTO t_commit VALUES (1)");
  // The first insert succeeds inside the still-open transaction.
  ASSERT_EQ(pg->_ExecSQL(), S_OK);  // inside the transaction, not committed
  Prepare(pg.get(), u"INSERT INTO t_commit VALUES ('not a number')");
  // Commit runs the prepared bad insert and fails. The rollback then takes the earlier,
  // uncommitted insert with it, which the count of 0 below confirms.
  ASSERT_EQ(pg->Commit(), E_EXCEPT);
  const std::string error = Text(pg->GetLastError());
  EXPECT_NE(error.find("invalid input syntax"), std::string::npos) << error;
  // The message must not start with the TConnectorBASE prefix: Commit reports the server's own
  // text.
  EXPECT_NE(error.rfind("TConnectorBASE", 0), 0u) << "the bare message: " << error;
  EXPECT_EQ(Scalar("SELECT count(*) FROM t_commit"), "0");

  // The connector goes on with a new transaction.
  Prepare(pg.get(), u"INSERT INTO t_commit VALUES (2)");
  // After the rollback, a new transaction starts and this single insert commits, so exactly one
  // row is counted.
  EXPECT_EQ(pg->Commit(), S_OK);
  EXPECT_EQ(Scalar("SELECT count(*) FROM t_commit"), "1");
}

// The single-statement commit refuses a text of two statements as a failed statement
// (rolled back, nothing of it run) and then leaves the connector in its usual mode.
TEST(PgConnector, SingleStatementCommitRefusesASecondStatement) {
  Exec("CREATE TABLE t_single (n integer)");
  auto pg = ConnectTestConnector();
  Prepare(pg.get(), u"INSERT INTO t_single VALUES (1); DROP TABLE t_single");
  // The server itself refuses two commands in one text. Because of that, not even the insert
  // before the semicolon runs, and the table survives.
  EXPECT_EQ(pg->CommitSingleStatement(), E_EXCEPT);
  EXPECT_NE(Text(pg->GetLastError()).find("multiple commands"), std::string::npos) << Text(pg->GetLastError());
  EXPECT_EQ(Scalar("SELECT count(*) FROM t_single"), "0");

  Prepare(pg.get(), u"UPDATE t_single SET n = 2");
  // Updates zero rows, since the table is still empty, but shows that one statement passes in
  // single-statement mode.
  EXPECT_EQ(pg->CommitSingleStatement(), S_OK);
  Prepare(pg.get(), u"INSERT INTO t_single VALUES (3); INSERT INTO t_single VALUES (4)");
  // Only 3 and 4 end up in the table, so their sum is 7.
  EXPECT_EQ(pg->Commit(), S_OK);  // the plain commit still takes several statements
  EXPECT_EQ(Scalar("SELECT sum(n) FROM t_single"), "7");
}

TEST(PgConnector, FailingExecSqlKeepsTheTransactionAndReportsItAborted) {
  Exec("CREATE TABLE t_exec (n integer)");
  auto pg = ConnectTestConnector();
  Prepare(pg.get(), u"INSERT INTO t_exec VALUES (1)");
  ASSERT_EQ(pg->_ExecSQL(), S_OK);
  Prepare(pg.get(), u"INSERT INTO t_exec VALUES ('x')");
  // The bad value fails with the _ExecSQL prefix, but unlike Commit nothing is rolled back here.
  ASSERT_EQ(pg->_ExecSQL(), E_EXCEPT);
  EXPECT_EQ(Text(pg->GetLastError()).rfind("TConnectorBASE._ExecSQL: ", 0), 0u);
  // Not rolled back: the server refuses every statement until the transaction ends.
  Prepare(pg.get(), u"INSERT INTO t_exec VALUES (3)");
  // Even a valid insert now fails, because the server's transaction is in the aborted state.
  ASSERT_EQ(pg->_ExecSQL(), E_EXCEPT);
  EXPECT_NE(Text(pg->GetLastError()).find("aborted"), std::string::npos);
  // The commit of the aborted transaction fails too, with its own prefix, and none of the three
  // inserts is kept.
  EXPECT_EQ(pg->_Commit(), E_EXCEPT);
  EXPECT_EQ(Text(pg->GetLastError()).rfind("TConnectorBASE._Commit: ", 0), 0u);
  EXPECT_EQ(Scalar("SELECT count(*) FROM t_exec"), "0");
}

TEST(PgConnector, ParametersByNameAndPosition) {
  auto pg = ConnectTestConnector();
  // The colon inside 'a:b', the :: casts and the colon-free dollar-quoted body must all pass
  // through untouched. Only :p, :q and :P may be read as parameters.
  Prepare(pg.get(),
          u"SELECT 'a:b' AS s, '1245dee9-22fa-4040-bf25-4f52b4bb348f'::uuid AS u, "
          u"$$ NEW.x = NOW()::timestamp $$ AS d, :p AS p, :q AS q, :P::text || 'x' AS again");
  // Binding a name the statement lacks throws rather than being ignored.
  EXPECT_THROW(pg->ParamByNameInt("nope", 1), lode::db::Error);
  // The quote and comment marker go in as a value, not as statement text, and come back unchanged.
  pg->ParamByNameA("p", "v'; --");
  ASSERT_EQ(pg->Open(), S_OK);
  EXPECT_EQ(pg->FieldByNameA("s").AsString(), "a:b");
  // AsGuidText gives the GUID in upper case, while the literal is lower case.
  EXPECT_EQ(pg->FieldByNameA("u").AsGuidText(), "1245DEE9-22FA-4040-BF25-4F52B4BB348F");
  EXPECT_EQ(pg->FieldByNameA("d").AsString(), " NEW.x = NOW()::timestamp ");
  EXPECT_EQ(pg->FieldByNameA("p").AsString(), "v'; --");
  EXPECT_TRUE(pg->FieldByNameA("q").IsNull());  // never bound: NULL
  // :P and :p are one parameter, so the cast and concatenation see the same bound value plus "x".
  EXPECT_EQ(pg->FieldByNameA("again").AsString(), "v'; --x");
}

TEST(PgConnector, TypedParametersRoundTrip) {
  auto pg = ConnectTestConnector();
  Prepare(pg.get(),
          u"SELECT :g::uuid AS g, :i + 1 AS i, :d::float8 * 2 AS d, NOT :b AS b, :t::timestamp AS t, :w AS w");
  pg->ParamByNameGuid("g", lode::MakeGuid("00000000-0000-0000-0000-00000000001A"));
  pg->ParamByNameInt("i", 41);
  pg->ParamByNameDouble("d", 0.1);
  pg->ParamByNameBool("b", false);
  pg->ParamByNameDateTime("t", 45000.5);  // 2023-03-15 12:00
  pg->ParamByNameW("w", u"Проба ✓");
  ASSERT_EQ(pg->Open(), S_OK);
  EXPECT_EQ(pg->FieldByNameA("g").AsGuidText(), "00000000-0000-0000-0000-00000000001A");
  // 41 + 1 = 42 shows that the integer arrives as a number, not as text.
  EXPECT_EQ(pg->FieldByNameA("i").AsInteger(), 42);
  // 0.1 * 2 = 0.2 within double precision.
  EXPECT_DOUBLE_EQ(pg->FieldByNameA("d").AsFloat(), 0.2);
  // false was bound, so NOT gives true.
  EXPECT_TRUE(pg->FieldByNameA("b").AsBoolean());
  EXPECT_EQ(pg->FieldByNameA("t").AsString(), "2023-03-15 12:00:00");
  // Cyrillic and a symbol outside Latin-1 must come back unchanged through the wide-string setter.
  EXPECT_EQ(pg->FieldByNameA("w").AsWString(), u"Проба ✓");
}

TEST(PgConnector, CloseDisconnectsAndTheNextStatementReconnects) {
  auto pg = ConnectTestConnector();
  // Each call prepares and opens a fresh query and returns the server process id behind the
  // connection.
  auto backend = [&] {
    Prepare(pg.get(), u"SELECT pg_backend_pid() AS pid");
    EXPECT_EQ(pg->Open(), S_OK);
    return pg->FieldByNameA("pid").AsInteger();
  };
  const int first = backend();
  EXPECT_EQ(backend(), first);  // the same connection while open
  pg->Close();
  // After Close, the next Open connects anew, so a different backend answers.
  EXPECT_NE(backend(), first);
}

TEST(PgConnector, ReadsLeaveNoTransactionOpen) {
  auto pg = ConnectTestConnector();
  pg->Reset();
  pg->SetTable(u"GEOPROJECTS");
  pg->PrepareSelect();
  ASSERT_EQ(pg->Open(), S_OK);  // left open, as between two requests
  Prepare(pg.get(), u"SELECT pg_backend_pid() AS pid");
  ASSERT_EQ(pg->Open(), S_OK);
  const std::string pid = pg->FieldByNameA("pid").AsString();
  // "idle" rather than "idle in transaction" shows that neither the left-open read nor the pid
  // query holds a transaction on that backend.
  EXPECT_EQ(Scalar("SELECT state FROM pg_stat_activity WHERE pid = " + pid), "idle");
}

TEST(PgConnector, ClonesShareTheConnectionAndKeepTheirOwnResults) {
  auto pg = ConnectTestConnector();
  Prepare(pg.get(), u"SELECT pg_backend_pid() AS pid, 1 AS n");
  ASSERT_EQ(pg->Open(), S_OK);
  IQueryBuilder* raw = nullptr;
  // Clone fills raw with a new builder on the same connection.
  pg->Clone(&raw);
  auto clone = ComPtr<IQueryBuilder>::Adopt(raw);
  // The clone gets its own statement, independent of the original's.
  clone->Reset();
  clone->SetSelectFields(u"SELECT pg_backend_pid() AS pid, 2 AS n");
  clone->PrepareFields();
  ASSERT_EQ(clone->Open(), S_OK);
  // An equal backend pid means the clone runs on the original's connection.
  EXPECT_EQ(clone->FieldByNameA("pid").AsInteger(), pg->FieldByNameA("pid").AsInteger());
  EXPECT_EQ(pg->FieldByNameA("n").AsInteger(), 1);
  EXPECT_EQ(clone->FieldByNameA("n").AsInteger(), 2);
  clone->Close();  // a clone does not close the shared connection
  // Closing the clone leaves the original's buffered row readable.
  EXPECT_EQ(pg->FieldByNameA("n").AsInteger(), 1);
}

// --- DDL of the data tables --------------------------------------------------------------

class PgDdl : public ::testing::Test {
 protected:
  // The connector receives upper-case names, while the catalogue queries below use geo_11_10001,
  // since PostgreSQL folds unquoted identifiers to lower case.
  static constexpr char16_t kTable[] = u"GEO_11_10001";
  void SetUp() override {
    pg_ = ConnectTestConnector();
    // The table may remain from an earlier run. The drop's failure on a missing table is expected,
    // and reading the error next clears it so it cannot show up in a later message.
    pg_->DB_DropTable(kTable);
    pg_->GetLastError();
    ASSERT_EQ(pg_->DB_CreateTable(kTable), S_OK) << Text(pg_->GetLastError());
  }
  void TearDown() override { pg_->DB_DropTable(kTable); }

  // Returns the column's declared type as PostgreSQL prints it, for example "character
  // varying(50)". The name goes straight into the query text and must be lower case.
  std::string ColumnType(const std::string& column) {
    return Scalar(
        "SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = 'public.geo_11_10001'::regclass "
        "AND attname = '" +
        column + "'");
  }

  ComPtr<TPostgreSQL> pg_;
};

TEST_F(PgDdl, CreateTableWithIdentityOwnerAndGrants) {
  EXPECT_EQ(pg_->TableExists(kTable), S_OK);
  // The lower-case spelling finds the same table.
  EXPECT_EQ(pg_->TableExists(u"geo_11_10001"), S_OK);
  EXPECT_EQ(Scalar("SELECT tableowner FROM pg_tables WHERE tablename = 'geo_11_10001'"), "role_verkant");
  // attidentity 'a' marks a GENERATED ALWAYS identity column.
  EXPECT_EQ(Scalar("SELECT attidentity FROM pg_attribute WHERE attrelid = 'geo_11_10001'::regclass AND attname = 'id'"),
            "a");
  // contype 'p' is the primary key, named after the table with the suffix _pk.
  EXPECT_EQ(Scalar("SELECT conname FROM pg_constraint WHERE conrelid = 'geo_11_10001'::regclass AND contype = 'p'"),
            "geo_11_10001_pk");
  int32_t id = 0;
  EXPECT_EQ(pg_->DB_GEN_ID(kTable, &id), S_OK);
  // The first id drawn on a new table is 1.
  EXPECT_EQ(id, 1);

  // A name that exists fails at the first step: the error is CREATE TABLE's.
  EXPECT_EQ(pg_->DB_CreateTable(kTable), E_EXCEPT);
  EXPECT_NE(Text(pg_->GetLastError()).find("already exists"), std::string::npos);
}

TEST_F(PgDdl, ColumnsOfEveryValueType) {
  struct Case {
    TGeoTypeData type;
    const char16_t* column;
    const char16_t* size;
    const char* sqlType;
  } cases[] = {
      {gtdInteger, u"C_INT", u"", "integer"},
      {gtdDouble, u"C_DBL", u"", "double precision"},
      {gtdBool, u"C_BOOL", u"", "boolean"},
      {gtdString, u"C_STR", u"50", "character varying(50)"},
      {gtdString, u"C_LONG", u"1500", "character varying(1500)"},
      {gtdDatetime, u"C_DT", u"", "timestamp without time zone"},
  };
  // Each case adds a column, checks its printed type, then checks that ColumnExists finds it by
  // its upper-case name.
  for (const auto& c : cases) {
    ASSERT_EQ(pg_->DB_AlterTable(c.type, kTable, c.column, c.size), S_OK) << Text(pg_->GetLastError());
    EXPECT_EQ(ColumnType(AsciiLower(Text(c.column))), c.sqlType);
    EXPECT_EQ(pg_->ColumnExists(kTable, c.column), S_OK);
  }
  // 9 matches no listed value type, so the step fails and no column is added.
  EXPECT_EQ(pg_->DB_AlterTable(static_cast<TGeoTypeData>(9), kTable, u"C_BAD", u""), E_EXCEPT);
  EXPECT_EQ(pg_->ColumnExists(kTable, u"C_BAD"), S_FALSE);
  EXPECT_FALSE(pg_->DB_NULL_FLAG(kTable, u"C_BOOL"));  // NOT NULL
  EXPECT_TRUE(pg_->DB_NULL_FLAG(kTable, u"C_INT"));
  // DB_AddColumn takes the whole column definition, type included, as written.
  EXPECT_EQ(pg_->DB_AddColumn(kTable, u"C_RAW  CHARACTER VARYING(7)"), S_OK);
  EXPECT_EQ(ColumnType("c_raw"), "character varying(7)");

  EXPECT_EQ(pg_->DB_DropColumn(kTable, u"C_DBL"), S_OK);
  EXPECT_EQ(pg_->ColumnExists(kTable, u"C_DBL"), S_FALSE);
  // The table and the column must exist: a step on either that is gone fails.
  EXPECT_EQ(pg_->DB_DropColumn(kTable, u"C_DBL"), E_EXCEPT);
  // Each of these steps names a table that does not exist and must report failure.
  EXPECT_EQ(pg_->DB_AddColumn(u"geo_11_gone", u"C_INT INTEGER"), E_EXCEPT);
  EXPECT_EQ(pg_->DB_DropColumn(u"geo_11_gone", u"C_INT"), E_EXCEPT);
  EXPECT_EQ(pg_->DB_AlterTableFK(u"geo_11_gone", u"MPOINTS", u"C_INT", u"IDPOINT"), E_EXCEPT);
}

TEST_F(PgDdl, ExistenceTestsTakeNamesAsValues) {
  // The names are compared as values, so text made to widen the condition matches no table.
  EXPECT_EQ(pg_->TableExists(u"geo_11_10001' OR '1'='1"), S_FALSE);
  EXPECT_EQ(pg_->TableExists(u"nothing_here"), S_FALSE);
  EXPECT_EQ(pg_->ColumnExists(kTable, u"id') OR ('1'='1"), S_FALSE);
  // The upper-case ID finds the lower-case identity column.
  EXPECT_EQ(pg_->ColumnExists(kTable, u"ID"), S_OK);
  // A table that does not exist fails the query: S_FALSE with the failure kept.
  EXPECT_EQ(pg_->ColumnExists(u"no_table_here", u"x"), S_FALSE);
  // The kept failure names the missing table.
  EXPECT_NE(Text(pg_->GetLastError()).find("no_table_here"), std::string::npos);
}

TEST_F(PgDdl, DateTimeTriggerFillsAMissingValue) {
  ASSERT_EQ(pg_->DB_AlterTable(gtdDatetime, kTable, u"C_DT", u""), S_OK);
  ASSERT_EQ(pg_->DB_AlterTable(gtdInteger, kTable, u"C_INT", u""), S_OK);
  ASSERT_EQ(pg_->DB_AlterTriggerDATETIME(kTable, u"C_DT"), S_OK) << Text(pg_->GetLastError());
  // Repeating the step on the same column succeeds too.
  ASSERT_EQ(pg_->DB_AlterTriggerDATETIME(kTable, u"C_DT"), S_OK);  // CREATE OR REPLACE
  // pg_proc stores the folded lower-case name, so the generated name is lowered before the lookup.
  const std::string function = AsciiLower(sql::MakeObjectName("trg_func", "GEO_11_10001", "C_DT"));
  EXPECT_EQ(Scalar("SELECT pg_get_userbyid(proowner) FROM pg_proc WHERE proname = '" + function + "'"), "role_verkant");
  int32_t id = 0;
  // NULL for ID lets the identity draw the id, and the missing C_DT is filled by the trigger.
  ASSERT_EQ(pg_->DB_DataInsert(kTable, u"ID,C_INT", u"NULL,5", &id), S_OK) << Text(pg_->GetLastError());
  EXPECT_EQ(Scalar("SELECT c_dt IS NOT NULL FROM geo_11_10001 WHERE id = " + std::to_string(id)), "t");
  ASSERT_EQ(pg_->DB_DataInsert(kTable, u"ID,C_INT,C_DT", u"NULL,6,'2001-02-03 04:05:06'", &id), S_OK);
  // A value given explicitly is kept, not replaced by the trigger.
  EXPECT_EQ(Scalar("SELECT c_dt FROM geo_11_10001 WHERE id = " + std::to_string(id)), "2001-02-03 04:05:06");
}

// Deleting a date-time column as the table code does: its trigger and function, then the
// column, in one write run.
HRESULT DeleteDateTimeColumn(TPostgreSQL* pg, std::u16string_view table, std::u16string_view column) {
  // The trigger step runs first, and the column is dropped only if it succeeded. Finish gets the
  // first failure or S_OK, and its result is what the caller sees.
  WriteRun run(pg);
  HRESULT r = pg->DB_DropTriggerDATETIME(table, column);
  if (r == S_OK) r = pg->DB_DropColumn(table, column);
  return run.Finish(r);
}

TEST_F(PgDdl, EachDateTimeColumnHasItsOwnTriggerThatGoesWithIt) {
  // Each date-time column gets its own trigger and trigger function.
  for (const char16_t* column : {u"C_DT1", u"C_DT2"}) {
    ASSERT_EQ(pg_->DB_AlterTable(gtdDatetime, kTable, column, u""), S_OK);
    ASSERT_EQ(pg_->DB_AlterTriggerDATETIME(kTable, column), S_OK) << Text(pg_->GetLastError());
  }
  ASSERT_EQ(pg_->DB_AlterTable(gtdInteger, kTable, u"C_INT", u""), S_OK);
  const std::string triggers =
      "SELECT string_agg(tgname, ',' ORDER BY tgname) FROM pg_trigger WHERE tgrelid = 'geo_11_10001'::regclass";
  const auto function = [](const char* column) {
    return AsciiLower(sql::MakeObjectName("trg_func", "GEO_11_10001", column));
  };
  // The per-column part of each trigger name differs, so the two triggers never collide.
  const std::string dt1Trigger = "trg_geo_11_10001_772abc43a56fb8c5_bi0",
                    dt2Trigger = "trg_geo_11_10001_5e795493c3c27340_bi0";
  // Ordered by name, "5e…" sorts before "77…", so the C_DT2 trigger comes first.
  EXPECT_EQ(Scalar(triggers), dt2Trigger + "," + dt1Trigger);
  int32_t id = 0;
  ASSERT_EQ(pg_->DB_DataInsert(kTable, u"C_INT", u"1", &id), S_OK) << Text(pg_->GetLastError());
  // One insert without dates fills both columns, so both triggers fire.
  EXPECT_EQ(Scalar("SELECT c_dt1 IS NOT NULL AND c_dt2 IS NOT NULL FROM geo_11_10001 WHERE id = " + std::to_string(id)),
            "t");

  ASSERT_EQ(DeleteDateTimeColumn(pg_.get(), kTable, u"C_DT1"), S_OK) << Text(pg_->GetLastError());
  // Only the deleted column's trigger goes, and the other still fills C_DT2 below.
  EXPECT_EQ(Scalar(triggers), dt2Trigger);
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_proc WHERE proname = '" + function("C_DT1") + "'"), "0");
  ASSERT_EQ(pg_->DB_DataInsert(kTable, u"C_INT", u"2", &id), S_OK) << Text(pg_->GetLastError());
  EXPECT_EQ(Scalar("SELECT c_dt2 IS NOT NULL FROM geo_11_10001 WHERE id = " + std::to_string(id)), "t");

  // Nothing left to drop, or no table at all: nothing fails.
  EXPECT_EQ(pg_->DB_DropTriggerDATETIME(kTable, u"C_DT1"), S_OK) << Text(pg_->GetLastError());
  // GEO_11_19999 does not exist, and the drop still reports S_OK.
  EXPECT_EQ(pg_->DB_DropTriggerDATETIME(u"GEO_11_19999", u"C_DT1"), S_OK) << Text(pg_->GetLastError());
}

TEST_F(PgDdl, DeletingADateTimeColumnTakesTheTablesOldTriggerWhenItRunsTheColumn) {
  // Older databases hold one trigger per table, running the function of the date-time
  // column made last.
  const struct {
    const char* name;
    const char* oldTriggerRuns;
    const char* left;  // the table's triggers afterwards
  } cases[] = {
      {"the old trigger runs the deleted column", "C_OLD", ""},
      {"the old trigger runs another column", "C_KEPT", "trg_geo_11_10001_bi0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new table. The drop's result is ignored, since the fixture has
    // already made the table.
    pg_->DB_DropTable(kTable);
    ASSERT_EQ(pg_->DB_CreateTable(kTable), S_OK);
    for (const char* column : {"C_OLD", "C_KEPT"}) {
      ASSERT_EQ(pg_->DB_AlterTable(gtdDatetime, kTable, Utf16(column), u""), S_OK);
      // Only the functions are made here, with no per-column trigger, as in the older layout.
      Exec(sql::pg::TriggerFunctionSql(sql::MakeObjectName("trg_func", "GEO_11_10001", column), column));
    }
    ASSERT_EQ(pg_->DB_AlterTable(gtdInteger, kTable, u"C_INT", u""), S_OK);
    // One table-wide trigger runs the function of the column the case names.
    Exec(
        "CREATE OR REPLACE TRIGGER trg_GEO_11_10001_bi0 BEFORE INSERT ON public.GEO_11_10001 FOR EACH ROW EXECUTE "
        "FUNCTION public." +
        sql::MakeObjectName("trg_func", "GEO_11_10001", c.oldTriggerRuns) + "(); ");

    // When the old trigger runs C_OLD's function, it must go with the column. When it runs
    // C_KEPT's, it stays.
    ASSERT_EQ(DeleteDateTimeColumn(pg_.get(), kTable, u"C_OLD"), S_OK) << Text(pg_->GetLastError());
    // coalesce turns the NULL of an empty aggregate into '', so "no triggers left" compares as an
    // empty text.
    EXPECT_EQ(Scalar("SELECT coalesce(string_agg(tgname, ','), '') FROM pg_trigger WHERE tgrelid = "
                     "'geo_11_10001'::regclass"),
              c.left);
    int32_t id = 0;
    ASSERT_EQ(pg_->DB_DataInsert(kTable, u"C_INT", u"1", &id), S_OK) << Text(pg_->GetLastError());
    // C_KEPT is only filled when the remaining old trigger runs its function, and otherwise stays
    // NULL.
    const bool keptFilled = std::string(c.oldTriggerRuns) == "C_KEPT";
    EXPECT_EQ(Scalar("SELECT c_kept IS NOT NULL FROM geo_11_10001 WHERE id = " + std::to_string(id)),
              keptFilled ? "t" : "f");
  }
}

TEST_F(PgDdl, ForeignKeyToMeasurementPointsAndUniqueConstraint) {
  ASSERT_EQ(pg_->DB_AlterTable(gtdInteger, kTable, u"C_PT", u""), S_OK);
  ASSERT_EQ(pg_->DB_AlterTableFK(kTable, u"MPOINTS", u"C_PT", u"IDPOINT"), S_OK) << Text(pg_->GetLastError());
  // The foreign key is named table_column_fk and points at mpoints.
  EXPECT_EQ(Scalar("SELECT confrelid::regclass::text FROM pg_constraint WHERE conname = 'geo_11_10001_c_pt_fk'"),
            "mpoints");
  int32_t id = 0;
  // Point 987654 is absent from MPOINTS, so the key refuses the row.
  EXPECT_EQ(pg_->DB_DataInsert(kTable, u"ID,C_PT", u"NULL,987654", &id), E_EXCEPT);  // no such point

  ASSERT_EQ(pg_->DB_AlterTable(gtdInteger, kTable, u"A", u""), S_OK);
  ASSERT_EQ(pg_->DB_AlterTable(gtdInteger, kTable, u"B", u""), S_OK);
  // The unique constraint is named after the table and all its columns, with the suffix _uq.
  ASSERT_EQ(pg_->DB_AlterTableUNIQUE(kTable, u"A,B"), S_OK) << Text(pg_->GetLastError());
  EXPECT_EQ(Scalar("SELECT contype FROM pg_constraint WHERE conname = 'geo_11_10001_a_b_uq'"), "u");
  EXPECT_EQ(pg_->DB_DataInsert(kTable, u"ID,A,B", u"NULL,1,2", &id), S_OK);
  // The same (1, 2) pair a second time breaks the unique constraint.
  EXPECT_EQ(pg_->DB_DataInsert(kTable, u"ID,A,B", u"NULL,1,2", &id), E_EXCEPT);
}

TEST_F(PgDdl, IndexOnOneColumnWithACheckedName) {
  ASSERT_EQ(pg_->DB_AlterTable(gtdInteger, kTable, u"PID", u""), S_OK);
  ASSERT_EQ(pg_->DB_CreateIndex(kTable, u"PID"), S_OK) << Text(pg_->GetLastError());
  // The index is named table_column_ix and built as a btree on the lower-case column.
  EXPECT_EQ(Scalar("SELECT indexdef FROM pg_indexes WHERE indexname = 'geo_11_10001_pid_ix'"),
            "CREATE INDEX geo_11_10001_pid_ix ON public.geo_11_10001 USING btree (pid)");
  EXPECT_EQ(pg_->DB_CreateIndex(kTable, u"PID"), S_OK);  // IF NOT EXISTS
  // Names that would change the statement, or an index name PostgreSQL would cut.
  for (const char16_t* column :
       {u"PID); DROP TABLE geoprojects; --", u"P2345678901234567890123456789012345678901234567890"}) {
    // S_FALSE, not E_EXCEPT: the name is refused before any statement runs.
    EXPECT_EQ(pg_->DB_CreateIndex(kTable, column), S_FALSE) << Text(column);
    EXPECT_NE(Text(pg_->GetLastError()).find("Invalid name"), std::string::npos);
  }
  // Only the primary key index and pid's index exist, so neither refused name made one.
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_indexes WHERE tablename = 'geo_11_10001'"), "2");  // the key and pid
}

TEST_F(PgDdl, IndexOnSeveralColumnsInTheirOrder) {
  ASSERT_EQ(pg_->DB_AlterTable(gtdString, kTable, u"NAME", u"1500"), S_OK);
  ASSERT_EQ(pg_->DB_AlterTable(gtdDouble, kTable, u"COL_FROM", u""), S_OK);
  // The columns keep the given order in both the index name and its definition.
  ASSERT_EQ(pg_->DB_CreateIndex(kTable, u"NAME,COL_FROM,ID"), S_OK) << Text(pg_->GetLastError());
  EXPECT_EQ(Scalar("SELECT indexdef FROM pg_indexes WHERE indexname = 'geo_11_10001_name_col_from_id_ix'"),
            "CREATE INDEX geo_11_10001_name_col_from_id_ix ON public.geo_11_10001 USING btree (name, col_from, id)");
  EXPECT_EQ(pg_->DB_CreateIndex(kTable, u"NAME,COL_FROM,ID"), S_OK);  // IF NOT EXISTS
  // Sort options, empty entries, parentheses and a semicolon are all refused as column lists.
  for (const char16_t* columns : {u"NAME,COL_FROM DESC", u"NAME,", u",ID", u"NAME,(ID)", u"NAME;ID"}) {
    EXPECT_EQ(pg_->DB_CreateIndex(kTable, columns), S_FALSE) << Text(columns);
    EXPECT_NE(Text(pg_->GetLastError()).find("Invalid name"), std::string::npos);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_indexes WHERE tablename = 'geo_11_10001'"), "2");  // the key and it
}

TEST_F(PgDdl, DataInsertDrawsOrReturnsTheIdAndKeepsValuesWhole) {
  ASSERT_EQ(pg_->DB_AlterTable(gtdString, kTable, u"C_STR", u"100"), S_OK);
  int32_t id = 0;
  // The comma inside the quoted 'a, b' must not split the value list, and the lower-case id with
  // null draws the first id, 1.
  ASSERT_EQ(pg_->DB_DataInsert(kTable, u"C_STR,id", u"'a, b',null", &id), S_OK) << Text(pg_->GetLastError());
  EXPECT_EQ(id, 1);
  EXPECT_EQ(Scalar("SELECT c_str FROM geo_11_10001 WHERE id = 1"), "a, b");
  // Without the ID column the row answers its new ID.
  ASSERT_EQ(pg_->DB_DataInsert(kTable, u"C_STR", u"'x''); DROP TABLE geoprojects; --'", &id), S_OK)
      << Text(pg_->GetLastError());
  EXPECT_EQ(id, 2);
  EXPECT_EQ(Scalar("SELECT c_str FROM geo_11_10001 WHERE id = 2"), "x'); DROP TABLE geoprojects; --");
  // GEOPROJECTS still exists, so the stored text never ran as a statement.
  EXPECT_EQ(pg_->TableExists(u"GEOPROJECTS"), S_OK);

  // Deletes the row with id 1, leaving only row 2.
  EXPECT_EQ(pg_->DB_DataDelete(kTable, 1), S_OK);
  EXPECT_EQ(Scalar("SELECT count(*) FROM geo_11_10001"), "1");
}

TEST_F(PgDdl, TruncateRestartsTheIdentity) {
  int32_t id = 0;
  // Three inserts draw ids 1, 2 and 3.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pg_->DB_DataInsert(kTable, u"ID", u"NULL", &id), S_OK);
  EXPECT_EQ(id, 3);
  ASSERT_EQ(pg_->DB_Truncate(kTable), S_OK) << Text(pg_->GetLastError());
  EXPECT_EQ(Scalar("SELECT count(*) FROM geo_11_10001"), "0");
  // After the truncate, the identity starts again at 1.
  EXPECT_EQ(pg_->DB_GEN_ID(kTable, &id), S_OK);
  EXPECT_EQ(id, 1);
}

// A lock another session holds for a moment (here 300 ms) is waited for: the step runs once
// it is released instead of failing.
TEST_F(PgDdl, DdlWaitsOutALockHeldForAMoment) {
  const auto& s = pgtest::Server();
  // A second connection to the same database as pg_, so its lock blocks pg_'s step.
  auto holder = std::make_shared<lode::db::PgConnection>(
      lode::db::PgConnectParams{s.host, s.port, pgtest::FreshDatabase(), s.user, s.password});
  lode::db::Query lock(holder);
  lock.SetSQL("LOCK TABLE geo_11_10001 IN ACCESS EXCLUSIVE MODE");
  // The lock stays held in the holder's open transaction until Rollback.
  lock.Execute();
  // The thread holds its own shared_ptr, so the connection outlives the test body until the thread
  // ends.
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder->Rollback();
  });
  // The step has to wait the 300 ms out and then succeed.
  EXPECT_EQ(pg_->DB_AlterTable(gtdInteger, kTable, u"C_SOON", u""), S_OK) << Text(pg_->GetLastError());
  // Join before leaving, so the thread and its connection finish while the test still runs.
  release.join();
}

TEST_F(PgDdl, DdlUnderACompetingLockFailsWithinTheLockWait) {
  const auto& s = pgtest::Server();
  auto holder = std::make_shared<lode::db::PgConnection>(
      lode::db::PgConnectParams{s.host, s.port, pgtest::FreshDatabase(), s.user, s.password});
  lode::db::Query lock(holder);
  lock.SetSQL("LOCK TABLE geo_11_10001 IN ACCESS EXCLUSIVE MODE");
  lock.Execute();  // holds the lock in its open transaction

  // The step gives up after its lock wait instead of queueing behind the holder.
  EXPECT_EQ(pg_->DB_AlterTable(gtdInteger, kTable, u"C_LATE", u""), E_EXCEPT);
  // The failure reports the lock timeout, which tells it apart from other DDL errors.
  EXPECT_NE(Text(pg_->GetLastError()).find("lock timeout"), std::string::npos);
  holder->Rollback();
  // With the lock released, the same step succeeds.
  EXPECT_EQ(pg_->DB_AlterTable(gtdInteger, kTable, u"C_LATE", u""), S_OK);
}

// This step raises an exception instead of returning an HRESULT.
TEST_F(PgDdl, AlterPositionRaises) { EXPECT_THROW(pg_->DB_ALTER_POSITION(kTable, u"ID", 1), EMyLittleException); }

}  // namespace
}  // namespace lode::engine
