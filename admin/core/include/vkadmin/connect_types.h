// How every window and operation of the administration program names a database: the
// entry record TConnectParams, the program's list of entries, and the result record of
// database operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wardlock/connector.h>

namespace lode::db {
class PgConnection;
}

namespace vkadmin {

// What a database operation answers. Every operation sets DoneSuccess itself.
struct TConResult {
  bool DoneSuccess = false;
  std::string EMessage;
  int32_t DBVer = 0;
};

// A log line of a run; a refresh of the server list.
using TEventWriteLogMsg = std::function<void(const std::string&)>;
using TEventUpdateDBList = std::function<void()>;

inline constexpr uint16_t kDefaultServerPort = 5432;

struct TConnectParams {
  int32_t id = 0;  // DBList id
  std::string serverName;
  uint16_t serverPort = 0;
  std::string username;
  std::string password;  // plain, or CodeDecode's stored form when EncryptedPassword
  bool EncryptedPassword = false;
  std::string dbname;
  int64_t idRecord = 0;
  std::shared_ptr<wardlock::IVKConnectDB> DB;  // the entry's connection, null when none
  int32_t DBVer = 0;  // -1 while a connection attempt has not produced one
  int32_t Status = 0;
  bool GridSelected = false;  // the program holds an open connection to the entry
  int32_t GridRow = 0;
  std::shared_ptr<wardlock::IPGUserList> PGUsers;  // logins of the server, null when not loaded

  // Disconnects DB, then empties everything but id.
  void Clear();
  // Connects DB through the directory library: 0, DBVer the schema version; non-zero with
  // the library's text in AError otherwise (DBVer -1). The caller sets GridSelected and Status.
  int32_t Connect(std::string& AError);
  // Equal for equal entries within a run; the password cannot be recovered from it.
  std::string ConnectHash() const;
  // "server:port/database [version]"
  std::string GetInfoString() const;
  // The password in clear: decoded when EncryptedPassword. False, with the reason in error,
  // when it cannot be decoded.
  bool PlainPassword(std::string& plain, std::string& error) const;
};

using PConnectParams = TConnectParams*;
using TConnectArray = std::vector<TConnectParams>;

// The program's list of database entries.
extern TConnectArray ConnectList;

// serverName or dbname of the first entry with that id; "—" when there is none.
std::string GetConnectServerName(const TConnectArray& list, int32_t id);
std::string GetConnectDBName(const TConnectArray& list, int32_t id);
int SelectedConnectCount(const TConnectArray& list);
// Index of the first entry SameConnect with entry; -1 when none.
int IndexOfConnect(const TConnectArray& list, const TConnectParams& entry);
// Server, port, login and database equal (exactly); password and id do not count.
bool SameConnect(const TConnectParams& a, const TConnectParams& b);

// A PostgreSQL connection of the program's own to the entry's database (application name
// "VKAdmin"), open on success. An entry without server or port gives no connection and no
// message; a server text that is not one TCP host is refused before connecting.
TConResult OpenPGConnection(const TConnectParams& entry, std::shared_ptr<lode::db::PgConnection>& connection);

}  // namespace vkadmin
