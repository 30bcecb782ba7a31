#pragma once
// A fixed set of threads running queued jobs: the worker pool and the lanes of the
// long-running and login routes. A job that ran long (a big import or export) leaves
// much freed memory in the allocator's arenas: once the pool is idle after one, the
// memory is handed back to the system, so that a server that served big jobs idles near
// its start size.

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "web/log.h"

namespace web::detail {

class WorkerPool {
 public:
  struct Job {
    std::function<void()> run;
    // Whether the client the job answers has gone; such a job is not run but dropped
    // (before it would run, and to make room in a full queue). Null: never gone.
    std::function<bool()> gone;
    std::function<void()> dropped;
  };
  enum class Posted { kQueued, kFull, kStopping };

  // maxQueued bounds the jobs waiting for a thread (0 = no bound); see post.
  void start(std::size_t threads, std::size_t maxQueued = 0) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = false;
      maxQueued_ = maxQueued;
      threadCount_ = threads;
    }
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
    std::lock_guard lock(mutex_);
    threadCount_ = 0;
  }
  // kStopping (and the job is dropped) once the pool is stopping. A bounded post is
  // refused (kFull) while maxQueued jobs wait for a thread, after the jobs whose client
  // has gone were taken out; an unbounded one (a later step of work already taken in)
  // never is. Queued jobs that a free thread has yet to pick up do not wait.
  Posted post(Job job, bool bounded = true) {
    std::vector<Job> gone;
    Posted posted = Posted::kQueued;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return Posted::kStopping;
      if (bounded && maxQueued_ > 0 && waitingLocked() >= maxQueued_) {
        for (auto it = jobs_.begin(); it != jobs_.end();) {
          if (it->gone && it->gone()) {
            gone.push_back(std::move(*it));
            it = jobs_.erase(it);
          } else {
            ++it;
          }
        }
        if (waitingLocked() >= maxQueued_) posted = Posted::kFull;
      }
      if (posted == Posted::kQueued) jobs_.push_back(std::move(job));
    }
    if (posted == Posted::kQueued) cv_.notify_one();
    for (Job& j : gone) Drop(j);
    return posted;
  }
  bool post(std::function<void()> job) { return post(Job{std::move(job), {}, {}}, false) == Posted::kQueued; }
  // How long a job must run for the pool to hand memory back once idle after it, and how
  // (by default the allocator's malloc_trim); set before start.
  void setMemoryRelease(std::chrono::steady_clock::duration longJob, std::function<void()> release) {
    longJob_ = longJob;
    release_ = std::move(release);
  }
  ~WorkerPool() {
    if (!threads_.empty()) stop();
  }

 private:
  static void Drop(Job& job) {
    if (job.dropped) Guarded(job.dropped);
  }
  // A job that throws must not end the process; request chains answer their own
  // exceptions, so this is the last resort.
  static void Guarded(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      LOG_ERROR << "A job on the worker pool failed: " << e.what();
    } catch (...) {
      LOG_ERROR << "A job on the worker pool failed: unknown exception";
    }
  }

  // The queued jobs beyond those the free threads take next.
  std::size_t waitingLocked() const {
    const std::size_t free = threadCount_ > busy_ ? threadCount_ - busy_ : 0;
    return jobs_.size() > free ? jobs_.size() - free : 0;
  }

  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_;
      }
      const auto began = std::chrono::steady_clock::now();
      if (job.gone && job.gone())
        Drop(job);
      else
        Guarded(job.run);
      job = {};  // what the job's closures hold is freed before the memory is handed back
      bool release = false;
      {
        std::lock_guard lock(mutex_);
        --busy_;
        longJobDone_ = longJobDone_ || std::chrono::steady_clock::now() - began >= longJob_;
        release = longJobDone_ && busy_ == 0 && jobs_.empty();
        if (release) longJobDone_ = false;
      }
      if (release) Guarded(release_);
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  std::size_t maxQueued_ = 0;
  std::size_t threadCount_ = 0;
  std::size_t busy_ = 0;  // threads running or dropping a job
  std::chrono::steady_clock::duration longJob_ = std::chrono::seconds(1);
  std::function<void()> release_ = [] { malloc_trim(0); };
  bool longJobDone_ = false;  // a long job ended since the memory was last handed back
  bool stopping_ = false;
};

}  // namespace web::detail
