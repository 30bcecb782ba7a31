// A local TCP server that accepts connections (the kernel completes them) and never answers:
// a client waits on it until its own time-out. Closing it ends the connections waiting in its
// queue, so such a client fails at once.
#pragma once

#include <cstdint>

namespace vkadmin::test {

class SilentServer {
 public:
  // Bound to a free port of 127.0.0.1, which refuses until Listen; Port() is 0 on failure.
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  uint16_t Port() const { return port_; }
  bool Listen();
  void Close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vkadmin::test
