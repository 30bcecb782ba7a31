#include "session_manager.h"

#include <algorithm>

#include "lode/guid.h"

namespace web::detail {

std::int64_t SessionManager::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string SessionManager::NewId() {
  std::string id = lode::GuidToString(lode::NewGuid());
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return id;
}

void SessionManager::sweep(Shard& shard, std::int64_t now) {
  std::erase_if(shard.sessions, [&](const auto& kv) { return now - kv.second.lastUsedMs > timeoutMs_; });
  shard.nextSweepMs = now + std::clamp<std::int64_t>(timeoutMs_, 1000, 60000);
}

std::pair<SessionPtr, bool> SessionManager::findOrCreate(std::string_view cookieValue) {
  const std::int64_t now = NowMs();
  if (!cookieValue.empty()) {
    Shard& shard = shardOf(cookieValue);
    std::lock_guard lock(shard.mutex);
    if (timeoutMs_ > 0 && now >= shard.nextSweepMs) sweep(shard, now);
    auto it = shard.sessions.find(cookieValue);
    if (it != shard.sessions.end()) {
      if (timeoutMs_ == 0 || now - it->second.lastUsedMs <= timeoutMs_) {
        // Written only when it changes: a session shared by connections on several I/O
        // threads then stays in every thread's cache.
        if (it->second.lastUsedMs != now) it->second.lastUsedMs = now;
        return {it->second.session, false};
      }
      shard.sessions.erase(it);
    }
  }
  std::string id = NewId();
  auto session = std::make_shared<Session>(id);
  Shard& shard = shardOf(id);
  std::lock_guard lock(shard.mutex);
  if (timeoutMs_ > 0 && now >= shard.nextSweepMs) sweep(shard, now);
  shard.sessions.emplace(std::move(id), Entry{session, now});
  return {session, true};
}

std::size_t SessionManager::size() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    n += shard.sessions.size();
  }
  return n;
}

void SessionManager::clear() {
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    shard.sessions.clear();
  }
}

}  // namespace web::detail
