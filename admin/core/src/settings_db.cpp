/*
 * Keeps the program's local SQLite settings file: the server connection list, key/value settings,
 * and cache tables that views join with DBList. Each operation opens its own connection through
 * Open, which first creates a missing file owner-only, and commits its own writes. Settings are
 * stored as text in key_value; the typed overloads convert both ways and fall back to the caller's
 * default. LoadDBList reads DBList into TConnectParams, keeping each entry's live state by id.
 * InsertDBListEntry and UpdateDBListEntry write entries back, encoding passwords and recording the
 * version a trial connection reads.
 */
#include "vkadmin/settings_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <system_error>

#include <lode/sealing.h>

#include "lode/db/sqlite_connection.h"
#include "vkadmin/wardlock_library.h"

namespace vkadmin {

namespace {

constexpr const char* kMissingFile = "Отсутствует файл SQLite базы данных.";

// The twelve objects, in the order CheckCacheTable makes them.
constexpr const char* kApplicationDDL =
    "CREATE TABLE IF NOT EXISTS \"Application\" (\"id\" INTEGER NOT NULL UNIQUE, \"ClientHeight\" INTEGER, "
    "\"ClientWidth\" INTEGER, \"Top\" INTEGER, \"Left\" INTEGER, PRIMARY KEY(\"id\" AUTOINCREMENT))";
constexpr const char* kDBListDDL =
    "CREATE TABLE IF NOT EXISTS \"DBList\" (\"id\" INTEGER NOT NULL UNIQUE, \"IP\" TEXT, \"Port\" TEXT, "
    "\"DBName\" TEXT, \"User\" TEXT, \"Password\" TEXT, \"db_ver\" TEXT, PRIMARY KEY(\"id\" AUTOINCREMENT))";
constexpr const char* kCacheUsersDDL =
    "CREATE TABLE IF NOT EXISTS \"CacheUsers\" (\"id\" INTEGER NOT NULL UNIQUE, \"HostID\" TEXT, \"idUser\" TEXT, "
    "\"Name\" TEXT, \"FullName\" TEXT, \"Pass\" TEXT, \"RoleName\" TEXT, \"SamAcc\" TEXT, "
    "PRIMARY KEY(\"id\" AUTOINCREMENT))";
constexpr const char* kCacheProtocolDDL =
    "CREATE TABLE IF NOT EXISTS \"CacheProtocol\" (\"id\" INTEGER NOT NULL UNIQUE, \"HostID\" TEXT, "
    "\"RunSeans\" TEXT, \"StopSeans\" TEXT, \"SessionTime\" TEXT, \"Name_User\" TEXT, \"ApName\" TEXT, "
    "\"ProjectName\" TEXT, PRIMARY KEY(\"id\" AUTOINCREMENT))";
constexpr const char* kCacheJournalDDL =
    "CREATE TABLE IF NOT EXISTS \"CacheJournal\" (\"id\" INTEGER NOT NULL UNIQUE, \"HostID\" TEXT, "
    "\"idAction\" TEXT, \"Acttype\" TEXT, \"UserName\" TEXT, \"ObjName\" TEXT, \"ActTime\" TEXT, \"Project\" TEXT, "
    "\"idObject\" TEXT, \"ObjType\" TEXT, \"ObjType_id\" TEXT, \"CanBeReverted\" TEXT, \"ObjGUID\" TEXT, "
    "PRIMARY KEY(\"id\" AUTOINCREMENT))";
constexpr const char* kCacheActiveUsersDDL =
    "CREATE TABLE IF NOT EXISTS \"CacheActiveUsers\" (\"id\" INTEGER NOT NULL UNIQUE, \"HostID\" TEXT, "
    "\"StatPID\" TEXT, \"StatUsername\" TEXT, \"StatAppName\" TEXT, \"StatClientAddr\" TEXT, "
    "\"StatClientHostname\" TEXT, \"StatState\" TEXT, \"StatSessionLong\" TEXT, \"StatSessionStart\" TEXT, "
    "\"StatQStart\" TEXT, \"StatStateChange\" TEXT, PRIMARY KEY(\"id\" AUTOINCREMENT))";
// The protocol and journal views join DistinctUsers, so it has to exist before them.
constexpr const char* kDistinctUsersDDL =
    "CREATE VIEW IF NOT EXISTS DistinctUsers as select DISTINCT Name, FullName from CacheUsers cu; ";
constexpr const char* kProtocolViewDDL =
    "create VIEW IF NOT EXISTS v_CacheProtocol as SELECT cj.id, RunSeans, StopSeans,   SessionTime, Name_User, "
    "cu.FullName,ApName, ProjectName, d.ip, d.DBName FROM CacheProtocol cj left join DBList d ON cj.HostID = d.id "
    "LEFT join DistinctUsers cu ON cu.Name = cj.Name_User ";
constexpr const char* kJournalViewDDL =
    "create VIEW IF NOT EXISTS v_CacheJournal as SELECT cj.id, idAction, Acttype, UserName, cu.FullName,ObjName, "
    "ActTime, Project, idObject, ObjType_id,ObjType,CanBeReverted,ObjGUID,d.ip, d.DBName FROM CacheJournal cj left "
    "join DBList d ON cj.HostID = d.id LEFT join DistinctUsers cu ON cu.Name = cj.UserName ";
constexpr const char* kUsersViewDDL =
    "create VIEW IF NOT EXISTS v_CacheUsers as SELECT cu.*, d.ip, d.DBName from CacheUsers cu left join DBList d ON "
    "cu.HostID = d.id";
constexpr const char* kActiveUsersViewDDL =
    "create VIEW IF NOT EXISTS v_ActiveUsers as SELECT cj.id, StatPID, StatUsername, StatAppName, StatClientAddr, "
    "StatClientHostname, StatState, StatSessionLong, StatSessionStart,StatQStart,StatStateChange,d.ip, d.DBName FROM "
    "CacheActiveUsers cj left join DBList d ON cj.HostID = d.id";
constexpr const char* kKeyValueDDL =
    "CREATE TABLE IF NOT EXISTS key_value(kv_key VARCHAR(100) NOT NULL UNIQUE, kv_value TEXT)";

// Any kind of file counts, as long as stat succeeds.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whole text as a decimal integer; nothing otherwise.
bool ParseInt(std::string_view text, long long& value) {
  // For example, "42" passes, while "42x", " 42" and the empty string fail.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Shortest text that reads back to the same double, always with ".". For example, 0.1 gives "0.1".
// A conversion error gives "0".
std::string DoubleText(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

}  // namespace

TsqliteMForm::TsqliteMForm(std::string path, TEventWriteLogMsg mainLog)
    : path_(std::move(path)), mainLog_(std::move(mainLog)) {}

void TsqliteMForm::Log(const std::string& line) const {
  if (mainLog_) mainLog_(line);
}

std::shared_ptr<lode::db::SqliteConnection> TsqliteMForm::Open() const {
  // SQLite would make a missing file with the process's umask; it holds stored passwords.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // O_EXCL leaves an existing file untouched. fchmod restores 0600 in case the umask removed bits
  // from the mode.
  if (fd >= 0) {
    fchmod(fd, 0600);
    ::close(fd);
  }
  auto connection = std::make_shared<lode::db::SqliteConnection>(path_);
  connection->Open();
  return connection;
}

// One statement on its own connection, then commit. Any std::exception is logged with the SQL and
// turned into false, so callers running DDL lists carry on past a failed item.
bool TsqliteMForm::SQLiteExecSQL(const std::string& AStr) {
  try {
    const auto connection = Open();
    lode::db::Query q(connection);
    q.SetSQL(AStr);
    q.Execute();
    connection->Commit();
    return true;
  } catch (const std::exception& e) {
    Log(std::string("[Except][SQLiteExecSQL] ") + e.what());
    Log("[Except][SQL] " + AStr);
    return false;
  }
}

// A missing file is created here through Open, with DBList, CacheUsers, CacheActiveUsers and
// v_ActiveUsers, in that order because the view reads the two tables. The call still returns
// false, so the caller handles this call as a missing file. AError is only cleared.
bool TsqliteMForm::FileSettingsExists(const std::string& AFile, std::string& AError) {
  AError.clear();
  if (FileExists(AFile)) return true;
  TsqliteMForm other(AFile, mainLog_);
  for (const char* ddl : {kDBListDDL, kCacheUsersDDL, kCacheActiveUsersDDL, kActiveUsersViewDDL})
    other.SQLiteExecSQL(ddl);
  return false;
}

std::unique_ptr<lode::db::Query> TsqliteMForm::SQLitetoDataSet(const std::string& TSQL) {
  std::string error;
  // A missing file yields nullptr after logging. Exceptions from opening the query are not caught
  // here.
  if (!FileSettingsExists(path_, error)) {
    Log(kMissingFile + path_);
    return nullptr;
  }
  auto q = std::make_unique<lode::db::Query>(Open());
  q->SetSQL(TSQL);
  q->Open();
  return q;
}

int TsqliteMForm::GetProtocolsCacheCount() {
  const auto q = SQLitetoDataSet("SELECT count(*) as c FROM CacheProtocol");
  // Reports 0 when the file was missing.
  return q ? q->Data().Fields(0).AsInteger() : 0;
}

std::string TsqliteMForm::SQLiteGetValue(const std::string& AKey, const std::string& ADef) {
  std::string error;
  if (!FileSettingsExists(path_, error)) {
    Log(kMissingFile + path_);
    return ADef;
  }
  try {
    lode::db::Query q(Open());
    q.SetSQL("SELECT kv_value FROM key_value WHERE kv_key = :key");
    q.SetString("key", AKey);
    q.Open();
    // No row, or a NULL value, gives the default. An exception, such as an absent key_value table,
    // does too.
    if (q.Data().RecordCount() == 0 || q.Data().Fields(0).IsNull()) return ADef;
    return q.Data().Fields(0).AsString();
  } catch (const std::exception&) {
    return ADef;
  }
}

int TsqliteMForm::SQLiteGetValue(const std::string& AKey, int ADef) {
  long long value = 0;
  // The default goes in as text, so a missing key parses back to ADef. Non-integers and values
  // outside int32, such as "3000000000", also give ADef.
  if (!ParseInt(SQLiteGetValue(AKey, std::to_string(ADef)), value) || value < INT32_MIN || value > INT32_MAX)
    return ADef;
  return static_cast<int>(value);
}

double TsqliteMForm::SQLiteGetValue(const std::string& AKey, double ADef) {
  std::string text = SQLiteGetValue(AKey, DoubleText(ADef));
  // Written with "."; a file of the older program may hold ",".
  for (char& c : text)
    if (c == ',') c = '.';
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text like "inf" or "nan" parses, so isfinite is what sends it to ADef.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(value)) return ADef;
  return value;
}

bool TsqliteMForm::SQLiteGetValue(const std::string& AKey, bool ADef) {
  // Written as "-1" or "0". Any non-zero integer such as "2" reads true, "TRUE" and "False" are
  // matched ignoring case, and anything else gives ADef.
  const std::string text = SQLiteGetValue(AKey, std::string(ADef ? "-1" : "0"));
  long long value = 0;
  if (ParseInt(text, value)) return value != 0;
  if (strcasecmp(text.c_str(), "true") == 0) return true;
  if (strcasecmp(text.c_str(), "false") == 0) return false;
  return ADef;
}

bool TsqliteMForm::SQLiteSetValue(const std::string& AKey, const std::string& AVal) {
  return WriteValues({{AKey, AVal}});
}

bool TsqliteMForm::SQLiteSetValues(const std::vector<std::pair<std::string, double>>& values) {
  std::vector<std::pair<std::string, std::string>> texts;
  texts.reserve(values.size());
  // All values go through one WriteValues call, so they share one commit.
  for (const auto& [key, value] : values) texts.emplace_back(key, DoubleText(value));
  return WriteValues(texts);
}

// Upserts each pair in one transaction. ON CONFLICT relies on kv_key being UNIQUE in key_value.
// Unlike SQLiteExecSQL, nothing here is caught, so a failing statement reaches the caller.
bool TsqliteMForm::WriteValues(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string error;
  if (!FileSettingsExists(path_, error)) {
    Log(kMissingFile + path_);
    return false;
  }
  const auto connection = Open();
  lode::db::Query q(connection);
  q.SetSQL(
      "INSERT INTO key_value (kv_key, kv_value) VALUES (:AKey, :AVal) "
      "ON CONFLICT (kv_key) DO UPDATE SET kv_value = excluded.kv_value");
  for (const auto& [key, value] : values) {
    q.SetString("AKey", key);
    q.SetString("AVal", value);
    q.Execute();
  }
  connection->Commit();
  return true;
}

bool TsqliteMForm::SQLiteSetValue(const std::string& AKey, int AVal) {
  return SQLiteSetValue(AKey, std::to_string(AVal));
}
bool TsqliteMForm::SQLiteSetValue(const std::string& AKey, double AVal) {
  return SQLiteSetValue(AKey, DoubleText(AVal));
}
bool TsqliteMForm::SQLiteSetValue(const std::string& AKey, bool AVal) {
  return SQLiteSetValue(AKey, std::string(AVal ? "-1" : "0"));
}

void TsqliteMForm::LoadDBList(TConnectArray& list) {
  std::string error;
  if (!FileSettingsExists(path_, error)) {
    Log(kMissingFile);
    return;
  }
  auto q = SQLitetoDataSet("SELECT * FROM DBList order by IP, DBName");
  if (!q) return;
  // An old table without db_ver gets it once it holds rows.
  if (q->Data().RecordCount() > 0 && q->Data().FindField("db_ver") == nullptr) {
    // The reading query is released before the table is altered and read again.
    q.reset();
    if (!SQLiteExecSQL("ALTER TABLE DBList ADD COLUMN db_ver INTEGER DEFAULT 0")) return;
    q = SQLitetoDataSet("SELECT * FROM DBList order by IP, DBName");
    if (!q) return;
  }
  lode::db::Dataset& d = q->Data();
  if (d.RecordCount() == 0) {
    Log("Нет записей баз данных.");
    list.clear();
    return;
  }
  // The connection state follows its entry's id, whatever moved in the list.
  std::map<int32_t, TConnectParams> previous;
  // If two entries share an id, emplace keeps the first. Entries whose id left the table lose
  // their state with previous.
  for (TConnectParams& e : list) previous.emplace(e.id, std::move(e));
  TConnectArray filled;
  filled.reserve(static_cast<size_t>(d.RecordCount()));
  for (d.First(); !d.Eof(); d.Next()) {
    TConnectParams e;
    e.Clear();
    const int32_t id = d.FieldByName("id").AsInteger();
    if (auto it = previous.find(id); it != previous.end()) {
      e.DB = std::move(it->second.DB);
      e.GridSelected = it->second.GridSelected;
      e.GridRow = it->second.GridRow;
      e.PGUsers = std::move(it->second.PGUsers);
    }
    e.id = id;
    e.idRecord = id;
    e.serverName = d.FieldByName("IP").AsString();
    long long number = 0;
    // For example, "5432" gives 5432, while "70000", "0" or an empty field give 0.
    e.serverPort = ParseInt(d.FieldByName("Port").Text(), number) && number > 0 && number <= 65535
                       ? static_cast<uint16_t>(number)
                       : 0;
    e.dbname = d.FieldByName("DBName").AsString();
    e.username = d.FieldByName("User").AsString();
    e.password = d.FieldByName("Password").AsString();
    // Passwords in DBList are the ones StoredValues wrote, so they are marked as already encoded.
    e.EncryptedPassword = true;
    e.Status = 2;
    // A non-integer db_ver, including the 0 of a missing column, reads as 0.
    e.DBVer = ParseInt(d.FieldByName("db_ver").Text(), number) ? static_cast<int32_t>(number) : 0;
    filled.push_back(std::move(e));
  }
  list = std::move(filled);
}

bool TsqliteMForm::SaveDBVersionToSqlLite(int vRowId, int vVersionNumber) {
  return SQLiteExecSQL("UPDATE DBList SET db_ver = " + std::to_string(vVersionNumber) +
                       " where id = " + std::to_string(vRowId));
}

// The password to store is empty unless rememberPassword is set and one exists. An unencoded
// password is encoded first, and a missing library or failed encoding throws before anything is
// written.
void TsqliteMForm::StoredValues(const TConnectParams& entry, bool rememberPassword, std::string& password,
                                int& version) const {
  password.clear();
  if (rememberPassword && !entry.password.empty()) {
    if (entry.EncryptedPassword) {
      password = entry.password;
    } else {
      std::string error;
      const WardlockLibrary* library = WardlockLibrary::Get(&error);
      if (!library) throw std::runtime_error(error);
      if (library->CodeDecode(entry.password, /*decode=*/false, password) != 0)
        throw std::runtime_error("the password cannot be encoded");
    }
  }
  // Connects a copy with DB and PGUsers reset, so the entry's own connection is left alone.
  // version is that copy's DBVer on success and 0 otherwise.
  TConnectParams trial = entry;
  trial.DB.reset();
  trial.PGUsers.reset();
  std::string error;
  version = trial.Connect(error) == 0 ? trial.DBVer : 0;
  if (trial.DB) trial.DB->Disconnect();
}

int TsqliteMForm::InsertDBListEntry(const TConnectParams& entry, const TEventUpdateDBList& completion,
                                    bool rememberPassword) {
  std::string password;
  int version = 0;
  StoredValues(entry, rememberPassword, password, version);
  const auto connection = Open();
  lode::db::Query q(connection);
  q.SetSQL(
      "INSERT INTO DBList (IP, Port, DBName, User, Password, db_ver ) VALUES (:ip, :port, :db, :user, :password, "
      ":ver)");
  q.SetString("ip", entry.serverName);
  q.SetString("port", std::to_string(entry.serverPort));
  q.SetString("db", entry.dbname);
  q.SetString("user", entry.username);
  q.SetString("password", password);
  q.SetString("ver", std::to_string(version));
  q.Execute();
  connection->Commit();
  // The plain copy is wiped once it is stored. completion runs only after a successful commit, and
  // the function always returns 0 when it returns.
  lode::Wipe(password);
  if (completion) completion();
  return 0;
}

int TsqliteMForm::UpdateDBListEntry(int id, const TConnectParams& entry, const TEventUpdateDBList& completion,
                                    bool rememberPassword) {
  std::string password;
  int version = 0;
  StoredValues(entry, rememberPassword, password, version);
  const auto connection = Open();
  lode::db::Query q(connection);
  q.SetSQL(
      "UPDATE DBList SET IP = :ip, Port = :port, DBName = :db, User = :user, Password = :password, db_ver = :ver "
      "WHERE id = :id");
  q.SetString("ip", entry.serverName);
  q.SetString("port", std::to_string(entry.serverPort));
  q.SetString("db", entry.dbname);
  q.SetString("user", entry.username);
  q.SetString("password", password);
  q.SetString("ver", std::to_string(version));
  // Bound as text, as every other value here.
  q.SetString("id", std::to_string(id));
  q.Execute();
  connection->Commit();
  lode::Wipe(password);
  if (completion) completion();
  return 0;
}

void TsqliteMForm::CheckCacheTable() {
  // Does nothing without a file. The order of the list matters because each view needs the tables
  // and views it reads.
  if (!FileExists(path_)) return;
  for (const char* ddl :
       {kApplicationDDL, kDBListDDL, kCacheUsersDDL, kCacheProtocolDDL, kCacheJournalDDL, kCacheActiveUsersDDL,
        kDistinctUsersDDL, kProtocolViewDDL, kJournalViewDDL, kUsersViewDDL, kActiveUsersViewDDL, kKeyValueDDL})
    SQLiteExecSQL(ddl);
}

void TsqliteMForm::TruncateCacheTable() {
  // Views go first, since they read the tables dropped after them.
  for (const char* sql :
       {"DROP VIEW IF EXISTS v_CacheProtocol", "DROP VIEW IF EXISTS v_CacheJournal", "DROP VIEW IF EXISTS v_CacheUsers",
        "DROP VIEW IF EXISTS v_ActiveUsers", "DROP VIEW IF EXISTS DistinctUsers", "DROP TABLE IF EXISTS CacheUsers",
        "DROP TABLE IF EXISTS CacheProtocol", "DROP TABLE IF EXISTS CacheJournal",
        "DROP TABLE IF EXISTS CacheActiveUsers"})
    SQLiteExecSQL(sql);
  // Clears the tables' AUTOINCREMENT counters so ids start again from 1 next time.
  for (const char* table : {"CacheUsers", "CacheProtocol", "CacheJournal", "CacheActiveUsers"}) RestartIds(table);
}

void TsqliteMForm::RestartIds(const char* table) {
  // A new file has no SQLITE_SEQUENCE until its first AUTOINCREMENT table: nothing to restart.
  try {
    lode::db::Query q(Open());
    q.SetSQL("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'");
    q.Open();
    // A failed check falls through to the DELETE, and SQLiteExecSQL logs whatever it does.
    if (q.Data().Fields(0).AsInteger() == 0) return;
  } catch (const std::exception&) {}
  SQLiteExecSQL(std::string("DELETE FROM SQLITE_SEQUENCE WHERE name='") + table + "';");
}

void TsqliteMForm::TruncateCacheJournal() {
  SQLiteExecSQL("DELETE FROM CacheJournal");
  RestartIds("CacheJournal");
}

void TsqliteMForm::TruncateCacheProtocols() {
  SQLiteExecSQL("DELETE FROM CacheProtocol");
  RestartIds("CacheProtocol");
}

void TsqliteMForm::TruncateCacheActiveUsers() {
  SQLiteExecSQL("DELETE FROM CacheActiveUsers");
  RestartIds("CacheActiveUsers");
}

void TsqliteMForm::DeleteHostCacheTable(int hotdID) {
  const std::string id = std::to_string(hotdID);
  // Removes the host's rows from all four cache tables. Each table's failure is logged and does
  // not stop the rest.
  for (const char* table : {"CacheUsers", "CacheProtocol", "CacheJournal", "CacheActiveUsers"})
    SQLiteExecSQL(std::string("DELETE FROM ") + table + " WHERE HostID = " + id);
}

}  // namespace vkadmin
