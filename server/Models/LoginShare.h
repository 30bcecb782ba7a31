// Each login's fair share of the long-running lane: at most a few long-running requests of
// one login (user, server and database; each session of a directory login on its own) run
// at once. The rest wait in that login's own queue, holding no thread, or are refused once
// the queue is full, so that one user's slow work never takes every thread of the lane.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "Models/Session.h"

namespace Models {

// running: long-running requests of one login at once (0: no bound); waiting: how many
// more wait for one of them.
void SetLongRunningShare(std::size_t running, std::size_t waiting);
std::size_t LongRunningPerLogin();
std::size_t LongRunningQueuePerLogin();

// Held while a long-running request of a login runs; its end lets the login's next go.
using SharePlace = std::shared_ptr<void>;

// A long-running request asking for its login's place.
struct ShareRequest {
  // Runs with the place: at once on the caller's thread, or, when the request waited, handed
  // to resume (its lane). Runs with null instead when the request gives up its turn because
  // its client has gone: it is to be answered at once, without running.
  std::function<void(SharePlace)> go;
  std::function<void(std::function<void()>)> resume;
  // Whether the request is not to run: its client has closed its connection, or the server's
  // stop refused it (null: never).
  std::function<bool()> gone;
};

// Runs request.go once the session's login has a free place. False, with nothing run, when
// as many requests of the login wait already (those whose clients have gone make room).
bool EnterLoginShare(const Session& session, ShareRequest request);

}  // namespace Models
