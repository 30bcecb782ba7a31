// What a login may connect to, and how many logins connect at once to one database server:
// a server that accepts connections and never answers holds each connect for the engine's
// whole timeout, and must not hold the whole login lane that way.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <lode/server_address.h>

namespace Models {

// The database servers a login may name (texts as a login sends them, read with the
// default port); empty: any. Throws std::invalid_argument naming an entry that is no server.
void SetDatabaseServers(const std::vector<std::string>& servers);
// Whether a login may name this server (always, when none are configured).
bool DatabaseServerAllowed(const lode::ServerAddress& server);

// At most this many logins connect at once to one server (host in any letter case and
// port); 0: no bound.
void SetConnectsPerServer(std::size_t limit);
std::size_t ConnectsPerServer();

// One connect in flight to a server, counted while the place lives.
class ServerPlace {
 public:
  // The place, or null while the server's places are all taken.
  static std::unique_ptr<ServerPlace> Take(const lode::ServerAddress& server);
  ~ServerPlace();
  ServerPlace(const ServerPlace&) = delete;
  ServerPlace& operator=(const ServerPlace&) = delete;

 private:
  explicit ServerPlace(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace Models
