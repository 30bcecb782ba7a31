#include "Models/ServerKey.h"

#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <lode/server_address.h>
#include <web/log.h>

#include "Models/ServerGate.h"

namespace Models {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kPostgreSQLPort = 5432;
// A name looked up longer ago than this is looked up again, its old key serving meanwhile.
constexpr std::chrono::minutes kLookUpAgainAfter{1};
// Names remembered, the least recently asked for forgotten first: a spread of names costs
// memory within this bound.
constexpr std::size_t kRememberedNames = 4096;

// An address as servers compare: IPv4-mapped IPv6 as IPv4, ::1 as 127.0.0.1.
struct Address {
  int family = AF_INET;
  std::array<unsigned char, 16> bytes{};
  bool operator<(const Address& o) const {
    // IPv4 first, whatever the numbers of the families.
    return std::tuple(family != AF_INET, bytes) < std::tuple(o.family != AF_INET, o.bytes);
  }
};

Address V4(const void* bytes) {
  Address a;
  std::memcpy(a.bytes.data(), bytes, 4);
  return a;
}

Address Canonical(const in6_addr& a6) {
  if (IN6_IS_ADDR_V4MAPPED(&a6)) return V4(a6.s6_addr + 12);  // an IPv4 host reached over IPv6
  if (IN6_IS_ADDR_LOOPBACK(&a6)) {  // localhost names both loopback addresses
    const in_addr loopback{htonl(INADDR_LOOPBACK)};
    return V4(&loopback);
  }
  Address a;
  a.family = AF_INET6;
  std::memcpy(a.bytes.data(), a6.s6_addr, 16);
  return a;
}

std::optional<Address> FromText(const std::string& text) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return V4(&a4);
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) return Canonical(a6);
  return std::nullopt;
}

// An address as a connect goes to it: as servers compare, but ::1 stays itself, since a
// server may listen at one of the loopback addresses only.
std::optional<Address> ConnectAddress(const std::string& text) {
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1 || !IN6_IS_ADDR_LOOPBACK(&a6)) return FromText(text);
  Address a;
  a.family = AF_INET6;
  std::memcpy(a.bytes.data(), a6.s6_addr, 16);
  return a;
}

std::string Text(const Address& a) {
  char text[INET6_ADDRSTRLEN] = {};
  return inet_ntop(a.family, a.bytes.data(), text, sizeof text) ? text : "";
}

// The least of the addresses a lookup found, as text; "" when none.
std::string LeastAddress(const std::vector<Address>& addresses) {
  if (addresses.empty()) return {};
  return Text(*std::min_element(addresses.begin(), addresses.end()));
}

// What a name resolved to: the least of its addresses ("" when none), and the addresses of
// that server to connect to, in the resolver's order, each once.
struct Resolved {
  std::string address;
  std::vector<std::string> connect;
};

Resolved Resolve(const std::vector<std::string>& texts) {
  std::vector<Address> addresses;
  for (const std::string& text : texts)
    if (const auto a = FromText(text)) addresses.push_back(*a);
  Resolved resolved{LeastAddress(addresses), {}};
  for (const std::string& text : texts) {
    const auto a = FromText(text);
    if (!a || Text(*a) != resolved.address) continue;
    const std::string connect = Text(*ConnectAddress(text));
    if (std::find(resolved.connect.begin(), resolved.connect.end(), connect) == resolved.connect.end())
      resolved.connect.push_back(connect);
  }
  return resolved;
}

// The addresses of a getaddrinfo answer.
std::vector<Address> Addresses(const addrinfo* found) {
  std::vector<Address> addresses;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET)
      addresses.push_back(V4(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr));
    else if (a->ai_family == AF_INET6)
      addresses.push_back(Canonical(reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr));
  }
  return addresses;
}

// The address of a numeric host as the connection library reads it (0x7f.0.0.1 among the
// forms glibc takes); nothing for a name. Never asks a resolver.
std::optional<std::string> NumericAddress(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  std::string address = LeastAddress(Addresses(found));
  freeaddrinfo(found);
  if (address.empty()) return std::nullopt;
  return address;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The lookups of names: what each name resolved to (its least address, "" when none), the
// names waiting for a lookup, and the threads that look them up.
class Lookups {
 public:
  static Lookups& Instance() {
    static Lookups lookups;
    return lookups;
  }
  ~Lookups() { Stop(); }

  void SetResolver(HostResolver resolver) {
    std::lock_guard lock(mutex_);
    resolver_ = std::make_shared<const HostResolver>(resolver ? std::move(resolver) : HostResolver(SystemHostResolver));
    ++generation_;  // lookups under way with the old resolver are not remembered
    known_.clear();
    recent_.clear();
  }

  // What name resolved to, when looked up before.
  std::optional<Resolved> Find(const std::string& name, std::function<void()> ready,
                               const std::function<void()>& waiting) {
    const std::size_t threads = GetConnectLimits().perServer;  // before the lock: the gate has its own
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    if (const auto found = known_.find(name); found != known_.end()) {
      recent_.splice(recent_.begin(), recent_, found->second.recent);
      if (now - found->second.at > kLookUpAgainAfter && !pending_.contains(name)) Begin(name, threads);
      return found->second.resolved;
    }
    if (!ready) return std::nullopt;
    if (waiting) waiting();
    const auto [pending, begun] = pending_.try_emplace(name);
    pending->second.ready.push_back({now + kServerNameLookup, std::move(ready)});
    if (begun) Enqueue(name, threads);
    return std::nullopt;
  }

  void Stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& t : threads) t.join();
    std::lock_guard lock(mutex_);
    queue_.clear();
    pending_.clear();  // their logins were answered as serving stopped
    stopping_ = false;
  }

 private:
  struct Waiter {
    Clock::time_point until;  // its login has been answered by then
    std::function<void()> ready;
  };
  struct Pending {
    std::vector<Waiter> ready;
  };
  struct Known {
    Resolved resolved;
    Clock::time_point at;
    std::list<std::string>::iterator recent;
  };

  Lookups() : resolver_(std::make_shared<const HostResolver>(SystemHostResolver)) {}

  // A lookup again for a name known already: nobody waits for it. mutex_ held.
  void Begin(const std::string& name, std::size_t threads) {
    pending_.try_emplace(name);
    Enqueue(name, threads);
  }

  // mutex_ held.
  void Enqueue(const std::string& name, std::size_t threads) {
    queue_.push_back(name);
    if (queue_.size() > threads_.size() - busy_ && threads_.size() < std::max<std::size_t>(threads, 1) && !stopping_)
      threads_.emplace_back([this] { Run(); });
    else
      wake_.notify_one();
  }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      const std::string name = std::move(queue_.front());
      queue_.pop_front();
      const auto pending = pending_.find(name);
      if (pending == pending_.end()) continue;
      // A name whose logins have all been answered meanwhile is not looked up: a spread of
      // names leaves a queue no longer than the last few seconds' names.
      const Clock::time_point now = Clock::now();
      std::vector<Waiter>& waiters = pending->second.ready;
      std::erase_if(waiters, [&](const Waiter& w) { return w.until < now; });
      if (waiters.empty() && known_.find(name) == known_.end()) {
        pending_.erase(pending);
        continue;
      }
      const std::shared_ptr<const HostResolver> resolver = resolver_;
      const unsigned long long generation = generation_;
      ++busy_;
      lock.unlock();
      Resolved resolved;
      try {
        resolved = Resolve((*resolver)(name));
      } catch (const std::exception& e) {
        LOG_ERROR << "The lookup of " << web::ClientText(name) << " failed: " << e.what();
      }
      std::vector<Waiter> ready;
      lock.lock();
      --busy_;
      if (generation == generation_) Remember(name, std::move(resolved));
      if (const auto done = pending_.find(name); done != pending_.end()) {
        ready = std::move(done->second.ready);
        pending_.erase(done);
      }
      lock.unlock();
      const Clock::time_point end = Clock::now();
      for (Waiter& w : ready)
        if (w.until >= end) w.ready();
      ready.clear();
      lock.lock();
    }
  }

  // mutex_ held.
  void Remember(const std::string& name, Resolved resolved) {
    auto found = known_.find(name);
    if (found == known_.end()) {
      if (known_.size() >= kRememberedNames) {
        known_.erase(recent_.back());
        recent_.pop_back();
      }
      recent_.push_front(name);
      found = known_.emplace(name, Known{{}, {}, recent_.begin()}).first;
    }
    found->second.resolved = std::move(resolved);
    found->second.at = Clock::now();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<const HostResolver> resolver_;
  unsigned long long generation_ = 0;
  std::unordered_map<std::string, Known> known_;
  std::list<std::string> recent_;  // the names of known_, the last asked for first
  std::unordered_map<std::string, Pending> pending_;  // names queued or being looked up
  std::deque<std::string> queue_;  // names waiting for a thread
  std::vector<std::thread> threads_;
  std::size_t busy_ = 0;  // threads looking a name up
  bool stopping_ = false;
};

}  // namespace

std::vector<std::string> SystemHostResolver(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> texts;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return texts;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (a->ai_family == AF_INET) bytes = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) bytes = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (bytes && inet_ntop(a->ai_family, bytes, text, sizeof text)) texts.push_back(text);
  }
  freeaddrinfo(found);
  return texts;
}

void SetHostResolver(HostResolver resolver) { Lookups::Instance().SetResolver(std::move(resolver)); }

std::optional<ServerTarget> KnownServerTarget(const std::string& server, std::function<void()> ready,
                                              const std::function<void()>& waiting) {
  const auto address = lode::ParseServerAddress(server, kPostgreSQLPort);
  if (!address) return ServerTarget{server, server};
  const std::string port = "|" + std::to_string(address->port);
  if (const auto numeric = NumericAddress(address->host)) return ServerTarget{*numeric + port, server};
  const std::string name = Lower(address->host);
  const auto found = Lookups::Instance().Find(name, std::move(ready), waiting);
  if (!found) return std::nullopt;
  if (found->address.empty()) return ServerTarget{name + port, server};
  return ServerTarget{found->address + port, lode::ServerWithAddresses(server, found->connect)};
}

std::optional<std::string> KnownServerKey(const std::string& server, std::function<void()> ready,
                                          const std::function<void()>& waiting) {
  auto target = KnownServerTarget(server, std::move(ready), waiting);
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
  while (wait.count() > 0) {
    auto target = KnownServerTarget(server, [ended] {
      std::lock_guard lock(ended->mutex);
      ended->done = true;
      ended->ended.notify_all();
    });
    if (target) return std::move(*target);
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

void StopServerNameLookups() { Lookups::Instance().Stop(); }

}  // namespace Models
