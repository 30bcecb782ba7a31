#include "lode/server_address.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <tuple>

namespace lode {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsHostName(std::string_view host) {
  if (host.empty()) return false;
  for (size_t start = 0; start <= host.size();) {
    const size_t end = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || !IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return IsAlnum(c) || c == '-'; })) return false;
    start = end + 1;
  }
  return true;
}

// Digits and dots only: then it must be an IPv4 address, not a name to look up. A name the
// system reads as a number ("0x0.0.0.0", inet_aton's forms) is that number.
bool IsIPv4OrName(const std::string& host) {
  in_addr addr{};
  if (host.find_first_not_of("0123456789.") != std::string::npos)
    return IsHostName(host) && !(inet_aton(host.c_str(), &addr) != 0 && addr.s_addr == INADDR_ANY);
  return inet_pton(AF_INET, host.c_str(), &addr) == 1 && addr.s_addr != INADDR_ANY;
}

bool IsIPv6(const std::string& host) {
  in6_addr addr{};
  return inet_pton(AF_INET6, host.c_str(), &addr) == 1 && !IsUnspecifiedAddress(host);
}

// An address as servers compare: IPv4-mapped IPv6 as IPv4, ::1 as 127.0.0.1.
struct Address {
  int family = AF_INET;
  std::array<unsigned char, 16> bytes{};
  bool operator<(const Address& o) const {
    // IPv4 first, whatever the numbers of the families.
    return std::tuple(family != AF_INET, bytes) < std::tuple(o.family != AF_INET, o.bytes);
  }
  bool operator==(const Address& o) const = default;
};

Address V4(const void* bytes) {
  Address a;
  std::memcpy(a.bytes.data(), bytes, 4);
  return a;
}

Address V6(const in6_addr& a6) {
  Address a;
  a.family = AF_INET6;
  std::memcpy(a.bytes.data(), a6.s6_addr, 16);
  return a;
}

Address Compared(const in6_addr& a6) {
  if (IN6_IS_ADDR_V4MAPPED(&a6)) return V4(a6.s6_addr + 12);  // an IPv4 host reached over IPv6
  if (IN6_IS_ADDR_LOOPBACK(&a6)) {  // localhost names both loopback addresses
    const in_addr loopback{htonl(INADDR_LOOPBACK)};
    return V4(&loopback);
  }
  return V6(a6);
}

// Nothing for a text that is no address, or the unspecified one.
std::optional<Address> ComparedOf(const std::string& text) {
  if (IsUnspecifiedAddress(text)) return std::nullopt;
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return V4(&a4);
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) return Compared(a6);
  return std::nullopt;
}

// An address as a connect goes to it: as servers compare, but ::1 stays itself.
std::optional<Address> ConnectedOf(const std::string& text) {
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6)) return V6(a6);
  return ComparedOf(text);
}

std::string Text(const Address& a) {
  char text[INET6_ADDRSTRLEN] = {};
  return inet_ntop(a.family, a.bytes.data(), text, sizeof text) ? text : "";
}

// The addresses of a getaddrinfo answer as numeric texts, in its order, each once, without the
// unspecified address (no server's).
std::vector<std::string> Texts(const addrinfo* found) {
  std::vector<std::string> texts;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (a->ai_family == AF_INET) bytes = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) bytes = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (!bytes || !inet_ntop(a->ai_family, bytes, text, sizeof text) || IsUnspecifiedAddress(text)) continue;
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
  }
  return texts;
}

std::optional<uint16_t> Port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), IsDigit)) return std::nullopt;
  unsigned value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

struct HostAndPort {
  std::string host;
  bool bracketed = false;
  std::optional<uint16_t> port;
};

// A server's text as host and port, the one split every reader here shares: "[host]" with an
// optional ":port"; else a text with more than one ":" is a host alone (an IPv6 address
// without brackets, which no server text may be), and one with one ":" at most a host with an
// optional ":port". Nothing for unclosed brackets or a malformed port; the host is not checked.
std::optional<HostAndPort> SplitHostAndPort(std::string_view text) {
  HostAndPort split;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    split.host = std::string(text.substr(1, close - 1));
    split.bracketed = true;
    rest = text.substr(close + 1);
  } else if (text.find(':') != text.rfind(':')) {
    split.host = std::string(text);
  } else {
    const size_t colon = text.find(':');
    split.host = std::string(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (rest.empty()) return split;
  if (rest.front() != ':') return std::nullopt;
  split.port = Port(rest.substr(1));
  if (!split.port) return std::nullopt;
  return split;
}

}  // namespace

std::optional<ServerAddress> ParseServerAddress(std::string_view text, uint16_t defaultPort) {
  if (text.empty() || text.size() > kMaxServerAddressBytes) return std::nullopt;
  auto split = SplitHostAndPort(text);
  if (!split || !(split->bracketed ? IsIPv6(split->host) : IsIPv4OrName(split->host))) return std::nullopt;
  ServerAddress address;
  address.host = std::move(split->host);
  address.port = split->port.value_or(defaultPort);
  return address;
}

std::string ServerWithAddresses(std::string_view server, const std::vector<std::string>& addresses) {
  std::string text(server);
  for (size_t i = 0; i < addresses.size(); ++i) text.append(i == 0 ? "@" : ",").append(addresses[i]);
  return text;
}

std::optional<ServerAddress> ParseServerWithAddresses(std::string_view text, uint16_t defaultPort) {
  const size_t at = text.find('@');
  auto address = ParseServerAddress(text.substr(0, at), defaultPort);
  if (!address || at == std::string_view::npos) return address;
  for (size_t start = at + 1;;) {
    const size_t end = std::min(text.find(',', start), text.size());
    std::string item(text.substr(start, end - start));
    in_addr a4{};
    in6_addr a6{};
    if (item.find('\0') != std::string::npos ||
        (inet_pton(AF_INET, item.c_str(), &a4) != 1 && inet_pton(AF_INET6, item.c_str(), &a6) != 1) ||
        IsUnspecifiedAddress(item))
      return std::nullopt;
    address->addresses.push_back(std::move(item));
    if (end == text.size()) return address;
    start = end + 1;
  }
}

bool IsUnspecifiedAddress(std::string_view address) {
  const std::string text(address);
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return a4.s_addr == INADDR_ANY;
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return false;
  static constexpr unsigned char kZero[4] = {};
  return IN6_IS_ADDR_UNSPECIFIED(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && std::memcmp(a6.s6_addr + 12, kZero, 4) == 0);
}

bool NamesUnspecifiedAddress(std::string_view server) {
  const auto split = SplitHostAndPort(server);
  if (!split || split->host.empty() || split->host.find('\0') != std::string::npos) return false;
  // A numeric host without its unspecified address stands for no address at all.
  const auto addresses = NumericHostAddresses(split->host);
  return addresses && addresses->empty();
}

ResolvedServer LeastServer(const std::vector<std::string>& resolved) {
  std::optional<Address> least;
  for (const std::string& text : resolved)
    if (const auto a = ComparedOf(text); a && (!least || *a < *least)) least = a;
  ResolvedServer server;
  if (!least) return server;
  server.address = Text(*least);
  for (const std::string& text : resolved) {
    if (ComparedOf(text) != least) continue;
    const std::string connect = Text(*ConnectedOf(text));
    if (std::find(server.connect.begin(), server.connect.end(), connect) == server.connect.end())
      server.connect.push_back(connect);
  }
  return server;
}

std::optional<std::vector<std::string>> NumericHostAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  std::vector<std::string> texts = Texts(found);
  freeaddrinfo(found);
  return texts;
}

HostLookup LookUpHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  HostLookup lookup;
  if (const int failed = getaddrinfo(host.c_str(), nullptr, &hints, &found); failed != 0) {
    lookup.error = failed == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(failed);
    // Only these say the resolver could not answer now. Everything else is the name's own answer,
    // no address to connect to: no such name, none of its family, and EAI_FAIL too, which a name
    // server's refusal gives, or a client could have its names kept unanswered at will.
    lookup.failed = failed == EAI_AGAIN || failed == EAI_MEMORY || failed == EAI_SYSTEM;
    return lookup;
  }
  lookup.addresses = Texts(found);
  freeaddrinfo(found);
  if (lookup.addresses.empty()) lookup.error = "it resolves to no address to connect to";
  return lookup;
}

void TellHostMoved(const std::string& host, const std::vector<std::string>& addresses) {
  // Looked for once: the program's symbols do not change while it runs.
  static const auto hook = reinterpret_cast<HostMovedHook>(::dlsym(RTLD_DEFAULT, kHostMovedHook));
  if (!hook || addresses.empty()) return;
  std::string list;
  for (const std::string& address : addresses) list.append(list.empty() ? "" : ",").append(address);
  hook(host.c_str(), list.c_str());
}

}  // namespace lode
