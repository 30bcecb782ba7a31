// Statement texts of the builder state, the PostgreSQL dialect and the Oracle branch of
// the ODBC dialect, compared character by character.
#include <gtest/gtest.h>

#include "core/sql/odbc_text.h"
#include "core/sql/pg_text.h"
#include "core/sql/statement_text.h"

namespace lode::engine::sql {
namespace {

struct TextCase {
  const char* name;
  std::string actual;
  std::string expected;
};

void ExpectAll(const std::vector<TextCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

BuilderState Full() {
  BuilderState s;
  s.selectFields = "a, b";
  s.table = "T";
  s.join = JoinClause(kJoinLeft, "PROJECTS p", "p.IDPROJECT", "b.ID_TECH");
  s.where = "a=1";
  s.orderBy = {{"GT_POSITION", 1}, {"GT_NAME", 0}};
  s.offset = 20;
  s.limit = 10;
  return s;
}

TEST(StatementText, BaseTexts) {
  BuilderState onlyTable;
  onlyTable.table = "T";
  BuilderState blankJoin = onlyTable;
  blankJoin.join = " \t \r\n ";
  BuilderState noWhere = onlyTable;  // DELETE of every row
  BuilderState update = onlyTable;
  update.updateList = "A=:A";
  BuilderState updateWhere = update;
  updateWhere.where = "ID=3";
  BuilderState insert = onlyTable;
  insert.insertFields = "A,B";
  insert.values = ":A,:B";
  BuilderState limitOnly = onlyTable;
  limitOnly.limit = 5;

  ExpectAll({
      {"Reset then SetTable", SelectSql(onlyTable, onlyTable.table, BaseLimitSql(0, 0)), "SELECT * FROM T   "},
      {"blank join left out", SelectSql(blankJoin, blankJoin.table, ""), "SELECT * FROM T   "},
      {"every part", SelectSql(Full(), "T", BaseLimitSql(20, 10)),
       "SELECT a, b FROM T  LEFT JOIN PROJECTS p ON p.IDPROJECT=b.ID_TECH WHERE a=1  ORDER BY GT_POSITION ASC, "
       "GT_NAME DESC LIMIT 10 OFFSET 20"},
      {"delete without condition", DeleteSql(noWhere), "DELETE FROM T "},
      {"update without condition", UpdateSql(update), "UPDATE T SET A=:A "},
      {"update with condition", UpdateSql(updateWhere), "UPDATE T SET A=:A WHERE ID=3 "},
      {"insert", InsertSql(insert), "INSERT INTO T (A,B) VALUES(:A,:B)"},
      {"count", CountSql("SELECT * FROM T   "), "SELECT COUNT(*) AS C FROM (SELECT * FROM T   ) as t"},
      {"where int", WhereInt("idproject", -26), "idproject=-26"},
      {"where guid", WhereGuid("GP_ID", "1245DEE9-22FA-4040-BF25-4F52B4BB348F", false),
       "GP_ID='1245DEE9-22FA-4040-BF25-4F52B4BB348F'"},
      {"limit without offset", BaseLimitSql(0, 5), "LIMIT 5"},
      {"no limit with offset", BaseLimitSql(7, 0), ""},
      {"limit text in select", SelectSql(limitOnly, "T", BaseLimitSql(0, 5)), "SELECT * FROM T   LIMIT 5"},
      {"data delete", DataDeleteSql("public.GEO_11_12345", 7), "DELETE from public.GEO_11_12345 where ID = 7"},
  });
}

TEST(StatementText, OrderByAndJoinWords) {
  ExpectAll({
      {"no items", OrderBySql(BuilderState{}), ""},
      {"two items", OrderBySql(Full()), "ORDER BY GT_POSITION ASC, GT_NAME DESC"},
      {"same name twice", OrderByList({{"A", 1}, {"A", 1}}), "A ASC, A ASC"},
      {"any non-zero direction ascends", OrderByList({{"A", 7}}), "A ASC"},
      {"LEFT", JoinClause(kJoinLeft, "P p", "l", "r"), " LEFT JOIN P p ON l=r "},
      {"LEFT and FULL", JoinClause(kJoinLeft | kJoinFull, "P", "l", "r"), " LEFT JOIN P ON l=r "},
      {"RIGHT and OUTER", JoinClause(kJoinOuter | kJoinRight, "P", "l", "r"), " RIGHT JOIN P ON l=r "},
      {"INNER wins", JoinClause(0x1F, "P", "l", "r"), " INNER JOIN P ON l=r "},
      {"empty set", JoinClause(0, "P", "l", "r"), "  JOIN P ON l=r "},
  });
}

TEST(StatementText, ResetEmptiesEverythingIncludingTheJoin) {
  BuilderState s = Full();
  s.insertFields = "x";
  s.values = "y";
  s.updateList = "z";
  s.Reset();
  EXPECT_EQ(s.selectFields, "*");
  EXPECT_TRUE(s.table.empty() && s.where.empty() && s.join.empty() && s.orderBy.empty());
  EXPECT_TRUE(s.insertFields.empty() && s.values.empty() && s.updateList.empty());
  EXPECT_EQ(s.offset, 0);
  EXPECT_EQ(s.limit, 0);
}

TEST(PgText, SelectInsertAndPaging) {
  BuilderState catalogue;
  catalogue.table = "pg_catalog.pg_tables";
  BuilderState geo;
  geo.table = "GEOTABLES";
  geo.where = WhereGuid("GT_ID", "00000000-0000-0000-0000-00000000001A", true);
  BuilderState insert;
  insert.table = "GEOPROJECTS";
  insert.insertFields = "GP_ID,GP_NAME";
  insert.values = ":GP_ID,:GP_NAME";
  ExpectAll({
      {"qualified", pg::SelectSql(geo),
       "SELECT * FROM public.GEOTABLES WHERE GT_ID='00000000-0000-0000-0000-00000000001A'::uuid   "},
      {"point kept", pg::SelectSql(catalogue), "SELECT * FROM pg_catalog.pg_tables   "},
      {"offset and limit", pg::LimitSql(20, 10), "LIMIT 10 OFFSET 20"},
      {"limit only", pg::LimitSql(0, 10), "LIMIT 10"},
      {"offset only", pg::LimitSql(20, 0), ""},
      {"insert", pg::InsertSql(insert, false), "INSERT INTO GEOPROJECTS (GP_ID,GP_NAME)  VALUES(:GP_ID,:GP_NAME)"},
      {"insert overriding", pg::InsertSql(insert, true),
       "INSERT INTO GEOPROJECTS (GP_ID,GP_NAME)  OVERRIDING SYSTEM VALUE  VALUES(:GP_ID,:GP_NAME)"},
  });
}

TEST(PgText, Ddl) {
  const auto create = pg::CreateTableSql("GEO_11_12345");
  ExpectAll({
      {"create 1", create[0],
       "CREATE TABLE public.GEO_11_12345 ( ID integer NOT NULL , CONSTRAINT GEO_11_12345_PK "
       "PRIMARY KEY (ID));"},
      {"create 2", create[1], "ALTER TABLE public.GEO_11_12345 OWNER to role_verkant;"},
      {"create 3", create[2], "GRANT ALL ON TABLE public.GEO_11_12345 TO role_verkant WITH GRANT OPTION;"},
      {"create 4", create[3],
       "ALTER TABLE public.GEO_11_12345 ALTER COLUMN ID   ADD GENERATED ALWAYS AS IDENTITY (    SEQUENCE NAME "
       "public.GEO_11_12345_ID_seq    START WITH 1    INCREMENT BY 1    NO MINVALUE    NO MAXVALUE    CACHE 1  );"},
      {"integer", pg::ColumnDefinition(0, "A", ""), "A INTEGER"},
      {"double", pg::ColumnDefinition(1, "A", ""), "A DOUBLE PRECISION"},
      {"bool", pg::ColumnDefinition(2, "A", ""), "A BOOLEAN NOT NULL DEFAULT FALSE"},
      {"string", pg::ColumnDefinition(3, "A", "50"), "A  CHARACTER VARYING(50)"},
      {"date-time", pg::ColumnDefinition(4, "A", ""), "A TIMESTAMP WITHOUT TIME ZONE"},
      {"unknown type", pg::ColumnDefinition(9, "A", ""), ""},
      {"add column", pg::AddColumnSql("T", "A INTEGER"), "ALTER TABLE public.T ADD COLUMN A INTEGER;"},
      {"drop table", pg::DropTableSql("T"), "DROP TABLE public.T"},
      {"drop column", pg::DropColumnSql("T", "A"), "ALTER TABLE public.T DROP COLUMN A;"},
      {"foreign key", pg::ForeignKeySql("T", "MPOINTS", "P", "IDPOINT"),
       "ALTER TABLE public.T     ADD CONSTRAINT T_P_fk FOREIGN KEY (P)     REFERENCES public.MPOINTS "
       "(IDPOINT) MATCH SIMPLE     ON UPDATE NO ACTION     ON DELETE NO ACTION     NOT VALID;"},
      {"unique", pg::UniqueSql("T", "A,B"), "ALTER TABLE ONLY public.T  ADD CONSTRAINT T_A_B_uq UNIQUE (A,B);"},
      {"gen id", pg::GenIdSql("T"), "select nextval('public.T_ID_seq') as ID;"},
      {"index", pg::IndexSql("T", "PID"), "CREATE INDEX IF NOT EXISTS T_PID_ix ON public.T (PID);"},
      {"index of columns", pg::IndexSql("T", "name,col_from,id"),
       "CREATE INDEX IF NOT EXISTS T_name_col_from_id_ix ON public.T (name,col_from,id);"},
      {"timeout", pg::SetTimeoutSql(5), "SET LOCAL lock_timeout = 5"},
      {"trigger function", pg::TriggerFunctionSql("trg_func_T_D_0123456789abcdef", "D"),
       "CREATE OR REPLACE FUNCTION public.trg_func_T_D_0123456789abcdef()   RETURNS trigger   LANGUAGE plpgsql  AS "
       "$$BEGIN  IF NEW.D IS NULL THEN    NEW.D = NOW()::timestamp WITHOUT TIME ZONE;  END IF;  RETURN NEW;END;$$;"},
      {"owner", pg::AlterFunctionOwnerSql("public.f"), "ALTER FUNCTION public.f() OWNER TO role_verkant;"},
      {"grant", pg::GrantExecuteSql("public.f", "postgres"), "GRANT EXECUTE ON FUNCTION public.f() TO postgres;"},
      {"trigger", pg::TriggerSql("trg_T_0123456789abcdef_bi0", "T", "f"),
       "CREATE OR REPLACE TRIGGER trg_T_0123456789abcdef_bi0 BEFORE INSERT ON public.T FOR EACH ROW EXECUTE FUNCTION "
       "public.f(); "},
      {"drop trigger", pg::DropTriggerSql("trg_T_bi0", "T"), "DROP TRIGGER IF EXISTS trg_T_bi0 ON public.T;"},
      {"drop function", pg::DropFunctionSql("trg_func_T_D_0123456789abcdef"),
       "DROP FUNCTION IF EXISTS public.trg_func_T_D_0123456789abcdef();"},
      {"timeout back to the default", std::string(pg::kResetTimeoutSql), "SET LOCAL lock_timeout TO DEFAULT"},
      {"insert with ID", pg::DataInsertSql("T", "A,ID", "1,7", true),
       "INSERT INTO public.T (A,ID)  OVERRIDING SYSTEM VALUE  VALUES (1,7);"},
      {"insert returning", pg::DataInsertSql("T", "A", "1", false),
       "INSERT INTO public.T (A)   VALUES (1)   RETURNING ID;"},
  });
}

TEST(PgText, DateTimeTriggerNamesPerColumn) {
  const std::string longTable(50, 'L');
  const auto names = pg::DateTimeTrigger("GEO_11_12345", "COL_DT");
  const auto other = pg::DateTimeTrigger("GEO_11_12345", "DATE_A");
  const auto cut = pg::DateTimeTrigger(longTable, "C");
  ExpectAll({
      {"function", names.function, "trg_func_GEO_COL_f7e42beed5957c32"},
      {"trigger", names.trigger, "trg_GEO_11_12345_f7e42beed5957c32_bi0"},
      {"another column", other.trigger, "trg_GEO_11_12345_b3f46b190b1c3fe5_bi0"},
      {"long table cut to 63 bytes", cut.trigger, "trg_" + longTable.substr(0, 38) + "_fba5d9f3570566aa_bi0"},
      {"the table's single trigger", pg::TableTriggerName("GEO_11_12345"), "trg_GEO_11_12345_bi0"},
  });
  EXPECT_EQ(names.trigger.size(), 37u);
  EXPECT_EQ(cut.trigger.size(), 63u);
}

TEST(PgText, SplitSqlListKeepsQuotedAndNestedItemsWhole) {
  struct Case {
    std::string text;
    std::vector<std::string> items;
  } cases[] = {
      {"A,B,ID", {"A", "B", "ID"}},
      {"'a,b', NULL", {"'a,b'", " NULL"}},
      {"'it''s, here',2", {"'it''s, here'", "2"}},
      {"\"odd,name\",coalesce(a,b)", {"\"odd,name\"", "coalesce(a,b)"}},
      {"", {""}},
      {"1,", {"1", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pg::SplitSqlList(c.text), c.items) << c.text;
    EXPECT_EQ(pg::JoinSqlList(pg::SplitSqlList(c.text)), c.text) << c.text;
  }
}

TEST(PgText, ServerTextGivesHostAndPort) {
  struct Case {
    const char* server;
    const char* host;
    int port;
    std::vector<std::string> addresses;
  } cases[] = {
      {"h", "h", 5432, {}},
      {"h:6432", "h", 6432, {}},
      {"127.0.0.1:5432", "127.0.0.1", 5432, {}},
      {"[::1]:6432", "::1", 6432, {}},  // the brackets keep the address's colons from the port's
      {"[::1]", "::1", 5432, {}},
      {"db-1.example", "db-1.example", 5432, {}},
      // A host looked up by the host program: connected to at these addresses, in order.
      {"db-1.example:6432@10.0.0.1", "db-1.example", 6432, {"10.0.0.1"}},
      {"localhost@::1,127.0.0.1", "localhost", 5432, {"::1", "127.0.0.1"}},
  };
  for (const auto& c : cases) {
    const auto hp = pg::SplitServer(c.server);
    ASSERT_TRUE(hp) << c.server;
    EXPECT_EQ(hp->host, c.host) << c.server;
    EXPECT_EQ(hp->port, c.port) << c.server;
    EXPECT_EQ(hp->addresses, c.addresses) << c.server;
  }
  // Anything libpq would read as something else than one TCP host and its addresses.
  for (const char* server :
       {"", "/var/run/postgresql", "/tmp:5432", "@name", "a,b", "host=h", "h dbname=x", "::1", "h:", "h:abc", "h:64x",
        "h:0", "h:70000", "h@", "h@other.example", "h@10.0.0.1 port=1", "h@10.0.0.1,", "/tmp@127.0.0.1"}) {
    EXPECT_FALSE(pg::SplitServer(server)) << server;
  }
}

TEST(OdbcText, ListedNamesAreQuotedAsTheSourceListsThem) {
  struct Case {
    std::u16string name, quote;
    odbc::Kind kind;
    std::u16string sql;
  };
  for (const Case& c : std::vector<Case>{
           {u"Holes", u"\"", odbc::Kind::PostgreSQL, u"\"Holes\""},
           {u"Скважины", u"\"", odbc::Kind::PostgreSQL, u"\"Скважины\""},
           {u"a\"b", u"\"", odbc::Kind::PostgreSQL, u"\"a\"\"b\""},
           {u"x\"; DROP TABLE t; --", u"\"", odbc::Kind::PostgreSQL, u"\"x\"\"; DROP TABLE t; --\""},
           {u"my.table", u"\"", odbc::Kind::PostgreSQL, u"\"my.table\""},  // one name, the point its own
           {u"OWNER.NAME", u"\"", odbc::Kind::Oracle, u"\"OWNER\".\"NAME\""},
           {u"SCOTT.A\"B", u"\"", odbc::Kind::Oracle, u"\"SCOTT\".\"A\"\"B\""},
           {u"NOOWNER", u"\"", odbc::Kind::Oracle, u"\"NOOWNER\""},
           {u"t`x", u"`", odbc::Kind::Unknown, u"`t``x`"},
           {u"Holes", u"", odbc::Kind::PostgreSQL, u"Holes"},
       })
    EXPECT_EQ(odbc::QuoteListedName(c.name, c.quote, c.kind), c.sql) << lode::Utf16ToUtf8Lossy(c.name);
}

TEST(OdbcText, OracleAndBasePaging) {
  BuilderState s;
  s.table = "SYS.T";
  ExpectAll({
      {"oracle first page", odbc::LimitSql(odbc::Kind::Oracle, 0, 50), "offset 0 rows fetch next 50 rows only"},
      {"oracle later page", odbc::LimitSql(odbc::Kind::Oracle, 100, 50), "offset 100 rows fetch next 50 rows only"},
      {"oracle no limit", odbc::LimitSql(odbc::Kind::Oracle, 100, 0), ""},
      {"pg base", odbc::LimitSql(odbc::Kind::PostgreSQL, 100, 50), "LIMIT 50 OFFSET 100"},
      {"unknown base", odbc::LimitSql(odbc::Kind::Unknown, 0, 50), "LIMIT 50"},
      {"oracle count", odbc::CountSql(odbc::Kind::Oracle, "SELECT * FROM SYS.T   "),
       "SELECT COUNT(*) AS C FROM (SELECT * FROM SYS.T   )"},
      {"base count", odbc::CountSql(odbc::Kind::PostgreSQL, "SELECT * FROM t   "),
       "SELECT COUNT(*) AS C FROM (SELECT * FROM t   ) as t"},
  });
}

TEST(OdbcText, DriverInfoGivesTheKind) {
  struct Case {
    const char* info;
    odbc::Kind kind;
  } cases[] = {
      {"PostgreSQL 15.18 psqlodbcw.so 13.02.0000", odbc::Kind::PostgreSQL},
      {"postgresql 15 psqlodbc", odbc::Kind::PostgreSQL},
      {"Oracle 19c SQORA32", odbc::Kind::Oracle},
      {"ORACLE", odbc::Kind::Oracle},
      {"SQLite 3.40.1 sqlite3odbc.so 0.9998", odbc::Kind::Unknown},
      {"", odbc::Kind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(odbc::KindOfDriverInfo(c.info), c.kind) << c.info;
  EXPECT_EQ(odbc::KindName(odbc::Kind::Unknown), "-");
  EXPECT_EQ(odbc::KindName(odbc::Kind::PostgreSQL), "PostgreSQL");
  EXPECT_EQ(odbc::KindName(odbc::Kind::Oracle), "ORACLE");
}

}  // namespace
}  // namespace lode::engine::sql
