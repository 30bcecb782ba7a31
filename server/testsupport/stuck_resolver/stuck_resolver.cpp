// Preloaded into a Lodegate process by tests (ServerProcess with Preloading(StuckResolverPath())):
// the system resolver's getaddrinfo, except that the lookup of a name ending in
// ".never.invalid" never ends, as a resolver that stops answering does; no timeout of the
// resolver's own ends it. The process's own lookups and those of the connection library
// alike come here.
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <string_view>

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

bool NeverEnds(std::string_view name) {
  constexpr std::string_view kSuffix = ".never.invalid";
  return name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                                  const addrinfo* hints, addrinfo** res) {
  // A numeric host is read without a resolver (AI_NUMERICHOST): that answer stays.
  const bool asksResolver = !hints || !(hints->ai_flags & AI_NUMERICHOST);
  if (node && asksResolver && NeverEnds(node))
    for (;;) ::pause();  // a signal handled on this thread only interrupts the wait
  static const auto next = reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, res);
}
