#include "lode/server_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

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

// Digits and dots only: then it must be an IPv4 address, not a name to look up.
bool IsIPv4OrName(const std::string& host) {
  if (host.find_first_not_of("0123456789.") != std::string::npos) return IsHostName(host);
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

bool IsIPv6(const std::string& host) {
  in6_addr addr{};
  return inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

std::optional<uint16_t> Port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), IsDigit)) return std::nullopt;
  unsigned value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<ServerAddress> ParseServerAddress(std::string_view text, uint16_t defaultPort) {
  if (text.empty() || text.size() > kMaxServerAddressBytes) return std::nullopt;
  ServerAddress address;
  address.port = defaultPort;
  std::string_view rest;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    address.host = std::string(text.substr(1, close - 1));
    if (!IsIPv6(address.host)) return std::nullopt;
    rest = text.substr(close + 1);
  } else {
    const size_t colon = text.find(':');
    address.host = std::string(text.substr(0, colon));
    if (!IsIPv4OrName(address.host)) return std::nullopt;
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (rest.empty()) return address;
  if (rest.front() != ':') return std::nullopt;
  const auto port = Port(rest.substr(1));
  if (!port) return std::nullopt;
  address.port = *port;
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
        (inet_pton(AF_INET, item.c_str(), &a4) != 1 && inet_pton(AF_INET6, item.c_str(), &a6) != 1))
      return std::nullopt;
    address->addresses.push_back(std::move(item));
    if (end == text.size()) return address;
    start = end + 1;
  }
}

}  // namespace lode
