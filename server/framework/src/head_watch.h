#pragma once
// Deadlines for request heads. A connection that has not sent a complete request head by
// its deadline is cut off (its socket shut down, so its I/O thread closes it), however
// slowly it keeps trickling bytes: the idle timeout alone would let one byte every few
// seconds hold a connection slot for ever.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace web::detail {

class HeadWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // One watched connection; its fields belong to the watch (guarded by its lock).
  struct Entry {
    int fd = -1;
    Clock::time_point deadline{};
    bool armed = false;
  };

  HeadWatch() = default;
  ~HeadWatch() { stop(); }
  HeadWatch(const HeadWatch&) = delete;
  HeadWatch& operator=(const HeadWatch&) = delete;

  void start();
  // Cuts off nothing more; entries may still be disarmed.
  void stop();

  // Cuts entry's connection off at deadline unless disarmed first. Re-arming moves it.
  void arm(Entry& entry, int fd, Clock::time_point deadline);
  // Must be called before the socket is closed: the watch never touches it afterwards.
  void disarm(Entry& entry);

  // For tests: the deadline the watcher thread sleeps until (max: until woken), and how
  // often arm has woken it.
  Clock::time_point sleepsUntil();
  uint64_t wakes();

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<std::pair<Clock::time_point, Entry*>> byDeadline_;
  Clock::time_point sleepsUntil_ = Clock::time_point::max();
  uint64_t wakes_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace web::detail
