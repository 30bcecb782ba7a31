// The program's local SQLite file "Settings.db": the list of database entries (DBList),
// small window settings (key_value) and the caches the windows page, join and export. Every
// operation opens its own connection to the file and closes it when done (reads: when the
// caller drops the query), so other processes may open the file meanwhile. Values and keys
// are always bound. The file is made 0600.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vkadmin/connect_types.h"

namespace lode::db {
class Query;
class SqliteConnection;
}  // namespace lode::db

namespace vkadmin {

class TsqliteMForm {
 public:
  // path: the Settings.db file (GetSettingsDBPath); mainLog: the activity log's lines.
  explicit TsqliteMForm(std::string path, TEventWriteLogMsg mainLog = nullptr);

  const std::string& Path() const { return path_; }

  // Runs one statement text. Never throws: an error gives false and two lines in the main
  // log, "[Except][SQLiteExecSQL] " + the error and "[Except][SQL] " + the statement.
  bool SQLiteExecSQL(const std::string& AStr);
  // The query opened over the file; nullptr, with "Отсутствует файл SQLite базы данных." and
  // the path in the main log, when the file is missing (which makes it). SQL errors throw.
  std::unique_ptr<lode::db::Query> SQLitetoDataSet(const std::string& TSQL);
  // Whether AFile exists. A missing file is made with DBList, CacheUsers, CacheActiveUsers
  // and v_ActiveUsers; the answer is still false. AError stays empty.
  bool FileSettingsExists(const std::string& AFile, std::string& AError);
  int GetProtocolsCacheCount();

  // Window settings. A stored text that does not convert gives the default; numbers are
  // written with "." and read with "." or ",", Booleans as "-1" and "0".
  std::string SQLiteGetValue(const std::string& AKey, const std::string& ADef);
  int SQLiteGetValue(const std::string& AKey, int ADef);
  double SQLiteGetValue(const std::string& AKey, double ADef);
  bool SQLiteGetValue(const std::string& AKey, bool ADef);
  std::string SQLiteGetValue(const std::string& AKey, const char* ADef) {
    return SQLiteGetValue(AKey, std::string(ADef));
  }
  // False when the file is missing; write errors throw.
  bool SQLiteSetValue(const std::string& AKey, const std::string& AVal);
  bool SQLiteSetValue(const std::string& AKey, int AVal);
  bool SQLiteSetValue(const std::string& AKey, double AVal);
  bool SQLiteSetValue(const std::string& AKey, bool AVal);
  bool SQLiteSetValue(const std::string& AKey, const char* AVal) { return SQLiteSetValue(AKey, std::string(AVal)); }
  // Numbers as SQLiteSetValue writes them, all in one transaction: one write of the file for
  // the lot (the window's layout when the program closes).
  bool SQLiteSetValues(const std::vector<std::pair<std::string, double>>& values);

  // Fills list from DBList in the order of server, then database. An element keeps its
  // connection state (DB, GridSelected, GridRow, PGUsers) when its id is listed again.
  void LoadDBList(TConnectArray& list = ConnectList);
  bool SaveDBVersionToSqlLite(int vRowId, int vVersionNumber);
  // Store one entry: its password encoded by the directory library unless it is already,
  // or empty when it is not to be remembered; the version from a trial connection (0 when
  // that fails). 0, then the completion is called once. Errors throw.
  int InsertDBListEntry(const TConnectParams& entry, const TEventUpdateDBList& completion,
                        bool rememberPassword = true);
  int UpdateDBListEntry(int id, const TConnectParams& entry, const TEventUpdateDBList& completion,
                        bool rememberPassword = true);

  // The twelve objects, when the file exists.
  void CheckCacheTable();
  // Drops the views and the four caches and restarts their ids; DBList, key_value and
  // Application stay.
  void TruncateCacheTable();
  void TruncateCacheJournal();
  void TruncateCacheProtocols();
  void TruncateCacheActiveUsers();
  // Removes the rows of one entry from every cache.
  void DeleteHostCacheTable(int hotdID);

  // An open connection to the file (made 0600 when missing), for the caches' own queries.
  std::shared_ptr<lode::db::SqliteConnection> Open() const;

 private:
  void Log(const std::string& line) const;
  // Key and value texts written in one transaction.
  bool WriteValues(const std::vector<std::pair<std::string, std::string>>& values);
  // Cached row ids of table start again at 1.
  void RestartIds(const char* table);
  // DBList's stored password and version for an entry.
  void StoredValues(const TConnectParams& entry, bool rememberPassword, std::string& password, int& version) const;

  std::string path_;
  TEventWriteLogMsg mainLog_;
};

}  // namespace vkadmin
