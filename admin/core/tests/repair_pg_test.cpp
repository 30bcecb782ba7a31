// The repair of sequences, owners, grants and default-order indexes against databases of
// the test cluster.
#include "vkadmin/repair.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <lode/schema_version.h>
#include <lode/test/pg.h>

#include "lode/db/pg_connection.h"
#include "order_tables.h"

namespace {

namespace pgtest = lode::test;

// Runs the query as superuser and returns the first column of the first row as text, or "<null>"
// when there is no row, no column or an SQL NULL.
std::string One(const std::string& db, const std::string& sql) {
  const auto rows = pgtest::Query(pgtest::SuperConnInfo(db), sql);
  return rows.empty() || rows[0].empty() || !rows[0][0] ? std::string("<null>") : *rows[0][0];
}

vkadmin::TConnectParams Entry(const std::string& db, bool admin = true) {
  vkadmin::TConnectParams e;
  // Clear resets every field first, so only the fields set below differ from the defaults.
  e.Clear();
  e.serverName = pgtest::Server().host;
  e.serverPort = static_cast<uint16_t>(pgtest::Server().port);
  // admin picks the server's admin login; false picks the ordinary user, which the failure tests
  // use as a login without the rights the repair needs.
  e.username = admin ? pgtest::Server().adminUser : pgtest::Server().user;
  e.password = admin ? pgtest::Server().adminPassword : pgtest::Server().password;
  e.dbname = db;
  return e;
}

// A database of the current schema with what goes wrong in the field: an engine data
// table (as the engine makes one) whose identity sequence lags behind its rows, one owned
// by the wrong role, a quoted upper-case table and a materialized view.
std::string BrokenDatabase() {
  const std::string db = pgtest::CreateDatabase();
  // The identity is added after the table exists and the ten rows are inserted with OVERRIDING
  // SYSTEM VALUE, so the sequence still stands at 1 while the ids reach 10. Unquoted names fold to
  // lower case, which is why the logs say geo_11_00001. GEO_21_00002 keeps the creating superuser
  // as owner, and the materialized view depends on GEO_11_00001.
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "CREATE TABLE public.GEO_11_00001 (ID integer NOT NULL, CONSTRAINT GEO_11_00001_PK PRIMARY KEY (ID));"
               "ALTER TABLE IF EXISTS public.GEO_11_00001 OWNER to role_verkant;"
               "GRANT ALL ON TABLE public.GEO_11_00001 TO role_verkant WITH GRANT OPTION;"
               "ALTER TABLE public.GEO_11_00001 ALTER COLUMN ID ADD GENERATED ALWAYS AS IDENTITY "
               "(SEQUENCE NAME public.GEO_11_00001_ID_seq START WITH 1 INCREMENT BY 1 CACHE 1);"
               "INSERT INTO public.GEO_11_00001 (ID) OVERRIDING SYSTEM VALUE SELECT generate_series(1, 10);"
               "CREATE TABLE public.GEO_21_00002 (ID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, PID integer);"
               "INSERT INTO public.GEO_21_00002 (PID) VALUES (1), (2);"
               "CREATE TABLE public.\"UPPER Table\" (id integer GENERATED ALWAYS AS IDENTITY, v text);"
               "INSERT INTO public.\"UPPER Table\" (v) VALUES ('a');"
               "CREATE MATERIALIZED VIEW public.geo_counts AS SELECT count(*) AS n FROM public.GEO_11_00001;");
  return db;
}

// Owners, grants and sequence positions of everything the repair may touch.
std::string State(const std::string& db) {
  // Sorted lines of kind, name, owner and ACL for every relation and routine in public, each
  // sequence's last_value and the database's owner and ACL. Comparing two results therefore shows
  // any change the repair made.
  return One(db,
             "SELECT string_agg(x, E'\\n' ORDER BY x) FROM ("
             "  SELECT format('%s %s %s %s', c.relkind, c.oid::regclass, pg_get_userbyid(c.relowner), c.relacl) AS x"
             "  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public'"
             "  UNION ALL SELECT format('proc %s %s %s', p.oid::regprocedure, pg_get_userbyid(p.proowner), p.proacl)"
             "  FROM pg_proc p WHERE p.pronamespace = 'public'::regnamespace"
             "  UNION ALL SELECT format('seq %s %s', sequencename, last_value) FROM pg_sequences"
             "  UNION ALL SELECT format('db %s %s', pg_get_userbyid(datdba), datacl) FROM pg_database"
             "  WHERE datname = current_database()) s");
}

using Log = std::vector<std::string>;

// Runs the chosen parts and collects each log line in the order it was emitted.
Log Repair(const vkadmin::TConnectParams& entry, int chosen, bool showOnly) {
  Log log;
  vkadmin::RunRepair(entry, chosen, showOnly, [&](const std::string& line) { log.push_back(line); });
  return log;
}

// Matches whole lines only, never a part of one.
bool Has(const Log& log, const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); }

// Ends each line with a newline. The result serves both as trace text and for substring searches
// such as the error marker.
std::string Joined(const Log& log) {
  std::string all;
  for (const std::string& l : log) all += l + "\n";
  return all;
}

// Bit-OR of the two part flags, so both the sequences part and the owners part run.
const int kBoth = vkadmin::kFixSequences | vkadmin::kFixOwners;

TEST(RepairTest, ShowOnlyListsAndChangesNothing) {
  const std::string db = BrokenDatabase();
  const std::string before = State(db);
  const Log log = Repair(Entry(db), kBoth, /*showOnly=*/true);
  SCOPED_TRACE(Joined(log));
  EXPECT_EQ(State(db), before);
  // The escaped underscores make LIKE match the literal vk_adm_ prefix; a count of 0 means no
  // helper routines of the repair are left behind.
  EXPECT_EQ(One(db, "SELECT count(*) FROM pg_proc WHERE proname LIKE 'vk\\_adm\\_%'"), "0");
  // The sequences part lists the lagging sequence without moving it.
  const Log sequences{"Последовательности:", "Таблица: geo_11_00001; последовательность отстаёт, будет установлено: 10",
                      "Найдено: 1"};
  // std::search requires the three lines to appear consecutively and in this order. The 10 is the
  // highest id in GEO_11_00001.
  EXPECT_TRUE(std::search(log.begin(), log.end(), sequences.begin(), sequences.end()) != log.end());
  EXPECT_TRUE(Has(log, "Тип объектов: Таблицы и Представления (кроме geo-таблиц) (на текущий момент) "));
  EXPECT_TRUE(Has(log, "postgres: public.\"UPPER Table\""));
  EXPECT_TRUE(Has(log, "postgres: public.geo_counts"));
  EXPECT_TRUE(Has(log, "Тип объектов: Таблицы и Представления (geo-таблицы) (на текущий момент) "));
  EXPECT_TRUE(Has(log, "postgres: public.geo_21_00002"));
  EXPECT_TRUE(Has(log, "владелец: role_verkant: будет разрешено ALL для public.geo_11_00001"));
  EXPECT_TRUE(Has(log, "владелец: postgres: будет разрешено SELECT для public.actions"));
  // end()[-3] is the third line from the end: the owners part's closing line comes before the
  // clean-up's two lines.
  EXPECT_EQ(log.end()[-3], "Выполнено");  // the owners part, then the clean-up
  EXPECT_EQ(log.end()[-2], "Чистка служебных процедур");
  EXPECT_EQ(log.back(), "Выполнено");
  EXPECT_EQ(Joined(log).find(">Возникла ошибка"), std::string::npos);
}

TEST(RepairTest, FullRepairFixesOwnersGrantsAndSequencesAndASecondRunFindsNothing) {
  const std::string db = BrokenDatabase();
  const Log first = Repair(Entry(db), kBoth, /*showOnly=*/false);
  {
    SCOPED_TRACE(Joined(first));
    EXPECT_EQ(Joined(first).find(">Возникла ошибка"), std::string::npos);
    EXPECT_TRUE(Has(first, "Таблица: geo_11_00001; установленное значение последовательности: 10"));
    EXPECT_TRUE(Has(first, "Исправлено: 1"));
    EXPECT_TRUE(Has(first, "pg_database_owner: public.\"UPPER Table\""));
    EXPECT_TRUE(Has(first, "pg_database_owner: public.geo_counts"));
    EXPECT_TRUE(Has(first, "role_verkant: public.geo_21_00002"));
    EXPECT_TRUE(Has(first, "role_verkant: разрешено SELECT для public.actions"));
    EXPECT_EQ(first.back(), "Выполнено");
  }
  // The sequence moved: the next row gets the id after the highest.
  EXPECT_EQ(One(db, "INSERT INTO public.GEO_11_00001 DEFAULT VALUES RETURNING ID"), "11");
  EXPECT_EQ(One(db, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = current_database()"),
            "vk_db_owners");
  EXPECT_EQ(One(db, "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE oid = 'public.\"UPPER Table\"'::regclass"),
            "pg_database_owner");
  EXPECT_EQ(One(db, "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE oid = 'public.geo_counts'::regclass"),
            "pg_database_owner");
  EXPECT_EQ(One(db, "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE oid = 'public.geo_21_00002'::regclass"),
            "role_verkant");
  EXPECT_EQ(One(db, "SELECT pg_get_userbyid(proowner) FROM pg_proc WHERE proname = 'write_actionlogs'"),
            "pg_database_owner");
  // The admin login must end up holding vk_db_owners with the admin option; PostgreSQL prints
  // booleans as "t" or "f", which the checks compare as text.
  EXPECT_EQ(
      One(db, "SELECT pg_has_role('" + pgtest::Server().adminUser + "', 'vk_db_owners', 'USAGE WITH ADMIN OPTION')"),
      "t");
  // The grants: read-only objects, ordinary tables, and what the engine needs of its own.
  struct Grant {
    const char* object;
    const char* privilege;
    const char* held;
  };
  // Each case is one privilege that role_verkant must hold ("t") or must not hold ("f") after the
  // repair.
  for (const Grant& g :
       {Grant{"public.actions", "SELECT", "t"}, Grant{"public.actions", "INSERT", "f"},
        Grant{"public.\"UPPER Table\"", "DELETE", "t"}, Grant{"public.\"UPPER Table\"", "TRUNCATE", "f"},
        Grant{"public.geo_11_00001", "TRUNCATE", "t"}, Grant{"public.geo_11_00001", "REFERENCES", "t"},
        Grant{"public.mpoints", "REFERENCES", "t"}, Grant{"public.mpoints", "UPDATE", "t"},
        Grant{"public.geo_counts", "SELECT", "t"}}) {
    SCOPED_TRACE(std::string(g.object) + " " + g.privilege);
    EXPECT_EQ(
        One(db, std::string("SELECT has_table_privilege('role_verkant', '") + g.object + "', '" + g.privilege + "')"),
        g.held);
  }
  EXPECT_EQ(One(db, "SELECT count(*) FROM pg_proc WHERE proname LIKE 'vk\\_adm\\_%'"), "0");

  const Log second = Repair(Entry(db), kBoth, /*showOnly=*/false);
  SCOPED_TRACE(Joined(second));
  EXPECT_EQ(Joined(second).find(">Возникла ошибка"), std::string::npos);
  // The sequence was fixed on the first run, so nothing lags any more.
  EXPECT_TRUE(Has(second, "Исправлено: 0"));
  // Only the grants are listed again, each object once.
  Log kinds;
  for (const std::string& l : second)
    if (l.starts_with("Тип объектов: ")) kinds.push_back(l);
  EXPECT_EQ(kinds, Log{"Тип объектов: Права на объекты (таблицы, представлени) (после исправления) "});
  // One grant line per table, view, materialized view and sequence outside the system schemas, so
  // equal counts mean each object is listed exactly once.
  const auto granted = std::count_if(second.begin(), second.end(),
                                     [](const std::string& l) { return l.starts_with("role_verkant: разрешено "); });
  EXPECT_EQ(std::to_string(granted),
            One(db,
                "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
                " WHERE c.relkind IN ('r', 'v', 'm', 'S') AND n.nspname NOT IN ('information_schema', 'pg_catalog')"
                " AND n.nspname NOT LIKE 'pg\\_toast%'"));
}

// A fresh database has no lagging sequence. This test drives the steps one by one: PrepareRepair
// must succeed first, because FixSequences fails without it further down. FinishRepair adds the
// clean-up's two lines.
TEST(RepairTest, SequencesAloneWithoutALaggingOne) {
  const std::string db = pgtest::CreateDatabase();
  Log log;
  const auto sink = [&](const std::string& line) { log.push_back(line); };
  ASSERT_TRUE(vkadmin::PrepareRepair(Entry(db), sink)) << Joined(log);
  vkadmin::FixSequences(Entry(db), sink);
  EXPECT_EQ(log, (Log{"Последовательности:", "Исправлено: 0"}));
  vkadmin::FinishRepair(Entry(db), sink);
  EXPECT_EQ(log, (Log{"Последовательности:", "Исправлено: 0", "Чистка служебных процедур", "Выполнено"}));
}

TEST(RepairTest, FailuresEndTheirStepWithTheirLine) {
  const std::string db = BrokenDatabase();
  const std::string before = State(db);
  struct Case {
    const char* what;
    vkadmin::TConnectParams entry;
    std::string failure;  // in the only line
  };
  vkadmin::TConnectParams wrong = Entry(db);
  // A password that fails authentication; its text is also checked never to appear in the logged
  // line.
  wrong.password += "x";
  const Case cases[] = {
      // The preparation fails: nothing else runs, no clean-up either.
      {"wrong password", wrong, "password authentication failed"},
      // A login that may not hand routines to postgres.
      {"not a superuser", Entry(db, false), ">Возникла ошибка: [FIX_SCRIPT_BEFORE] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Log log = Repair(c.entry, kBoth, false);
    // A failing preparation ends the whole repair with exactly one line.
    ASSERT_EQ(log.size(), 1u) << Joined(log);
    EXPECT_NE(log[0].find(c.failure), std::string::npos) << log[0];
    EXPECT_EQ(log[0].find(wrong.password), std::string::npos);
  }
  // Neither failure changed owners, grants or sequences.
  EXPECT_EQ(State(db), before);

  // Owners without the right to grant the owner role: the step's line, no "Выполнено".
  Log log;
  // FixOwners called on its own with the ordinary login and showOnly false.
  vkadmin::FixOwners(
      Entry(db, false), [&](const std::string& line) { log.push_back(line); }, false);
  ASSERT_EQ(log.size(), 2u) << Joined(log);
  EXPECT_EQ(log[0], "Владельца базы данных и объектов (экспериментальное):");
  // rfind with position 0 succeeds only when the line starts with the prefix, so this is a
  // starts-with check.
  EXPECT_EQ(log[1].rfind(">Возникла ошибка на шаге [2.1]: ", 0), 0u) << log[1];
  log.clear();
  vkadmin::FixSequences(wrong, [&](const std::string& line) { log.push_back(line); });
  ASSERT_EQ(log.size(), 2u) << Joined(log);
  EXPECT_NE(log[1].find("password authentication failed"), std::string::npos);
  // Without the service routines the sequences query fails at its step.
  log.clear();
  // PrepareRepair was not called here, so the step's query fails at [2] and nothing changes.
  vkadmin::FixSequences(Entry(db), [&](const std::string& line) { log.push_back(line); });
  ASSERT_EQ(log.size(), 2u) << Joined(log);
  EXPECT_EQ(log[1].rfind(">Возникла ошибка: [2] ", 0), 0u) << log[1];
  EXPECT_EQ(State(db), before);
}

// What the index script leaves on the tables: each order index and each table's rows.
std::string OrderIndexState(const std::string& db) {
  // Order index definitions of the geo_ tables, one per line, then " / " and the row counts of the
  // three order tables. Without any index, string_agg over no rows gives NULL, hence "<null> / 41
  // 40 40".
  return One(db,
             "SELECT string_agg(tablename || ': ' || indexdef, E'\\n' ORDER BY tablename) FROM pg_indexes WHERE "
             "tablename LIKE 'geo\\_%' AND indexname LIKE '%\\_id\\_ix'") +
         " / " +
         One(db,
             "SELECT (SELECT count(*) FROM geo_20_00010) || ' ' || (SELECT count(*) FROM geo_22_00011) || ' ' || "
             "(SELECT count(*) FROM geo_30_00012)");
}

TEST(RepairTest, TablesGetTheirDefaultOrderIndexOncePastOneTooLongForIt) {
  const std::string db = BrokenDatabase();
  vkadmin::test::WriteOrderTables(db);
  const auto& tables = vkadmin::test::OrderTables();
  const std::string none = OrderIndexState(db);
  ASSERT_EQ(none, "<null> / 41 40 40");

  // Show-only changes nothing, and says nothing of the indexes.
  Log log = Repair(Entry(db), vkadmin::kFixSequences, /*showOnly=*/true);
  EXPECT_EQ(OrderIndexState(db), none);
  EXPECT_FALSE(Has(log, "Индексы порядка строк:")) << Joined(log);

  // The long name's table keeps its rows and no index; the tables after it get theirs.
  log = Repair(Entry(db), vkadmin::kFixSequences, /*showOnly=*/false);
  SCOPED_TRACE(Joined(log));
  const auto at = std::find(log.begin(), log.end(), "Индексы порядка строк:");
  // Seven lines from the heading to the end: the heading, three table lines, the count, and the
  // clean-up's two lines.
  ASSERT_EQ(log.end() - at, 7);
  // PostgreSQL rejects the first table's index because its key row is too large. The repair logs
  // that and goes on to the next tables, keeping the table's rows.
  EXPECT_EQ(at[1].rfind("Таблица: geo_20_00010; индекс порядка строк не создан: index row size ", 0), 0u) << at[1];
  EXPECT_EQ(at[2], "Таблица: geo_22_00011; создан индекс geo_22_00011_borehole_name_col_from_id_ix");
  EXPECT_EQ(at[3], "Таблица: geo_30_00012; создан индекс geo_30_00012_production_name_id_ix");
  EXPECT_EQ(at[4], "Создано: 2");
  EXPECT_EQ(Log(at + 5, log.end()), (Log{"Чистка служебных процедур", "Выполнено"}));
  const std::string made = OrderIndexState(db);
  EXPECT_EQ(made, std::string("geo_22_00011: CREATE INDEX ") + tables[1].index +
                      " ON public.geo_22_00011 USING btree (borehole_name, col_from, id)\n"
                      "geo_30_00012: CREATE INDEX " +
                      tables[2].index + " ON public.geo_30_00012 USING btree (production_name, id) / 41 40 40");
  // The repair leaves the schema version at the library's current one.
  EXPECT_EQ(One(db, "SELECT max(vers) FROM versioninfo"), std::to_string(lode::kSchemaVersion));

  // A second run makes nothing and changes nothing.
  const std::string outline = pgtest::SchemaOutline(db);
  log = Repair(Entry(db), vkadmin::kFixSequences, /*showOnly=*/false);
  EXPECT_TRUE(Has(log, "Создано: 0")) << Joined(log);
  EXPECT_EQ(OrderIndexState(db), made);
  EXPECT_EQ(pgtest::SchemaOutline(db), outline);
}

TEST(RepairTest, ScriptsOnAConnection) {
  std::shared_ptr<lode::db::PgConnection> none;
  // A null connection yields failure with an empty message.
  const vkadmin::TConResult nothing = vkadmin::RunScriptOnConnection(none, "SELECT 1");
  EXPECT_FALSE(nothing.DoneSuccess);
  EXPECT_EQ(nothing.EMessage, "");
  std::shared_ptr<lode::db::PgConnection> connection;
  ASSERT_TRUE(vkadmin::OpenPGConnection(Entry(pgtest::FreshDatabase()), connection).DoneSuccess);
  // A script of only whitespace counts as a failure.
  EXPECT_FALSE(vkadmin::RunScriptOnConnection(connection, " \n\t").DoneSuccess);
  std::vector<bool> progress;
  const vkadmin::TConResult ran =
      vkadmin::RunScriptOnConnection(connection, "CREATE TABLE script_a (i int); CREATE TABLE script_b (i int);",
                                     [&](bool running) { progress.push_back(running); });
  EXPECT_TRUE(ran.DoneSuccess) << ran.EMessage;
  // The callback is called with true before the script runs and with false after it.
  EXPECT_EQ(progress, (std::vector<bool>{true, false}));
  EXPECT_EQ(One(pgtest::FreshDatabase(), "SELECT count(*) FROM pg_class WHERE relname IN ('script_a', 'script_b')"),
            "2");
  const vkadmin::TConResult failed =
      vkadmin::RunScriptOnConnection(connection, "CREATE TABLE script_c (i int); SELECT * FROM no_such_table;");
  EXPECT_FALSE(failed.DoneSuccess);
  EXPECT_NE(failed.EMessage.find("no_such_table"), std::string::npos);
  // After the failing script the connection is closed. script_c is also absent, so the first
  // statement did not persist either.
  EXPECT_FALSE(connection->Connected());
  EXPECT_EQ(One(pgtest::FreshDatabase(), "SELECT count(*) FROM pg_class WHERE relname = 'script_c'"), "0");
}

}  // namespace
