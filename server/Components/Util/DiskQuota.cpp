#include "Components/Util/DiskQuota.h"

#include <web/log.h>

#include <exception>
#include <vector>

namespace Util {

namespace {

std::string Mebibytes(uint64_t bytes) {
  const uint64_t mib = 1024 * 1024;
  return bytes % mib == 0 ? std::to_string(bytes / mib) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

DiskQuota& DiskQuota::Server() {
  static DiskQuota quota;
  return quota;
}

void DiskQuota::SetPerLogin(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  perLogin_ = bytes;
}

void DiskQuota::AddStore(const std::string& store, Counter counter) {
  std::lock_guard lock(mutex_);
  counters_[store] = std::move(counter);
  limits_.try_emplace(store, kDefaultStoreLimit);
}

void DiskQuota::SetStoreLimit(const std::string& store, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  limits_[store] = bytes;
}

std::unique_lock<std::mutex> DiskQuota::Hold() { return std::unique_lock(holdMutex_); }

void DiskQuota::Check(const std::string& store, const std::string& user, uint64_t bytes) const {
  uint64_t perLogin, limit = kDefaultStoreLimit;
  std::vector<std::pair<std::string, Counter>> counters;
  {
    std::lock_guard lock(mutex_);
    perLogin = perLogin_;
    if (auto it = limits_.find(store); it != limits_.end()) limit = it->second;
    counters.assign(counters_.begin(), counters_.end());
  }
  uint64_t userBytes = 0, storeBytes = 0;
  for (const auto& [name, counter] : counters) {
    // A store that cannot be read (its folder gone or replaced) holds nothing to count; the
    // write that asked goes on and meets that store's own fault if it is the one written.
    Usage usage{};
    try {
      usage = counter(user);
    } catch (const std::exception& e) {
      LOG_WARN << "Disk quota: the " << name << " store cannot be counted: " << e.what();
    }
    userBytes += usage.user;
    if (name == store) storeBytes = usage.total;
  }
  if (userBytes + bytes > perLogin) {
    LOG_ERROR << "Disk quota of " << user << " exceeded: " << userBytes << " bytes kept, " << bytes << " more asked";
    throw QuotaExceeded("Disk quota exceeded: the login keeps " + std::to_string(userBytes) +
                        " bytes in uploads, exports, scenarios and saved filters, and " + std::to_string(bytes) +
                        " more would pass its quota of " + Mebibytes(perLogin) +
                        ". Delete uploads or scenarios, or wait for old ones to expire.");
  }
  if (storeBytes + bytes > limit) {
    LOG_ERROR << "The " << store << " store is full: " << storeBytes << " bytes kept, " << bytes << " more asked";
    throw QuotaExceeded("Disk quota exceeded: the server's " + store + " hold " + std::to_string(storeBytes) +
                        " bytes, and " + std::to_string(bytes) + " more would pass their limit of " + Mebibytes(limit) +
                        ". Try again once old ones have expired.");
  }
}

}  // namespace Util
