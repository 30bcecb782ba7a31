#include "body_drain.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "web/log.h"

namespace web::detail {

namespace {
// What one read discards at most: the kernel frees the bytes without copying them.
constexpr std::size_t kReadAtOnce = 1 << 20;
}  // namespace

void BodyDrain::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) throw std::system_error(errno, std::generic_category(), "body drain");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
}

void BodyDrain::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  thread_.join();
  std::lock_guard lock(mutex_);
  entries_.clear();
  ::close(epoll_);
  ::close(wake_);
  epoll_ = wake_ = -1;
}

bool BodyDrain::add(int fd, std::uint64_t bytes, const Pace& pace, Clock::time_point deadline,
                    std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !thread_.joinable()) return false;
    Entry& entry = entries_[fd];
    entry = {bytes, pace, deadline, Clock::now(), std::move(done)};
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    // The earliest deadline may have changed. Under the lock: stop() closes wake_ under it, and
    // its number may then be another descriptor's.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  return true;
}

std::size_t BodyDrain::draining() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool BodyDrain::Drain(int fd, Entry& entry) {
  while (entry.left > 0) {
    const ssize_t n = ::recv(fd, nullptr, std::min<std::uint64_t>(entry.left, kReadAtOnce), MSG_TRUNC | MSG_DONTWAIT);
    if (n > 0) {
      entry.left -= std::min<std::uint64_t>(entry.left, static_cast<std::uint64_t>(n));
      entry.pace.sent += static_cast<std::uint64_t>(n);
      entry.quietSince = Clock::now();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0 && errno == EINTR) continue;
    return true;  // the client ended its side, or the connection broke
  }
  return true;  // the whole body is in
}

void BodyDrain::loop() {
  std::vector<epoll_event> events(64);
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      const Clock::time_point now = Clock::now();
      for (const auto& [fd, entry] : entries_) {
        const Clock::time_point end = EndOf(entry);
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(end - now, Clock::duration::zero()));
        timeout = timeout < 0 ? static_cast<int>(ms.count()) : std::min(timeout, static_cast<int>(ms.count()));
      }
    }
    const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    std::vector<std::function<void()>> finished;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      auto finish = [&](std::unordered_map<int, Entry>::iterator it) {
        // Before it is given back: the owner may close the socket (and its number be reused).
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
        ::shutdown(it->first, SHUT_RD);
        finished.push_back(std::move(it->second.done));
        entries_.erase(it);
      };
      for (int i = 0; i < ready; ++i) {
        if (events[i].data.fd == wake_) {
          std::uint64_t count;
          [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
          continue;
        }
        const auto it = entries_.find(events[i].data.fd);
        if (it != entries_.end() && Drain(it->first, it->second)) finish(it);
      }
      const Clock::time_point now = Clock::now();
      for (auto it = entries_.begin(); it != entries_.end();) {
        const auto next = std::next(it);
        if (now >= EndOf(it->second)) {
          LOG_DEBUG << "A refused body went on past its time, or fell behind its pace; its connection is closed";
          finish(it);
        }
        it = next;
      }
    }
    for (auto& done : finished) done();
  }
}

}  // namespace web::detail
