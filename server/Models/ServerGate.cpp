#include "Models/ServerGate.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace Models {

namespace {

constexpr uint16_t kPostgreSQLPort = 5432;
// A connect that has not ended within this long is taken for one to a silent server.
constexpr std::chrono::seconds kAnswersWithin{1};

std::string KeyOf(const lode::ServerAddress& server) {
  std::string host = server.host;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host + "|" + std::to_string(server.port);
}

std::mutex gAllowedMutex;
std::vector<std::string> gAllowed;  // keys of the configured servers

}  // namespace

std::string ServerKey(const std::string& server) {
  const auto address = lode::ParseServerAddress(server, kPostgreSQLPort);
  return address ? KeyOf(*address) : server;
}

void SetDatabaseServers(const std::vector<std::string>& servers) {
  std::vector<std::string> keys;
  for (const std::string& text : servers) {
    const auto server = lode::ParseServerAddress(text, kPostgreSQLPort);
    if (!server) throw std::invalid_argument(text);
    keys.push_back(KeyOf(*server));
  }
  std::lock_guard lock(gAllowedMutex);
  gAllowed = std::move(keys);
}

bool DatabaseServerAllowed(const lode::ServerAddress& server) {
  std::lock_guard lock(gAllowedMutex);
  return gAllowed.empty() || std::find(gAllowed.begin(), gAllowed.end(), KeyOf(server)) != gAllowed.end();
}

// The connects in flight and the logins waiting, per server. Every change that frees a place
// hands it on at once; a thread of the gate's own refuses the waits that pass their limit.
class ServerGate {
 public:
  using Clock = std::chrono::steady_clock;
  using Resume = std::function<void(std::function<void()>)>;

  static ServerGate& Instance() {
    static ServerGate gate;
    return gate;
  }
  ~ServerGate() { StopWaits(); }

  void SetLimits(const ConnectLimits& limits) {
    std::deque<Waiter> forgotten;
    std::lock_guard lock(mutex_);
    limits_ = limits;
    limits_.total = std::max<std::size_t>(limits_.total, 1);
    limits_.perServer = std::max<std::size_t>(limits_.perServer, 1);
    ++generation_;  // places of an earlier run leave the new counts alone
    for (auto& [key, server] : servers_)
      for (Waiter& w : server.waiters) forgotten.push_back(std::move(w));
    servers_.clear();
    waiting_.clear();
    inFlight_ = 0;
  }
  ConnectLimits Limits() {
    std::lock_guard lock(mutex_);
    return limits_;
  }

  void Enter(const lode::ServerAddress& address, std::function<void(ServerPlacePtr)> go, Resume resume,
             std::function<void(ServerRefusal)> refused) {
    std::string key = KeyOf(address);
    std::unique_lock lock(mutex_);
    const Clock::time_point now = Clock::now();
    Server& server = servers_[key];
    if (server.waiters.empty() && CanStart(server, now, SilentConnects(now))) {
      ServerPlacePtr place = Start(key, server, now);
      lock.unlock();
      return go(std::move(place));
    }
    if (server.waiters.size() >= limits_.queuePerServer) {
      DropIfIdle(key);
      lock.unlock();
      return refused(ServerRefusal::kQueueFull);
    }
    server.waiters.push_back({now + limits_.wait, std::move(go), std::move(resume), std::move(refused)});
    waiting_.insert(std::move(key));
    if (!watch_.joinable()) watch_ = std::thread([this] { Watch(); });
    lock.unlock();
    wake_.notify_one();
  }

  void Leave(const ServerPlace& place) {
    std::vector<std::pair<Waiter, ServerPlacePtr>> started;
    {
      std::lock_guard lock(mutex_);
      if (place.generation_ != generation_) return;
      const auto found = servers_.find(place.key_);
      if (found == servers_.end()) return;
      Server& server = found->second;
      const auto connect = std::find_if(server.inFlight.begin(), server.inFlight.end(),
                                        [&](const Connect& c) { return c.serial == place.serial_; });
      if (connect == server.inFlight.end()) return;
      const Clock::time_point now = Clock::now();
      server.answers = place.loggedIn_ || now - connect->started < kAnswersWithin;
      server.known = server.known || place.loggedIn_;
      server.inFlight.erase(connect);
      --inFlight_;
      HandOut(now, started);
      DropIfIdle(place.key_);
    }
    // Outside the lock: resume may run the login at once (the server is stopping).
    for (auto& [waiter, place] : started) {
      auto held = std::make_shared<ServerPlacePtr>(std::move(place));
      waiter.resume([go = std::move(waiter.go), held] { go(std::move(*held)); });
    }
  }

  void StopWaits() {
    std::deque<Waiter> forgotten;  // released outside the lock
    std::thread watch;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (const std::string& key : waiting_) {
        Server& server = servers_[key];
        for (Waiter& w : server.waiters) forgotten.push_back(std::move(w));
        server.waiters.clear();
      }
      for (const std::string& key : std::exchange(waiting_, {})) DropIfIdle(key);
      watch = std::move(watch_);
    }
    wake_.notify_all();
    if (watch.joinable()) watch.join();
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }

 private:
  struct Connect {
    unsigned long long serial;
    Clock::time_point started;
    bool silent;  // started while its server had not shown that it answers
  };
  struct Waiter {
    Clock::time_point deadline;
    std::function<void(ServerPlacePtr)> go;
    Resume resume;
    std::function<void(ServerRefusal)> refused;
  };
  struct Server {
    bool answers = false;  // its last connect logged in or ended within kAnswersWithin
    bool known = false;  // a login to it succeeded once: what was learnt of it is kept
    std::vector<Connect> inFlight;
    std::deque<Waiter> waiters;
  };

  ServerGate() = default;

  static bool RunsLong(const Connect& c, Clock::time_point now) { return now - c.started >= kAnswersWithin; }

  // Whether connects to server count among those of silent servers now. mutex_ held.
  static bool Silent(const Server& server, Clock::time_point now) {
    return !server.answers || std::any_of(server.inFlight.begin(), server.inFlight.end(),
                                          [&](const Connect& c) { return RunsLong(c, now); });
  }

  // Connects in flight to silent servers, and those that have run long. mutex_ held.
  std::size_t SilentConnects(Clock::time_point now) const {
    std::size_t n = 0;
    for (const auto& [key, server] : servers_)
      for (const Connect& c : server.inFlight) n += c.silent || RunsLong(c, now);
    return n;
  }

  bool CanStart(const Server& server, Clock::time_point now, std::size_t silentConnects) const {
    if (inFlight_ >= limits_.total || server.inFlight.size() >= limits_.perServer) return false;
    return !Silent(server, now) || silentConnects < limits_.perServer;
  }

  ServerPlacePtr Start(const std::string& key, Server& server, Clock::time_point now) {
    server.inFlight.push_back({++serial_, now, Silent(server, now)});
    ++inFlight_;
    return ServerPlacePtr(new ServerPlace(key, serial_, generation_));
  }

  // Hands the free places to waiting logins, each time to the waiting server with the fewest
  // connects in flight (the longest waiting first among equals). mutex_ held.
  void HandOut(Clock::time_point now, std::vector<std::pair<Waiter, ServerPlacePtr>>& started) {
    std::size_t silent = SilentConnects(now);
    for (;;) {
      const std::string* next = nullptr;
      Server* best = nullptr;
      for (const std::string& key : waiting_) {
        Server& server = servers_[key];
        if (!CanStart(server, now, silent)) continue;
        if (!best || server.inFlight.size() < best->inFlight.size() ||
            (server.inFlight.size() == best->inFlight.size() &&
             server.waiters.front().deadline < best->waiters.front().deadline)) {
          best = &server;
          next = &key;
        }
      }
      if (!best) return;
      const std::string key = *next;
      silent += Silent(*best, now);
      started.emplace_back(std::move(best->waiters.front()), Start(key, *best, now));
      best->waiters.pop_front();
      if (best->waiters.empty()) waiting_.erase(key);
    }
  }

  // A server nothing is learnt of, with nothing in flight and nobody waiting, is forgotten.
  void DropIfIdle(const std::string& key) {
    const auto found = servers_.find(key);
    if (found != servers_.end() && !found->second.known && found->second.inFlight.empty() &&
        found->second.waiters.empty())
      servers_.erase(found);
  }

  // Refuses the waits that pass their limit, each as its limit passes.
  void Watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      Clock::time_point first = Clock::time_point::max();
      for (const std::string& key : waiting_) first = std::min(first, servers_[key].waiters.front().deadline);
      if (first == Clock::time_point::max())
        wake_.wait(lock);
      else
        wake_.wait_until(lock, first);
      if (stopping_) break;
      const Clock::time_point now = Clock::now();
      std::vector<Waiter> expired;
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        Server& server = servers_[*it];
        while (!server.waiters.empty() && server.waiters.front().deadline <= now) {
          expired.push_back(std::move(server.waiters.front()));
          server.waiters.pop_front();
        }
        if (server.waiters.empty()) {
          const std::string key = *it;
          it = waiting_.erase(it);
          DropIfIdle(key);
        } else {
          ++it;
        }
      }
      if (expired.empty()) continue;
      lock.unlock();
      for (Waiter& w : expired) w.refused(ServerRefusal::kWaitedTooLong);
      expired.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  ConnectLimits limits_;
  unsigned long long generation_ = 0, serial_ = 0;
  std::unordered_map<std::string, Server> servers_;
  std::unordered_set<std::string> waiting_;  // servers with waiting logins
  std::size_t inFlight_ = 0;
  std::thread watch_;
  bool stopping_ = false;
};

void SetConnectLimits(const ConnectLimits& limits) { ServerGate::Instance().SetLimits(limits); }
ConnectLimits GetConnectLimits() { return ServerGate::Instance().Limits(); }

ServerPlace::~ServerPlace() { ServerGate::Instance().Leave(*this); }

void EnterServer(const lode::ServerAddress& server, std::function<void(ServerPlacePtr)> go,
                 std::function<void(std::function<void()>)> resume, std::function<void(ServerRefusal)> refused) {
  ServerGate::Instance().Enter(server, std::move(go), std::move(resume), std::move(refused));
}

void StopServerWaits() { ServerGate::Instance().StopWaits(); }

}  // namespace Models
