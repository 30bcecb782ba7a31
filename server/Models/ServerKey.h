// A database server as logins are told apart, whatever the spelling of its host, and the
// lookup of host names that keying needs: bounded in time, on threads of the server's own, one
// lookup for a name however many logins name it, so that no login thread and no start waits
// for a slow resolver.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Models {

// How long a login waits for the lookup of its server's name: a name the system resolver
// has not looked up by then is answered as a server that cannot be reached now.
inline constexpr std::chrono::seconds kServerNameLookup{5};

// The addresses a host name resolves to, as numeric texts ("127.0.0.1", "::1"), in the
// order the resolver gives them; none when it does not resolve (no such name, no address).
// Throws when the resolver could not answer now (EAI_AGAIN): that is no answer, and a name
// keeps what it resolved to before. Called on the lookup's own threads, and may take long.
using HostResolver = std::function<std::vector<std::string>(const std::string& name)>;
// Replaces the system's resolver (getaddrinfo) for the lookups to come, and forgets the names
// looked up; an empty function restores it. For tests: name tables, slow resolvers.
void SetHostResolver(HostResolver resolver);
// The system's resolver (getaddrinfo), for a resolver that answers some names itself.
std::vector<std::string> SystemHostResolver(const std::string& name);
// What SystemHostResolver throws when the resolver could not answer now.
struct HostLookupFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A server's key: one address that every spelling of the server reaches, and its port (5432
// when the text names none). The address is the least of those the host stands for, IPv4
// before IPv6, with an IPv4-mapped IPv6 address read as its IPv4 one and the loopback
// addresses localhost names (127.0.0.1 and ::1) as one (lode::LeastServer): so "localhost",
// "127.0.0.1", "[::1]", "[::ffff:127.0.0.1]" and "0x7f.0.0.1" are one server on every host,
// and a name is keyed alike whatever order the resolver gives its addresses. The unspecified
// address is no server's: a name that resolves to it alone, or to nothing, gives itself in
// lower case instead; a text that is no server (the unspecified address among them), itself.
//
// A caller's place among those waiting for the lookup of a name (KnownServerKey): dropping
// its last copy gives the place up, and the caller's ready then never runs.
using ServerNameWait = std::shared_ptr<void>;

// The key when it is known without waiting: the host is numeric, or its name has an answer
// (a name looked up longer than a minute ago is looked up again in the background, its last
// answer serving meanwhile, however long that lookup takes and whether it fails; at most
// kLookupsAgainAtOnce such lookups at once, on threads of their own: past that a name waits its
// turn in their queue, once however often it is asked for; a login never waits for such a
// lookup, not even of a name forgotten meanwhile, whose lookup it begins on its own). Else nothing, and the name's lookup is begun (one for a name however
// many ask, at most ConnectLimits::perServer names at once, as servers not yet known to answer
// share): ready runs, on the lookup's thread, once it has ended, unless the caller has given up
// its place first (*place receives it: a caller answered meanwhile drops it, so that nothing of
// its wait stays; without place the wait stays until the lookup ends). waiting runs before
// ready can: a caller that arranges there to be woken by ready misses no wake. Without ready,
// no lookup is begun. A name with no answer whose last lookup failed (the resolver could not
// answer) within the last 5 s is looked up by nobody meanwhile: nothing, with neither callback
// run nor place given, and the caller answers at once as for a lookup that did not end.
std::optional<std::string> KnownServerKey(const std::string& server, std::function<void()> ready = {},
                                          const std::function<void()>& waiting = {}, ServerNameWait* place = nullptr);
// The key of server, waiting for the lookup of a name wait at most (then the name in lower
// case; wait 0 begins no lookup): for threads that may wait, such as the reconnection of
// stored sessions.
std::string ServerKey(const std::string& server, std::chrono::milliseconds wait = kServerNameLookup);

// A server as a connect reaches it: its key, and the server text the engine connects by. For a
// name that resolved, that text gives the addresses of the key's server among the name's, in
// the resolver's order (lode::ServerWithAddresses; ::1 and 127.0.0.1 both where the name has
// both): the connect goes to the server it counts against and nowhere else, and the
// connection library looks nothing up. Else it is server itself (an address; a name that did
// not resolve, or whose lookup has not ended, which the connection library looks up).
struct ServerTarget {
  std::string key;
  std::string connect;
};
// As KnownServerKey and ServerKey.
std::optional<ServerTarget> KnownServerTarget(const std::string& server, std::function<void()> ready = {},
                                              const std::function<void()>& waiting = {},
                                              ServerNameWait* place = nullptr);
ServerTarget LookUpServer(const std::string& server, std::chrono::milliseconds wait = kServerNameLookup);

// A connect to the server the name of server resolved to has failed: the name may have moved
// (a failover), and is looked up again in the background, so that the logins after it go where
// it is now (the engine looks it up again itself for the connect that failed). At most once in
// five seconds a name; nothing for an address or a name without an answer. A connect that found
// the name moved has it answered so at once (lode::TellHostMoved, which this file receives),
// and lookups begun before that cannot answer it otherwise when they end.
void ServerConnectFailed(const std::string& server);

// A connect found host (as written) at these addresses: a name with an answer is answered so
// from now on. lode::TellHostMoved comes here.
void ServerNameMoved(const std::string& host, const std::vector<std::string>& addresses);

// Lookups again of names that have an answer, under way at once.
inline constexpr std::size_t kLookupsAgainAtOnce = 4;

// Makes every name looked up so far older by this much, as if that time had passed. For tests.
void AgeServerNameLookups(std::chrono::seconds by);

// What the lookups hold: the names queued or being looked up (again among them, the lookups
// again of names that have an answer), and the waits for them (logins and reconnections). For tests.
struct HeldServerNameLookups {
  std::size_t names = 0, again = 0, waits = 0;
};
HeldServerNameLookups HeldLookups();

// Ends the lookups: forgets the names waiting for one and ends the idle threads; a lookup
// still in the resolver is left there (getaddrinfo cannot be interrupted, and a resolver that
// never answers would hold the stop), and its thread ends when the resolver answers, telling
// nobody. Call once the server has stopped serving; lookups begun later start threads again.
void StopServerNameLookups();

}  // namespace Models
