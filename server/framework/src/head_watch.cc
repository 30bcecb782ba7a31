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
    byDeadline_.insert({deadline, &entry});
    // Wake the watcher only when it would sleep past the new deadline: a later one (the
    // next request's on a kept-alive connection) is seen when it wakes anyway.
    earliest = deadline < sleepsUntil_;
    if (earliest) ++wakes_;
  }
  if (earliest) wake_.notify_one();
}

HeadWatch::Clock::time_point HeadWatch::sleepsUntil() {
  std::lock_guard lock(mutex_);
  return sleepsUntil_;
}

uint64_t HeadWatch::wakes() {
  std::lock_guard lock(mutex_);
  return wakes_;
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
      sleepsUntil_ = Clock::time_point::max();
      wake_.wait(lock);
      continue;
    }
    const Clock::time_point next = byDeadline_.begin()->first;
    if (Clock::now() < next) {
      sleepsUntil_ = next;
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
