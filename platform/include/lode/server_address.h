// The database server a client names at login, as the host program and the engine accept
// it: a TCP host and port, nothing else a connection library might read into the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lode {

inline constexpr size_t kMaxServerAddressBytes = 255;

struct ServerAddress {
  std::string host;  // a name or an address; an IPv6 address without its brackets
  uint16_t port = 0;  // the default port when the text names none
};

// A host name (letters, digits and "-" in "."-separated labels of 1 to 63 characters that
// begin and end with a letter or digit), an IPv4 address, or an IPv6 address in brackets,
// optionally followed by ":" and a port 1..65535; at most kMaxServerAddressBytes bytes.
// Anything else answers nothing: a socket folder ("/..."), an abstract socket ("@..."), the
// empty text, a list of hosts, connection-string words ("host=..."), blanks and control
// characters would each make the connection go somewhere other than the TCP host named.
std::optional<ServerAddress> ParseServerAddress(std::string_view text, uint16_t defaultPort);

}  // namespace lode
