// The table's import as a host sees it through the built library (dlopen), against the test
// cluster: an importer from the session, set up as the server sets it, then the table's
// ImportCheck and Import.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lode/test/engine_host.h"
#include "lodebase/exchange.h"

namespace {

using lode::Ref;
using lode::test::Arg;
using lode::test::ConnectPg;
using lode::test::DBNameOf;
using lode::test::Exec;
using lode::test::FreshScalar;
using lode::test::LastError;
using lode::test::Lib;
using lode::test::Take;

// Every test starts from cleared engine tables and a session connected to the test cluster, with a
// project holding a borehole table of two boreholes, BH-1 and BH-2. That borehole table's sample
// table gains a string column "note" and a double column "au", and a temporary folder holds the
// CSV files the test writes.
class TableImportHost : public ::testing::Test {
 protected:
  void SetUp() override {
    lode::test::ClearEngineTables(/*technicalProjects=*/true);
    ASSERT_EQ(Lib().getConnector(session_.out()), S_OK);
    const auto c = ConnectPg(session_.get());
    ASSERT_EQ(c.result, S_OK) << c.msg;
    // The session, the project and the borehole table must exist before the steps that follow:
    // each later object is obtained from the one before it.
    ASSERT_EQ(session_->NewProject(Arg("Участок"), project_.out()), S_OK) << LastError(session_.get());
    ASSERT_EQ(project_->New(Arg("Скважины"), ggTableBorehole, holes_.out()), S_OK) << LastError(project_.get());
    ASSERT_EQ(holes_->ChildTableByGroup(ggTableBoreholeSample, 0, samples_.out()), S_OK);
    Ref<IGeoColumnEditor> note;
    auto editor = samples_.As<IGeoTableEditor>();
    ASSERT_EQ(editor->NewColumn(Arg("Примечание"), Arg("note"), gtdString, ggColumn, note.out()), S_OK);
    Ref<IGeoColumnEditor> au;
    ASSERT_EQ(editor->NewColumn(Arg("Au"), Arg("au"), gtdDouble, ggColumn, au.out()), S_OK);
    // The boreholes are inserted straight into the database, so sample rows can find their pid by
    // borehole name.
    Exec("INSERT INTO " + DBNameOf(holes_.get()) + " (borehole_name) VALUES ('BH-1'), ('BH-2')");
    // mkdtemp replaces the XXXXXX in tmpl itself, so dir_ copies the result before tmpl goes out
    // of scope.
    char tmpl[] = "/tmp/table_import_hostXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  // Removes the folder and every file Write put in it.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call takes a new name from files_ (f1.csv, f2.csv, …), so two importers in one test never
  // share a file. The binary stream keeps a BOM, CRLF and single-byte text exactly as given.
  std::string Write(std::string_view bytes) {
    const std::string path = dir_ + "/f" + std::to_string(++files_) + ".csv";
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // An importer as the server sets it up for samples (pid by borehole name).
  Ref<ICSVImport> Importer(const std::string& file, uint8_t mode, uint8_t encoding = 1) {
    // Returns an importer reading the written file with ';' between cells, ',' as the decimal
    // separator and '"' as the quote. The ID column is the autoincrement and is linked from an
    // empty source name, since the files have no id. The six data columns are linked under their
    // own names.
    Ref<ICSVImport> i;
    EXPECT_EQ(session_->NewCSVImport(i.out()), S_OK);
    i->CSVFile(Arg(Write(file)));
    i->SetDelimiter(';');
    i->SetEncoding(encoding);
    i->SetDecimalSeparator(',');
    i->SetQuotes(Arg("\""));
    i->SetOnError(mode);
    i->SetColumnAutoincrement(Arg("id"));
    i->SetColumnsName(Arg(""), Arg("id"));
    // pid gets no link, only its default. Samples() joins on pid, so a row shows there only if its
    // pid was resolved from borehole_name.
    i->SetColumnDefaultValue(Arg("pid"));
    for (const char* c : {"borehole_name", "sample_number", "col_from", "col_before", "au", "note"})
      i->SetColumnsName(Arg(c), Arg(c));
    return i;
  }

  // Returns every sample, ordered by ID, as "hole/number/from/au/note" joined by " | ". A NULL au
  // or note shows as '-', and a sample whose pid matches no borehole drops out of the join.
  std::string Samples() {
    return FreshScalar(
        "SELECT string_agg(h.borehole_name || '/' || s.sample_number || '/' || s.col_from || '/' || "
        "coalesce(s.au::text, '-') || '/' || coalesce(s.note, '-'), ' | ' ORDER BY s.id) FROM " +
        DBNameOf(samples_.get()) + " s JOIN " + DBNameOf(holes_.get()) + " h ON h.id = s.pid");
  }

  // session_ owns the connection; holes_ is the borehole table and samples_ its child table.
  Ref<IGeoConnectDB> session_;
  Ref<IGeoProjectEditor> project_;
  Ref<IGeoTable> holes_, samples_;
  std::string dir_;
  int files_ = 0;
};

// The UTF-8 file starts with a BOM and ends its lines with CRLF. Its first note is quoted and
// spans two lines, and BH-2 has an empty au.
TEST_F(TableImportHost, ImportsSamplesByBoreholeNameInEachEncoding) {
  const std::string utf8 =
      "\xEF\xBB\xBF"
      "borehole_name;sample_number;col_from;col_before;au;note\r\n"
      "BH-1;S1;0;1;1,5;\"две\r\nстроки\"\r\n"
      "BH-2;S2;1;2;;Глина\r\n";
  const std::string cp1251 =
      "borehole_name;sample_number;col_from;col_before;au;note\r\n"
      "BH-1;S3;5;6;2,25;\xC3\xEB\xE8\xED\xE0\r\n";  // Глина
  // ImportCheck is run before Import, as a host would. Take(msg) releases the message even when
  // the check passes.
  auto i = Importer(utf8, 1);
  LbStr msg = nullptr;
  ASSERT_EQ(samples_->ImportCheck(i.get(), &msg), S_OK) << Take(msg);
  Take(msg);
  LbStr report = nullptr;
  EXPECT_EQ(samples_->Import(i.get(), &report), S_OK) << LastError(samples_.get());
  const auto json = nlohmann::json::parse(Take(report));
  EXPECT_EQ(json["message"], "Ok");
  EXPECT_EQ(json["data"], "Всего обработано: 2\nДобавлено: 2\n\n");
  // The quoted note's line break is inside one record, so the importer counts 2 rows, not 3.
  EXPECT_EQ(i->GetRowCount(), 2);

  // The second file holds single-byte text and is read with encoding 3. Its note must come out as
  // the same word the UTF-8 file gave BH-2.
  auto j = Importer(cp1251, 1, 3);
  EXPECT_EQ(samples_->Import(j.get(), &report), S_OK) << LastError(samples_.get());
  Take(report);
  // The decimal comma makes 1,5 into 1.5 and 2,25 into 2.25. The empty au stays NULL ('-'), and
  // the CRLF inside the quotes stays in the note.
  EXPECT_EQ(Samples(), "BH-1/S1/0/1.5/две\r\nстроки | BH-2/S2/1/-/Глина | BH-1/S3/5/2.25/Глина");
}

TEST_F(TableImportHost, ModesAndAFailedImportThroughTheLibrary) {
  // One stored sample, BH-1/S1 from 0 to 1. The file's first row repeats that row's borehole and
  // interval, and its BH-9 row names no borehole.
  Exec("INSERT INTO " + DBNameOf(samples_.get()) + " (pid, borehole_name, sample_number, col_from, col_before) " +
       "SELECT id, 'BH-1', 'S1', 0, 1 FROM " + DBNameOf(holes_.get()) + " WHERE borehole_name = 'BH-1'");
  const std::string file =
      "borehole_name;sample_number;col_from;col_before;au;note\n"
      "BH-1;S9;0;1;3;replaced\n"
      "BH-2;S2;1;2;;\n"
      "BH-9;S4;2;3;;\n";
  struct Case {
    uint8_t mode;
    HRESULT result;
    std::string message, samples;
  };
  // The cases run on one table without clearing it. Mode 1 refuses and writes nothing. Mode 3
  // skips the duplicate and BH-9 and adds BH-2. Mode 2 then replaces the stored BH-1 row with S9.
  // Its BH-2 row meets the one mode 3 added and replaces it, so there is still one BH-2 row.
  // BH-2's empty note is stored as empty text, so its entry ends in '/' rather than '/-'.
  for (const Case& c : std::vector<Case>{
           {1, E_SEQUENCE_OPERATIONS, "Incorrect data", "BH-1/S1/0/-/-"},
           {3, S_OK, "Duplicate data", "BH-1/S1/0/-/- | BH-2/S2/1/-/"},
           {2, S_OK, "Duplicate data", "BH-1/S9/0/3/replaced | BH-2/S2/1/-/"},
       }) {
    auto i = Importer(file, c.mode);
    LbStr report = nullptr;
    EXPECT_EQ(samples_->Import(i.get(), &report), c.result) << int(c.mode);
    const std::string text = Take(report);
    // Parsing with exceptions off turns a report that is not JSON into a discarded value. The
    // assert then prints the raw text instead of throwing.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(json.is_object()) << text;
    EXPECT_EQ(json["message"], c.message) << int(c.mode);
    EXPECT_EQ(Samples(), c.samples) << int(c.mode);
  }

  // Local coordinates in a project without grid parameters: nothing is written.
  Ref<ICSVImport> i;
  // A local-coordinate import into the borehole table while the project has no grid parameters:
  // the call fails and its report names xgeo. The count of 2 shows no borehole was added.
  ASSERT_EQ(session_->NewCSVImport(i.out()), S_OK);
  i->CSVFile(Arg(Write("borehole_name;x;y;z\nBH-3;1;2;3\n")));
  i->SetDelimiter(';');
  i->SetOnError(3);
  i->SetLocalXYZ(true);
  for (const char* c : {"borehole_name", "x", "y", "z"}) i->SetColumnsName(Arg(c), Arg(c));
  LbStr report = nullptr;
  EXPECT_EQ(holes_->Import(i.get(), &report), E_SEQUENCE_OPERATIONS);
  const std::string grid = Take(report);
  const auto json = nlohmann::json::parse(grid, nullptr, false);
  ASSERT_TRUE(json.is_object()) << grid;
  EXPECT_EQ(json["message"], "WRONG PROJECT PARAMS");
  EXPECT_NE(json["data"].get<std::string>().find("xgeo"), std::string::npos) << json.dump();
  EXPECT_EQ(FreshScalar("SELECT count(*) FROM " + DBNameOf(holes_.get())), "2");
}

// The files the process holds open that no folder lists any more, each with the path it had,
// its mode bits and its size.
struct UnlinkedFile {
  // The link target with its " (deleted)" suffix removed.
  std::string path;
  mode_t mode = 0;
  off_t size = 0;
};
// Each entry of /proc/self/fd links to an open file. For a file no folder lists any more, the
// target text ends in " (deleted)". stat follows the link to the open file, so it still works
// after the unlink. Entries that cannot be read are skipped, and so are targets that are not
// regular files. The mode keeps only the permission bits, so 0100600 becomes 0600.
std::vector<UnlinkedFile> UnlinkedFiles() {
  constexpr std::string_view kDeleted = " (deleted)";
  std::vector<UnlinkedFile> files;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    struct stat st {};
    if (error || !target.ends_with(kDeleted) || ::stat(fd.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({target.substr(0, target.size() - kDeleted.size()), st.st_mode & 07777, st.st_size});
  }
  return files;
}

// An import stages its file on disk: a file of the temporary folder, mode 0600, that no folder
// lists from the start, holding the staged rows while the importer lives and gone with it,
// whether the import wrote its rows, stopped at a duplicate or was cancelled in the database
// while it waited for a lock.
TEST_F(TableImportHost, TheStagingFileIsOnDiskAndGoneWithTheImporter) {
  // Rows enough to pass the staging database's page cache (kStagingCacheKiB, 2 MiB).
  const std::string note(120, 'n');
  std::string rows;
  for (int k = 0; k < 20000; ++k)
    rows += "BH-" + std::to_string(1 + k % 2) + ";S" + std::to_string(k) + ";" + std::to_string(k) + ";" +
            std::to_string(k + 1) + ";1,5;" + note + "\n";
  const std::string header = "borehole_name;sample_number;col_from;col_before;au;note\n";
  const std::vector<std::string> folders = {"/var/tmp", "/usr/tmp", "/tmp", std::getenv("TMPDIR") ?: "/tmp",
                                            std::getenv("SQLITE_TMPDIR") ?: "/tmp"};
  // The number of unlinked files already open, counted once before any import.
  const size_t before = UnlinkedFiles().size();
  // The files the importer adds to those open before.
  auto staging = [&] {
    std::vector<UnlinkedFile> files = UnlinkedFiles();
    // Drops as many entries as there were before, taking them to be the first ones listed. min
    // keeps the erase in range if fewer are open now.
    files.erase(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(std::min(before, files.size())));
    return files;
  };

  enum class End { kWritten, kStopped, kCancelled };
  for (const End end : {End::kWritten, End::kStopped, End::kCancelled}) {
    SCOPED_TRACE(static_cast<int>(end));
    // Each round starts from an empty sample table, so the counts below are this round's alone.
    Exec("DELETE FROM " + DBNameOf(samples_.get()));
    // The stop: the first row again at the end, a duplicate in mode 1.
    Ref<ICSVImport> i = Importer(header + rows + (end == End::kStopped ? "BH-1;S0;0;1;1,5;again\n" : ""), 1);
    PGconn* locker = nullptr;
    if (end == End::kCancelled) {
      locker = PQconnectdb(lode::test::Conn().c_str());
      ASSERT_EQ(PQstatus(locker), CONNECTION_OK) << PQerrorMessage(locker);
      // BEGIN and LOCK go in one call. The transaction stays open, holding the lock, until
      // PQfinish ends the connection.
      PQclear(PQexec(locker, ("BEGIN; LOCK TABLE " + DBNameOf(samples_.get()) + " IN ACCESS EXCLUSIVE MODE").c_str()));
    }
    // The import runs on its own thread, because in the cancelled round it blocks on the lock. The
    // lambda captures i and samples_ by reference, so both must live until import.get().
    auto import = std::async(std::launch::async, [&] {
      LbStr report = nullptr;
      const HRESULT r = samples_->Import(i.get(), &report);
      Take(report);
      return r;
    });
    if (locker) {
      // The import waits for the lock once its file is staged; it is cancelled there.
      const std::string waiting =
          "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (FreshScalar(waiting) == "<none>" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Cancels every session waiting for a lock and checks that exactly one was cancelled: the
      // import's.
      EXPECT_EQ(FreshScalar("SELECT count(*) FILTER (WHERE pg_cancel_backend(pid)) FROM (" + waiting + ") w"), "1");
    }
    // Waits for the import to end before closing the locking connection.
    const HRESULT result = import.get();
    if (locker) PQfinish(locker);
    EXPECT_EQ(result, end == End::kWritten ? S_OK : end == End::kStopped ? E_SEQUENCE_OPERATIONS : E_EXCEPT);
    // A stop or a cancel leaves no row, so the whole import was undone. A written import leaves
    // all 20000.
    EXPECT_EQ(FreshScalar("SELECT count(*) FROM " + DBNameOf(samples_.get())), end == End::kWritten ? "20000" : "0");

    // Whichever way the import ended, it added exactly one unlinked file while the importer is
    // still alive.
    const std::vector<UnlinkedFile> files = staging();
    ASSERT_EQ(files.size(), 1u);
    const UnlinkedFile& f = files[0];
    EXPECT_EQ(f.mode, 0600u);
    // 20000 rows with a 120-byte note come to a few megabytes, so the staged rows cannot all stay
    // in memory.
    EXPECT_GT(f.size, 1 << 20) << "the staged rows are in the file";
    EXPECT_NE(std::find(folders.begin(), folders.end(), std::filesystem::path(f.path).parent_path().string()),
              folders.end())
        << f.path;
    // The file is open but listed under no path.
    EXPECT_FALSE(std::filesystem::exists(f.path)) << f.path;
    // Releasing the importer closes the staged file, and with it the last unlinked file it added.
    i = nullptr;
    EXPECT_EQ(staging().size(), 0u);
  }
}

// The grid is origin (1000, 2000), local minimum (100, 200) and azimuth 0. World X is 1000 +
// (local y − 200) and world Y is 2000 + (local x − 100). So BH-4's local (90, 180.5) becomes
// (980.5, 1990), and z is kept.
TEST_F(TableImportHost, LocalCoordinatesAreStoredInWorldCoordinates) {
  Ref<IGeoParams> params;
  ASSERT_EQ(project_->GetParams(params.out()), S_OK);
  for (const auto& [name, value] :
       std::vector<std::pair<const char*, double>>{{"xgeo", 1000}, {"ygeo", 2000}, {"xmin", 100}, {"ymin", 200}})
    params->SetFloat(Arg(name), value);
  params->SetFloat(Arg("azimuth"), 0);
  LbStr msg = nullptr;
  // The parameters are written to the database before the import. The earlier test shows an import
  // refused without them.
  ASSERT_EQ(project_->WriteDB(&msg), S_OK) << Take(msg);
  Take(msg);

  // Local (120.5, 210.25) is world (1010.25, 2020.5) in this grid (X from the local y),
  // written with the file's decimal comma.
  Ref<ICSVImport> i;
  ASSERT_EQ(session_->NewCSVImport(i.out()), S_OK);
  i->CSVFile(Arg(Write("borehole_name;x;y;z\nBH-3;120,5;210,25;3,5\nBH-4;90;180,5;0\n")));
  i->SetDelimiter(';');
  i->SetDecimalSeparator(',');
  i->SetOnError(1);
  i->SetLocalXYZ(true);
  i->SetColumnAutoincrement(Arg("id"));
  i->SetColumnsName(Arg(""), Arg("id"));
  for (const char* c : {"borehole_name", "x", "y", "z"}) i->SetColumnsName(Arg(c), Arg(c));
  LbStr report = nullptr;
  EXPECT_EQ(holes_->Import(i.get(), &report), S_OK) << LastError(holes_.get());
  const std::string text = Take(report);
  const auto json = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(json.is_object()) << text;
  // The file has no length, which a borehole requires: the report says so.
  EXPECT_EQ(json["message"], "Ok, Incorrect data") << text;
  // The report names the unlinked required length column and the 2 rows stored without it. The
  // rows are still written, with S_OK.
  EXPECT_NE(json["data"].get<std::string>().find("записано NULL: «Длина» (строк: 2)"), std::string::npos) << text;
  EXPECT_EQ(FreshScalar("SELECT string_agg(borehole_name || ' ' || coalesce(x::text, '-') || ' ' || "
                        "coalesce(y::text, '-') || ' ' || z, ' | ' ORDER BY id) FROM " +
                        DBNameOf(holes_.get()) + " WHERE borehole_name IN ('BH-3', 'BH-4')"),
            "BH-3 1010.25 2020.5 3.5 | BH-4 980.5 1990 0");
}

}  // namespace
