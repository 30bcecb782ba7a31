/*
 * Builds an example database at the current schema version and dumps it to a file. It inserts
 * technical projects by SQL, then opens an engine session to create a project bound to technical
 * project 1. The project gets a borehole table with inclinometry and sample child tables and three
 * grade columns, filled with generated numbers. The session is then released and the database
 * dumped with the administration's dump utility. Any failing step throws, and the single catch
 * turns that into a false return carrying the message.
 */
#include "example_data.h"

#include <lode/guid.h>
#include <lode/schema_version.h>
#include <lode/test/engine_host.h>
#include <lode/test/pg.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "vkadmin/db_utility.h"

namespace vkadmin::example {

namespace {

using lode::Ref;
using lode::test::Arg;
using lode::test::LastError;

// Throws on any result other than S_OK, adding the engine's last error for the object when one is
// given.
void Check(HRESULT r, const char* what, IGeoCommonInterface* object) {
  if (r != S_OK) throw std::runtime_error(std::string(what) + ": " + (object ? LastError(object) : std::string()));
}

// Technical projects are the mine's own records: the engine reads them and never makes one.
constexpr const char* kTechProjects =
    "INSERT INTO projects (idproject, prname, rights, x_min, x_max, y_min, y_max, z_min, z_max, xgeo, ygeo, azimuth) "
    "VALUES (1, 'Рудник «Северный»', 2, 1000, 3000, 5000, 7000, -500, 400, 0, 0, 0),"
    " (2, 'Карьер «Восточный»', 2, 8000, 9000, 5000, 6000, -200, 350, 0, 0, 0),"
    " (3, 'Разведочный участок «Западный»', 0, 0, 1000, 0, 1000, -300, 300, 0, 0, 0);"
    "SELECT setval(pg_get_serial_sequence('projects', 'idproject'), 3)";

// Sets every given column on the current row, then commits the row under id with DataUpdate.
// Columns set before the call, such as pid, are committed with it. The first failure throws,
// labelled with what.
void FillRow(IGeoTableEditor* table, int32_t id, const char* what,
             const std::vector<std::pair<const char*, double>>& numbers,
             const std::vector<std::pair<const char*, std::string>>& texts) {
  // Two decimals, as measured: no binary noise in the committed file.
  for (const auto& [column, value] : numbers)
    Check(table->SetValueFloat(Arg(column), std::round(value * 100) / 100), what, table);
  for (const auto& [column, value] : texts) Check(table->SetValueString(Arg(column), Arg(value)), what, table);
  Check(table->DataUpdate(id), what, table);
}

}  // namespace

bool WriteExampleDump(const std::string& path, std::string& error) {
  try {
    const std::string db = lode::test::DatabaseAtVersion(lode::kSchemaVersion);
    // The projects are inserted as superuser because the engine never creates them. setval moves
    // the id sequence to 3, so later inserts do not collide with these ids.
    lode::test::Exec(lode::test::SuperConnInfo(db), kTechProjects);

    Ref<IGeoConnectDB> session;
    if (lode::test::Lib().getConnector(session.out()) != S_OK || !session)
      throw std::runtime_error("no engine session");
    const auto connected = lode::test::ConnectPg(session.get(), db);
    if (connected.result != S_OK) throw std::runtime_error("connect: " + connected.msg);

    Ref<IGeoProjectEditor> project;
    Check(session->NewProject(Arg(kProjectName), project.out()), "NewProject", session.get());
    const GUID tech = lode::MakeGuid("00000000-0000-0000-0000-000000000001");
    Check(project->SetTechParams(tech), "SetTechParams", project.get());
    // The project is written first, so it has an id for the binding row that ties it to technical
    // project 1.
    Check(lode::test::WriteDB(project.get()), "project WriteDB", project.get());
    // The engine reads the binding and leaves writing it to the administration.
    lode::test::Exec(lode::test::SuperConnInfo(db), "INSERT INTO bind_geo_to_techno (id_tech, guidgeo) VALUES (1, '" +
                                                        lode::GuidToString(lode::test::IdOf(project.get())) + "')");

    Ref<IGeoTable> holes, stations, samples;
    Check(project->New(Arg(kBoreholeTableName), ggTableBorehole, holes.out()), "borehole table", project.get());
    // The inclinometry and sample tables are child tables of the borehole table, fetched by group
    // at index 0.
    Check(holes->ChildTableByGroup(ggTableBoreholeInclin, 0, stations.out()), "inclinometry", holes.get());
    Check(holes->ChildTableByGroup(ggTableBoreholeSample, 0, samples.out()), "samples", holes.get());
    const auto holeEditor = holes.As<IGeoTableEditor>();
    const auto stationEditor = stations.As<IGeoTableEditor>();
    const auto sampleEditor = samples.As<IGeoTableEditor>();
    // Each table must expose the editor interface; a null from As stops the build.
    if (!holeEditor || !stationEditor || !sampleEditor) throw std::runtime_error("no table editors");
    const char* gradeNames[] = {"Au, г/т", "Ag, г/т", "Cu, %"};
    for (int i = 0; i < 3; ++i) {
      Ref<IGeoColumnEditor> column;
      // The display names pair by index with kGradeColumns.
      Check(sampleEditor->NewColumn(Arg(gradeNames[i]), Arg(kGradeColumns[i]), gtdDouble, ggColumn, column.out()),
            "grade column", sampleEditor.get());
    }

    for (int h = 0; h < kBoreholes; ++h) {
      // Borehole h is numbered 101 + h and is 60 + 10h long, so h = 2 gives 103, 80 long.
      const std::string name = "С-" + std::to_string(101 + h);
      const double length = 60 + 10 * h;
      int32_t hole = 0;
      Check(holeEditor->DataInsert(&hole), "borehole", holeEditor.get());
      FillRow(holeEditor.get(), hole, "borehole",
              {{"x", 1200.0 + 150 * h}, {"y", 5400.0 + 80 * h}, {"z", 310.0 - 4 * h}, {"col_length", length}},
              {{"borehole_name", name}});
      for (int s = 0; s < kStationsPerHole; ++s) {
        int32_t station = 0;
        Check(stationEditor->DataInsert(&station), "station", stationEditor.get());
        Check(stationEditor->SetValueInteger(Arg("pid"), hole), "station", stationEditor.get());
        // Stations spread evenly from 0 to the full length: 5 stations on an 80-long hole sit at
        // 0, 20, 40, 60 and 80. kStationsPerHole must be above 1 for a finite depth.
        FillRow(stationEditor.get(), station, "station",
                {{"depth", s * length / (kStationsPerHole - 1)}, {"azimuth", 45.0 + 5 * s}, {"corner", -75.0 + 2 * s}},
                {{"borehole_name", name}});
      }
      // Samples tile the hole end to end, with sample s running from s·step to (s+1)·step: length
      // 80 with 4 samples gives 0–20, 20–40, 40–60 and 60–80.
      const double step = length / kSamplesPerHole;
      for (int s = 0; s < kSamplesPerHole; ++s) {
        int32_t sample = 0;
        Check(sampleEditor->DataInsert(&sample), "sample", sampleEditor.get());
        Check(sampleEditor->SetValueInteger(Arg("pid"), hole), "sample", sampleEditor.get());
        // Grades cycle with h and s: au is 0.4, 0.7, 1.0 or 1.3 by (h + s) mod 4, and ag is 2.5,
        // 4.0 or 5.5 by (h·s) mod 3.
        FillRow(sampleEditor.get(), sample, "sample",
                {{"col_from", s * step},
                 {"col_before", (s + 1) * step},
                 {"col_length", step},
                 {"au", 0.4 + 0.3 * ((h + s) % 4)},
                 {"ag", 2.5 + 1.5 * ((h * s) % 3)},
                 {"cu", 0.12 + 0.05 * s}},
                {{"borehole_name", name}, {"sample_number", name + "/" + std::to_string(s + 1)}});
      }
    }
    // The engine session is released before the dump reads the database.
    session.reset();

    TConnectParams entry;
    entry.Clear();
    entry.serverName = lode::test::Server().host;
    entry.serverPort = static_cast<uint16_t>(lode::test::Server().port);
    entry.username = lode::test::Server().adminUser;
    entry.password = lode::test::Server().adminPassword;
    entry.dbname = db;
    // The dump connects as the test server's admin user. A failure surfaces through DoneSuccess,
    // and its EMessage becomes the thrown error.
    const TConResult dumped = TVKPGUtilsExecute::CreateDBDump(entry, "", path);
    if (!dumped.DoneSuccess) throw std::runtime_error(dumped.EMessage);
    return true;
  } catch (const std::exception& e) {
    // error is written only on failure; on success it keeps whatever it held.
    error = e.what();
    return false;
  }
}

}  // namespace vkadmin::example
