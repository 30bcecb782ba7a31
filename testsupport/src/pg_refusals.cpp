/*
 * Helpers for failure paths. BusyServer listens on a local port and answers each PostgreSQL
 * connection with a fixed fatal error, in the old format or the protocol 3 format.
 * ProcessLimitedCluster creates and runs a throwaway cluster whose server runs under a user id
 * that no account or process has, with an optional cap on that id's process count. Unavailable
 * says what is lacking for that: root, a postgres account, the programs or mapped ids.
 * RunWithCallsRefused runs work on a fresh thread whose listed system calls fail with a given
 * errno.
 */
#include "lode/test/pg_refusals.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace lode::test {

namespace {

sockaddr_in At(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// Loops over short reads until size bytes arrive; false on end of stream or error, leaving the
// buffer partly filled.
bool Read(int fd, char* into, size_t size) {
  for (size_t got = 0; got < size;) {
    const ssize_t n = ::recv(fd, into + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// ---- BusyServer ----

BusyServer::BusyServer(const std::string& address, uint16_t port, std::string state, std::string message)
    : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), oldProtocol_(state.empty()) {
  // Port 0 lets the system choose; getsockname below reads back the chosen port.
  sockaddr_in a = At(address, port);
  socklen_t size = sizeof a;
  const int reuse = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    ::close(listener_);
    throw std::runtime_error("cannot listen at " + address);
  }
  // The port actually bound, which clients are then given.
  port_ = ntohs(a.sin_port);
  if (oldProtocol_) {
    // The old format is just 'E', the message text, a newline and a terminating NUL, with no
    // length.
    answer_ = "E" + message + "\n" + '\0';
  } else {
    std::string fields;
    const std::pair<char, std::string> parts[] = {{'S', "FATAL"},
                                                  {'V', "FATAL"},
                                                  {'C', state},
                                                  {'M', message},
                                                  {'F', "postmaster.c"},
                                                  {'L', "2343"},
                                                  {'R', "ProcessStartupPacket"}};
    // Each field is its code byte, its value and a NUL; an extra NUL below ends the list.
    for (const auto& [code, value] : parts) fields += code + value + '\0';
    fields += '\0';
    // The length counts itself but not the 'E': 100 bytes of fields give 104.
    const uint32_t length = htonl(static_cast<uint32_t>(fields.size() + 4));
    answer_ = "E" + std::string(reinterpret_cast<const char*>(&length), 4) + fields;
  }
  // Started last, after answer_ is complete, since Serve reads it.
  thread_ = std::thread([this] { Serve(); });
}

BusyServer::~BusyServer() {
  ::shutdown(listener_, SHUT_RDWR);  // the accept ends
  // shutdown makes the blocked accept fail, which ends Serve's loop, so join returns.
  thread_.join();
  ::close(listener_);
}

void BusyServer::Serve() {
  // Each accepted connection is closed by the loop step after its answer; the loop ends when
  // accept fails.
  for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0; ::close(fd)) {
    if (oldProtocol_) {
      (void)!::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      continue;
    }
    for (;;) {  // SSLRequest (declined) or GSSENCRequest, then the startup packet
      uint32_t length = 0;
      if (!Read(fd, reinterpret_cast<char*>(&length), 4)) break;
      std::string rest(ntohl(length) - 4, '\0');
      if (!Read(fd, rest.data(), rest.size())) break;
      // SSLRequest and GSSENCRequest are 8 bytes (length plus a 4-byte code), leaving 4 here. 'N'
      // declines, and the client goes on to its startup packet, which gets the error.
      if (rest.size() == 4) {
        (void)!::send(fd, "N", 1, MSG_NOSIGNAL);
        continue;
      }
      (void)!::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      break;
    }
  }
}

// ---- ProcessLimitedCluster ----

namespace {

// User ids from here on are nobody's on a usual system; the process's id makes one its own.
constexpr uint64_t kFirstClusterUid = 1'500'000'000;
constexpr uint64_t kUidStride = 1u << 22;  // above the largest process id

std::string PgBin() {
  const char* bin = std::getenv("LODE_PG_BIN");
  // A non-empty LODE_PG_BIN overrides the built-in folder.
  return bin && *bin ? bin : LODE_PG_BIN;
}

std::optional<passwd> PostgresUser() {
  static std::string buffer(16384, '\0');
  passwd entry{}, *found = nullptr;
  // An error or no such account both give nullopt; entry's strings point into the static buffer.
  if (::getpwnam_r("postgres", &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return entry;
}

// Whether uid is mapped into this process's user namespace.
bool Mapped(uint64_t uid) {
  std::ifstream map("/proc/self/uid_map");
  // Each line of uid_map is inside, outside and count. The line "0 0 4294967295" maps every id, so
  // any uid passes.
  for (uint64_t inside, outside, count; map >> inside >> outside >> count;)
    if (uid >= inside && uid - inside < count) return true;
  return false;
}

bool AnyProcessOf(uid_t uid) {
  DIR* proc = ::opendir("/proc");
  // When /proc cannot be read, the id is treated as in use.
  if (!proc) return true;
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    // Only numeric entries are processes.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("Uid:")) continue;
      std::istringstream ids(line.substr(4));
      uint64_t real = 0;
      // The first number after "Uid:" is the real user id; only that one is compared.
      found = (ids >> real) && real == uid;
      break;
    }
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

// A user id that no account and no process has.
std::optional<uid_t> FreeUid() {
  for (uint64_t k = 0; k < 8; ++k) {
    // For pid 4321, the candidates are 1,500,004,321, then 1,504,198,625, and so on up to seven
    // strides further.
    const uint64_t uid = kFirstClusterUid + k * kUidStride + static_cast<uint64_t>(::getpid());
    passwd entry{}, *found = nullptr;
    char buffer[4096];
    // Skipped when the id is unmapped here or belongs to an account.
    if (!Mapped(uid) || (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 && found))
      continue;
    if (!AnyProcessOf(static_cast<uid_t>(uid))) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = At("127.0.0.1", 0);
  socklen_t size = sizeof a;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0;
  ::close(fd);
  // The socket is already closed, so the port is only likely to be free.
  if (!bound) throw std::runtime_error("no free port on 127.0.0.1");
  return ntohs(a.sin_port);
}

// Starts argv[0] under uid and gid (with no supplementary groups), with at most `processes`
// processes for uid when positive, its output into log; answers its process id. It is told to
// stop (SIGINT) when the thread that started it ends, so that a test killed leaves no server.
pid_t Spawn(const std::vector<std::string>& argv, uid_t uid, gid_t gid, rlim_t processes, int log) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  char path[] = "PATH=/usr/bin:/bin";
  char* environment[] = {path, nullptr};
  // Soft and hard limits are equal, so the child cannot raise its own cap.
  const rlimit limit{processes, processes};
  // Taken before fork so the child can tell whether its parent has already gone.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("cannot fork: ") + std::strerror(errno));
  // The child leaves only through _exit: 126 when a setup step fails (including when the parent
  // died before the death signal was set, since that signal would then never come), 127 when
  // execve returns. Exit handlers and stdio buffers copied from the parent never run there.
  if (pid > 0) return pid;
  // The child, alone in its process: system calls only, none a preloaded library wraps. The
  // ids change for this thread, which is the whole process; the stop signal is set after them,
  // which clear it.
  if (::syscall(SYS_dup3, log, 1, 0) < 0 || ::syscall(SYS_dup3, log, 2, 0) < 0 || ::syscall(SYS_chdir, "/") != 0 ||
      (processes > 0 && ::syscall(SYS_prlimit64, 0, RLIMIT_NPROC, &limit, nullptr) != 0) ||
      ::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, gid) != 0 || ::syscall(SYS_setuid, uid) != 0 ||
      ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGINT, 0, 0, 0) != 0 || ::syscall(SYS_getppid) != parent)
    ::_exit(126);
  ::syscall(SYS_execve, args[0], args.data(), environment);
  ::_exit(127);
}

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string RandomHex(int bytes) {
  std::random_device random;
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    static const char kHex[] = "0123456789abcdef";
    // Each random byte becomes two hex digits, high nibble first: 0xa7 gives "a7". Sixteen bytes
    // give 32 characters.
    const unsigned value = random() & 0xFF;
    out += kHex[value >> 4];
    out += kHex[value & 0xF];
  }
  return out;
}

}  // namespace

// An empty string means the cluster can be made; otherwise, the reason it cannot.
std::string ProcessLimitedCluster::Unavailable() {
  if (::geteuid() != 0) return "not root: the cluster's server cannot run under a user id of its own";
  if (!PostgresUser()) return "no operating-system user postgres to make the cluster with";
  for (const char* program : {"initdb", "postgres"})
    if (::access((PgBin() + "/" + program).c_str(), X_OK) != 0)
      return "no " + std::string(program) + " in " + PgBin() + " (LODE_PG_BIN)";
  // The id checked lies just above FreeUid's last candidate, since each process id is below
  // kUidStride.
  if (!Mapped(kFirstClusterUid + kUidStride * 8)) return "the user ids above 1,500,000,000 are not mapped here";
  return "";
}

ProcessLimitedCluster::ProcessLimitedCluster(int processes) {
  if (const std::string why = Unavailable(); !why.empty()) throw std::runtime_error(why);
  const passwd owner = *PostgresUser();
  char folder[] = "/tmp/lode-nproc.XXXXXX";
  // mkdtemp replaces the X's in place and creates the folder with owner-only access.
  if (!::mkdtemp(folder)) throw std::runtime_error(std::string("cannot make a folder: ") + std::strerror(errno));
  dir_ = folder;
  int log = -1;
  try {
    const std::optional<uid_t> uid = FreeUid();
    if (!uid) throw std::runtime_error("no user id free for the cluster's server");
    const std::string logPath = dir_ + "/server.log", passwordPath = dir_ + "/password";
    log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // The password is set on the cluster's login through --pwfile and kept in the member for
    // clients.
    password = RandomHex(16);
    std::ofstream(passwordPath) << password << "\n";
    // The folder and the password file go to the postgres account, which runs initdb; the file is
    // readable only by it.
    if (log < 0 || ::chown(dir_.c_str(), owner.pw_uid, owner.pw_gid) != 0 ||
        ::chown(passwordPath.c_str(), owner.pw_uid, owner.pw_gid) != 0 || ::chmod(passwordPath.c_str(), 0600) != 0)
      throw std::runtime_error("cannot prepare " + dir_ + ": " + std::strerror(errno));

    // The data folder, made by the usual owner (initdb wants an account), then given to uid.
    const pid_t initdb = Spawn({PgBin() + "/initdb", "-D", dir_ + "/data", "-U", user, "-E", "UTF8", "--locale=C.UTF-8",
                                "--auth=scram-sha-256", "--pwfile=" + passwordPath, "-N"},
                               owner.pw_uid, owner.pw_gid, 0, log);
    int status = 0;
    // Retried while interrupted by a signal, so status is the real exit status.
    while (::waitpid(initdb, &status, 0) < 0 && errno == EINTR) {}
    ::unlink(passwordPath.c_str());
    // The log receives initdb's output, which becomes the error text.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("initdb failed:\n" + Contents(logPath));
    namespace fs = std::filesystem;
    // lchown changes links themselves rather than their targets. The group gets the same number as
    // the user.
    if (::lchown(dir_.c_str(), *uid, *uid) != 0) throw std::runtime_error("cannot give " + dir_ + " to its server");
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_))
      if (::lchown(entry.path().c_str(), *uid, *uid) != 0)
        throw std::runtime_error("cannot give " + entry.path().string() + " to its server");

    using Clock = std::chrono::steady_clock;
    // Up to five attempts, each on a new port, while no server is running.
    for (int attempt = 0; attempt < 5 && server_ < 0; ++attempt) {
      port = FreePort();  // another may take it before the server does: then the next one
      server_ = Spawn({PgBin() + "/postgres", "-D", dir_ + "/data", "-p", std::to_string(port), "-k", dir_, "-c",
                       "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "autovacuum=off"},
                      *uid, *uid, static_cast<rlim_t>(processes), log);
      const std::string ping =
          "host=127.0.0.1 port=" + std::to_string(port) + " dbname=postgres user=" + user + " connect_timeout=5";
      for (const Clock::time_point end = Clock::now() + std::chrono::seconds(60);;) {
        // The server has exited, for instance because another process took the port: this attempt
        // ends, and the next picks a new port.
        if (::waitpid(server_, &status, WNOHANG) == server_) {
          server_ = -1;
          break;
        }
        // PQping reports OK once the server accepts connections, before any login.
        if (PQping(ping.c_str()) == PQPING_OK) break;
        // Each attempt has its own 60-second deadline; running out of it ends all attempts.
        if (Clock::now() > end) throw std::runtime_error("the cluster's server did not start:\n" + Contents(logPath));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (server_ < 0) throw std::runtime_error("the cluster's server did not start:\n" + Contents(logPath));
    ::close(log);
  } catch (...) {
    // On any failure, the log, the server and the folder are cleaned up before the error goes on
    // to the caller.
    if (log >= 0) ::close(log);
    Stop();
    std::error_code ignored;
    // Errors are ignored so cleanup cannot throw over the original exception.
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

ProcessLimitedCluster::~ProcessLimitedCluster() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void ProcessLimitedCluster::Stop() {
  if (server_ < 0) return;
  ::kill(server_, SIGINT);  // a fast shutdown: its connections end
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // WNOHANG returns 0 while the server runs; the loop also stops if waitpid reports exit or an
  // error.
  while (::waitpid(server_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server_ = -1;
}

// ---- RunWithCallsRefused ----

void RunWithCallsRefused(const std::vector<long>& calls, int error, const std::function<void()>& work) {
  // Allowed unless the call is one of calls (numbers of this architecture's own calls).
  std::vector<sock_filter> program{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  // Each call adds two instructions: on a match, fall through to the errno return; otherwise skip
  // it. Architectures other than x86_64 were allowed earlier, before the call number was loaded.
  for (const long call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
    // Only the low SECCOMP_RET_DATA bits of error are kept as the errno the call returns.
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  std::string refused;
  std::exception_ptr thrown;
  // Without the flag below, a filter applies only to the calling thread and can never be removed,
  // so a throwaway thread carries it. PR_SET_NO_NEW_PRIVS is required to install a filter without
  // privilege.
  std::thread([&] {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
      refused = std::string("cannot refuse system calls on a thread: ") + std::strerror(errno);
      return;
    }
    try {
      work();
    } catch (...) {
      // Any exception from work is carried out of the thread and rethrown in the caller below.
      thrown = std::current_exception();
    }
  }).join();
  // A failure to install the filter is reported before any exception from work, which then never
  // ran.
  if (!refused.empty()) throw std::runtime_error(refused);
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace lode::test
