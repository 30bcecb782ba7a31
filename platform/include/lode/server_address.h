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
// characters would each make the connection go somewhere other than the TCP host named.
std::optional<ServerAddress> ParseServerAddress(std::string_view text, uint16_t defaultPort);

// A server whose host a host program has looked up itself, as it hands it to the engine: the
// server's text as above, "@" and the numeric addresses to connect to, ","-separated, in the
// order to try them ("db.example:5432@10.0.0.1", "localhost@::1,127.0.0.1"). The connection
// goes to those addresses only and keeps the host for what the connection library checks by
// name (the server's certificate, the password file). ParseServerAddress refuses such a text,
// so a client can never send one.
std::string ServerWithAddresses(std::string_view server, const std::vector<std::string>& addresses);
// A text of ParseServerAddress, or one of ServerWithAddresses with at least one address, each
// an IPv4 address or an IPv6 address without brackets or zone; nothing for anything else.
std::optional<ServerAddress> ParseServerWithAddresses(std::string_view text, uint16_t defaultPort);

}  // namespace lode
