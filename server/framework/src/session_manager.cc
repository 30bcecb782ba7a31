/*
 * Keeps sessions in 16 shards, each a mutex-guarded map from id to the session and its last use,
 * with the shard chosen by hashing the id. findOrCreate returns a listed session that has not
 * idled out and refreshes its time; otherwise it makes a new session with a fresh lowercase GUID
 * id, which enters a shard only when its callback calls State::keep. Idle entries are swept
 * lazily, one shard at a time, during lookups and keeps.
 */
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

// The caller holds shard.mutex. The next sweep is due after the timeout clamped to 1–60 s: a
// 300000 ms timeout sweeps again in 60 s, a 200 ms one in 1 s.
void SessionManager::State::sweep(Shard& shard, std::int64_t now) {
  const std::int64_t timeout = timeoutMs;
  std::erase_if(shard.sessions, [&](const auto& kv) { return now - kv.second.lastUsedMs > timeout; });
  shard.nextSweepMs = now + std::clamp<std::int64_t>(timeout, 1000, 60000);
}

void SessionManager::State::keep(const SessionPtr& session) {
  const std::int64_t now = NowMs();
  Shard& shard = shardOf(session->sessionId());
  std::lock_guard lock(shard.mutex);
  if (timeoutMs > 0 && now >= shard.nextSweepMs) sweep(shard, now);
  shard.sessions.emplace(session->sessionId(), Entry{session, now});
}

std::pair<SessionPtr, bool> SessionManager::findOrCreate(std::string_view cookieValue) {
  if (!cookieValue.empty()) {
    const std::int64_t now = NowMs();
    const std::int64_t timeout = state_->timeoutMs;
    Shard& shard = state_->shardOf(cookieValue);
    std::lock_guard lock(shard.mutex);
    if (timeout > 0 && now >= shard.nextSweepMs) state_->sweep(shard, now);
    auto it = shard.sessions.find(cookieValue);
    if (it != shard.sessions.end()) {
      // An entry idle for exactly timeout ms still counts: with timeout 1000 and last use at 5000,
      // a lookup at 6000 keeps it, while one at 6001 erases it and issues a new id.
      if (timeout == 0 || now - it->second.lastUsedMs <= timeout) {
        // Written only when it changes: a session shared by connections on several I/O
        // threads then stays in every thread's cache.
        if (it->second.lastUsedMs != now) it->second.lastUsedMs = now;
        return {it->second.session, false};
      }
      shard.sessions.erase(it);
    }
  }
  // Not listed until something is stored: the session goes with its request otherwise.
  auto session = std::make_shared<Session>(NewId(), [weak = std::weak_ptr<State>(state_)](const SessionPtr& s) {
    if (auto state = weak.lock()) state->keep(s);
  });
  return {std::move(session), true};
}

std::size_t SessionManager::size() const {
  std::size_t n = 0;
  for (const auto& shard : state_->shards) {
    std::lock_guard lock(shard.mutex);
    n += shard.sessions.size();
  }
  return n;
}

void SessionManager::clear() {
  for (auto& shard : state_->shards) {
    std::lock_guard lock(shard.mutex);
    shard.sessions.clear();
  }
}

}  // namespace web::detail
