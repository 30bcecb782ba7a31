#include "lodegate/test/from_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace lodegate::test {

namespace {

// A connection from the address to the server, or -1.
int ConnectFrom(const std::string& from, uint16_t port, std::chrono::seconds wait) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in source{}, to{};
  // The source port stays 0, so the kernel picks a free one at bind.
  source.sin_family = to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // The same wait bounds each send and each recv, so a server silent for longer ends the read with
  // what has come so far.
  timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Status line, headers and body of a whole HTTP/1.1 reply (read until the server closed).
Reply Parse(const std::string& text) {
  Reply reply;
  const size_t headEnd = text.find("\r\n\r\n");
  // Only text with an HTTP/1.1 status line and a complete head parses; anything else, nothing
  // received included, gives an empty Reply.
  if (text.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos) return reply;
  // atoi reads the digits after "HTTP/1.1 ", e.g. "HTTP/1.1 404 Not Found" gives 404.
  reply.status = std::atoi(text.c_str() + 9);
  // Header lines begin after the status line and stop at the blank line that ends the head.
  for (size_t line = text.find("\r\n") + 2; line < headEnd;) {
    const size_t end = text.find("\r\n", line);
    const size_t colon = text.find(':', line);
    // A line without a colon is skipped; spaces after the colon are dropped, so "Allow: GET"
    // stores "GET".
    if (colon != std::string::npos && colon < end) {
      size_t value = colon + 1;
      while (value < end && text[value] == ' ') ++value;
      reply.headers.emplace(text.substr(line, colon - line), text.substr(value, end - value));
    }
    line = end + 2;
  }
  reply.body = text.substr(headEnd + 4);
  reply.json = ParseJson(reply.body);
  return reply;
}

}  // namespace

Reply SendFrom(const std::string& from, uint16_t port, const std::string& method, const std::string& path,
               const std::string& body, const std::string& authorization, std::chrono::seconds wait) {
  const int fd = ConnectFrom(from, port, wait);
  if (fd < 0) return {};
  // "Connection: close" makes the server close after its reply, which is how the read loop below
  // knows the reply is whole.
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
  // Content-Type and Content-Length go out only with a body; an empty body sends neither.
  if (!body.empty())
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  std::string received;
  bool sent = true;
  // send may write part of the request; a return of 0 or an error stops it and skips the read.
  for (size_t done = 0; sent && done < request.size();) {
    const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    sent = n > 0;
    if (sent) done += static_cast<size_t>(n);
  }
  char buffer[4096];
  // Reads until the server closes (recv gives 0) or an error or the timeout ends it.
  for (ssize_t n; sent && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    received.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return Parse(received);
}

Reply LoginFrom(const std::string& from, uint16_t port, const Json::Value& credentials,
                const std::string& authorization, std::chrono::seconds wait) {
  // The credentials go as compact JSON; an empty authorization sends no Authorization header.
  return SendFrom(from, port, "POST", "/auth", WriteJson(credentials), authorization, wait);
}

}  // namespace lodegate::test
