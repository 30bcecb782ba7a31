// Disk use of the server's stores (uploads, exports, scenarios, saved filters): a quota
// that each login (user name) may keep in all of them together, and a limit for each store
// in all. A write that would pass either is refused before anything is written.
#pragma once

#include <web/http_types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace Util {

// The answer to a refused write.
inline constexpr auto k507InsufficientStorage = static_cast<web::HttpStatusCode>(507);

// A refused write; what() is the text for the client.
class QuotaExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DiskQuota {
 public:
  // Bytes a store holds: for one user and in all.
  struct Usage {
    uint64_t user = 0;
    uint64_t total = 0;
  };
  using Counter = std::function<Usage(const std::string& user)>;

  static constexpr uint64_t kDefaultPerLogin = 1024ull * 1024 * 1024;
  static constexpr uint64_t kDefaultStoreLimit = 10ull * 1024 * 1024 * 1024;

  // The one quota of the server.
  static DiskQuota& Server();

  void SetPerLogin(uint64_t bytes);
  // A store by name ("uploads"), with how to count what it holds; its limit stays as set.
  void AddStore(const std::string& store, Counter counter);
  void SetStoreLimit(const std::string& store, uint64_t bytes);

  // Holds the quota while a write is checked and made, so that two writes do not both pass
  // on the same room. Stores count under their own locks, taken after this one.
  std::unique_lock<std::mutex> Hold();
  // Throws QuotaExceeded when bytes more for user in store would pass the user's quota
  // over all stores or the store's limit. Call with Hold() held.
  void Check(const std::string& store, const std::string& user, uint64_t bytes) const;

 private:
  std::mutex holdMutex_;
  mutable std::mutex mutex_;  // the settings below
  uint64_t perLogin_ = kDefaultPerLogin;
  std::map<std::string, Counter> counters_;
  std::map<std::string, uint64_t> limits_;
};

}  // namespace Util
