// The example database: made by the creation run from the archive's "sqlPG/example.sql",
// migrated, and opened through the built engine; and the generator's file doing the same.
#include <gtest/gtest.h>
#include <zip.h>

#include <lode/dynlib.h>
#include <lode/schema_version.h>
#include <lode/test/engine_host.h>
#include <lode/test/pg.h>

#include "example_data.h"
#include "profile.h"
#include "vkadmin/create_database_job.h"
#include "vkadmin/data_folder.h"
#include "vkadmin/settings_db.h"

namespace {

namespace fs = std::filesystem;
namespace pgtest = lode::test;
using lode::Ref;
using lode::test::Arg;
using lode::test::NameOf;

// Each test gets psql and pg_dump paths under the cluster's binary folder and its own settings
// form, whose cache table is truncated and then checked before the body runs; the creation job
// takes that form by reference. A failed ASSERT in SetUp keeps the test body from running.
class ExampleTest : public vkadmin::test::ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    ASSERT_TRUE(vkadmin::WriteSetting("Tools", "PsqlPath", std::string(LODE_PG_BIN) + "/psql"));
    ASSERT_TRUE(vkadmin::WriteSetting("Tools", "PgDumpPath", std::string(LODE_PG_BIN) + "/pg_dump"));
    settings_ = std::make_unique<vkadmin::TsqliteMForm>(vkadmin::GetSettingsDBPath());
    settings_->TruncateCacheTable();
    settings_->CheckCacheTable();
  }

  // Connection parameters for database db on the test cluster as its admin login; Clear runs
  // first, so every field not set here keeps the state Clear gives it.
  static vkadmin::TConnectParams Admin(const std::string& db) {
    vkadmin::TConnectParams e;
    e.Clear();
    e.serverName = pgtest::Server().host;
    e.serverPort = static_cast<uint16_t>(pgtest::Server().port);
    e.username = pgtest::Server().adminUser;
    e.password = pgtest::Server().adminPassword;
    e.dbname = db;
    return e;
  }

  // A new database by the example method from archive; the run's dialog lines.
  std::vector<std::string> CreateExample(const std::string& name, const std::string& archive) {
    std::vector<std::string> lines;
    // Every line the run reports is appended to lines in order; the second callback is left null.
    const vkadmin::TRunLog log{[&](const std::string& l) { lines.push_back(l); }, nullptr};
    // The result is read as soon as Run returns. A failure is only an EXPECT, so the lines still
    // come back and the caller's checks still run.
    const vkadmin::TConResult r = vkadmin::CreateDatabaseJob::Run(Admin(name), vkadmin::TCreateMethod::Example, archive,
                                                                  lode::ExecutableDir(), log, *settings_, nullptr);
    EXPECT_TRUE(r.DoneSuccess) << r.EMessage;
    return lines;
  }

  // What the engine sees of the example, logged in as the test login.
  static void ExpectTheExample(const std::string& db) {
    // The highest version recorded in versioninfo must be the built kSchemaVersion, which shows
    // the migration reached the current schema; [0][0] is the first row's first column.
    EXPECT_EQ(pgtest::Query(pgtest::AdminConnInfo(db), "SELECT max(vers) FROM versioninfo")[0][0],
              std::to_string(lode::kSchemaVersion));
    Ref<IGeoConnectDB> session;
    ASSERT_EQ(pgtest::Lib().getConnector(session.out()), S_OK);
    const auto connected = pgtest::ConnectPg(session.get(), db);
    ASSERT_EQ(connected.result, S_OK) << connected.msg;
    Ref<IGeoProjects> projects;
    ASSERT_EQ(session->GetProjects(projects.out()), S_OK);
    Ref<IGeoProject> project;
    // Every project is visited; if several have the example's name, the last one is kept.
    for (int32_t i = 0; i < projects->Count(); ++i) {
      Ref<IGeoProject> p;
      ASSERT_EQ(projects->GetProjectByIndex(i, p.out()), S_OK);
      if (NameOf(p.get()) == vkadmin::example::kProjectName) project = p;
    }
    // An ASSERT inside this void helper returns from the helper only, so the calling test still
    // finishes.
    ASSERT_TRUE(project) << "no project " << vkadmin::example::kProjectName;
    // Bound to its technical project: the extents are that project's.
    Ref<IGeoParams> params;
    ASSERT_EQ(project->GetParams(params.out()), S_OK);
    double value = 0;
    EXPECT_EQ(params->GetFloat(Arg("xmin"), &value), S_OK);
    EXPECT_EQ(value, 1000);
    EXPECT_EQ(params->GetFloat(Arg("zmax"), &value), S_OK);
    EXPECT_EQ(value, 400);

    Ref<IGeoTable> holes, stations, samples;
    // Index 0 takes the first borehole-group table; the station and sample tables are looked up as
    // its children.
    ASSERT_EQ(project->TableByGroup(ggTableBorehole, 0, holes.out()), S_OK);
    EXPECT_EQ(NameOf(holes.get()), vkadmin::example::kBoreholeTableName);
    ASSERT_EQ(holes->ChildTableByGroup(ggTableBoreholeInclin, 0, stations.out()), S_OK);
    ASSERT_EQ(holes->ChildTableByGroup(ggTableBoreholeSample, 0, samples.out()), S_OK);
    for (const char* grade : vkadmin::example::kGradeColumns) {
      Ref<IGeoColumn> column;
      EXPECT_EQ(samples->ColumnByName(Arg(grade), column.out()), S_OK) << grade;
    }
    // With the header's constants: 4 holes, 4 × 3 = 12 stations and 4 × 5 = 20 samples.
    EXPECT_EQ(holes->DBRowCount(), vkadmin::example::kBoreholes);
    EXPECT_EQ(stations->DBRowCount(), vkadmin::example::kBoreholes * vkadmin::example::kStationsPerHole);
    EXPECT_EQ(samples->DBRowCount(), vkadmin::example::kBoreholes * vkadmin::example::kSamplesPerHole);
  }

  std::unique_ptr<vkadmin::TsqliteMForm> settings_;
};

TEST_F(ExampleTest, TheArchivesExampleIsCreatedMigratedAndOpensThroughTheEngine) {
  const std::string name = pgtest::NewDatabaseName();
  const std::vector<std::string> lines = CreateExample(name, lode::ExecutableDir() + "Resource.vkz");
  // The match must be the exact whole line, which shows the run found no schema update to make.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Обновление структуры БД не требуется."), lines.end());
  ExpectTheExample(name);
}

TEST_F(ExampleTest, TheGeneratorsFileDoesTheSame) {
  const fs::path file = root_ / "example.sql";
  std::string error;
  ASSERT_TRUE(vkadmin::example::WriteExampleDump(file.string(), error)) << error;
  // The dump must stay under 1 << 20 = 1,048,576 bytes and be readable and writable by its owner
  // only.
  EXPECT_LT(fs::file_size(file), 1u << 20);
  EXPECT_EQ(Mode(file), 0600u);

  // The real archive with the new file in place of the committed one.
  const fs::path archive = root_ / "Resource.vkz";
  // The archive is copied, so the one beside the executable is never changed.
  fs::copy_file(lode::ExecutableDir() + "Resource.vkz", archive);
  int failure = 0;
  zip_t* zip = zip_open(archive.c_str(), 0, &failure);
  ASSERT_NE(zip, nullptr);
  // Offset 0 with length -1 takes the whole file; ZIP_FL_OVERWRITE replaces the existing entry of
  // that name instead of failing on it.
  zip_source_t* source = zip_source_file(zip, file.c_str(), 0, -1);
  ASSERT_NE(source, nullptr);
  ASSERT_GE(zip_file_add(zip, "sqlPG/example.sql", source, ZIP_FL_OVERWRITE), 0);
  // libzip writes the changes to disk only on zip_close.
  ASSERT_EQ(zip_close(zip), 0);

  const std::string name = pgtest::NewDatabaseName();
  // Only the job's success is checked here, not its lines.
  CreateExample(name, archive.string());
  ExpectTheExample(name);
}

}  // namespace
