// The schema scripts: the version chain, its guards, and the objects as the data engine
// and the administration program use them. Scripts run the way the administration
// program runs them: the whole file as one command.
#include "lode/test/pg.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lode/schema_version.h"

namespace lode::test {
namespace {

std::string Migration(int n) { return "migration_" + std::to_string(n) + ".sql"; }

void RunScript(const std::string& db, const std::string& script) { Exec(SuperConnInfo(db), SchemaScript(script)); }

std::string One(const std::string& conninfo, const std::string& sql) {
  auto rows = Query(conninfo, sql);
  if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0]) throw std::runtime_error("expected one value: " + sql);
  return *rows[0][0];
}

std::string Version(const std::string& db) { return One(SuperConnInfo(db), "SELECT max(vers)::text FROM versioninfo"); }

std::string ErrorOf(const std::string& conninfo, const std::string& sql) {
  try {
    Exec(conninfo, sql);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(SchemaChain, EachStepLeavesExactlyItsVersion) {
  const std::string db = CreateDatabase("template0");
  RunScript(db, "schema_0.sql");
  EXPECT_EQ(Version(db), "49");
  EXPECT_EQ(One(SuperConnInfo(db), "SELECT count(*) FROM versioninfo"), "1");
  for (int n = 50; n <= kSchemaVersion; ++n) {
    SCOPED_TRACE(Migration(n));
    RunScript(db, Migration(n));
    EXPECT_EQ(Version(db), std::to_string(n));
    EXPECT_EQ(One(SuperConnInfo(db),
                  "SELECT count(*) FROM versioninfo WHERE vers = " + std::to_string(n) + " AND db_update IS NOT NULL"),
              "1");
  }
  EXPECT_EQ(One(SuperConnInfo(db), "SELECT count(*) FROM versioninfo"), std::to_string(kSchemaVersion - 48));
  // The template of the tests was built with psql, one statement at a time: same schema.
  EXPECT_EQ(SchemaOutline(db), SchemaOutline(FreshDatabase()));
}

TEST(SchemaChain, ALoginReadsTheVersionAtEveryVersion) {
  // The engine checks the version before anything else, as the connected login (a member of
  // role_verkant, owner of nothing): an older database must answer it, not refuse it.
  for (int version : {49, 50, 55, kSchemaVersion - 1, kSchemaVersion}) {
    SCOPED_TRACE(version);
    const std::string db = version == kSchemaVersion ? CreateDatabase() : DatabaseAtVersion(version);
    EXPECT_EQ(One(ConnInfo(db), "SELECT max(VERS) FROM public.VERSIONINFO"), std::to_string(version));
  }
}

TEST(SchemaChain, AStepOnTheWrongVersionFailsAndChangesNothing) {
  struct Case {
    int version;  // of the database the step runs on; 48 = no schema
    std::string script;
    std::string message;
    std::string untouched;  // a table the step would have created
  };
  const std::string previous = std::to_string(kSchemaVersion - 1), current = std::to_string(kSchemaVersion);
  const std::vector<Case> cases = {
      {48, Migration(50), "no schema version", "rolesuser"},
      {49, Migration(51), "needs schema version 50, the database has 49", "actionlogs"},
      {49, Migration(kSchemaVersion), "needs schema version " + previous + ", the database has 49", ""},
      {50, Migration(50), "needs schema version 49, the database has 50", ""},
      {53, Migration(55), "needs schema version 54, the database has 53", "activedirectory_map"},
      {kSchemaVersion, Migration(kSchemaVersion), "needs schema version " + previous + ", the database has " + current,
       ""},
      {kSchemaVersion, "schema_0.sql", "already has a schema", ""},
      {49, "migration_50_fix_roles.sql", "needs schema version 50 or later", "rolesuser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + " on version " + std::to_string(c.version));
    const std::string db = c.version == kSchemaVersion ? CreateDatabase() : DatabaseAtVersion(c.version);
    const std::string before = c.version == 48 ? "" : SchemaOutline(db);
    const std::string error = ErrorOf(SuperConnInfo(db), SchemaScript(c.script));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    if (c.version > 48) {
      EXPECT_EQ(Version(db), std::to_string(c.version));
      EXPECT_EQ(SchemaOutline(db), before);
    }
    if (!c.untouched.empty()) {
      EXPECT_EQ(One(SuperConnInfo(db), "SELECT to_regclass('" + c.untouched + "') IS NULL"), "t");
    }
  }
}

// Roles belong to the whole server, so two databases may be made at once: a role another
// session creates between the script's check and its CREATE ROLE is left alone (PostgreSQL
// reports that race as a duplicate key of pg_authid, not as a duplicate object). The
// script's roles are renamed to logins of the test, dropped when it ends.
TEST(RoleScripts, ARoleAnotherSessionCreatesMeanwhileIsLeftAlone) {
  const std::string db = FreshDatabase();
  const std::string first = NewLoginName("grp"), second = NewLoginName("own");
  std::string script = SchemaScript("create_roles.sql");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"role_verkant", first}, {"vk_db_owners", second}})
    for (size_t at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size()))
      script.replace(at, from.size(), to);

  // Another session has created the second role and not yet committed.
  const std::unique_ptr<PGconn, decltype(&PQfinish)> other(PQconnectdb(SuperConnInfo(db).c_str()), PQfinish);
  ASSERT_EQ(PQstatus(other.get()), CONNECTION_OK);
  for (const std::string& sql : std::vector<std::string>{"BEGIN", "CREATE ROLE " + second + " NOLOGIN"})
    PQclear(PQexec(other.get(), sql.c_str()));

  std::string error = "not run";
  std::thread run([&] {
    try {
      Exec(SuperConnInfo(db), script);
      error.clear();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  // The script's CREATE ROLE waits for the other session's row; then that session commits.
  bool waits = false;
  for (int i = 0; i < 300 && !waits; ++i) {
    waits = One(SuperConnInfo(db),
                "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE '%" + second +
                    "%' AND pid <> pg_backend_pid()") == "1";
    if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  PQclear(PQexec(other.get(), "COMMIT"));
  run.join();
  EXPECT_TRUE(waits) << "the script never waited for the other session";
  EXPECT_EQ(error, "");
  EXPECT_EQ(
      One(SuperConnInfo(db), "SELECT count(*) FROM pg_roles WHERE rolname IN ('" + first + "', '" + second + "')"),
      "2");
}

TEST(SchemaChain, FixRolesRestoresTheBaseRightsAndIsIdempotent) {
  const std::string db = CreateDatabase();
  const std::string rights = R"(
    SELECT (SELECT string_agg(id || ':' || name, ',' ORDER BY id) FROM rolesuser) || ' / ' ||
           (SELECT string_agg(id || ':' || code, ',' ORDER BY id) FROM actions) || ' / ' ||
           (SELECT string_agg(role_id || '-' || action_id, ',' ORDER BY role_id, action_id) FROM roles_actions))";
  const std::string seeded = One(SuperConnInfo(db), rights);
  EXPECT_NE(seeded.find("1:Пользователь,2:Администратор"), std::string::npos) << seeded;
  EXPECT_NE(seeded.find("10:Главный технолог"), std::string::npos) << seeded;

  RunScript(db, "migration_50_fix_roles.sql");
  RunScript(db, "migration_50_fix_roles.sql");
  EXPECT_EQ(One(SuperConnInfo(db), rights), seeded);

  Exec(SuperConnInfo(db), "DELETE FROM roles_actions; DELETE FROM actions; DELETE FROM rolesuser WHERE id > 1");
  RunScript(db, "migration_50_fix_roles.sql");
  EXPECT_EQ(One(SuperConnInfo(db), rights), seeded);
  EXPECT_EQ(Version(db), std::to_string(kSchemaVersion));
  // New roles get ids after the seeded ones.
  EXPECT_EQ(One(SuperConnInfo(db), "INSERT INTO rolesuser (name) VALUES ('Новая роль') RETURNING id"), "11");
}

// The data engine's statements, written as the engine writes them: unquoted, upper case,
// run by a login of the system (a member of role_verkant, no owner of anything).
class EngineObjects : public ::testing::Test {
 protected:
  static std::string Login() { return ConnInfo(FreshDatabase()); }
  static void Engine(const std::string& sql) { Exec(Login(), sql); }
  static std::string EngineOne(const std::string& sql) { return One(Login(), sql); }

  // A data table as the engine creates it (identity ID with its named sequence).
  static void CreateDataTable(const std::string& table) {
    Engine("CREATE TABLE public." + table + " ( ID integer NOT NULL , CONSTRAINT " + table + "_PK PRIMARY KEY (ID));");
    Engine("ALTER TABLE IF EXISTS public." + table + " OWNER to role_verkant;");
    Engine("GRANT ALL ON TABLE public." + table + " TO role_verkant WITH GRANT OPTION;");
    Engine("ALTER TABLE public." + table +
           " ALTER COLUMN ID   ADD GENERATED ALWAYS AS IDENTITY (    SEQUENCE NAME public." + table +
           "_ID_seq    START WITH 1    INCREMENT BY 1    NO MINVALUE    NO MAXVALUE    CACHE 1  );");
  }
};

TEST_F(EngineObjects, TruncateEmptiesTheTableAndItsChildrenAndRestartsTheIdentity) {
  CreateDataTable("GEO_11_12345");
  CreateDataTable("GEO_21_54321");
  Engine("ALTER TABLE IF EXISTS public.GEO_21_54321 ADD COLUMN PID INTEGER;");
  Engine(
      "ALTER TABLE IF EXISTS public.GEO_21_54321     ADD CONSTRAINT GEO_21_54321_PID_fk FOREIGN KEY (PID)     "
      "REFERENCES public.GEO_11_12345 (ID) MATCH SIMPLE     ON UPDATE NO ACTION     ON DELETE NO ACTION     NOT "
      "VALID;");
  Engine("INSERT INTO public.GEO_11_12345 DEFAULT VALUES; INSERT INTO public.GEO_11_12345 DEFAULT VALUES;");
  Engine("INSERT INTO public.GEO_21_54321 (PID) VALUES (1), (2)");

  Engine("CALL public.truncate_table_with_restart_ident('public', 'GEO_11_12345');");
  EXPECT_EQ(EngineOne("SELECT count(*) FROM public.GEO_11_12345"), "0");
  EXPECT_EQ(EngineOne("SELECT count(*) FROM public.GEO_21_54321"), "0");
  EXPECT_EQ(EngineOne("INSERT INTO public.GEO_11_12345 DEFAULT VALUES RETURNING ID"), "1");

  // The name is an identifier, never SQL.
  EXPECT_NE(
      ErrorOf(Login(), "CALL public.truncate_table_with_restart_ident('public', 'GEO_11_12345; DROP TABLE geoparams')"),
      "");
  EXPECT_EQ(EngineOne("SELECT to_regclass('public.geoparams') IS NOT NULL"), "t");
}

TEST_F(EngineObjects, SequenceNameFindsTheIdentitySequenceByLowerCasedNames) {
  CreateDataTable("GEO_22_48213");
  const auto rows = Query(Login(),
                          "SELECT sequence_name, relname, attname  FROM public.vk_v_sequencename  "
                          "WHERE relname = lower('GEO_22_48213') AND attname = lower('ID');");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "public.geo_22_48213_id_seq");
  EXPECT_EQ(rows[0][1], "geo_22_48213");
  EXPECT_EQ(rows[0][2], "id");
  EXPECT_EQ(EngineOne("SELECT nextval('" + *rows[0][0] + "') as sequence_value;"), "1");
  EXPECT_EQ(EngineOne("SELECT nextval('" + *rows[0][0] + "') as sequence_value;"), "2");
  // The engine's own name of the sequence works too, and so does moving it after an import.
  EXPECT_EQ(EngineOne("select nextval('public.GEO_22_48213_ID_seq') as ID;"), "3");
  Engine("ALTER SEQUENCE GEO_22_48213_id_seq RESTART WITH 100");
  EXPECT_EQ(EngineOne("INSERT INTO public.GEO_22_48213 DEFAULT VALUES RETURNING ID"), "100");
  // Identity columns of the schema's own tables are listed as well.
  EXPECT_EQ(EngineOne("SELECT sequence_name FROM vk_v_sequencename WHERE relname = 'users' AND attname = 'userid'"),
            "public.users_userid_seq");
}

TEST_F(EngineObjects, CheckFieldNotNullableAnswersOneOrZero) {
  CreateDataTable("GEO_40_31337");
  Engine("ALTER TABLE IF EXISTS public.GEO_40_31337 ADD COLUMN depth DOUBLE PRECISION;");
  Engine("ALTER TABLE IF EXISTS public.GEO_40_31337 ADD COLUMN flag BOOLEAN NOT NULL DEFAULT FALSE;");
  struct Case {
    std::string column;
    std::vector<std::string> answer;  // no row for a column that does not exist
  };
  for (const Case& c :
       std::vector<Case>{{"ID", {"1"}}, {"FLAG", {"1"}}, {"DEPTH", {"0"}}, {"depth", {"0"}}, {"NOPE", {}}}) {
    SCOPED_TRACE(c.column);
    auto rows =
        Query(Login(), "SELECT IS_NOT_NULLABLE  FROM public.vk_f_checkfieldnotnullable('public', 'GEO_40_31337', '" +
                           c.column + "');");
    std::vector<std::string> answer;
    for (const auto& row : rows) answer.push_back(row.at(0).value_or("NULL"));
    EXPECT_EQ(answer, c.answer);
  }
}

TEST_F(EngineObjects, ParametersUpsertKeepsOneRowAndTheTextAsWritten) {
  const std::string id = "0D1F2C3B-4A59-4867-9786-A5B4C3D2E1F0";
  const std::string first = R"({"Unique":true})";
  const std::string second =
      R"({ "Associated" : "6F0E1D2C-3B4A-4958-8776-A5B4C3D2E1F0",  "Имя":"значение", "a":1.50 })";
  for (const std::string& json : {first, second})
    Engine("INSERT INTO GEOPARAMS (GPR_ID, GPR_JSON) VALUES ('" + id + "', '" + json +
           "') ON CONFLICT (GPR_ID) DO UPDATE SET GPR_JSON = EXCLUDED.GPR_JSON");
  EXPECT_EQ(EngineOne("SELECT count(*) FROM GEOPARAMS WHERE GPR_ID='" + id + "'::uuid"), "1");
  EXPECT_EQ(EngineOne("SELECT GPR_JSON FROM public.GEOPARAMS WHERE GPR_ID='" + id + "'::uuid"), second);
}

TEST_F(EngineObjects, CatalogueRowsAsTheEngineWritesAndReadsThem) {
  const std::string project = "1B2C3D4E-5F60-4718-8293-A4B5C6D7E8F9";
  const std::string table = "2B2C3D4E-5F60-4718-8293-A4B5C6D7E8F9";
  const std::string column = "3B2C3D4E-5F60-4718-8293-A4B5C6D7E8F9";
  Engine("INSERT INTO GEOPROJECTS (GP_ID,GP_NAME,GP_POSITION,GP_UPDATE) VALUES ('" + project +
         "','Участок',NULL,NULL)");
  EXPECT_NE(ErrorOf(Login(), "INSERT INTO GEOPROJECTS (GP_ID,GP_NAME) VALUES ('" + column + "','Участок')"), "");
  EXPECT_EQ(EngineOne("SELECT GP_NAME FROM public.GEOPROJECTS WHERE GP_ID='" + project + "'::uuid"), "Участок");

  Engine("INSERT INTO GEOTABLES (GT_PROJECTID,GT_ID,GT_NAME,GT_TYPE,GT_TABLE) VALUES ('" + project + "','" + table +
         "','Скважины',20,'GEO_20_11111')");
  EXPECT_EQ(
      EngineOne("SELECT count(*) FROM public.GEOTABLES WHERE GT_PROJECTID='" + project + "'::uuid and GT_PID IS NULL"),
      "1");
  EXPECT_EQ(EngineOne("SELECT GT_ID FROM public.GEOTABLES WHERE GT_TABLE='GEO_20_11111'"),
            "2b2c3d4e-5f60-4718-8293-a4b5c6d7e8f9");
  // One catalogue row per physical table, whatever the letter case.
  EXPECT_NE(ErrorOf(Login(), "INSERT INTO GEOTABLES (GT_PROJECTID,GT_ID,GT_NAME,GT_TYPE,GT_TABLE) VALUES ('" + project +
                                 "','" + column + "','Другая',20,'geo_20_11111')"),
            "");

  // A system column: inserted without the flags, which read false.
  Engine(
      "INSERT INTO GEOCOLUMNS (GC_PROJECTID,GC_TABLEID,GC_ID,GC_COLUMN,GC_NAME,GC_TYPEDATE,GC_TYPECOL,GC_POSITION) "
      "VALUES ('" +
      project + "','" + table + "','" + column + "','ID','ID',0,102,0)");
  const auto rows = Query(Login(), "SELECT * FROM vk_v_geodbcolumnsinfo WHERE gc_tableid='" + table + "'::uuid");
  ASSERT_EQ(rows.size(), 1u);
  const auto names =
      Query(Login(),
            "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns "
            "WHERE table_name = 'vk_v_geodbcolumnsinfo'");
  EXPECT_EQ(names.at(0).at(0),
            "gc_projectid,gc_tableid,gc_id,gc_column,gc_name,gc_typedate,gc_typecol,gc_isusercol,gc_iscomp,gc_default,"
            "gc_data,gc_min,gc_max,gc_measure,gc_position,gc_color,gc_formula,gc_pid,gc_items,gc_isattr,gc_null_flag");
  EXPECT_EQ(rows[0][7], "f");  // gc_isusercol
  EXPECT_EQ(rows[0][8], "f");  // gc_iscomp
  EXPECT_EQ(rows[0][19], "f");  // gc_isattr
  EXPECT_EQ(rows[0][20], "f");  // gc_null_flag

  // A technical project and its binding, read the way a project is opened.
  Exec(SuperConnInfo(FreshDatabase()),
       "INSERT INTO projects (idproject, prname, rights, xgeo) VALUES (26, 'Карьер', 1, 1500.5);"
       "INSERT INTO bind_geo_to_techno (id_tech, guidgeo) VALUES (26, '" +
           project + "')");
  EXPECT_EQ(EngineOne("SELECT p.prname || ' ' || p.rights || ' ' || p.xgeo FROM public.BIND_GEO_TO_TECHNO b LEFT JOIN "
                      "PROJECTS p ON p.IDPROJECT=b.ID_TECH WHERE b.GUIDGEO='" +
                      project + "'::uuid"),
            "Карьер 1 1500.5");
  EXPECT_EQ(EngineOne("SELECT max(VERS) FROM public.VERSIONINFO"), std::to_string(kSchemaVersion));
}

TEST_F(EngineObjects, DataTableDdlRunsAsALoginOfTheSystem) {
  CreateDataTable("GEO_22_48214");
  CreateDataTable("GEO_20_11112");
  for (const char* definition :
       {"depth INTEGER", "value DOUBLE PRECISION", "flag BOOLEAN NOT NULL DEFAULT FALSE",
        "name  CHARACTER VARYING(1500)", "sample_date TIMESTAMP WITHOUT TIME ZONE", "PID INTEGER", "pointcol INTEGER"})
    Engine(std::string("ALTER TABLE IF EXISTS public.GEO_22_48214 ADD COLUMN ") + definition + ";");

  Engine(
      "CREATE OR REPLACE FUNCTION public.trg_func_GEO_sam_adadec51e2978a11()   RETURNS trigger   LANGUAGE plpgsql  AS "
      "$$BEGIN  IF NEW.sample_date IS NULL THEN    NEW.sample_date = NOW()::timestamp WITHOUT TIME ZONE;  END IF;  "
      "RETURN NEW;END;$$;");
  Engine("ALTER FUNCTION public.trg_func_GEO_sam_adadec51e2978a11() OWNER TO role_verkant;");
  Engine("GRANT EXECUTE ON FUNCTION public.trg_func_GEO_sam_adadec51e2978a11() TO role_verkant;");
  Engine("GRANT EXECUTE ON FUNCTION public.trg_func_GEO_sam_adadec51e2978a11() TO postgres;");
  Engine(
      "CREATE OR REPLACE TRIGGER trg_GEO_22_48214_bi0 BEFORE INSERT ON public.GEO_22_48214 FOR EACH ROW EXECUTE "
      "FUNCTION public.trg_func_GEO_sam_adadec51e2978a11(); ");

  Engine(
      "ALTER TABLE IF EXISTS public.GEO_22_48214     ADD CONSTRAINT GEO_22_48214_PID_fk FOREIGN KEY (PID)     "
      "REFERENCES public.GEO_20_11112 (ID) MATCH SIMPLE     ON UPDATE NO ACTION     ON DELETE NO ACTION     NOT "
      "VALID;");
  Engine(
      "ALTER TABLE IF EXISTS public.GEO_22_48214     ADD CONSTRAINT GEO_22_48214_pointcol_fk FOREIGN KEY (pointcol)    "
      " "
      "REFERENCES public.MPOINTS (IDPOINT) MATCH SIMPLE     ON UPDATE NO ACTION     ON DELETE NO ACTION     NOT "
      "VALID;");

  Exec(SuperConnInfo(FreshDatabase()), "INSERT INTO mpoints (idpoint, pointname) VALUES (7, 'Репер')");
  Engine("INSERT INTO public.GEO_20_11112 (ID)  OVERRIDING SYSTEM VALUE  VALUES (5);");
  EXPECT_EQ(EngineOne("INSERT INTO public.GEO_22_48214 (PID, pointcol, name) VALUES (5, 7, 'проба') "
                      "RETURNING (sample_date IS NOT NULL)::text || ' ' || flag::text"),
            "true false");
  EXPECT_NE(ErrorOf(Login(), "INSERT INTO public.GEO_22_48214 (pointcol) VALUES (8)"), "");  // no such point

  Engine("ALTER TABLE IF EXISTS public.GEO_22_48214 DROP COLUMN IF EXISTS value;");
  Engine("DROP TABLE public.GEO_22_48214");
  EXPECT_EQ(EngineOne("SELECT COUNT(tablename) as OK FROM pg_catalog.pg_tables WHERE schemaname = 'public'  AND "
                      "tablename = lower('GEO_22_48214')"),
            "0");
}

TEST_F(EngineObjects, ReadOnlyObjectsRefuseChanges) {
  EXPECT_EQ(EngineOne("SELECT count(*) FROM vk_v_rolesactions WHERE role_id = 2"), "4");
  EXPECT_NE(ErrorOf(Login(), "INSERT INTO actions (code, name) VALUES ('x', 'x')").find("permission denied"),
            std::string::npos);
  EXPECT_NE(ErrorOf(Login(), "DELETE FROM roles_actions").find("permission denied"), std::string::npos);
  // Ordinary tables are writable by logins of the system.
  const std::string action =
      EngineOne("SELECT write_actionlogs(1::smallint, 'tester', 'Участок', 'geoprojects', 'Участок', 1, NULL)");
  EXPECT_EQ(EngineOne("SELECT obj_type_id || ' ' || username FROM actionlogs WHERE id_action = " + action), "1 tester");
}

}  // namespace
}  // namespace lode::test
