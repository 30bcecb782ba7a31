// The worker pool's hand-back of freed memory: once idle after a long job, once for all the
// jobs that ran until then; never after short jobs only.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "worker_pool.h"

namespace {

using namespace std::chrono_literals;
using web::detail::WorkerPool;

struct Case {
  const char* what;
  std::chrono::steady_clock::duration longJob;
  int threads;
  int jobs;
  int releases;
};

TEST(WorkerPool, HandsMemoryBackOnceIdleAfterALongJob) {
  const Case cases[] = {
      {"one long job", 0s, 1, 1, 1},
      {"short jobs only", 1h, 2, 3, 0},
      // Held until all are queued or running: the pool is idle only after the last.
      {"long jobs queued behind each other", 0s, 1, 3, 1},
      {"long jobs on two threads at once", 0s, 2, 4, 1},
  };
  for (const Case& c : cases) {
    std::atomic<int> releases{0};
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    WorkerPool pool;
    pool.setMemoryRelease(c.longJob, [&] { ++releases; });
    pool.start(static_cast<std::size_t>(c.threads));
    std::atomic<int> ran{0};
    for (int i = 0; i < c.jobs; ++i)
      ASSERT_TRUE(pool.post([&] {
        released.wait();
        ++ran;
      }));
    go.set_value();
    pool.stop();
    EXPECT_EQ(ran, c.jobs) << c.what;
    EXPECT_EQ(releases, c.releases) << c.what;
  }
}

}  // namespace
