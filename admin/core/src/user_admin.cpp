/*
 * Maintains the user cache tables of the settings database and builds the user-facing text around
 * user administration. User reads from a connected database are copied into CacheUsers, and
 * statistics into CacheActiveUsers, each write inside one transaction. The user grid is then read
 * back from the v_CacheUsers view, with a sort and search clause made from the grid's state. Each
 * row is checked against the server login list held on the matching connection entry. Removal runs
 * each login against every selected, connected entry and reports each outcome through the optional
 * log callback.
 */
#include "vkadmin/user_admin.h"

#include <cstdio>

#include "lode/db/sqlite_connection.h"
#include "vkadmin/date_text.h"

namespace vkadmin {
namespace {

using lode::db::SqliteConnection;

// Measures the formatted length first, then writes into a string of exactly that size. The size +
// 1 lets snprintf put its terminator in the string's own closing slot. A negative count from a
// format failure gives an empty string.
std::string Format(const char* format, const std::string& a, const std::string& b) {
  const int n = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str());
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  std::snprintf(out.data(), out.size() + 1, format, a.c_str(), b.c_str());
  return out;
}

// Runs fn inside one transaction of Settings.db: committed when it answers true, rolled back
// when it answers false or throws. Answers what fn answered.
template <class Fn>
bool InTransaction(const SettingsDB& settings, Fn&& fn) {
  settings->StartTransaction();
  try {
    if (!fn()) {
      settings->Rollback();
      return false;
    }
    settings->Commit();
    return true;
  } catch (...) {
    // A failing rollback is swallowed so that fn's exception, not the rollback's, reaches the
    // caller.
    try {
      settings->Rollback();
    } catch (...) {}
    throw;
  }
}

// Runs one statement and commits it at once; callers use it for single cleanup statements outside
// InTransaction.
void Execute(const SettingsDB& settings, const std::string& sql) {
  lode::db::Query q(settings);
  q.SetSQL(sql);
  q.Execute();
  settings->Commit();
}

// Ordinal ending for a count of users, matched on the whole number only: 1 gives "-го", 2 to 4
// give "-x", 7 and 8 give "-мь", and anything else, 21 included, gives "-ть".
std::string NameSuffix(int n) {
  if (n == 1) return "-го";
  if (n >= 2 && n <= 4) return "-x";
  if (n == 7 || n == 8) return "-мь";
  return "-ть";
}

// Case ending for a count of databases: 1 gives "-ой", 2 to 4 give "-x", and every other count
// gives "-и".
std::string BaseSuffix(int m) {
  if (m == 1) return "-ой";
  if (m >= 2 && m <= 4) return "-x";
  return "-и";
}

}  // namespace

// An entry counts as connected only when it is ticked in the grid and holds a live database
// handle.
bool IsConnectedEntry(const TConnectParams& entry) { return entry.GridSelected && entry.DB != nullptr; }

// Full rights give exactly one line and skip the finer checks. Without database rights the list
// comes back empty. A user who can manage users still gets the "limited rights" line as well.
std::vector<std::string> ConnectionRightsLog(const wardlock::IVKUserInfo& rights) {
  const char* kLine = "Выполнено подключение пользователя %s с правами БД: %s";
  const std::string login = rights.GetLogin();
  std::vector<std::string> lines;
  if (rights.HasFullRights()) return {Format(kLine, login, "Полные права")};
  if (rights.CanManageUsers() && rights.HasDBRights())
    lines.push_back(Format(kLine, login, "Создание, редактирование, удаление пользователя"));
  if (rights.CanCreateDB() && rights.HasDBRights()) lines.push_back(Format(kLine, login, "Создание БД"));
  if (rights.HasDBRights()) lines.push_back(Format(kLine, login, "Ограниченные права!"));
  return lines;
}

bool PGUserExists(const TConnectArray& list, int32_t id, const std::string& login) {
  // The first entry with this id that has a login list decides the answer; entries with the id but
  // no list are passed over.
  for (const auto& entry : list)
    if (entry.id == id && entry.PGUsers) return entry.PGUsers->Exists(login);
  return false;
}

void CacheUsersInsert(TConnectParams& entry, const SettingsDB& settings, const TEventWriteLogMsg& log,
                      bool& checkTable) {
  // Without a handle, neither the cache nor checkTable is touched.
  if (!entry.DB) return;
  CacheUsersStore(entry, ReadUsers(*entry.DB), settings, log, checkTable);
}

TUsersRead ReadUsers(wardlock::IVKConnectDB& db) {
  TUsersRead read;
  // A GetUsers result of 1 is taken to mean the USERS table is missing; roles and server logins
  // are read only when at least one user came back.
  read.usersTable = db.GetUsers(0, read.users) != 1;
  if (!read.usersTable || !read.users || read.users->Count() == 0) return read;
  db.GetRoles(read.roles);
  db.GetPGUsers(read.logins);
  return read;
}

bool WriteUsersCache(const SettingsDB& settings, int32_t id, const TUsersRead& read,
                     const std::function<bool()>& keep) {
  return InTransaction(settings, [&] {
    // The delete takes the write lock first: a write given up after it has changed nothing.
    lode::db::Query remove(settings);
    remove.SetSQL("DELETE FROM CacheUsers WHERE HostID = " + std::to_string(id));
    remove.Execute();
    // keep is asked after the delete; a false answer rolls everything back, so the host's old rows
    // stay.
    if (keep && !keep()) return false;
    const auto& users = read.users;
    if (!read.usersTable || !users || users->Count() == 0) return true;
    const auto& roles = read.roles;
    const auto& logins = read.logins;
    auto insert = SqliteConnection::Prepare(
        settings,
        "INSERT INTO CacheUsers (HostID, idUser, Name, FullName, Pass, RoleName, SamAcc) VALUES(:AParamsID, "
        ":AUserDetailID, :AName, :AFullName, :AUserPass, :ARoleName, :ASamAcc);");
    for (int32_t k = 0; k < users->Count(); ++k) {
      std::shared_ptr<wardlock::IVKUserInfo> user;
      // Users that cannot be fetched are skipped, so the cache may hold fewer rows than Count().
      if (users->Get(k, user) != 0 || !user) continue;
      int64_t roleId = 0;
      std::string roleName;
      user->GetRole(roleId, roleName);
      std::string shown;
      if (!user->HasDBRights() && logins && logins->Exists(user->GetLogin())) {
        shown = kRemovedUserRole;  // removed in another database: the login no longer gets in
      } else if (roleId <= 0) {
        shown = "—";
      } else if (std::shared_ptr<wardlock::IVKRoleInfo> role; roles && roles->Find(roleId, role) == 0 && role) {
        shown = role->GetName();
      }
      // Parameters are bound by position, in the order of the INSERT's column list.
      insert->BindText(0, std::to_string(id));
      insert->BindText(1, std::to_string(user->GetID()));
      insert->BindText(2, user->GetLogin());
      insert->BindText(3, user->GetFullName());
      insert->BindText(4, user->GetPassword());
      insert->BindText(5, shown);
      insert->BindText(6, user->GetSamAccountName());
      insert->Execute();
    }
    return true;
  });
}

void ApplyUsersRead(TConnectParams& entry, const TUsersRead& read, const TEventWriteLogMsg& log, bool& checkTable) {
  // checkTable mirrors whether the USERS table exists; callers use it to gate the user actions.
  checkTable = read.usersTable;
  if (!read.usersTable) {
    if (log)
      log("[ОШИБКА] Отсутствует таблица USERS в базе данных " + entry.serverName +
          " рекомендуется создать базу данных средствами VKAdmin");
    return;
  }
  // When the read found no users, the entry keeps whatever login list it had before.
  if (read.users && read.users->Count() > 0) entry.PGUsers = read.logins;
}

void CacheUsersStore(TConnectParams& entry, const TUsersRead& read, const SettingsDB& settings,
                     const TEventWriteLogMsg& log, bool& checkTable) {
  // The write's result is not checked: the entry is updated from the read even when the cache
  // write rolled back.
  WriteUsersCache(settings, entry.id, read);
  ApplyUsersRead(entry, read, log, checkTable);
}

void CacheActiveUsersInsert(const SettingsDB& settings, int64_t ARecord, const wardlock::IVKUserStatList& AUsers) {
  // An empty list opens no transaction, which leaves the table as it stood.
  if (AUsers.Count() == 0) return;
  InTransaction(settings, [&] {
    auto insert = SqliteConnection::Prepare(
        settings,
        "INSERT INTO CacheActiveUsers (HostID, StatPID, StatUsername, StatAppName, StatClientAddr, "
        "StatClientHostname, StatState, StatSessionLong, StatSessionStart, StatQStart, StatStateChange) "
        "VALUES(:HostID, :StatPID, :StatUsername, :StatAppName, :StatClientAddr, :StatClientHostname, :StatState, "
        ":StatSessionLong, :StatSessionStart, :StatQStart, :StatStateChange );");
    for (int32_t i = 0; i < AUsers.Count(); ++i) {
      std::shared_ptr<wardlock::IVKUserStatInfo> s;
      if (AUsers.Get(i, s) != 0 || !s) continue;
      // Zero or negative timestamps are stored as empty text rather than as a formatted epoch.
      auto time = [](int64_t t) { return t > 0 ? UnixTimeText(t) : std::string(); };
      insert->BindText(0, std::to_string(ARecord));
      insert->BindText(1, std::to_string(s->GetPID()));
      insert->BindText(2, s->GetUserName());
      insert->BindText(3, s->GetAppName());
      insert->BindText(4, s->GetClientAddr());
      insert->BindText(5, s->GetClientHostname());
      insert->BindText(6, s->GetState());
      insert->BindText(7, s->GetSessionLong());
      insert->BindText(8, time(s->GetSessionStart()));
      insert->BindText(9, time(s->GetQueryStart()));
      insert->BindText(10, time(s->GetStateChange()));
      insert->Execute();
    }
    return true;
  });
}

// Maps a grid column name to a column of v_CacheUsers. An unknown name gives an empty string, and
// UserOrderClause then adds no ORDER BY.
std::string UserSortField(const std::string& column) {
  if (column == "scUsersUsername") return "Name";
  if (column == "scUsersFIO") return "FullName";
  if (column == "scRole") return "RoleName";
  if (column == "scHost") return "IP";
  if (column == "scDB") return "DBName";
  return {};
}

std::string UserOrderClause(const std::string& column, bool ascending) {
  const std::string field = UserSortField(column);
  if (field.empty()) return {};
  return " ORDER BY " + field + (ascending ? " ASC " : " DESC ");
}

TUserFilter UserFilterClause(bool searchShown, const std::string& searchText) {
  const auto first = searchText.find_first_not_of(" \t\r\n");
  // A hidden search box or a blank search gives an empty clause and no pattern, so every row is
  // listed.
  if (!searchShown || first == std::string::npos) return {};
  // The search text is trimmed, and each %, _ and backslash is escaped with a backslash so that
  // LIKE matches it literally. For example, "  a_b " becomes the pattern "%a\_b%".
  const std::string text = searchText.substr(first, searchText.find_last_not_of(" \t\r\n") - first + 1);
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += "%";
  return {
      " WHERE Name LIKE :search ESCAPE '\\' or FullName LIKE :search ESCAPE '\\' or SamAcc LIKE :search ESCAPE "
      "'\\' ",
      pattern};
}

std::vector<TUserGridRow> LoadUsersGrid(const SettingsDB& settings, const TConnectArray& list,
                                        const std::string& sortColumn, bool ascending, bool searchShown,
                                        const std::string& searchText, const TEventWriteLogMsg& log,
                                        std::vector<int32_t>* hostIds) {
  if (hostIds) hostIds->clear();
  const TUserFilter filter = UserFilterClause(searchShown, searchText);
  lode::db::Query q(settings);
  q.SetSQL("SELECT * FROM v_CacheUsers " + filter.clause + UserOrderClause(sortColumn, ascending));
  // The pattern is bound as a parameter rather than spliced into the SQL, and one binding serves
  // all three LIKE tests.
  if (filter.pattern) q.SetString("search", *filter.pattern);
  q.Open();
  std::vector<TUserGridRow> rows;
  for (auto& d = q.Data(); !d.Eof(); d.Next()) {
    // Row layout: 0 to 5 hold the view fields, 7 is "False" when the login is missing from the
    // server, 8 is the server name and 9 the database name. Slot 6 is left empty here.
    TUserGridRow row(10);
    const char* fields[] = {"idUser", "Name", "FullName", "Pass", "RoleName", "SamAcc"};
    for (int c = 0; c < 6; ++c) row[c] = d.FieldByName(fields[c]).AsString();
    // A null HostID maps to host 0, which matches no entry, so such a row is reported as missing
    // from the server.
    const int32_t host = d.FieldByName("HostID").IsNull() ? 0 : std::stoi(d.FieldByName("HostID").AsString());
    if (!PGUserExists(list, host, row[1])) {
      row[7] = "False";
      if (log)
        log(Format("[Info] Пользователь %s присутствует в списке пользователей, но отсутствует на сервере  PostgreSQL",
                   row[1], ""));
    }
    row[8] = GetConnectServerName(list, host);
    row[9] = GetConnectDBName(list, host);
    rows.push_back(std::move(row));
    // hostIds stays parallel to rows: element i is the host of row i.
    if (hostIds) hostIds->push_back(host);
  }
  return rows;
}

int CountCachedUsers(const SettingsDB& settings) {
  try {
    lode::db::Query q(settings);
    q.SetSQL("SELECT count(*) as c FROM v_CacheUsers ");
    q.Open();
    return q.Data().Eof() ? 0 : q.Data().Fields(0).AsInteger();
  } catch (const std::exception&) {
    return 0;
  }
}

std::string RemovalQuestion(int n, int m, const std::string& login, const std::string& fullName) {
  // One user (or n of zero) names the login, with the full name in parentheses when there is one.
  // For example, n=3 and m=2 give "Удалить 3-x пользователей в 2-x базах данных?" followed by the
  // scope text.
  if (n <= 1) {
    const std::string name = fullName.empty() ? std::string() : "(" + fullName + ")";
    return Format("Удалить пользователя «%s» %s?", login, name) + kRemovalScope;
  }
  char text[256];
  std::snprintf(text, sizeof text, "Удалить %d%s пользователей в %d%s %s", n, NameSuffix(n).c_str(), m,
                BaseSuffix(m).c_str(), m == 1 ? "базе данных?" : "базах данных?");
  return text + std::string(kRemovalScope);
}

TConnectParams* FindUserEntry(TConnectArray& list, const std::string& login, const TEventWriteLogMsg& log) {
  for (TConnectParams& entry : list) {
    if (!IsConnectedEntry(entry)) continue;
    std::shared_ptr<wardlock::IVKUserInfo> user;
    std::string error;
    // Returns the first connected entry that has the login. Misses and read errors in the entries
    // before it are logged, except interrupted reads, which are skipped silently.
    const int32_t found = entry.DB->FindUser(login, user, error);
    if (found == wardlock::kUserFound) return &entry;
    if (!log || found == wardlock::kUserReadInterrupted) continue;
    const std::string where = "[" + entry.serverName + ":" + entry.dbname + "]";
    if (found == wardlock::kUserMissing)
      log("В базе данных " + where + " нет пользователя " + login + ".");
    else
      log("Ошибка чтения пользователя " + login + " в базе данных " + where + ": " + error);
  }
  return nullptr;
}

int32_t URemoveExecute(TConnectParams& entry, const std::string& login, const TEventWriteLogMsg& log) {
  // A missing handle answers 1 without logging; any nonzero result is a failure.
  if (!entry.DB) return 1;
  std::string error;
  const int32_t r = entry.DB->RemoveUser(login, error);
  if (log)
    log(r != 0 ? Format("Ошибка при удалении «%s»: %s", login, error) : Format("%s - Удалён: %s", entry.dbname, login));
  return r;
}

void RemoveUsers(TConnectArray& list, const std::vector<std::string>& logins, const TEventWriteLogMsg& log) {
  // Every login is tried on every connected entry; a failure is logged and does not stop the rest.
  for (auto& entry : list)
    if (IsConnectedEntry(entry))
      for (const auto& login : logins) URemoveExecute(entry, login, log);
}

void GatherActiveUsers(TConnectArray& list, const SettingsDB& settings) {
  // The table is emptied and its autoincrement counter reset before any entry is read, so the
  // cache holds only this pass's statistics.
  Execute(settings, "DELETE FROM CacheActiveUsers");
  Execute(settings, "DELETE FROM SQLITE_SEQUENCE WHERE name='CacheActiveUsers';");
  for (auto& entry : list) {
    if (!entry.GridSelected || !entry.DB) continue;
    std::shared_ptr<wardlock::IVKUserStatList> stats;
    // An entry whose statistics cannot be read adds nothing and does not stop the others.
    if (entry.DB->GetUserStats(stats) != 0 || !stats) continue;
    CacheActiveUsersInsert(settings, entry.id, *stats);
  }
}

}  // namespace vkadmin
