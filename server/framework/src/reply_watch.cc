#include "reply_watch.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

#include "web/log.h"

namespace web::detail {

namespace {
// A look that comes late (the stopping thread held up on a loaded machine) counts no more
// than this of the time since the last one: how long bytes waited in between is not known.
constexpr auto kMostCountedPerLook = std::chrono::milliseconds(500);

struct SendQueue {
  std::uint64_t acked = 0;  // by the client, of all the connection has sent
  bool waiting = true;  // bytes wait for the client: sent and not acknowledged, or not sent
};

// A socket that cannot tell is taken as one whose client acknowledges nothing.
SendQueue LookAt(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes)
    return {};
  return {info.tcpi_bytes_acked, info.tcpi_unacked > 0 || info.tcpi_notsent_bytes > 0};
}
}  // namespace

void ReplyWatch::open(Entry& entry, int fd) {
  std::lock_guard lock(mutex_);
  entry.fd = fd;
  entries_.insert(&entry);
}

void ReplyWatch::close(Entry& entry) {
  std::lock_guard lock(mutex_);
  entries_.erase(&entry);
}

std::size_t ReplyWatch::keepPace(Clock::duration idle, std::uint64_t minRate) {
  std::size_t keeping = 0;
  // Under the lock: no connection can be closed (and its descriptor reused) meanwhile.
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  for (Entry* entry : entries_) {
    if (entry->cut || !entry->sending.load(std::memory_order_acquire)) continue;
    const SendQueue queue = LookAt(entry->fd);
    const std::uint64_t reply = entry->reply.load(std::memory_order_relaxed);
    if (!entry->watched || entry->watchedReply != reply) {
      entry->watched = true;
      entry->watchedReply = reply;
      entry->acked = queue.acked;
      entry->waited = entry->quiet = Clock::duration::zero();
      entry->pace = {idle, minRate, Clock::time_point(), 0};
    } else {
      // Counted only when bytes waited at both looks: a queue empty at either may have been
      // empty for all of the time between.
      if (entry->waiting && queue.waiting) {
        const Clock::duration counted = std::min<Clock::duration>(now - entry->lookedAt, kMostCountedPerLook);
        entry->waited += counted;
        entry->quiet += counted;
      }
      if (queue.acked > entry->acked) {
        entry->pace.sent += queue.acked - entry->acked;
        entry->acked = queue.acked;
        entry->quiet = Clock::duration::zero();
      }
    }
    entry->waiting = queue.waiting;
    entry->lookedAt = now;
    const Clock::time_point clock = Clock::time_point() + entry->waited;
    if (clock < entry->pace.end(clock - entry->quiet, Clock::time_point::max())) {
      ++keeping;
      continue;
    }
    entry->cut = true;
    ::shutdown(entry->fd, SHUT_RDWR);
    LOG_INFO << "A reply being written at the stop was cut off: its client fell behind (" << entry->pace.sent
             << " bytes read in the " << std::chrono::duration_cast<std::chrono::milliseconds>(entry->waited).count()
             << " ms that bytes waited for it)";
  }
  return keeping;
}

}  // namespace web::detail
