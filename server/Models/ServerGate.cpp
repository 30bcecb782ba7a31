#include "Models/ServerGate.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Models/LoginDelay.h"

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
    closed_ = false;
    for (auto& [key, server] : servers_) TakeAll(server, forgotten);
    servers_.clear();
    waiting_.clear();
    inFlight_ = 0;
  }
  ConnectLimits Limits() {
    std::lock_guard lock(mutex_);
    return limits_;
  }

  void Enter(std::string key, const std::string& address, std::function<void(ServerPlacePtr)> go, Resume resume,
             std::function<void(ServerRefusal)> refused, std::optional<Clock::time_point> until) {
    const Class cls = ClassOf(key, address);
    std::string client = LoginClient(address), network = LoginNetwork(address);
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      return refused(ServerRefusal::kStopping);
    }
    const Clock::time_point now = Clock::now();
    Server& server = servers_[key];
    // Nobody waits ahead of it: no login of its class or a better one.
    std::size_t ahead = 0;
    for (int c = kKnown; c <= cls; ++c) ahead += server.queues[c].waiting;
    if (ahead == 0 && CanStart(server, now, SilentConnects(now), cls)) {
      ServerPlacePtr place = Start(key, server, now, cls);
      lock.unlock();
      return go(std::move(place));
    }
    const Clock::time_point deadline = until ? std::min(*until, now + limits_.wait) : now + limits_.wait;
    if (deadline <= now) {  // its wait is over
      DropIfIdle(key);
      lock.unlock();
      return refused(ServerRefusal::kWaitedTooLong);
    }
    std::optional<Waiter> dropped;
    if (server.waiting >= limits_.queuePerServer) {
      // A login takes the place of one of a worse class, the worst: the newest of the client
      // holding most there. Else room is made within the class at the expense of the group
      // holding most places: its newest waiter goes, unless this login's group would then
      // hold as many (then this login goes).
      std::optional<Class> worse;
      for (int c = kFailing; c > cls && !worse; --c)
        if (server.queues[c].waiting > 0) worse = static_cast<Class>(c);
      if (worse) {
        Queue& queue = server.queues[*worse];
        dropped.emplace(DropNewest(server, queue, *MostHolding(queue, network, *worse != kFailing).client));
      } else {
        // Clients without failures of their own by network first, so that a flood of fresh
        // addresses makes room for another network's; then, as failing ones, by client.
        Queue& own = server.queues[cls];
        Holding holding;
        if (cls != kFailing) holding = MostHolding(own, network, true);
        if (!holding.client || holding.own + 1 >= holding.most) holding = MostHolding(own, client, false);
        if (!holding.client || holding.own + 1 >= holding.most) {
          DropIfIdle(key);
          lock.unlock();
          return refused(ServerRefusal::kQueueFull);
        }
        dropped.emplace(DropNewest(server, own, *holding.client));
      }
    }
    Push(server, server.queues[cls],
         {deadline, address, std::move(client), std::move(network), std::move(go), std::move(resume),
          std::move(refused)});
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
      if (!closed_) HandOut(now, started);
      DropIfIdle(place.key_);
    }
    // Outside the lock: resume may run the login at once (the server is stopping).
    for (auto& [waiter, place] : started) {
      auto held = std::make_shared<ServerPlacePtr>(std::move(place));
      waiter.resume([go = std::move(waiter.go), held] { go(std::move(*held)); });
    }
  }

  void Close() {
    std::vector<Waiter> refused;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (const std::string& key : waiting_) TakeAll(servers_[key], refused);
      for (const std::string& key : std::exchange(waiting_, {})) DropIfIdle(key);
    }
    wake_.notify_all();
    for (Waiter& w : refused) w.refused(ServerRefusal::kStopping);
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
  // Logins are served by where their clients stand (LoginDelay.h): those of known clients
  // (a recent successful login to the server, no failure since) first, then those of clean clients, then
  // those of clients without failures of their own in a network whose clients fail, then
  // those of failing clients.
  enum Class { kKnown = 0, kClean = 1, kNetworkFailing = 2, kFailing = 3 };
  static constexpr int kClasses = 4;
  static Class ClassOf(const std::string& key, const std::string& address) {
    switch (LoginStandingOf(address, key)) {
      case LoginStanding::kKnown: return kKnown;
      case LoginStanding::kClean: return kClean;
      case LoginStanding::kNetworkFailing: return kNetworkFailing;
      case LoginStanding::kFailing: break;
    }
    return kFailing;
  }
  struct Connect {
    unsigned long long serial;
    Clock::time_point started;
    bool silent;  // started while its server had not shown that it answers
    Class cls;
  };
  struct Waiter {
    Clock::time_point deadline;
    std::string address, client, network;  // as the connection gives it, LoginClient, LoginNetwork
    std::function<void(ServerPlacePtr)> go;
    Resume resume;
    std::function<void(ServerRefusal)> refused;
  };
  // The waiting logins of one class by client (LoginClient), each client's in order of
  // arrival; clients take turns, so that one that sends most cannot hold the queue.
  struct Queue {
    std::unordered_map<std::string, std::deque<Waiter>> byClient;
    std::deque<std::string> turns;  // clients with waiting logins, the next one first
    std::size_t waiting = 0;
  };
  struct Server {
    bool answers = false;  // its last connect logged in or ended within kAnswersWithin
    bool known = false;  // a login to it succeeded once: what was learnt of it is kept
    std::vector<Connect> inFlight;
    Queue queues[kClasses];  // by Class
    std::size_t waiting = 0;  // in all of them
  };
  struct Holding {
    std::size_t most = 0;  // waiters of the network holding most
    std::optional<std::string> client;  // its client holding most; none when nobody waits
    std::size_t own = 0;  // waiters of the network asked for
  };

  ServerGate() = default;

  static void TakeAll(Server& server, std::vector<Waiter>& taken) {
    for (Queue& queue : server.queues) {
      for (auto& [client, waiters] : queue.byClient)
        for (Waiter& w : waiters) taken.push_back(std::move(w));
      queue = Queue{};
    }
    server.waiting = 0;
  }

  // Who holds most of a queue's places, counted by network (else by client), and how many
  // the group of key holds.
  static Holding MostHolding(const Queue& queue, const std::string& key, bool byNetwork) {
    auto group = [byNetwork](const std::deque<Waiter>& w) -> const std::string& {
      return byNetwork ? w.front().network : w.front().client;
    };
    std::unordered_map<std::string_view, std::size_t> held;
    for (const auto& [client, waiters] : queue.byClient) held[group(waiters)] += waiters.size();
    Holding holding;
    std::string_view most;
    for (const auto& [g, n] : held)
      if (n > holding.most) {
        holding.most = n;
        most = g;
      }
    std::size_t biggest = 0;
    for (const auto& [client, waiters] : queue.byClient)
      if (group(waiters) == most && waiters.size() > biggest) {
        biggest = waiters.size();
        holding.client = client;
      }
    if (const auto own = held.find(key); own != held.end()) holding.own = own->second;
    return holding;
  }

  // Takes the newest waiting login of client out of queue.
  static Waiter DropNewest(Server& server, Queue& queue, const std::string& client) {
    std::deque<Waiter>& waiters = queue.byClient.at(client);
    Waiter w = std::move(waiters.back());
    waiters.pop_back();
    if (waiters.empty()) {
      std::erase(queue.turns, client);
      queue.byClient.erase(client);
    }
    --queue.waiting;
    --server.waiting;
    return w;
  }

  static void Push(Server& server, Queue& queue, Waiter w) {
    std::deque<Waiter>& own = queue.byClient[w.client];
    if (own.empty()) queue.turns.push_back(w.client);
    own.push_back(std::move(w));
    ++queue.waiting;
    ++server.waiting;
  }

  // Logins whose clients (or networks) have failed since they came (a flood whose failures
  // were not known yet) wait with those of their new class from their turn on. mutex_ held;
  // the failed-login table's lock is taken after it, never before.
  static void Reclassify(const std::string& key, Server& server) {
    for (const Class cls : {kKnown, kClean, kNetworkFailing}) {
      Queue& queue = server.queues[cls];
      while (queue.waiting > 0) {
        const Class standing = ClassOf(key, Next(queue).address);
        if (standing <= cls) break;
        Waiter w = TakeNext(server, queue);
        Push(server, server.queues[standing], std::move(w));
      }
    }
  }

  // The waiting login whose turn is next in a queue.
  static const Waiter& Next(const Queue& queue) { return queue.byClient.at(queue.turns.front()).front(); }

  // Takes the next login out of a queue; its client's turn passes to the next client.
  static Waiter TakeNext(Server& server, Queue& queue) {
    const std::string client = std::move(queue.turns.front());
    queue.turns.pop_front();
    std::deque<Waiter>& waiters = queue.byClient.at(client);
    Waiter w = std::move(waiters.front());
    waiters.pop_front();
    --queue.waiting;
    --server.waiting;
    if (waiters.empty())
      queue.byClient.erase(client);
    else
      queue.turns.push_back(client);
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

  // Logins of failing clients connect to one server at most half its share at once, and with
  // those of clients in failing networks at most three quarters (all but one place of a
  // share of two or three): the rest is kept for clean ones however many of the others wait.
  std::size_t FailingShare() const { return std::max<std::size_t>(limits_.perServer / 2, 1); }
  std::size_t NotCleanShare() const {
    return std::max(FailingShare(), limits_.perServer - std::max<std::size_t>(limits_.perServer / 4, 1));
  }

  bool CanStart(const Server& server, Clock::time_point now, std::size_t silentConnects, Class cls) const {
    if (inFlight_ >= limits_.total || server.inFlight.size() >= limits_.perServer) return false;
    if (cls > kClean) {
      std::size_t failing = 0, notClean = 0;
      for (const Connect& c : server.inFlight) {
        failing += c.cls == kFailing;
        notClean += c.cls > kClean;
      }
      if (notClean >= NotCleanShare() || (cls == kFailing && failing >= FailingShare())) return false;
    }
    return !Silent(server, now) || silentConnects < limits_.perServer;
  }

  // The class of the server's next login that may start now, if any. mutex_ held.
  std::optional<Class> Startable(const Server& server, Clock::time_point now, std::size_t silentConnects) const {
    for (const Class cls : {kKnown, kClean, kNetworkFailing, kFailing})
      if (server.queues[cls].waiting > 0) {
        if (CanStart(server, now, silentConnects, cls)) return cls;
      }
    return std::nullopt;
  }

  ServerPlacePtr Start(const std::string& key, Server& server, Clock::time_point now, Class cls) {
    server.inFlight.push_back({++serial_, now, Silent(server, now), cls});
    ++inFlight_;
    return ServerPlacePtr(new ServerPlace(key, serial_, generation_));
  }

  // Hands the free places to waiting logins, each time to the waiting server with the fewest
  // connects in flight (the longest waiting first among equals); within a server clean
  // logins go first. mutex_ held.
  void HandOut(Clock::time_point now, std::vector<std::pair<Waiter, ServerPlacePtr>>& started) {
    std::size_t silent = SilentConnects(now);
    for (;;) {
      const std::string* next = nullptr;
      Server* best = nullptr;
      Class bestClass = kClean;
      for (const std::string& key : waiting_) {
        Server& server = servers_[key];
        Reclassify(key, server);
        const std::optional<Class> cls = Startable(server, now, silent);
        if (!cls) continue;
        if (!best || server.inFlight.size() < best->inFlight.size() ||
            (server.inFlight.size() == best->inFlight.size() &&
             Next(server.queues[*cls]).deadline < Next(best->queues[bestClass]).deadline)) {
          best = &server;
          bestClass = *cls;
          next = &key;
        }
      }
      if (!best) return;
      const std::string key = *next;
      silent += Silent(*best, now);
      ServerPlacePtr place = Start(key, *best, now, bestClass);
      started.emplace_back(TakeNext(*best, best->queues[bestClass]), std::move(place));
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
      // Every waiter's own: a client's later login may have less of its wait left.
      for (const std::string& key : waiting_)
        for (const Queue& queue : servers_[key].queues)
          for (const auto& [client, waiters] : queue.byClient)
            for (const Waiter& w : waiters) first = std::min(first, w.deadline);
      if (first == Clock::time_point::max())
        wake_.wait(lock);
      else
        wake_.wait_until(lock, first);
      if (stopping_) break;
      const Clock::time_point now = Clock::now();
      std::vector<Waiter> expired;
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        Server& server = servers_[*it];
        for (Queue& queue : server.queues)
          for (auto client = queue.byClient.begin(); client != queue.byClient.end();) {
            std::deque<Waiter>& waiters = client->second;
            for (auto w = waiters.begin(); w != waiters.end();) {
              if (w->deadline > now) {
                ++w;
                continue;
              }
              expired.push_back(std::move(*w));
              w = waiters.erase(w);
              --queue.waiting;
              --server.waiting;
            }
            if (waiters.empty()) {
              std::erase(queue.turns, client->first);
              client = queue.byClient.erase(client);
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
  bool closed_ = false;  // the server stops: nothing waits or starts
};

void SetConnectLimits(const ConnectLimits& limits) { ServerGate::Instance().SetLimits(limits); }
ConnectLimits GetConnectLimits() { return ServerGate::Instance().Limits(); }

ServerPlace::~ServerPlace() { ServerGate::Instance().Leave(*this); }

void EnterServer(const std::string& serverKey, const std::string& address, std::function<void(ServerPlacePtr)> go,
                 std::function<void(std::function<void()>)> resume, std::function<void(ServerRefusal)> refused,
                 std::optional<std::chrono::steady_clock::time_point> until) {
  ServerGate::Instance().Enter(serverKey, address, std::move(go), std::move(resume), std::move(refused), until);
}

void CloseServerGate() { ServerGate::Instance().Close(); }
void StopServerWaits() { ServerGate::Instance().StopWaits(); }

}  // namespace Models
