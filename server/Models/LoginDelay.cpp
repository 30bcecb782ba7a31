#include "Models/LoginDelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace Models {

namespace {

using Clock = LoginClock;

// Users whose failures a client's entry tells apart; failures for further user names still
// count, but no success forgets them.
constexpr std::size_t kUsersKept = 16;
// What an entry costs beyond its key and user list: the map's node and bucket.
constexpr std::size_t kEntryBytes = 160;
// A client without failures of its own counts as failing once so many clients of its
// network have failed: a flood spread over its addresses.
constexpr unsigned kFailingNeighbours = 4;
// Failures are counted up to this (the spacing stops growing long before).
constexpr unsigned kMaxCount = 1u << 20;

struct Keys {
  std::string client, network;
};

std::string Text(int family, const void* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  return inet_ntop(family, bytes, text, sizeof text) ? std::string(text) : std::string();
}

Keys V4Keys(in_addr a) {
  const std::string client = Text(AF_INET, &a);
  a.s_addr &= htonl(0xffffff00u);
  return {client, Text(AF_INET, &a) + "/24"};
}

Keys KeysOf(const std::string& address) {
  in_addr a4{};
  if (inet_pton(AF_INET, address.c_str(), &a4) == 1) return V4Keys(a4);
  in6_addr a6{};
  if (inet_pton(AF_INET6, address.c_str(), &a6) != 1) return {address, address};
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(&a4, a6.s6_addr + 12, sizeof a4);
    return V4Keys(a4);
  }
  std::memset(a6.s6_addr + 8, 0, 8);
  const std::string client = Text(AF_INET6, &a6) + "/64";
  std::memset(a6.s6_addr + 6, 0, 2);
  return {client, Text(AF_INET6, &a6) + "/48"};
}

struct UserFailures {
  std::size_t user;  // the hash of the user name
  unsigned count;
};

struct Client {
  std::string network;  // its network's key
  std::vector<UserFailures> users;
  unsigned count = 0;  // of all users
  Clock::time_point last;  // of the last failure
  Clock::time_point next;  // the turn of the client's next login
};

struct Network {
  unsigned clients = 0;  // its clients with failures, in the table
  unsigned count = 0;  // failures of its clients forgotten for room
  Clock::time_point last;  // of the last failure of any of its clients
  Clock::time_point next;  // the turn of its clients without failures of their own
};

std::mutex gMutex;
std::unordered_map<std::string, Client> gClients;
std::unordered_map<std::string, Network> gNetworks;
std::size_t gBytes = 0, gMaxBytes = kFailedLoginMemory;

std::size_t Bytes(const std::string& key, const Client& c) {
  return kEntryBytes + key.size() + c.network.size() + c.users.capacity() * sizeof(UserFailures);
}
std::size_t Bytes(const std::string& key, const Network&) { return kEntryBytes + key.size(); }

template <typename T>
bool Expired(const T& f, Clock::time_point now) {
  return now - f.last >= kFailedLoginsKept;
}

// gMutex held, for all below.
Network& NetworkOf(const std::string& key) {
  auto [it, added] = gNetworks.try_emplace(key);
  if (added) gBytes += Bytes(it->first, it->second);
  return it->second;
}

void EraseNetworkIfEmpty(const std::string& key) {
  const auto it = gNetworks.find(key);
  if (it == gNetworks.end() || it->second.clients > 0 || it->second.count > 0) return;
  gBytes -= Bytes(it->first, it->second);
  gNetworks.erase(it);
}

// Erases a client; fold: its network keeps its failures.
std::unordered_map<std::string, Client>::iterator EraseClient(std::unordered_map<std::string, Client>::iterator it,
                                                              bool fold = false) {
  const std::string network = it->second.network;
  if (const auto n = gNetworks.find(network); n != gNetworks.end()) {
    n->second.clients -= std::min(n->second.clients, 1u);
    if (fold) {
      n->second.count = std::min(n->second.count + it->second.count, kMaxCount);
      n->second.next = std::max(n->second.next, it->second.next);
    }
  }
  gBytes -= Bytes(it->first, it->second);
  it = gClients.erase(it);
  EraseNetworkIfEmpty(network);
  return it;
}

// Brings the table back under three quarters of its bound: expired entries go first, then
// the clients with fewest failures (the oldest first among equals) into their networks, then
// the networks with fewest.
void MakeRoom(Clock::time_point now) {
  for (auto it = gClients.begin(); it != gClients.end();) it = Expired(it->second, now) ? EraseClient(it) : ++it;
  for (auto it = gNetworks.begin(); it != gNetworks.end();) {
    if (!Expired(it->second, now)) {
      ++it;
      continue;
    }
    gBytes -= Bytes(it->first, it->second);
    it = gNetworks.erase(it);
  }
  const std::size_t target = gMaxBytes - gMaxBytes / 4;
  auto evict = [&](auto& map, auto erase) {
    using Iterator = typename std::remove_reference_t<decltype(map)>::iterator;
    std::vector<Iterator> order;
    order.reserve(map.size());
    for (auto it = map.begin(); it != map.end(); ++it) order.push_back(it);
    std::sort(order.begin(), order.end(), [](const Iterator& a, const Iterator& b) {
      return std::tie(a->second.count, a->second.last) < std::tie(b->second.count, b->second.last);
    });
    for (const Iterator& it : order) {
      if (gBytes <= target) return;
      erase(it);
    }
  };
  if (gBytes <= target) return;
  evict(gClients, [](auto it) { EraseClient(it, true); });
  if (gBytes <= target) return;  // none of the clients is left
  evict(gNetworks, [](auto it) {
    gBytes -= Bytes(it->first, it->second);
    gNetworks.erase(it);
  });
}

}  // namespace

std::string LoginClient(const std::string& address) { return KeysOf(address).client; }
std::string LoginNetwork(const std::string& address) { return KeysOf(address).network; }

std::chrono::milliseconds LoginSpacing(unsigned failures) {
  if (failures < 2) return std::chrono::milliseconds(0);
  std::chrono::milliseconds spacing = kFirstLoginSpacing;
  for (unsigned n = 2; n < failures && spacing < kMaxLoginSpacing; ++n) spacing *= 2;
  return std::min(spacing, kMaxLoginSpacing);
}

LoginTurn TakeLoginTurn(const std::string& address, Clock::time_point now) {
  const Keys keys = KeysOf(address);
  std::lock_guard lock(gMutex);
  unsigned failures = 0;
  Clock::time_point* next = nullptr;
  if (const auto client = gClients.find(keys.client); client != gClients.end()) {
    if (Expired(client->second, now)) {
      EraseClient(client);
    } else {
      failures = client->second.count;
      next = &client->second.next;
    }
  } else if (const auto network = gNetworks.find(keys.network); network != gNetworks.end()) {
    // The client was forgotten for room, or never failed: its network's turn either way.
    if (!Expired(network->second, now)) {
      failures = network->second.count;
      next = &network->second.next;
    }
  }
  const std::chrono::milliseconds spacing = LoginSpacing(failures);
  if (!next || spacing.count() == 0) return {};
  const Clock::time_point turn = std::max(now, *next);
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(turn - now);
  // Turns further off are not handed out: they would come due together, a burst again.
  if (wait > kMaxLoginWait) return {spacing, true, wait};
  *next = turn + spacing;
  return {wait, false, {}};
}

void LoginFailed(const std::string& address, const std::string& user, Clock::time_point now) {
  const Keys keys = KeysOf(address);
  const std::size_t userHash = std::hash<std::string>{}(user);
  std::lock_guard lock(gMutex);
  auto [it, added] = gClients.try_emplace(keys.client);
  if (added) {
    it->second.network = keys.network;
    ++NetworkOf(keys.network).clients;
  } else if (Expired(it->second, now)) {
    gBytes -= Bytes(it->first, it->second);
    it->second.users = {};
    it->second.count = 0;
    it->second.next = {};
    gBytes += Bytes(it->first, it->second);
  }
  Client& c = it->second;
  const std::size_t before = added ? 0 : Bytes(it->first, c);
  c.count = std::min(c.count + 1, kMaxCount);
  const auto own = std::find_if(c.users.begin(), c.users.end(), [&](const auto& u) { return u.user == userHash; });
  if (own != c.users.end())
    own->count = std::min(own->count + 1, kMaxCount);
  else if (c.users.size() < kUsersKept)
    c.users.push_back({userHash, 1});
  c.last = now;
  c.next = std::max(c.next, now + LoginSpacing(c.count));
  gBytes += Bytes(it->first, c) - before;
  Network& n = NetworkOf(keys.network);
  n.last = std::max(n.last, now);
  if (gBytes > gMaxBytes) MakeRoom(now);
}

void LoginSucceeded(const std::string& address, const std::string& user) {
  const Keys keys = KeysOf(address);
  const std::size_t userHash = std::hash<std::string>{}(user);
  std::lock_guard lock(gMutex);
  const auto found = gClients.find(keys.client);
  if (found == gClients.end()) return;
  Client& c = found->second;
  const auto own = std::find_if(c.users.begin(), c.users.end(), [&](const auto& u) { return u.user == userHash; });
  if (own == c.users.end()) return;
  c.count -= std::min(c.count, own->count);
  c.users.erase(own);  // the capacity, and so the bytes, stay
  if (c.count == 0) EraseClient(found);
}

bool HasRecentFailures(const std::string& address, Clock::time_point now) {
  const Keys keys = KeysOf(address);
  std::lock_guard lock(gMutex);
  if (const auto client = gClients.find(keys.client); client != gClients.end())
    return !Expired(client->second, now) && client->second.count > 0;
  const auto network = gNetworks.find(keys.network);
  return network != gNetworks.end() && !Expired(network->second, now) &&
         (network->second.count > 0 || network->second.clients >= kFailingNeighbours);
}

void ForgetFailedLogins() {
  std::lock_guard lock(gMutex);
  gClients.clear();
  gNetworks.clear();
  gBytes = 0;
}

void SetFailedLoginMemory(std::size_t bytes) {
  std::lock_guard lock(gMutex);
  gMaxBytes = std::max(bytes, 2 * kEntryBytes + 256);
  if (gBytes > gMaxBytes) MakeRoom(Clock::now());
}

std::size_t FailedLoginMemoryUsed() {
  std::lock_guard lock(gMutex);
  return gBytes;
}

}  // namespace Models
