/*
 * Opens listening sockets that take connections into the kernel's queue and never serve them.
 * BlackHole binds and listens with a backlog of 512, then reads back the port the kernel gave,
 * which matters when port is 0. DroppingAddress listens with the smallest backlog listen allows
 * and fills that queue with a connection of its own, which nothing ever accepts. Both close their
 * descriptors in Close, which each constructor also calls before it throws.
 */
#include "lodegate/test/black_hole.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace lodegate::test {

BlackHole::BlackHole(const std::string& address, uint16_t port) : address_(address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // getsockname below writes the bound address back into addr and needs the buffer size here.
  socklen_t size = sizeof addr;
  // A long backlog: every login of a test or benchmark is taken in and left waiting.
  if (fd_ < 0 || inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 512) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    // A constructor that throws runs no destructor of its own, so the socket must be closed here
    // or it would stay open.
    Close();
    throw std::runtime_error("no port " + std::to_string(port) + " at " + address + " for a black hole");
  }
  // With port 0 this is the port the kernel chose, e.g. the caller asks 0 and reads back a free
  // ephemeral port through port_.
  port_ = ntohs(addr.sin_port);
}

void BlackHole::Close() {
  // Setting -1 makes a second Close do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

DroppingAddress::DroppingAddress(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;  // connections another listener there closed may wait at the port
  if (listener_ < 0 || filler_ < 0 || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 0) != 0 ||
      ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Close();
    throw std::runtime_error("no listener at " + address + ":" + std::to_string(port) + " to fill");
  }
}

void DroppingAddress::Close() {
  for (int* fd : {&filler_, &listener_})
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

}  // namespace lodegate::test
