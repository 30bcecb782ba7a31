// A database server that never answers: a loopback port whose connections the kernel
// accepts but nobody reads, so a login to it waits for the engine's connect timeout
// unless the black hole closes first (its waiting connections are then reset).
#pragma once

#include <cstdint>
#include <string>

namespace lodegate::test {

class BlackHole {
 public:
  BlackHole() : BlackHole("127.0.0.1", 0) {}  // throws std::runtime_error when no port can be had
  // At an IPv4 address and port of the caller's choosing (port 0: any): an address a host name
  // resolves to beside the database's, say. Linux takes every address of 127.0.0.0/8 as
  // its loopback's.
  BlackHole(const std::string& address, uint16_t port);
  ~BlackHole() { Close(); }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  uint16_t port() const { return port_; }
  std::string server() const { return address_ + ":" + std::to_string(port_); }  // as a login names it
  void Close();

 private:
  int fd_ = -1;
  std::string address_;
  uint16_t port_ = 0;
};

// A listener whose queue is full: the kernel drops further connects (no reset), as a host that
// has gone from the network or a firewall does; a connect there is never made. At an IPv4
// address and port of the caller's choosing (a database's old address after its name moved);
// throws std::runtime_error when the port there cannot be had.
class DroppingAddress {
 public:
  DroppingAddress(const std::string& address, uint16_t port);
  ~DroppingAddress() { Close(); }
  DroppingAddress(const DroppingAddress&) = delete;
  DroppingAddress& operator=(const DroppingAddress&) = delete;

 private:
  void Close();
  int listener_ = -1, filler_ = -1;
};

}  // namespace lodegate::test
