#pragma once
// Jobs run at a later time on one thread of their own, for work that waits without holding a
// thread meanwhile (a request that runs again once what it needs may be free). A job should
// be short: it hands the real work on (to a lane).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace web::detail {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  Timer() = default;
  ~Timer() { stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { loop(); });
  }
  // Drops the jobs not run yet (what they hold is freed) and joins the thread.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) return;
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::multimap<Clock::time_point, std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(jobs_);
  }
  // False (job dropped) when the timer is not running.
  bool at(Clock::time_point when, std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || !thread_.joinable()) return false;
      jobs_.emplace(when, std::move(job));
    }
    wake_.notify_one();
    return true;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (jobs_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto first = jobs_.begin();
      if (Clock::now() < first->first) {
        wake_.wait_until(lock, first->first);
        continue;
      }
      std::function<void()> job = std::move(first->second);
      jobs_.erase(first);
      lock.unlock();
      job();
      job = {};
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace web::detail
