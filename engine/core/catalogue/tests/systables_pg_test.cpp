// The catalogue helpers against the test cluster: column definitions with their physical
// columns, parameters, copies of project columns, table rows and the name checks.
#include <gtest/gtest.h>

#include <optional>

#include "core/base/conventions.h"
#include "core/base/text.h"
#include "core/catalogue/systables.h"
#include "core/sql/object_name.h"
#include "core/sql/tests/test_connector.h"
#include "lode/test/pg.h"

namespace lode::engine::catalogue {
namespace {

namespace pgtest = lode::test;

// The project GUID given to every column the fixture builds and to each seeded catalogue row;
// Lower turns it into the text used in the SQL literals.
const GUID kProject = lode::MakeGuid("11111111-1111-1111-1111-111111111111");
const GUID kTableId = lode::MakeGuid("22222222-2222-2222-2222-222222222222");
// The data table the fixture drops and recreates before each test; the pg_attribute and pg_trigger
// queries name it in lower case ('geo_11_20001'::regclass), the form in which the server finds it.
constexpr char16_t kTable[] = u"GEO_11_20001";

// Runs one query on its own connection to the test database and returns the first column of the
// first row as text; both an empty result and SQL NULL become "<null>", so a missing row fails a
// comparison instead of matching an empty string. Booleans arrive as "t" or "f".
std::string Scalar(const std::string& sql) {
  const auto rows = pgtest::Query(pgtest::ConnInfo(pgtest::FreshDatabase()), sql);
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return "<null>";
  return *rows[0][0];
}

// Lower-case GUID text for the WHERE literals, e.g. kProject gives
// "11111111-1111-1111-1111-111111111111".
std::string Lower(const GUID& g) { return AsciiLower(GuidToClearString(g)); }

// Each test starts from empty geocolumns, geoparams and geotables and a freshly created kTable, so
// row counts and catalogue queries see only what the test itself wrote.
class Systables : public ::testing::Test {
 protected:
  void SetUp() override {
    pg_ = ConnectTestConnector();
    // Cleared through a separate connection before pg_ touches the data table.
    pgtest::Exec(pgtest::ConnInfo(pgtest::FreshDatabase()),
                 "DELETE FROM geocolumns; DELETE FROM geoparams; DELETE FROM geotables;");
    // The result is not checked: on a first run there is no table to drop.
    pg_->DB_DropTable(kTable);
    ASSERT_EQ(pg_->DB_CreateTable(kTable), S_OK);
  }

  // Builds a user column of kTable with a new ID and the caption "Caption " + dbName; the clash
  // cases below rely on that caption, e.g. C_CHECK gets "Caption C_CHECK".
  ColumnRow Column(std::u16string dbName, TGeoTypeData type, int32_t group = ggColumn) {
    ColumnRow c;
    c.Name = u"Caption " + dbName;
    c.DBName = dbName;
    c.TableDBName = kTable;
    c.TypeData = type;
    c.Group = group;
    c.ProjectID = kProject;
    c.TableID = kTableId;
    c.ID = lode::NewGuid();
    return c;
  }

  // Number of catalogue rows carrying this column's ID: 0 or 1 here, since the ID is fresh.
  int Rows(const ColumnRow& c) {
    return std::stoi(Scalar("SELECT count(*) FROM geocolumns WHERE gc_id = '" + Lower(c.ID) + "'"));
  }
  // Whether the physical column exists in the data table, independent of any catalogue row.
  bool Physical(const ColumnRow& c) { return pg_->ColumnExists(kTable, c.DBName) == S_OK; }

  ComPtr<TPostgreSQL> pg_;
};

// Each column kind gets its own physical work: none for a project column, varchar(1500) for a text
// column, an insert trigger for a datetime column and a foreign key for ggColMPoint; every one
// still gets exactly one catalogue row.
TEST_F(Systables, InsertColumnRowMakesWhatTheKindNeeds) {
  ColumnRow project = Column(u"P_COL", gtdString);
  // A null TableID marks a project-level column, which is stored with gc_tableid NULL.
  project.TableID = lode::kNullGuid;
  project.TableDBName = u"GEO_NO_SUCH_TABLE";  // no DDL may run for a project column
  ASSERT_EQ(InsertColumnRow(pg_.get(), project), S_OK);
  EXPECT_EQ(Scalar("SELECT gc_tableid IS NULL FROM geocolumns WHERE gc_id = '" + Lower(project.ID) + "'"), "t");

  ColumnRow text = Column(u"C_TEXT", gtdString);
  text.HasItems = true;
  // The quote in the items text checks that the JSON reaches gc_items unchanged.
  text.ItemsJson = R"([{"Name":"O'Brien"}])";
  ASSERT_EQ(InsertColumnRow(pg_.get(), text), S_OK);
  EXPECT_EQ(
      Scalar("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = 'geo_11_20001'::regclass "
             "AND attname = 'c_text'"),
      "character varying(1500)");
  EXPECT_EQ(Scalar("SELECT gc_items FROM geocolumns WHERE gc_id = '" + Lower(text.ID) + "'"), text.ItemsJson);
  // User columns are stored with gc_isusercol true; system columns (see SystemColumns) with false.
  EXPECT_EQ(Scalar("SELECT gc_isusercol FROM geocolumns WHERE gc_id = '" + Lower(text.ID) + "'"), "t");

  ColumnRow when = Column(u"C_WHEN", gtdDatetime);
  ASSERT_EQ(InsertColumnRow(pg_.get(), when), S_OK);
  // The column's own insert trigger, running the column's function.
  EXPECT_EQ(Scalar("SELECT string_agg(p.proname, ',') FROM pg_trigger t JOIN pg_proc p ON p.oid = t.tgfoid "
                   "WHERE t.tgrelid = 'geo_11_20001'::regclass AND NOT t.tgisinternal"),
            AsciiLower(sql::MakeObjectName("trg_func", "GEO_11_20001", "C_WHEN")));

  // A ggColMPoint column gets a constraint named <table>_<column>_fk, here
  // geo_11_20001_c_point_fk.
  ColumnRow point = Column(u"C_POINT", gtdInteger, ggColMPoint);
  ASSERT_EQ(InsertColumnRow(pg_.get(), point), S_OK);
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_constraint WHERE conname = 'geo_11_20001_c_point_fk'"), "1");
  for (const auto* c : {&project, &text, &when, &point}) EXPECT_EQ(Rows(*c), 1);
}

// Each refused or failed insert leaves no catalogue row for its ID: a reserved word as the name
// gives S_FALSE, an existing physical column gives E_EXCEPT, and a system column whose Default is
// more than a length gives S_FALSE.
TEST_F(Systables, AFailedPhysicalStepLeavesNoNewRow) {
  ColumnRow refused = Column(u"select", gtdInteger);  // a reserved word: refused before any DDL
  EXPECT_EQ(InsertColumnRow(pg_.get(), refused), S_FALSE);
  EXPECT_EQ(Rows(refused), 0);

  // The fixture's new table already has ID (SystemColumns relies on the same), so adding it fails
  // in the database.
  ColumnRow clash = Column(u"ID", gtdInteger);  // the physical column exists already
  EXPECT_EQ(InsertColumnRow(pg_.get(), clash), E_EXCEPT);
  EXPECT_EQ(Rows(clash), 0);

  ColumnRow system = Column(u"C_SYS", gtdString, ggColPID);
  // Default supplies the varchar length of a system string column ("50" gives varchar(50)); text
  // beyond a number here is refused and adds no column x.
  system.Default = u"12) , ADD COLUMN x integer";
  EXPECT_EQ(AddSystemColumn(pg_.get(), system), S_FALSE);
  EXPECT_EQ(Rows(system), 0);
}

// An existing row is matched by project, table and DBName; its row is reused, and the physical
// column is created again when missing.
TEST_F(Systables, AnExistingRowIsKeptAndItsPhysicalColumnStillAskedFor) {
  ColumnRow c = Column(u"C_AGAIN", gtdInteger);
  ASSERT_EQ(InsertColumnRow(pg_.get(), c), S_OK);
  // Dropping only the physical column leaves a catalogue row without a column, which the next
  // insert must restore.
  ASSERT_EQ(pg_->DB_DropColumn(kTable, c.DBName), S_OK);
  ColumnRow same = c;
  same.ID = lode::NewGuid();  // found by project, table and name, not by ID
  ASSERT_EQ(InsertColumnRow(pg_.get(), same), S_OK);
  EXPECT_EQ(Rows(c), 1);
  // No second row was written under the new ID.
  EXPECT_EQ(Rows(same), 0);
  EXPECT_TRUE(Physical(c));
  // Now the physical step fails; the row this call did not write stays.
  EXPECT_EQ(InsertColumnRow(pg_.get(), c), E_EXCEPT);
  EXPECT_EQ(Rows(c), 1);
}

// ggColID adds only the catalogue row because the table already has ID; ggColPID also adds a
// physical column sized by Default and stores gc_data NULL.
TEST_F(Systables, SystemColumns) {
  ColumnRow id = Column(u"ID", gtdInteger, ggColID);
  ASSERT_EQ(AddSystemColumn(pg_.get(), id), S_OK);  // only the row: the table made its ID
  EXPECT_EQ(Rows(id), 1);
  ColumnRow name = Column(u"C_NAME", gtdString, ggColPID);
  name.Default = u"50";
  ASSERT_EQ(AddSystemColumn(pg_.get(), name), S_OK);
  EXPECT_EQ(
      Scalar("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = 'geo_11_20001'::regclass "
             "AND attname = 'c_name'"),
      "character varying(50)");
  EXPECT_EQ(
      Scalar("SELECT gc_data IS NULL AND NOT gc_isusercol FROM geocolumns WHERE gc_id = '" + Lower(name.ID) + "'"),
      "t");
}

// Caption, data and items full of quotes, semicolons and comment markers are stored exactly, which
// shows they travel as bound values. The associated table goes into geoparams only when a
// parameter row already exists.
TEST_F(Systables, UpdateColumnRowStoresTextsAsTheyAreAndTheAssociatedParameter) {
  ColumnRow c = Column(u"C_UPD", gtdString);
  ASSERT_EQ(InsertColumnRow(pg_.get(), c), S_OK);
  c.Name = u"O'Brien's \"column\"; --";
  c.DataText = R"({"AutoAdd":true,"Note":"it's; -- here"})";
  c.ItemsJson = R"([{"Name":"a'b"}])";
  c.Min = -1.25;
  c.NullFlag = true;
  ASSERT_EQ(UpdateColumnRow(pg_.get(), c), S_OK);
  const std::string where = " FROM geocolumns WHERE gc_id = '" + Lower(c.ID) + "'";
  EXPECT_EQ(Scalar("SELECT gc_name" + where), Utf8(c.Name));
  EXPECT_EQ(Scalar("SELECT gc_data" + where), c.DataText);
  EXPECT_EQ(Scalar("SELECT gc_items" + where), c.ItemsJson);
  EXPECT_EQ(Scalar("SELECT gc_min" + where), "-1.25");
  EXPECT_EQ(Scalar("SELECT gc_null_flag" + where), "t");
  // Nothing to store: no parameter row appears.
  EXPECT_EQ(Scalar("SELECT count(*) FROM geoparams"), "0");

  // A parameter row written directly, with an escaped quote, so the update has JSON to merge into.
  pgtest::Exec(pgtest::ConnInfo(pgtest::FreshDatabase()),
               "INSERT INTO geoparams VALUES ('" + Lower(c.ID) + "', '{\"Unique\":true,\"Who\":\"O''Brien\"}')");
  // With a row present, the update appends "Associated" with the GUID in upper case after the
  // existing keys, leaving their order and values as they were.
  c.Associated = kTableId;
  ASSERT_EQ(UpdateColumnRow(pg_.get(), c), S_OK);
  EXPECT_EQ(Scalar("SELECT gpr_json FROM geoparams WHERE gpr_id = '" + Lower(c.ID) + "'"),
            R"({"Unique":true,"Who":"O'Brien","Associated":"22222222-2222-2222-2222-222222222222"})");
}

// Copies are table columns whose PID is the project column's ID. UpdateColumnCopies passes the
// caption to every copy, and PropagateComponentParams hands each copy the parameters, the
// Condition part of the data and the items.
TEST_F(Systables, CopiesOfAProjectColumn) {
  ColumnRow project = Column(u"P_ONE", gtdString);
  project.TableID = lode::kNullGuid;
  project.DataText = R"({"AutoAdd":true,"Condition":{"Typmest":1,"Name":"O'Brien"}})";
  project.HasItems = true;
  project.ItemsJson = R"([{"Name":"it's"}])";
  ASSERT_EQ(InsertColumnRow(pg_.get(), project), S_OK);
  std::vector<ColumnRow> copies;
  for (int i = 0; i < 2; ++i) {
    ColumnRow copy = Column(i == 0 ? u"P_ONE_A" : u"P_ONE_B", gtdString);
    copy.PID = project.ID;
    // Distinct positions show that the update leaves each copy's own Position.
    copy.Position = 10 + i;
    ASSERT_EQ(InsertColumnRow(pg_.get(), copy), S_OK);
    copies.push_back(copy);
  }

  project.Name = u"Renamed";
  project.Position = 99;
  ASSERT_EQ(UpdateColumnCopies(pg_.get(), project), S_OK);
  for (const auto& copy : copies) {
    const std::string where = " FROM geocolumns WHERE gc_id = '" + Lower(copy.ID) + "'";
    EXPECT_EQ(Scalar("SELECT gc_name" + where), "Renamed");
    EXPECT_EQ(Scalar("SELECT gc_position" + where), std::to_string(copy.Position));  // their own
  }

  const std::string params = R"({"Associated":"x","Who":"O'Brien"})";
  ASSERT_EQ(PropagateComponentParams(pg_.get(), project.ID, params), S_OK);
  for (const auto& copy : copies) {
    EXPECT_EQ(Scalar("SELECT gpr_json FROM geoparams WHERE gpr_id = '" + Lower(copy.ID) + "'"), params);
    const std::string where = " FROM geocolumns WHERE gc_id = '" + Lower(copy.ID) + "'";
    // Only Condition survives from the project's data, without AutoAdd; the spacing shows the text
    // is rebuilt rather than copied.
    EXPECT_EQ(Scalar("SELECT gc_data" + where), R"({ "Condition" : {"Typmest":1,"Name":"O'Brien"}})");
    EXPECT_EQ(Scalar("SELECT gc_items" + where), project.ItemsJson);
  }
  EXPECT_EQ(PropagateComponentParams(pg_.get(), lode::NewGuid(), "{}"), S_FALSE);  // no such column
}

// Seeds one project and two tables, Top and its child. It checks reads by ID and by data-table
// name, the project- and table-name checks and the column checks, all with quote-laden input that
// must match nothing.
TEST_F(Systables, TableRowsAndNameChecks) {
  const GUID child = lode::NewGuid();
  pgtest::Exec(pgtest::ConnInfo(pgtest::FreshDatabase()),
               "INSERT INTO geoprojects (gp_id, gp_name) VALUES ('" + Lower(kProject) +
                   "', 'Proj''ect');"
                   "INSERT INTO geotables (gt_projectid, gt_id, gt_pid, gt_name, gt_type, gt_table) VALUES ('" +
                   Lower(kProject) + "', '" + Lower(kTableId) + "', NULL, 'Top', 20, 'GEO_20_11111'), ('" +
                   Lower(kProject) + "', '" + Lower(child) + "', '" + Lower(kTableId) +
                   "', 'Child', 22, 'GEO_22_22222');");

  TTableData data;
  // Preset so that a failed read can be seen clearing the output.
  data.Name = u"left over";
  EXPECT_FALSE(ReadTableData(pg_.get(), lode::NewGuid(), data));
  EXPECT_TRUE(data.Name.empty());

  ASSERT_TRUE(ReadTableData(pg_.get(), kTableId, data));
  EXPECT_EQ(data.ProjectID, kProject);
  EXPECT_EQ(data.ID, kTableId);
  EXPECT_EQ(data.PID, lode::kNullGuid);  // NULL parent
  // gt_type is read into Group.
  EXPECT_EQ(data.Group, 20);
  EXPECT_EQ(data.Name, u"Top");
  EXPECT_EQ(data.DBName, u"GEO_20_11111");
  ASSERT_TRUE(ReadTableData(pg_.get(), child, data));
  EXPECT_EQ(data.PID, kTableId);
  // Reset so that the read by name must fill ID and PID itself.
  data = TTableData{};
  ASSERT_TRUE(ReadTableDataByName(pg_.get(), u"GEO_22_22222", data));
  EXPECT_EQ(data.ID, child);
  EXPECT_EQ(data.PID, kTableId);
  EXPECT_EQ(data.Name, u"Child");
  // A truncated name finds no row, so the match is on the whole name; the quoted text matches
  // nothing.
  for (const char16_t* name : {u"GEO_22_2222", u"x' OR '1'='1"}) {
    EXPECT_FALSE(ReadTableDataByName(pg_.get(), name, data)) << Utf8(name);
    EXPECT_TRUE(data.DBName.empty());
  }

  EXPECT_TRUE(ProjectNameExists(pg_.get(), u"Proj'ect"));
  EXPECT_FALSE(ProjectNameExists(pg_.get(), u"x' OR '1'='1"));
  // TableNameUsed compares among tables of the same project with the same parent: with a NULL PID
  // only Top is a sibling, and with PID kTableId Child is.
  TTableData top;
  top.ProjectID = kProject;
  EXPECT_TRUE(TableNameUsed(pg_.get(), top, u"Top"));
  EXPECT_FALSE(TableNameUsed(pg_.get(), top, u"Child"));  // a child, not a sibling
  top.PID = kTableId;
  EXPECT_TRUE(TableNameUsed(pg_.get(), top, u"Child"));

  ColumnRow c = Column(u"C_CHECK", gtdInteger);
  ASSERT_EQ(InsertColumnRow(pg_.get(), c), S_OK);
  ColumnRow other = Column(u"C_OTHER", gtdInteger);
  // C_OTHER is placed after C_CHECK, which has the default Position.
  other.Position = 1;
  ASSERT_EQ(InsertColumnRow(pg_.get(), other), S_OK);
  // The column that has the database name (any letter case) before one that has the
  // caption (as written); names that look like SQL are bound, and meet nothing.
  const struct {
    std::u16string name, dbName;
    std::optional<ColumnNameClash> clash;
  } clashes[] = {
      {u"Caption C_CHECK", u"", ColumnNameClash{u"C_CHECK", false}},
      {u"", u"C_CHECK", ColumnNameClash{u"C_CHECK", true}},
      {u"", u"c_check", ColumnNameClash{u"C_CHECK", true}},
      {u"Caption C_CHECK", u"c_Other", ColumnNameClash{u"C_OTHER", true}},
      {u"caption c_check", u"C_NEW", std::nullopt},
      {u"' OR ''='", u"' OR ''='", std::nullopt},
      {u"x' OR '1'='1", u"x' OR lower('1')='1", std::nullopt},
  };
  // Each case reports whether a clash exists, which column it hit and whether the database name or
  // the caption caused it.
  for (const auto& k : clashes) {
    SCOPED_TRACE(Utf8(k.name) + " / " + Utf8(k.dbName));
    // Database names compare without regard to letter case and captions as written, so "caption
    // c_check" meets nothing while "c_Other" meets C_OTHER ahead of a caption that matches
    // C_CHECK.
    const std::optional<ColumnNameClash> found = FindColumnNameClash(pg_.get(), kTableId, k.name, k.dbName);
    ASSERT_EQ(found.has_value(), k.clash.has_value());
    if (found) {
      EXPECT_EQ(Utf8(found->dbName), Utf8(k.clash->dbName));
      EXPECT_EQ(found->byDBName, k.clash->byDBName);
    }
  }
  // Only the table's own columns.
  EXPECT_FALSE(FindColumnNameClash(pg_.get(), lode::NewGuid(), c.Name, c.DBName));
  EXPECT_TRUE(ColumnDefinitionExists(pg_.get(), c));
  // Changed only in memory: the definition check also compares the type, the row check does not.
  c.TypeData = gtdDouble;
  EXPECT_FALSE(ColumnDefinitionExists(pg_.get(), c));
  EXPECT_TRUE(ColumnRowExists(pg_.get(), c));

  // The key column is named by the caller, so the same helper serves any catalogue table.
  EXPECT_EQ(DeleteRowByGUID(pg_.get(), "GEOCOLUMNS", "GC_ID", c.ID), S_OK);
  EXPECT_EQ(Rows(c), 0);
}

// A row can be deleted while the connector holds a prepared, bound SELECT of another table;
// afterwards the table name, statement and binding still work and find the Kept row.
TEST_F(Systables, DeleteRowByGUIDLeavesTheCallersStatement) {
  pgtest::Exec(pgtest::ConnInfo(pgtest::FreshDatabase()),
               "INSERT INTO geotables (gt_projectid, gt_id, gt_name, gt_type, gt_table) VALUES ('" + Lower(kProject) +
                   "', '" + Lower(kTableId) + "', 'Kept', 11, 'GEO_11_30001')");
  ColumnRow c = Column(u"C_GONE", gtdInteger);
  ASSERT_EQ(InsertColumnRow(pg_.get(), c), S_OK);

  // A table's reader has its statement prepared and bound when a row goes.
  pg_->Reset();
  pg_->SetTable(u"GEOTABLES");
  pg_->SetWhereA("GT_NAME=:GT_NAME");
  pg_->PrepareSelect();
  pg_->ParamByNameW("GT_NAME", u"Kept");
  EXPECT_EQ(DeleteRowByGUID(pg_.get(), "GEOCOLUMNS", "GC_ID", c.ID), S_OK);
  EXPECT_EQ(Rows(c), 0);
  EXPECT_EQ(pg_->GetTable(), u"GEOTABLES");
  ASSERT_EQ(pg_->Open(), S_OK);
  ASSERT_EQ(pg_->RecordCount(), 1);
  EXPECT_EQ(pg_->FieldByNameA("GT_TABLE").AsString(), "GEO_11_30001");
}

// NewFreeTableDBName draws candidates from the generator until one is neither an existing data
// table nor a gt_table value in the catalogue, compared without regard to letter case.
TEST_F(Systables, NewTableNamesSkipTakenOnes) {
  // A catalogue row whose data table is gone, stored in another letter case.
  pgtest::Exec(pgtest::ConnInfo(pgtest::FreshDatabase()),
               "INSERT INTO geotables (gt_projectid, gt_id, gt_name, gt_type, gt_table) VALUES ('" + Lower(kProject) +
                   "', gen_random_uuid(), 'Orphan', 11, 'geo_11_20003')");
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::u16string expected;
  } cases[] = {
      {"free at once", {"GEO_11_20002"}, u"GEO_11_20002"},
      {"the table exists", {"GEO_11_20001", "GEO_11_20002"}, u"GEO_11_20002"},
      {"a catalogue row holds it", {"GEO_11_20003", "GEO_11_20002"}, u"GEO_11_20002"},
      {"both, then free", {"GEO_11_20001", "GEO_11_20003", "GEO_11_20004"}, u"GEO_11_20004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t next = 0;
    // The generator ignores its argument and yields the listed names in order; at() throws if the
    // function asks for more than were listed.
    const auto name = NewFreeTableDBName(pg_.get(), 11, [&](uint8_t) { return c.candidates.at(next++); });
    EXPECT_EQ(name, c.expected);
    // Every candidate was consumed and no more, so the loop stops at the first free name.
    EXPECT_EQ(next, c.candidates.size());
  }
}

// FieldAsGUID leaves kNullGuid for text that is not a GUID and for NULL; the Def readers return
// their default for NULL or unparsable text.
TEST_F(Systables, FieldReaders) {
  pg_->Reset();
  pg_->SetSelectFields(
      u"SELECT '{1245dee9-22fa-4040-bf25-4f52b4bb348f}' AS g, 'nope' AS bad, NULL AS n, '2.5' AS f, '7' AS i");
  pg_->PrepareFields();
  ASSERT_EQ(pg_->Open(), S_OK);
  GUID g;
  FieldAsGUID(pg_->FieldByNameA("g"), g);
  // Braces and lower-case digits are accepted.
  EXPECT_EQ(g, lode::MakeGuid("1245DEE9-22FA-4040-BF25-4F52B4BB348F"));
  FieldAsGUID(pg_->FieldByNameA("bad"), g);
  EXPECT_EQ(g, lode::kNullGuid);
  FieldAsGUID(pg_->FieldByNameA("n"), g);
  EXPECT_EQ(g, lode::kNullGuid);
  EXPECT_DOUBLE_EQ(FieldAsFloatDef(pg_->FieldByNameA("f"), -1), 2.5);
  EXPECT_DOUBLE_EQ(FieldAsFloatDef(pg_->FieldByNameA("bad"), -1), -1);
  EXPECT_DOUBLE_EQ(FieldAsFloatDef(pg_->FieldByNameA("n"), -3), -3);
  EXPECT_EQ(FieldAsIntDef(pg_->FieldByNameA("i"), -1), 7);
  // "2.5" is not truncated to 2; the integer reader returns the default.
  EXPECT_EQ(FieldAsIntDef(pg_->FieldByNameA("f"), -1), -1);
}

}  // namespace
}  // namespace lode::engine::catalogue
