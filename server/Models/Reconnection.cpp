/*
 * Reconnects stored sessions on up to kReconnectionThreads threads, each pulling the next session
 * from a shared queue under a mutex until the queue is empty. One batch at a time is held in
 * gRunning. Starting a batch stops the earlier one, and stopping clears the queue and joins the
 * threads, so only the sessions already taken finish.
 */
#include "Models/Reconnection.h"

#include <web/log.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace Models {

namespace {

class Reconnection {
 public:
  explicit Reconnection(std::vector<SessionPtr> sessions) : queue_(sessions.begin(), sessions.end()) {
    // One thread per session up to the cap: 3 sessions start 3 threads, 40 start 16, and none
    // starts none.
    const size_t threads = std::min(queue_.size(), kReconnectionThreads);
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  // Lets the reconnections under way finish; the others are not begun.
  ~Reconnection() {
    {
      std::lock_guard lock(mutex_);
      // Each thread then finds the queue empty at its next look and returns, so the join below
      // waits only for reconnects under way.
      queue_.clear();
    }
    for (std::thread& t : threads_) t.join();
  }
  Reconnection(const Reconnection&) = delete;
  Reconnection& operator=(const Reconnection&) = delete;

 private:
  void run() {
    for (;;) {
      SessionPtr session;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        session = std::move(queue_.front());
        queue_.pop_front();
      }
      if (session->isRetired()) {  // expired at once: nothing to connect
        // Leaving the request gate lets the requests waiting on this session go.
        session->leaveRequest();
        continue;
      }
      session->reconnect();
      LOG_INFO << "Session " << ShortId(session->getId()) << " reloaded"
               << (session->isConnected() ? "" : ", not connected");
    }
  }

  std::mutex mutex_;
  std::deque<SessionPtr> queue_;
  std::vector<std::thread> threads_;
};

std::mutex gMutex;
std::unique_ptr<Reconnection> gRunning;

}  // namespace

void ReconnectInBackground(std::vector<SessionPtr> sessions) {
  StopReconnecting();
  // The batch is built outside gMutex, since its threads start in the constructor.
  auto started = std::make_unique<Reconnection>(std::move(sessions));
  std::lock_guard lock(gMutex);
  gRunning = std::move(started);
}

void StopReconnecting() {
  std::unique_ptr<Reconnection> running;
  {
    std::lock_guard lock(gMutex);
    running = std::move(gRunning);
  }
  // The join runs outside gMutex, so a slow connect never holds the lock.
  running.reset();  // joins, outside the lock
}

}  // namespace Models
