// A database server reached through another address, as through a proxy, or at an address a
// failover moves it away from: a loopback port of the caller's choosing whose connections are
// forwarded to the server, until Close, which closes the port and every connection through it
// at once (a connect there is refused from then on). A server nobody listens at any more is a
// proxy whose backend has gone: each connection is closed as soon as it is to be forwarded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace lodegate::test {

class Forwarder {
 public:
  // At an IPv4 address and port (0: any) to the server at toAddress and toPort (IPv4), each
  // connection held unanswered for hold first (a server slow to take a login); throws
  // std::runtime_error when the port cannot be had.
  Forwarder(const std::string& address, uint16_t port, const std::string& toAddress, uint16_t toPort,
            std::chrono::milliseconds hold = {});
  ~Forwarder() { Close(); }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  uint16_t port() const { return port_; }
  // Connections taken so far.
  int Accepted() const { return accepted_.load(); }
  void Close();

 private:
  void Loop();

  std::string toAddress_;
  uint16_t toPort_;
  std::chrono::milliseconds hold_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace lodegate::test
