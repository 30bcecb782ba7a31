#include "Models/EngineConnects.h"

#include <lodebase/ref.h>
#include <lodebase/session.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Models {

namespace {

// How often a stop disconnects a session again while its connect is listed.
constexpr std::chrono::milliseconds kDisconnectAgain{20};

struct Connects {
  std::mutex mutex;
  std::condition_variable finished;  // a connect was taken off the list
  bool stopping = false;
  // By session; stopped: the stop has disconnected it.
  std::unordered_map<IGeoConnectDB*, bool> running;
  std::vector<std::thread> disconnects;  // begun by a stop
};

Connects& State() {
  static Connects* connects = new Connects;  // lives until the process ends
  return *connects;
}

}  // namespace

EngineConnect::EngineConnect(IGeoConnectDB* session) : session_(session) {
  Connects& c = State();
  std::lock_guard lock(c.mutex);
  stopped_ = c.stopping;
  if (stopped_) return;
  listed_ = c.running.emplace(session, false).second;
}

bool EngineConnect::finish() {
  if (!listed_) return stopped_;
  Connects& c = State();
  std::lock_guard lock(c.mutex);
  listed_ = false;
  const auto found = c.running.find(session_);
  if (found != c.running.end()) {
    stopped_ = found->second;
    c.running.erase(found);
    c.finished.notify_all();
  }
  return stopped_;
}

void StopEngineConnects() {
  Connects& c = State();
  std::lock_guard lock(c.mutex);
  c.stopping = true;
  // A Disconnect returns once the connect has: one still making its connection would keep
  // the others' disconnects, and the rest of the stop, waiting behind it. A Disconnect ends
  // a connect that has begun in the engine; one listed but not begun yet (its thread not in
  // the engine's connect) begins after it as if nothing had happened, so the session is
  // disconnected again until its connect has returned.
  for (auto& [session, stopped] : c.running) {
    stopped = true;
    c.disconnects.emplace_back([&c, session, held = lode::Ref<IGeoConnectDB>::Share(session)] {
      std::unique_lock lock(c.mutex);
      do {
        lock.unlock();
        held->Disconnect();
        lock.lock();
      } while (!c.finished.wait_for(lock, kDisconnectAgain, [&] { return !c.running.contains(session); }));
    });
  }
}

void FinishEngineConnectStops() {
  std::vector<std::thread> disconnects;
  {
    Connects& c = State();
    std::lock_guard lock(c.mutex);
    disconnects.swap(c.disconnects);
  }
  for (std::thread& t : disconnects) t.join();
}

void OpenEngineConnects() {
  FinishEngineConnectStops();
  Connects& c = State();
  std::lock_guard lock(c.mutex);
  c.stopping = false;
}

}  // namespace Models
