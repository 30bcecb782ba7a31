// Projects, tables and columns as a host sees them: the built library loaded with dlopen,
// a session connected to the test cluster, every call through the public interfaces.
// Technical projects and their bindings are rows the tests write themselves; results are
// read back over a connection of their own.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lode/bstr.h"
#include "lode/guid.h"
#include "lode/test/engine_host.h"

namespace {

using lode::Ref;
using lode::test::Arg;
using lode::test::Conn;
using lode::test::ConnectPg;
using lode::test::DBNameOf;
using lode::test::Exec;
using lode::test::FreshColumn;
using lode::test::FreshScalar;
using lode::test::IdOf;
using lode::test::LastError;
using lode::test::Lib;
using lode::test::NameOf;
using lode::test::Take;
using lode::test::WriteDB;

std::string Str(const GUID& g) { return lode::GuidToString(g); }
// Lower-cased GUID text, the form Postgres prints for uuid values, so it can be compared with uuid
// columns read back as text, such as gc_pid.
std::string Lower(const GUID& g) {
  std::string s = Str(g);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// Wraps the lower-cased GUID in single quotes so it can be joined into a WHERE clause as a
// literal.
std::string Quoted(const GUID& g) { return "'" + Lower(g) + "'"; }

// Reads an object's group byte; the result stays 0 when GetGroup fails, since its return value is
// not checked.
template <class T>
int GroupOf(T* object) {
  uint8_t group = 0;
  object->GetGroup(&group);
  return group;
}
// Gets the plain or the recursive JSON of an object; a failing call is recorded as a test failure,
// but the text is still taken and returned.
template <class T>
std::string Json(T* object, bool recursive = false) {
  LbStr text = nullptr;
  EXPECT_EQ(recursive ? object->ToJSONRecursive(&text) : object->ToJSON(&text), S_OK);
  return Take(text);
}
// Lower-cases a table name for information_schema lookups, because Postgres lists unquoted
// identifiers in lower case.
std::string Lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// Gives the owner's ID, or kNullGuid when GetOwner fails or hands out no object, so top-level
// objects and failed lookups both compare equal to the null key.
GUID OwnerIdOf(IGeoInterface* object) {
  Ref<IGeoInterface> owner;
  if (object->GetOwner(owner.out()) != S_OK || !owner) return lode::kNullGuid;
  return IdOf(owner.get());
}
// Returns the parameters' JSON as text; the result of GetJson is not checked.
std::string ParamsText(IGeoParams* params) {
  LbStr text = nullptr;
  params->GetJson(&text);
  return Take(text);
}
// True when exactly one row of information_schema.columns matches, that is, when the data table's
// physical column exists. The column name is compared as given, so callers pass it in lower case.
bool DataColumnExists(const std::string& table, const std::string& column) {
  return FreshScalar("SELECT count(*) FROM information_schema.columns WHERE table_name = '" + Lowered(table) +
                     "' AND column_name = '" + column + "'") == "1";
}

// Reads of one catalogue source as the engine's SQL log shows them.
std::mutex columnReadsMutex;
// The counter and the source text are shared between ReadsOf and the log callback, so both touch
// them only under columnReadsMutex.
int columnReads = 0;
std::string countedSource;
// Log callback: counts an SQL log line only when it begins with the connector's Open prefix and
// names the counted source. The first argument is ignored.
void CountColumnReads(uint32_t, const char16_t* text) {
  const std::string line = lode::ToUtf8(text);
  std::lock_guard lock(columnReadsMutex);
  // rfind at position 0 tests only whether the line starts with the prefix.
  if (line.rfind("TConnectorBASE.Open:", 0) == 0 && line.find(countedSource) != std::string::npos) ++columnReads;
}
// The reads of source (spelt as the engine spells it) of road.
template <class Road>
int ReadsOf(const std::string& source, Road road) {
  {
    // Resets the counter under the lock before logging is switched on, so no count from an earlier
    // road is carried into this one.
    std::lock_guard lock(columnReadsMutex);
    countedSource = source;
    columnReads = 0;
  }
  // The SQL log goes to CountColumnReads only while the road runs: mode 1 before it, mode 0 after
  // it. A failed ASSERT inside the road returns from the lambda only, so logging is still switched
  // off afterwards.
  Lib().setLogParams(lkSQL, CountColumnReads);
  Lib().setLogMode(1);
  road();
  Lib().setLogMode(0);
  // Reads the final count under the same lock the callback takes.
  std::lock_guard lock(columnReadsMutex);
  return columnReads;
}
// The column reads of road.
template <class Road>
int ColumnReadsOf(Road road) {
  // Counts the opens of vk_v_geodbcolumnsinfo, which these tests treat as one column read each.
  return ReadsOf("vk_v_geodbcolumnsinfo", road);
}

// Each test starts on emptied engine tables, technical projects included, with a new connector
// connected to the test cluster. session_ is the one session that the helpers and the test bodies
// use.
class Projects : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the tables before connecting, so rows left by an earlier test cannot change the
    // counts or names checked here.
    lode::test::ClearEngineTables(/*technicalProjects=*/true);
    ASSERT_EQ(Lib().getConnector(session_.out()), S_OK);
    const auto c = ConnectPg(session_.get());
    // An ASSERT in SetUp stops the test before its body runs, so no test body works with an
    // unconnected session.
    ASSERT_EQ(c.result, S_OK) << c.msg;
  }

  // Returns a null Ref when NewProject fails. The failure and the session's error text are
  // recorded, so callers that need the project ASSERT on it.
  Ref<IGeoProjectEditor> NewProject(const std::string& name) {
    Ref<IGeoProjectEditor> project;
    EXPECT_EQ(session_->NewProject(Arg(name), project.out()), S_OK) << LastError(session_.get());
    return project;
  }
  // New hands out an IGeoTable; the editor interface is obtained from it with As.
  static Ref<IGeoTableEditor> NewTable(IGeoProjectEditor* project, const std::string& name, uint8_t group = ggTable) {
    Ref<IGeoTable> table;
    EXPECT_EQ(project->New(Arg(name), group, table.out()), S_OK) << LastError(project);
    return table.As<IGeoTableEditor>();
  }
  static Ref<IGeoTableEditor> NewChild(IGeoTableEditor* parent, const std::string& name, uint8_t group = ggTable) {
    Ref<IGeoTable> child;
    EXPECT_EQ(parent->NewChildTable(Arg(name), group, child.out()), S_OK) << LastError(parent);
    return child.As<IGeoTableEditor>();
  }
  // The display name is the column name prefixed with "Колонка ", which is why names such as
  // "Колонка d_col" appear when columns are read back.
  static Ref<IGeoColumnEditor> NewColumn(IGeoTableEditor* table, const std::string& dbName, uint8_t type = gtdInteger,
                                         uint8_t group = ggColumn) {
    Ref<IGeoColumnEditor> column;
    EXPECT_EQ(table->NewColumn(Arg("Колонка " + dbName), Arg(dbName), type, group, column.out()), S_OK)
        << dbName << ": " << LastError(table);
    return column;
  }

  Ref<IGeoConnectDB> session_;
};

// ---- the session's getters ----

TEST(ProjectGetters, AnUnconnectedSessionAnswersEachGetterWithItsText) {
  // The connector is never connected: every getter must answer S_FALSE and leave its out Ref
  // empty.
  Ref<IGeoConnectDB> session;
  ASSERT_EQ(Lib().getConnector(session.out()), S_OK);
  const GUID id = lode::NewGuid();
  Ref<IGeoProjects> list;
  Ref<IGeoProject> project;
  Ref<IGeoProjectEditor> editor;
  Ref<IGeoTable> table;
  // The calls run while the array is being initialised. Elements of a braced initialiser are
  // evaluated in order, so GetTableByName is the last call made.
  const struct {
    const char* method;
    HRESULT result;
  } cases[] = {
      {"GetProjects", session->GetProjects(list.out())},
      {"GetTechProjects", session->GetTechProjects(list.out())},
      {"GetProjectByID", session->GetProjectByID(id, project.out())},
      {"GetTechProjectByID", session->GetTechProjectByID(id, project.out())},
      {"NewProject", session->NewProject(Arg("Проект"), editor.out())},
      {"GetTableByID", session->GetTableByID(id, table.out())},
      {"GetTableByName", session->GetTableByName(Arg("GEO_11_1"), table.out())},
  };
  // Each call's text is replaced by the next one's: only the last one is still there.
  for (const auto& c : cases) EXPECT_EQ(c.result, S_FALSE) << c.method;
  // Only GetTableByName's text remains, because each failing call replaces the last error text.
  EXPECT_EQ(LastError(session.get()), "TgeoDB.GetTableByName. Not connected to database. S_FALSE");
  EXPECT_FALSE(list || project || editor || table);
  // A later call sets its own text again, which shows the text does not stay fixed on one failure.
  Ref<IGeoProjects> again;
  EXPECT_EQ(session->GetProjects(again.out()), S_FALSE);
  EXPECT_EQ(LastError(session.get()), "TgeoDB.GetProjects. Not connected to database. S_FALSE");
}

TEST_F(Projects, NewProjectOnceByNameWithTheInclinometryConventionStored) {
  Ref<IGeoProjectEditor> project = NewProject("Участок «Север»");
  ASSERT_TRUE(project);
  const GUID id = IdOf(project.get());
  EXPECT_EQ(GroupOf(project.get()), ggProject);
  EXPECT_EQ(NameOf(project.get()), "Участок «Север»");
  EXPECT_EQ(OwnerIdOf(project.get()), lode::kNullGuid);
  // A new project gets a stored parameter row with inclinangle 1 by default, and its gp_update is
  // stamped.
  EXPECT_EQ(FreshScalar("SELECT (gpr_json::jsonb)->>'inclinangle' FROM geoparams WHERE gpr_id = " + Quoted(id)), "1");
  EXPECT_EQ(FreshScalar("SELECT gp_update IS NOT NULL FROM geoprojects WHERE gp_id = " + Quoted(id)), "t");

  Ref<IGeoProjectEditor> twice;
  // Project names are unique: a second NewProject with the same name is refused, hands out nothing
  // and writes no second row.
  EXPECT_EQ(session_->NewProject(Arg("Участок «Север»"), twice.out()), E_DUPLICATE_NAME);
  EXPECT_FALSE(twice);
  EXPECT_EQ(FreshScalar("SELECT count(*) FROM geoprojects"), "1");

  Ref<IGeoProject> found;
  ASSERT_EQ(session_->GetProjectByID(id, found.out()), S_OK);
  EXPECT_EQ(NameOf(found.get()), "Участок «Север»");
  EXPECT_EQ(IdOf(found.get()), id);
  // An unknown ID is answered with S_FALSE and clears the out Ref, even though it held a project
  // before the call.
  EXPECT_EQ(session_->GetProjectByID(lode::NewGuid(), found.out()), S_FALSE);
  EXPECT_FALSE(found);
  EXPECT_EQ(LastError(session_.get()), "");  // not finding is no error
}

TEST_F(Projects, TechnicalProjectsAreReadByTheKeyInTheirID) {
  // A technical project with key 26. Its GUID carries the key in hex in the last group: 26 = 0x1A.
  Exec(
      "INSERT INTO projects (idproject, prname, rights, x_min, x_max, y_min, y_max, z_min, z_max, xgeo, ygeo, azimuth) "
      "VALUES (26, 'Рудник 26', 2, 1.5, 2.5, 3, 4, -100, 50.25, 1000, 2000, 12.5)");
  Ref<IGeoProject> project;
  ASSERT_EQ(session_->GetTechProjectByID(lode::MakeGuid("00000000-0000-0000-0000-00000000001A"), project.out()), S_OK);
  EXPECT_EQ(NameOf(project.get()), "Рудник 26");
  // Read through GetTechProjectByID, it has group ggTechProject, and its ID text comes back in
  // upper case.
  EXPECT_EQ(GroupOf(project.get()), ggTechProject);
  EXPECT_EQ(Str(IdOf(project.get())), "00000000-0000-0000-0000-00000000001A");
  Ref<IGeoParams> params;
  ASSERT_EQ(project->GetParams(params.out()), S_OK);
  double value = 0;
  bool axis = false;
  const struct {
    const char* name;
    double value;
  } extents[] = {{"xmin", 1.5},   {"xmax", 2.5},  {"ymin", 3},    {"ymax", 4},      {"zmin", -100},
                 {"zmax", 50.25}, {"xgeo", 1000}, {"ygeo", 2000}, {"azimuth", 12.5}};
  // Each extent column of projects maps to a float parameter; for example x_min 1.5 becomes xmin
  // and z_max 50.25 becomes zmax.
  for (const auto& e : extents) {
    EXPECT_EQ(params->GetFloat(Arg(e.name), &value), S_OK) << e.name;
    EXPECT_EQ(value, e.value) << e.name;
  }
  // rights 2 gives axis true; the technical list test shows that rights 0 and 1 give false.
  EXPECT_EQ(params->GetBoolean(Arg("axis"), &axis), S_OK);
  EXPECT_TRUE(axis);
  // Key 27 (0x1B) has no row, so the lookup answers S_FALSE.
  EXPECT_EQ(session_->GetTechProjectByID(lode::MakeGuid("00000000-0000-0000-0000-00000000001B"), project.out()),
            S_FALSE);

  // A geological project takes a technical one's extents in memory; nothing is written.
  Ref<IGeoProjectEditor> geological = NewProject("Геологический");
  // SetTechParams copies the extents of key 26 into the geological project's parameters held in
  // memory.
  ASSERT_EQ(geological->SetTechParams(lode::MakeGuid("00000000-0000-0000-0000-00000000001A")), S_OK);
  ASSERT_EQ(geological->GetParams(params.out()), S_OK);
  EXPECT_EQ(params->GetFloat(Arg("zmax"), &value), S_OK);
  EXPECT_EQ(value, 50.25);
  // A key with no row gives E_EMPTY_LIST, and the error text names the key in decimal, 27.
  EXPECT_EQ(geological->SetTechParams(lode::MakeGuid("00000000-0000-0000-0000-00000000001B")), E_EMPTY_LIST);
  EXPECT_EQ(LastError(geological.get()),
            "TGeoProject.SetTechParams: unable to get params for techproject 27. E_EMPTY_LIST");
  // The stored row still holds only the default convention, and no binding row was made.
  EXPECT_EQ(
      FreshScalar("SELECT (gpr_json::jsonb)::text FROM geoparams WHERE gpr_id = " + Quoted(IdOf(geological.get()))),
      R"({"inclinangle": 1})");
  EXPECT_EQ(FreshScalar("SELECT count(*) FROM bind_geo_to_techno"), "0");
}

TEST_F(Projects, TablesByIDAndByPhysicalNameWithTheirOwnerChain) {
  Ref<IGeoProjectEditor> project = NewProject("Цепочка");
  Ref<IGeoTableEditor> top = NewTable(project.get(), "Скважины");
  Ref<IGeoTableEditor> child = NewChild(top.get(), "Интервалы");
  Ref<IGeoTableEditor> grandchild = NewChild(child.get(), "Пробы");
  ASSERT_TRUE(grandchild);

  Ref<IGeoTable> table;
  // Read afresh by ID, the grandchild still knows its owners. Each GetOwner climbs one level: the
  // child, then the top table, then the project.
  ASSERT_EQ(session_->GetTableByID(IdOf(grandchild.get()), table.out()), S_OK);
  EXPECT_EQ(NameOf(table.get()), "Пробы");
  Ref<IGeoInterface> parent, grandparent, root;
  ASSERT_EQ(table->GetOwner(parent.out()), S_OK);
  EXPECT_EQ(IdOf(parent.get()), IdOf(child.get()));
  ASSERT_EQ(parent->GetOwner(grandparent.out()), S_OK);
  EXPECT_EQ(IdOf(grandparent.get()), IdOf(top.get()));
  ASSERT_EQ(grandparent->GetOwner(root.out()), S_OK);
  EXPECT_EQ(IdOf(root.get()), IdOf(project.get()));
  EXPECT_EQ(GroupOf(root.get()), ggProject);
  // GetProject reaches the project directly, without going through the owners in between.
  Ref<IGeoProject> viaTable;
  ASSERT_EQ(table->GetProject(viaTable.out()), S_OK);
  EXPECT_EQ(IdOf(viaTable.get()), IdOf(project.get()));

  // GetTableByName takes the physical database name, not the display name.
  ASSERT_EQ(session_->GetTableByName(Arg(DBNameOf(child.get())), table.out()), S_OK);
  EXPECT_EQ(IdOf(table.get()), IdOf(child.get()));
  // The display name and two names containing quotes each come back as E_EMPTY_LIST, with a null
  // Ref and no error text.
  for (const char* name : {"Интервалы", "GEO_11_1' OR '1'='1", "O'Brien"}) {
    EXPECT_EQ(session_->GetTableByName(Arg(name), table.out()), E_EMPTY_LIST) << name;
    EXPECT_FALSE(table);
    EXPECT_EQ(LastError(session_.get()), "") << name;
  }
}

// A table list reads no columns: each table reads its own when first asked. A recursive
// JSON reads the columns of every table below at once, and writes what the tables' own
// reads give, in the same order, with their parameters.
TEST_F(Projects, ATableListReadsNoColumnsAndARecursiveJsonReadsThemAllAtOnce) {
  // Layout: Анализы with au, note and cu and two child tables, an empty table and a borehole
  // table, so there are three top tables.
  Ref<IGeoProjectEditor> project = NewProject("Колонки");
  Ref<IGeoTableEditor> assays = NewTable(project.get(), "Анализы");
  NewColumn(assays.get(), "au", gtdDouble);
  NewColumn(assays.get(), "note", gtdString);
  NewColumn(assays.get(), "cu", gtdDouble);
  NewTable(project.get(), "Пустая");  // its ID column only
  Ref<IGeoTableEditor> boreholes = NewTable(project.get(), "Скважины", ggTableBorehole);
  NewColumn(boreholes.get(), "driller", gtdString);
  Ref<IGeoTableEditor> intervals = NewChild(assays.get(), "Интервалы");
  NewColumn(intervals.get(), "grade", gtdDouble);
  NewChild(assays.get(), "Пробы");
  // Positions before the update: ID 0, au 1, note 2, cu 3. Moving au to 7 makes the read order ID,
  // note, cu, au.
  Exec("UPDATE geocolumns SET gc_position = 7 WHERE gc_column = 'au'");  // after cu now
  // Gives cu a Unique parameter, inserting a row or replacing an existing one, so the comparisons
  // below also cover column parameters.
  Exec(
      "INSERT INTO geoparams (gpr_id, gpr_json) SELECT gc_id, '{\"Unique\": true}' FROM geocolumns "
      "WHERE gc_column = 'cu' ON CONFLICT (gpr_id) DO UPDATE SET gpr_json = excluded.gpr_json");

  Ref<IGeoProject> read;
  Ref<IGeoTables> children;
  // Loading the project and counting its tables must not open the column source at all.
  const int projectReads = ColumnReadsOf([&] {
    ASSERT_EQ(session_->GetProjectByID(IdOf(project.get()), read.out()), S_OK);
    EXPECT_EQ(read->Count(), 3);
  });
  EXPECT_EQ(projectReads, 0);
  Ref<IGeoTable> readAssays;
  for (int32_t i = 0; i < read->Count(); ++i) {
    Ref<IGeoTable> table;
    ASSERT_EQ(read->GetTable(i, table.out()), S_OK);
    if (IdOf(table.get()) == IdOf(assays.get())) readAssays = table;
  }
  ASSERT_TRUE(readAssays);
  // Listing the child tables likewise reads no columns.
  const int childReads = ColumnReadsOf([&] {
    ASSERT_EQ(readAssays->GetChildTables(children.out()), S_OK);
    EXPECT_EQ(children->Count(), 2);
  });
  EXPECT_EQ(childReads, 0);

  // A second, untouched copy of the project: its recursive JSON must fetch the columns of every
  // table in one read.
  Ref<IGeoProject> whole;
  ASSERT_EQ(session_->GetProjectByID(IdOf(project.get()), whole.out()), S_OK);
  std::string wholeJson;
  EXPECT_EQ(ColumnReadsOf([&] { wholeJson = Json(whole.get(), true); }), 1);
  // The batched JSON must give the same text as the first copy, whose tables were reached one by
  // one.
  EXPECT_EQ(wholeJson, Json(read.get(), true));

  // Each listed table's recursive JSON must equal that of the same table read alone by ID. So the
  // batched read gives the same columns, order and parameters as a table's own read.
  const auto sameAsAlone = [&](IGeoTables* list) {
    for (int32_t i = 0; i < list->Count(); ++i) {
      Ref<IGeoTable> listed, alone;
      ASSERT_EQ(list->GetTable(i, listed.out()), S_OK);
      ASSERT_EQ(session_->GetTableByID(IdOf(listed.get()), alone.out()), S_OK);
      EXPECT_EQ(Json(listed.get(), true), Json(alone.get(), true)) << NameOf(listed.get());
    }
  };
  sameAsAlone(read.get());
  sameAsAlone(children.get());
  const std::string json = Json(readAssays.get(), true);
  // Finds the quoted column name in the JSON; offsets in the text show the column order.
  const auto at = [&](const char* column) { return json.find(std::string("\"") + column + "\""); };
  ASSERT_NE(at("au"), std::string::npos);
  // note before cu before au follows the stored positions 2, 3 and 7.
  EXPECT_LT(at("cu"), at("au"));
  EXPECT_LT(at("note"), at("cu"));
}

// ---- the project list ----

TEST_F(Projects, TheProjectListSortsByNameAndByTheColumnAsked) {
  // Three projects inserted out of name order, each with a different gp_update.
  Exec(
      "INSERT INTO geoprojects (gp_id, gp_name, gp_update) VALUES "
      "('aaaaaaaa-0000-0000-0000-000000000001', 'Бета', '2024-03-01'), "
      "('aaaaaaaa-0000-0000-0000-000000000002', 'Альфа', '2024-01-01'), "
      "('aaaaaaaa-0000-0000-0000-000000000003', 'Гамма', '2024-02-01')");
  Ref<IGeoProjects> list;
  ASSERT_EQ(session_->GetProjects(list.out()), S_OK);
  EXPECT_EQ(GroupOf(list.get()), ggProjects);
  EXPECT_EQ(NameOf(list.get()), "Проекты");
  const auto names = [&] {
    std::string out;
    for (int32_t i = 0; i < list->Count(); ++i) {
      Ref<IGeoProject> p;
      EXPECT_EQ(list->GetProjectByIndex(i, p.out()), S_OK);
      EXPECT_EQ(GroupOf(p.get()), ggProject);
      out += (out.empty() ? "" : " ") + NameOf(p.get());
    }
    return out;
  };
  // A freshly loaded list is ordered by name.
  EXPECT_EQ(names(), "Альфа Бета Гамма");
  // SortBy only records the choice; the items already loaded keep their order.
  list->SortBy(3, true);
  EXPECT_EQ(names(), "Альфа Бета Гамма");  // the order changes at the next Load
  ASSERT_EQ(list->Load(), S_OK);
  // After Load, column 3 with true orders the projects by gp_update from latest to earliest: Бета,
  // Гамма, Альфа.
  EXPECT_EQ(names(), "Бета Гамма Альфа");
  // Column 0 with false gives the database's own order, the same text as an unordered SELECT.
  list->SortBy(0, false);
  ASSERT_EQ(list->Load(), S_OK);
  EXPECT_EQ(names(), FreshColumn("SELECT gp_name FROM geoprojects"));

  Ref<IGeoProject> outside;
  // Index 3 equals Count and -1 is below zero; both are out of range and answer S_FALSE.
  EXPECT_EQ(list->GetProjectByIndex(3, outside.out()), S_FALSE);
  EXPECT_EQ(list->GetProjectByIndex(-1, outside.out()), S_FALSE);
  EXPECT_FALSE(outside);
}

TEST_F(Projects, TechnicalProjectListWithTheAxisFromTheRights) {
  // Four technical projects with rights 0, 1, 2 and 5. Key 300 shows the hex form in the ID: 300 =
  // 0x12C.
  Exec(
      "INSERT INTO projects (idproject, prname, rights) VALUES (7, 'Нуль', 0), (300, 'Один', 1), (9, 'Два', 2), "
      "(10, 'Пять', 5)");
  Ref<IGeoProjects> list;
  ASSERT_EQ(session_->GetTechProjects(list.out()), S_OK);
  EXPECT_EQ(GroupOf(list.get()), ggTechProjects);
  // The technical list ignores any sort choice: after Load its order is the insertion order.
  list->SortBy(1, true);  // ignored by the technical list
  ASSERT_EQ(list->Load(), S_OK);
  ASSERT_EQ(list->Count(), 4);
  const struct {
    const char* name;
    const char* id;
    bool axis;
  } expected[] = {{"Нуль", "00000000-0000-0000-0000-000000000007", false},
                  {"Один", "00000000-0000-0000-0000-00000000012C", false},
                  {"Два", "00000000-0000-0000-0000-000000000009", true},
                  {"Пять", "00000000-0000-0000-0000-00000000000A", true}};
  // The database's order: the rows as inserted.
  EXPECT_EQ(FreshColumn("SELECT prname FROM projects"), "Нуль Один Два Пять");
  for (int32_t i = 0; i < 4; ++i) {
    Ref<IGeoProject> p;
    ASSERT_EQ(list->GetProjectByIndex(i, p.out()), S_OK);
    EXPECT_EQ(NameOf(p.get()), expected[i].name);
    EXPECT_EQ(Str(IdOf(p.get())), expected[i].id);
    EXPECT_EQ(GroupOf(p.get()), ggTechProject);
    // Technical projects in the list have no owner, so OwnerIdOf gives the null key.
    EXPECT_EQ(OwnerIdOf(p.get()), lode::kNullGuid);  // the list's own ID is null
    Ref<IGeoParams> params;
    ASSERT_EQ(p->GetParams(params.out()), S_OK);
    // Starts as the opposite of the expected value, so a GetBoolean that leaves axis untouched
    // still fails the check.
    bool axis = !expected[i].axis;
    EXPECT_EQ(params->GetBoolean(Arg("axis"), &axis), S_OK);
    EXPECT_EQ(axis, expected[i].axis) << expected[i].name;
  }
}

TEST_F(Projects, BoundExtentsUntilAStoredParameterRowIsRead) {
  // A geological project bound to technical key 5, with no parameter row of its own.
  Exec(
      "INSERT INTO projects (idproject, prname, x_min, xgeo, azimuth) VALUES (5, 'Тех', 10.5, 700, 30);"
      "INSERT INTO geoprojects (gp_id, gp_name) VALUES ('bbbbbbbb-0000-0000-0000-000000000001', 'Связанный');"
      "INSERT INTO bind_geo_to_techno (id_tech, guidgeo) VALUES (5, 'bbbbbbbb-0000-0000-0000-000000000001')");
  const GUID id = lode::MakeGuid("BBBBBBBB-0000-0000-0000-000000000001");
  Ref<IGeoProject> project;
  ASSERT_EQ(session_->GetProjectByID(id, project.out()), S_OK);
  Ref<IGeoParams> params;
  ASSERT_EQ(project->GetParams(params.out()), S_OK);
  // With no stored row, the parameters are the bound extents: all nine keys, with unset columns as
  // 0.0 and no inclinangle.
  EXPECT_EQ(ParamsText(params.get()),
            "{\n  \"xgeo\": 700.0,\n  \"ygeo\": 0.0,\n  \"xmin\": 10.5,\n  \"ymin\": 0.0,\n  \"zmin\": 0.0,\n  "
            "\"xmax\": 0.0,\n  \"ymax\": 0.0,\n  \"zmax\": 0.0,\n  \"azimuth\": 30.0\n}");

  // Once a stored row exists, a fresh read shows only that row, and the bound extents no longer
  // appear.
  Exec("INSERT INTO geoparams (gpr_id, gpr_json) VALUES ('bbbbbbbb-0000-0000-0000-000000000001', '{\"xgeo\": 5}')");
  ASSERT_EQ(session_->GetProjectByID(id, project.out()), S_OK);
  ASSERT_EQ(project->GetParams(params.out()), S_OK);
  EXPECT_EQ(ParamsText(params.get()), "{\n  \"xgeo\": 5\n}");
}

// The binding is read when the parameters are first used: a project made earlier shows a
// binding made since, and a list that never shows parameters reads no binding.
TEST_F(Projects, TheBindingIsReadWhenTheParametersAreFirstUsed) {
  // Key 5 is bound to Связанный; Позже is inserted without a binding.
  Exec(
      "INSERT INTO projects (idproject, prname, x_min, xgeo, azimuth) VALUES (5, 'Тех', 10.5, 700, 30);"
      "INSERT INTO geoprojects (gp_id, gp_name) VALUES ('bbbbbbbb-0000-0000-0000-000000000001', 'Связанный');"
      "INSERT INTO bind_geo_to_techno (id_tech, guidgeo) VALUES (5, 'bbbbbbbb-0000-0000-0000-000000000001');"
      "INSERT INTO geoprojects (gp_id, gp_name) VALUES ('bbbbbbbb-0000-0000-0000-000000000002', 'Позже');");
  const GUID later = lode::MakeGuid("BBBBBBBB-0000-0000-0000-000000000002");
  Ref<IGeoProject> project;
  // Позже is read before its binding exists.
  ASSERT_EQ(session_->GetProjectByID(later, project.out()), S_OK);
  // The binding is added after the read, yet GetParams below sees it. So the binding is read at
  // first use, not when the project is loaded.
  Exec("INSERT INTO bind_geo_to_techno (id_tech, guidgeo) VALUES (5, 'bbbbbbbb-0000-0000-0000-000000000002')");
  Ref<IGeoParams> params;
  ASSERT_EQ(project->GetParams(params.out()), S_OK);
  double value = 0;
  EXPECT_EQ(params->GetFloat(Arg("xmin"), &value), S_OK) << ParamsText(params.get());
  EXPECT_EQ(value, 10.5);

  // Three more projects made through NewProject, each with a stored parameter row; five projects
  // in all.
  for (int i = 0; i < 3; ++i) NewProject("Ещё " + std::to_string(i));
  Ref<IGeoProjects> list;
  // Listing the five projects and writing the list's JSON makes no read of the binding table.
  EXPECT_EQ(ReadsOf("BIND_GEO_TO_TECHNO",
                    [&] {
                      ASSERT_EQ(session_->GetProjects(list.out()), S_OK);
                      ASSERT_EQ(list->Count(), 5);
                      Json(list.get());
                    }),
            0);
  // A listed project reads its binding once its parameters are asked for, unless a stored
  // parameter row replaces it.
  Ref<IGeoProject> listed, stored;
  for (int32_t i = 0; i < list->Count(); ++i) {
    ASSERT_EQ(list->GetProjectByIndex(i, project.out()), S_OK);
    if (NameOf(project.get()) == "Связанный") listed = project;
    if (NameOf(project.get()) == "Ещё 0") stored = project;
  }
  ASSERT_TRUE(listed && stored);
  // Binds Ещё 0 as well. Its stored row takes precedence, so asking for its parameters reads no
  // binding and shows only inclinangle 1.
  Exec("INSERT INTO bind_geo_to_techno (id_tech, guidgeo) VALUES (5, " + Quoted(IdOf(stored.get())) + ")");
  EXPECT_EQ(ReadsOf("BIND_GEO_TO_TECHNO", [&] { ASSERT_EQ(stored->GetParams(params.out()), S_OK); }), 0);
  EXPECT_EQ(ParamsText(params.get()), "{\n  \"inclinangle\": 1\n}");
  // Связанный has no stored row, so its first GetParams reads the binding once and shows the bound
  // extents.
  EXPECT_EQ(ReadsOf("BIND_GEO_TO_TECHNO", [&] { ASSERT_EQ(listed->GetParams(params.out()), S_OK); }), 1);
  EXPECT_EQ(ParamsText(params.get()),
            "{\n  \"xgeo\": 700.0,\n  \"ygeo\": 0.0,\n  \"xmin\": 10.5,\n  \"ymin\": 0.0,\n  \"zmin\": 0.0,\n  "
            "\"xmax\": 0.0,\n  \"ymax\": 0.0,\n  \"zmax\": 0.0,\n  \"azimuth\": 30.0\n}");
}

// The list deletes a project only without tables: the check and the deletion run under the
// project's row lock, which every deletion of one of its tables takes too.
TEST_F(Projects, DeletingAProjectThroughTheListRefusesOneWithTables) {
  // Удаляемый gets one table; Остающийся stays, so the list ends with one project.
  Ref<IGeoProjectEditor> doomed = NewProject("Удаляемый");
  Ref<IGeoProjectEditor> kept = NewProject("Остающийся");
  Ref<IGeoTableEditor> table = NewTable(doomed.get(), "Таблица");
  const GUID id = IdOf(doomed.get());
  Ref<IGeoProjects> list;
  ASSERT_EQ(session_->GetProjects(list.out()), S_OK);
  // Deletion goes through the list's IGeoListEditor interface.
  Ref<IGeoListEditor> editor = list.As<IGeoListEditor>();
  ASSERT_TRUE(editor);
  // Refused while a table exists: the project row, the table row and the table's data table are
  // all kept.
  EXPECT_EQ(editor->DeleteByID(id), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(list.get()),
            "TGeoProjects.DeleteByID. Project " + lode::GuidToString(id, true) + " has tables. E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(FreshScalar("SELECT count(*) FROM geoprojects WHERE gp_id = " + Quoted(id)), "1");
  EXPECT_EQ(FreshScalar("SELECT count(*) FROM geotables WHERE gt_projectid = " + Quoted(id)), "1");
  EXPECT_TRUE(DataColumnExists(DBNameOf(table.get()), "id"));

  // Deleting the table through its project clears the way. The list then deletes the project
  // together with its parameter row.
  ASSERT_EQ(doomed->DeleteByID(IdOf(table.get())), S_OK) << LastError(doomed.get());
  EXPECT_EQ(editor->DeleteByID(id), S_OK);
  EXPECT_EQ(list->Count(), 1);
  EXPECT_EQ(FreshScalar("SELECT count(*) FROM geoprojects WHERE gp_id = " + Quoted(id)), "0");
  EXPECT_EQ(FreshScalar("SELECT count(*) FROM geoparams WHERE gpr_id = " + Quoted(id)), "0");
  const GUID unknown = lode::NewGuid();
  // An ID with no row gives E_EMPTY_LIST with its own text.
  EXPECT_EQ(editor->DeleteByID(unknown), E_EMPTY_LIST);  // no such row
  EXPECT_EQ(LastError(list.get()),
            "TGeoProjects.DeleteByID. Project " + lode::GuidToString(unknown, true) + " does not exist. E_EMPTY_LIST");

  // Deleting by index is not implemented: it answers S_FALSE, and the list keeps its project.
  EXPECT_EQ(editor->Delete(0), S_FALSE);
  EXPECT_EQ(LastError(list.get()), "TGeoProjects.Delete. Not implemented");
  EXPECT_EQ(list->Count(), 1);
}

// Failures of the catalogue reach the host: a list that cannot be read is answered with
// the failure (and handed out empty), a delete that fails keeps the parameter row.
TEST(ProjectListFailures, AFailedLoadOrDeleteIsAnswered) {
  // Uses a database of its own because the test changes privileges; super is the connection used
  // to revoke and grant them.
  const std::string db = lode::test::CreateDatabase();
  const std::string super = lode::test::SuperConnInfo(db);
  lode::test::Exec(lode::test::ConnInfo(db),
                   "INSERT INTO geoprojects (gp_id, gp_name) VALUES ('cccccccc-0000-0000-0000-000000000001', 'A');"
                   "INSERT INTO geoparams (gpr_id, gpr_json) VALUES ('cccccccc-0000-0000-0000-000000000001', '{}')");
  // With SELECT on geoprojects and projects revoked, neither list can be read.
  lode::test::Exec(super, "REVOKE SELECT ON geoprojects, projects FROM role_verkant");
  Ref<IGeoConnectDB> session;
  ASSERT_EQ(Lib().getConnector(session.out()), S_OK);
  ASSERT_EQ(ConnectPg(session.get(), db).result, S_OK);
  // For both list kinds the call fails with E_EXCEPT but still hands out an empty list. The
  // session's text names the failure, and a later Load fails again with the server's permission
  // text.
  for (const bool technical : {false, true}) {
    Ref<IGeoProjects> list;
    const HRESULT r = technical ? session->GetTechProjects(list.out()) : session->GetProjects(list.out());
    EXPECT_EQ(r, E_EXCEPT) << technical;
    ASSERT_TRUE(list);
    EXPECT_EQ(list->Count(), 0);
    EXPECT_NE(LastError(session.get()).find("The project list cannot be read. E_EXCEPT"), std::string::npos);
    EXPECT_EQ(list->Load(), E_EXCEPT);
    EXPECT_NE(LastError(list.get()).find("permission denied"), std::string::npos);
  }

  // Reading is allowed again but deleting is not: the list loads its one project and the delete
  // fails.
  lode::test::Exec(super,
                   "GRANT SELECT ON geoprojects TO role_verkant; REVOKE DELETE ON geoprojects FROM role_verkant");
  Ref<IGeoProjects> list;
  ASSERT_EQ(session->GetProjects(list.out()), S_OK);
  ASSERT_EQ(list->Count(), 1);
  const GUID id = lode::MakeGuid("CCCCCCCC-0000-0000-0000-000000000001");
  // The failed delete changes nothing: the project row, its parameter row and the list's count all
  // stay.
  EXPECT_EQ(list.As<IGeoListEditor>()->DeleteByID(id), E_EXCEPT);
  EXPECT_EQ(LastError(list.get())
                .rfind("TGeoProjects.DeleteByID. Unable to delete {CCCCCCCC-0000-0000-0000-000000000001}", 0),
            0u);
  // Counts over a connection of the test's own, outside the engine's session; the result is the
  // first cell of the first row.
  const auto count = [&](const std::string& sql) { return lode::test::Query(lode::test::ConnInfo(db), sql)[0][0]; };
  EXPECT_EQ(count("SELECT count(*) FROM geoprojects"), "1");
  EXPECT_EQ(count("SELECT count(*) FROM geoparams"), "1");
  EXPECT_EQ(list->Count(), 1);

  // A parameter row that cannot be deleted: Reset answers the failure with its text.
  lode::test::Exec(super, "REVOKE DELETE ON geoparams FROM role_verkant");
  Ref<IGeoProject> project;
  ASSERT_EQ(session->GetProjectByID(id, project.out()), S_OK);
  // Reset must delete the parameter row. With DELETE revoked it answers E_EXCEPT, the text names
  // the ID in braces, and the row stays.
  EXPECT_EQ(project.As<IGeoProjectEditor>()->Reset(), E_EXCEPT);
  EXPECT_EQ(LastError(project.get()),
            "TGeoProject.Reset ERROR. ID: {CCCCCCCC-0000-0000-0000-000000000001}, ERROR CODE: E_EXCEPT");
  EXPECT_EQ(count("SELECT count(*) FROM geoparams"), "1");
}

// ---- the project ----

TEST_F(Projects, RenamingAndWritingTheParameters) {
  Ref<IGeoProjectEditor> project = NewProject("Старое имя");
  NewProject("Занятое имя");
  const GUID id = IdOf(project.get());
  // Both the project's own current name and another project's name count as taken.
  for (const char* taken : {"Старое имя", "Занятое имя"}) {
    EXPECT_EQ(project->SetName(Arg(taken)), E_DUPLICATE_NAME) << taken;
    EXPECT_EQ(LastError(project.get()),
              std::string("TGeoProject.SetName. Project ") + taken + " exists. E_DUPLICATE_NAME");
  }
  // The new name is held in memory; it reaches geoprojects only through a successful WriteDB, as
  // the cases below check.
  ASSERT_EQ(project->SetName(Arg("Новое имя")), S_OK);
  Ref<IGeoParams> params;
  ASSERT_EQ(project->GetParams(params.out()), S_OK);

  // The angle convention: the whole numbers 0, 1 and 2 only; another value writes nothing.
  const struct {
    const char* json;
    HRESULT result;
    const char* stored;
  } cases[] = {
      {R"({"inclinangle": 3})", E_SEQUENCE_OPERATIONS, "1"},   {R"({"inclinangle": "2"})", E_SEQUENCE_OPERATIONS, "1"},
      {R"({"inclinangle": 0.5})", E_SEQUENCE_OPERATIONS, "1"}, {R"({"inclinangle": 2.0})", S_OK, "2.0"},
      {R"({"inclinangle": 0, "xgeo": 1.5})", S_OK, "0"},       {R"({"xgeo": 2})", S_OK, "<null>"},
  };
  // Each case replaces the whole parameter JSON and then writes. An invalid convention fails the
  // whole write, so the stored name stays the old one and the stored value stays 1.
  for (const auto& c : cases) {
    ASSERT_EQ(params->SetJson(Arg(c.json)), S_OK);
    EXPECT_EQ(WriteDB(project.get()), c.result) << c.json;
    const std::string error = LastError(project.get());
    if (c.result != S_OK) {
      EXPECT_NE(error.find("\"inclinangle\" must be 0, 1 or 2"), std::string::npos) << error;
      EXPECT_EQ(FreshScalar("SELECT gp_name FROM geoprojects WHERE gp_id = " + Quoted(id)), "Старое имя") << c.json;
    } else {
      EXPECT_EQ(FreshScalar("SELECT gp_name FROM geoprojects WHERE gp_id = " + Quoted(id)), "Новое имя") << c.json;
    }
    // ->> gives the stored number's text, so 2.0 shows as "2.0". The last case has no inclinangle
    // key, so the value is SQL NULL, which FreshScalar gives as <null>.
    EXPECT_EQ(FreshScalar("SELECT (gpr_json::jsonb)->>'inclinangle' FROM geoparams WHERE gpr_id = " + Quoted(id)),
              c.stored)
        << c.json;
  }

  // Reset deletes the stored row and empties the parameters in memory, so params, taken earlier,
  // now shows {}.
  EXPECT_EQ(project->Reset(), S_OK);
  EXPECT_EQ(FreshScalar("SELECT count(*) FROM geoparams WHERE gpr_id = " + Quoted(id)), "0");
  EXPECT_EQ(ParamsText(params.get()), "{}");
  EXPECT_EQ(project->Reset(), S_OK);  // nothing stored: the delete finds no row
}

// An object's JSON text placed as an array element: indented by four more blanks.
std::string Nested(const std::string& json) {
  // Example: a two-line text "{\n}" becomes four blanks, "{", a newline, four blanks and "}", so
  // every line, the closing brace included, moves four blanks right.
  std::string out = "    ";
  for (char c : json) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

// A project read anew, its tables not loaded yet: a changed angle convention makes
// WriteDB look at the tables, which must not read the stored parameters over the new ones.
TEST_F(Projects, AChangedConventionIsWrittenWithTheOtherParameters) {
  // The project with one table is read again by ID, so its table list is not loaded when the
  // parameters change.
  Ref<IGeoProjectEditor> created = NewProject("Угол");
  NewTable(created.get(), "Скважины");
  const GUID id = IdOf(created.get());
  Ref<IGeoProject> project;
  ASSERT_EQ(session_->GetProjectByID(id, project.out()), S_OK);
  Ref<IGeoParams> params;
  ASSERT_EQ(project->GetParams(params.out()), S_OK);
  ASSERT_EQ(params->SetJson(Arg(R"({"inclinangle": 2, "xgeo": 3.5})")), S_OK);
  // Because the convention changed, WriteDB loads the tables; the new parameters must survive that
  // load, and both keys must be stored.
  ASSERT_EQ(WriteDB(project.As<IGeoProjectEditor>().get()), S_OK) << LastError(project.get());
  // jsonb prints shorter keys first, so xgeo comes before inclinangle.
  EXPECT_EQ(FreshScalar("SELECT (gpr_json::jsonb)::text FROM geoparams WHERE gpr_id = " + Quoted(id)),
            R"({"xgeo": 3.5, "inclinangle": 2})");
  // The table list was loaded during the write, so Count is one.
  EXPECT_EQ(project->Count(), 1);
}

TEST_F(Projects, ProjectJsonWithAndWithoutProjectColumns) {
  Ref<IGeoProjectEditor> project = NewProject("JSON");
  const std::string id = Str(IdOf(project.get()));
  LbStr groupName = nullptr;
  project->GetGroupName(&groupName);
  // The part that every project JSON shares: ProjectID repeats the project's own ID, and Owner is
  // null.
  const std::string head = "{\n  \"ID\": \"" + id + "\",\n  \"Name\": \"JSON\",\n  \"Group\": 2,\n  \"GroupName\": \"" +
                           Take(groupName) + "\",\n  \"ProjectID\": \"" + id + "\",\n  \"Owner\": null,\n";
  const std::string params = "  \"Params\": {\n    \"inclinangle\": 1\n  }\n}";
  const std::string empty =
      head + "  \"Count\": 0,\n  \"Items\": [],\n  \"CountComponents\": 0,\n  \"Components\": [],\n" + params;
  // With no tables and no components, the recursive form has nothing to expand and equals the
  // plain one.
  EXPECT_EQ(Json(project.get()), empty);
  EXPECT_EQ(Json(project.get(), true), empty);

  Ref<IGeoTableEditor> table = NewTable(project.get(), "Таблица");
  // Lists the table as a target so the project can make a column.
  ASSERT_EQ(project->SetColumnForTable(IdOf(table.get())), S_OK);
  Ref<IGeoColumnEditor> column;
  ASSERT_EQ(project->NewColumn(Arg("Золото"), Arg("au"), gtdDouble, ggColumn, column.out()), S_OK)
      << LastError(project.get());
  const std::string tableId = Str(IdOf(table.get())), columnId = Str(IdOf(column.get()));
  LbStr tableGroup = nullptr, columnGroup = nullptr;
  table->GetGroupName(&tableGroup);
  column->GetGroupName(&columnGroup);
  // The brief form of an item in the plain JSON. Both the table and the project column show the
  // project's ID as owner and as ProjectID.
  const auto brief = [&](const std::string& itemId, const std::string& name, int group, const std::string& groupText) {
    return "    {\n      \"ID\": \"" + itemId + "\",\n      \"Name\": \"" + name +
           "\",\n      \"Group\": " + std::to_string(group) + ",\n      \"GroupName\": \"" + groupText +
           "\",\n      \"ProjectID\": \"" + id + "\",\n      \"Owner\": \"" + id + "\"\n    }";
  };
  // The component list owns its columns, and it has the project's ID.
  EXPECT_EQ(Json(project.get()), head + "  \"Count\": 1,\n  \"Items\": [\n" +
                                     brief(tableId, "Таблица", 11, Take(tableGroup)) +
                                     "\n  ],\n  \"CountComponents\": 1,\n  \"Components\": [\n" +
                                     brief(columnId, "Золото", 101, Take(columnGroup)) + "\n  ],\n" + params);

  // The recursive JSON nests each item's own recursive JSON in full, indented by Nested. The
  // column comes from the component list, and the table is read afresh by ID.
  Ref<IGeoComponents> components;
  ASSERT_EQ(project->GetComponents(components.out()), S_OK);
  Ref<IGeoColumn> listed;
  ASSERT_EQ(components->GetComponent(0, listed.out()), S_OK);
  Ref<IGeoTable> reopened;
  ASSERT_EQ(session_->GetTableByID(IdOf(table.get()), reopened.out()), S_OK);
  EXPECT_EQ(Json(project.get(), true), head + "  \"Count\": 1,\n  \"Items\": [\n" + Nested(Json(reopened.get(), true)) +
                                           "\n  ],\n  \"CountComponents\": 1,\n  \"Components\": [\n" +
                                           Nested(Json(listed.get(), true)) + "\n  ],\n" + params);
}

// ---- project columns ----

TEST_F(Projects, ProjectColumnsWithTheirCopiesAndTheAutomaticOnes) {
  Ref<IGeoProjectEditor> project = NewProject("Компоненты");
  Ref<IGeoColumnEditor> column;
  // A project column needs at least one table first; without one, NewColumn is refused with the
  // text below.
  EXPECT_EQ(project->NewColumn(Arg("Золото"), Arg("au"), gtdDouble, ggColumn, column.out()), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(project.get()), "TGeoProject.NewColumn. Emtpy table list. E_SEQUENCE_OPERATIONS");

  // Both sample kinds become targets. own has an au column of its own but is never made a target.
  Ref<IGeoTableEditor> samples = NewTable(project.get(), "Пробы", ggTableBoreholeSample);
  Ref<IGeoTableEditor> workings = NewTable(project.get(), "Выработки", ggTableWorkingSample);
  Ref<IGeoTableEditor> own = NewTable(project.get(), "Своя колонка");
  NewColumn(own.get(), "au", gtdDouble);  // the table's own column, no copy
  NewColumn(samples.get(), "depth", gtdDouble);
  ASSERT_EQ(project->SetColumnForTable(IdOf(samples.get())), S_OK);
  ASSERT_EQ(project->SetColumnForTable(IdOf(workings.get())), S_OK);
  // Listing samples a second time adds no second entry.
  ASSERT_EQ(project->SetColumnForTable(IdOf(samples.get())), S_OK);  // listed once
  // An ID that is not a table of the project gives S_FALSE.
  EXPECT_EQ(project->SetColumnForTable(lode::NewGuid()), S_FALSE);
  project->SetAutoAdd(true);
  ASSERT_EQ(project->NewColumn(Arg("Gold"), Arg("au"), gtdDouble, ggColumn, column.out()), S_OK)
      << LastError(project.get());
  // The project column is owned by the project, and its gc_data stores the AutoAdd flag together
  // with a list of group numbers.
  const GUID au = IdOf(column.get());
  EXPECT_EQ(OwnerIdOf(column.get()), IdOf(project.get()));
  // Position 0 among the project columns, which are the rows whose gc_tableid is NULL.
  EXPECT_EQ(
      FreshScalar("SELECT gc_position || ' ' || (gc_data::jsonb)::text FROM geocolumns WHERE gc_id = " + Quoted(au)),
      R"(0 {"AutoAdd": true, "AutoAddGroups": [22, 31]})");
  // One copy per target at the table's column count: samples has ID, its five system
  // columns and depth, workings ID and its twelve.
  EXPECT_EQ(FreshColumn("SELECT t.gt_name || ':' || c.gc_position FROM geocolumns c JOIN geotables t ON t.gt_id = "
                        "c.gc_tableid WHERE c.gc_pid = " +
                        Quoted(au) + " ORDER BY t.gt_name"),
            "Выработки:13 Пробы:7");
  EXPECT_TRUE(DataColumnExists(DBNameOf(samples.get()), "au"));
  EXPECT_TRUE(DataColumnExists(DBNameOf(workings.get()), "au"));
  // The project column's own ID is not accepted as a table target.
  EXPECT_EQ(project->SetColumnForTable(au), S_FALSE);  // a project column is no table
  EXPECT_EQ(LastError(project.get()),
            "TGeoProject.SetColumnForTable. Unable to set column for table {" + Str(au) + "}. S_FALSE");

  // Names: Latin letters compare without case, other letters as they are; names that
  // would become SQL and structural kinds are refused before anything is written.
  project->SetAutoAdd(false);
  // The cases run in order, so cu is made before cu2, and each duplicate check also sees what
  // earlier cases made. refusal is set only for the E_DUPLICATE_NAME cases.
  const struct {
    const char* name;
    const char* columnName;
    uint8_t group;
    HRESULT result;
    const char* refusal = "";  // after "TGeoProject.NewColumn. "
  } names[] = {
      {"GOLD", "ag", ggColumn, E_DUPLICATE_NAME, "project column au has the display name \"Gold\". E_DUPLICATE_NAME"},
      {"Серебро", "AU", ggColumn, E_DUPLICATE_NAME, "project column au exists. E_DUPLICATE_NAME"},
      {"Медь", "cu", ggColumn, S_OK},
      {"МЕДЬ", "cu2", ggColumn, S_OK},
      {"Цинк", "zn; DROP TABLE users", ggColumn, S_FALSE},
      {"Цинк", "1zn", ggColumn, S_FALSE},
      {"Цинк", "select", ggColumn, S_FALSE},
      {"Цинк", "zn", ggColumns, S_FALSE},
      {"Цинк", "zn", ggColID, S_FALSE},
      {"Цинк", "zn", ggColPID, S_FALSE},
      {"Цинк", "zn", ggComponents, S_FALSE},
      {"Цинк", "zn", ggColListItem, S_FALSE},
  };
  for (const auto& n : names) {
    Ref<IGeoColumnEditor> made;
    EXPECT_EQ(project->NewColumn(Arg(n.name), Arg(n.columnName), gtdInteger, n.group, made.out()), n.result)
        << n.name << " " << n.columnName << " " << int(n.group);
    // A Ref is handed out exactly when the call succeeds.
    EXPECT_EQ(bool(made), n.result == S_OK);
    if (n.result == E_DUPLICATE_NAME) {
      EXPECT_EQ(LastError(project.get()), std::string("TGeoProject.NewColumn. ") + n.refusal);
    }
  }
  // Of the twelve attempts only cu and cu2 were made; au remains from above.
  EXPECT_EQ(FreshColumn("SELECT gc_column FROM geocolumns WHERE gc_tableid IS NULL ORDER BY gc_column"), "au cu cu2");
  // The refused name that holds a statement left users with no rows.
  EXPECT_EQ(FreshScalar("SELECT count(*) FROM users"), "0");

  // New tables of an automatic kind get a copy at their column count plus one.
  Ref<IGeoTableEditor> later = NewTable(project.get(), "Новые пробы", ggTableBoreholeSample);
  Ref<IGeoTableEditor> other = NewTable(project.get(), "Скважины", ggTableBorehole);
  // The new sample table has six columns at positions 0 to 5, so the copy goes to 6 + 1 = 7. cu
  // and cu2 were made with AutoAdd off and get no copy here.
  EXPECT_EQ(FreshColumn("SELECT gc_column || ':' || gc_position FROM geocolumns WHERE gc_tableid = " +
                        Quoted(IdOf(later.get())) + " ORDER BY gc_position"),
            "ID:0 borehole_name:1 sample_number:2 col_from:3 col_before:4 col_length:5 au:7");
  // gc_pid links the copy back to the project column; it is compared as lower-case uuid text.
  EXPECT_EQ(
      FreshScalar("SELECT gc_pid FROM geocolumns WHERE gc_column = 'au' AND gc_tableid = " + Quoted(IdOf(later.get()))),
      Lower(au));
  EXPECT_TRUE(DataColumnExists(DBNameOf(later.get()), "au"));
  // A borehole table is not an automatic kind: it gets only its own system columns, and no au
  // copy.
  EXPECT_EQ(FreshColumn("SELECT gc_column FROM geocolumns WHERE gc_tableid = " + Quoted(IdOf(other.get())) +
                        " ORDER BY gc_position"),
            "ID borehole_name x y z col_length");

  // Deleting the project column: the copies' data columns, the copies and the column go;
  // the table whose own column has the name keeps it; positions close up everywhere.
  EXPECT_EQ(project->DeleteByID(au), S_OK) << LastError(project.get());
  // The project column and every one of its copies are gone.
  EXPECT_EQ(FreshScalar("SELECT count(*) FROM geocolumns WHERE gc_id = " + Quoted(au) + " OR gc_pid = " + Quoted(au)),
            "0");
  // The au data columns of all three target tables are dropped, while own keeps its own au column.
  for (auto* t : {samples.get(), workings.get(), later.get()}) EXPECT_FALSE(DataColumnExists(DBNameOf(t), "au"));
  EXPECT_TRUE(DataColumnExists(DBNameOf(own.get()), "au"));
  // In samples, before the delete, depth was at 6, au at 7, cu at 8 and cu2 at 9. Without au, cu
  // and cu2 move up to 7 and 8.
  EXPECT_EQ(FreshColumn("SELECT gc_column || ':' || gc_position FROM geocolumns WHERE gc_tableid = " +
                        Quoted(IdOf(samples.get())) + " ORDER BY gc_position"),
            "ID:0 borehole_name:1 sample_number:2 col_from:3 col_before:4 col_length:5 depth:6 cu:7 cu2:8");
  // Project columns close up the same way: au was at 0, and cu and cu2 were at 1 and 2.
  EXPECT_EQ(FreshColumn("SELECT gc_column || ':' || gc_position FROM geocolumns WHERE gc_tableid IS NULL ORDER BY "
                        "gc_position"),
            "cu:0 cu2:1");
  // Counts columns that share a position with another column of the same table, or whose position
  // is not below that table's column count. With none, each table's positions run exactly from 0
  // to n-1. IS NOT DISTINCT FROM groups the project columns, whose gc_tableid is NULL, together.
  EXPECT_EQ(FreshScalar("SELECT count(*) FROM geocolumns c WHERE EXISTS (SELECT 1 FROM geocolumns d WHERE "
                        "d.gc_tableid IS NOT DISTINCT FROM c.gc_tableid AND d.gc_position = c.gc_position AND "
                        "d.gc_id <> c.gc_id) OR c.gc_position >= (SELECT count(*) FROM geocolumns e WHERE e.gc_tableid "
                        "IS NOT DISTINCT FROM c.gc_tableid)"),
            "0");

  // An unknown ID, while components exist, fails the component lookup and answers S_FALSE.
  EXPECT_EQ(project->DeleteByID(lode::NewGuid()), S_FALSE);
  EXPECT_NE(LastError(project.get()).find("Unable to getcomponent"), std::string::npos);
  Ref<IGeoProjectEditor> empty = NewProject("Без компонентов");
  // A project with no components answers E_EMPTY_LIST, and GetComponents answers S_EMPTY_LIST with
  // a null list.
  EXPECT_EQ(empty->DeleteByID(lode::NewGuid()), E_EMPTY_LIST);
  EXPECT_EQ(LastError(empty.get()), "TGeoProject.DeleteComponentByID. Component list is empty. E_EMPTY_LIST");
  Ref<IGeoComponents> none;
  EXPECT_EQ(empty->GetComponents(none.out()), S_EMPTY_LIST);
  EXPECT_FALSE(none);

  // A table of the project is deleted through the project as well.
  EXPECT_EQ(project->DeleteByID(IdOf(other.get())), S_OK);
  // DeleteByID also takes a table ID, and the table's catalogue row goes.
  EXPECT_EQ(FreshScalar("SELECT count(*) FROM geotables WHERE gt_id = " + Quoted(IdOf(other.get()))), "0");
}

// A new column whose display name or column name a column of its table has is refused on
// both routes (a table's own column, a project column's copy, automatic or not), naming the
// name that clashes and the column that has it; nothing is written. (A project column's copy
// is checked as the table's own columns are: two columns of one display name in a table could
// not be told apart.)
TEST_F(Projects, ANewColumnWhoseNameItsTableHasIsRefusedNamingTheClash) {
  Ref<IGeoProjectEditor> project = NewProject("Имена колонок");
  // A borehole sample table. Its system column borehole_name has the display name Имя скважины,
  // which the second case reuses.
  Ref<IGeoTableEditor> assays = NewTable(project.get(), "Пробы", ggTableBoreholeSample);
  Ref<IGeoColumnEditor> au;
  ASSERT_EQ(assays->NewColumn(Arg("Au, g/t"), Arg("au"), gtdDouble, ggColumn, au.out()), S_OK)
      << LastError(assays.get());
  // Takes a snapshot of the catalogue's column count and of the data table's column count; every
  // refusal must leave both unchanged.
  const std::string written =
      "SELECT (SELECT count(*) FROM geocolumns) || ' ' || (SELECT count(*) FROM information_schema.columns WHERE "
      "table_name = '" +
      Lowered(DBNameOf(assays.get())) + "')";
  const std::string before = FreshScalar(written);
  const struct {
    std::string name, columnName;
    std::string table, project;  // the refusals, after "<Class>.NewColumn"
  } cases[] = {
      {"Au, g/t", "au_copy", R"(: column au has the display name "Au, g/t". E_DUPLICATE_NAME)",
       R"(. column au in table Пробы has the display name "Au, g/t". E_DUPLICATE_NAME)"},
      {"Имя скважины", "hole", R"(: column borehole_name has the display name "Имя скважины". E_DUPLICATE_NAME)",
       R"(. column borehole_name in table Пробы has the display name "Имя скважины". E_DUPLICATE_NAME)"},
      {"Золото", "AU", ": column au exists. E_DUPLICATE_NAME", ". column au exists in table Пробы. E_DUPLICATE_NAME"},
  };
  // Each clash is tried on the table route, then on the project route with AutoAdd off and on; the
  // project route's text also names the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.columnName);
    Ref<IGeoColumnEditor> made;
    EXPECT_EQ(assays->NewColumn(Arg(c.name), Arg(c.columnName), gtdDouble, ggColumn, made.out()), E_DUPLICATE_NAME);
    // The table route's text puts a colon after NewColumn and the project route's a full stop, as
    // the expected texts show.
    EXPECT_EQ(LastError(assays.get()), "TGeoTableEditor.NewColumn" + c.table);
    EXPECT_FALSE(made);
    for (const bool autoAdd : {false, true}) {
      SCOPED_TRACE(autoAdd ? "autoadd" : "no autoadd");
      // Listing the same target again each round is accepted, and it stays listed once.
      ASSERT_EQ(project->SetColumnForTable(IdOf(assays.get())), S_OK);
      project->SetAutoAdd(autoAdd);
      EXPECT_EQ(project->NewColumn(Arg(c.name), Arg(c.columnName), gtdDouble, ggColumn, made.out()), E_DUPLICATE_NAME);
      EXPECT_EQ(LastError(project.get()), "TGeoProject.NewColumn" + c.project);
      EXPECT_FALSE(made);
    }
    // None of the nine refused calls in these cases wrote anything.
    EXPECT_EQ(FreshScalar(written), before);
  }
}

TEST_F(Projects, TheComponentListOrdersByNameAndListsNoCopies) {
  Ref<IGeoProjectEditor> project = NewProject("Порядок");
  Ref<IGeoTableEditor> table = NewTable(project.get(), "Таблица");
  ASSERT_EQ(project->SetColumnForTable(IdOf(table.get())), S_OK);
  // Made in the order b, a, c; the list must still sort them by name.
  for (const char* name : {"b", "a", "c"}) {
    Ref<IGeoColumnEditor> column;
    ASSERT_EQ(project->NewColumn(Arg(name), Arg(std::string("col_") + name), gtdInteger, ggColumn, column.out()), S_OK);
  }
  // a loses any stored parameter row. c gets Unique on the project column only (gc_tableid IS
  // NULL), not on its copy.
  Exec("DELETE FROM geoparams WHERE gpr_id IN (SELECT gc_id FROM geocolumns WHERE gc_name = 'a')");
  Exec(
      "INSERT INTO geoparams (gpr_id, gpr_json) SELECT gc_id, '{\"Unique\": true}' FROM geocolumns WHERE "
      "gc_name = 'c' AND gc_tableid IS NULL");
  Ref<IGeoComponents> components;
  // The component list has its own group and name but the project's ID.
  ASSERT_EQ(project->GetComponents(components.out()), S_OK);
  EXPECT_EQ(GroupOf(components.get()), ggComponents);
  EXPECT_EQ(NameOf(components.get()), "GeoComponents");
  EXPECT_EQ(IdOf(components.get()), IdOf(project.get()));
  // Three entries: the copies inside the table are not listed.
  ASSERT_EQ(components->Count(), 3);
  std::string names;
  for (int32_t i = 0; i < 3; ++i) {
    Ref<IGeoColumn> byComponent, byColumn;
    ASSERT_EQ(components->GetComponent(i, byComponent.out()), S_OK);
    ASSERT_EQ(components->GetColumn(i, byColumn.out()), S_OK);
    // For the same index, GetComponent and GetColumn hand out the same object.
    EXPECT_EQ(byComponent.get(), byColumn.get());
    names += NameOf(byComponent.get());
  }
  EXPECT_EQ(names, "abc");
  Ref<IGeoColumn> c;
  ASSERT_EQ(components->GetComponent(2, c.out()), S_OK);
  // c's Unique parameter was read together with the list.
  EXPECT_TRUE(c->IsUnique());
  Ref<IGeoColumn> outside;
  EXPECT_EQ(components->GetComponent(3, outside.out()), S_FALSE);
}

// ---- tables and columns across the library boundary ----

TEST_F(Projects, ATableWithAColumnOfEachKindIsWrittenReadAndDeleted) {
  Ref<IGeoProjectEditor> project = NewProject("Колонки");
  Ref<IGeoTableEditor> table = NewTable(project.get(), "Опробование");
  ASSERT_TRUE(table);
  const struct {
    const char* dbName;
    uint8_t type;
    uint8_t group;
  } columns[] = {{"i_col", gtdInteger, ggColumn},     {"d_col", gtdDouble, ggColumn},
                 {"b_col", gtdBool, ggColumn},        {"s_col", gtdString, ggColumn},
                 {"t_col", gtdDatetime, ggColumn},    {"rock", gtdInteger, ggColListValue},
                 {"grade", gtdDouble, ggColCondition}};
  // One column per data type, plus a value-list column and a condition column; together with the
  // ID column the table has eight.
  for (const auto& c : columns) NewColumn(table.get(), c.dbName, c.type, c.group);

  // Renamed and written: the table, one column, the list's items, the condition.
  ASSERT_EQ(table->SetName(Arg("Опробование 2024")), S_OK);
  // SetName changes memory only; WriteDB stores the name so the fresh read below sees it.
  ASSERT_EQ(WriteDB(table.get()), S_OK) << LastError(table.get());
  Ref<IGeoColumn> found;
  ASSERT_EQ(table->ColumnByName(Arg("i_col"), found.out()), S_OK);
  Ref<IGeoColumnEditor> integer = found.As<IGeoColumnEditor>();
  ASSERT_EQ(integer->SetName(Arg("Целое")), S_OK);
  ASSERT_EQ(WriteDB(integer.get()), S_OK) << LastError(integer.get());
  ASSERT_EQ(table->ColumnByName(Arg("rock"), found.out()), S_OK);
  Ref<IGeoColumnEditor> rock = found.As<IGeoColumnEditor>();
  // Two list items, numbered 1 and 2, are named here; WriteDB on the column stores them.
  for (const auto& [num, name] : {std::pair{1, "Песчаник"}, std::pair{2, "Глина"}}) {
    Ref<IGeoColumnItem> item;
    ASSERT_EQ(rock->ItemNew(num, item.out()), S_OK) << LastError(rock.get());
    ASSERT_EQ(item->SetName(Arg(name)), S_OK);
  }
  ASSERT_EQ(WriteDB(rock.get()), S_OK) << LastError(rock.get());
  ASSERT_EQ(table->ColumnByName(Arg("grade"), found.out()), S_OK);
  Ref<IGeoColumnEditor> grade = found.As<IGeoColumnEditor>();
  // The condition names d_col as its column, with typmest 6 and a parameter minb of 0.5; all three
  // are read back below through IGeoCondition.
  grade->SetData(Arg(R"({"Condition":{"ColName":"d_col","Typmest":6,"Params":{"minb":0.5}}})"));
  ASSERT_EQ(WriteDB(grade.get()), S_OK) << LastError(grade.get());

  // Read again from the catalogue by a new road: the session's GetTableByID.
  Ref<IGeoTable> reopened;
  // A new object read from the catalogue, not the one edited above.
  ASSERT_EQ(session_->GetTableByID(IdOf(table.get()), reopened.out()), S_OK);
  const std::string id = Str(IdOf(table.get())), projectId = Str(IdOf(project.get()));
  std::string items;
  // Builds the expected brief entry for each column, with the table as owner and the project as
  // ProjectID.
  for (int32_t i = 0; i < reopened->Count(); ++i) {
    Ref<IGeoColumn> column;
    ASSERT_EQ(reopened->GetColumn(i, column.out()), S_OK);
    LbStr groupName = nullptr;
    column->GetGroupName(&groupName);
    items += std::string(i ? ",\n" : "") + "    {\n      \"ID\": \"" + Str(IdOf(column.get())) +
             "\",\n      \"Name\": \"" + NameOf(column.get()) +
             "\",\n      \"Group\": " + std::to_string(GroupOf(column.get())) + ",\n      \"GroupName\": \"" +
             Take(groupName) + "\",\n      \"ProjectID\": \"" + projectId + "\",\n      \"Owner\": \"" + id +
             "\"\n    }";
  }
  LbStr groupName = nullptr;
  reopened->GetGroupName(&groupName);
  // A table made with the default ggTable shows group 11. Count 8 is the ID column plus the seven
  // added, and Params is empty.
  EXPECT_EQ(Json(reopened.get()), "{\n  \"ID\": \"" + id +
                                      "\",\n  \"Name\": \"Опробование 2024\",\n  \"Group\": 11,\n  \"GroupName\": \"" +
                                      Take(groupName) + "\",\n  \"ProjectID\": \"" + projectId +
                                      "\",\n  \"Owner\": \"" + projectId + "\",\n  \"Count\": 8,\n  \"Items\": [\n" +
                                      items + "\n  ],\n  \"DBName\": \"" + DBNameOf(reopened.get()) +
                                      "\",\n  \"CountChildTables\": 0,\n  \"ChildTables\": [],\n  \"Params\": {}\n}");
  // The names in their stored order: the ID column first, then the columns as added.
  std::string names;
  for (int32_t i = 0; i < reopened->Count(); ++i) {
    Ref<IGeoColumn> column;
    reopened->GetColumn(i, column.out());
    names += (i ? " " : "") + NameOf(column.get());
  }
  // Only i_col was renamed; the others keep the "Колонка " display names that NewColumn gives.
  EXPECT_EQ(names, "ID Целое Колонка d_col Колонка b_col Колонка s_col Колонка t_col Колонка rock Колонка grade");
  ASSERT_EQ(reopened->ColumnByName(Arg("rock"), found.out()), S_OK);
  // Both items were stored; item 2 is looked up by its number, not by its index.
  ASSERT_EQ(found->ItemsCount(), 2);
  Ref<IGeoColumnItem> item;
  ASSERT_EQ(found->ItemsByNum(2, item.out()), S_OK);
  EXPECT_EQ(NameOf(item.get()), "Глина");
  ASSERT_EQ(reopened->ColumnByName(Arg("grade"), found.out()), S_OK);
  Ref<IGeoCondition> condition;
  ASSERT_EQ(found->GetCondition(condition.out()), S_OK);
  LbStr colName = nullptr;
  condition->GetColName(&colName);
  EXPECT_EQ(Take(colName), "d_col");
  int32_t typmest = 0;
  condition->GetTypmest(&typmest);
  EXPECT_EQ(typmest, 6);
  double minb = 0;
  EXPECT_EQ(condition->GetParam(Arg("minb"), &minb), S_OK);
  EXPECT_EQ(minb, 0.5);
  for (const char* column : {"i_col", "d_col", "b_col", "s_col", "t_col", "rock", "grade"})
    EXPECT_TRUE(DataColumnExists(DBNameOf(reopened.get()), column)) << column;

  // Taken before the delete, because it names the data table that is checked afterwards.
  const std::string dbName = DBNameOf(table.get());
  EXPECT_EQ(project->DeleteByID(IdOf(table.get())), S_OK) << LastError(project.get());
  EXPECT_EQ(FreshScalar("SELECT count(*) FROM geotables WHERE gt_id = " + Quoted(IdOf(table.get()))), "0");
  EXPECT_EQ(FreshScalar("SELECT count(*) FROM geocolumns WHERE gc_tableid = " + Quoted(IdOf(table.get()))), "0");
  // to_regclass gives NULL once the data table no longer exists.
  EXPECT_EQ(FreshScalar("SELECT to_regclass('public." + Lowered(dbName) + "') IS NULL"), "t");
  EXPECT_EQ(session_->GetTableByID(IdOf(table.get()), reopened.out()), S_FALSE);
}

// A host's whole road keeps the session's one connection: objects work on clones of the
// session's connector, and none of them closes it.
TEST(OneConnection, AWholeRoadKeepsTheSessionsBackend) {
  // Uses a database of its own, so pg_stat_activity shows only this session's connections to it.
  const std::string db = lode::test::CreateDatabase();
  Ref<IGeoConnectDB> session;
  ASSERT_EQ(Lib().getConnector(session.out()), S_OK);
  ASSERT_EQ(ConnectPg(session.get(), db).result, S_OK);
  // Lists the pids of backends connected to this database under the application name lodebase,
  // sorted and joined by blanks.
  const auto backends = [&] {
    std::string pids;
    for (const auto& row : lode::test::Query(lode::test::ConnInfo(db),
                                             "SELECT pid FROM pg_stat_activity WHERE application_name = 'lodebase' "
                                             "AND datname = '" +
                                                 db + "' ORDER BY pid"))
      pids += (pids.empty() ? "" : " ") + row.at(0).value_or("");
    return pids;
  };
  const std::string before = backends();
  ASSERT_NE(before, "");
  // No blank in the text means exactly one backend.
  EXPECT_EQ(before.find(' '), std::string::npos) << before;

  // A whole road: make a project and a table, read both by ID, add, rename and write a column,
  // read the JSON and list the projects.
  Ref<IGeoProjectEditor> created;
  ASSERT_EQ(session->NewProject(Arg("Дорога"), created.out()), S_OK);
  Ref<IGeoTable> made;
  ASSERT_EQ(created->New(Arg("Таблица"), ggTable, made.out()), S_OK);
  Ref<IGeoProject> project;
  ASSERT_EQ(session->GetProjectByID(IdOf(created.get()), project.out()), S_OK);
  Ref<IGeoTable> table;
  ASSERT_EQ(session->GetTableByID(IdOf(made.get()), table.out()), S_OK);
  // A freshly made table holds only its ID column.
  EXPECT_EQ(table->Count(), 1);
  Ref<IGeoColumnEditor> column;
  ASSERT_EQ(table.As<IGeoTableEditor>()->NewColumn(Arg("Глубина"), Arg("depth"), gtdDouble, ggColumn, column.out()),
            S_OK);
  ASSERT_EQ(column->SetName(Arg("Глубина, м")), S_OK);
  ASSERT_EQ(WriteDB(column.get()), S_OK);
  EXPECT_NE(Json(project.get(), true).find("Глубина, м"), std::string::npos);
  Ref<IGeoProjects> list;
  ASSERT_EQ(session->GetProjects(list.out()), S_OK);
  EXPECT_EQ(list->Count(), 1);
  // The backend list is unchanged after the whole road: the same single pid, with no other
  // lodebase connection left open.
  EXPECT_EQ(backends(), before);
}

}  // namespace
