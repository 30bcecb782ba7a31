#pragma once
// A fixed set of threads running queued jobs: the worker pool and the lanes of the
// long-running and login routes. A job that ran long (a big import or export) leaves
// much freed memory in the allocator's arenas: once the pool is idle after one, the
// memory is handed back to the system, so that a server that served big jobs idles near
// its start size.
//
// A pool may let slow work step aside (setSlowWork): a job that has run for a while no
// longer counts against the pool's threads, and the next waiting job starts on a thread
// kept for that, so that slow jobs never keep short ones waiting for more than that while;
// the extra threads bound how many slow jobs run at once.

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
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

  using Clock = std::chrono::steady_clock;

  // maxQueued bounds the jobs waiting for a thread (0 = no bound); see post.
  void start(std::size_t threads, std::size_t maxQueued = 0) {
    std::size_t all = threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = false;
      maxQueued_ = maxQueued;
      threadCount_ = threads;
      if (slowAfter_ > Clock::duration::zero()) all += slowThreads_;
    }
    for (std::size_t i = 0; i < all; ++i) threads_.emplace_back([this] { loop(); });
  }
  // A job that has run for after steps aside: at most `threads` (of start) jobs younger
  // than that run at once, and up to extra more that are older. Set before start; an after
  // of zero (the default) lets every thread take any job.
  void setSlowWork(Clock::duration after, std::size_t extra) {
    slowAfter_ = after;
    slowThreads_ = extra;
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
    std::size_t free = threadCount_ > busy_ ? threadCount_ - busy_ : 0;
    if (slowAfter_ > Clock::duration::zero()) {
      const std::size_t young = youngLocked(Clock::now());
      free = young < threadCount_ ? threadCount_ - young : 0;
    }
    return jobs_.size() > free ? jobs_.size() - free : 0;
  }
  // Running jobs that began less than slowAfter_ ago.
  std::size_t youngLocked(Clock::time_point now) const {
    return static_cast<std::size_t>(std::distance(began_.upper_bound(now - slowAfter_), began_.end()));
  }
  // Whether a waiting job may start now; when not, *until is when the oldest young job turns
  // slow.
  bool mayStartLocked(Clock::time_point now, Clock::time_point* until) const {
    if (slowAfter_ <= Clock::duration::zero()) return true;
    const auto oldestYoung = began_.upper_bound(now - slowAfter_);
    if (static_cast<std::size_t>(std::distance(oldestYoung, began_.end())) < threadCount_) return true;
    *until = *oldestYoung + slowAfter_;
    return false;
  }

  void loop() {
    for (;;) {
      Job job;
      std::multiset<Clock::time_point>::iterator began;
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          if (jobs_.empty()) {
            if (stopping_) return;
            cv_.wait(lock);
            continue;
          }
          Clock::time_point until;
          if (mayStartLocked(Clock::now(), &until)) break;
          cv_.wait_until(lock, until);
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_;
        began = began_.insert(Clock::now());
      }
      if (job.gone && job.gone())
        Drop(job);
      else
        Guarded(job.run);
      job = {};  // what the job's closures hold is freed before the memory is handed back
      bool release = false, more = false;
      {
        std::lock_guard lock(mutex_);
        --busy_;
        longJobDone_ = longJobDone_ || Clock::now() - *began >= longJob_;
        began_.erase(began);
        release = longJobDone_ && busy_ == 0 && jobs_.empty();
        if (release) longJobDone_ = false;
        more = !jobs_.empty();
      }
      if (more) cv_.notify_one();  // the room this job leaves may be another thread's to take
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
  std::multiset<Clock::time_point> began_;  // when the running jobs began
  Clock::duration slowAfter_ = Clock::duration::zero();
  std::size_t slowThreads_ = 0;
  Clock::duration longJob_ = std::chrono::seconds(1);
  std::function<void()> release_ = [] { malloc_trim(0); };
  bool longJobDone_ = false;  // a long job ended since the memory was last handed back
  bool stopping_ = false;
};

}  // namespace web::detail
