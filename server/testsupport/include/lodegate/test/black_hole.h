// A database server that never answers: a loopback port whose connections the kernel
// accepts but nobody reads, so a login to it waits for the engine's connect timeout
// unless the black hole closes first (its waiting connections are then reset).
#pragma once

#include <cstdint>
#include <string>

namespace lodegate::test {

class BlackHole {
 public:
  BlackHole();  // throws std::runtime_error when no port can be had
  ~BlackHole() { Close(); }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  uint16_t port() const { return port_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }  // as a login names it
  void Close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace lodegate::test
