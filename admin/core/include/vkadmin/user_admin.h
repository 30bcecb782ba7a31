// The users of the connected databases as the main window works with them, without
// widgets: the users caches of Settings.db, the grid's query and rows, removal, the
// connection's rights text and the gathering of active sessions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vkadmin/connect_types.h"

namespace lode::db {
class SqliteConnection;
}

namespace vkadmin {

using SettingsDB = std::shared_ptr<lode::db::SqliteConnection>;

// The log lines of a connection's rights: Format("Выполнено подключение пользователя %s с
// правами БД: %s", login, text), one line with "Полные права" for full rights, otherwise
// one per right that holds.
std::vector<std::string> ConnectionRightsLog(const wardlock::IVKUserInfo& rights);

// Whether the server of the first entry with this id whose logins are loaded has the
// login; false when there is no such entry.
bool PGUserExists(const TConnectArray& list, int32_t id, const std::string& login);

// Replaces the entry's rows of CacheUsers by the users of its database and reloads its
// PGUsers. checkTable: false when the database has no users table. Nothing for an entry
// without a connection object. Settings.db's errors throw lode::db::Error.
void CacheUsersInsert(TConnectParams& entry, const SettingsDB& settings, const TEventWriteLogMsg& log,
                      bool& checkTable);
// CacheUsersInsert in steps, so that the server's part and the cache's write may run on a
// worker that owns the connection, with a Settings.db connection of its own: what the
// database answered, the cache written from it, and what the entry and the window learn.
struct TUsersRead {
  bool usersTable = false;  // false: the database has no users table
  std::shared_ptr<wardlock::IVKUserList> users;
  std::shared_ptr<wardlock::IVKRoleList> roles;  // read only when there are users
  std::shared_ptr<wardlock::IPGUserList> logins;  // likewise
};
TUsersRead ReadUsers(wardlock::IVKConnectDB& db);
// The entry's rows of CacheUsers (HostID id) replaced by the users read, in one transaction.
// keep, when given, is asked once the transaction holds Settings.db's write lock, so that no
// other write comes between its answer and the commit: false gives the write up, nothing
// changed. Answers whether it wrote. Settings.db's errors throw lode::db::Error.
bool WriteUsersCache(const SettingsDB& settings, int32_t id, const TUsersRead& read,
                     const std::function<bool()>& keep = nullptr);
// What the read tells the entry (its logins) and the window (checkTable: whether the database
// has a users table, logged when not).
void ApplyUsersRead(TConnectParams& entry, const TUsersRead& read, const TEventWriteLogMsg& log, bool& checkTable);
// WriteUsersCache, then ApplyUsersRead.
void CacheUsersStore(TConnectParams& entry, const TUsersRead& read, const SettingsDB& settings,
                     const TEventWriteLogMsg& log, bool& checkTable);
// Stores the sessions under HostID ARecord; nothing for an empty list.
void CacheActiveUsersInsert(const SettingsDB& settings, int64_t ARecord, const wardlock::IVKUserStatList& AUsers);

// The grid's query of v_CacheUsers: the search (when shown and not blank) as one bound
// LIKE text matched literally, the order from the fixed column map.
std::string UserSortField(const std::string& column);
std::string UserOrderClause(const std::string& column, bool ascending);
struct TUserFilter {
  std::string clause;  // empty without a search
  std::optional<std::string> pattern;  // the value of :search
};
TUserFilter UserFilterClause(bool searchShown, const std::string& searchText);

// One grid row: columns 0–9 of the users grid.
using TUserGridRow = std::vector<std::string>;
// The rows of the cache for the grid's state, with the log line of every login the
// server lacks. hostIds, when given, gets each row's entry id (HostID), which the refresh
// from the directory needs. Settings.db's errors throw lode::db::Error.
std::vector<TUserGridRow> LoadUsersGrid(const SettingsDB& settings, const TConnectArray& list,
                                        const std::string& sortColumn, bool ascending, bool searchShown,
                                        const std::string& searchText, const TEventWriteLogMsg& log,
                                        std::vector<int32_t>* hostIds = nullptr);

// "SELECT count(*) FROM v_CacheUsers"; 0 when the query fails.
int CountCachedUsers(const SettingsDB& settings);

// The role column of a user whose login the server has but keeps out of role_verkant: a
// removal in any database of the server shut it out of all of them.
inline constexpr const char* kRemovedUserRole = "Удалён (исключён из role_verkant)";
// What the removal question adds: the login is shut out server-wide, not only where removed.
inline constexpr const char* kRemovalScope =
    "\nЛогин будет исключён из роли role_verkant: вход в систему закроется во всех базах данных сервера, также "
    "в неподключённых сейчас; там пользователь останется в списке и будет показан удалённым.";

// The question before removing users: n marked rows, m connected entries; login and full
// name are those of the row named when n is 0 or 1; then kRemovalScope.
std::string RemovalQuestion(int n, int m, const std::string& login, const std::string& fullName);
// RemoveUser of the entry's connection, its outcome logged; the library's result.
int32_t URemoveExecute(TConnectParams& entry, const std::string& login, const TEventWriteLogMsg& log);
// The entry whose user the dialog edits: the first connected entry in list order whose
// database has the login; each one before it without the login logs Format("В базе данных
// [%s:%s] нет пользователя %s.", server, database, login), one whose read failed logs
// Format("Ошибка чтения пользователя %s в базе данных [%s:%s]: %s", login, server, database,
// reason), and one disconnected or interrupted meanwhile logs nothing, since nothing was read.
// nullptr when none has it.
TConnectParams* FindUserEntry(TConnectArray& list, const std::string& login, const TEventWriteLogMsg& log);
// Every login in every connected entry, in list order.
void RemoveUsers(TConnectArray& list, const std::vector<std::string>& logins, const TEventWriteLogMsg& log);

// Stores the sessions of every connected entry in CacheActiveUsers (emptied first) under the
// entry's id; an entry whose library call fails, or without a connection object, is skipped.
void GatherActiveUsers(TConnectArray& list, const SettingsDB& settings);

// An entry is connected when the program holds its connection: GridSelected and a DB.
bool IsConnectedEntry(const TConnectParams& entry);

}  // namespace vkadmin
