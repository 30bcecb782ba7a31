#include "vkadmin/pg_tools.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include <lode/sealing.h>

#include "vkadmin/data_folder.h"
#include "vkadmin/run_stop.h"

extern char** environ;

namespace vkadmin {

namespace {

namespace fs = std::filesystem;

constexpr size_t kBufferSize = 256 * 1024;
// The script's socket's send buffer (the kernel doubles it, within net.core.wmem_max).
constexpr int kScriptSendBuffer = 1024 * 1024;
constexpr size_t kTailBytes = 4096;
constexpr int kTailLines = 5;
constexpr std::string_view kRunFolderPrefix = "vkadmin-run-";

bool Executable(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string EscapePassField(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void AppendTail(std::string& tail, const char* data, size_t size) {
  tail.append(data, size);
  if (tail.size() > 2 * kTailBytes) tail.erase(0, tail.size() - kTailBytes);
}

std::string LastLines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return text;
  size_t at = text.size();
  for (int n = 0; n < kTailLines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Closes what it holds on every exit.
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The caller's environment without PG* variables, and the run's own.
std::vector<std::string> ToolEnvironment(const std::string& passFile) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "PG", 2) != 0) env.emplace_back(*e);
  env.push_back("PGPASSFILE=" + passFile);
  env.emplace_back("PGCLIENTENCODING=UTF8");
  env.emplace_back("PGAPPNAME=VKAdmin");
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Writing into a pipe whose reader has ended must answer EPIPE, not end the program: the
// signal is blocked for this thread while the tool runs, and one it raised is taken back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigpending(&before_);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&before_, SIGPIPE)) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      const timespec zero{0, 0};
      sigtimedwait(&set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_{}, before_{};
};

// A folder name of the versions root as (major, minor); nullopt for anything else.
std::optional<std::pair<int, int>> VersionOf(const std::string& name) {
  int major = 0, minor = 0;
  size_t at = 0;
  auto number = [&](int& out) {
    const size_t start = at;
    while (at < name.size() && at - start < 4 && name[at] >= '0' && name[at] <= '9')
      out = out * 10 + (name[at++] - '0');
    return at > start;
  };
  if (!number(major)) return std::nullopt;
  if (at < name.size() && name[at] == '.') {
    ++at;
    if (!number(minor)) return std::nullopt;
  }
  if (at != name.size()) return std::nullopt;
  return std::make_pair(major, minor);
}

// Whether a line of standard error reports an error: the server's ERROR, FATAL or PANIC, or
// the tool's own "error:", in English or in Russian (the server's lc_messages, the program's
// locale), after psql's or pg_dump's prefix ("psql: ", "pg_dump: ", "psql:<file>:<line>: ")
// when it has one. NOTICE, WARNING and the rest do not.
bool ReportsError(std::string_view line) {
  for (const std::string_view tool : {"psql:", "pg_dump:"}) {
    if (!line.starts_with(tool)) continue;
    line.remove_prefix(tool.size());
    if (line.starts_with(' ')) {
      line.remove_prefix(1);
    } else {
      // "<file>:<line>: ": the first ": " after a run of digits behind a colon.
      size_t at = 0;
      while ((at = line.find(": ", at)) != std::string_view::npos) {
        const size_t colon = line.rfind(':', at == 0 ? 0 : at - 1);
        if (colon != std::string_view::npos && colon + 1 < at &&
            line.substr(colon + 1, at - colon - 1).find_first_not_of("0123456789") == std::string_view::npos)
          break;
        at += 2;
      }
      if (at == std::string_view::npos) return false;
      line.remove_prefix(at + 2);
    }
    break;
  }
  for (const std::string_view severity :
       {"ERROR:", "FATAL:", "PANIC:", "error:", "ОШИБКА:", "ВАЖНО:", "ПАНИКА:", "ошибка:"})
    if (line.starts_with(severity)) return true;
  return false;
}

// Standard error cut into lines: the caller's marks (ToolCall::onErrorLine) taken out, the
// rest kept for the log, the tail and the error line. A line longer than the tail is no mark
// and is kept in pieces.
class ErrorLines {
 public:
  template <class Keep>
  void Feed(std::string_view in, const std::function<bool(std::string_view)>& isMark, Keep keep) {
    pending_.append(in);
    size_t from = 0;
    for (size_t nl; (nl = pending_.find('\n', from)) != std::string::npos; from = nl + 1)
      Line(std::string_view(pending_).substr(from, nl + 1 - from), isMark, keep);
    pending_.erase(0, from);
    if (pending_.size() > kTailBytes) {
      Kept(pending_, keep);
      pending_.clear();
    }
  }
  template <class Keep>
  void Finish(const std::function<bool(std::string_view)>& isMark, Keep keep) {
    if (!pending_.empty()) Line(pending_, isMark, keep);
    pending_.clear();
  }
  std::string& Tail() { return tail_; }
  // The last error line and what followed it, at most kTailLines lines.
  std::string ErrorLine() const { return LastLines(errorLine_); }

 private:
  template <class Keep>
  void Line(std::string_view line, const std::function<bool(std::string_view)>& isMark, Keep keep) {
    std::string_view body = line;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    if (isMark && isMark(body)) {
      tail_.clear();
      errorLine_.clear();
      following_ = 0;
      return;
    }
    if (ReportsError(body)) {
      errorLine_.clear();
      following_ = 0;
    }
    Kept(line, keep);
  }
  template <class Keep>
  void Kept(std::string_view text, Keep keep) {
    AppendTail(tail_, text.data(), text.size());
    if (following_ < kTailLines && (!errorLine_.empty() || ReportsError(text))) {
      errorLine_.append(text.substr(0, kTailBytes));
      ++following_;
    }
    keep(text);
  }

  std::string pending_, tail_, errorLine_;
  int following_ = 0;
};

}  // namespace

namespace {

constexpr std::string_view kSchemaLine = "CREATE SCHEMA public;";
constexpr std::string_view kSchemaLineReplacement = "CREATE SCHEMA IF NOT EXISTS public;";
// The longest line that may be kSchemaLine: with "\r\n" at its end.
constexpr size_t kSchemaLineMax = kSchemaLine.size() + 2;

// A whole line, its end included: kSchemaLine ended by "\n" or "\r\n".
bool IsSchemaLine(std::string_view line) {
  line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line == kSchemaLine;
}

// The start of a line (no end yet) that may still become kSchemaLine.
bool MayBeSchemaLine(std::string_view start) {
  if (start.size() <= kSchemaLine.size()) return kSchemaLine.starts_with(start);
  return start.size() == kSchemaLine.size() + 1 && start.starts_with(kSchemaLine) && start.back() == '\r';
}

void AppendSchemaLine(std::string_view line, std::string& out) {
  out += kSchemaLineReplacement;
  out += line.substr(kSchemaLine.size());
}

}  // namespace

void SchemaLineRewriter::Feed(std::string_view in, std::string& out) {
  if (passing_) {
    const size_t nl = in.find('\n');
    if (nl == std::string_view::npos) {
      out += in;
      return;
    }
    out += in.substr(0, nl + 1);
    in.remove_prefix(nl + 1);
    passing_ = false;
  } else if (!held_.empty()) {
    // The line begun in the last buffer, completed as far as it can still be the schema line.
    const size_t nl = in.find('\n');
    const size_t upTo = nl == std::string_view::npos ? in.size() : nl + 1;
    if (held_.size() + upTo > kSchemaLineMax) {
      out += held_;
      held_.clear();
      passing_ = true;
      return Feed(in, out);
    }
    held_ += in.substr(0, upTo);
    in.remove_prefix(upTo);
    if (nl == std::string_view::npos) {
      if (!MayBeSchemaLine(held_)) {
        out += held_;
        held_.clear();
        passing_ = true;
      }
      return;
    }
    if (IsSchemaLine(held_))
      AppendSchemaLine(held_, out);
    else
      out += held_;
    held_.clear();
  }
  // Whole lines: the runs between schema lines are copied at once.
  size_t copied = 0, at = 0;
  while (at < in.size()) {
    const size_t nl = in.find('\n', at);
    if (nl == std::string_view::npos) {
      const std::string_view rest = in.substr(at);
      out += in.substr(copied, at - copied);
      if (MayBeSchemaLine(rest)) {
        held_.assign(rest);
      } else {
        out += rest;
        passing_ = true;
      }
      return;
    }
    const std::string_view line = in.substr(at, nl + 1 - at);
    if (line.size() <= kSchemaLineMax && IsSchemaLine(line)) {
      out += in.substr(copied, at - copied);
      AppendSchemaLine(line, out);
      copied = nl + 1;
    }
    at = nl + 1;
  }
  out += in.substr(copied);
}

void SchemaLineRewriter::Finish(std::string& out) {
  // A last line without its end is rewritten only when it is exactly the schema line.
  out += held_ == kSchemaLine ? kSchemaLineReplacement : std::string_view(held_);
  held_.clear();
  passing_ = false;
}

std::string VersionedTool(const std::string& root, const std::string& name) {
  std::error_code ec;
  std::optional<std::pair<int, int>> best;
  std::string found;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto version = VersionOf(it->path().filename().string());
    const std::string tool = it->path().string() + "/bin/" + name;
    if (version && (!best || *version > *best) && Executable(tool)) {
      best = version;
      found = tool;
    }
  }
  return found;
}

std::string FindTool(const std::string& name, const std::string& programFolder, const std::string& settingKey,
                     const std::string& versionsRoot) {
  std::string beside = programFolder;
  if (!beside.empty() && beside.back() != '/') beside += '/';
  if (Executable(beside + name)) return beside + name;
  if (const std::string configured = ReadSetting("Tools", settingKey); Executable(configured)) return configured;
  if (std::string versioned = VersionedTool(versionsRoot, name); !versioned.empty()) return versioned;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      const size_t colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      if (!dir.empty() && dir.front() == '/' && Executable(dir + "/" + name)) return dir + "/" + name;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return {};
}

// A missing temporary folder throws (filesystem_error): the run fails with its text.
RunFolder::RunFolder() : entry_(fs::temp_directory_path(), kRunFolderPrefix, EntryKind::kFolder) {}

int RemoveAbandonedRunFolders() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return 0;
  return RemoveAbandonedEntries(temp, kRunFolderPrefix, EntryKind::kFolder);
}

ToolPassword::ToolPassword(const ToolLogin& login) {
  std::string line = EscapePassField(login.host) + ":" + std::to_string(login.port) +
                     ":*:" + EscapePassField(login.user) + ":" + EscapePassField(login.password) + "\n";
  // libpq reads a pass file only when it is a regular file no one else may read: a memfd is
  // one, once made 0600. Above the standard streams, which the tool's start replaces.
  int fd = ::memfd_create("vkadmin-pass", MFD_CLOEXEC);
  if (fd >= 0 && fd <= STDERR_FILENO) {
    const int above = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    fd = above;
  }
  if (fd >= 0 && ::fchmod(fd, 0600) == 0 && WriteAll(fd, line.data(), line.size())) {
    fd_ = fd;
  } else if (fd >= 0) {
    ::close(fd);
  }
  lode::Wipe(line);
}

ToolPassword::~ToolPassword() {
  if (fd_ >= 0) ::close(fd_);
}

std::string MetaArgument(const std::string& path) {
  std::string out = "'";
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
    if (c == '\'') out += '\'';
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string NewMarkToken() {
  std::random_device random;
  std::string token = "vkadmin-";
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    token += part;
  }
  return token;
}

std::string DbnameArgument(const std::string& dbname) {
  std::string out = "dbname='";
  for (char c : dbname) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

namespace {

// The tool's process: started from the calling thread, which waits for it, and killed
// (SIGKILL) when that thread or the program ends, however it ends. Only system calls run in
// the child between fork and exec: everything it needs is made before. -1 with errno's error
// in `error` when it did not start.
pid_t StartTool(const std::string& tool, std::vector<char*>& argv, std::vector<char*>& envp, int in, int out, int err,
                int keep, int& error) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The death signal is asked for before exec and holds across it; a parent gone before
    // the ask shows in getppid.
    int failed = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &byDefault, nullptr);
    // Above the standard streams first, so that no dup2 below takes a source of another.
    const int sources[3] = {::fcntl(in, F_DUPFD_CLOEXEC, 3), ::fcntl(out, F_DUPFD_CLOEXEC, 3),
                            ::fcntl(err, F_DUPFD_CLOEXEC, 3)};
    for (int target = 0; target < 3 && !failed; ++target)
      if (sources[target] < 0 || ::dup2(sources[target], target) < 0) failed = errno;
    if (!failed && keep >= 0 && ::fcntl(keep, F_SETFD, 0) != 0) failed = errno;
    if (!failed) {
      ::execve(tool.c_str(), argv.data(), envp.data());
      failed = errno;
    }
    [[maybe_unused]] const ssize_t n = ::write(report[1], &failed, sizeof failed);
    ::_exit(127);
  }
  if (pid < 0) {
    error = errno;  // before the closes, which may set it anew
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }
  ::close(report[1]);
  // The report's end closes at the exec; an error number before it tells why there was none.
  int failed = 0;
  ssize_t n;
  while ((n = ::read(report[0], &failed, sizeof failed)) < 0 && errno == EINTR) {}
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failed)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    error = failed;
    return -1;
  }
  return pid;
}

}  // namespace

ToolOutcome RunTool(const ToolCall& call, const ToolPassword* password, const std::string& logPath) {
  ToolOutcome outcome;
  if (!Executable(call.tool)) {
    outcome.errorTail = "not found: " + call.tool;
    return outcome;
  }
  Fd log, errRead, errWrite, inRead, inWrite, script;
  if (!logPath.empty()) {
    log.fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log.fd < 0) {
      outcome.errorTail = "cannot write " + logPath + ": " + std::strerror(errno);
      return outcome;
    }
  }
  if (!call.stdinScript.empty()) {
    script.fd = ::open(call.stdinScript.c_str(), O_RDONLY | O_CLOEXEC);
    if (script.fd < 0) {
      outcome.errorTail = "cannot read " + call.stdinScript + ": " + std::strerror(errno);
      return outcome;
    }
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return outcome.errorTail = std::strerror(errno), outcome;
  errRead.fd = fds[0];
  errWrite.fd = fds[1];
  if (script.fd >= 0) {
    // A socket, not a pipe: a full pipe wakes its writer for every page the reader takes
    // (psql reads 4 KiB at a time), a socket only once a quarter of its buffer is left, so the
    // feeder wakes a few hundred times per 100 MB instead of some 25,000, each wake-up paid
    // partly in psql's reads.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      return outcome.errorTail = std::strerror(errno), outcome;
    inRead.fd = fds[0];
    inWrite.fd = fds[1];
    setsockopt(inWrite.fd, SOL_SOCKET, SO_SNDBUF, &kScriptSendBuffer, sizeof kScriptSendBuffer);
  }
  Fd null;
  null.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null.fd < 0) return outcome.errorTail = std::strerror(errno), outcome;

  const int passFd = password && password->ok() ? password->fd() : -1;
  std::vector<std::string> argv{call.tool};
  argv.insert(argv.end(), call.args.begin(), call.args.end());
  std::vector<std::string> env = ToolEnvironment(passFd >= 0 ? "/proc/self/fd/" + std::to_string(passFd) : "");
  std::vector<char*> argvp = Pointers(argv), envp = Pointers(env);

  SigpipeBlock sigpipe;
  int startError = 0;
  const pid_t pid = StartTool(call.tool, argvp, envp, inRead.fd >= 0 ? inRead.fd : null.fd,
                              log.fd >= 0 ? log.fd : null.fd, errWrite.fd, passFd, startError);
  errWrite.Close();
  inRead.Close();
  if (pid < 0) {
    outcome.errorTail = "cannot start " + call.tool + ": " + std::strerror(startError);
    return outcome;
  }
  if (call.stop) call.stop->AddProcess(pid);

  // The script goes to standard input from a thread of its own, in blocking writes of whole
  // buffers: a poll loop beside standard error woke for every page the tool read. The epilogue
  // goes only after the whole script went (a dump taken as whole); a script cut short (a read
  // error, a dump that is not whole or is refused) kills the tool, and nothing of the buffer
  // where the dump was refused reaches it. The tool is reaped only after the feeder is joined,
  // so the pid is still the tool's.
  std::thread feeder;
  std::string inputFault;
  bool inputEnded = false;
  if (script.fd >= 0)
    feeder = std::thread([&script, &inWrite, &inputFault, &inputEnded, &call, pid] {
      SigpipeBlock sigpipe;
      SchemaLineRewriter rewriter;
      PlainDumpReader dump;
      const bool whole = call.stdinWholeDump;
      std::string chunk(kBufferSize, '\0'), out;
      // A dump's data rows go as they are; only its statements may hold the schema line.
      const PlainDumpReader::Pass pass = [&rewriter, &out](std::string_view piece, bool data) {
        if (data) {
          out.append(piece);
        } else {
          rewriter.Feed(piece, out);
        }
      };
      // A failed write: the tool stopped reading (it failed or ended), and its status tells.
      bool writing = WriteAll(inWrite.fd, call.scriptPrologue.data(), call.scriptPrologue.size());
      while (writing) {
        const ssize_t n = ::read(script.fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          inputFault = std::string("неполный: его не удалось дочитать: ") + std::strerror(errno);
          break;
        }
        out.clear();
        if (n > 0) {
          const std::string_view in(chunk.data(), static_cast<size_t>(n));
          if (!whole) {
            rewriter.Feed(in, out);
          } else if (!dump.Feed(in, pass)) {
            inputFault = dump.Fault();
            break;
          }
        } else {
          if (whole && !dump.Finish(pass)) {
            inputFault = dump.Fault();
            break;
          }
          rewriter.Finish(out);
          out += call.scriptEpilogue;
        }
        writing = WriteAll(inWrite.fd, out.data(), out.size());
        if (writing && n == 0) {
          inputEnded = true;
          break;
        }
      }
      if (!inputFault.empty()) ::kill(pid, SIGKILL);
      inWrite.Close();
    });

  ErrorLines errorLines;
  auto keep = [&](std::string_view text) {
    if (log.fd >= 0) WriteAll(log.fd, text.data(), text.size());
  };
  try {
    while (errRead.fd >= 0) {
      char buffer[4096];
      const ssize_t n = ::read(errRead.fd, buffer, sizeof buffer);
      if (n > 0) {
        errorLines.Feed(std::string_view(buffer, static_cast<size_t>(n)), call.onErrorLine, keep);
      } else if (n == 0 || errno != EINTR) {
        errorLines.Finish(call.onErrorLine, keep);
        errRead.Close();
      }
    }
  } catch (...) {
    // The tool is ended and the feeder joined (its writes fail once the tool is gone) before
    // the failure goes on: a thread still joinable at its end would end the program.
    errRead.Close();
    ::kill(pid, SIGTERM);
    if (feeder.joinable()) feeder.join();
    if (call.stop) call.stop->RemoveProcess(pid);
    int ended = 0;
    while (waitpid(pid, &ended, 0) < 0 && errno == EINTR) {}
    throw;
  }
  if (feeder.joinable()) feeder.join();
  const bool killed = call.stop && call.stop->RemoveProcess(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  outcome.endSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // A tool that ends without an error before its whole input went has not done the script.
  outcome.ok = outcome.status == 0 && (script.fd < 0 || inputEnded);
  outcome.errorTail = LastLines(errorLines.Tail());
  outcome.errorLine = errorLines.ErrorLine();
  outcome.inputFault = std::move(inputFault);
  if (!outcome.inputFault.empty()) outcome.ok = false;
  // A tool that ended on its own just before the kill keeps its own outcome.
  outcome.stopped = killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  outcome.inputEnded = inputEnded;
  return outcome;
}

std::string DescribeFailure(const std::string& what, const ToolOutcome& outcome) {
  // What a tool ended by a signal said last is what it ran before (a clean-up's notices, "drop
  // cascades to ..."), which would read as the reason.
  if (outcome.endSignal != 0) {
    const char* name = sigabbrev_np(outcome.endSignal);
    return what + " завершён сигналом " + std::to_string(outcome.endSignal) +
           (name ? std::string(" (SIG") + name + ")" : "");
  }
  std::string text = what;
  if (outcome.status >= 0) text += " (exit status " + std::to_string(outcome.status) + ")";
  // The error line leads: a failing script's notices before it say nothing of the failure.
  const std::string& said = outcome.errorLine.empty() ? outcome.errorTail : outcome.errorLine;
  if (!said.empty()) text += ": " + said;
  return text;
}

}  // namespace vkadmin
