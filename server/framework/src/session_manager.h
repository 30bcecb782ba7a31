#pragma once
// Framework sessions by id, with an idle timeout. Ids are generated here; a cookie
// naming an unknown (or expired) session gets a new id, never the one the client sent.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "web/session.h"

namespace web::detail {

class SessionManager {
 public:
  void setTimeout(std::uint64_t idleSeconds) { state_->timeoutMs = static_cast<std::int64_t>(idleSeconds) * 1000; }
  // The session named by the cookie value if it exists and has not idled out; else a new
  // one (second = true) that is kept only once something is stored in it.
  std::pair<SessionPtr, bool> findOrCreate(std::string_view cookieValue);
  std::size_t size() const;  // the sessions kept
  void clear();

 private:
  struct Entry {
    SessionPtr session;
    std::int64_t lastUsedMs;
  };
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>()(id); }
  };
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Entry, IdHash, std::equal_to<>> sessions;
    std::int64_t nextSweepMs = 0;
  };
  static constexpr std::size_t kShards = 16;
  // Shared with the sessions not kept yet, which may outlive the manager.
  struct State {
    std::atomic<std::int64_t> timeoutMs{0};
    std::array<Shard, kShards> shards;
    Shard& shardOf(std::string_view id) { return shards[std::hash<std::string_view>()(id) % kShards]; }
    void sweep(Shard& shard, std::int64_t now);
    void keep(const SessionPtr& session);
  };

  static std::int64_t NowMs();
  static std::string NewId();

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace web::detail
