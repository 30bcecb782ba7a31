// Projects in process, against the test cluster, where a failure has to be made inside
// the engine: a lock a second session holds makes one step of a write fail, and the whole
// write must leave nothing behind. And a host's whole road, released, leaves no engine
// object alive.
#include <gtest/gtest.h>

#include <string>

#include "core/base/conventions.h"
#include "core/iface/system.h"
#include "core/object/factories.h"
#include "core/object/tests/live_objects.h"
#include "core/sql/tests/test_connector.h"
#include "lode/test/pg.h"
#include "lodebase/lodebase.h"
#include "tables/tests/test_helpers.h"
#include "tables/tests/test_tables.h"

namespace lode::engine {
namespace {

using outside::Exec;
using outside::LockHolder;
using outside::Scalar;
using test::Arg;
using test::DBNameOf;
using test::IdOf;
using test::LastError;

// Lowercases the GUID's clear text and wraps it in single quotes, so it can be compared as an SQL
// literal with a stored id such as gc_tableid.
std::string Quoted(const GUID& g) { return "'" + AsciiLower(GuidToClearString(g)) + "'"; }

// Counts rows in information_schema.columns for the pair. Only a count of exactly "1" is true; the
// table name is matched in any schema.
bool DataColumnExists(const std::string& table, const std::string& column) {
  return Scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = '" + table +
                "' AND column_name = '" + column + "'") == "1";
}

// Builds "tables/columns/params" from the three catalogue row counts. Equal strings before and
// after a failed call show it left no catalogue row behind.
std::string CatalogueCounts() {
  return Scalar("SELECT count(*) FROM geotables") + "/" + Scalar("SELECT count(*) FROM geocolumns") + "/" +
         Scalar("SELECT count(*) FROM geoparams");
}

// Deletes catalogue rows (columns, params, tables, then projects), then drops every public table
// whose name starts with geo_. The backslash makes the underscore literal; in LIKE an underscore
// alone matches any one character.
constexpr char kClean[] =
    "DELETE FROM geocolumns; DELETE FROM geoparams; DELETE FROM geotables; DELETE FROM geoprojects;"
    "DO $$DECLARE t record; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = 'public' AND "
    "tablename LIKE 'geo\\_%' LOOP EXECUTE 'DROP TABLE public.' || quote_ident(t.tablename) || ' CASCADE'; END LOOP; "
    "END$$;";

// Each test gets an emptied database, one stored project row and an editor on that project. The
// base class counts live engine objects.
class ProjectsPg : public test::LiveObjects {
 protected:
  // The stored row must exist before CreateProject. The project works through a clone of pg_
  // rather than pg_ itself. An ASSERT failure here only returns from SetUp.
  void SetUp() override {
    pg_ = ConnectTestConnector();  // before the count starts: it lives as long as the fixture
    LiveObjects::SetUp();
    Exec(kClean);
    ComPtr<IQueryBuilder> clone;
    pg_->Clone(clone.out());
    ComPtr<IGeoProject> project;
    const GUID id = lode::NewGuid();
    ASSERT_EQ(test::StoreProjectRow(pg_.get(), id), S_OK);
    CreateProject(project.out(), clone.get(), nullptr, id, ggProject, u"Проект");
    project_ = project.As<IGeoProjectEditor>();
  }
  // The project is released before the base TearDown, so the object count no longer includes it.
  void TearDown() override {
    project_.reset();
    LiveObjects::TearDown();
  }

  // Uses EXPECT because the helper returns a value. On failure it returns an empty pointer, and
  // the error text is attached to the failure.
  ComPtr<IGeoTableEditor> NewTable(std::u16string_view name, uint8_t group = ggTable) {
    ComPtr<IGeoTable> table;
    EXPECT_EQ(project_->New(Arg(name), group, table.out()), S_OK) << LastError(project_.get());
    return table.As<IGeoTableEditor>();
  }

  ComPtr<TPostgreSQL> pg_;
  ComPtr<IGeoProjectEditor> project_;
};

// One object answers the project's interfaces: the engine's alias is the editor itself.
TEST_F(ProjectsPg, TheProjectAnswersItsInterfacesAndTheEnginesAlias) {
  // Casting the ISystemProject pointer to IGeoProjectEditor* and comparing addresses shows it is
  // the same object as project_. The last check shows the project does not answer as a table.
  const ComPtr<ISystemProject> system = project_.As<ISystemProject>();
  ASSERT_TRUE(system);
  EXPECT_EQ(static_cast<void*>(static_cast<IGeoProjectEditor*>(system.get())), static_cast<void*>(project_.get()));
  EXPECT_TRUE(project_.As<IGeoProject>());
  EXPECT_TRUE(project_.As<IGeoTables>());
  EXPECT_TRUE(project_.As<IGeoTablesEditor>());
  EXPECT_TRUE(project_.As<IGeoListEditor>());
  EXPECT_FALSE(project_.As<IGeoTable>());
}

TEST_F(ProjectsPg, AProjectColumnWhoseCopyCannotBeMadeLeavesNothing) {
  auto first = NewTable(u"Первая");
  auto second = NewTable(u"Вторая");
  // Both tables are set to receive copies of project columns, so NewColumn below must add a
  // physical column to each.
  ASSERT_EQ(project_->SetColumnForTable(IdOf(first.get())), S_OK);
  ASSERT_EQ(project_->SetColumnForTable(IdOf(second.get())), S_OK);
  const std::string before = CatalogueCounts();
  {
    // The second copy's physical column waits for the lock and fails inside the run: the
    // table is busy.
    LockHolder lock("public." + DBNameOf(second.get()), "ACCESS EXCLUSIVE");
    ComPtr<IGeoColumnEditor> column;
    // The call fails with E_TABLE_BUSY and leaves the out pointer empty.
    EXPECT_EQ(project_->NewColumn(Arg(u"Золото"), Arg(u"au"), gtdDouble, ggColumn, column.out()), E_TABLE_BUSY);
    EXPECT_FALSE(column);
    EXPECT_EQ(LastError(project_.get()),
              "TGeoProject.NewColumn: a table the change needs is in use by another session (a refresh or another "
              "change of its data); nothing was changed. E_TABLE_BUSY");
  }
  // The catalogue is unchanged and the unlocked first table has no au column, so any step already
  // taken was undone. S_EMPTY_LIST shows no project column remains.
  EXPECT_EQ(CatalogueCounts(), before);
  EXPECT_FALSE(DataColumnExists(DBNameOf(first.get()), "au"));
  ComPtr<IGeoComponents> components;
  EXPECT_EQ(project_->GetComponents(components.out()), S_EMPTY_LIST);

  // The lock gone, the same call makes the column and both copies.
  ComPtr<IGeoColumnEditor> column;
  // Runs after the lock's scope has closed and released it.
  ASSERT_EQ(project_->NewColumn(Arg(u"Золото"), Arg(u"au"), gtdDouble, ggColumn, column.out()), S_OK)
      << LastError(project_.get());
  EXPECT_TRUE(DataColumnExists(DBNameOf(first.get()), "au"));
  EXPECT_TRUE(DataColumnExists(DBNameOf(second.get()), "au"));
}

TEST_F(ProjectsPg, ANewTableWhoseAutomaticCopyFailsLeavesNothing) {
  auto target = NewTable(u"Точки");
  ASSERT_EQ(project_->SetColumnForTable(IdOf(target.get())), S_OK);
  project_->SetAutoAdd(true);
  ComPtr<IGeoColumnEditor> point;
  ASSERT_EQ(project_->NewColumn(Arg(u"Точка"), Arg(u"c_point"), gtdInteger, ggColMPoint, point.out()), S_OK)
      << LastError(project_.get());
  const std::string before = CatalogueCounts();
  // Counts physical geo_ tables, using the same escaped LIKE as kClean.
  const std::string tablesBefore = Scalar("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'geo\\_%'");
  {
    // The copy's key to the measurement points waits for the lock: the table, its data
    // table and its system columns go with it.
    LockHolder lock("public.mpoints", "ACCESS EXCLUSIVE");
    ComPtr<IGeoTable> table;
    // The exact failure code is not pinned; only the lock timeout in the error text is checked.
    EXPECT_NE(project_->New(Arg(u"Новая"), ggTable, table.out()), S_OK);
    EXPECT_NE(LastError(project_.get()).find("lock timeout"), std::string::npos);
  }
  // No catalogue row, no physical table and no geotables row named Новая survive the failed New.
  EXPECT_EQ(CatalogueCounts(), before);
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'geo\\_%'"), tablesBefore);
  EXPECT_EQ(Scalar("SELECT count(*) FROM geotables WHERE gt_name = 'Новая'"), "0");

  // The same name succeeds once mpoints is free. Its copy of c_point is recorded at gc_position
  // "2" (text, as Scalar returns it) and has its physical column.
  auto made = NewTable(u"Новая");
  EXPECT_EQ(Scalar("SELECT gc_position FROM geocolumns WHERE gc_column = 'c_point' AND gc_tableid = " +
                   Quoted(IdOf(made.get()))),
            "2");
  EXPECT_TRUE(DataColumnExists(DBNameOf(made.get()), "c_point"));
}

TEST_F(ProjectsPg, DeletingAProjectColumnWithALockedCopyLeavesEverything) {
  auto first = NewTable(u"Первая");
  auto second = NewTable(u"Вторая");
  ASSERT_EQ(project_->SetColumnForTable(IdOf(first.get())), S_OK);
  ASSERT_EQ(project_->SetColumnForTable(IdOf(second.get())), S_OK);
  ComPtr<IGeoColumnEditor> column;
  ASSERT_EQ(project_->NewColumn(Arg(u"Золото"), Arg(u"au"), gtdDouble, ggColumn, column.out()), S_OK);
  const GUID id = IdOf(column.get());
  const std::string before = CatalogueCounts();
  {
    // Locking only the second copy's table must block deletion of the whole project column.
    LockHolder lock("public." + DBNameOf(second.get()), "ACCESS EXCLUSIVE");
    EXPECT_EQ(project_->DeleteByID(id), E_TABLE_BUSY);
    EXPECT_EQ(LastError(project_.get()),
              "TGeoProject.DeleteComponentByID: a table the change needs is in use by another session (a refresh or "
              "another change of its data); nothing was changed. E_TABLE_BUSY");
  }
  // Both physical columns remain, including the one on the unlocked first table.
  EXPECT_EQ(CatalogueCounts(), before);
  EXPECT_TRUE(DataColumnExists(DBNameOf(first.get()), "au"));
  EXPECT_TRUE(DataColumnExists(DBNameOf(second.get()), "au"));
  // With the lock gone, one DeleteByID removes the project column and both copies.
  EXPECT_EQ(project_->DeleteByID(id), S_OK) << LastError(project_.get());
  EXPECT_FALSE(DataColumnExists(DBNameOf(first.get()), "au"));
  EXPECT_FALSE(DataColumnExists(DBNameOf(second.get()), "au"));
}

// A table of the project whose deletion fails answers its own failure; the project
// columns are not looked at.
TEST_F(ProjectsPg, ATableThatCannotBeDeletedAnswersForItself) {
  auto table = NewTable(u"Запертая");
  const std::string before = CatalogueCounts();
  {
    LockHolder lock("public." + DBNameOf(table.get()), "ACCESS EXCLUSIVE");
    // Deleting a table answers E_EXCEPT, not E_TABLE_BUSY. Its error carries the lock timeout and
    // no "getcomponent" text.
    EXPECT_EQ(project_->DeleteByID(IdOf(table.get())), E_EXCEPT);
    const std::string error = LastError(project_.get());
    EXPECT_NE(error.find("lock timeout"), std::string::npos) << error;
    EXPECT_EQ(error.find("getcomponent"), std::string::npos) << error;
  }
  EXPECT_EQ(CatalogueCounts(), before);
  // This was the only table, so once deleted geotables is empty.
  EXPECT_EQ(project_->DeleteByID(IdOf(table.get())), S_OK) << LastError(project_.get());
  EXPECT_EQ(Scalar("SELECT count(*) FROM geotables"), "0");
}

// The host's road in process: once everything is released, no engine object is left.
TEST_F(ProjectsPg, AWholeRoadReleasedLeavesNoEngineObject) {
  // The fixture's project is released first so it is not part of the baseline.
  project_.reset();
  Exec("DELETE FROM geoprojects");  // the road's project is the only one listed
  // Baseline of live engine objects; everything made in the block below must be gone by the final
  // check.
  const int64_t live = Live();
  {
    ComPtr<IGeoConnectDB> session = NewSession();
    const auto& s = lode::test::Server();
    // The server is given as host:port, and the session connects to a fresh database with the test
    // cluster's credentials.
    lode::BStr user(Utf16(s.user)), password(Utf16(s.password)), server(Utf16(s.host + ":" + std::to_string(s.port))),
        database(Utf16(lode::test::FreshDatabase()));
    lode::BStr msg;
    ASSERT_EQ(
        session->ConnectDB(kDBTypePostgreSQL, user.get(), password.get(), server.get(), database.get(), msg.out()),
        S_OK)
        << msg.utf8();

    ComPtr<IGeoProjectEditor> created;
    // Builds the road: a project, a top table, a child table that receives project columns, and a
    // project column au.
    ASSERT_EQ(session->NewProject(Arg(u"Дорога"), created.out()), S_OK);
    ComPtr<IGeoTable> top;
    ASSERT_EQ(created->New(Arg(u"Скважины"), ggTable, top.out()), S_OK);
    ComPtr<IGeoTable> child;
    ASSERT_EQ(top.As<IGeoTableEditor>()->NewChildTable(Arg(u"Пробы"), ggTable, child.out()), S_OK);
    ASSERT_EQ(created->SetColumnForTable(IdOf(child.get())), S_OK);
    ComPtr<IGeoColumnEditor> component;
    ASSERT_EQ(created->NewColumn(Arg(u"Золото"), Arg(u"au"), gtdDouble, ggColumn, component.out()), S_OK);

    ComPtr<IGeoTable> opened;
    // Opening the child again through the session and finding au on it shows the copy exists.
    ASSERT_EQ(session->GetTableByID(IdOf(child.get()), opened.out()), S_OK);
    ComPtr<IGeoColumn> copy;
    ASSERT_EQ(opened->ColumnByName(Arg(u"au"), copy.out()), S_OK);
    ComPtr<IGeoColumnEditor> editor;
    ASSERT_EQ(
        opened.As<IGeoTableEditor>()->NewColumn(Arg(u"Глубина"), Arg(u"depth"), gtdDouble, ggColumn, editor.out()),
        S_OK);
    // Renames the new column and writes it. The recursive JSON of the project the session lists
    // must then contain the new name.
    ASSERT_EQ(editor->SetName(Arg(u"Глубина, м")), S_OK);
    lode::BStr written;
    ASSERT_EQ(editor->WriteDB(written.out()), S_OK);
    ComPtr<IGeoProjects> projects;
    ASSERT_EQ(session->GetProjects(projects.out()), S_OK);
    ComPtr<IGeoProject> listed;
    ASSERT_EQ(projects->GetProjectByIndex(0, listed.out()), S_OK);
    lode::BStr json;
    ASSERT_EQ(listed->ToJSONRecursive(json.out()), S_OK);
    EXPECT_NE(json.utf8().find("Глубина, м"), std::string::npos);
    ComPtr<IGeoComponents> components;
    ASSERT_EQ(listed->GetComponents(components.out()), S_OK);
    // The held objects keep the count above the baseline.
    EXPECT_GT(Live(), live);
    // Disconnects before the scope closes and releases every pointer.
    ASSERT_EQ(session->Disconnect(), S_OK);
  }
  // After disconnect and release, the live count is back to the baseline.
  EXPECT_EQ(Live(), live);
}

}  // namespace
}  // namespace lode::engine
