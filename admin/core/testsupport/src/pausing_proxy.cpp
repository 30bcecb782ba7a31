/*
 * Implements the proxy with one background thread that polls the listener, a self-pipe and, while
 * not paused, both sockets of every client–server pair. Pause, Resume and the destructor change
 * state and write to the pipe, so the thread re-reads that state at once. PauseAfter and CutAfter
 * set atomics that the thread checks after each round of forwarding. While paused, the thread
 * still accepts clients and connects them upstream but reads nothing, so data waits in kernel
 * buffers.
 */
#include "vkadmin/test/pausing_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vkadmin::test {

namespace {

// Each socket of the proxy takes at most this much that its peer sent: a pause then holds a
// writer back once this and the writer's own send buffer are full, not once the kernel's
// autotuned receive buffer (up to tcp_rmem's maximum) is.
constexpr int kReceiveBuffer = 256 * 1024;

// Applied before connect, and on the listener before listen, so the limit holds from the start of
// each connection.
void BoundReceiveBuffer(int fd) { ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer); }

// Tries each address getaddrinfo returns until one connects. Returns -1 when the name does not
// resolve or no address accepts. The connect blocks the proxy's thread.
int ConnectTo(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0) BoundReceiveBuffer(fd);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// Loops over partial sends and retries on EINTR. MSG_NOSIGNAL turns a closed peer into an error
// return instead of SIGPIPE. Blocks while the peer's receive buffer is full.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

PausingProxy::PausingProxy(const std::string& host, uint16_t port, std::chrono::milliseconds maxPause)
    : host_(host), upstream_(port), maxPause_(maxPause) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ >= 0) BoundReceiveBuffer(listener_);  // the accepted sockets take it over
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Binding port 0 lets the kernel pick a free port, which getsockname reads back. If any step
  // fails, port_ stays 0 and no thread starts.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    return;
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

// stop_ is set before Wake, so the woken loop sees it and leaves; the thread closes every pair
// itself before the join returns.
PausingProxy::~PausingProxy() {
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

void PausingProxy::Pause() {
  std::lock_guard lock(mutex_);
  paused_ = true;
  // Each Pause restarts the maxPause window from now.
  pausedUntil_ = std::chrono::steady_clock::now() + maxPause_;
  Wake();
}

// Counted from the bytes forwarded so far; 0 is raised to 1 because a pauseAt_ of 0 means none.
// With 1000 forwarded, PauseAfter(500) pauses once the total reaches 1500. The check runs after a
// whole round, so it can overshoot by up to one 16 KiB read per socket.
void PausingProxy::PauseAfter(size_t bytes) { pauseAt_ = forwarded_ + std::max<size_t>(bytes, 1); }

bool PausingProxy::Paused() {
  std::lock_guard lock(mutex_);
  // A pause past its deadline already reads as over, before the thread clears paused_.
  return paused_ && std::chrono::steady_clock::now() < pausedUntil_;
}

void PausingProxy::Resume() {
  std::lock_guard lock(mutex_);
  paused_ = false;
  Wake();
}

void PausingProxy::Wake() {
  // The pipe is non-blocking: when it is full the write just fails, and the bytes already queued
  // keep poll woken.
  if (wake_[1] >= 0) [[maybe_unused]]
    auto n = ::write(wake_[1], "x", 1);
}

void PausingProxy::Loop() {
  // Each client with its connection to the server.
  std::vector<std::pair<int, int>> pairs;
  const auto drop = [&](size_t i) {
    ::close(pairs[i].first);
    ::close(pairs[i].second);
    pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
  };
  size_t fromServer = 0;
  while (!stop_) {
    int timeout = -1;
    bool paused;
    {
      std::lock_guard lock(mutex_);
      // The deadline is applied here, so a pause ends even without Resume.
      if (paused_ && std::chrono::steady_clock::now() >= pausedUntil_) paused_ = false;
      paused = paused_;
      // The +1 makes poll wake just after the deadline despite truncation to whole milliseconds:
      // 7.4 ms left gives 7 + 1 = 8.
      if (paused)
        timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       pausedUntil_ - std::chrono::steady_clock::now())
                                       .count()) +
                  1;
    }
    std::vector<pollfd> polls{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Paused, the connections are not read: what the clients send waits in the sockets.
    if (!paused)
      for (const auto& [client, server] : pairs) {
        polls.push_back({client, POLLIN, 0});
        polls.push_back({server, POLLIN, 0});
      }
    // On EINTR the loop simply goes round again; any other poll error ends the loop, and every
    // pair is then closed.
    if (::poll(polls.data(), polls.size(), timeout) < 0 && errno != EINTR) break;
    if (polls[1].revents) {
      char buffer[64];
      // Drains every queued wake byte so the pipe does not stay readable and spin poll.
      while (::read(wake_[0], buffer, sizeof buffer) > 0) {}
    }
    if (polls[0].revents & POLLIN) {
      // Accepted even while paused, so the client's connect completes. The server side is
      // connected at once, or else the client is closed.
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int server = ConnectTo(host_, upstream_);
        if (server < 0)
          ::close(client);
        else
          pairs.emplace_back(client, server);
      }
    }
    if (paused) continue;
    // The pairs polled are the first ones of the list: an accept above only appended.
    std::vector<size_t> broken;
    // After the listener and the pipe, polls holds two entries per pair: entries p and p+1 are the
    // client and server of pair (p-2)/2, so p = 4 is pair 1.
    for (size_t p = 2; p < polls.size(); p += 2) {
      const size_t i = (p - 2) / 2;
      bool ended = false;
      for (int side = 0; side < 2 && !ended; ++side) {
        if (!(polls[p + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = side == 0 ? pairs[i].first : pairs[i].second;
        const int to = side == 0 ? pairs[i].second : pairs[i].first;
        char buffer[16384];
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        // A pair ends on EOF, on a recv error other than EINTR, or on a failed write to the other
        // side; once ended, its other side is not read this round.
        ended = n <= 0 ? !(n < 0 && errno == EINTR) : !WriteAll(to, buffer, static_cast<size_t>(n));
        // Only bytes from the server count toward CutAfter; both directions count toward
        // PauseAfter.
        if (n > 0 && side == 1) fromServer += static_cast<size_t>(n);
        if (n > 0) forwarded_ += static_cast<size_t>(n);
      }
      if (ended) broken.push_back(i);
    }
    if (const size_t at = pauseAt_; at > 0 && forwarded_ >= at) {
      pauseAt_ = 0;
      // Pause takes the mutex itself, which is not held here.
      Pause();
    }
    if (const size_t cut = cutAfter_; cut > 0 && fromServer >= cut) {
      // The cut drops every pair, including any accepted this round. continue skips the broken
      // list, whose indices would no longer be valid.
      for (size_t i = pairs.size(); i-- > 0;) drop(i);
      continue;
    }
    // Dropped from the back, so each erase leaves the indices still to drop unchanged.
    for (size_t b = broken.size(); b-- > 0;) drop(broken[b]);
  }
  for (size_t i = pairs.size(); i-- > 0;) drop(i);
}

}  // namespace vkadmin::test
