// The database server a client names at login, as the host program and the engine accept
// it: a TCP host and port, nothing else a connection library might read into the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lode {

inline constexpr size_t kMaxServerAddressBytes = 255;

struct ServerAddress {
  std::string host;  // a name or an address; an IPv6 address without its brackets
  uint16_t port = 0;  // the default port when the text names none
  // The addresses to connect to, in order, when the host's name was looked up by whoever
  // wrote the text (ParseServerWithAddresses); empty: the connection looks the host up itself.
  std::vector<std::string> addresses;
};

// A host name (letters, digits and "-" in "."-separated labels of 1 to 63 characters that
// begin and end with a letter or digit), an IPv4 address, or an IPv6 address in brackets,
// optionally followed by ":" and a port 1..65535; at most kMaxServerAddressBytes bytes.
// Anything else answers nothing: a socket folder ("/..."), an abstract socket ("@..."), the
// empty text, a list of hosts, connection-string words ("host=..."), blanks and control
// characters would each make the connection go somewhere other than the TCP host named, and
// so is the unspecified address in any spelling (IsUnspecifiedAddress: "0.0.0.0", "0x0.0.0.0",
// "0", "[::]", "[::ffff:0:0]").
std::optional<ServerAddress> ParseServerAddress(std::string_view text, uint16_t defaultPort);

// A server whose host a host program has looked up itself, as it hands it to the engine: the
// server's text as above, "@" and the numeric addresses to connect to, ","-separated, in the
// order to try them ("db.example:5432@10.0.0.1", "localhost@::1,127.0.0.1"). The connection
// goes to those addresses only and keeps the host for what the connection library checks by
// name (the server's certificate, the password file). ParseServerAddress refuses such a text,
// so a client can never send one.
std::string ServerWithAddresses(std::string_view server, const std::vector<std::string>& addresses);
// A text of ParseServerAddress, or one of ServerWithAddresses with at least one address, each
// an IPv4 address or an IPv6 address without brackets or zone, none unspecified; nothing for
// anything else.
std::optional<ServerAddress> ParseServerWithAddresses(std::string_view text, uint16_t defaultPort);

// The unspecified address (0.0.0.0, ::, ::ffff:0.0.0.0) in a numeric text: a host's "any"
// address, never a server's. Linux connects it to the local host, other systems refuse it, and
// filtering resolvers answer it for the names they block: it is no server to connect to.
bool IsUnspecifiedAddress(std::string_view address);

// A server's text (as ParseServerAddress reads it, port or not) whose host is the unspecified
// address in any spelling a connection library reads ("0.0.0.0", "0x0.0.0.0", "0", "[::]",
// "[::ffff:0:0]"): what a refusal of it says, since the text looks like a server's. Never asks a
// resolver.
bool NamesUnspecifiedAddress(std::string_view server);

// One server among the addresses a host name resolved to (numeric texts, in the resolver's
// order): the least of them as servers compare, and its addresses to connect to. Servers
// compare IPv4 before IPv6, an IPv4-mapped IPv6 address as its IPv4 one and ::1 as 127.0.0.1
// (the loopback addresses localhost names), so a name gives the same server whatever order
// the resolver answers in; the connect addresses keep ::1 apart from 127.0.0.1, since a server
// may listen at one of them only. Unspecified addresses and texts that are no address are left
// out.
struct ResolvedServer {
  std::string address;  // as servers compare ("127.0.0.1" for ::1); "" when none
  std::vector<std::string> connect;  // in the resolver's order, each once
};
ResolvedServer LeastServer(const std::vector<std::string>& resolved);

// The addresses of a numeric host as connection libraries read it (glibc's forms, "0x7f.0.0.1"
// among them) as numeric texts, each once, without the unspecified address; nothing for a name.
// Never asks a resolver.
std::optional<std::vector<std::string>> NumericHostAddresses(const std::string& host);

// What the system's resolver (getaddrinfo, which may take long and cannot be interrupted)
// answers for a host: its addresses as numeric texts, in the resolver's order, each once, without
// the unspecified address; when there are none, why.
struct HostLookup {
  std::vector<std::string> addresses;
  std::string error;  // "" when there are addresses
  // The resolver could not answer now (EAI_AGAIN: its servers did not answer in time, or said so;
  // EAI_MEMORY, EAI_SYSTEM: a failure of its own): that says nothing of the name, unlike every
  // other failure ("no such name", "no address", EAI_FAIL from a server that refused), which is
  // the name's answer: no address.
  bool failed = false;
};
HostLookup LookUpHost(const std::string& host);

// A connect that found its host at new addresses (the name has moved, as in a failover) tells
// the program it runs in, which may remember where names resolve (the REST server keys logins
// by address): a program that exports a function of this name and type (extern "C") is called
// with the host as written and the new addresses, ","-separated, in the order to try them.
// The connect's thread calls it while it holds the connection's mutex (PgConnection::DoOpen
// runs under it) and whatever the connect's caller holds: it must return soon, and never use that
// connection nor wait for what may wait for it. A program without it learns nothing.
inline constexpr char kHostMovedHook[] = "lode_host_moved";
using HostMovedHook = void (*)(const char* host, const char* addresses);
void TellHostMoved(const std::string& host, const std::vector<std::string>& addresses);

}  // namespace lode
