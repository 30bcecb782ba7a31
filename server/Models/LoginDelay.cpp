#include "Models/LoginDelay.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace Models {

namespace {

using Clock = std::chrono::steady_clock;

// Addresses remembered at most: beyond, those whose last failure is oldest are forgotten.
constexpr std::size_t kMaxAddresses = 16384;

struct Failures {
  unsigned count = 0;
  Clock::time_point last;
};

std::mutex gMutex;
std::unordered_map<std::string, Failures> gFailures;

bool Expired(const Failures& f, Clock::time_point now) { return now - f.last >= kFailedLoginsKept; }

// Makes room for one more address. gMutex held.
void MakeRoom(Clock::time_point now) {
  std::erase_if(gFailures, [&](const auto& entry) { return Expired(entry.second, now); });
  while (gFailures.size() >= kMaxAddresses) {
    const auto oldest = std::min_element(gFailures.begin(), gFailures.end(),
                                         [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    gFailures.erase(oldest);
  }
}

}  // namespace

std::chrono::milliseconds LoginDelay(const std::string& client) {
  std::lock_guard lock(gMutex);
  const auto found = gFailures.find(client);
  if (found == gFailures.end() || found->second.count < 2) return std::chrono::milliseconds(0);
  if (Expired(found->second, Clock::now())) {
    gFailures.erase(found);
    return std::chrono::milliseconds(0);
  }
  std::chrono::milliseconds delay = kFirstLoginDelay;
  for (unsigned n = 2; n < found->second.count && delay < kMaxLoginDelay; ++n) delay *= 2;
  return std::min(delay, kMaxLoginDelay);
}

void LoginFailed(const std::string& client) {
  std::lock_guard lock(gMutex);
  const Clock::time_point now = Clock::now();
  auto found = gFailures.find(client);
  if (found == gFailures.end()) {
    if (gFailures.size() >= kMaxAddresses) MakeRoom(now);
    found = gFailures.emplace(client, Failures{}).first;
  } else if (Expired(found->second, now)) {
    found->second.count = 0;
  }
  found->second.count = std::min(found->second.count + 1, 64u);
  found->second.last = now;
}

void LoginSucceeded(const std::string& client) {
  std::lock_guard lock(gMutex);
  gFailures.erase(client);
}

void ForgetFailedLogins() {
  std::lock_guard lock(gMutex);
  gFailures.clear();
}

}  // namespace Models
