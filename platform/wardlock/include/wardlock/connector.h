// Wardlock's database connector and message sinks, as the administration program binds them
// by name. Results are 0 for success; texts are UTF-8; objects live in std::shared_ptr.
// No exception leaves the library. Slot numbers count as the directory library's own
// interfaces count them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace wardlock {

// Database kinds of Connect.
inline constexpr uint8_t kPostgreSQL = 2;

// Logins of a PostgreSQL server, loaded by the directory functions.
class IPGUserList;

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
