// The worker pool's hand-back of freed memory: once idle after a long job, once for all the
// jobs that ran until then; never after short jobs only. Slow work that steps aside.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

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

// A job held until its gate opens; tells when it began and ended.
struct Held {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> began{false}, ended{false};
  std::function<void()> Job() {
    return [this] {
      began = true;
      open.wait();
      ended = true;
    };
  }
};

bool Within(const std::atomic<bool>& flag, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!flag && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  return flag;
}

// One thread for young work, two for work that has run past 200 ms: a short job behind a
// slow one starts once the slow one turns slow; slow jobs beyond the extra threads wait.
// Without slow work stepping aside, the short job waits for the slow one.
TEST(WorkerPool, SlowWorkStepsAsideForLaterWork) {
  {
    WorkerPool pool;
    pool.setSlowWork(200ms, 2);
    pool.start(1);
    Held slow1, quick, slow2, slow3, last;
    ASSERT_TRUE(pool.post(slow1.Job()));
    ASSERT_TRUE(pool.post(quick.Job()));
    quick.gate.set_value();
    EXPECT_TRUE(Within(quick.ended, 10s)) << "the short job waited for the slow one";
    EXPECT_FALSE(slow1.ended);
    ASSERT_TRUE(pool.post(slow2.Job()));
    ASSERT_TRUE(pool.post(slow3.Job()));
    EXPECT_TRUE(Within(slow3.began, 10s));  // once slow2 turned slow: three threads run
    ASSERT_TRUE(pool.post(last.Job()));
    last.gate.set_value();
    EXPECT_FALSE(Within(last.began, 600ms)) << "more slow jobs ran than there are threads";
    slow1.gate.set_value();
    EXPECT_TRUE(Within(last.ended, 10s));
    slow2.gate.set_value();
    slow3.gate.set_value();
    pool.stop();
  }
  {
    WorkerPool pool;
    pool.start(1);
    Held slow, quick;
    ASSERT_TRUE(pool.post(slow.Job()));
    ASSERT_TRUE(pool.post(quick.Job()));
    quick.gate.set_value();
    EXPECT_FALSE(Within(quick.began, 600ms));
    slow.gate.set_value();
    EXPECT_TRUE(Within(quick.ended, 10s));
    pool.stop();
  }
}

}  // namespace
