#pragma once
// Replies still being written when the server stops. The stop closes every connection once
// the requests it waits for have ended; a reply going out then (a large download, an
// import's report) is written out first as long as its client keeps up, and the connection
// of a client that falls behind is cut off (its socket shut down, so that its I/O thread
// closes it). Progress is what the client's side has acknowledged: a client that stops
// reading soon acknowledges nothing more, whatever the buffers between hold.
// A client is held to its pace only for the time in which it holds the reply up: its window
// keeps bytes back, bytes sent fill the send buffer unacknowledged (the kernel's own count of
// both, TCP_INFO's tcpi_rwnd_limited and tcpi_sndbuf_limited), or bytes are out and it
// acknowledges none of them (a client gone without a word). Time in which the server's own
// side is behind (a lane reading a file, a stream's producer waiting, the I/O thread held up,
// a loaded machine) never counts against the client, nor do bytes the server's side holds
// back itself (a last partial segment kept for more to follow). Over TLS the same holds: the
// TLS layer keeps a record back only once the socket took no more, that is while the client
// holds it up, and what the client acknowledges counts the records' own bytes too.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "pace.h"

namespace web::detail {

class ReplyWatch {
 public:
  using Clock = Pace::Clock;

  // One connection, registered while it is open. sending is the transport's (a reply is
  // queued and not yet complete); the rest belongs to the watch, guarded by its lock.
  struct Entry {
    std::atomic<bool> sending{false};
    std::atomic<std::uint64_t> reply{0};  // counts the replies queued on the connection
    int fd = -1;
    bool watched = false;  // looked at during a stop
    std::uint64_t watchedReply = 0;  // the reply it was looked at for
    bool cut = false;
    std::uint64_t acked = 0;  // by the client, when last looked at
    // When last looked at: the kernel's count of the time the client held the connection up
    // (microseconds), and whether bytes sent were not acknowledged yet, or waited at all.
    std::uint64_t heldUp = 0;
    bool unacked = false;
    bool waiting = false;
    Clock::time_point lookedAt{};
    // Time in which the client held the reply up since it was first looked at, and of that,
    // since the client last acknowledged a byte. The pace runs on this time.
    Clock::duration waited{};
    Clock::duration quiet{};
    Pace pace;
  };

  // The transport has queued a reply on the connection: each reply is held to the pace
  // from when it is first looked at, whatever came before it on a keep-alive connection.
  static void Begin(Entry& entry) {
    entry.reply.fetch_add(1, std::memory_order_relaxed);
    entry.sending.store(true, std::memory_order_release);
  }

  void open(Entry& entry, int fd);
  // Must be called before the socket is closed: the watch never touches it afterwards.
  void close(Entry& entry);

  // Looks at every reply being sent: a reply is held to idle and minRate from when it is
  // first looked at, counting only the time in which its client held it up, and one whose
  // client has fallen behind is cut off. Answers how many keep the pace.
  std::size_t keepPace(Clock::duration idle, std::uint64_t minRate);

 private:
  std::mutex mutex_;
  std::unordered_set<Entry*> entries_;
};

}  // namespace web::detail
