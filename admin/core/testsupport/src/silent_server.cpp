/*
 * Binds a non-blocking socket without listening, so connects are refused until Listen. After
 * Listen, the kernel's backlog completes connections that are never read.
 */
#include "vkadmin/test/silent_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vkadmin::test {

SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return;
  port_ = ntohs(address.sin_port);
}

SilentServer::~SilentServer() { Close(); }

// Fails once Close has run.
bool SilentServer::Listen() { return fd_ >= 0 && ::listen(fd_, 64) == 0; }

void SilentServer::Close() {
  if (fd_ < 0) return;
  // The socket is non-blocking, so the loop stops once the queue is empty. Each queued connection
  // is closed before the listener, which ends the clients waiting there.
  for (int client; (client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(client);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace vkadmin::test
