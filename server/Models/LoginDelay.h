// How a client's logins are paced after its failed ones: guessing passwords from one client
// gets slower and slower, whatever user names it tries, while a single typo costs nothing.
// A client is an IPv4 address, or an IPv6 /64 (one host commonly holds a whole /64). From the
// second failure on, the client's logins go one after another, spaced 250 ms apart, the
// spacing doubled with each further failure up to 8 s; a login whose turn would come more
// than 10 s later (kMaxLoginWait: what a login waits in all before it connects) is refused
// instead, told when to try again, once it has waited the spacing (so that a client that tries
// again at once sends no more than one login a spacing). A
// user's success forgets that user's failures from the client, not those of other users; an
// hour without a failure forgets them all.
//
// Once four clients of a network (an IPv4 /24, an IPv6 /48) have failed, its other clients
// stand between clean and failing ones at the server's queue (LoginStandingOf), though they
// are not slowed.
//
// A client whose login to a server (its server key, ServerKey.h) succeeded lately, and which
// has not failed since, is known there: it stands ahead of clients never seen before at that
// server's queue (LoginStandingOf), and never waits its network's turn for a login to it. A
// success at another server earns nothing at this one. The known clients are kept in a table
// of at most kKnownClients entries (a client and a server each). A success when it is full
// takes the place of an entry past its week, at any server, else of the least lately
// successful client of its own server; at a server holding none it is not remembered. So
// successes at other servers, however many, never push a server's known clients out.
//
// The failures are kept in a table bounded by memory (kFailedLoginMemory): beyond it, the
// clients with fewest failures (the least lately failed first among equals) are forgotten,
// their failures kept by their network (an IPv4 /24, an IPv6 /48), whose clients without
// failures of their own then take one turn together, so that spreading a flood over many
// addresses does not wash the table out. Each failure past the bound forgets only as many
// entries as it needs room for, each found at once: no login waits for a pass over the table.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace Models {

inline constexpr std::chrono::milliseconds kFirstLoginSpacing{250};
inline constexpr std::chrono::milliseconds kMaxLoginSpacing{8000};
// A login waits no longer than this in all before it connects: for its turn here, the
// lookup of its server's name and its server's queue together (ServerGate.h).
inline constexpr std::chrono::seconds kMaxLoginWait{10};
inline constexpr std::chrono::minutes kFailedLoginsKept{60};
inline constexpr std::size_t kFailedLoginMemory = 32u << 20;
inline constexpr std::chrono::hours kKnownClientKept{24 * 7};
inline constexpr std::size_t kKnownClients = 65536;

using LoginClock = std::chrono::steady_clock;

// The client a login from address (as the connection gives it) counts as: an IPv4 address
// whole ("192.0.2.7"; an IPv4-mapped IPv6 address as the IPv4 one), an IPv6 address by its
// /64 ("2001:db8:1:2::/64"); any other text itself.
std::string LoginClient(const std::string& address);
// The network of that client: the /24 of an IPv4 address ("192.0.2.0/24"), the /48 of an
// IPv6 one; any other text itself.
std::string LoginNetwork(const std::string& address);

// The spacing of a client's logins after this many failures.
std::chrono::milliseconds LoginSpacing(unsigned failures);

struct LoginTurn {
  std::chrono::milliseconds wait{0};  // before the login goes on, or before it is refused
  bool refused = false;  // its turn would come later than kMaxLoginWait
  std::chrono::milliseconds retryAfter{0};  // when refused: when its turn would have come
};
// Takes the next turn of a login from address to the server of serverKey ("" when its key is
// not known yet: the client is known nowhere). Call once per login.
LoginTurn TakeLoginTurn(const std::string& address, const std::string& serverKey,
                        LoginClock::time_point now = LoginClock::now());
// A login of user from address was refused by the database (a wrong password, an unknown
// user, or a server that could not be reached).
void LoginFailed(const std::string& address, const std::string& user, LoginClock::time_point now = LoginClock::now());
// A login of user from address to the server of serverKey was accepted: that user's failures
// from its client are forgotten, and a client left without failures is known at that server
// from now on. A failure of the client, wherever, ends that at every server.
void LoginSucceeded(const std::string& address, const std::string& user, const std::string& serverKey,
                    LoginClock::time_point now = LoginClock::now());
// Where logins from a client to a server stand after failed logins, the best first.
enum class LoginStanding {
  kKnown,  // the client logged in to this server lately, and has not failed since
  kClean,  // neither the client nor its network has failed lately
  // No failures of its own, but its network's: four of its clients have failed lately, or
  // clients of it were forgotten for room with their failures (a flood spread over its
  // addresses, whose fresh addresses stand here until their first failure).
  kNetworkFailing,
  kFailing,  // the client's own logins failed within kFailedLoginsKept and were not forgotten
};
LoginStanding LoginStandingOf(const std::string& address, const std::string& serverKey,
                              LoginClock::time_point now = LoginClock::now());
// Forgets every client's failures, and the known clients (a new start of the server).
void ForgetFailedLogins();

// The memory the table may take (bytes, at least one client's), and what it takes now.
void SetFailedLoginMemory(std::size_t bytes);
std::size_t FailedLoginMemoryUsed();
// How many known clients are kept in all, a client and a server each (at least one; a lower
// bound forgets the least lately successful first), and how many are now.
void SetKnownClientLimit(std::size_t clients);
std::size_t KnownClientCount();

// Tests: the address a login from a connection's address counts as, in place of that address
// (the loopback has a single IPv6 address); empty: the connection's own.
void SetLoginAddressMap(std::function<std::string(const std::string&)> map);

}  // namespace Models
