// The head-timeout watcher: cuts off a connection at its deadline, and is woken by arm only
// when its deadline must move earlier.
#include "head_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using web::detail::HeadWatch;
using namespace std::chrono_literals;

// Polls until cond holds, for at most five seconds.
template <class Cond>
bool Soon(Cond cond) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct SocketPair {
  SocketPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const timeval wait{10, 0};  // a watch that never cuts off fails the test instead of hanging it
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

TEST(HeadWatch, IsWokenOnlyWhenADeadlineComesBeforeTheOneItSleepsUntil) {
  HeadWatch watch;
  watch.start();
  SocketPair kept, late;
  HeadWatch::Entry keptEntry, lateEntry;
  const HeadWatch::Clock::time_point first = HeadWatch::Clock::now() + 1h;
  watch.arm(keptEntry, kept.fds[0], first);
  ASSERT_TRUE(Soon([&] { return watch.sleepsUntil() == first; }));
  const uint64_t wakes = watch.wakes();

  // The next request on the connection, and another connection, both later: no wake.
  watch.disarm(keptEntry);
  watch.arm(keptEntry, kept.fds[0], first + 1s);
  watch.arm(lateEntry, late.fds[0], first + 2s);
  EXPECT_EQ(watch.wakes(), wakes);

  // An earlier deadline wakes it, and the connection is cut off then.
  SocketPair soon;
  HeadWatch::Entry soonEntry;
  watch.arm(soonEntry, soon.fds[0], HeadWatch::Clock::now() + 10ms);
  EXPECT_EQ(watch.wakes(), wakes + 1);
  char byte;
  EXPECT_EQ(::recv(soon.fds[1], &byte, 1, 0), 0);  // the watched end was shut down
  EXPECT_TRUE(Soon([&] { return watch.sleepsUntil() == first + 1s; }));

  // Those still armed are not cut off.
  EXPECT_EQ(::send(kept.fds[1], "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(::recv(kept.fds[0], &byte, 1, MSG_DONTWAIT), 1);
  watch.disarm(keptEntry);
  watch.disarm(lateEntry);
  watch.stop();
}

}  // namespace
