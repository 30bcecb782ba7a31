#include "vkadmin/pg_tools.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <string_view>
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

// Standard error cut into lines for ToolCall::onErrorLine; a line longer than the tail is
// no mark and is passed on in pieces.
class ErrorLines {
 public:
  template <class Other>
  void Feed(std::string_view in, const std::function<bool(std::string_view)>& isMark, Other other, std::string& tail) {
    pending_.append(in);
    size_t from = 0;
    for (size_t nl; (nl = pending_.find('\n', from)) != std::string::npos; from = nl + 1)
      Line(std::string_view(pending_).substr(from, nl + 1 - from), isMark, other, tail);
    pending_.erase(0, from);
    if (pending_.size() > kTailBytes) {
      other(pending_);
      pending_.clear();
    }
  }
  template <class Other>
  void Finish(const std::function<bool(std::string_view)>& isMark, Other other, std::string& tail) {
    if (!pending_.empty()) Line(pending_, isMark, other, tail);
    pending_.clear();
  }

 private:
  template <class Other>
  static void Line(std::string_view line, const std::function<bool(std::string_view)>& isMark, Other other,
                   std::string& tail) {
    std::string_view body = line;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    if (isMark(body)) {
      tail.clear();
    } else {
      other(line);
    }
  }

  std::string pending_;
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

RunFolder::RunFolder() {
  std::string base = fs::temp_directory_path().string() + "/vkadmin-run-XXXXXX";
  if (mkdtemp(base.data())) path_ = base;  // mkdtemp makes it 0700
}

RunFolder::~RunFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string WritePassFile(const RunFolder& folder, const ToolLogin& login) {
  if (!folder.ok()) return {};
  std::string line = EscapePassField(login.host) + ":" + std::to_string(login.port) +
                     ":*:" + EscapePassField(login.user) + ":" + EscapePassField(login.password) + "\n";
  const std::string path = folder.path() + "/pgpass";
  const bool ok = lode::WriteTransientFile(path, line.data(), line.size());
  lode::Wipe(line);
  return ok ? path : std::string();
}

std::string DbnameArgument(const std::string& dbname) {
  std::string out = "dbname='";
  for (char c : dbname) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

ToolOutcome RunTool(const ToolCall& call, const std::string& passFile, const std::string& logPath) {
  ToolOutcome outcome;
  if (!Executable(call.tool)) {
    outcome.errorTail = "not found: " + call.tool;
    return outcome;
  }
  Fd log, input, errRead, errWrite, inRead, inWrite, script;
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
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  Fd null;
  null.fd = devnull;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.fd >= 0 ? inRead.fd : null.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log.fd >= 0 ? log.fd : null.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv{call.tool};
  argv.insert(argv.end(), call.args.begin(), call.args.end());
  std::vector<std::string> env = ToolEnvironment(passFile);
  std::vector<char*> argvp = Pointers(argv), envp = Pointers(env);

  SigpipeBlock sigpipe;
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, call.tool.c_str(), &actions, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  errWrite.Close();
  inRead.Close();
  if (spawned != 0) {
    outcome.errorTail = "cannot start " + call.tool + ": " + std::strerror(spawned);
    return outcome;
  }
  if (call.stop) call.stop->AddProcess(pid);

  // The script goes to standard input from a thread of its own, in blocking writes of whole
  // buffers: a poll loop beside standard error woke for every page the tool read. Its input
  // ends only after the whole script went; a script cut short (a read error, a dump that is
  // not whole or is refused) kills the tool while its input is still open, so psql never
  // reaches the end of its input, where it would commit; nothing of the buffer where the dump
  // was refused reaches it. The tool is reaped only after the feeder is joined, so the pid is
  // still the tool's.
  std::thread feeder;
  std::string inputFault;
  bool inputEnded = false;
  if (script.fd >= 0)
    feeder = std::thread([&script, &inWrite, &inputFault, &inputEnded, pid, whole = call.stdinWholeDump] {
      SigpipeBlock sigpipe;
      SchemaLineRewriter rewriter;
      PlainDumpReader dump;
      std::string chunk(kBufferSize, '\0'), out;
      // A dump's data rows go as they are; only its statements may hold the schema line.
      const PlainDumpReader::Pass pass = [&rewriter, &out](std::string_view piece, bool data) {
        if (data) {
          out.append(piece);
        } else {
          rewriter.Feed(piece, out);
        }
      };
      while (true) {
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
        }
        // A failed write: the tool stopped reading (it failed), and its status tells why.
        if (!WriteAll(inWrite.fd, out.data(), out.size())) break;
        if (n == 0) {
          inputEnded = true;
          break;
        }
      }
      if (!inputFault.empty()) ::kill(pid, SIGKILL);
      inWrite.Close();
    });

  std::string tail;
  ErrorLines errorLines;
  auto keepError = [&](std::string_view text) {
    AppendTail(tail, text.data(), text.size());
    if (log.fd >= 0) WriteAll(log.fd, text.data(), text.size());
  };
  try {
    while (errRead.fd >= 0) {
      char buffer[4096];
      const ssize_t n = ::read(errRead.fd, buffer, sizeof buffer);
      if (n > 0) {
        const std::string_view text(buffer, static_cast<size_t>(n));
        if (call.onErrorLine) {
          errorLines.Feed(text, call.onErrorLine, keepError, tail);
        } else {
          keepError(text);
        }
      } else if (n == 0 || errno != EINTR) {
        if (call.onErrorLine) errorLines.Finish(call.onErrorLine, keepError, tail);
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
  outcome.ok = outcome.status == 0;
  outcome.errorTail = LastLines(tail);
  outcome.inputFault = std::move(inputFault);
  if (!outcome.inputFault.empty()) outcome.ok = false;
  // A tool that ended on its own just before the kill keeps its own outcome.
  outcome.stopped = killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  outcome.inputEnded = inputEnded;
  return outcome;
}

std::string DescribeFailure(const std::string& what, const ToolOutcome& outcome) {
  std::string text = what;
  if (outcome.status >= 0) text += " (exit status " + std::to_string(outcome.status) + ")";
  if (!outcome.errorTail.empty()) text += ": " + outcome.errorTail;
  return text;
}

}  // namespace vkadmin
