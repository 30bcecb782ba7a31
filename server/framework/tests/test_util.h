#pragma once
// Shared bits of the framework tests.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "web/testing.h"
#include "web/web.h"

namespace webtest {

inline httplib::Client Client(const web::testing::TestServer& server) {
  httplib::Client client(server.host(), server.port());
  client.set_read_timeout(10, 0);
  client.set_connection_timeout(5, 0);
  client.set_tcp_nodelay(true);
  return client;
}

inline web::HttpResponsePtr TextReply(std::string body, web::HttpStatusCode code = web::k200OK) {
  auto resp = web::HttpResponse::newHttpResponse();
  resp->setStatusCode(code);
  resp->setBody(std::move(body));
  return resp;
}

// Polls cond until it holds or the deadline passes (for effects that follow a reply).
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A blocking loopback connection to port whose reads give up after timeout; -1 when it
// cannot connect.
// from: the loopback source address (127.0.0.0/8, host order).
inline int Connect(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(2),
                   std::uint32_t from = INADDR_LOOPBACK) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(from);
  if (from != INADDR_LOOPBACK && ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What comes back on fd until the server closes it or a read times out; *closed tells
// which of the two ended it.
inline std::string ReadAll(int fd, bool* closed = nullptr) {
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, n);
  if (closed) *closed = n == 0 || (n < 0 && errno == ECONNRESET);
  return reply;
}

// Sends raw bytes on a new connection and returns what comes back until the server closes
// it or a read waits longer than timeout (*closed: the server closed it).
inline std::string RawExchange(std::uint16_t port, const std::string& bytes,
                               std::chrono::milliseconds timeout = std::chrono::seconds(2), bool* closed = nullptr) {
  int fd = Connect(port, timeout);
  if (fd < 0) return {};
  SendAll(fd, bytes);
  std::string reply = ReadAll(fd, closed);
  ::close(fd);
  return reply;
}

// The status code of a raw reply ("HTTP/1.1 404 Not Found" gives 404); 0 when there is none.
inline int StatusOf(const std::string& reply) {
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.")) return 0;
  return std::atoi(reply.substr(9, 3).c_str());
}

// The body of a raw reply without chunked encoding.
inline std::string BodyOf(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Whether a raw reply's head carries the header line "name: value" (name any case).
inline bool HasHeader(const std::string& reply, const std::string& name, const std::string& value) {
  std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string line = name + ": " + value;
  for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.find("\r\n" + line + "\r\n") != std::string::npos || head.ends_with("\r\n" + line);
}

inline std::size_t HeaderCount(const httplib::Response& res, const std::string& name) {
  return res.headers.count(name);
}

// A throw-away self-signed certificate for the TLS listener.
inline void WriteSelfSignedCertificate(const std::filesystem::path& certFile, const std::filesystem::path& keyFile) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  FILE* f = std::fopen(certFile.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(keyFile.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// A TLS listener on 127.0.0.1 at a free port, its self-signed certificate and key written
// to dir.
inline Json::Value TlsListener(const std::filesystem::path& dir) {
  WriteSelfSignedCertificate(dir / "cert.pem", dir / "key.pem");
  Json::Value listener;
  listener["address"] = "127.0.0.1";
  listener["port"] = 0;
  listener["https"] = true;
  listener["cert"] = (dir / "cert.pem").string();
  listener["key"] = (dir / "key.pem").string();
  return listener;
}

}  // namespace webtest
