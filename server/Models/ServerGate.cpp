#include "Models/ServerGate.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace Models {

namespace {

constexpr uint16_t kPostgreSQLPort = 5432;

std::mutex gMutex;
std::vector<std::string> gAllowed;  // keys of the configured servers
std::unordered_map<std::string, std::size_t> gInFlight;  // connects per server key
std::atomic<std::size_t> gPerServer{0};

// Host names compare in any letter case.
std::string KeyOf(const lode::ServerAddress& server) {
  std::string host = server.host;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host + "|" + std::to_string(server.port);
}

}  // namespace

void SetDatabaseServers(const std::vector<std::string>& servers) {
  std::vector<std::string> keys;
  for (const std::string& text : servers) {
    const auto server = lode::ParseServerAddress(text, kPostgreSQLPort);
    if (!server) throw std::invalid_argument(text);
    keys.push_back(KeyOf(*server));
  }
  std::lock_guard lock(gMutex);
  gAllowed = std::move(keys);
}

bool DatabaseServerAllowed(const lode::ServerAddress& server) {
  std::lock_guard lock(gMutex);
  return gAllowed.empty() || std::find(gAllowed.begin(), gAllowed.end(), KeyOf(server)) != gAllowed.end();
}

void SetConnectsPerServer(std::size_t limit) { gPerServer = limit; }
std::size_t ConnectsPerServer() { return gPerServer; }

std::unique_ptr<ServerPlace> ServerPlace::Take(const lode::ServerAddress& server) {
  std::string key = KeyOf(server);
  std::lock_guard lock(gMutex);
  std::size_t& inFlight = gInFlight[key];
  const std::size_t limit = gPerServer;
  if (limit > 0 && inFlight >= limit) {
    if (inFlight == 0) gInFlight.erase(key);
    return nullptr;
  }
  ++inFlight;
  return std::unique_ptr<ServerPlace>(new ServerPlace(std::move(key)));
}

ServerPlace::~ServerPlace() {
  std::lock_guard lock(gMutex);
  const auto it = gInFlight.find(key_);
  if (it != gInFlight.end() && --it->second == 0) gInFlight.erase(it);
}

}  // namespace Models
