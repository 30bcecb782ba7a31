#pragma once
// The server's stop, and the one place that decides what it does with a request. A request
// waits until its handler begins (for a thread of its lane, for its session's turn, for its
// login's place; the queues ask here, see App::mayGoOn) and runs from then on. Once the stop
// has begun:
// - a request that arrives (its head, or the end of its body) is refused and never runs;
// - a request still waiting is refused at once and leaves its queue unrun when the queue
//   next looks at it;
// - a request that runs runs to its end and gets its own reply: the stop waits for those.
// A refusal is 503 with Retry-After and Connection: close, so that a client may send it
// again to the server that starts next and never finds it done twice.

#include <atomic>

#include "web/response.h"

namespace web::detail {

class Stop {
 public:
  // A server starts: nothing is refused.
  void reset() { begun_.store(false); }
  void begin() { begun_.store(true); }
  bool begun() const { return begun_.load(); }

  // Whether a request that has not begun (its handler has not run) is refused.
  bool refuses(bool requestBegun) const { return !requestBegun && begun(); }

  static HttpResponsePtr Refusal() {
    auto resp = HttpResponse::newHttpResponse(k503ServiceUnavailable, CT_NONE);
    resp->addHeader("Retry-After", std::to_string(kRetryAfterSeconds));
    resp->addHeader("Connection", "close");
    return resp;
  }

  // What a request refused at a stop is told to wait before it tries again.
  static constexpr int kRetryAfterSeconds = 5;

 private:
  std::atomic<bool> begun_{false};
};

}  // namespace web::detail
