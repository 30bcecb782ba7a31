// The export's phase times in process against the test cluster: each export records its
// own selection, formatting and writing, and one that stops early leaves none behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/object/factories.h"
#include "exchange/csv_export.h"
#include "lode/test/pg.h"
#include "lodebase/exchange.h"
#include "tables/tests/test_helpers.h"

namespace lode::engine {
namespace {

using test::Arg;
using test::LastError;

// Connects a session to a fresh PostgreSQL database, saves a new project, creates a borehole table
// with its sample child and fills both by SQL, then exports the samples twice and reads
// LastCsvExportPhases after each export. The second export names a column the table lacks and
// fails, and its all-zero phases show that each export replaces the recorded times rather than
// keeping those of the export before it.
TEST(CsvExportPhases, EachExportRecordsItsOwnPhases) {
  ComPtr<IGeoConnectDB> session = NewSession();
  const auto& s = lode::test::Server();
  lode::BStr msg;
  ASSERT_EQ(session->ConnectDB(kDBTypePostgreSQL, Arg(Utf16(s.user)), Arg(Utf16(s.password)),
                               Arg(Utf16(s.host + ":" + std::to_string(s.port))),
                               Arg(Utf16(lode::test::FreshDatabase())), msg.out()),
            S_OK)
      << msg.utf8();
  ComPtr<IGeoProjectEditor> project;
  ASSERT_EQ(session->NewProject(Arg(u"Phases"), project.out()), S_OK);
  ComPtr<IGeoParams> params;
  ASSERT_EQ(project->GetParams(params.out()), S_OK);
  for (const char16_t* name : {u"xgeo", u"ygeo", u"xmin", u"ymin", u"azimuth"}) params->SetFloat(Arg(name), 0);
  lode::BStr written;
  ASSERT_EQ(project->WriteDB(written.out()), S_OK) << written.utf8();
  ComPtr<IGeoTable> holes, samples;
  ASSERT_EQ(project->New(Arg(u"Holes"), ggTableBorehole, holes.out()), S_OK);
  ASSERT_EQ(holes->ChildTableByGroup(ggTableBoreholeSample, 0, samples.out()), S_OK);
  const std::string conn = lode::test::ConnInfo(lode::test::FreshDatabase());
  // OVERRIDING SYSTEM VALUE lets the insert give the identity column id the explicit value 1,
  // which the sample rows then name as their pid.
  lode::test::Exec(conn, "INSERT INTO " + test::DBNameOf(holes.get()) +
                             " (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE VALUES "
                             "(1, 'H-1', 1, 1, 100, 10)");
  // generate_series(0, 4) makes five samples, r = 0 to 4: numbers N0 to N4 with intervals from 0–1
  // up to 4–5, each of length 1.
  lode::test::Exec(conn, "INSERT INTO " + test::DBNameOf(samples.get()) +
                             " (pid, borehole_name, sample_number, col_from, col_before, col_length) "
                             "SELECT 1, 'H-1', 'N' || r, r, r + 1, 1 FROM generate_series(0, 4) r");

  // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array rather than a
  // string literal.
  char tmpl[] = "/tmp/csv_phasesXXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  // Each call builds a new exporter that writes the same out.csv with borehole_name and one chosen
  // column, and returns the HRESULT of the samples table's export.
  const auto exportTo = [&](const char16_t* column) {
    ComPtr<ICSVExport> e;
    EXPECT_EQ(CreateCSVExport(e.out()), S_OK);
    e->CSVFile(Arg(Utf16((dir / "out.csv").string())));
    e->SetColumnsName(Arg(u"borehole_name"), Arg(u"borehole_name"));
    e->SetColumnsName(Arg(column), Arg(column));
    return samples->Export(e.get());
  };
  using Duration = std::chrono::steady_clock::duration;

  ASSERT_EQ(exportTo(u"col_from"), S_OK) << LastError(samples.get());
  // The phases are copied right away, since the next export overwrites them.
  const CsvExportPhases done = LastCsvExportPhases();
  EXPECT_GT(done.select, Duration::zero());
  EXPECT_GT(done.format, Duration::zero());
  EXPECT_GT(done.write, Duration::zero());

  // A missing column stops the export before the file and the selection.
  EXPECT_EQ(exportTo(u"no_such_column"), E_SEQUENCE_OPERATIONS);
  const CsvExportPhases stopped = LastCsvExportPhases();
  EXPECT_EQ(stopped.select, Duration::zero());
  EXPECT_EQ(stopped.format, Duration::zero());
  EXPECT_EQ(stopped.write, Duration::zero());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lode::engine
