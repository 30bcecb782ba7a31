// The connectors without a database: builder state, clones, dialect texts, refused names
// and the operations the ODBC dialect does not carry. A refused name must be refused
// before any SQL runs: these connectors have no connection, so a statement would throw.
#include <gtest/gtest.h>

#include <functional>

#include "core/base/text.h"
#include "core/sql/connector_base.h"
#include "core/sql/identifier.h"
#include "core/sql/object_name.h"
#include "core/sql/odbc.h"
#include "core/sql/postgresql.h"

namespace lode::engine {
namespace {

// A fixed GUID, so each expected condition text can hold its 36 upper-case characters literally.
constexpr GUID kGuid = lode::MakeGuid("1245DEE9-22FA-4040-BF25-4F52B4BB348F");

// Converts the connectors' UTF-16 texts to UTF-8 so they compare with narrow literals.
std::string Text(const std::u16string& s) { return Utf8(s); }

TEST(Connector, FactoryAnswersTheDialectsInterfaces) {
  // A non-null sentinel shows that a refused kind writes nullptr rather than leaving the out
  // pointer alone.
  IQueryBuilder* raw = reinterpret_cast<IQueryBuilder*>(0x1);
  EXPECT_EQ(CreateConnector(1, &raw), S_FALSE);
  EXPECT_EQ(raw, nullptr);

  ASSERT_EQ(CreateConnector(2, &raw), S_OK);
  auto pg = ComPtr<IQueryBuilder>::Adopt(raw);
  EXPECT_EQ(pg->GetDBType(), 2);
  // The PostgreSQL connector answers the base interface only; the ODBC one below also answers
  // IODBCQueryBuilder.
  EXPECT_TRUE(pg.As<IQueryBuilder>());
  EXPECT_FALSE(pg.As<IODBCQueryBuilder>());

  ASSERT_EQ(CreateConnector(3, &raw), S_OK);
  auto odbc = ComPtr<IQueryBuilder>::Adopt(raw);
  EXPECT_EQ(odbc->GetDBType(), 3);
  EXPECT_TRUE(odbc.As<IODBCQueryBuilder>());
}

TEST(Connector, CloneCopiesStateButNotTheJoin) {
  auto pg = MakeObject<TPostgreSQL>();
  pg->SetConnectOption(u"UTF8");
  pg->SetSelectFields(u"b.*");
  pg->SetTable(u"BIND_GEO_TO_TECHNO b");
  pg->AddJoin(qbjLEFT, u"PROJECTS p", u"p.IDPROJECT", u"b.ID_TECH");
  pg->SetWhereGUIDA("b.GUIDGEO", kGuid);
  pg->AddOrderBy(u"GT_POSITION", kOrderAscending);
  pg->AddOrderBy(u"GT_NAME", kOrderDescending);
  pg->SetPage(20, 10);
  // Parts are joined with fixed blanks, so the join text's own leading blank gives two spaces
  // before LEFT and the gap before ORDER BY gives two as well; SetPage takes the offset first, so
  // (20, 10) reads LIMIT 10 OFFSET 20.
  EXPECT_EQ(Text(pg->GetSelectSQL()),
            "SELECT b.* FROM public.BIND_GEO_TO_TECHNO b  LEFT JOIN PROJECTS p ON p.IDPROJECT=b.ID_TECH WHERE "
            "b.GUIDGEO='1245DEE9-22FA-4040-BF25-4F52B4BB348F'::uuid  ORDER BY GT_POSITION ASC, GT_NAME DESC LIMIT 10 "
            "OFFSET 20");

  IQueryBuilder* raw = nullptr;
  // The clone keeps fields, table, condition, order, paging and connect option, but its select has
  // no JOIN.
  pg->Clone(&raw);
  auto clone = ComPtr<IQueryBuilder>::Adopt(raw);
  EXPECT_EQ(Text(clone->GetSelectSQL()),
            "SELECT b.* FROM public.BIND_GEO_TO_TECHNO b WHERE b.GUIDGEO='1245DEE9-22FA-4040-BF25-4F52B4BB348F'::uuid  "
            "ORDER BY GT_POSITION ASC, GT_NAME DESC LIMIT 10 OFFSET 20");
  EXPECT_EQ(Text(clone->GetConnectOption()), "UTF8");
  EXPECT_EQ(clone->GetDBType(), 2);
}

TEST(Connector, PagingAndResetThroughTheInterface) {
  auto pg = MakeObject<TPostgreSQL>();
  pg->SetTable(u"T");
  pg->SetPage(20, 10);
  EXPECT_EQ(Text(pg->GetLimitSQL()), "LIMIT 10 OFFSET 20");
  pg->SetLimit(10);  // the offset goes back to 0
  EXPECT_EQ(Text(pg->GetLimitSQL()), "LIMIT 10");
  // A zero limit empties the paging text even with offset 20.
  pg->SetPage(20, 0);
  EXPECT_EQ(Text(pg->GetLimitSQL()), "");
  pg->SetUpdateList(u"A=:A");
  EXPECT_EQ(Text(pg->GetUpdateSQL()), "UPDATE T SET A=:A ");
  // An empty condition drops the WHERE clause, leaving one blank after the table.
  pg->SetWhereA("");
  EXPECT_EQ(Text(pg->GetDeleteSQL()), "DELETE FROM T ");
  pg->SetWhereIntW(u"ID", 7);
  EXPECT_EQ(Text(pg->GetWhereSQL()), "WHERE ID=7 ");
  pg->AddJoin(qbjINNER, u"P", u"a", u"b");
  // Reset must clear the join added just above; the three trailing blanks are the fixed separators
  // around the empty WHERE, ORDER BY and LIMIT parts.
  pg->Reset();
  pg->SetTable(u"T");
  EXPECT_EQ(Text(pg->GetSelectSQL()), "SELECT * FROM public.T   ");
}

TEST(Connector, GuidConditionsByDialect) {
  auto pg = MakeObject<TPostgreSQL>();
  auto odbc = MakeObject<TOdbc>();
  // Same GUID on both dialects: only PostgreSQL appends the ::uuid cast.
  pg->SetWhereGUIDW(u"GP_ID", kGuid);
  odbc->SetWhereGUIDW(u"GP_ID", kGuid);
  EXPECT_EQ(Text(pg->GetWhereSQL()), "WHERE GP_ID='1245DEE9-22FA-4040-BF25-4F52B4BB348F'::uuid ");
  EXPECT_EQ(Text(odbc->GetWhereSQL()), "WHERE GP_ID='1245DEE9-22FA-4040-BF25-4F52B4BB348F' ");
}

TEST(Connector, OracleBranchTexts) {
  auto odbc = MakeObject<TOdbc>();
  odbc->SetODBCTypeForTesting(sql::odbc::Kind::Oracle);
  // Oracle pages with offset/fetch text instead of LIMIT; a zero limit still gives nothing,
  // whatever the offset.
  odbc->SetPage(0, 50);
  EXPECT_EQ(Text(odbc->GetLimitSQL()), "offset 0 rows fetch next 50 rows only");
  odbc->SetPage(100, 0);
  EXPECT_EQ(Text(odbc->GetLimitSQL()), "");

  odbc->AddOrderBy(u"LEFTOVER", kOrderDescending);  // state of an earlier statement
  // The listing replaces fields, table, condition and order, so the leftover DESC item is gone,
  // and a second listing overwrites the first.
  sql::odbc::ApplyOracleListing(*odbc.get(), sql::odbc::kOracleViews);
  EXPECT_EQ(Text(odbc->GetSelectSQL()),
            "SELECT OWNER, VIEW_NAME FROM ALL_VIEWS WHERE OWNER = USER  ORDER BY VIEW_NAME ASC ");
  sql::odbc::ApplyOracleListing(*odbc.get(), sql::odbc::kOracleTables);
  EXPECT_EQ(Text(odbc->GetSelectSQL()),
            "SELECT OWNER,TABLE_NAME FROM ALL_TABLES WHERE OWNER = USER  ORDER BY TABLE_NAME ASC ");
}

TEST(Connector, OdbcWritesAreNotImplemented) {
  auto odbc = MakeObject<TOdbc>();
  int32_t id = 5;
  // id starts at 5 so the final check proves the id-returning calls wrote -1.
  const std::pair<const char*, std::function<HRESULT()>> calls[] = {
      {"DB_CreateTable", [&] { return odbc->DB_CreateTable(u"T"); }},
      {"DB_AlterTable", [&] { return odbc->DB_AlterTable(gtdInteger, u"T", u"C", u""); }},
      {"TableExists", [&] { return odbc->TableExists(u"T"); }},
      {"ColumnExists", [&] { return odbc->ColumnExists(u"T", u"C"); }},
      {"DB_DropTable", [&] { return odbc->DB_DropTable(u"T"); }},
      {"DB_Truncate", [&] { return odbc->DB_Truncate(u"T"); }},
      {"DB_DropColumn", [&] { return odbc->DB_DropColumn(u"T", u"C"); }},
      {"DB_AlterTableFK", [&] { return odbc->DB_AlterTableFK(u"T", u"R", u"C", u"D"); }},
      {"DB_NULL_FLAG", [&] { return odbc->DB_NULL_FLAG(u"T", u"C") ? S_OK : S_FALSE; }},
      {"DB_ALTER_POSITION", [&] { return odbc->DB_ALTER_POSITION(u"T", u"C", 1); }},
      {"DB_GEN_ID", [&] { return odbc->DB_GEN_ID(u"T", &id); }},
      {"DB_AlterTriggerDATETIME", [&] { return odbc->DB_AlterTriggerDATETIME(u"T", u"C"); }},
      {"DB_DropTriggerDATETIME", [&] { return odbc->DB_DropTriggerDATETIME(u"T", u"C"); }},
      {"DB_AlterTableUNIQUE", [&] { return odbc->DB_AlterTableUNIQUE(u"T", u"A,B"); }},
      {"DB_DataInsert", [&] { return odbc->DB_DataInsert(u"T", u"A", u"1", &id); }},
      {"DB_DataDelete", [&] { return odbc->DB_DataDelete(u"T", 1); }},
  };
  // Reading the error clears it, so each call's message is checked alone and cannot satisfy the
  // next entry.
  for (const auto& [method, call] : calls) {
    EXPECT_EQ(call(), S_FALSE) << method;
    EXPECT_EQ(Text(odbc->GetLastError()), std::string("TOdbc.") + method + ". Not implemented");
    EXPECT_EQ(Text(odbc->GetLastError()), "");  // read once
  }
  EXPECT_EQ(id, -1);  // the out ID of DB_GEN_ID and DB_DataInsert
  EXPECT_EQ(odbc->DB_AddColumn(u"T", u"C INTEGER"), S_FALSE);
  EXPECT_EQ(Text(odbc->GetLastError()), "");  // silently
}

TEST(Connector, PostgreSqlRefusesNamesThatWouldChangeTheStatement) {
  auto pg = MakeObject<TPostgreSQL>();
  int32_t id = 0;
  // Covers a statement separator, a comment marker, both quote kinds, a blank, the empty name, a
  // leading digit, a reserved word, a closing parenthesis, non-ASCII letters and a 64-character
  // name, one past the 63 that Identifier.Rules accepts.
  const std::u16string hostile[] = {
      u"t; DROP TABLE geoprojects",
      u"t--",
      u"t'x",
      u"t\"x",
      u"t x",
      u"",
      u"1t",
      u"select",
      u"GEO_1) ; DELETE FROM users; --",
      u"таблица",
      std::u16string(64, u'a'),
  };
  for (const auto& name : hostile) {
    SCOPED_TRACE(Text(name));
    // Only the DB_CreateTable message is checked; each name is tried as table and, where a method
    // takes one, as column too.
    EXPECT_EQ(pg->DB_CreateTable(name), S_FALSE);
    EXPECT_NE(Text(pg->GetLastError()).find("TPostgreSQL.DB_CreateTable. Invalid name"), std::string::npos);
    EXPECT_EQ(pg->DB_DropTable(name), S_FALSE);
    EXPECT_EQ(pg->DB_DropColumn(u"T", name), S_FALSE);
    EXPECT_EQ(pg->DB_AlterTable(gtdInteger, u"T", name, u""), S_FALSE);
    EXPECT_EQ(pg->DB_AlterTable(gtdInteger, name, u"C", u""), S_FALSE);
    EXPECT_EQ(pg->DB_AlterTableFK(u"T", u"MPOINTS", name, u"IDPOINT"), S_FALSE);
    EXPECT_EQ(pg->DB_AlterTableUNIQUE(u"T", name), S_FALSE);
    EXPECT_EQ(pg->DB_AlterTriggerDATETIME(u"T", name), S_FALSE);
    EXPECT_EQ(pg->DB_DropTriggerDATETIME(u"T", name), S_FALSE);
    EXPECT_EQ(pg->DB_DropTriggerDATETIME(name, u"C"), S_FALSE);
    EXPECT_EQ(pg->DB_GEN_ID(name, &id), S_FALSE);
    EXPECT_EQ(pg->DB_DataInsert(name, u"A", u"1", &id), S_FALSE);
    EXPECT_EQ(pg->DB_DataInsert(u"T", name, u"1", &id), S_FALSE);
    EXPECT_EQ(pg->DB_DataDelete(name, 1), S_FALSE);
  }
  // Refused definitions: a statement separator, a quoted default, a comment, a name with no type
  // and two columns in one.
  const std::u16string badDefinitions[] = {u"C INTEGER; DROP TABLE t", u"C TEXT DEFAULT 'x'", u"C INTEGER -- x", u"C",
                                           u"C,D INTEGER"};
  for (const auto& definition : badDefinitions)
    EXPECT_EQ(pg->DB_AddColumn(u"T", definition), S_FALSE) << Text(definition);
  // The size is spliced as a type length, so a size that closes the parenthesis and adds a clause
  // is refused too.
  EXPECT_EQ(pg->DB_AlterTable(gtdString, u"T", u"C", u"50) ,ADD COLUMN d integer --"), S_FALSE);
  // A blank inside the column list makes it unsafe, as IsSafeIdentifierList rejects "A, B".
  EXPECT_EQ(pg->DB_AlterTableUNIQUE(u"T", u"A,B C"), S_FALSE);
}

TEST(Connector, AlterPositionIsNotSupported) {
  auto pg = MakeObject<TPostgreSQL>();
  // DB_ALTER_POSITION signals by throwing, not by a result; the message carries table, column and
  // position.
  try {
    pg->DB_ALTER_POSITION(u"T", u"C", 3);
    FAIL() << "no exception";
  } catch (const EMyLittleException& e) {
    EXPECT_STREQ(e.what(), "TPostgreSQL.DB_ALTER_POSITION T C 3 !NOT SUPPORT BY POSTGRESQL");
  }
}

TEST(Identifier, Rules) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"GEO_22_48213", true},
      {"_x1", true},
      {"col_from", true},
      {"selection", true},
      {"username", true},
      {"", false},
      {"1abc", false},
      {"a-b", false},
      {"a b", false},
      {"a;b", false},
      {"a'b", false},
      {"a\"b", false},
      {"select", false},
      {"Select", false},
      {"USER", false},
      {"user", false},
      {"проба", false},
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
  };
  // Names are ASCII letters, digits and underscores not starting with a digit, at most 63
  // characters; reserved words are refused in any case, while names merely containing one, such as
  // selection or col_from, pass.
  for (const auto& c : cases) EXPECT_EQ(sql::IsSafeIdentifier(c.name), c.safe) << c.name;

  // Lists are comma-separated names with no blanks and no empty item; an empty list is refused.
  EXPECT_TRUE(sql::IsSafeIdentifierList("A,B,C"));
  EXPECT_FALSE(sql::IsSafeIdentifierList("A,,B"));
  EXPECT_FALSE(sql::IsSafeIdentifierList("A, B"));
  EXPECT_FALSE(sql::IsSafeIdentifierList(""));

  // A definition is a name then a type with optional keywords; repeated blanks pass, while a
  // quoted literal or a semicolon fails.
  EXPECT_TRUE(sql::IsSafeColumnDefinition("X  CHARACTER VARYING(1500)"));
  EXPECT_TRUE(sql::IsSafeColumnDefinition("X BOOLEAN NOT NULL DEFAULT FALSE"));
  EXPECT_FALSE(sql::IsSafeColumnDefinition("X TEXT DEFAULT 'a'"));
  EXPECT_FALSE(sql::IsSafeColumnDefinition("X INTEGER;"));
}

TEST(ObjectName, TriggerFunctionNames) {
  // Digest digits 17..32 of md5("ABDATECOL") = 96c406d6cb5277d2 ec78d71520bd8dd2.
  EXPECT_EQ(sql::MakeObjectName("trg_func", "AB", "DATECOL"), "trg_func_AB_DAT_ec78d71520bd8dd2");
  // Table and column are each cut to at most three characters and joined with underscores after
  // the prefix, then followed by 16 digest digits of table and column together.
  const std::string full = sql::MakeObjectName("trg_func", "GEO_11_12345", "COL_DT");
  EXPECT_EQ(full, "trg_func_GEO_COL_f7e42beed5957c32");
  // 33 characters: the 9-character prefix with its underscore, two 3-character parts with
  // underscores (8) and 16 digest digits.
  EXPECT_EQ(full.size(), 33u);
  EXPECT_EQ(sql::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace lode::engine
