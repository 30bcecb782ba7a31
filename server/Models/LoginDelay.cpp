#include "Models/LoginDelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace Models {

namespace {

using Clock = LoginClock;

// Users whose failures a client's entry tells apart; failures for further user names still
// count, but no success forgets them.
constexpr std::size_t kUsersKept = 16;
// What an entry costs beyond its key and user list: the map's node and bucket.
constexpr std::size_t kEntryBytes = 176;
// A client without failures of its own stands with its network's once so many clients of
// its network have failed: a flood spread over its addresses.
constexpr unsigned kFailingNeighbours = 4;
// Failures are counted up to this (the spacing stops growing long before).
constexpr unsigned kMaxCount = 1u << 20;
// Entries are forgotten by their failures up to this many; beyond, the spacing has long
// stopped growing, and the least lately failed go first.
constexpr unsigned kOrderedCounts = 16;

struct Keys {
  std::string client, network;
};

std::mutex gMapMutex;
std::atomic<bool> gMapped{false};
std::function<std::string(const std::string&)> gAddressMap;

std::string Text(int family, const void* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  return inet_ntop(family, bytes, text, sizeof text) ? std::string(text) : std::string();
}

Keys V4Keys(in_addr a) {
  const std::string client = Text(AF_INET, &a);
  a.s_addr &= htonl(0xffffff00u);
  return {client, Text(AF_INET, &a) + "/24"};
}

Keys KeysOfAddress(const std::string& address) {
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

Keys KeysOf(const std::string& address) {
  if (!gMapped.load(std::memory_order_acquire)) return KeysOfAddress(address);
  std::lock_guard lock(gMapMutex);
  return KeysOfAddress(gAddressMap ? gAddressMap(address) : address);
}

// An entry's place in the order it is forgotten in: a ring through the head of its list.
struct Link {
  Link* prev = this;
  Link* next = this;
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() { Unlink(); }
  void Unlink() {
    prev->next = next;
    next->prev = prev;
    prev = next = this;
  }
  void MoveToBackOf(Link& head) {
    Unlink();
    prev = head.prev;
    next = &head;
    head.prev->next = this;
    head.prev = this;
  }
};

struct UserFailures {
  std::size_t user;  // the hash of the user name
  unsigned count;
};

struct Client : Link {
  const std::string* key = nullptr;  // its key in gClients
  std::string network;  // its network's key
  std::vector<UserFailures> users;
  unsigned count = 0;  // of all users
  Clock::time_point last;  // of the last failure
  Clock::time_point next;  // the turn of the client's next login
};

struct Network : Link {
  const std::string* key = nullptr;  // its key in gNetworks
  unsigned clients = 0;  // its clients with failures, in the table
  unsigned count = 0;  // failures of its clients forgotten for room
  Clock::time_point last;  // of the last failure of any of its clients
  Clock::time_point next;  // the turn of its clients without failures of their own
};

// The entries by their failures (up to kOrderedCounts), each list the least lately changed
// first. Declared before the tables, whose entries leave them as the tables go.
Link gClientOrder[kOrderedCounts + 1], gNetworkOrder[kOrderedCounts + 1];
std::mutex gMutex;
std::unordered_map<std::string, Client> gClients;
std::unordered_map<std::string, Network> gNetworks;
std::size_t gBytes = 0, gMaxBytes = kFailedLoginMemory;

// The known clients (LoginSucceeded), by the server key they logged in to. Each entry is in
// three rings: its client's, so that the client's failure forgets all of them; its server's and
// the whole table's, each in the order of their last success, the least lately successful first.
struct ClientLink : Link {};
struct ServerLink : Link {};
struct TableLink : Link {};
struct KnownServer;
struct Known : ClientLink, ServerLink, TableLink {
  const std::string* id = nullptr;  // its key in gKnown
  const std::string* client = nullptr;  // its key in gKnownClients
  KnownServer* server = nullptr;
  Clock::time_point last;
};
struct KnownServer {
  const std::string* key = nullptr;  // its key in gKnownServers
  Link order;
};
template <typename L>
Known& KnownOf(Link* link) {
  return static_cast<Known&>(static_cast<L&>(*link));
}
// Declared in this order: the rings' heads go last, after the entries that leave them.
Link gKnownOrder;
std::unordered_map<std::string, Link> gKnownClients;
std::unordered_map<std::string, KnownServer> gKnownServers;
std::unordered_map<std::string, Known> gKnown;  // by KnownId
std::size_t gMaxKnown = kKnownClients;

std::size_t Bytes(const std::string& key, const Client& c) {
  return kEntryBytes + key.size() + c.network.size() + c.users.capacity() * sizeof(UserFailures);
}
std::size_t Bytes(const std::string& key, const Network&) { return kEntryBytes + key.size(); }

template <typename T>
bool Expired(const T& f, Clock::time_point now) {
  return now - f.last >= kFailedLoginsKept;
}

// gMutex held, for all below.

// An entry whose failures changed goes to the back of its list.
template <typename T>
void Reorder(T& entry, Link (&order)[kOrderedCounts + 1]) {
  entry.MoveToBackOf(order[std::min(entry.count, kOrderedCounts)]);
}

Network& NetworkOf(const std::string& key) {
  auto [it, added] = gNetworks.try_emplace(key);
  if (added) {
    it->second.key = &it->first;
    Reorder(it->second, gNetworkOrder);
    gBytes += Bytes(it->first, it->second);
  }
  return it->second;
}

void EraseNetwork(std::unordered_map<std::string, Network>::iterator it) {
  gBytes -= Bytes(it->first, it->second);
  gNetworks.erase(it);
}

void EraseNetworkIfEmpty(const std::string& key) {
  const auto it = gNetworks.find(key);
  if (it != gNetworks.end() && it->second.clients == 0 && it->second.count == 0) EraseNetwork(it);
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
      Reorder(n->second, gNetworkOrder);
    }
  }
  gBytes -= Bytes(it->first, it->second);
  it = gClients.erase(it);
  EraseNetworkIfEmpty(network);
  return it;
}

// The entry to forget next but keep: an expired one if a list begins with one, else the first
// of the list with fewest failures; none when nothing else is left.
template <typename T>
T* NextToForget(Link (&order)[kOrderedCounts + 1], const T* keep, Clock::time_point now) {
  auto first = [keep](Link& head) -> T* {
    Link* l = head.next == keep ? head.next->next : head.next;
    return l == &head ? nullptr : static_cast<T*>(l);
  };
  for (Link& head : order)
    if (T* t = first(head); t && Expired(*t, now)) return t;
  for (Link& head : order)
    if (T* t = first(head)) return t;
  return nullptr;
}

// Brings the table back within its bound, keeping the client that failed now and its network:
// expired entries go first, then the clients with fewest failures into their networks, then
// (with no other client left) the networks with fewest. A failure adds at most a client and
// its network, so that a few entries go each time.
void MakeRoom(Clock::time_point now, const Client* keep = nullptr, const Network* keepNetwork = nullptr) {
  while (gBytes > gMaxBytes) {
    if (Client* c = NextToForget(gClientOrder, keep, now)) {
      EraseClient(gClients.find(*c->key), !Expired(*c, now));
    } else if (Network* n = NextToForget(gNetworkOrder, keepNetwork, now)) {
      EraseNetwork(gNetworks.find(*n->key));
    } else {
      return;
    }
  }
}

std::string KnownId(const std::string& client, const std::string& serverKey) { return client + '\n' + serverKey; }

// Forgets an entry, and its server with its last one; its client's ring is left, maybe empty.
void EraseKnown(Known& known) {
  KnownServer* server = known.server;
  gKnown.erase(gKnown.find(*known.id));  // unlinks it from its rings
  if (server->order.next == &server->order) gKnownServers.erase(gKnownServers.find(*server->key));
}

void EraseKnownClientIfEmpty(const std::string& client) {
  const auto found = gKnownClients.find(client);
  if (found != gKnownClients.end() && found->second.next == &found->second) gKnownClients.erase(found);
}

// The client is known nowhere any more.
void ForgetKnownClient(const std::string& client) {
  const auto found = gKnownClients.find(client);
  if (found == gKnownClients.end()) return;
  Link& ring = found->second;
  while (ring.next != &ring) EraseKnown(KnownOf<ClientLink>(ring.next));
  gKnownClients.erase(found);
}

void ForgetKnown(Known& known) {
  const std::string client = *known.client;
  EraseKnown(known);
  EraseKnownClientIfEmpty(client);
}

bool IsKnown(const std::string& client, const std::string& serverKey, Clock::time_point now) {
  const auto found = gKnown.find(KnownId(client, serverKey));
  if (found == gKnown.end()) return false;
  if (now - found->second.last < kKnownClientKept) return true;
  ForgetKnown(found->second);
  return false;
}

// Makes room in a full table for an entry of serverKey: an entry past its week goes first,
// whatever its server; else only one of serverKey's own, so that successes at other servers,
// however many, never push a server's known clients out. A server holding none gets no room.
bool MakeKnownRoom(const std::string& serverKey, Clock::time_point now) {
  while (gKnown.size() >= gMaxKnown) {
    if (Known& oldest = KnownOf<TableLink>(gKnownOrder.next); now - oldest.last >= kKnownClientKept) {
      ForgetKnown(oldest);
      continue;
    }
    const auto own = gKnownServers.find(serverKey);
    if (own == gKnownServers.end()) return false;
    ForgetKnown(KnownOf<ServerLink>(own->second.order.next));
  }
  return true;
}

void MoveToBack(Known& known) {
  static_cast<ServerLink&>(known).MoveToBackOf(known.server->order);
  static_cast<TableLink&>(known).MoveToBackOf(gKnownOrder);
}

void MarkKnown(const std::string& client, const std::string& serverKey, Clock::time_point now) {
  std::string id = KnownId(client, serverKey);
  if (const auto found = gKnown.find(id); found != gKnown.end()) {
    found->second.last = now;
    return MoveToBack(found->second);
  }
  if (!MakeKnownRoom(serverKey, now)) return;  // not remembered, told nowhere
  const auto server = gKnownServers.try_emplace(serverKey).first;
  server->second.key = &server->first;
  const auto ring = gKnownClients.try_emplace(client).first;
  const auto entry = gKnown.try_emplace(std::move(id)).first;
  Known& known = entry->second;
  known.id = &entry->first;
  known.client = &ring->first;
  known.server = &server->second;
  known.last = now;
  static_cast<ClientLink&>(known).MoveToBackOf(ring->second);
  MoveToBack(known);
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

LoginTurn TakeLoginTurn(const std::string& address, const std::string& serverKey, Clock::time_point now) {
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
  } else if (const auto network = gNetworks.find(keys.network);
             network != gNetworks.end() && !IsKnown(keys.client, serverKey, now)) {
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
  ForgetKnownClient(keys.client);
  auto [it, added] = gClients.try_emplace(keys.client);
  if (added) {
    it->second.key = &it->first;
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
  Reorder(c, gClientOrder);
  Network& n = NetworkOf(keys.network);
  n.last = std::max(n.last, now);
  Reorder(n, gNetworkOrder);
  if (gBytes > gMaxBytes) MakeRoom(now, &c, &n);
}

void LoginSucceeded(const std::string& address, const std::string& user, const std::string& serverKey,
                    Clock::time_point now) {
  const Keys keys = KeysOf(address);
  const std::size_t userHash = std::hash<std::string>{}(user);
  std::lock_guard lock(gMutex);
  if (const auto found = gClients.find(keys.client); found != gClients.end() && !Expired(found->second, now)) {
    Client& c = found->second;
    const auto own = std::find_if(c.users.begin(), c.users.end(), [&](const auto& u) { return u.user == userHash; });
    if (own == c.users.end()) return;  // failures of other users: not known
    c.count -= std::min(c.count, own->count);
    c.users.erase(own);  // the capacity, and so the bytes, stay
    if (c.count > 0) return Reorder(c, gClientOrder);
    EraseClient(found);
  } else if (found != gClients.end()) {
    EraseClient(found);
  }
  MarkKnown(keys.client, serverKey, now);
}

LoginStanding LoginStandingOf(const std::string& address, const std::string& serverKey, Clock::time_point now) {
  const Keys keys = KeysOf(address);
  std::lock_guard lock(gMutex);
  if (const auto client = gClients.find(keys.client);
      client != gClients.end() && !Expired(client->second, now) && client->second.count > 0)
    return LoginStanding::kFailing;
  if (IsKnown(keys.client, serverKey, now)) return LoginStanding::kKnown;
  const auto network = gNetworks.find(keys.network);
  return network != gNetworks.end() && !Expired(network->second, now) &&
                 (network->second.count > 0 || network->second.clients >= kFailingNeighbours)
             ? LoginStanding::kNetworkFailing
             : LoginStanding::kClean;
}

void ForgetFailedLogins() {
  std::lock_guard lock(gMutex);
  gClients.clear();
  gNetworks.clear();
  gBytes = 0;
  gKnown.clear();
  gKnownServers.clear();
  gKnownClients.clear();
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

void SetKnownClientLimit(std::size_t clients) {
  std::lock_guard lock(gMutex);
  gMaxKnown = std::max<std::size_t>(clients, 1);
  while (gKnown.size() > gMaxKnown) ForgetKnown(KnownOf<TableLink>(gKnownOrder.next));
}

std::size_t KnownClientCount() {
  std::lock_guard lock(gMutex);
  return gKnown.size();
}

void SetLoginAddressMap(std::function<std::string(const std::string&)> map) {
  std::lock_guard lock(gMapMutex);
  gMapped.store(static_cast<bool>(map), std::memory_order_release);
  gAddressMap = std::move(map);
}

}  // namespace Models
