// Wardlock's database connector and message sinks, as the administration program binds them
// by name. Results are 0 for success; texts are UTF-8; objects live in std::shared_ptr.
// No exception leaves the library. Slot numbers count as the directory library's own
// interfaces count them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "wardlock/users.h"

namespace wardlock {

// Database kinds of Connect.
inline constexpr uint8_t kPostgreSQL = 2;

class IVKConnectDB {
 public:
  virtual ~IVKConnectDB() = default;

  // Opens the connection: server is "host:port" (an IPv6 host in brackets), one TCP server
  // and nothing else. Non-zero with the reason in error otherwise; the reason never holds
  // the password.
  /* 1 */ virtual int32_t Connect(uint8_t kind, const std::string& user, const std::string& password,
                                  const std::string& server, const std::string& database, std::string& error) = 0;
  /* 2 */ virtual int32_t Disconnect() = 0;
  // The database's schema version (the highest row of versioninfo); non-zero, version -1,
  // when there is none or no connection.
  /* 3 */ virtual int32_t GetDBVersion(int32_t& version) = 0;

  // The users of the database (every one: mode is kept for the callers' sake). 1 when the
  // database has no users table.
  /* 9 */ virtual int32_t GetUsers(int32_t mode, std::shared_ptr<IVKUserList>& users) = 0;
  /* 10 */ virtual int32_t GetPGUsers(std::shared_ptr<IPGUserList>& logins) = 0;
  // 0 when the login is a user of this database.
  /* 11 */ virtual int32_t GetUserInfo(const std::string& login, std::shared_ptr<IVKUserInfo>& user) = 0;
  // Takes the login out of this database and out of role_verkant, so that it can no
  // longer log in through the server to any database of it (see README).
  /* 13 */ virtual int32_t RemoveUser(const std::string& login, std::string& error) = 0;
  // The rights of the connected login, as read when it connected.
  /* 15 */ virtual int32_t GetCurrentUserInfo(std::shared_ptr<IVKUserInfo>& user) = 0;
  // The same, read again.
  /* 16 */ virtual int32_t LoadCurrentUserInfo(std::shared_ptr<IVKUserInfo>& user) = 0;
  // An empty record for a new user.
  /* 17 */ virtual int32_t NewUser(std::shared_ptr<IVKUserInfoEdit>& user) = 0;
  // The roles of the database; empty below schema version 50.
  /* 19 */ virtual int32_t GetRoles(std::shared_ptr<IVKRoleList>& roles) = 0;
  // Creates or changes the user's login, its users row and its project access, in one
  // transaction.
  /* 23 */ virtual int32_t SaveUser(const std::shared_ptr<IVKUserInfo>& user, std::string& error) = 0;
  // The directory data of the account of the next SaveUser (JSON text).
  /* 24 */ virtual int32_t SetDomainUserData(std::string& json) = 0;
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
