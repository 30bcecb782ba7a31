/*
 * Relays TCP connections from a listening address to another address, each one after a hold. The
 * constructor checks both addresses, binds the listener, opens a wake pipe and only then starts
 * Loop on a thread. Loop polls the listener, the pipe and every relayed pair, accepts clients into
 * a held list with a due time, connects each due client to the target and copies bytes both ways
 * until either side ends. Close sets stop_, writes to the pipe to wake the poll, joins the thread
 * and closes the listener and pipe; client and server sockets are closed by the thread.
 */
#include "lodegate/test/forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

namespace lodegate::test {

namespace {

// Only numeric IPv4 text is accepted; a host name throws.
sockaddr_in At(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + address);
  return a;
}

// send may take fewer bytes than asked, so it repeats until all are gone; MSG_NOSIGNAL makes a
// closed peer an error return instead of a SIGPIPE that would end the process.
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

Forwarder::Forwarder(const std::string& address, uint16_t port, const std::string& toAddress, uint16_t toPort,
                     std::chrono::milliseconds hold)
    : toAddress_(toAddress), toPort_(toPort), hold_(hold) {
  // The result is dropped: this call only makes a bad target throw before any socket exists.
  At(toAddress, toPort);  // refuses a name before anything is open
  sockaddr_in a = At(address, port);
  socklen_t size = sizeof a;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;  // a forwarder with nobody behind it closes first: its last connections may wait at the port
  if (listener_ < 0 || ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    Close();
    throw std::runtime_error("no port " + std::to_string(port) + " at " + address + " for a forwarder");
  }
  port_ = ntohs(a.sin_port);
  // The thread starts last because Loop reads listener_ and wake_[0] from its first round.
  thread_ = std::thread([this] { Loop(); });
}

void Forwarder::Close() {
  stop_ = true;
  // The byte on the pipe makes poll return even when it waits with no timeout, so Loop sees stop_.
  if (wake_[1] >= 0) [[maybe_unused]]
    auto n = ::write(wake_[1], "x", 1);
  // Joining before the closes below keeps Loop from polling a descriptor that is already closed.
  if (thread_.joinable()) thread_.join();  // it closes the connections
  for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Forwarder::Loop() {
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<int, int>> pairs;  // each client with its connection to the server
  std::vector<std::pair<int, Clock::time_point>> held;  // clients not forwarded yet, with when they will be
  while (!stop_) {
    // Slots 0 and 1 are fixed, so pair i's client and server sit at 2 + 2i and 3 + 2i; the read
    // loop below depends on that layout.
    std::vector<pollfd> polls{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (const auto& [client, server] : pairs) {
      polls.push_back({client, POLLIN, 0});
      polls.push_back({server, POLLIN, 0});
    }
    // With nothing held, poll waits without a timeout; otherwise it waits the least time left,
    // rounded up to whole milliseconds and at least 0, e.g. a client due in 1.2 ms gives 2.
    int timeout = -1;  // until the next held client is due
    for (const auto& [client, due] : held) {
      const auto left = std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count());
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    // An interrupted poll just goes round again; any other error leaves the loop, which then
    // closes everything.
    if (::poll(polls.data(), polls.size(), timeout) < 0 && errno != EINTR) break;
    if (stop_) break;
    std::vector<size_t> ended;
    for (size_t p = 2; p < polls.size(); p += 2) {
      const size_t i = (p - 2) / 2;
      for (int side = 0; side < 2; ++side) {
        // POLLHUP and POLLERR are taken too, so a closed or failed side reaches recv, which
        // returns 0 or -1 and ends the pair.
        if (!(polls[p + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = side == 0 ? pairs[i].first : pairs[i].second;
        const int to = side == 0 ? pairs[i].second : pairs[i].first;
        char buffer[16384];
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // End of stream or a failed read or write ends the whole pair; the break keeps an ended
        // pair from being listed twice by its other side.
        if (n <= 0 || !WriteAll(to, buffer, static_cast<size_t>(n))) {
          ended.push_back(i);
          break;
        }
      }
    }
    // Removal runs from the back so the indices still to be removed stay valid.
    for (size_t e = ended.size(); e-- > 0;) {
      ::close(pairs[ended[e]].first);
      ::close(pairs[ended[e]].second);
      pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(ended[e]));
    }
    // One accept per round; other waiting clients keep POLLIN set and are taken in later rounds.
    if (polls[0].revents & POLLIN) {
      if (const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); client >= 0) {
        ++accepted_;
        // With a hold of 0 the client is already due and is connected in this same round.
        held.emplace_back(client, Clock::now() + hold_);
      }
    }
    for (size_t h = 0; h < held.size();) {
      if (held[h].second > Clock::now()) {
        ++h;
        continue;
      }
      const int client = held[h].first;
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(h));
      const sockaddr_in to = At(toAddress_, toPort_);
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // When the target cannot be reached the client is closed, so it sees its connection end with
      // nothing sent.
      if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (server >= 0) ::close(server);
        ::close(client);
        continue;
      }
      pairs.emplace_back(client, server);
    }
  }
  // Reached only once the loop ends, so every open pair and held client is closed by this thread.
  for (const auto& [client, server] : pairs) {
    ::close(client);
    ::close(server);
  }
  for (const auto& [client, due] : held) ::close(client);
}

}  // namespace lodegate::test
