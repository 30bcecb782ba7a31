#include "lodegate/test/black_hole.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace lodegate::test {

BlackHole::BlackHole(const std::string& address, uint16_t port) : address_(address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  socklen_t size = sizeof addr;
  // A long backlog: every login of a test or benchmark is taken in and left waiting.
  if (fd_ < 0 || inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 512) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    Close();
    throw std::runtime_error("no port " + std::to_string(port) + " at " + address + " for a black hole");
  }
  port_ = ntohs(addr.sin_port);
}

void BlackHole::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace lodegate::test
