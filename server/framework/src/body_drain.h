#pragma once
// The rest of a refused body, read and dropped on a thread of its own. A body refused while
// it arrives is answered at once; a client that writes its whole body before it reads
// anything (most client libraries) would have its writes cut off by a reset, and never see
// the reply, were the connection closed while it still sends. So the socket, its reply
// written and its write side shut, is drained first: the bytes are discarded in the kernel
// (never copied), and the I/O threads go on serving everyone else meanwhile.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "pace.h"

namespace web::detail {

class BodyDrain {
 public:
  using Clock = std::chrono::steady_clock;

  BodyDrain() = default;
  ~BodyDrain() { stop(); }
  BodyDrain(const BodyDrain&) = delete;
  BodyDrain& operator=(const BodyDrain&) = delete;

  void start();
  // Forgets every socket still draining without touching it or running its done; whoever
  // added them closes them.
  void stop();

  // The pace a body is held to, as while it was taken, counting the sent bytes that came
  // before the refusal.
  using Pace = detail::Pace;

  // Reads and drops what fd's client sends, up to bytes, until the client ends it (closes its
  // side), falls behind pace, or deadline passes; then shuts fd's reading side, so that its
  // owner sees the end at its next read, and runs done on the drain's thread. False when
  // stopped (nothing is taken).
  bool add(int fd, std::uint64_t bytes, const Pace& pace, Clock::time_point deadline, std::function<void()> done);

  // Sockets draining now (for tests).
  std::size_t draining();

 private:
  struct Entry {
    std::uint64_t left = 0;
    Pace pace;
    Clock::time_point deadline{}, quietSince{};
    std::function<void()> done;
  };
  void loop();
  // Reads what fd holds now; true when its draining is over.
  static bool Drain(int fd, Entry& entry);
  // When the entry's draining ends unless more comes.
  static Clock::time_point EndOf(const Entry& entry) { return entry.pace.end(entry.quietSince, entry.deadline); }

  std::mutex mutex_;
  std::unordered_map<int, Entry> entries_;  // by socket, guarded by mutex_
  int epoll_ = -1, wake_ = -1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace web::detail
