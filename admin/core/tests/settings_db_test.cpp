// The settings database "Settings.db" in a private profile.
#include "vkadmin/settings_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <locale>

#include "lode/db/sqlite_connection.h"
#include "profile.h"
#include "vkadmin/data_folder.h"
#include "vkadmin/journal_model.h"
#include "vkadmin/wardlock_library.h"

namespace {

namespace fs = std::filesystem;
using vkadmin::test::ProfileTest;

// The profile's variables are in place before the settings path is computed, so the settings
// database lives inside the test's temporary folder.
class SettingsDbTest : public ProfileTest {
 protected:
  void SetUp() override {
    // Must come first: GetSettingsDBPath depends on the environment that ProfileTest::SetUp sets.
    ProfileTest::SetUp();
    path_ = vkadmin::GetSettingsDBPath();
    ASSERT_FALSE(path_.empty());
  }

  // The program's start: the caches made afresh, the list loaded.
  vkadmin::TsqliteMForm Started() {
    // Every line the settings object logs is collected into log_ for exact checks.
    vkadmin::TsqliteMForm settings(path_, [this](const std::string& line) { log_.push_back(line); });
    settings.TruncateCacheTable();
    settings.CheckCacheTable();
    return settings;
  }

  // Opens its own connection on every call, so it sees only what other connections have committed.
  // NULL fields become "<null>" and every value is read as a string.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    auto connection = std::make_shared<lode::db::SqliteConnection>(path_);
    lode::db::Query q(connection);
    q.SetSQL(sql);
    q.Open();
    std::vector<std::vector<std::string>> rows;
    for (lode::db::Dataset& d = q.Data(); !d.Eof(); d.Next()) {
      rows.emplace_back();
      for (int f = 0; f < d.FieldCount(); ++f)
        rows.back().push_back(d.Fields(f).IsNull() ? "<null>" : d.Fields(f).AsString());
    }
    return rows;
  }
  void Exec(const std::string& sql) {
    auto connection = std::make_shared<lode::db::SqliteConnection>(path_);
    lode::db::Query q(connection);
    q.SetSQL(sql);
    q.Execute();
    // The explicit commit lets the settings object, or another connection, see the change as
    // someone else's commit.
    connection->Commit();
  }

  static vkadmin::TConnectParams Entry(const std::string& server, const std::string& db, const std::string& user,
                                       const std::string& password) {
    vkadmin::TConnectParams e;
    e.Clear();
    e.serverName = server;
    e.serverPort = 1;  // nothing listens: the trial connection fails at once
    e.dbname = db;
    e.username = user;
    e.password = password;
    return e;
  }

  std::string path_;
  std::vector<std::string> log_;
};

TEST_F(SettingsDbTest, AFreshProfileGetsEveryObjectAndAnEmptyList) {
  vkadmin::TsqliteMForm settings = Started();
  EXPECT_EQ(Rows("SELECT count(*) FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite%'"),
            (std::vector<std::vector<std::string>>{{"12"}}));
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(Mode(fs::path(path_).parent_path()), 0700u);
  // The list starts with two entries, so an empty result shows that LoadDBList empties the list
  // and does not merely skip filling it.
  vkadmin::TConnectArray list(2);
  settings.LoadDBList(list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(log_, std::vector<std::string>{"Нет записей баз данных."});
  EXPECT_EQ(settings.GetProtocolsCacheCount(), 0);

  // A file gone meanwhile: reads say so and make it again with the entry table.
  fs::remove(path_);
  log_.clear();
  EXPECT_EQ(settings.SQLitetoDataSet("SELECT * FROM DBList"), nullptr);
  // The missing file makes the read return nullptr and log the message with the path appended
  // directly, without a space. The next statement shows the file is made again, holding only the
  // entry table and the user caches.
  EXPECT_EQ(log_, std::vector<std::string>{"Отсутствует файл SQLite базы данных." + path_});
  EXPECT_EQ(
      Rows("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite%' ORDER BY name"),
      (std::vector<std::vector<std::string>>{{"CacheActiveUsers"}, {"CacheUsers"}, {"DBList"}, {"v_ActiveUsers"}}));
  EXPECT_EQ(Mode(path_), 0600u);

  // A failing statement is logged with its text and reported, never thrown.
  log_.clear();
  // The statement fails without throwing: one line with the exception text naming the table, then
  // one with the SQL.
  EXPECT_FALSE(settings.SQLiteExecSQL("DELETE FROM NoSuchTable"));
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0].rfind("[Except][SQLiteExecSQL] ", 0), 0u);
  EXPECT_NE(log_[0].find("NoSuchTable"), std::string::npos);
  EXPECT_EQ(log_[1], "[Except][SQL] DELETE FROM NoSuchTable");
}

TEST_F(SettingsDbTest, AnOldEntryTableGetsItsVersionColumnOnceItHoldsRows) {
  Exec(
      "CREATE TABLE DBList (id INTEGER PRIMARY KEY AUTOINCREMENT, IP TEXT, Port TEXT, DBName TEXT, User TEXT, "
      "Password TEXT)");
  vkadmin::TsqliteMForm settings = Started();
  vkadmin::TConnectArray list;
  settings.LoadDBList(list);  // no rows: left as it is
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(Rows("SELECT count(*) FROM pragma_table_info('DBList') WHERE name = 'db_ver'"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  Exec(
      "INSERT INTO DBList (IP, Port, DBName, User, Password) VALUES ('srv-b', '5433', 'zeta', 'u1', 'v1:x'), "
      "('srv-a', '5432', 'beta', 'u2', ''), ('srv-b', '5432', 'alpha', 'u3', 'v1:y')");
  // Entries come back sorted by server and then database name, not by id: srv-a/beta before
  // srv-b/alpha and srv-b/zeta.
  settings.LoadDBList(list);
  ASSERT_EQ(list.size(), 3u);
  const std::vector<std::string> order{list[0].serverName + "/" + list[0].dbname,
                                       list[1].serverName + "/" + list[1].dbname,
                                       list[2].serverName + "/" + list[2].dbname};
  EXPECT_EQ(order, (std::vector<std::string>{"srv-a/beta", "srv-b/alpha", "srv-b/zeta"}));
  // The text port "5433" is read as a number; the row inserted first has id 1.
  EXPECT_EQ(list[2].serverPort, 5433);
  EXPECT_EQ(list[2].username, "u1");
  EXPECT_EQ(list[2].password, "v1:x");
  EXPECT_EQ(list[2].id, 1);
  EXPECT_EQ(list[2].idRecord, 1);
  // Every loaded entry gets these values, including the one with an empty password.
  for (const vkadmin::TConnectParams& e : list) {
    EXPECT_TRUE(e.EncryptedPassword);
    EXPECT_EQ(e.Status, 2);
    EXPECT_EQ(e.DBVer, 0);
  }
  // Loading a table that holds rows adds db_ver, filled with 0 for each existing row.
  EXPECT_EQ(Rows("SELECT db_ver FROM DBList ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"0"}, {"0"}, {"0"}}));
}

TEST_F(SettingsDbTest, EntriesRoundTripWithTheirPasswordSealedOnce) {
  vkadmin::TsqliteMForm settings = Started();
  // Double and single quotes, a semicolon and a newline: the round trip shows such values are
  // bound, not spliced into the SQL.
  const std::string odd = "a\"b'c;d\ne";
  int completions = 0;
  const auto completion = [&] { ++completions; };
  ASSERT_EQ(settings.InsertDBListEntry(Entry("127.0.0.1", odd, odd, "pw " + odd), completion), 0);
  // With the final false the password is not stored, and the entry reads back with an empty one.
  ASSERT_EQ(settings.InsertDBListEntry(Entry("127.0.0.2", "kept", "u", "secret"), completion, false), 0);
  ASSERT_EQ(settings.InsertDBListEntry(Entry("127.0.0.3", "none", "u", ""), completion), 0);
  // The completion runs once per insert even though each trial connection fails.
  EXPECT_EQ(completions, 3);

  vkadmin::TConnectArray list;
  settings.LoadDBList(list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].dbname, odd);
  EXPECT_EQ(list[0].username, odd);
  EXPECT_EQ(list[0].serverPort, 1);
  EXPECT_EQ(list[0].DBVer, 0);  // the trial connection failed
  EXPECT_EQ(list[0].password.rfind("v1:", 0), 0u);
  std::string plain, error;
  ASSERT_TRUE(list[0].PlainPassword(plain, error)) << error;
  EXPECT_EQ(plain, "pw " + odd);
  EXPECT_EQ(list[1].password, "");  // not to be remembered
  EXPECT_EQ(list[2].password, "");  // had none
  // No row holds either password in plain text.
  EXPECT_EQ(Rows("SELECT count(*) FROM DBList WHERE Password LIKE '%secret%' OR Password LIKE '%pw %'"),
            (std::vector<std::vector<std::string>>{{"0"}}));

  // Saving a loaded entry again stores the same sealed text.
  const std::string sealed = list[0].password;
  vkadmin::TConnectParams changed = list[0];
  changed.dbname = "renamed";
  // Saving the loaded entry does not seal its already sealed password a second time, and it
  // updates the row in place: there are still three rows.
  ASSERT_EQ(settings.UpdateDBListEntry(changed.id, changed, completion), 0);
  EXPECT_EQ(completions, 4);
  EXPECT_EQ(Rows("SELECT DBName, Password FROM DBList WHERE id = " + std::to_string(changed.id)),
            (std::vector<std::vector<std::string>>{{"renamed", sealed}}));
  EXPECT_EQ(Rows("SELECT count(*) FROM DBList"), (std::vector<std::vector<std::string>>{{"3"}}));
}

TEST_F(SettingsDbTest, LoadingKeepsConnectionStateByEntry) {
  vkadmin::TsqliteMForm settings = Started();
  // A null completion is accepted.
  for (const char* db : {"a", "b", "c"}) settings.InsertDBListEntry(Entry("127.0.0.1", db, "u", ""), nullptr);
  vkadmin::TConnectArray list;
  settings.LoadDBList(list);
  ASSERT_EQ(list.size(), 3u);
  const vkadmin::WardlockLibrary* library = vkadmin::WardlockLibrary::Get();
  ASSERT_NE(library, nullptr);
  std::shared_ptr<wardlock::IVKConnectDB> connector;
  // GetConnector returns 0 on success.
  ASSERT_EQ(library->GetConnector(connector), 0);
  list[2].DB = connector;  // "c" holds a connection
  list[2].GridSelected = true;
  list[2].GridRow = 2;
  const int32_t cId = list[2].id;
  // The entry above it goes: "c" moves up and keeps its connection; "b" gets none.
  ASSERT_TRUE(settings.SQLiteExecSQL("DELETE FROM DBList WHERE id = " + std::to_string(list[0].id) + ";"));
  // The reload matches entries by id, not by position. "c" moves from index 2 to 1 and keeps its
  // connection, selection and grid row, while "b" at index 0 gets no state.
  settings.LoadDBList(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].dbname, "b");
  EXPECT_EQ(list[0].DB, nullptr);
  EXPECT_FALSE(list[0].GridSelected);
  EXPECT_EQ(list[1].id, cId);
  EXPECT_EQ(list[1].DB, connector);
  EXPECT_TRUE(list[1].GridSelected);
  EXPECT_EQ(list[1].GridRow, 2);
}

// Decimal commas as some locales write them.
struct CommaPunct : std::numpunct<char> {
  // Only the decimal point is changed; every other facet stays classic.
  char do_decimal_point() const override { return ','; }
};

TEST_F(SettingsDbTest, WindowSettingsAreBoundAndReadLeniently) {
  vkadmin::TsqliteMForm settings = Started();
  EXPECT_TRUE(settings.SQLiteSetValue("kv_key", "first"));
  EXPECT_TRUE(settings.SQLiteSetValue("a\"b", "second"));
  // Writing an existing key replaces its value; quotes and a semicolon are stored as given.
  EXPECT_TRUE(settings.SQLiteSetValue("a\"b", "second'; again"));
  EXPECT_EQ(settings.SQLiteGetValue("kv_key", "-"), "first");
  EXPECT_EQ(settings.SQLiteGetValue("a\"b", "-"), "second'; again");
  EXPECT_EQ(settings.SQLiteGetValue("missing", "-"), "-");

  // locale::global returns the previous locale, which is restored right after. The stored "0.5"
  // shows that writing a double ignores the global comma locale.
  const std::locale before = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  EXPECT_TRUE(settings.SQLiteSetValue("grid_Width", 0.5));
  std::locale::global(before);
  EXPECT_EQ(Rows("SELECT kv_value FROM key_value WHERE kv_key = 'grid_Width'"),
            (std::vector<std::vector<std::string>>{{"0.5"}}));
  EXPECT_EQ(settings.SQLiteGetValue("grid_Width", 1.0), 0.5);

  struct Case {
    const char* stored;
    int asInt;  // default 7
    double asDouble;  // default 1.5
    bool asBool;  // default true
  };
  // Reading as int needs the whole text to be an integer within range, so "12x" and "99999999999"
  // fall back to 7 while the double read accepts the latter and the decimal comma in "0,25". Among
  // these cases only "0" reads as false.
  const Case cases[] = {
      {"12", 12, 12.0, true},    {"0,25", 7, 0.25, true},
      {"-1", -1, -1.0, true},    {"0", 0, 0.0, false},
      {"garbage", 7, 1.5, true}, {"12x", 7, 1.5, true},
      {"", 7, 1.5, true},        {"99999999999", 7, 99999999999.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(settings.SQLiteSetValue("Main_Top", std::string(c.stored)));
    EXPECT_EQ(settings.SQLiteGetValue("Main_Top", 7), c.asInt);
    EXPECT_EQ(settings.SQLiteGetValue("Main_Top", 1.5), c.asDouble);
    EXPECT_EQ(settings.SQLiteGetValue("Main_Top", true), c.asBool);
  }
  ASSERT_TRUE(settings.SQLiteSetValue("Flag", false));
  // Booleans are stored as "0" for false and "-1" for true.
  EXPECT_EQ(Rows("SELECT kv_value FROM key_value WHERE kv_key = 'Flag'"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  ASSERT_TRUE(settings.SQLiteSetValue("Flag", true));
  EXPECT_EQ(Rows("SELECT kv_value FROM key_value WHERE kv_key = 'Flag'"),
            (std::vector<std::vector<std::string>>{{"-1"}}));

  // Several at once are written as one by one: a whole number as an int is, a fraction with ".".
  ASSERT_TRUE(settings.SQLiteSetValues({{"Main_Top", 685}, {"grid_Width", 0.75}, {"Main_Left", -3}}));
  EXPECT_EQ(Rows("SELECT kv_key, kv_value FROM key_value WHERE kv_key IN ('Main_Top', 'grid_Width', 'Main_Left') "
                 "ORDER BY kv_key"),
            (std::vector<std::vector<std::string>>{{"Main_Left", "-3"}, {"Main_Top", "685"}, {"grid_Width", "0.75"}}));
  EXPECT_EQ(settings.SQLiteGetValue("Main_Top", 7), 685);
}

TEST_F(SettingsDbTest, CachesAreEmptiedAndTheirIdsStartAgain) {
  vkadmin::TsqliteMForm settings = Started();
  settings.InsertDBListEntry(Entry("127.0.0.1", "a", "u", ""), nullptr);
  for (int i = 0; i < 3; ++i) {
    // Three journal rows and three protocol rows for host '1', plus one protocol row for host '2',
    // so the protocol count is 4.
    ASSERT_TRUE(settings.SQLiteExecSQL("INSERT INTO CacheJournal (HostID, UserName) VALUES ('1', 'u')"));
    ASSERT_TRUE(settings.SQLiteExecSQL("INSERT INTO CacheProtocol (HostID, Name_User) VALUES ('1', 'u')"));
  }
  ASSERT_TRUE(settings.SQLiteExecSQL("INSERT INTO CacheProtocol (HostID, Name_User) VALUES ('2', 'u')"));
  EXPECT_EQ(settings.GetProtocolsCacheCount(), 4);
  settings.TruncateCacheJournal();
  ASSERT_TRUE(settings.SQLiteExecSQL("INSERT INTO CacheJournal (HostID, UserName) VALUES ('1', 'u')"));
  // After TruncateCacheJournal the ids start again, so the next row gets id 1.
  EXPECT_EQ(Rows("SELECT id FROM v_CacheJournal"), (std::vector<std::vector<std::string>>{{"1"}}));
  // Removes host 1's rows from both caches: one protocol row is left and the journal is empty.
  settings.DeleteHostCacheTable(1);
  EXPECT_EQ(settings.GetProtocolsCacheCount(), 1);
  EXPECT_EQ(Rows("SELECT count(*) FROM CacheJournal"), (std::vector<std::vector<std::string>>{{"0"}}));
  // The start of the next run: the caches are empty again, the entries and settings stay.
  settings.SQLiteSetValue("k", "v");
  vkadmin::TsqliteMForm next = Started();
  EXPECT_EQ(next.GetProtocolsCacheCount(), 0);
  EXPECT_EQ(next.SQLiteGetValue("k", "-"), "v");
  EXPECT_EQ(Rows("SELECT count(*) FROM DBList"), (std::vector<std::vector<std::string>>{{"1"}}));
  // Only the entry table's autoincrement counter survives the next start; the caches' counters are
  // gone.
  EXPECT_EQ(Rows("SELECT name FROM sqlite_sequence ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"DBList"}}));
}

TEST_F(SettingsDbTest, AJournalCountIsReusedOnlyWhileTheCacheHoldsTheSameRows) {
  // Makes the file and empty caches; the object itself is discarded.
  Started();
  auto mine = vkadmin::TsqliteMForm(path_).Open();
  // Inserts rows with idAction 1 to rows for host '1' on the given connection, all with the given
  // CanBeReverted, and commits.
  const auto add = [](const std::shared_ptr<lode::db::SqliteConnection>& c, int rows, const char* revertible) {
    lode::db::Query q(c);
    q.SetSQL("WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM n WHERE value < " +
             std::to_string(rows) +
             ") INSERT INTO CacheJournal (HostID, idAction, CanBeReverted) SELECT '1', value, '" +
             std::string(revertible) + "' FROM n");
    q.Execute();
    c->Commit();
  };
  vkadmin::TCountMemo memo;
  const auto count = [&](bool revertibleOnly) {
    // Every call shares memo, so each result shows whether an earlier count was reused or the
    // change was seen.
    return vkadmin::JournalPaging(mine, revertibleOnly, "1", "100", &memo).count;
  };
  Exec("INSERT INTO CacheJournal (HostID, idAction, CanBeReverted) VALUES ('1', 1, '1'), ('1', 2, '0')");
  EXPECT_EQ(count(false), 2);
  EXPECT_EQ(count(false), 2);
  // Another connection's commit, this connection's own insert, the other filter, a delete.
  Exec("INSERT INTO CacheJournal (HostID, idAction, CanBeReverted) VALUES ('1', 3, '1')");
  // A commit from another connection is counted.
  EXPECT_EQ(count(false), 3);
  add(mine, 4, "0");
  // This connection's own four rows are counted too: 3 plus 4 makes 7.
  EXPECT_EQ(count(false), 7);
  EXPECT_EQ(count(true), 2);
  add(mine, 1, "1");
  EXPECT_EQ(count(true), 3);
  Exec("DELETE FROM CacheJournal WHERE CanBeReverted = '1'");
  EXPECT_EQ(count(true), 0);
  // Eight rows were added in all, three of them revertible (idAction 1 and 3, then the single
  // added one); deleting those three leaves 5.
  EXPECT_EQ(count(false), 5);
  // The caches made anew by another connection.
  Started();
  EXPECT_EQ(count(false), 0);
  add(mine, 2, "0");
  EXPECT_EQ(count(false), 2);
  // A call without a memo gives the same count.
  EXPECT_EQ(vkadmin::JournalPaging(mine, false, "1", "100").count, 2);
}

}  // namespace
