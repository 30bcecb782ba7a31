#include "reply_watch.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "web/log.h"

namespace web::detail {

namespace {
// What the client has acknowledged of all the connection has sent; false when the socket
// cannot tell.
bool BytesAcked(int fd, std::uint64_t& acked) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return false;
  acked = info.tcpi_bytes_acked;
  return true;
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
    std::uint64_t acked = 0;
    const bool known = BytesAcked(entry->fd, acked);
    const std::uint64_t reply = entry->reply.load(std::memory_order_relaxed);
    if (!entry->watched || entry->watchedReply != reply) {
      entry->watched = true;
      entry->watchedReply = reply;
      entry->acked = acked;
      entry->quietSince = now;
      entry->pace = {idle, minRate, now, 0};
    } else if (known && acked > entry->acked) {
      entry->pace.sent += acked - entry->acked;
      entry->acked = acked;
      entry->quietSince = now;
    }
    if (now < entry->pace.end(entry->quietSince, Clock::time_point::max())) {
      ++keeping;
      continue;
    }
    entry->cut = true;
    ::shutdown(entry->fd, SHUT_RDWR);
    LOG_INFO << "A reply being written at the stop was cut off: its client fell behind (" << entry->pace.sent
             << " bytes read since)";
  }
  return keeping;
}

}  // namespace web::detail
