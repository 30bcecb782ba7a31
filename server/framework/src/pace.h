#pragma once
// The pace a client is held to while it sends a body or reads a reply: it may pause for
// idle (zero: for any time), and once idle is over since start it must average minRate
// bytes a second (0: no minimum).

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace web::detail {

struct Pace {
  using Clock = std::chrono::steady_clock;

  Clock::duration idle{};
  std::uint64_t minRate = 0;
  Clock::time_point start{};
  std::uint64_t sent = 0;  // bytes that count towards the average

  // When the client has fallen behind unless more bytes come: quiet since quietSince, and
  // at deadline in any case.
  Clock::time_point end(Clock::time_point quietSince, Clock::time_point deadline) const {
    Clock::time_point end = deadline;
    if (idle > Clock::duration::zero()) end = std::min(end, quietSince + idle);
    if (minRate > 0) {
      const std::chrono::duration<double> owed(static_cast<double>(sent) / static_cast<double>(minRate));
      // Past the deadline anyway when the amount owes more time than a time point holds.
      if (owed < deadline - start)
        end = std::min(end, start + idle + std::chrono::duration_cast<Clock::duration>(owed));
    }
    return end;
  }
};

}  // namespace web::detail
