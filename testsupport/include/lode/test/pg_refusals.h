// What makes a PostgreSQL connect fail before the login, for the tests of those who connect:
// a server that refuses every connection as PostgreSQL does when it cannot take it, a cluster
// of its own whose server runs out of processes, and this process short of descriptors,
// memory, threads or local ports.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace lode::test {

// The text a postmaster that cannot start a process for a connection sends it.
inline constexpr char kCannotForkText[] = "could not fork new process for connection: Resource temporarily unavailable";

// A server at address and port (0: a free one) that refuses every connection before the login.
// Given a state, as a server full or starting up does: it declines SSL, reads the start-up
// packet and answers the error with that state and message, and the source location the
// server sends. Given none, as a postmaster that cannot start a process for the connection does:
// straight after the accept, before reading anything, it writes the message in the old
// protocol's form, which carries no state ('E', the text, a newline and a NUL), and closes; the
// client reads it as the answer to its SSL request, or to its start-up packet with SSL off.
class BusyServer {
 public:
  BusyServer(const std::string& address, uint16_t port, std::string state, std::string message);
  ~BusyServer();
  BusyServer(const BusyServer&) = delete;
  BusyServer& operator=(const BusyServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  void Serve();

  const int listener_;
  uint16_t port_ = 0;
  bool oldProtocol_ = false;
  std::string answer_;
  std::thread thread_;
};

// A PostgreSQL cluster of its own, made for the test in a private folder and listening at
// 127.0.0.1 on a free port, whose server runs under a user id that no other process has and
// under a limit of processes for that user id (RLIMIT_NPROC): once its processes (its own
// background ones and a backend for each connection) reach `processes`, it cannot start one
// for the next connection and refuses it before reading the login, as a server on a machine
// out of processes does ("could not fork new process for connection"). Its superuser `user`
// logs in to the database postgres with `password` over TCP. Needs root (the server runs
// under that user id, which a limit of processes holds to it where root's processes escape
// it); Unavailable() says why it cannot be made otherwise. Make it on the test's own thread:
// its server stops when the thread that made it ends.
class ProcessLimitedCluster {
 public:
  explicit ProcessLimitedCluster(int processes);
  // Stops the server (its connections end) and removes its folder.
  ~ProcessLimitedCluster();
  ProcessLimitedCluster(const ProcessLimitedCluster&) = delete;
  ProcessLimitedCluster& operator=(const ProcessLimitedCluster&) = delete;

  // Why such a cluster cannot be made here; "" when it can.
  static std::string Unavailable();

  const std::string host = "127.0.0.1";
  int port = 0;
  const std::string user = "lode_limited";
  std::string password;

 private:
  void Stop();

  std::string dir_;
  pid_t server_ = -1;
};

// Runs work on a thread of its own on which the kernel answers each of calls (system call
// numbers: SYS_socket, SYS_eventfd2, ...) with error, as it answers a process that has no
// descriptor (EMFILE), memory (ENOMEM), thread (EAGAIN) or local port (EADDRNOTAVAIL) free for
// them: a seccomp filter, which holds that thread alone and ends with it. (A process whose
// descriptors are used up in earnest cannot run under the sanitizers, whose check of a dynamic
// type opens a pipe, and fails the check when it cannot.) Rethrows what work throws; throws
// std::runtime_error when the filter cannot be set.
void RunWithCallsRefused(const std::vector<long>& calls, int error, const std::function<void()>& work);

}  // namespace lode::test
