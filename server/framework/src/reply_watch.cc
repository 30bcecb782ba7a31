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
// than this of the time since the last one where only the look itself tells.
constexpr auto kMostCountedPerLook = std::chrono::milliseconds(500);

struct Look {
  bool known = false;  // false: the socket cannot tell, taken as a client that takes nothing
  std::uint64_t acked = 0;  // by the client, of all the connection has sent
  bool unacked = false;  // bytes sent and not acknowledged
  bool waiting = false;  // bytes sent and not acknowledged, or not sent yet
  bool counted = false;  // the kernel counts the time the client held the connection up
  std::uint64_t heldUp = 0;  // that time, in microseconds
};

Look LookAt(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes)
    return {};
  Look look{true, info.tcpi_bytes_acked, info.tcpi_unacked > 0, info.tcpi_unacked > 0 || info.tcpi_notsent_bytes > 0};
  if (size >= offsetof(tcp_info, tcpi_sndbuf_limited) + sizeof info.tcpi_sndbuf_limited) {
    look.counted = true;
    look.heldUp = info.tcpi_rwnd_limited + info.tcpi_sndbuf_limited;
  }
  return look;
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
    const Look look = LookAt(entry->fd);
    const std::uint64_t reply = entry->reply.load(std::memory_order_relaxed);
    if (!entry->watched || entry->watchedReply != reply) {
      entry->watched = true;
      entry->watchedReply = reply;
      entry->acked = look.acked;
      entry->waited = entry->quiet = Clock::duration::zero();
      entry->pace = {idle, minRate, Clock::time_point(), 0};
    } else {
      const Clock::duration sinceLook = std::min<Clock::duration>(now - entry->lookedAt, kMostCountedPerLook);
      const bool progress = look.acked > entry->acked;
      Clock::duration counted = Clock::duration::zero();
      if (!look.known)
        counted = sinceLook;
      else if (look.counted)
        counted = std::chrono::microseconds(look.heldUp - std::min(look.heldUp, entry->heldUp));
      else if (entry->waiting && look.waiting)  // a kernel without that count: bytes waited at both looks
        counted = sinceLook;
      // Bytes out at both looks and none acknowledged between: the client takes nothing.
      if (entry->unacked && look.unacked && !progress) counted = std::max(counted, sinceLook);
      entry->waited += counted;
      entry->quiet += counted;
      if (progress) {
        entry->pace.sent += look.acked - entry->acked;
        entry->acked = look.acked;
        entry->quiet = Clock::duration::zero();
      }
    }
    entry->heldUp = look.heldUp;
    entry->unacked = look.unacked;
    entry->waiting = look.waiting;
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
             << " ms it held the reply up)";
  }
  return keeping;
}

}  // namespace web::detail
