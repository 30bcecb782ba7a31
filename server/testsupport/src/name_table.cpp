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
std::map<std::string, int> gLookedUp;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The table's addresses of name, when it is in the table; counted as looked up elsewhere.
std::optional<std::vector<std::string>> Listed(const char* name, bool elsewhere) {
  if (!name) return std::nullopt;
  const std::string key = Lower(name);
  std::lock_guard lock(gMutex);
  if (!gTable) return std::nullopt;
  const auto found = gTable->find(key);
  if (found == gTable->end()) return std::nullopt;
  if (elsewhere) ++gLookedUp[key];
  return found->second;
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
    gLookedUp.clear();
  }
  Models::SetHostResolver([](const std::string& name) {
    if (auto addresses = Listed(name.c_str(), false)) return std::move(*addresses);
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
  const auto listed = numericOnly ? std::nullopt : lodegate::test::Listed(node, true);
  if (!listed) return lodegate::test::SystemGetAddrInfo()(node, service, hints, found);
  addrinfo numeric = hints ? *hints : addrinfo{};
  numeric.ai_flags |= AI_NUMERICHOST;
  addrinfo* first = nullptr;
  addrinfo** tail = &first;
  for (const std::string& address : *listed) {
    if (lodegate::test::SystemGetAddrInfo()(address.c_str(), service, &numeric, tail) != 0) continue;
    while (*tail) tail = &(*tail)->ai_next;
  }
  *found = first;
  return first ? 0 : EAI_NONAME;
}
