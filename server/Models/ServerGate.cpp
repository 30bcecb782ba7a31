#include "Models/ServerGate.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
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
    std::vector<Waiter> forgotten;
    std::lock_guard lock(mutex_);
    limits_ = limits;
    limits_.total = std::max<std::size_t>(limits_.total, 1);
    limits_.perServer = std::max<std::size_t>(limits_.perServer, 1);
    ++generation_;  // places of an earlier run leave the new counts alone
    for (auto& [key, server] : servers_) TakeAll(server, forgotten);
    servers_.clear();
    waiting_.clear();
    inFlight_ = 0;
  }
  ConnectLimits Limits() {
    std::lock_guard lock(mutex_);
    return limits_;
  }

  void Enter(std::string key, const std::string& client, std::function<void(ServerPlacePtr)> go, Resume resume,
             std::function<void(ServerRefusal)> refused) {
    std::unique_lock lock(mutex_);
    const Clock::time_point now = Clock::now();
    Server& server = servers_[key];
    if (server.waiting == 0 && CanStart(server, now, SilentConnects(now))) {
      ServerPlacePtr place = Start(key, server, now);
      lock.unlock();
      return go(std::move(place));
    }
    std::optional<Waiter> dropped;
    if (server.waiting >= limits_.queuePerServer) {
      // Room is made at the expense of the client holding most places: its newest waiter
      // goes, unless this login's client would then hold as many (then this login goes).
      const auto most =
          std::max_element(server.byClient.begin(), server.byClient.end(),
                           [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
      const auto own = server.byClient.find(client);
      const std::size_t held = own == server.byClient.end() ? 0 : own->second.size();
      if (most == server.byClient.end() || held + 1 >= most->second.size()) {
        DropIfIdle(key);
        lock.unlock();
        return refused(ServerRefusal::kQueueFull);
      }
      dropped.emplace(std::move(most->second.back()));
      most->second.pop_back();
      --server.waiting;  // most held two more than this client at least: it keeps a waiter
    }
    std::deque<Waiter>& own = server.byClient[client];
    if (own.empty()) server.turns.push_back(client);
    own.push_back({now + limits_.wait, std::move(go), std::move(resume), std::move(refused)});
    ++server.waiting;
    waiting_.insert(std::move(key));
    if (!watch_.joinable()) watch_ = std::thread([this] { Watch(); });
    lock.unlock();
    wake_.notify_one();
    if (dropped) dropped->refused(ServerRefusal::kQueueFull);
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
    std::vector<Waiter> forgotten;  // released outside the lock
    std::thread watch;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (const std::string& key : waiting_) TakeAll(servers_[key], forgotten);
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
    // The waiting logins by client address, each client's in order of arrival; clients take
    // turns, so that one that sends most cannot hold the queue.
    std::unordered_map<std::string, std::deque<Waiter>> byClient;
    std::deque<std::string> turns;  // clients with waiting logins, the next one first
    std::size_t waiting = 0;
  };

  ServerGate() = default;

  static void TakeAll(Server& server, std::vector<Waiter>& taken) {
    for (auto& [client, waiters] : server.byClient)
      for (Waiter& w : waiters) taken.push_back(std::move(w));
    server.byClient.clear();
    server.turns.clear();
    server.waiting = 0;
  }

  // The waiting login whose turn is next.
  static const Waiter& Next(const Server& server) { return server.byClient.at(server.turns.front()).front(); }

  // Takes the next login out of the queue; its client's turn passes to the next client.
  static Waiter TakeNext(Server& server) {
    const std::string client = std::move(server.turns.front());
    server.turns.pop_front();
    std::deque<Waiter>& waiters = server.byClient.at(client);
    Waiter w = std::move(waiters.front());
    waiters.pop_front();
    --server.waiting;
    if (waiters.empty())
      server.byClient.erase(client);
    else
      server.turns.push_back(client);
    return w;
  }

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
            (server.inFlight.size() == best->inFlight.size() && Next(server).deadline < Next(*best).deadline)) {
          best = &server;
          next = &key;
        }
      }
      if (!best) return;
      const std::string key = *next;
      silent += Silent(*best, now);
      ServerPlacePtr place = Start(key, *best, now);
      started.emplace_back(TakeNext(*best), std::move(place));
      if (best->waiting == 0) waiting_.erase(key);
    }
  }

  // A server nothing is learnt of, with nothing in flight and nobody waiting, is forgotten.
  void DropIfIdle(const std::string& key) {
    const auto found = servers_.find(key);
    if (found != servers_.end() && !found->second.known && found->second.inFlight.empty() && found->second.waiting == 0)
      servers_.erase(found);
  }

  // Refuses the waits that pass their limit, each as its limit passes.
  void Watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      Clock::time_point first = Clock::time_point::max();
      for (const std::string& key : waiting_)
        for (const auto& [client, waiters] : servers_[key].byClient) first = std::min(first, waiters.front().deadline);
      if (first == Clock::time_point::max())
        wake_.wait(lock);
      else
        wake_.wait_until(lock, first);
      if (stopping_) break;
      const Clock::time_point now = Clock::now();
      std::vector<Waiter> expired;
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        Server& server = servers_[*it];
        for (auto client = server.byClient.begin(); client != server.byClient.end();) {
          std::deque<Waiter>& waiters = client->second;
          while (!waiters.empty() && waiters.front().deadline <= now) {
            expired.push_back(std::move(waiters.front()));
            waiters.pop_front();
            --server.waiting;
          }
          if (waiters.empty()) {
            std::erase(server.turns, client->first);
            client = server.byClient.erase(client);
          } else {
            ++client;
          }
        }
        if (server.waiting == 0) {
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

void EnterServer(const std::string& serverKey, const std::string& client, std::function<void(ServerPlacePtr)> go,
                 std::function<void(std::function<void()>)> resume, std::function<void(ServerRefusal)> refused) {
  ServerGate::Instance().Enter(serverKey, client, std::move(go), std::move(resume), std::move(refused));
}

void StopServerWaits() { ServerGate::Instance().StopWaits(); }

}  // namespace Models
