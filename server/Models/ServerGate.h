// What a login may connect to, and when: how many logins connect at once, to one database
// server and to all of them, and where the others wait. A server that accepts connections
// and never answers holds each connect for the engine's whole timeout: servers that have
// not shown that they answer hold at most one server's share of the login lane together,
// so that logins to servers that answer go on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <lode/server_address.h>

#include "Models/ServerKey.h"

namespace Models {

// The database servers a login may name (texts as a login sends them, read with the
// default port); empty: any. Throws std::invalid_argument naming an entry that is no server.
void SetDatabaseServers(const std::vector<std::string>& servers);
// Whether a login may name this server (always, when none are configured).
bool DatabaseServerAllowed(const lode::ServerAddress& server);

// The engine's connect timeout: no login waits longer than this for its turn to connect.
inline constexpr std::chrono::seconds kEngineConnectTimeout{10};

struct ConnectLimits {
  std::size_t total = 64;  // connects at once to all servers: the login lane's threads
  // Connects at once to one server; servers that have not shown that they answer share as
  // many among them.
  std::size_t perServer = 16;
  std::size_t queuePerServer = 64;  // logins waiting for a connect to one server
  std::chrono::milliseconds wait = kEngineConnectTimeout;  // how long one of them may wait
};
// Applies the limits (total and perServer at least 1) and forgets what was learnt of servers.
void SetConnectLimits(const ConnectLimits& limits);
ConnectLimits GetConnectLimits();

// One connect in flight to a server, counted while the place lives. A server answers when a
// connect to it logged in or ended within a second; until one has, and while one of its
// connects has run longer than that, its connects count among those of silent servers.
class ServerPlace {
 public:
  ~ServerPlace();
  ServerPlace(const ServerPlace&) = delete;
  ServerPlace& operator=(const ServerPlace&) = delete;
  // The connect logged in: the server answers, however long it took.
  void loggedIn() { loggedIn_ = true; }

 private:
  friend class ServerGate;
  ServerPlace(std::string key, unsigned long long serial, unsigned long long generation)
      : key_(std::move(key)), serial_(serial), generation_(generation) {}
  std::string key_;
  unsigned long long serial_, generation_;
  bool loggedIn_ = false;
};
using ServerPlacePtr = std::unique_ptr<ServerPlace>;

// Why a login got no turn to connect.
enum class ServerRefusal {
  kQueueFull,  // as many logins wait for the server already
  kWaitedTooLong,  // its wait passed ConnectLimits::wait
  kStopping,  // the server stops (CloseServerGate)
};

// Runs go(place) once a login from address (the client's, as the connection gives it) may
// connect to the server of serverKey (ServerKey): at once on this thread when the server has a
// free place and nobody of its class waits for it, else, in turn, handed to resume, holding no
// thread meanwhile. Places go first to the waiting servers with the fewest connects in flight;
// within a server, logins go by where their clients stand (LoginStandingOf, LoginDelay.h):
// known ones (a recent successful login to this server) first, then clean ones, then those without failures
// of their own in a network whose clients fail, then failing ones; failing ones connect at most
// half the server's share at once, and the latter two together at most three quarters (all but
// one place of a share of two or three), the rest kept for known and clean ones; within each class the clients (LoginClient) with waiting logins
// take turns, and a login whose client or network has failed since it came waits with its new
// class from its turn on. When the server's queue is full, room is made: the newest waiting
// login of the client holding most in the worst class worse than this login's is refused (in
// the middle class, within the network (LoginNetwork) holding most); else, within its own
// class, for a login without failures of its own the newest of the client holding most within
// the network holding most, unless this login's network would then hold as many; else (and for
// a failing login among failing ones) the newest of the client holding most, unless this
// login's client would then hold as many: then runs refused instead. It runs refused as well,
// from the gate's own thread, when the wait passes its limit, or until when that is earlier
// (the end of the login's whole wait, which began before the gate); a login past until that
// cannot connect at once is refused at once.
void EnterServer(const std::string& serverKey, const std::string& address, std::function<void(ServerPlacePtr)> go,
                 std::function<void(std::function<void()>)> resume, std::function<void(ServerRefusal)> refused,
                 std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// As the server stops: refuses the logins still waiting (kStopping, on this thread) and every
// login that comes, and starts no connect as places are freed, until SetConnectLimits opens
// the gate again.
void CloseServerGate();
// Forgets the logins still waiting (the stopping server has answered them) and ends the
// thread that times their waits. Call once the server has stopped serving.
void StopServerWaits();

}  // namespace Models
