#pragma once
// The server's stop: what it does with a request. A request waits until its handler begins
// (for a thread of its lane, for its session's turn, for its login's place; the queues ask
// here, see Exchange::beginRun) and runs from then on. Once the stop has begun:
// - a request that arrives is refused at its head, before its body is read, and one whose
//   body is still arriving as its next bytes come (over TLS once the rest is read and
//   dropped); neither runs;
// - a request still waiting is refused at once and leaves its queue unrun when the queue
//   next looks at it; refused once, it stays refused, also after the server starts again;
// - a request that runs runs to its end and gets its own reply: the stop waits for those.
// A refusal is 503 with Retry-After and Connection: close, so that a client may send it
// again to the server that starts next and never finds it done twice.
// The transport decides the rest on its own: new connections are closed unanswered
// (HttpServer::accepting_); once the running requests have ended (TransportState::stopping)
// nothing is suspended any more and what still waits gets a plain 503; the replies being
// written then go out to clients that keep reading (ReplyWatch) before every connection
// closes.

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
    HttpResponsePtr resp = HttpResponse::newUnavailableResponse();
    resp->addHeader("Connection", "close");
    return resp;
  }

 private:
  std::atomic<bool> begun_{false};
};

}  // namespace web::detail
