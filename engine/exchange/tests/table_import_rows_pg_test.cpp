// The table's import of a CSV file against the test cluster: rows land with their owners,
// the on-error modes and their report, and a failed import leaves the table as it was.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/object/factories.h"
#include "exchange/csv_import.h"
#include "tables/table_factory.h"
#include "tables/tests/rows_fixture.h"

namespace lode::engine {
namespace {

using outside::Exec;
using outside::Scalar;

std::vector<lode::test::Row> Query(const std::string& sql) {
  return lode::test::Query(lode::test::ConnInfo(lode::test::FreshDatabase()), sql);
}
using test::Arg;
using test::LastError;

struct Outcome {
  HRESULT result = S_FALSE;
  std::string report;
  std::string message, data;  // the report's members, when it parses
};

class ImportPg : public test::RowsPg {
 protected:
  void SetUp() override {
    RowsPg::SetUp();
    char tmpl[] = "/tmp/lode_import_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    samples_.reset();
    boreholes_.reset();
    RowsPg::TearDown();
  }

  std::string File(std::string_view bytes) {
    const std::string path = dir_ + "/f" + std::to_string(++files_) + ".csv";
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // The import of text into table as the server sets the importer up: ";" between cells,
  // the mode, the ID column as autoincrement, pid left to its default (resolved by the
  // owner's name), the other links by the same name.
  Outcome Import(IGeoTable* table, std::string_view text, const std::vector<std::string>& links, uint8_t mode,
                 char separator = '.', const std::function<void(ICSVImport*)>& setUp = nullptr) {
    ComPtr<ICSVImport> i;
    EXPECT_EQ(CreateCSVImport(i.out()), S_OK);
    i->CSVFile(Arg(Utf16(File(text))));
    i->SetDelimiter(';');
    i->SetDecimalSeparator(separator);
    i->SetOnError(mode);
    i->SetColumnAutoincrement(Arg(u"id"));
    i->SetColumnsName(Arg(u""), Arg(u"id"));
    for (const std::string& link : links) {
      if (link == "pid=default") {
        i->SetColumnDefaultValue(Arg(u"pid"));
        continue;
      }
      i->SetColumnsName(Arg(Utf16(link)), Arg(Utf16(link)));
    }
    if (setUp) setUp(i.get());
    LbStr report = nullptr;
    Outcome o;
    o.result = table->Import(i.get(), &report);
    o.report = lode::BStr::Adopt(report).utf8();
    const auto json = nlohmann::json::parse(o.report, nullptr, false);
    if (json.is_object() && json.contains("message")) {
      o.message = json["message"].get<std::string>();
      o.data = json["data"].get<std::string>();
    }
    return o;
  }

  // A borehole table with BH-1 and BH-2, and its sample table.
  void Boreholes() {
    boreholes_ = NewTable(u"Скважины", ggTableBorehole);
    ComPtr<IGeoTable> samples;
    ASSERT_EQ(boreholes_->NewChildTable(Arg(u"Пробы"), ggTableBoreholeSample, samples.out()), S_OK)
        << LastError(boreholes_.get());
    samples_ = samples.As<IGeoTableEditor>();
    Exec("INSERT INTO " + DBNameOf(boreholes_.get()) + " (borehole_name) VALUES ('BH-1'), ('BH-2')");
    bh1_ = Scalar("SELECT id FROM " + DBNameOf(boreholes_.get()) + " WHERE borehole_name = 'BH-1'");
    bh2_ = Scalar("SELECT id FROM " + DBNameOf(boreholes_.get()) + " WHERE borehole_name = 'BH-2'");
  }

  // An integer column of table, dbName, whose values name rows of book (by name or code).
  static void NewBookColumn(IGeoTableEditor* table, std::u16string_view dbName, IGeoTable* book) {
    GUID bookId = lode::kNullGuid;
    book->GetID(&bookId);
    ComPtr<IGeoColumnEditor> editor;
    ASSERT_EQ(table->NewColumn(Arg(dbName), Arg(dbName), gtdInteger, ggColBookValues, editor.out()), S_OK)
        << LastError(table);
    editor->SetAssociatedTableID(bookId);
    LbStr msg = nullptr;
    ASSERT_EQ(editor->WriteDB(&msg), S_OK) << LastError(editor.get());
    lode::BStr::Adopt(msg);
  }

  // "pid borehole_name sample_number col_from col_before" of every sample, by ID.
  std::vector<std::string> Samples() {
    std::vector<std::string> out;
    for (const auto& r : Query("SELECT pid, borehole_name, sample_number, col_from, col_before FROM " +
                               DBNameOf(samples_.get()) + " ORDER BY id")) {
      std::string line;
      for (const auto& v : r) line += (line.empty() ? "" : " ") + v.value_or("NULL");
      out.push_back(line);
    }
    return out;
  }

  const std::vector<std::string> kSampleLinks = {"pid=default", "borehole_name", "sample_number", "col_from",
                                                 "col_before"};
  std::string dir_;
  int files_ = 0;
  ComPtr<IGeoTableEditor> boreholes_, samples_;
  std::string bh1_, bh2_;
};

TEST_F(ImportPg, SamplesLandUnderTheirBoreholesByNameOrPid) {
  Boreholes();
  const Outcome o = Import(samples_.get(),
                           "pid;borehole_name;sample_number;col_from;col_before\n"
                           ";BH-1;S1;0;1,5\r\n"
                           ";BH-2;S2;1,25;2\n"
                           "\n" +
                               bh1_ + ";BH-1;S3;2;3\n" + "x;BH-2;S4;3;4\n",  // a PID that is no number counts as empty
                           {"pid", "borehole_name", "sample_number", "col_from", "col_before"}, 1, ',');
  EXPECT_EQ(o.result, S_OK) << o.report << LastError(samples_.get());
  EXPECT_EQ(o.message, "Ok");
  EXPECT_EQ(o.data, "Всего обработано: 4\nДобавлено: 4\n\n");
  EXPECT_EQ(Samples(), (std::vector<std::string>{bh1_ + " BH-1 S1 0 1.5", bh2_ + " BH-2 S2 1.25 2",
                                                 bh1_ + " BH-1 S3 2 3", bh2_ + " BH-2 S4 3 4"}));

  // The same file's names with pid left to its default, as the server links it.
  const Outcome d =
      Import(samples_.get(), "borehole_name;sample_number;col_from;col_before\nBH-2;S5;10;11\n", kSampleLinks, 1);
  EXPECT_EQ(d.result, S_OK) << d.report;
  EXPECT_EQ(Samples().back(), bh2_ + " BH-2 S5 10 11");
}

TEST_F(ImportPg, TheModesDecideDuplicatesAndRowsWithoutOwner) {
  struct Case {
    uint8_t mode;
    HRESULT result;
    std::string message, data;
    std::vector<std::string> samples;  // after the import, by ID
  };
  const std::string file =
      "borehole_name;sample_number;col_from;col_before\n"
      "BH-1;S9;0;1\n"  // the key of the stored row
      "BH-1;S2;5;6\n"
      "BH-1;S3;5,0;6\n"  // the key of row 2, written otherwise
      "BH-9;S4;7;8\n";  // no such borehole
  const std::string dup1 =
      "Строка 1 ('Имя скважины'='BH-1', 'От'='0', 'До'='1'): дублирующиеся данные в столбцах "
      "'Имя скважины','От','До'";
  const std::string dup3 =
      "Строка 3 ('Имя скважины'='BH-1', 'От'='5,0', 'До'='6'): дублирующиеся данные в столбцах "
      "'Имя скважины','От','До'";
  Boreholes();
  const std::vector<Case> cases = {
      {1, E_SEQUENCE_OPERATIONS, "Incorrect data", "Всего обработано: 0\nДобавлено: 0\n\n" + dup1, {"BH-1 S1 0 1"}},
      {2,
       S_OK,
       "Duplicate data",
       "Всего обработано: 4\nДобавлено: 1, Заменено: 2, Не импортировано: 1\n\n—Заменено:\nDuplicate data\n" + dup1 +
           "\n" + dup3 + "\n\n—Не импортировано:\nIncorrect data\nОтсутствует ID для скважины BH-9\n\n\n",
       {"BH-1 S9 0 1", "BH-1 S3 5 6"}},
      {3,
       S_OK,
       "Duplicate data",
       "Всего обработано: 4\nДобавлено: 1, Пропущено: 3\n\n—Пропущено:\nIncorrect data\nОтсутствует ID для "
       "скважины BH-9\n",
       {"BH-1 S1 0 1", "BH-1 S2 5 6"}},
  };
  for (const Case& c : cases) {
    Exec("DELETE FROM " + DBNameOf(samples_.get()));
    Exec("INSERT INTO " + DBNameOf(samples_.get()) + " (pid, borehole_name, sample_number, col_from, col_before) " +
         "VALUES (" + bh1_ + ", 'BH-1', 'S1', 0, 1)");
    const std::string storedID = Scalar("SELECT max(id) FROM " + DBNameOf(samples_.get()));
    const Outcome o = Import(samples_.get(), file, kSampleLinks, c.mode, ',');
    EXPECT_EQ(o.result, c.result) << int(c.mode) << " " << o.report;
    EXPECT_EQ(o.message, c.message) << int(c.mode);
    EXPECT_EQ(o.data, c.data) << int(c.mode);
    std::vector<std::string> samples;
    for (const std::string& s : Samples()) samples.push_back(s.substr(s.find(' ') + 1));
    EXPECT_EQ(samples, c.samples) << int(c.mode);
    // A replaced row keeps its ID.
    EXPECT_EQ(Scalar("SELECT min(id) FROM " + DBNameOf(samples_.get())), storedID) << int(c.mode);
  }
}

// An import that checks keys holds the table's key lock until it commits, not only while it
// reads the stored keys: while its writes wait for another session's lock on the table, no
// row change of the keys gets in.
TEST_F(ImportPg, AnImportCheckingKeysHoldsTheTablesKeyLockUntilItCommits) {
  Boreholes();
  const std::string t = "public." + DBNameOf(samples_.get());
  outside::LockHolder table(t, "SHARE");  // lets the import read, not write
  std::future<Outcome> import = std::async(std::launch::async, [&] {
    return Import(samples_.get(), "borehole_name;sample_number;col_from;col_before\nBH-1;S1;0;1\n", kSampleLinks, 1);
  });
  EXPECT_TRUE(WaitsForALock(import)) << "the import did not wait for the table";
  EXPECT_FALSE(KeyLockFree(DBNameOf(samples_.get()))) << "the key lock was free while the import had not committed";
  table.Release();
  const Outcome o = import.get();
  EXPECT_EQ(o.result, S_OK) << o.report;
  EXPECT_EQ(Samples(), std::vector<std::string>{bh1_ + " BH-1 S1 0 1"});
}

// An import that checks keys reads and judges its rows outside any transaction: while a
// large replace import runs, no session of the database sits idle inside a transaction for
// more than a moment (one would hold the table's locks and its snapshot through the walk:
// another session's new column would wait for it, VACUUM keep the rows deleted meanwhile).
// Its key lock still keeps other writers of the keys out until it commits (the test above).
TEST_F(ImportPg, ALargeReplaceImportHoldsNoTransactionIdleWhileItWalksItsRows) {
  auto holes = NewTable(u"Скважины", ggTableBorehole);
  const std::string t = DBNameOf(holes.get());
  constexpr int kRows = 100000;
  Exec("INSERT INTO " + t + " (borehole_name, x, y, z, col_length) SELECT 'B' || g, g, 1, 1, 10 FROM " +
       "generate_series(1, " + std::to_string(kRows) + ") g");
  std::string file = "borehole_name;x;y;z;col_length\n";
  for (int i = 1; i <= kRows; ++i) file += "B" + std::to_string(i) + ";" + std::to_string(i) + ";1;1;12\n";

  // The watcher: how long the sessions of this database that sit idle inside a transaction
  // have sat so (other test programs share the cluster).
  const auto& server = lode::test::Server();
  auto watcher = std::make_shared<lode::db::PgConnection>(
      lode::db::PgConnectParams{server.host, server.port, lode::test::FreshDatabase(), server.user, server.password});
  lode::db::Query idle(watcher);
  idle.SetSQL(
      "SELECT coalesce(max(extract(epoch FROM clock_timestamp() - state_change)), 0)::float8 FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid() AND state LIKE 'idle in transaction%'");
  std::future<Outcome> import = std::async(std::launch::async, [&] {
    return Import(holes.get(), file, {"borehole_name", "x", "y", "z", "col_length"}, 2);
  });
  double longest = 0;
  int looks = 0;
  while (import.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    idle.Open();
    longest = std::max(longest, idle.Data().Fields(0).AsFloat());
    idle.Close();
    ++looks;
  }
  const Outcome o = import.get();
  ASSERT_EQ(o.result, S_OK) << o.report;
  EXPECT_NE(o.data.find("Заменено: " + std::to_string(kRows) + ","), std::string::npos) << o.data.substr(0, 200);
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + t + " WHERE col_length = 12"), std::to_string(kRows));
  EXPECT_GT(looks, 10);
  // A moment: the statements of the write follow each other within milliseconds; the walk
  // over 100,000 rows takes seconds.
  EXPECT_LT(longest, 1.0) << "a session sat idle in a transaction for " << longest << " s";
}

// The same without a clock: an import held up in its walk (by another session's lock on a
// book it looks a name up in) holds no lock on the table it writes, nor on the book it has
// found a new name for (its row is made with the write), as it would inside a transaction
// open since it read the stored keys; it holds the table's key lock all the while. A row of
// that name another session adds meanwhile is the one the import names: the book does not
// get the name twice.
TEST_F(ImportPg, AnImportHeldUpInItsWalkHoldsOnlyTheKeyLock) {
  auto minerals = NewTable(u"Minerals", ggTableBook), rocks = NewTable(u"Rocks", ggTableBook);
  auto holes = NewTable(u"Скважины", ggTableBorehole);
  ASSERT_NO_FATAL_FAILURE(NewBookColumn(holes.get(), u"mineral", minerals.get()));
  ASSERT_NO_FATAL_FAILURE(NewBookColumn(holes.get(), u"rock", rocks.get()));
  const std::string t = DBNameOf(holes.get()), m = DBNameOf(minerals.get()), r = DBNameOf(rocks.get());
  Exec("INSERT INTO " + r + " (name, code) VALUES ('Гранит', 'G')");
  // Declared first, so that a failed check lets the lock go before it waits for the import.
  std::future<Outcome> walk;
  std::optional<outside::LockHolder> rocksHeld(std::in_place, "public." + r, "ACCESS EXCLUSIVE");
  const auto names = [](ICSVImport* i) {
    i->SetColumnIsCode(Arg(u"mineral"), false);
    i->SetColumnIsCode(Arg(u"rock"), false);
  };
  walk = std::async(std::launch::async, [&] {
    return Import(holes.get(), "borehole_name;mineral;rock\nB1;Пирит;Гранит\n", {"borehole_name", "mineral", "rock"}, 1,
                  '.', names);
  });
  ASSERT_TRUE(WaitsForALock(walk)) << "the import did not wait for the book";
  EXPECT_EQ(Scalar("SELECT string_agg(l.relation::regclass::text || ' ' || l.mode, ', ') FROM pg_locks l JOIN "
                   "pg_stat_activity a ON a.pid = l.pid WHERE a.datname = current_database() AND a.wait_event_type = "
                   "'Lock' AND l.locktype = 'relation' AND l.relation IN ('public." +
                   t + "'::regclass, 'public." + m + "'::regclass)"),
            "<null>");
  EXPECT_FALSE(KeyLockFree(t)) << "the key lock was free while the import walked its rows";
  const std::string pyrite = Scalar("INSERT INTO " + m + " (name, code) VALUES ('Пирит', 'P') RETURNING id");
  rocksHeld.reset();
  const Outcome o = walk.get();
  EXPECT_EQ(o.result, S_OK) << o.report;
  EXPECT_EQ(Scalar("SELECT borehole_name || ' ' || (SELECT name FROM " + m + " WHERE id = h.mineral) || ' ' || " +
                   "(SELECT name FROM " + r + " WHERE id = h.rock) FROM " + t + " h"),
            "B1 Пирит Гранит");
  EXPECT_EQ(Scalar("SELECT string_agg(id::text, ',') FROM " + m), pyrite) << "the book got the name twice";
  EXPECT_EQ(Scalar("SELECT mineral::text FROM " + t), pyrite);
  EXPECT_TRUE(KeyLockFree(t)) << "the import left the key lock held";
}

// The key lock held for the session goes with the session: an import whose connection is
// made anew during its walk (a read of the catalogue runs again on a new connection when
// the server ended its own) no longer holds it, and other writers of the keys may have come
// in meanwhile. It writes nothing, and says why.
TEST_F(ImportPg, AnImportWhoseConnectionIsMadeAnewDuringItsWalkWritesNothing) {
  auto rocks = NewTable(u"Rocks", ggTableBook);
  auto holes = NewTable(u"Скважины", ggTableBorehole);
  ASSERT_NO_FATAL_FAILURE(NewBookColumn(holes.get(), u"rock", rocks.get()));
  const std::string t = DBNameOf(holes.get()), r = DBNameOf(rocks.get());
  Exec("INSERT INTO " + r + " (name, code) VALUES ('Гранит', 'G'), ('Гнейс', 'N')");
  // The walk waits for the first book name (another session holds the book), then, the book
  // let go, for the catalogue as it looks the second up; there its session is ended.
  // Declared first, so that a failed check lets the locks go before it waits for the import.
  std::future<Outcome> walk;
  std::optional<outside::LockHolder> bookHeld(std::in_place, "public." + r, "ACCESS EXCLUSIVE");
  const auto names = [](ICSVImport* i) { i->SetColumnIsCode(Arg(u"rock"), false); };
  walk = std::async(std::launch::async, [&] {
    return Import(holes.get(), "borehole_name;rock\nB1;Гранит\nB2;Гнейс\n", {"borehole_name", "rock"}, 1, '.', names);
  });
  // Polls until the one session of the database that waits for a lock runs a statement
  // like the pattern (and meets the condition), or the import has ended, or a minute has passed.
  const auto waitsIn = [&](const std::string& pattern, const std::string& condition) {
    for (int i = 0; i < 600 && walk.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i)
      if (Scalar("SELECT count(*) = 1 AND bool_and(query ILIKE '" + pattern + "'" + condition +
                 ") FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'") == "t")
        return true;
    return false;
  };
  ASSERT_TRUE(waitsIn("%" + r + "%", "")) << "the import did not wait for the book";
  const std::string first =
      Scalar("SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
  std::optional<outside::LockHolder> catalogueHeld;
  {
    // Not had at once: the import holds the catalogue (as it would inside a transaction).
    const outside::BoundedLockWaits bounded;
    catalogueHeld.emplace("public.geotables", "ACCESS EXCLUSIVE");
  }
  bookHeld.reset();
  ASSERT_TRUE(waitsIn("%GEOTABLES%", " AND pid = " + first)) << "the import did not wait for the catalogue";
  ASSERT_EQ(Scalar("SELECT pg_terminate_backend(" + first + ")"), "t");
  EXPECT_TRUE(waitsIn("%GEOTABLES%", " AND pid <> " + first)) << "the read did not run again on a new connection";
  catalogueHeld.reset();
  const Outcome o = walk.get();
  EXPECT_EQ(o.result, E_EXCEPT) << o.report;
  EXPECT_EQ(o.report,
            "TGeoTableEditor.Import: the connection to the database was made anew during the import, and the table's "
            "keys may have changed meanwhile; nothing was written. E_EXCEPT");
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + t), "0");
  EXPECT_TRUE(KeyLockFree(t));
}

TEST_F(ImportPg, AStopOrAFailedWriteLeavesNothing) {
  Boreholes();
  const std::string file = "pid;borehole_name;sample_number;col_from;col_before\n;BH-1;S1;0;1\n;BH-2;S2;1;2\n" + bh1_ +
                           ";;S3;2;3\n;BH-1;S4;3;4\n;BH-1;S5;4;5\n";
  const std::vector<std::string> links = {"pid", "borehole_name", "sample_number", "col_from", "col_before"};
  // Mode 1 stops at row 3, whose required name is empty: nothing of rows 1 and 2 stays.
  Outcome o = Import(samples_.get(), file, links, 1);
  EXPECT_EQ(o.result, E_SEQUENCE_OPERATIONS) << o.report;
  EXPECT_EQ(o.message, "Incorrect data");
  EXPECT_EQ(o.data,
            "Всего обработано: 3\nДобавлено: 0\n\nИмпорт остановлен:\nИмя скважины BH-1:\nСтрока 3(«Номер пробы» S3): "
            "некорректное значение столбца  «Имя скважины»");
  EXPECT_TRUE(Samples().empty());
  EXPECT_TRUE(KeyLockFree(DBNameOf(samples_.get()))) << "a stopped import left the key lock held";

  // Mode 3 lists the row and writes the others.
  o = Import(samples_.get(), file, links, 3);
  EXPECT_EQ(o.result, S_OK) << o.report;
  EXPECT_EQ(o.data,
            "Всего обработано: 5\nДобавлено: 4, Пропущено: 1\n\n—Пропущено:\nИмя скважины BH-1:\nСтрока 3(«Номер "
            "пробы» S3): некорректное значение столбца  «Имя скважины»\n");
  EXPECT_EQ(Samples().size(), 4u);

  // The database refuses the fourth row in the middle of the COPY: nothing stays.
  Exec("DELETE FROM " + DBNameOf(samples_.get()));
  Exec(
      "CREATE FUNCTION refuse_marked() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF NEW.sample_number = 'S4' "
      "THEN RAISE EXCEPTION 'marked sample refused'; END IF; RETURN NEW; END$$;"
      "CREATE TRIGGER refuse_marked BEFORE INSERT ON " +
      DBNameOf(samples_.get()) + " FOR EACH ROW EXECUTE FUNCTION refuse_marked()");
  o = Import(samples_.get(), file, links, 2);
  EXPECT_EQ(o.result, E_EXCEPT) << o.report;
  EXPECT_NE(o.report.find("marked sample refused"), std::string::npos) << o.report;
  EXPECT_EQ(LastError(samples_.get()), o.report);
  EXPECT_TRUE(Samples().empty());
  EXPECT_TRUE(KeyLockFree(DBNameOf(samples_.get()))) << "a failed import left the key lock held";
}

TEST_F(ImportPg, ValuesAreConvertedByTheirColumnTypes) {
  auto table = TableOfEveryType();
  const std::string db = DBNameOf(table.get());
  const Outcome o = Import(table.get(),
                           "name;depth;checked;drill_date;n\n"
                           "\"O'Brien \"\"x\"\"\nline two\";12,5; T ;31.12.2020 10:30;42\n"
                           "a\\b;NaN;0;not a date;99999999999\n"
                           ";;yes;2021-02-03;-7\n",
                           {"name", "depth", "checked", "drill_date", "n"}, 1, ',');
  EXPECT_EQ(o.result, S_OK) << o.report;
  const auto rows =
      Query("SELECT name, depth, checked, to_char(drill_date, 'YYYY-MM-DD HH24:MI'), n FROM " + db + " ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  using V = std::vector<std::optional<std::string>>;
  EXPECT_EQ(rows[0], (V{"O'Brien \"x\"\nline two", "12.5", "t", "2020-12-31 10:30", "42"}));
  EXPECT_EQ(rows[1], (V{"a\\b", std::nullopt, "f", "1970-01-01 00:00", std::nullopt}));
  EXPECT_EQ(rows[2], (V{"", std::nullopt, "f", "2021-02-03 00:00", "-7"}));
}

TEST_F(ImportPg, ValuesOverFifteenHundredCharactersAreRefused) {
  auto table = TableOfEveryType();
  std::string at, over;
  for (int k = 0; k < 1500; ++k) at += "ж";  // two bytes each: the limit counts characters
  over = at + "ж";
  const Outcome o = Import(table.get(), "name;n\n" + at + ";1\n" + over + ";2\n", {"name", "n"}, 3);
  EXPECT_EQ(o.result, S_OK) << o.report;
  EXPECT_EQ(o.message, "Ok, Incorrect data");
  EXPECT_EQ(o.data,
            "Всего обработано: 2\nДобавлено: 1, Пропущено: 1\n\n—Пропущено:\nСтрока 2: Превышен лимит количества "
            "символов строки\n");
  EXPECT_EQ(Scalar("SELECT string_agg(char_length(name) || ':' || n, ' ') FROM " + DBNameOf(table.get())), "1500:1");
}

// Letters that do not repeat in a pattern (the database would compress a pattern): n of
// them from first, each of bytes UTF-8 bytes.
std::string Letters(int n, char32_t first, int alphabet, uint32_t seed) {
  std::string text;
  for (int k = 0; k < n; ++k) {
    seed = seed * 1103515245u + 12345u;
    const char32_t c = first + (seed >> 16) % static_cast<uint32_t>(alphabet);
    if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
    } else {
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  return text;
}

// A name of the default order longer than an entry of its index holds (1,400 Cyrillic
// letters, 700 emoji) is a failed row of its line in every mode, named with the column and
// the bound; one at the bound is written, as are a picket's trench and number at theirs.
TEST_F(ImportPg, AnOrderValueTooLongForItsIndexIsAFailedRow) {
  auto holes = NewTable(u"Скважины", ggTableBorehole);
  const std::string cyrillic = Letters(1400, U'\u0410', 64, 1), emoji = Letters(700, U'\U0001F600', 80, 2),
                    atBound = Letters(1300, U'\u0410', 64, 3);
  ASSERT_EQ(cyrillic.size(), 2800u);
  ASSERT_EQ(emoji.size(), 2800u);
  ASSERT_EQ(atBound.size(), TTableCore::kOrderTextBytes);
  const std::string file = "borehole_name;x;y;z;col_length\nB1;1;1;1;10\n" + cyrillic + ";2;2;2;20\n" + atBound +
                           ";3;3;3;30\n" + emoji + ";4;4;4;40\n";
  // A failed row is named with the caption of its values, as every failed row is.
  const std::string bound =
      "): значение столбца «Имя скважины» длиной 2800 байт больше предела индекса порядка таблицы (2600 байт)";
  const std::string line2 = "Строка 2(«Имя скважины» " + cyrillic + bound;
  const std::string line4 = "Строка 4(«Имя скважины» " + emoji + bound;
  struct Case {
    uint8_t mode;
    HRESULT result;
    std::string data;
    std::string stored;  // the lengths of the names, by ID
  };
  const Case cases[] = {
      {1, E_SEQUENCE_OPERATIONS, "Всего обработано: 2\nДобавлено: 0\n\nИмпорт остановлен:\n\n" + line2, ""},
      {2, S_OK,
       "Всего обработано: 4\nДобавлено: 2, Заменено: 0, Не импортировано: 2\n\n—Не импортировано:\n" + line2 + "\n" +
           line4 + "\n\n\n",
       "2 2600"},
      {3, S_OK, "Всего обработано: 4\nДобавлено: 2, Пропущено: 2\n\n—Пропущено:\n" + line2 + "\n" + line4 + "\n",
       "2 2600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Exec("DELETE FROM " + DBNameOf(holes.get()));
    const Outcome o = Import(holes.get(), file, {"borehole_name", "x", "y", "z", "col_length"}, c.mode);
    EXPECT_EQ(o.result, c.result) << o.report;
    EXPECT_EQ(o.message, c.result == S_OK ? "Ok, Incorrect data" : "Incorrect data") << o.report;
    EXPECT_EQ(o.data, c.data);
    EXPECT_EQ(Scalar("SELECT coalesce(string_agg(octet_length(borehole_name)::text, ' ' ORDER BY id), '') FROM " +
                     DBNameOf(holes.get())),
              c.stored);
  }

  auto trenches = NewTable(u"Траншеи", ggTableTrench);
  ComPtr<IGeoTable> pickets;
  ASSERT_EQ(trenches->NewChildTable(Arg(u"Пикеты"), ggTableTrenchPicet, pickets.out()), S_OK);
  const std::string half = Letters(650, U'\u0410', 64, 4);
  Exec("INSERT INTO " + DBNameOf(trenches.get()) + " (trench_name, x, y, z) VALUES ('" + half + "', 0, 0, 0)");
  const Outcome both = Import(
      pickets.get(), "trench_name;picket_number;x;y;z\n" + half + ";" + Letters(650, U'\u0410', 64, 5) + ";1;1;1\n",
      {"pid=default", "trench_name", "picket_number", "x", "y", "z"}, 1);
  EXPECT_EQ(both.result, S_OK) << both.report;
  EXPECT_EQ(Scalar("SELECT octet_length(trench_name) + octet_length(picket_number) FROM " + DBNameOf(pickets.get())),
            "2600");
}

// An import that wrote at least 1,000 rows and a tenth of the table leaves it analysed (the
// planner's row count is the table's at once; autovacuum is off on it); a smaller one leaves
// the statistics to autovacuum. A replace writes only the rows whose values change, lists
// only those as replaced, counts the others as unchanged, and analyses by the rows written.
TEST_F(ImportPg, ManyRowsLeaveTheTableAnalysedAndAReplaceWritesOnlyChangedRows) {
  auto holes = NewTable(u"Скважины", ggTableBorehole);
  const std::string t = DBNameOf(holes.get());
  Exec("ALTER TABLE " + t + " SET (autovacuum_enabled = false)");
  const std::vector<std::string> columns = {"borehole_name", "x", "y", "z", "col_length"};
  const auto file = [](int first, int last, int changed, const std::string& length = "10") {
    std::string text = "borehole_name;x;y;z;col_length\n";
    for (int i = first; i <= last; ++i)
      text += "B" + std::to_string(i) + ";" + std::to_string(i) + ";1;1;" + (i == changed ? "99" : length) + "\n";
    return text;
  };
  const std::string planned = "SELECT reltuples::bigint FROM pg_class WHERE oid = CAST('public." + t + "' AS regclass)";
  const std::string analyses =
      "SELECT analyze_count FROM pg_stat_user_tables WHERE relid = CAST('public." + t + "' AS regclass)";
  ASSERT_EQ(Scalar(planned), "-1");  // never analysed
  ASSERT_EQ(Import(holes.get(), file(1, 1200, 0), columns, 1).result, S_OK);
  EXPECT_EQ(Scalar(planned), "1200");
  EXPECT_EQ(Scalar(analyses), "1");
  ASSERT_EQ(Import(holes.get(), file(1201, 1300, 0), columns, 1).result, S_OK);
  EXPECT_EQ(Scalar(planned), "1200");  // 100 rows: autovacuum's to count

  const std::string versions = "SELECT string_agg(xmin::text, ' ' ORDER BY id) FROM " + t;
  const std::string before = Scalar(versions);
  const Outcome same = Import(holes.get(), file(1, 1300, 0), columns, 2);
  ASSERT_EQ(same.result, S_OK) << same.report;
  EXPECT_EQ(same.message, "Duplicate data");
  EXPECT_EQ(same.data,
            "Всего обработано: 1300\nДобавлено: 0, Заменено: 0, Не импортировано: 0\n\n\n\n"
            "Не изменено (значения совпали с хранимыми): 1300\n");
  EXPECT_EQ(Scalar(versions), before);  // every value stands: no row written
  EXPECT_EQ(Scalar(analyses), "1");  // nor analysed
  const auto written = [&] {
    std::map<std::string, std::string> byName;
    for (const auto& row : Query("SELECT borehole_name, xmin::text FROM " + t)) byName[*row[0]] = *row[1];
    return byName;
  };
  const std::map<std::string, std::string> stood = written();
  const Outcome one = Import(holes.get(), file(1, 1300, 7), columns, 2);
  ASSERT_EQ(one.result, S_OK) << one.report;
  std::string changed;
  for (const auto& [name, version] : written())
    if (stood.at(name) != version) changed += name + " ";
  EXPECT_EQ(changed, "B7 ");
  EXPECT_EQ(Scalar("SELECT col_length FROM " + t + " WHERE borehole_name = 'B7'"), "99");
  EXPECT_EQ(one.data,
            "Всего обработано: 1300\nДобавлено: 0, Заменено: 1, Не импортировано: 0\n\n—Заменено:\nDuplicate data\n"
            "Строка 7 ('Имя скважины'='B7'): дублирующиеся данные в столбцах 'Имя скважины'\n\n\n\n"
            "Не изменено (значения совпали с хранимыми): 1299\n");
  EXPECT_EQ(Scalar(analyses), "1");

  const Outcome all = Import(holes.get(), file(1, 1300, 0, "12"), columns, 2);
  ASSERT_EQ(all.result, S_OK) << all.report;
  EXPECT_NE(all.data.find("Добавлено: 0, Заменено: 1300, Не импортировано: 0\n"), std::string::npos);
  EXPECT_EQ(all.data.find("Не изменено"), std::string::npos);
  EXPECT_EQ(Scalar(analyses), "2");
}

TEST_F(ImportPg, ARowLargerThanAPendingBlockIsKeptWhole) {
  // 180 cells of 1500 four-byte characters: a row over a megabyte, then a short one.
  auto table = NewTable(u"Wide");
  std::string head, wide, narrow, cell;
  std::vector<std::string> links;
  for (int k = 0; k < 1500; ++k) cell += "\xF0\x9F\x98\x80";
  for (int c = 0; c < 180; ++c) {
    const std::string name = "c" + std::to_string(c);
    NewColumn(table.get(), Utf16(name), gtdString);
    links.push_back(name);
    head += (c ? ";" : "") + name;
    wide += (c ? ";" : "") + cell;
    narrow += (c ? ";" : "") + std::to_string(c);
  }
  const Outcome o = Import(table.get(), head + "\n" + wide + "\n" + narrow + "\n", links, 1);
  EXPECT_EQ(o.result, S_OK) << o.report;
  EXPECT_EQ(Scalar("SELECT string_agg(octet_length(c0) || '/' || c179, ' ' ORDER BY id) FROM " + DBNameOf(table.get())),
            "6000/" + cell + " 1/179");
}

TEST_F(ImportPg, ColumnsLeftToTheirDefaultTakeTheColumnsDefaultAndKeepStoredValuesOnReplace) {
  Boreholes();
  NewColumn(samples_.get(), u"au", gtdDouble);
  NewColumn(samples_.get(), u"n", gtdInteger);
  NewColumn(samples_.get(), u"note", gtdString);
  Exec("UPDATE geocolumns SET gc_default = '7.5' WHERE gc_column = 'au'");
  std::vector<std::string> links = kSampleLinks;
  for (const char* c : {"au", "n", "note"}) links.push_back(c);
  const auto defaults = [](ICSVImport* i) {
    for (const char16_t* c : {u"au", u"n", u"note"}) i->SetColumnDefaultValue(Arg(c));
  };
  const std::string head = "borehole_name;sample_number;col_from;col_before;au;n;note\n";
  const auto stored = [&] {
    return Scalar(
        "SELECT string_agg(sample_number || ':' || coalesce(au::text, '-') || ':' || coalesce(n::text, '-') "
        "|| ':' || coalesce(note, '-'), ' ' ORDER BY id) FROM " +
        DBNameOf(samples_.get()));
  };
  Outcome o = Import(samples_.get(), head + "BH-1;S1;0;1;;;\nBH-1;S2;1;2;NULL;NULL;NULL\nBH-1;S3;2;3;2.5;4;x\n", links,
                     1, '.', defaults);
  EXPECT_EQ(o.result, S_OK) << o.report;
  // Empty and "NULL" cells take the column's default; without one a string column takes
  // the empty text and the others NULL.
  EXPECT_EQ(stored(), "S1:7.5:-: S2:7.5:-: S3:2.5:4:x");

  // A replacement leaves the stored value of a column the row leaves to its default.
  Exec("UPDATE " + DBNameOf(samples_.get()) + " SET au = 1, n = 2, note = 'keep' WHERE sample_number = 'S1'");
  o = Import(samples_.get(), head + "BH-1;S9;0;1;;;\nBH-1;S8;1;2;3;;z\n", links, 2, '.', defaults);
  EXPECT_EQ(o.result, S_OK) << o.report;
  EXPECT_EQ(stored(), "S9:1:2:keep S8:3:-:z S3:2.5:4:x");
}

TEST_F(ImportPg, AQuoteLeftOpenIsOneFailedRowAfterTheStagedOnes) {
  struct Case {
    uint8_t mode;
    HRESULT result;
    std::string data;
    size_t rows;
  };
  const std::string line = "Строка 2: незакрытая кавычка (строка файла 3)";
  const std::vector<Case> cases = {
      {1, E_SEQUENCE_OPERATIONS, "Всего обработано: 2\nДобавлено: 0\n\nИмпорт остановлен:\n\n" + line, 0},
      {2, S_OK,
       "Всего обработано: 2\nДобавлено: 1, Заменено: 0, Не импортировано: 1\n\n—Не импортировано:\n" + line + "\n\n\n",
       1},
      {3, S_OK, "Всего обработано: 2\nДобавлено: 1, Пропущено: 1\n\n—Пропущено:\n" + line + "\n", 1},
  };
  auto table = TableOfEveryType();
  for (const Case& c : cases) {
    Exec("DELETE FROM " + DBNameOf(table.get()));
    const Outcome o = Import(table.get(), "name;n\nfirst;1\n\"open;2\nrest;3\n", {"name", "n"}, c.mode);
    EXPECT_EQ(o.result, c.result) << int(c.mode) << o.report;
    EXPECT_EQ(o.data, c.data) << int(c.mode);
    EXPECT_EQ(Scalar("SELECT count(*) FROM " + DBNameOf(table.get())), std::to_string(c.rows)) << int(c.mode);
  }
}

TEST_F(ImportPg, RefusalsBeforeAnyRow) {
  auto table = TableOfEveryType();
  // A linked column without a staged field that is not left to its default.
  Outcome o = Import(table.get(), "name\nx\n", {"name", "depth"}, 1);
  EXPECT_EQ(o.result, S_FALSE) << o.report;
  EXPECT_EQ(o.message, "Incorrect data");
  EXPECT_EQ(o.data, "Невозможно загрузить данные для столбца depth");
  // A file that stages no row, and one that cannot be read.
  o = Import(table.get(), "name\n\n", {"name"}, 1);
  EXPECT_EQ(o.result, E_EMPTY_LIST);
  EXPECT_EQ(o.report, "");
  ComPtr<ICSVImport> i;
  ASSERT_EQ(CreateCSVImport(i.out()), S_OK);
  i->CSVFile(Arg(Utf16(dir_ + "/missing.csv")));
  i->SetColumnsName(Arg(u"name"), Arg(u"name"));
  LbStr report = nullptr;
  EXPECT_EQ(table->Import(i.get(), &report), S_FALSE);
  EXPECT_EQ(lode::BStr::Adopt(report).utf8(),
            "{\"message\": \"Incorrect data\", \"data\": \"Ошибка при чтении CSV-файла\"}");
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + DBNameOf(table.get())), "0");
}

TEST_F(ImportPg, ListAndBookValuesAndAFailureKeepsNoNewBookRow) {
  auto book = NewTable(u"Minerals", ggTableBook);
  const std::string bookTable = DBNameOf(book.get());
  Exec("INSERT INTO " + bookTable + " (name, code) VALUES ('Кварц', 'Q')");
  auto table = NewTable(u"Rocks");
  NewColumn(table.get(), u"name", gtdString);
  ComPtr<IGeoColumnEditor> lith;
  ASSERT_EQ(table->NewColumn(Arg(u"Lith"), Arg(u"lith"), gtdInteger, ggColListValue, lith.out()), S_OK);
  for (auto [num, name] : {std::pair{1, u"Песок"}, std::pair{2, u"Глина"}}) {
    ComPtr<IGeoColumnItem> item;
    ASSERT_EQ(lith->ItemNew(num, item.out()), S_OK);
    item->SetName(Arg(name));
  }
  LbStr msg = nullptr;
  ASSERT_EQ(lith->WriteDB(&msg), S_OK) << LastError(lith.get());
  lode::BStr::Adopt(msg);
  ASSERT_NO_FATAL_FAILURE(NewBookColumn(table.get(), u"mineral", book.get()));
  const auto codes = [](ICSVImport* i) {
    i->SetColumnIsCode(Arg(u"lith"), true);
    i->SetColumnIsCode(Arg(u"mineral"), false);
  };
  const std::string db = DBNameOf(table.get());
  Outcome o = Import(table.get(), "name;lith;mineral\nA;2;Кварц\nB;1;Пирит\nC;9;Пирит\nD;Глина;\n",
                     {"name", "lith", "mineral"}, 1, '.', codes);
  EXPECT_EQ(o.result, S_OK) << o.report;
  const std::string pyrite = Scalar("SELECT id FROM " + bookTable + " WHERE name = 'Пирит'");
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + bookTable), "2");
  EXPECT_EQ(Scalar("SELECT string_agg(name || ':' || coalesce(lith::text, '-') || ':' || coalesce(mineral::text, '-'), "
                   "' ' ORDER BY id) FROM " +
                   db),
            "A:2:1 B:1:" + pyrite + " C:-:" + pyrite + " D:-:-");

  // The write fails after a new book value was added for it: the book row goes too.
  Exec(
      "CREATE FUNCTION refuse_bad() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF NEW.name = 'BAD' "
      "THEN RAISE EXCEPTION 'bad row'; END IF; RETURN NEW; END$$;"
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON " +
      db + " FOR EACH ROW EXECUTE FUNCTION refuse_bad()");
  o = Import(table.get(), "name;lith;mineral\nE;1;Слюда\nBAD;1;Кварц\n", {"name", "lith", "mineral"}, 3, '.', codes);
  EXPECT_EQ(o.result, E_EXCEPT) << o.report;
  EXPECT_EQ(Scalar("SELECT string_agg(name, ' ' ORDER BY id) FROM " + bookTable), "Кварц Пирит");
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + db), "4");
}

// A name the book lacks makes its row with the write, its code the name: a later row's code
// column of the same book that gives that code names the new row, as a row made at once would
// be found.
TEST_F(ImportPg, ACodeOfANewBookNameNamesItsRow) {
  auto book = NewTable(u"Minerals", ggTableBook);
  const std::string bookTable = DBNameOf(book.get());
  Exec("INSERT INTO " + bookTable + " (name, code) VALUES ('Кварц', 'Q')");
  auto table = NewTable(u"Rocks");
  NewColumn(table.get(), u"name", gtdString);
  for (const char16_t* column : {u"mineral", u"mineral_code"})
    ASSERT_NO_FATAL_FAILURE(NewBookColumn(table.get(), column, book.get()));
  const auto codes = [](ICSVImport* i) {
    i->SetColumnIsCode(Arg(u"mineral"), false);
    i->SetColumnIsCode(Arg(u"mineral_code"), true);
  };
  const Outcome o = Import(table.get(), "name;mineral;mineral_code\nA;Пирит;Q\nB;Кварц;Пирит\nC;Кварц;Слюда\n",
                           {"name", "mineral", "mineral_code"}, 1, '.', codes);
  EXPECT_EQ(o.result, S_OK) << o.report;
  EXPECT_EQ(Scalar("SELECT string_agg(name || ':' || coalesce((SELECT name FROM " + bookTable +
                   " b WHERE b.id = t.mineral), '-') || ':' || coalesce((SELECT name FROM " + bookTable +
                   " b WHERE b.id = t.mineral_code), '-'), ' ' ORDER BY id) FROM " + DBNameOf(table.get()) + " t"),
            "A:Пирит:Кварц B:Кварц:Пирит C:Кварц:-");
  EXPECT_EQ(Scalar("SELECT string_agg(name || '/' || code, ' ' ORDER BY id) FROM " + bookTable), "Кварц/Q Пирит/Пирит");
}

TEST_F(ImportPg, AnOutdatedTableWritesNothing) {
  Boreholes();
  // One "Unique" of the sample table's system columns cleared.
  Exec(
      "UPDATE geoparams SET gpr_json = (gpr_json::jsonb || '{\"Unique\": false}')::text WHERE gpr_id = "
      "(SELECT gc_id FROM geocolumns WHERE gc_column = 'col_before' AND gc_tableid = (SELECT gt_id FROM geotables "
      "WHERE gt_type = 22))");
  ComPtr<IGeoTable> reopened;
  std::string error;
  GUID id = lode::kNullGuid;
  samples_->GetID(&id);
  ASSERT_EQ(OpenTableByID(pg_.get(), id, Project(), reopened.out(), error), S_OK) << error;
  Outcome o = Import(reopened.get(), "borehole_name;sample_number;col_from;col_before\nBH-1;S1;0;1\n", kSampleLinks, 2);
  EXPECT_EQ(o.result, S_OK) << o.report;
  EXPECT_EQ(o.message, "Outdated table");
  EXPECT_EQ(
      o.data,
      "Таблица имеет неверный/устаревший формат, импорт запрещен!\nВсего обработано: 0\nДобавлено: 0, Заменено: 0, "
      "Не импортировано: 0\n\n\n\n");
  EXPECT_TRUE(Samples().empty());
  reopened.reset();
}

TEST_F(ImportPg, RowsRepeatingTheUniqueValuesOfAnotherRowAreDuplicates) {
  struct Case {
    uint8_t mode;
    HRESULT result;
    std::string message, data;
    std::vector<std::string> samples;  // after the import, by ID
  };
  // Row 2 repeats the stored row's unique values, row 3 those of row 1; row 4 has the key
  // the stored row takes when row 2 replaces it.
  const std::string file =
      "borehole_name;sample_number;col_from;col_before\n"
      "BH-2;S5;0;1\n"
      "BH-1;S1;0;2\n"
      "BH-2;S5;0;3\n"
      "BH-1;S7;0;2\n";
  const std::string line2 = "Строка 2(«Номер пробы» S1): дублирование данных столбца «Имя скважины, Номер пробы, От»";
  const std::string line3 = "Строка 3(«Номер пробы» S5): дублирование данных столбца «Имя скважины, Номер пробы, От»";
  const std::string dup4 =
      "Строка 4 ('Имя скважины'='BH-1', 'От'='0', 'До'='2'): дублирующиеся данные в столбцах "
      "'Имя скважины','От','До'";
  const std::vector<Case> cases = {
      {1,
       E_SEQUENCE_OPERATIONS,
       "Duplicate data",
       "Всего обработано: 2\nДобавлено: 0\n\nИмпорт остановлен:\nИмя скважины BH-1:\n" + line2,
       {"BH-1 S1 0 1"}},
      {2,
       S_OK,
       "Duplicate data",
       "Всего обработано: 4\nДобавлено: 1, Заменено: 3, Не импортировано: 0\n\n—Заменено:\nИмя скважины BH-1:\n" +
           line2 + "\nИмя скважины BH-2:\n" + line3 + "\nDuplicate data\n" + dup4 + "\n\n\n\n",
       {"BH-1 S7 0 2", "BH-2 S5 0 3"}},
      {3,
       S_OK,
       "Ok, Duplicate data",
       "Всего обработано: 4\nДобавлено: 2, Пропущено: 2\n\n—Пропущено:\nИмя скважины BH-1:\n" + line2 +
           "\nИмя скважины BH-2:\n" + line3 + "\n",
       {"BH-1 S1 0 1", "BH-2 S5 0 1", "BH-1 S7 0 2"}},
  };
  Boreholes();
  // The sample number is unique in place of the end of the interval, which stays a key:
  // the format check still counts four.
  for (auto [column, unique] : {std::pair{"col_before", "false"}, std::pair{"sample_number", "true"}})
    Exec(std::string("UPDATE geoparams SET gpr_json = (gpr_json::jsonb || '{\"Unique\": ") + unique +
         "}')::text WHERE gpr_id = (SELECT gc_id FROM geocolumns WHERE gc_column = '" + column +
         "' AND gc_tableid = (SELECT gt_id FROM geotables WHERE gt_type = 22))");
  ComPtr<IGeoTable> reopened;
  std::string error;
  GUID id = lode::kNullGuid;
  samples_->GetID(&id);
  ASSERT_EQ(OpenTableByID(pg_.get(), id, Project(), reopened.out(), error), S_OK) << error;
  for (const Case& c : cases) {
    Exec("DELETE FROM " + DBNameOf(samples_.get()));
    Exec("INSERT INTO " + DBNameOf(samples_.get()) + " (pid, borehole_name, sample_number, col_from, col_before) " +
         "VALUES (" + bh1_ + ", 'BH-1', 'S1', 0, 1)");
    const std::string storedID = Scalar("SELECT max(id) FROM " + DBNameOf(samples_.get()));
    const Outcome o = Import(reopened.get(), file, kSampleLinks, c.mode);
    EXPECT_EQ(o.result, c.result) << int(c.mode) << " " << o.report;
    EXPECT_EQ(o.message, c.message) << int(c.mode);
    EXPECT_EQ(o.data, c.data) << int(c.mode);
    std::vector<std::string> samples;
    for (const std::string& s : Samples()) samples.push_back(s.substr(s.find(' ') + 1));
    EXPECT_EQ(samples, c.samples) << int(c.mode);
    EXPECT_EQ(Scalar("SELECT min(id) FROM " + DBNameOf(samples_.get())), storedID) << int(c.mode);
  }

  // A row naming no borehole replaces nothing: it is listed as not imported.
  const std::vector<std::string> before = Samples();
  const Outcome o = Import(reopened.get(), "pid;borehole_name;sample_number;col_from;col_before\n999999;BH-1;S1;0;5\n",
                           {"pid", "borehole_name", "sample_number", "col_from", "col_before"}, 2);
  EXPECT_EQ(o.result, S_OK) << o.report;
  EXPECT_EQ(o.message, "Ok, Duplicate data, Incorrect data");
  EXPECT_EQ(o.data,
            "Всего обработано: 1\nДобавлено: 0, Заменено: 0, Не импортировано: 1\n\n—Не импортировано:\nИмя "
            "скважины BH-1:\n"
            "Строка 1(«Номер пробы» S1): дублирование данных столбца «Имя скважины, Номер пробы, От»\n\n\n");
  EXPECT_EQ(Samples(), before);
  reopened.reset();
}

TEST_F(ImportPg, QuotesAndBackslashesKeepTheReportJsonAndOddPidsAreRefused) {
  Boreholes();
  const Outcome o = Import(samples_.get(),
                           "pid;borehole_name;sample_number;col_from;col_before\n" + bh1_ +
                               ";;S\"1\\;0;1\n"  // required name empty, a quote and a backslash in the caption
                               "999999;BH-1;S2;1;2\n"  // a PID naming no borehole
                               ";BH-1;S3;2;3\n",
                           {"pid", "borehole_name", "sample_number", "col_from", "col_before"}, 3);
  EXPECT_EQ(o.result, S_OK) << o.report;
  EXPECT_EQ(o.message, "Ok, Incorrect data");
  EXPECT_EQ(o.data,
            "Всего обработано: 3\nДобавлено: 1, Пропущено: 2\n\n—Пропущено:\nИмя скважины BH-1:\nСтрока 1(«Номер "
            "пробы» S\"1\\): некорректное значение столбца  «Имя скважины»\nСтрока 2(«Номер пробы» S2): Критическая "
            "ошибка\n");
  EXPECT_EQ(Samples(), (std::vector<std::string>{bh1_ + " BH-1 S3 2 3"}));

  // The IDs go on above rows deleted at the end.
  const int top = std::stoi(Scalar("SELECT max(id) FROM " + DBNameOf(samples_.get())));
  Exec("DELETE FROM " + DBNameOf(samples_.get()));
  ASSERT_EQ(Import(samples_.get(), "borehole_name;col_from;col_before\nBH-2;5;6\n",
                   {"pid=default", "borehole_name", "col_from", "col_before"}, 1)
                .result,
            S_OK);
  EXPECT_GT(std::stoi(Scalar("SELECT max(id) FROM " + DBNameOf(samples_.get()))), top);
}

// A bad record is one failed row with its line, whatever the mode; the sound rows go in.
TEST_F(ImportPg, BadRecordsAreFailedRowsWithTheirLine) {
  using namespace std::string_literals;
  struct Case {
    uint8_t mode;
    HRESULT result;
    std::string message, data, stored;
  };
  const std::string nul = "Строка 2: недопустимый символ NUL в значении столбца «name»";
  const std::string wide = "Строка 3: в записи больше ячеек, чем в заголовке (строка файла 4)";
  const std::vector<Case> cases = {
      {1, E_SEQUENCE_OPERATIONS, "Incorrect data", "Всего обработано: 2\nДобавлено: 0\n\nИмпорт остановлен:\n\n" + nul,
       ""},
      {2, S_OK, "Ok, Incorrect data",
       "Всего обработано: 4\nДобавлено: 2, Заменено: 0, Не импортировано: 2\n\n—Не импортировано:\n" + nul + "\n" +
           wide + "\n\n\n",
       "good:1 last:4"},
      {3, S_OK, "Ok, Incorrect data",
       "Всего обработано: 4\nДобавлено: 2, Пропущено: 2\n\n—Пропущено:\n" + nul + "\n" + wide + "\n", "good:1 last:4"},
  };
  auto table = TableOfEveryType();
  const std::string db = DBNameOf(table.get());
  const std::string file = "name;n\ngood;1\nbad\0cell;2\nwide;3;extra\nlast;4\n"s;
  for (const Case& c : cases) {
    Exec("DELETE FROM " + db);
    const Outcome o = Import(table.get(), file, {"name", "n"}, c.mode);
    EXPECT_EQ(o.result, c.result) << int(c.mode) << " " << o.report;
    EXPECT_EQ(o.message, c.message) << int(c.mode);
    EXPECT_EQ(o.data, c.data) << int(c.mode);
    EXPECT_EQ(Scalar("SELECT coalesce(string_agg(name || ':' || n, ' ' ORDER BY id), '') FROM " + db), c.stored)
        << int(c.mode);
  }
}

// A header or file that cannot be read as rows is refused naming the line; a header
// name in another letter case is found.
TEST_F(ImportPg, BadHeadersAndFilesAreRefusedNamingTheLine) {
  auto table = TableOfEveryType();
  const std::string db = DBNameOf(table.get());
  const struct {
    std::string what, file, data;
  } refused[] = {
      {"a linked name twice", "\nname;n;name\nx;1;y\n",
       "Строка файла 2: столбец «name» встречается в заголовке больше одного раза"},
      {"a linked name twice in other letter cases", "NAME;n;Name\nx;1;y\n",
       "Строка файла 1: столбец «name» встречается в заголовке больше одного раза"},
      {"three bytes", "n\n1", "Строка файла 1: файл короче четырёх байт, в нём нет заголовка и строк данных"},
      {"blank lines only", "\n \n\n\n", "В файле нет строки заголовка"},
  };
  for (const auto& c : refused) {
    const Outcome o = Import(table.get(), c.file, {"name", "n"}, 3);
    EXPECT_EQ(o.result, S_FALSE) << c.what << " " << o.report;
    EXPECT_EQ(o.message, "Incorrect data") << c.what;
    EXPECT_EQ(o.data, c.data) << c.what;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + db), "0");

  // The exact name wins over one in another letter case; a single one in another case is
  // the column's.
  const Outcome o = Import(table.get(), "Name;name;N\nx;y;1\n", {"name", "n"}, 1);
  EXPECT_EQ(o.result, S_OK) << o.report;
  EXPECT_EQ(Scalar("SELECT string_agg(name || ':' || n, ' ') FROM " + db), "y:1");
}

// Assay values that are no numbers are stored as NULL and listed under their row and
// column; past a bound the rest are counted.
TEST_F(ImportPg, NumbersThatDoNotConvertAreStoredAsNullAndListed) {
  auto table = NewTable(u"Assays");
  NewColumn(table.get(), u"sample", gtdString);
  NewColumn(table.get(), u"au", gtdDouble);
  NewColumn(table.get(), u"cu", gtdDouble);
  NewColumn(table.get(), u"n", gtdInteger);
  const std::string db = DBNameOf(table.get());
  const std::vector<std::string> links = {"sample", "au", "cu", "n"};
  Outcome o = Import(table.get(),
                     "sample;au;cu;n\n"
                     "A1;1.25;0.5;3\n"
                     "A2;12,5;<0.005;99999999999\n"
                     "A3;1e400;BDL;-\n"
                     "A4;nan;;NULL\n"
                     "A5;-;0.01;7\n",
                     links, 1);
  EXPECT_EQ(o.result, S_OK) << o.report;
  EXPECT_EQ(o.message, "Ok, Incorrect data");
  EXPECT_EQ(o.data,
            "Всего обработано: 5\nДобавлено: 5\n\n—Не числа, записано NULL:\n"
            "Строка 2, столбец «au»: «12,5»\nСтрока 2, столбец «cu»: «<0.005»\nСтрока 2, столбец «n»: «99999999999»\n"
            "Строка 3, столбец «au»: «1e400»\nСтрока 3, столбец «cu»: «BDL»\nСтрока 3, столбец «n»: «-»\n"
            "Строка 4, столбец «au»: «nan»\nСтрока 5, столбец «au»: «-»\n");
  EXPECT_EQ(Scalar("SELECT string_agg(sample || ':' || coalesce(au::text, '-') || ':' || coalesce(cu::text, '-') || "
                   "':' || coalesce(n::text, '-'), ' ' ORDER BY id) FROM " +
                   db),
            "A1:1.25:0.5:3 A2:-:-:- A3:-:-:- A4:-:-:- A5:-:0.01:7");

  // 130 cells below detection: 100 lines, then the count of the rest; a skipped row lists
  // nothing.
  Exec("DELETE FROM " + db);
  std::string file = "sample;au;n\n";
  for (int k = 1; k <= 130; ++k) file += "B" + std::to_string(k) + ";BDL;" + std::to_string(k) + "\n";
  file += "B131;BDL;x" + std::string(1600, 'x') + "\n";
  o = Import(table.get(), file, {"sample", "au", "n"}, 3);
  EXPECT_EQ(o.result, S_OK) << o.report;
  EXPECT_EQ(o.message, "Ok, Incorrect data");
  EXPECT_NE(o.data.find("Строка 100, столбец «au»: «BDL»\nи ещё таких значений: 30\n"), std::string::npos) << o.data;
  EXPECT_EQ(o.data.find("Строка 101,"), std::string::npos) << o.data;
  EXPECT_EQ(o.data.find("Строка 131,"), std::string::npos) << o.data;
  EXPECT_EQ(Scalar("SELECT count(*) || '/' || count(au) FROM " + db), "130/0");
}

// A child table's rows: without a PID link they are stored without parent and the report
// counts them; a PID that is no number is resolved by the owner's name when it is staged,
// else fails its row; an empty PID without the owner's name ends the import.
TEST_F(ImportPg, ChildRowsWithoutParentAreReportedOrRefused) {
  Boreholes();
  const std::string db = DBNameOf(samples_.get());
  Outcome o = Import(samples_.get(), "borehole_name;sample_number;col_from;col_before\nBH-1;S1;0;1\nBH-2;S2;1;2\n",
                     {"borehole_name", "sample_number", "col_from", "col_before"}, 1);
  EXPECT_EQ(o.result, S_OK) << o.report;
  EXPECT_EQ(o.message, "Ok, Incorrect data");
  EXPECT_EQ(o.data,
            "Всего обработано: 2\nДобавлено: 2\n\nСтрок без родительской записи (PID не задан): 2. Свяжите их с "
            "владельцем исправлением внешнего ключа: PUT \"/file/import\"\n");
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + db + " WHERE pid IS NULL"), "2");
  Exec("DELETE FROM " + db);

  // The PID column holds names and the owner's name is not staged: a name is no PID.
  o = Import(samples_.get(), "pid;sample_number;col_from;col_before\nBH-1;S1;0;1\n" + bh2_ + ";S2;1;2\n",
             {"pid", "sample_number", "col_from", "col_before"}, 3);
  EXPECT_EQ(o.result, S_OK) << o.report;
  EXPECT_EQ(o.message, "Ok, Incorrect data");
  EXPECT_EQ(o.data,
            "Всего обработано: 2\nДобавлено: 1, Пропущено: 1\n\n—Пропущено:\n \nСтрока 1(«Номер пробы» S1): "
            "некорректное значение столбца  «PID»\nОбязательные столбцы не связаны со столбцами источника, записано "
            "NULL: «Имя скважины» (строк: 1)\n");
  EXPECT_EQ(Scalar("SELECT string_agg(pid || ':' || sample_number, ' ') FROM " + db), bh2_ + ":S2");
  Exec("DELETE FROM " + db);

  // An empty PID cannot be resolved without the owner's name: nothing is written.
  for (uint8_t mode : {1, 2, 3}) {
    o = Import(samples_.get(), "pid;sample_number;col_from;col_before\n" + bh1_ + ";S1;0;1\n;S2;1;2\n",
               {"pid", "sample_number", "col_from", "col_before"}, mode);
    EXPECT_EQ(o.result, S_FALSE) << int(mode) << " " << o.report;
    EXPECT_EQ(o.message, "Incorrect data") << int(mode);
    EXPECT_EQ(o.data, "Невозможно загрузить данные для столбца borehole_name") << int(mode);
    EXPECT_EQ(Scalar("SELECT count(*) FROM " + db), "0") << int(mode);
  }

  // The stop line of a row whose borehole does not exist names the row's sample.
  o = Import(samples_.get(), "borehole_name;sample_number;col_from;col_before\nBH-1;S1;0;1\nBH-9;S4;1;2\n",
             kSampleLinks, 1);
  EXPECT_EQ(o.result, E_SEQUENCE_OPERATIONS) << o.report;
  EXPECT_EQ(
      o.data,
      "Всего обработано: 2\nДобавлено: 0\n\nИмпорт остановлен:\n \nСтрока 2(«Номер пробы» S4): Отсутствует ID для "
      "скважины BH-9");
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + db), "0");
}

// Required columns the import leaves out are named in the report with the rows stored
// without them.
TEST_F(ImportPg, RequiredColumnsLeftUnlinkedAreReported) {
  Boreholes();
  const Outcome o =
      Import(boreholes_.get(), "borehole_name;x;y;z\nBH-3;1;2;3\nBH-4;4;5;6\n", {"borehole_name", "x", "y", "z"}, 3);
  EXPECT_EQ(o.result, S_OK) << o.report;
  EXPECT_EQ(o.message, "Ok, Incorrect data");
  EXPECT_EQ(
      o.data,
      "Всего обработано: 2\nДобавлено: 2, Пропущено: 0\n\nОбязательные столбцы не связаны со столбцами источника, "
      "записано NULL: «Длина» (строк: 2)\n");
  // With every required column linked the report is as it was.
  const Outcome whole = Import(boreholes_.get(), "borehole_name;x;y;z;col_length\nBH-5;1;2;3;40\n",
                               {"borehole_name", "x", "y", "z", "col_length"}, 3);
  EXPECT_EQ(whole.message, "Ok");
  EXPECT_EQ(whole.data, "Всего обработано: 1\nДобавлено: 1, Пропущено: 0\n\n");
}

}  // namespace
}  // namespace lode::engine
