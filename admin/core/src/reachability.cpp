#include "vkadmin/reachability.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "vkadmin/window_rules.h"

namespace vkadmin {

namespace {

uint16_t Checksum(const unsigned char* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2) sum += static_cast<uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

std::vector<in_addr> IPv4Addresses(const std::string& host) {
  std::vector<in_addr> out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_RAW;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (addrinfo* a = list; a; a = a->ai_next) out.push_back(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
  freeaddrinfo(list);
  return out;
}

}  // namespace

EchoAnswer SendEcho(const std::string& host, int timeoutMs, std::string& reason) {
  const std::vector<in_addr> addresses = IPv4Addresses(host);
  if (addresses.empty()) {
    reason = "no IPv4 address for " + host;
    return EchoAnswer::NotPermitted;
  }
  // A datagram socket where net.ipv4.ping_group_range allows it, else a raw one (root).
  bool raw = false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    const std::string datagramError = std::strerror(errno);
    fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
      reason = datagramError + "; " + std::strerror(errno);
      return EchoAnswer::NotPermitted;
    }
    raw = true;
  }
  const uint16_t ident = static_cast<uint16_t>(getpid() ^ reinterpret_cast<uintptr_t>(&fd));
  const uint16_t sequence = 1;
  unsigned char packet[16] = {};
  icmphdr* header = reinterpret_cast<icmphdr*>(packet);
  header->type = ICMP_ECHO;
  header->un.echo.id = htons(ident);
  header->un.echo.sequence = htons(sequence);
  std::memcpy(packet + sizeof(icmphdr), "VKAdmin!", 8);
  header->checksum = Checksum(packet, sizeof packet);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr = addresses.front();
  if (sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&target), sizeof target) < 0) {
    reason = std::strerror(errno);
    close(fd);
    return EchoAnswer::NotPermitted;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  EchoAnswer answer = EchoAnswer::Unreachable;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    unsigned char buffer[1500];
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (got <= 0) continue;
    size_t offset = 0;
    if (raw) offset = static_cast<size_t>(reinterpret_cast<iphdr*>(buffer)->ihl) * 4;
    if (static_cast<size_t>(got) < offset + sizeof(icmphdr)) continue;
    const icmphdr* reply = reinterpret_cast<const icmphdr*>(buffer + offset);
    if (reply->type != ICMP_ECHOREPLY || ntohs(reply->un.echo.sequence) != sequence) continue;
    // A raw socket sees every echo reply of the machine; the kernel sets a datagram's id.
    if (raw && ntohs(reply->un.echo.id) != ident) continue;
    bool ours = false;
    for (const in_addr& a : addresses) ours = ours || a.s_addr == from.sin_addr.s_addr;
    if (ours) {
      answer = EchoAnswer::Reachable;
      break;
    }
  }
  close(fd);
  return answer;
}

Reachability CheckServerReachable(const std::string& host, uint16_t port) {
  Reachability out;
  std::string reason;
  switch (SendEcho(host, 190, reason)) {
    case EchoAnswer::Reachable: out.reachable = true; break;
    case EchoAnswer::Unreachable: break;
    case EchoAnswer::NotPermitted:
      out.logLine = "icmpStatus.Ping " + reason;
      out.reachable = CheckTcpPort(host, port, 3000);
      break;
  }
  return out;
}

}  // namespace vkadmin
