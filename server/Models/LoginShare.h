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

// Runs go(place) once the session's login has a free place: at once on this thread, or
// when one of its running requests ends, handed to resume. Runs refused() instead when as
// many requests of the login wait already.
void EnterLoginShare(const Session& session, std::function<void(SharePlace)> go,
                     std::function<void(std::function<void()>)> resume, const std::function<void()>& refused);

}  // namespace Models
