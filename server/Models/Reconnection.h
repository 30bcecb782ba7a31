// Stored sessions logged in again at start-up, in the background and side by side, on a
// few threads of their own: a database that does not answer costs its own session the
// connect timeout and nothing else, and only requests for a session still reconnecting
// wait (its request gate stays taken until it has reconnected).
//
// The threads belong to the server: StopReconnecting waits for the reconnections under
// way, so that no reconnection outlives the server (the engine library, the session list).
#pragma once

#include <vector>

#include "Models/Session.h"

namespace Models {

// How many stored sessions reconnect at once.
inline constexpr size_t kReconnectionThreads = 16;

// Reconnects each session (loaded from its file, not connected yet), kReconnectionThreads
// at a time; a session retired already only lets its waiting requests go. An earlier run
// is stopped first.
void ReconnectInBackground(std::vector<SessionPtr> sessions);
// Waits for the reconnections under way; sessions whose reconnection has not begun stay
// unconnected. Call once the server has stopped serving.
void StopReconnecting();

}  // namespace Models
