// Whether a server answers before a database connection is tried: one ICMP echo, or, where
// this process may not send echoes, its TCP port.
#pragma once

#include <cstdint>
#include <string>

namespace vkadmin {

enum class EchoAnswer { Reachable, Unreachable, NotPermitted };

// One echo to the host's first IPv4 address, answered within timeoutMs by one of the host's
// addresses. NotPermitted, with the reason, when no ICMP socket may be opened here (neither
// an ICMP datagram socket nor a raw one) or the host has no IPv4 address.
EchoAnswer SendEcho(const std::string& host, int timeoutMs, std::string& reason);

struct Reachability {
  bool reachable = false;
  std::string logLine;  // "icmpStatus.Ping " + why the TCP port was tried instead; empty otherwise
};
// The echo with the entry dialog's 190 ms; the TCP port within 3 s when echoes are not permitted.
Reachability CheckServerReachable(const std::string& host, uint16_t port);

}  // namespace vkadmin
