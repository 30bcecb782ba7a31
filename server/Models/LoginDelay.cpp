#include "Models/LoginDelay.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace Models {

namespace {

using Clock = LoginClock;

// Addresses remembered at most: beyond, those whose last failure is oldest are forgotten.
constexpr std::size_t kMaxAddresses = 16384;

struct Failures {
  unsigned count = 0;
  Clock::time_point last;  // of the last failure
  Clock::time_point next;  // the turn of the address's next login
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

std::chrono::milliseconds LoginSpacing(unsigned failures) {
  if (failures < 2) return std::chrono::milliseconds(0);
  std::chrono::milliseconds spacing = kFirstLoginSpacing;
  for (unsigned n = 2; n < failures && spacing < kMaxLoginSpacing; ++n) spacing *= 2;
  return std::min(spacing, kMaxLoginSpacing);
}

LoginTurn TakeLoginTurn(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(gMutex);
  const auto found = gFailures.find(client);
  if (found == gFailures.end()) return {};
  Failures& f = found->second;
  if (Expired(f, now)) {
    gFailures.erase(found);
    return {};
  }
  const std::chrono::milliseconds spacing = LoginSpacing(f.count);
  if (spacing.count() == 0) return {};
  const Clock::time_point turn = std::max(now, f.next);
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(turn - now);
  // Turns further off are not handed out: they would come due together, a burst again.
  if (wait > kMaxLoginWait) return {spacing, true, wait};
  f.next = turn + spacing;
  return {wait, false, {}};
}

void LoginFailed(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(gMutex);
  auto found = gFailures.find(client);
  if (found == gFailures.end()) {
    if (gFailures.size() >= kMaxAddresses) MakeRoom(now);
    found = gFailures.emplace(client, Failures{}).first;
  } else if (Expired(found->second, now)) {
    found->second = Failures{};
  }
  Failures& f = found->second;
  f.count = std::min(f.count + 1, 64u);
  f.last = now;
  f.next = std::max(f.next, now + LoginSpacing(f.count));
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
