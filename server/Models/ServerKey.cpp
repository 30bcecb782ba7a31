#include "Models/ServerKey.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <lode/server_address.h>
#include <web/log.h>

#include "Models/ServerGate.h"

namespace Models {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kPostgreSQLPort = 5432;
// A name looked up longer ago than this is looked up again, its last answer serving meanwhile.
constexpr std::chrono::minutes kLookUpAgainAfter{1};
// A name whose connect failed is looked up again, unless it was looked up this recently: a
// flood of failing logins costs one lookup in this time. A name without an answer whose lookup
// failed is not looked up again for as long: a resolver that fails at once is not asked by
// every login.
constexpr std::chrono::seconds kLookUpAfterFailureAtMostEvery{5};
// Names remembered, the least recently asked for forgotten first: a spread of names costs
// memory within these bounds. Names with an address to serve and the others (failed lookups,
// no such name) are bounded apart, so that a flood of names that never resolve, which any
// client can send, never pushes out an address that serves while the resolver fails.
constexpr std::size_t kRememberedNames = 4096;
constexpr std::size_t kRememberedNamesWithoutAddress = 1024;

// What a name resolved to: the least of its addresses ("" when none), and the addresses of
// that server to connect to, in the resolver's order, each once.
using Resolved = lode::ResolvedServer;

// The address of a numeric host as the connection library reads it (0x7f.0.0.1 among the
// forms glibc takes); nothing for a name. Never asks a resolver.
std::optional<std::string> NumericAddress(const std::string& host) {
  const auto addresses = lode::NumericHostAddresses(host);
  if (!addresses) return std::nullopt;
  std::string address = lode::LeastServer(*addresses).address;
  if (address.empty()) return std::nullopt;
  return address;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The lookups of names: what each name resolved to (its least address, "" when none), the
// names waiting for a lookup with the places of those who wait for them, and the threads that
// look them up: those of the logins' lookups, and a few of their own for the lookups again of
// names that have an answer, so that a resolver that hangs on those takes no thread a login's
// lookup needs.
class Lookups {
 public:
  // Never destroyed: a lookup the resolver never answers is left behind at stop, and its
  // thread may come back while the process ends.
  static Lookups& Instance() {
    static Lookups* lookups = new Lookups;
    return *lookups;
  }

  void SetResolver(HostResolver resolver) {
    std::lock_guard lock(mutex_);
    resolver_ = std::make_shared<const HostResolver>(resolver ? std::move(resolver) : HostResolver(SystemHostResolver));
    ++generation_;  // lookups under way with the old resolver are not remembered
    known_.clear();
    served_.clear();
    unserved_.clear();
  }

  // What name resolved to, when it has an answer.
  std::optional<Resolved> Find(const std::string& name, std::function<void()> ready,
                               const std::function<void()>& waiting, ServerNameWait* place) {
    const std::size_t threads = GetConnectLimits().perServer;  // before the lock: the gate has its own
    ServerNameWait earlier;  // a place the caller held before, given up after the lock
    std::lock_guard lock(mutex_);
    if (const auto found = known_.find(name); found != known_.end()) {
      std::list<std::string>& recent = RecentOf(found->second);
      recent.splice(recent.begin(), recent, found->second.recent);
      const auto age = Clock::now() - found->second.at;
      if (found->second.resolved) {
        if (age > kLookUpAgainAfter) LookUpAgain(name);
        return found->second.resolved;
      }
      if (age < kLookUpAfterFailureAtMostEvery) return std::nullopt;
    }
    if (!ready) return std::nullopt;
    if (waiting) waiting();
    // Only a login's lookup is joined: one again may hang in the resolver, and nobody waits for it.
    const auto [pending, begun] = logins_.pending.try_emplace(name);
    const uint64_t ticket = ++tickets_;
    pending->second.waiters.emplace(ticket, std::move(ready));
    if (begun) Enqueue(logins_, pending, threads);
    if (place) earlier = std::exchange(*place, std::make_shared<Place>(name, ticket));
    return std::nullopt;
  }

  // A connect to what name resolved to has failed: it is looked up again in the background.
  void ConnectFailed(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto found = known_.find(name);
    if (found == known_.end() || !found->second.resolved ||
        Clock::now() - found->second.at < kLookUpAfterFailureAtMostEvery)
      return;
    LookUpAgain(name);
  }

  // A connect found name at these addresses: its answer from now on, whatever lookups begun
  // before end with.
  void Moved(const std::string& name, const std::vector<std::string>& addresses) {
    Resolved moved = lode::LeastServer(addresses);
    if (moved.address.empty()) return;
    std::lock_guard lock(mutex_);
    const auto found = known_.find(name);
    if (found == known_.end() || !found->second.resolved) return;
    Tell(found, std::move(moved), ++stamps_);
  }

  void Age(Clock::duration by) {
    std::lock_guard lock(mutex_);
    for (auto& [name, known] : known_) known.at -= by;
  }

  HeldServerNameLookups Held() {
    std::lock_guard lock(mutex_);
    HeldServerNameLookups held;
    held.names = logins_.pending.size() + again_.pending.size();
    held.again = again_.pending.size();
    for (const auto& [name, pending] : logins_.pending) held.waits += pending.waiters.size();
    return held;
  }

  // The lookups in the resolver now are left there, with nobody to tell: a resolver that
  // never answers would hold the stop (getaddrinfo cannot be interrupted). Idle threads end.
  void Stop() {
    std::vector<std::thread> idle;
    std::size_t leftBehind = 0;
    PendingMap dropped;  // what the waits hold goes after the lock
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (Pool* pool : {&logins_, &again_}) {
        for (Worker& w : pool->threads) {
          if (w.state->looking) {
            w.state->leftBehind = true;
            w.thread.detach();
            ++leftBehind;
          } else {
            idle.push_back(std::move(w.thread));
          }
        }
        pool->threads.clear();
        pool->busy = 0;
      }
    }
    logins_.wake.notify_all();
    again_.wake.notify_all();
    for (std::thread& t : idle) t.join();
    {
      std::lock_guard lock(mutex_);
      logins_.queue.clear();
      again_.queue.clear();
      dropped.swap(logins_.pending);  // their logins were answered as serving stopped
      again_.pending.clear();
      stopping_ = false;
    }
    if (leftBehind > 0)
      LOG_WARN << leftBehind << " lookups of server names had not ended; they are left in the resolver";
  }

 private:
  struct Pending {
    std::map<uint64_t, std::function<void()>> waiters;  // by ticket, the first come first
    std::optional<std::list<std::string>::iterator> queued;  // in its pool's queue until a thread takes it
  };
  using PendingMap = std::unordered_map<std::string, Pending>;
  struct Known {
    std::optional<Resolved> resolved;  // the last answer; none while its lookups have all failed
    Clock::time_point at;  // of the last lookup that ended, answered or failed
    // Of the lookup or move that told the answer: a lookup begun before it ends unheard.
    uint64_t stamp = 0;
    std::list<std::string>::iterator recent;  // in served_ or unserved_
  };
  using KnownMap = std::unordered_map<std::string, Known>;
  struct WorkerState {
    bool looking = false;  // in the resolver
    bool leftBehind = false;  // by Stop, there
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<WorkerState> state;
  };
  // Threads, the names queued or being looked up on them, and the queue, first come first.
  struct Pool {
    PendingMap pending;
    std::list<std::string> queue;
    std::vector<Worker> threads;
    std::size_t busy = 0;  // threads looking a name up
    std::condition_variable wake;
  };
  // A place among those waiting for a name's lookup, given up when dropped.
  class Place {
   public:
    Place(std::string name, uint64_t ticket) : name_(std::move(name)), ticket_(ticket) {}
    ~Place() { Instance().Leave(name_, ticket_); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    std::string name_;
    uint64_t ticket_;
  };

  Lookups() : resolver_(std::make_shared<const HostResolver>(SystemHostResolver)) {}

  // A lookup again for a name that has an answer: nobody waits for it. Queued while the threads
  // are busy (each name once, and only while it is remembered), never dropped: a name whose turn
  // never came would serve its old answer for ever. mutex_ held.
  void LookUpAgain(const std::string& name) {
    if (again_.pending.contains(name) || logins_.pending.contains(name)) return;
    Enqueue(again_, again_.pending.try_emplace(name).first, kLookupsAgainAtOnce);
  }

  // mutex_ held.
  void Enqueue(Pool& pool, PendingMap::iterator pending, std::size_t threads) {
    pending->second.queued = pool.queue.insert(pool.queue.end(), pending->first);
    if (pool.queue.size() > pool.threads.size() - pool.busy &&
        pool.threads.size() < std::max<std::size_t>(threads, 1) && !stopping_) {
      auto state = std::make_shared<WorkerState>();
      pool.threads.push_back({std::thread([this, &pool, state] { Run(pool, *state); }), state});
    } else {
      pool.wake.notify_one();
    }
  }

  // A wait ends before its lookup (its login has been answered): a name nobody waits for any
  // more leaves the queue, so that a spread of names costs no more than the lookups under way
  // and the names looked up again.
  void Leave(const std::string& name, uint64_t ticket) {
    std::function<void()> dropped;  // goes after the lock: it may hold its request
    std::lock_guard lock(mutex_);
    const auto pending = logins_.pending.find(name);
    if (pending == logins_.pending.end()) return;
    const auto waiter = pending->second.waiters.find(ticket);
    if (waiter == pending->second.waiters.end()) return;
    dropped = std::move(waiter->second);
    pending->second.waiters.erase(waiter);
    if (pending->second.waiters.empty() && pending->second.queued) {
      logins_.queue.erase(*pending->second.queued);
      logins_.pending.erase(pending);
    }
  }

  void Run(Pool& pool, WorkerState& self) {
    std::unique_lock lock(mutex_);
    for (;;) {
      pool.wake.wait(lock, [&] { return stopping_ || !pool.queue.empty(); });
      if (stopping_) return;
      const std::string name = std::move(pool.queue.front());
      pool.queue.pop_front();
      pool.pending.at(name).queued.reset();
      const std::shared_ptr<const HostResolver> resolver = resolver_;
      const unsigned long long generation = generation_;
      const uint64_t begun = ++stamps_;
      self.looking = true;
      ++pool.busy;
      lock.unlock();
      std::optional<Resolved> resolved;
      std::string failure;
      try {
        resolved = lode::LeastServer((*resolver)(name));
      } catch (const std::exception& e) {
        failure = e.what();
      }
      std::map<uint64_t, std::function<void()>> waiters;
      lock.lock();
      // The server stopped meanwhile: nobody waits for the answer, and the log may be gone.
      if (self.leftBehind) return;
      self.looking = false;
      --pool.busy;
      if (generation == generation_) {
        if (!resolved) {
          const auto known = known_.find(name);
          LOG_WARN << "The lookup of " << web::ClientText(name) << " failed: " << web::ClientText(failure)
                   << (known != known_.end() && known->second.resolved ? "; its last answer stays" : "");
        }
        Remember(name, std::move(resolved), begun);
      }
      if (const auto done = pool.pending.find(name); done != pool.pending.end()) {
        waiters = std::move(done->second.waiters);
        pool.pending.erase(done);
      }
      lock.unlock();
      for (auto& [ticket, ready] : waiters) ready();
      waiters.clear();
      lock.lock();
    }
  }

  // What a lookup of name begun at stamp begun ended with: an answer, or none when it failed
  // (the last answer stays). Unheard when a move or a lookup begun later has told the name
  // since. mutex_ held.
  void Remember(const std::string& name, std::optional<Resolved> resolved, uint64_t begun) {
    auto found = known_.find(name);
    if (found != known_.end() && found->second.stamp > begun) return;
    if (found == known_.end()) {
      unserved_.push_front(name);
      found = known_.emplace(name, Known{{}, {}, 0, unserved_.begin()}).first;
    }
    Tell(found, std::move(resolved), begun);
  }

  // The list of the names of known's kind: those with an address to serve, or the others.
  std::list<std::string>& RecentOf(const Known& known) {
    return known.resolved && !known.resolved->address.empty() ? served_ : unserved_;
  }

  // The name's answer from now on, told at stamp; the name asked for last, in the list of its
  // kind, and the least recently asked for of that kind forgotten past its bound. mutex_ held.
  void Tell(KnownMap::iterator found, std::optional<Resolved> resolved, uint64_t stamp) {
    Known& known = found->second;
    std::list<std::string>& was = RecentOf(known);
    if (resolved) known.resolved = std::move(resolved);
    known.at = Clock::now();
    known.stamp = stamp;
    std::list<std::string>& is = RecentOf(known);
    is.splice(is.begin(), was, known.recent);
    while (served_.size() > kRememberedNames) Forget(served_.back());
    while (unserved_.size() > kRememberedNamesWithoutAddress) Forget(unserved_.back());
  }

  // A name forgotten takes its queued lookup again along: the queue holds remembered names
  // only. One being looked up ends in its time. mutex_ held.
  void Forget(const std::string& last) {
    const std::string name = last;  // last is in the list it is erased from
    const auto found = known_.find(name);
    RecentOf(found->second).erase(found->second.recent);
    known_.erase(found);
    if (const auto again = again_.pending.find(name); again != again_.pending.end() && again->second.queued) {
      again_.queue.erase(*again->second.queued);
      again_.pending.erase(again);
    }
  }

  std::mutex mutex_;
  std::shared_ptr<const HostResolver> resolver_;
  unsigned long long generation_ = 0;
  KnownMap known_;
  // The names of known_ with an address to serve, and the others, each the last asked for first.
  std::list<std::string> served_, unserved_;
  uint64_t stamps_ = 0;  // of lookups begun and moves told, in order
  uint64_t tickets_ = 0;  // of the waits
  Pool logins_;  // the lookups logins wait for: ConnectLimits::perServer threads
  Pool again_;  // lookups again: kLookupsAgainAtOnce threads
  bool stopping_ = false;
};

}  // namespace

std::vector<std::string> SystemHostResolver(const std::string& name) {
  lode::HostLookup lookup = lode::LookUpHost(name);
  if (lookup.failed) throw HostLookupFailed(lookup.error);
  return std::move(lookup.addresses);
}

void SetHostResolver(HostResolver resolver) { Lookups::Instance().SetResolver(std::move(resolver)); }

std::optional<ServerTarget> KnownServerTarget(const std::string& server, std::function<void()> ready,
                                              const std::function<void()>& waiting, ServerNameWait* place) {
  const auto address = lode::ParseServerAddress(server, kPostgreSQLPort);
  if (!address) return ServerTarget{server, server};
  const std::string port = "|" + std::to_string(address->port);
  if (const auto numeric = NumericAddress(address->host)) return ServerTarget{*numeric + port, server};
  const std::string name = Lower(address->host);
  const auto found = Lookups::Instance().Find(name, std::move(ready), waiting, place);
  if (!found) return std::nullopt;
  if (found->address.empty()) return ServerTarget{name + port, server};
  return ServerTarget{found->address + port, lode::ServerWithAddresses(server, found->connect)};
}

std::optional<std::string> KnownServerKey(const std::string& server, std::function<void()> ready,
                                          const std::function<void()>& waiting, ServerNameWait* place) {
  auto target = KnownServerTarget(server, std::move(ready), waiting, place);
  if (!target) return std::nullopt;
  return std::move(target->key);
}

ServerTarget LookUpServer(const std::string& server, std::chrono::milliseconds wait) {
  if (wait.count() <= 0)
    if (auto target = KnownServerTarget(server)) return std::move(*target);
  struct Wait {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  };
  const auto ended = std::make_shared<Wait>();
  const Clock::time_point until = Clock::now() + wait;
  ServerNameWait place;  // given up on the way out
  while (wait.count() > 0) {
    place.reset();
    auto target = KnownServerTarget(
        server,
        [ended] {
          std::lock_guard lock(ended->mutex);
          ended->done = true;
          ended->ended.notify_all();
        },
        {}, &place);
    if (target) return std::move(*target);
    if (!place) break;  // its lookup failed a moment ago: nobody looks it up meanwhile
    std::unique_lock lock(ended->mutex);
    if (!ended->ended.wait_until(lock, until, [&] { return ended->done; })) break;
    ended->done = false;
  }
  const auto address = lode::ParseServerAddress(server, kPostgreSQLPort);
  return {Lower(address->host) + "|" + std::to_string(address->port), server};
}

std::string ServerKey(const std::string& server, std::chrono::milliseconds wait) {
  return LookUpServer(server, wait).key;
}

void ServerConnectFailed(const std::string& server) {
  const auto address = lode::ParseServerAddress(server, kPostgreSQLPort);
  if (!address || NumericAddress(address->host)) return;
  Lookups::Instance().ConnectFailed(Lower(address->host));
}

void ServerNameMoved(const std::string& host, const std::vector<std::string>& addresses) {
  if (lode::NumericHostAddresses(host)) return;
  Lookups::Instance().Moved(Lower(host), addresses);
}

void AgeServerNameLookups(std::chrono::seconds by) { Lookups::Instance().Age(by); }

HeldServerNameLookups HeldLookups() { return Lookups::Instance().Held(); }

void StopServerNameLookups() { Lookups::Instance().Stop(); }

}  // namespace Models

// The database layer's connects in this process (the engine's) find it
// here (lode::TellHostMoved).
extern "C" __attribute__((visibility("default"))) void lode_host_moved(const char* host, const char* addresses) {
  static_assert(std::is_same_v<decltype(&lode_host_moved), lode::HostMovedHook>);
  if (!host || !addresses) return;
  std::vector<std::string> list;
  for (std::string_view rest = addresses; !rest.empty();) {
    const size_t comma = std::min(rest.find(','), rest.size());
    list.emplace_back(rest.substr(0, comma));
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  try {
    Models::ServerNameMoved(host, list);
  } catch (...) {
    // Nothing may reach the connect that told: the name is looked up again in its time.
  }
}
