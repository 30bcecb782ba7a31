// A TCP proxy on a free port of 127.0.0.1 to a server, which can stop forwarding while it keeps
// every connection open: its clients then meet a server that takes their bytes and never
// answers, as one that stopped answering after the connect. A pause ends with Resume, or after
// maxPause at the latest, so that work left waiting on it ends a test instead of hanging it.
// Each of its sockets holds at most 256 KiB of what its peer sent: paused, it holds a client
// back once that and the client's own send buffer are full.
// It can also cut: close every connection once the server has sent a number of bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vkadmin::test {

class PausingProxy {
 public:
  PausingProxy(const std::string& host, uint16_t port, std::chrono::milliseconds maxPause = std::chrono::seconds(8));
  ~PausingProxy();
  PausingProxy(const PausingProxy&) = delete;
  PausingProxy& operator=(const PausingProxy&) = delete;

  // 0 when the proxy could not be set up.
  uint16_t Port() const { return port_; }
  void Pause();
  // Pauses as Pause does once this many more bytes have passed through it, either way, all
  // connections together: in the middle of a transfer.
  void PauseAfter(size_t bytes);
  void Resume();
  // Paused now, by Pause or PauseAfter.
  bool Paused();
  // Every connection is closed once the server has sent this many bytes through the proxy,
  // all connections together (counted from the proxy's start; 0: never).
  void CutAfter(size_t serverBytes) { cutAfter_ = serverBytes; }

 private:
  void Loop();
  void Wake();

  std::string host_;
  uint16_t upstream_;
  std::chrono::milliseconds maxPause_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex mutex_;
  bool paused_ = false;
  std::chrono::steady_clock::time_point pausedUntil_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> cutAfter_{0};
  std::atomic<size_t> forwarded_{0};
  std::atomic<size_t> pauseAt_{0};  // 0: none
  std::thread thread_;
};

}  // namespace vkadmin::test
