// Wardlock's database connector and message sinks, as the administration program binds them
// by name. Results are 0 for success; texts are UTF-8; objects live in std::shared_ptr.
// No exception leaves the library. Slot numbers count as the directory library's own
// interfaces count them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "wardlock/journal.h"
#include "wardlock/users.h"

namespace wardlock {

// Database kinds of Connect.
inline constexpr uint8_t kPostgreSQL = 2;

// What IVKConnectDB::FindUser answers.
inline constexpr int32_t kUserFound = 0;
inline constexpr int32_t kUserMissing = 1;  // no user of that login, or no users table
inline constexpr int32_t kUserReadFailed = 2;  // the read failed: the reason in error
inline constexpr int32_t kUserReadInterrupted = 3;  // closed or interrupted first: nothing was read

class IVKConnectDB {
 public:
  virtual ~IVKConnectDB() = default;

  // Opens the connection: server is "host:port" (an IPv6 host in brackets), one TCP server
  // and nothing else. Non-zero with the reason in error otherwise; the reason never holds
  // the password.
  /* 1 */ virtual int32_t Connect(uint8_t kind, const std::string& user, const std::string& password,
                                  const std::string& server, const std::string& database, std::string& error) = 0;
  // Closes the connection. A call running on it meanwhile is interrupted (see Interrupt), not
  // waited for.
  /* 2 */ virtual int32_t Disconnect() = 0;
  // The database's schema version (the highest row of versioninfo); non-zero, version -1,
  // when there is none or no connection.
  /* 3 */ virtual int32_t GetDBVersion(int32_t& version) = 0;
  // How many backup copies of a changed row the database keeps; 1, depth 0, when the
  // database keeps no depth.
  /* 5 */ virtual int32_t GetRollbackDepth(int32_t& depth) = 0;
  // A negative depth is refused.
  /* 6 */ virtual int32_t SetRollbackDepth(int32_t& depth) = 0;

  // The users of the database (every one: mode is kept for the callers' sake). 1 when the
  // database has no users table.
  /* 9 */ virtual int32_t GetUsers(int32_t mode, std::shared_ptr<IVKUserList>& users) = 0;
  /* 10 */ virtual int32_t GetPGUsers(std::shared_ptr<IPGUserList>& logins) = 0;
  // 0 when the login is a user of this database.
  /* 11 */ virtual int32_t GetUserInfo(const std::string& login, std::shared_ptr<IVKUserInfo>& user) = 0;
  // Takes the login out of this database and out of role_verkant, so that it can no
  // longer log in through the server to any database of it (see README).
  /* 13 */ virtual int32_t RemoveUser(const std::string& login, std::string& error) = 0;
  // The rights of the connected login, as read when it connected (or last loaded): a value at
  // hand, answered at once also while another call runs on the connection.
  /* 15 */ virtual int32_t GetCurrentUserInfo(std::shared_ptr<IVKUserInfo>& user) = 0;
  // The same, read again.
  /* 16 */ virtual int32_t LoadCurrentUserInfo(std::shared_ptr<IVKUserInfo>& user) = 0;
  // An empty record for a new user.
  /* 17 */ virtual int32_t NewUser(std::shared_ptr<IVKUserInfoEdit>& user) = 0;
  // The roles of the database; empty below schema version 50.
  /* 19 */ virtual int32_t GetRoles(std::shared_ptr<IVKRoleList>& roles) = 0;
  // The projects named in the journal, sorted.
  /* 20 */ virtual int32_t GetJournalProjects(TJourProjectList& projects) = 0;
  // The client sessions of the connected database.
  /* 22 */ virtual int32_t GetUserStats(std::shared_ptr<IVKUserStatList>& stats) = 0;
  // Creates or changes the user's login, its users row and its project access, in one
  // transaction.
  /* 23 */ virtual int32_t SaveUser(const std::shared_ptr<IVKUserInfo>& user, std::string& error) = 0;
  // Keeps an account's directory data (JSON text) for the next SaveUser alone, which stores
  // it with the user it saves, in its transaction (a failed save drops it).
  /* 24 */ virtual int32_t SetDomainUserData(std::string& json) = 0;
  // The journal's categories; empty below schema version 51.
  /* 25 */ virtual int32_t GetLogEventObjectTypes(std::shared_ptr<IVKLogEventObjectTypeList>& types) = 0;
  // The events the filter selects, in time and then id order.
  /* 26 */ virtual int32_t GetJournalEvents(RVKJournalEventFilter& filter,
                                            std::shared_ptr<IVKEventJournalList>& events) = 0;
  /* 27 */ virtual int32_t GetProtocolSessions(RVKProtocolEventFilter& filter,
                                               std::shared_ptr<IVKProtocolSessionList>& sessions) = 0;
  /* 28 */ virtual int32_t GetLockedObjects(std::shared_ptr<IVKLockedObjectList>& objects) = 0;
  // 0 when the lock was there and is gone.
  /* 29 */ virtual int32_t UnlockObject(int64_t id) = 0;
  // Sessions that began before the date-time.
  /* 30 */ virtual int32_t DeleteProtocolOlderThan(double dateTime) = 0;
  // Events before the date-time, with their backup rows.
  /* 31 */ virtual int32_t DeleteJournalOlderThan(double dateTime) = 0;
  // Writes the newest backup copy of the action back over its catalogue row. method must
  // be the restore method of the action's category. 0 with GetRestored false when there
  // is nothing to write back (see the message).
  /* 33 */ virtual int32_t RollbackAction(int32_t actionId, const std::string& method,
                                          std::shared_ptr<IVKRollbackBackupInfo>& result) = 0;

  // Stores the directory data (a JSON object's text) of this database's user login at once;
  // the data SetDomainUserData keeps is left alone. 0 also when the database keeps no
  // directory data (no table for it); 1 with the reason when the text is no JSON object or
  // login is no user of this database.
  virtual int32_t StoreDomainUserData(const std::string& login, const std::string& json, std::string& error) = 0;

  // GetUserInfo that tells why a login was not found: kUserFound with the user, kUserMissing,
  // kUserReadFailed with the server's or the cut's text in error (also sent to the SQL error
  // sink), or kUserReadInterrupted when Disconnect or Interrupt came before or during the read
  // (nothing sent to a sink).
  virtual int32_t FindUser(const std::string& login, std::shared_ptr<IVKUserInfo>& user, std::string& error) = 0;

  // Stops the work on the connection from any thread, without waiting for it: the server is
  // asked to cancel the statement running and the connection is cut, so the call running
  // fails at once (1, with the server's or the cut's text) also when the server no longer
  // answers, and so does every later call until the next Connect. A Connect under way fails
  // once its connect returns. Failures it causes are stopped work, not errors: nothing of
  // them goes to the sinks.
  virtual void Interrupt() = 0;
};

// The four sinks: each receives the library's messages of its kind, from any thread.
class IVKEventExcept {
 public:
  virtual ~IVKEventExcept() = default;
  virtual void OnExcept(const std::string& text) = 0;
};
class IVKEventInfo {
 public:
  virtual ~IVKEventInfo() = default;
  virtual void OnInfo(const std::string& text) = 0;
};
class IVKEventSQLExcept {
 public:
  virtual ~IVKEventSQLExcept() = default;
  virtual void OnSQLExcept(const std::string& text) = 0;
};
class IVKEventSQL {
 public:
  virtual ~IVKEventSQL() = default;
  virtual void OnSQL(const std::string& text) = 0;
};

}  // namespace wardlock

extern "C" {

// A new, unconnected connector.
typedef int32_t (*WardlockGetConnectorFn)(std::shared_ptr<wardlock::IVKConnectDB>* connector);
// decode false: the stored form of a password; decode true: the password of a stored form.
// Non-zero, result empty, when a stored form is not one or was changed.
typedef int32_t (*WardlockCodeDecodeFn)(const std::string* source, bool decode, std::string* result);
// Registers a sink (null: none); later messages of its kind go to it.
typedef void (*WardlockSetVKUserEventExceptFn)(const std::shared_ptr<wardlock::IVKEventExcept>* sink);
typedef void (*WardlockSetVKUserEventInfoFn)(const std::shared_ptr<wardlock::IVKEventInfo>* sink);
typedef void (*WardlockSetVKUserEventSQLExceptFn)(const std::shared_ptr<wardlock::IVKEventSQLExcept>* sink);
typedef void (*WardlockSetVKUserEventSQLFn)(const std::shared_ptr<wardlock::IVKEventSQL>* sink);

}  // extern "C"
