#include "lodegate/test/name_table.h"

#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "Models/ServerKey.h"

namespace lodegate::test {

namespace {

std::mutex gMutex;
std::optional<NameTable::Table> gTable;  // names in lower case
std::map<std::string, int> gFailing;  // of the table, answered with that error
std::map<std::string, int> gLookedUp, gLookedUpByServer;
// Set while the server's own lookup runs on this thread.
thread_local bool tServerLookup = false;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct Entry {
  std::vector<std::string> addresses;
  int error = 0;  // getaddrinfo's failure, when not 0
};

// The table's entry of name, when it is in the table; counted as the server's lookup or one
// elsewhere.
std::optional<Entry> Listed(const char* name) {
  if (!name) return std::nullopt;
  const std::string key = Lower(name);
  std::lock_guard lock(gMutex);
  if (!gTable) return std::nullopt;
  const auto found = gTable->find(key);
  if (found == gTable->end()) return std::nullopt;
  ++(tServerLookup ? gLookedUpByServer : gLookedUp)[key];
  const auto failing = gFailing.find(key);
  return Entry{found->second, failing == gFailing.end() ? 0 : failing->second};
}

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetAddrInfo SystemGetAddrInfo() {
  static const auto system = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return system;
}

}  // namespace

NameTable::NameTable(const Table& table) {
  // A program that does not export getaddrinfo leaves the libraries it loads with the system's.
  if (reinterpret_cast<void*>(dlsym(RTLD_DEFAULT, "getaddrinfo")) != reinterpret_cast<void*>(&::getaddrinfo))
    throw std::logic_error("link the test program with -Wl,--export-dynamic-symbol=getaddrinfo");
  Table lower;
  for (const auto& [name, addresses] : table) lower[Lower(name)] = addresses;
  {
    std::lock_guard lock(gMutex);
    if (gTable) throw std::logic_error("one name table at a time");
    gTable = std::move(lower);
    gFailing.clear();
    gLookedUp.clear();
    gLookedUpByServer.clear();
  }
  // Through the system's resolver, as the server looks names up: its reading of getaddrinfo's
  // answers is part of what a test sees.
  Models::SetHostResolver([](const std::string& name) {
    tServerLookup = true;
    struct Reset {
      ~Reset() { tServerLookup = false; }
    } reset;
    return Models::SystemHostResolver(name);
  });
}

NameTable::~NameTable() {
  Models::SetHostResolver({});
  std::lock_guard lock(gMutex);
  gTable.reset();
}

void NameTable::Set(const std::string& name, const std::vector<std::string>& addresses) {
  std::lock_guard lock(gMutex);
  (*gTable)[Lower(name)] = addresses;
  gFailing.erase(Lower(name));
}

void NameTable::Unanswered(const std::string& name) { Fails(name, EAI_AGAIN); }

void NameTable::Fails(const std::string& name, int error) {
  std::lock_guard lock(gMutex);
  gTable->try_emplace(Lower(name));
  gFailing[Lower(name)] = error;
}

int NameTable::LookedUpByServer(const std::string& name) const {
  std::lock_guard lock(gMutex);
  const auto found = gLookedUpByServer.find(Lower(name));
  return found == gLookedUpByServer.end() ? 0 : found->second;
}

int NameTable::LookedUpElsewhere(const std::string& name) const {
  std::lock_guard lock(gMutex);
  const auto found = gLookedUp.find(Lower(name));
  return found == gLookedUp.end() ? 0 : found->second;
}

}  // namespace lodegate::test

// Every getaddrinfo of the process once the program exports this one: a name of the table gets
// its addresses (each as the system reads it, with the service and hints asked for), in order.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** found) {
  // A name is no numeric host: the system answers that.
  const bool numericOnly = hints && (hints->ai_flags & AI_NUMERICHOST);
  const auto listed = numericOnly ? std::nullopt : lodegate::test::Listed(node);
  if (!listed) return lodegate::test::SystemGetAddrInfo()(node, service, hints, found);
  if (listed->error != 0) return listed->error;
  addrinfo numeric = hints ? *hints : addrinfo{};
  numeric.ai_flags |= AI_NUMERICHOST;
  addrinfo* first = nullptr;
  addrinfo** tail = &first;
  for (const std::string& address : listed->addresses) {
    if (lodegate::test::SystemGetAddrInfo()(address.c_str(), service, &numeric, tail) != 0) continue;
    while (*tail) tail = &(*tail)->ai_next;
  }
  *found = first;
  return first ? 0 : EAI_NONAME;
}
