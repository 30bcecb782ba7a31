#pragma once
// A fixed set of threads running queued jobs (the long-running routes).

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "web/log.h"

namespace web::detail {

class WorkerPool {
 public:
  void start(std::size_t threads) {
    stopping_ = false;
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
  }
  // Runs the jobs still queued, then joins the threads.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // False (and the job is dropped) once the pool is stopping.
  bool post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }
  ~WorkerPool() {
    if (!threads_.empty()) stop();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // A job that throws must not end the process; request chains answer their own
      // exceptions, so this is the last resort.
      try {
        job();
      } catch (const std::exception& e) {
        LOG_ERROR << "A job on the worker pool failed: " << e.what();
      } catch (...) {
        LOG_ERROR << "A job on the worker pool failed: unknown exception";
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace web::detail
