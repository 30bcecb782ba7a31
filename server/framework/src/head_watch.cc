#include "head_watch.h"

#include <sys/socket.h>

#include "web/log.h"

namespace web::detail {

void HeadWatch::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
}

void HeadWatch::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HeadWatch::arm(Entry& entry, int fd, Clock::time_point deadline) {
  bool earliest;
  {
    std::lock_guard lock(mutex_);
    if (entry.armed) byDeadline_.erase({entry.deadline, &entry});
    entry.fd = fd;
    entry.deadline = deadline;
    entry.armed = true;
    const auto placed = byDeadline_.insert({deadline, &entry}).first;
    earliest = placed == byDeadline_.begin();
  }
  if (earliest) wake_.notify_one();
}

void HeadWatch::disarm(Entry& entry) {
  std::lock_guard lock(mutex_);
  if (!entry.armed) return;
  byDeadline_.erase({entry.deadline, &entry});
  entry.armed = false;
}

void HeadWatch::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (byDeadline_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const Clock::time_point next = byDeadline_.begin()->first;
    if (Clock::now() < next) {
      wake_.wait_until(lock, next);
      continue;
    }
    Entry& entry = *byDeadline_.begin()->second;
    byDeadline_.erase(byDeadline_.begin());
    entry.armed = false;
    // Under the lock: the connection cannot be closed (and its descriptor reused) meanwhile.
    ::shutdown(entry.fd, SHUT_RDWR);
    LOG_DEBUG << "A connection did not complete its request head in time and was closed";
  }
}

}  // namespace web::detail
