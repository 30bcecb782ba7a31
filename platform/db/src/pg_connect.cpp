#include "pg_connect.h"

#include <libintl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "lode/db/detail.h"
#include "lode/server_address.h"

namespace lode::db::detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kCannotConnect[] = "08001";
// PostgreSQL's "cannot connect now": of a server that took the connection and did not finish the
// login within the bound.
constexpr char kCannotConnectNow[] = "57P03";
constexpr char kInsufficientResources[] = "53000";
constexpr char kOutOfMemory[] = "53200";
// Of the text a server sends before the login (not authenticated: libpq does not read it).
constexpr size_t kServerTextBytes = 200;
// The next address is started this long after the one before while that one has not answered
// (RFC 8305's connection attempt delay), sooner when many addresses would otherwise leave the
// last ones less than half the bound.
constexpr milliseconds kAttemptDelay{250};
constexpr milliseconds kShortestAttemptDelay{10};
// Given addresses none of which has taken a connection within this long (nobody listens,
// packets go nowhere): the host may have moved, and is looked up again.
constexpr milliseconds kLookUpAgainAfter{2000};
// While an attempt that has its connection runs, the next address waits until it has had this
// long to log in (at most a fifth of the bound, which the addresses after it need): RFC 8305
// staggers handshakes only, and a server slow to authenticate (under load, asking a directory)
// would otherwise get the same login twice at once, a wrong password counting twice towards a
// lockout. One that takes longer is taken for a server that stopped answering.
constexpr milliseconds kLoginWait = kLookUpAgainAfter;
// Host name lookups under way in the process at once; a connect past this waits for one to end.
constexpr size_t kLookupsAtOnce = 32;

std::string Trimmed(const char* message) {
  std::string_view m = message ? message : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.remove_suffix(1);
  return std::string(m);
}

// An attempt's failure as libpq tells it in its verbose form, which alone carries the server's
// SQLSTATE ("FATAL:  53300: too many connections for role ..."), brought back to the usual
// form: the state comes out of the text, and the server's source location line goes
// ("LOCATION:  InitializeSessionUserId, miscinit.c:842", its label in the client's language).
struct ServerFailure {
  std::string text;
  std::string sqlState;  // the server's, "" when no server gave one
};

bool IsStateChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Where the "XXXXX: " after a severity's "  " starts in line, or npos.
size_t StateAt(std::string_view line) {
  for (size_t at = line.find(":  "); at != std::string_view::npos; at = line.find(":  ", at + 1)) {
    const std::string_view rest = line.substr(at + 3);
    if (rest.size() >= 7 && std::all_of(rest.begin(), rest.begin() + 5, IsStateChar) && rest.substr(5, 2) == ": ")
      return at + 3;
  }
  return std::string_view::npos;
}

// "<label>  <function>, <file>.c:<line>", the label ending in a colon and the colon before the
// line maybe set off by spaces, as translations have them ("EMPLACEMENT : f, miscinit.c : 842").
bool IsLocationLine(std::string_view line) {
  auto take = [&](auto keep) {
    size_t n = 0;
    while (n < line.size() && keep(line[line.size() - 1 - n])) ++n;
    line.remove_suffix(n);
    return n;
  };
  const auto space = [](char c) { return c == ' '; };
  if (take([](char c) { return c >= '0' && c <= '9'; }) == 0) return false;
  take(space);
  if (line.empty() || line.back() != ':') return false;
  line.remove_suffix(1);
  take(space);
  if (!line.ends_with(".c")) return false;
  if (take([](char c) { return IsNameChar(c) || c == '.' || c == '-'; }) <= 2 || !line.ends_with(", ")) return false;
  line.remove_suffix(2);
  if (take(IsNameChar) == 0 || take(space) == 0) return false;
  return line.ends_with(":");
}

ServerFailure UsualForm(std::string_view verbose) {
  ServerFailure f;
  bool first = true;
  for (size_t from = 0; from <= verbose.size();) {
    size_t end = verbose.find('\n', from);
    if (end == std::string_view::npos) end = verbose.size();
    std::string line(verbose.substr(from, end - from));
    from = end + 1;
    if (!first && IsLocationLine(line)) continue;
    // The server's first: a name quoted in the message after it (a login's user) may hold
    // text that looks like one, on a line of its own too.
    if (const size_t at = f.sqlState.empty() ? StateAt(line) : std::string::npos; at != std::string::npos) {
      f.sqlState = line.substr(at, 5);
      line.erase(at, 7);
    }
    f.text += (first ? "" : "\n") + line;
    first = false;
  }
  return f;
}

void IgnoreNotice(void*, const char*) {}

// libpq's own "out of memory", in its words or in their translation for this process: libpq
// translates its messages through its text domain, "libpq5-<major version>".
bool IsLibpqOutOfMemory(std::string_view text) {
  if (text == "out of memory") return true;
  static const std::string domain = "libpq5-" + FormatInt(PQlibVersion() / 10000);
  for (const char* id : {"out of memory\n", "out of memory"}) {
    std::string_view translated = ::dgettext(domain.c_str(), id);
    while (translated.ends_with('\n')) translated.remove_suffix(1);
    if (text == translated) return true;
  }
  return false;
}

// The state of a failure libpq tells of a call of this process that lacked resources: libpq
// writes the call's error as strerror words it in this process ("could not create socket: Too
// many open files"; a connect that found no local port: "... failed: Cannot assign requested
// address"), or its own "out of memory". "" when no line of failure says so.
std::string OwnResourcesStateOf(std::string_view failure) {
  static constexpr int kErrors[] = {EMFILE, ENFILE, ENOBUFS, ENOMEM, EADDRNOTAVAIL};
  for (size_t from = 0; from < failure.size();) {
    size_t end = failure.find('\n', from);
    if (end == std::string_view::npos) end = failure.size();
    const std::string_view line = failure.substr(from, end - from);
    from = end + 1;
    for (const int error : kErrors)
      if (line.ends_with(std::string(": ") + std::strerror(error))) return OwnResourcesState(error);
    const size_t colon = line.rfind(": ");
    if (IsLibpqOutOfMemory(colon == std::string_view::npos ? line : line.substr(colon + 2))) return kOutOfMemory;
  }
  return "";
}

// The text of an error in the old protocol's form, after its 'E': up to its NUL, in printable
// characters and cut short (a server not yet authenticated wrote it).
std::string OldProtocolText(std::string_view rest) {
  rest = rest.substr(0, rest.find('\0'));
  if (rest.size() > kServerTextBytes) {
    size_t end = kServerTextBytes;  // never inside a UTF-8 character
    while (end > 0 && (static_cast<unsigned char>(rest[end]) & 0xC0) == 0x80) --end;
    rest = rest.substr(0, end);
  }
  std::string text;
  for (const char c : rest) text += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A lookup of a host name on a thread of its own: getaddrinfo cannot be interrupted, and a
// resolver that does not answer would hold the connect past its bound. The thread holds the
// lookup alone and ends when the resolver answers; ready is readable from then on.
struct Lookup {
  explicit Lookup(std::string name) : host(std::move(name)), ready(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Lookup() {
    if (ready >= 0) ::close(ready);
  }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  bool Answered() {
    std::lock_guard lock(mutex);
    return answered;
  }

  const std::string host;
  const int ready;
  std::mutex mutex;
  bool answered = false;
  std::vector<std::string> addresses;
  std::string error;  // why there are none
};

// The lookups under way: one for a host however many connects ask for it, at most
// kLookupsAtOnce in all. Never destroyed: a lookup's thread may end as the process does.
class Lookups {
 public:
  static Lookups& Instance() {
    static Lookups* lookups = new Lookups;
    return *lookups;
  }

  // The lookup of host under way, or a new one; none when too many are under way, and then
  // freed (an eventfd, unless negative) is written once one of them has ended, until
  // StopWaiting(freed). Throws Error when no lookup can be started at all.
  std::shared_ptr<Lookup> Start(const std::string& host, int freed = -1) {
    std::lock_guard lock(mutex_);
    if (const auto running = running_.find(host); running != running_.end()) return running->second;
    if (running_.size() >= kLookupsAtOnce) {
      if (freed >= 0 && std::find(waiting_.begin(), waiting_.end(), freed) == waiting_.end()) waiting_.push_back(freed);
      return nullptr;
    }
    auto lookup = std::make_shared<Lookup>(host);
    if (lookup->ready < 0) {
      const int error = errno;
      throw ConnectStepFailed(std::string("cannot look host name up: ") + std::strerror(error), error);
    }
    try {
      std::thread([lookup] {
        Run(*lookup);
        Instance().Ended(lookup);
      }).detach();
    } catch (const std::system_error& e) {
      throw ConnectStepFailed(std::string("cannot look host name up: ") + e.what(), e.code().value());
    }
    running_.emplace(host, lookup);
    return lookup;
  }

  // freed is about to be closed.
  void StopWaiting(int freed) {
    std::lock_guard lock(mutex_);
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), freed), waiting_.end());
  }

 private:
  static void Run(Lookup& lookup) {
    lode::HostLookup found = lode::LookUpHost(lookup.host);
    {
      std::lock_guard lock(lookup.mutex);
      lookup.addresses = std::move(found.addresses);
      lookup.error = std::move(found.error);
      lookup.answered = true;
    }
    ::eventfd_write(lookup.ready, 1);
  }

  void Ended(const std::shared_ptr<Lookup>& lookup) {
    std::lock_guard lock(mutex_);
    if (const auto running = running_.find(lookup->host); running != running_.end() && running->second == lookup)
      running_.erase(running);
    // Each tries again; those that find the place taken wait anew.
    for (const int freed : waiting_) ::eventfd_write(freed, 1);
    waiting_.clear();
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Lookup>> running_;
  std::vector<int> waiting_;  // the eventfds of connects waiting for a lookup to end
};

// How libpq names a server in its messages.
std::string ServerAt(const std::string& host, const std::string& address, int port) {
  std::string at = "connection to server at \"" + (host.empty() ? address : host) + "\"";
  if (!address.empty() && address != host) at += " (" + address + ")";
  return at + ", port " + detail::FormatInt(port);
}

// The attempts of one connect, each a PGconn of its own to one address.
class Race {
 public:
  Race(const PgConnectParams& params, int wake)
      : p_(params), wake_(wake), port_(detail::FormatInt(params.port)), start_(Clock::now()) {
    if (p_.connectTimeoutSeconds > 0) deadline_ = start_ + std::chrono::seconds(p_.connectTimeoutSeconds);
  }
  Race(const Race&) = delete;
  Race& operator=(const Race&) = delete;
  ~Race() {
    for (Attempt& a : attempts_)
      if (a.conn) PQfinish(a.conn);
    if (lookupFreed_ >= 0) {
      Lookups::Instance().StopWaiting(lookupFreed_);
      ::close(lookupFreed_);
    }
  }

  PgConnected Run(const std::vector<std::string>& given) {
    const auto numeric = lode::NumericHostAddresses(p_.host);
    if (p_.host.empty() || p_.host.front() == '/') {
      Add({""});  // the default socket, or a socket folder
    } else if (!given.empty()) {
      Add(given);
      lookUpAgain_ = !numeric;
    } else if (numeric) {
      if (numeric->empty()) throw Error("the unspecified address \"" + p_.host + "\" is no server's", kCannotConnect);
      Add(*numeric);
    } else {
      LookUp();
    }
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (lookup_ && lookup_->Answered()) TakeLookup(now);
      StartDue(now);
      if (lookUpAgain_ && !AnyConnected() && (AllFailed() || now - start_ >= kLookUpAgainAfter)) {
        lookUpAgain_ = false;
        lookedUpAgain_ = true;
        LookUp();
        if (lookup_ && lookup_->Answered()) continue;
      }
      if (!lookup_ && !waitingForLookup_ && AllFailed()) Fail(false);
      if (deadline_ && now >= *deadline_) Fail(true);
      if (const auto winner = Wait(now)) return Won(*winner);
    }
  }

 private:
  enum class State { kWaiting, kRunning, kFailed };
  struct Attempt {
    std::string address;  // "": libpq's own (a socket, or the host looked up by libpq)
    bool found = false;  // by a lookup again
    State state = State::kWaiting;
    PGconn* conn = nullptr;
    PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
    std::optional<Clock::time_point> connectedAt;  // when the connection was made: something listens there
    bool loggingIn = false;  // the server has taken the login in hand (see Failed)
    // The step of the handshake whose answer has been looked at (LookAtFirstAnswer).
    ConnStatusType lookedAt = CONNECTION_BAD;
    bool refusedBeforeLogin = false;  // the server answered the SSL request or the start-up packet with an error
    std::string refusalText;  // that error's own text, where libpq does not read it
    std::string failure;
    std::string sqlState;  // the server's, when it refused the attempt with one
    bool ownResources = false;  // this process lacked what the attempt needed
  };

  // Starts looking the host up; when too many lookups are under way, waits for one to end
  // (Wait tries again then), within the bound and interruptible, as the attempts are.
  void LookUp() {
    lookup_ = Lookups::Instance().Start(p_.host);
    if (!lookup_) {
      if (lookupFreed_ < 0 && (lookupFreed_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
        const int error = errno;
        throw ConnectStepFailed(std::string("cannot wait for a host name lookup: ") + std::strerror(error), error);
      }
      eventfd_t drained;
      ::eventfd_read(lookupFreed_, &drained);
      lookup_ = Lookups::Instance().Start(p_.host, lookupFreed_);
    }
    waitingForLookup_ = !lookup_;
  }

  void Add(const std::vector<std::string>& addresses, bool found = false) {
    for (const std::string& address : addresses) {
      if (std::any_of(attempts_.begin(), attempts_.end(), [&](const Attempt& a) { return a.address == address; }))
        continue;
      Attempt a;
      a.address = address;
      a.found = found;
      attempts_.push_back(std::move(a));
    }
  }

  // The lookup has answered: its addresses join (only its least server's, when the addresses
  // were given for that server: the connect stays with the server its caller counts it against).
  void TakeLookup(Clock::time_point now) {
    std::vector<std::string> addresses;
    {
      std::lock_guard lock(lookup_->mutex);
      addresses = lookup_->addresses;
      lookupError_ = lookup_->error;
    }
    lookup_.reset();
    if (lookedUpAgain_) {
      movedTo_ = lode::LeastServer(addresses).connect;
      const size_t before = attempts_.size();
      Add(movedTo_, true);
      if (attempts_.size() > before)
        nextStart_ = now;  // the host has moved: at once
      else if (!lookupError_.empty())
        lookedUpAgainNote_ = "looking host name \"" + p_.host + "\" up again failed: " + lookupError_;
      else
        lookedUpAgainNote_ = "host name \"" + p_.host + "\" looked up again gave no other address";
    } else {
      Add(addresses);
    }
  }

  // An attempt is running that has its connection, and may yet log in.
  bool AnyConnected() const {
    return std::any_of(attempts_.begin(), attempts_.end(),
                       [](const Attempt& a) { return a.state == State::kRunning && a.connectedAt; });
  }
  bool AllFailed() const {
    return std::all_of(attempts_.begin(), attempts_.end(), [](const Attempt& a) { return a.state == State::kFailed; });
  }
  bool AnyRunning() const {
    return std::any_of(attempts_.begin(), attempts_.end(), [](const Attempt& a) { return a.state == State::kRunning; });
  }
  Attempt* NextWaiting() {
    for (Attempt& a : attempts_)
      if (a.state == State::kWaiting) return &a;
    return nullptr;
  }

  milliseconds AttemptDelay() const {
    if (!deadline_) return kAttemptDelay;
    const auto share = std::chrono::duration_cast<milliseconds>(*deadline_ - start_) / 2 /
                       static_cast<int64_t>(std::max<size_t>(attempts_.size(), 1));
    return std::clamp(share, kShortestAttemptDelay, kAttemptDelay);
  }

  milliseconds LoginWait() const {
    if (!deadline_) return kLoginWait;
    return std::min(kLoginWait, std::chrono::duration_cast<milliseconds>(*deadline_ - start_) / 5);
  }

  // When the next address's turn comes: at once when none is running; while one that has its
  // connection runs, not before the one connected longest has had LoginWait() to log in.
  Clock::time_point NextStart(Clock::time_point now) const {
    if (!AnyRunning()) return now;
    std::optional<Clock::time_point> connected;
    for (const Attempt& a : attempts_)
      if (a.state == State::kRunning && a.connectedAt && (!connected || *a.connectedAt < *connected))
        connected = a.connectedAt;
    return connected ? std::max(nextStart_, *connected + LoginWait()) : nextStart_;
  }

  // Starts the next addresses whose turn has come.
  void StartDue(Clock::time_point now) {
    for (Attempt* next = NextWaiting(); next && now >= NextStart(now); next = NextWaiting()) {
      Start(*next);
      // From when this one was due, while the loop is late by less than a delay: the loop's own
      // cost (a poll over hundreds of sockets) would otherwise add to every delay.
      const Clock::time_point due = std::min(nextStart_, now);
      nextStart_ = (now - due < AttemptDelay() ? due : now) + AttemptDelay();
    }
  }

  void Start(Attempt& a) {
    // Empty values count as unset for libpq.
    const char* keys[] = {
        "host", "hostaddr", "port", "dbname", "user", "password", "application_name", "client_encoding", nullptr};
    const char* values[] = {p_.host.c_str(),
                            a.address.c_str(),
                            port_.c_str(),
                            p_.dbname.c_str(),
                            p_.user.c_str(),
                            p_.password.c_str(),
                            p_.applicationName.c_str(),
                            "UTF8",
                            nullptr};
    a.conn = PQconnectStartParams(keys, values, 0);
    if (!a.conn) throw ConnectStepFailed("out of memory connecting to PostgreSQL", ENOMEM);
    // Before any answer of the server is read: its refusal is told with its SQLSTATE (Failed),
    // and its warnings (a collation version changed, say) would go to stderr.
    PQsetErrorVerbosity(a.conn, PQERRORS_VERBOSE);
    PQsetNoticeProcessor(a.conn, IgnoreNotice, nullptr);
    a.state = State::kRunning;
    if (PQstatus(a.conn) == CONNECTION_BAD) Failed(a);
  }

  // What an attempt has come to after a poll.
  static void Note(Attempt& a, Clock::time_point now) {
    switch (PQstatus(a.conn)) {
      case CONNECTION_STARTED:
      case CONNECTION_NEEDED:  // connecting (again, at libpq's next address, or without SSL)
        a.connectedAt.reset();
        a.lookedAt = CONNECTION_BAD;
        break;
      case CONNECTION_AUTH_OK:
      case CONNECTION_SETENV:
      case CONNECTION_CHECK_WRITABLE:
      case CONNECTION_CONSUME:
      case CONNECTION_CHECK_TARGET:
      case CONNECTION_CHECK_STANDBY:
      case CONNECTION_OK: a.loggingIn = true; [[fallthrough]];
      default:
        if (!a.connectedAt) a.connectedAt = now;
    }
  }

  // Before libpq reads the server's first answer to the SSL (or GSS) request or to the start-up
  // packet. An error there is the server's refusal before it has read the login: a postmaster
  // that cannot start a process for the connection (no process, memory or descriptor free)
  // writes one at once, in the old protocol's form, without a SQLSTATE. libpq tells it without
  // its text (to the SSL request: the server is not authenticated yet), or without a state.
  static void LookAtFirstAnswer(Attempt& a) {
    const ConnStatusType step = PQstatus(a.conn);
    if (step == a.lookedAt ||
        (step != CONNECTION_SSL_STARTUP && step != CONNECTION_GSS_STARTUP && step != CONNECTION_AWAITING_RESPONSE))
      return;
    char head[1 + kServerTextBytes + 1];
    const ssize_t n = ::recv(PQsocket(a.conn), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return;  // nothing yet, or closed unanswered: libpq tells
    a.lookedAt = step;
    if (head[0] != 'E') return;
    a.refusedBeforeLogin = true;
    if (step != CONNECTION_AWAITING_RESPONSE)
      a.refusalText = OldProtocolText(std::string_view(head + 1, static_cast<size_t>(n - 1)));
  }

  void Failed(Attempt& a) {
    // libpq ends a connect to several hosts once authentication fails at one, but goes on when a
    // server answers that it cannot take connections now (57P03). So the race ends only when the
    // server had taken the login in hand: it asked for the password (another address would only
    // send it again, nearer a lockout) or accepted it (no such database: every address says so).
    // Anything sooner (closed unanswered, a server starting up or full, pg_hba refusing the address
    // connected from) fails that address alone. A refusal read at once with a trust login's
    // acceptance may pass for the address's own: the others are asked too, with no password.
    const bool refused = a.loggingIn || PQconnectionUsedPassword(a.conn) || PQconnectionNeedsPassword(a.conn);
    ServerFailure failure = UsualForm(Trimmed(PQerrorMessage(a.conn)));
    a.failure = std::move(failure.text);
    a.sqlState = std::move(failure.sqlState);
    if (a.failure.empty()) a.failure = ServerAt(p_.host, a.address, p_.port) + " failed";
    if (a.sqlState.empty() && a.refusedBeforeLogin) {
      a.sqlState = kInsufficientResources;  // the server could not take the connection now
      if (!a.refusalText.empty()) a.failure += " (refused before the login: " + a.refusalText + ")";
    } else if (a.sqlState.empty()) {
      a.sqlState = OwnResourcesStateOf(a.failure);
      a.ownResources = !a.sqlState.empty();
    }
    PQfinish(a.conn);
    a.conn = nullptr;
    a.state = State::kFailed;
    if (refused) Fail(false, &a);
    nextStart_ = Clock::now();  // the next at once
  }

  // Waits for the next thing to happen; answers the attempt that has connected, if one has.
  std::optional<size_t> Wait(Clock::time_point now) {
    std::optional<Clock::time_point> until = deadline_;
    auto sooner = [&](Clock::time_point t) {
      if (!until || t < *until) until = t;
    };
    if (NextWaiting() && AnyRunning()) sooner(NextStart(now));
    if (lookUpAgain_ && !AnyConnected()) sooner(start_ + kLookUpAgainAfter);

    std::vector<pollfd> fds{{wake_, POLLIN, 0}};
    if (lookup_) fds.push_back({lookup_->ready, POLLIN, 0});
    if (waitingForLookup_) fds.push_back({lookupFreed_, POLLIN, 0});
    std::vector<size_t> polled;  // the attempt of each socket after those
    for (size_t i = 0; i < attempts_.size(); ++i) {
      const Attempt& a = attempts_[i];
      if (a.state != State::kRunning) continue;
      fds.push_back({PQsocket(a.conn), static_cast<short>(a.polled == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0});
      polled.push_back(i);
    }
    const int timeout =
        until ? static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<milliseconds>(*until - now).count())) : -1;
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      const int error = errno;
      if (error == EINTR) return std::nullopt;
      throw ConnectStepFailed(std::string("waiting for the server failed: ") + std::strerror(error), error);
    }
    if (fds[0].revents != 0) throw Error("the connect was interrupted", kCannotConnect);
    const size_t first = fds.size() - polled.size();
    const Clock::time_point polledAt = Clock::now();
    for (size_t k = 0; k < polled.size(); ++k) {
      if (fds[first + k].revents == 0) continue;
      Attempt& a = attempts_[polled[k]];
      if (fds[first + k].revents & POLLIN) LookAtFirstAnswer(a);
      a.polled = PQconnectPoll(a.conn);  // a socket in error is for libpq to report
      if (a.polled == PGRES_POLLING_OK) return polled[k];
      if (a.polled == PGRES_POLLING_FAILED || PQstatus(a.conn) == CONNECTION_BAD) {
        Failed(a);
        continue;
      }
      Note(a, polledAt);
    }
    if (waitingForLookup_ && fds[first - 1].revents != 0) LookUp();  // a lookup has ended: try again
    return std::nullopt;
  }

  PgConnected Won(size_t winner) {
    PgConnected connected;
    Attempt& a = attempts_[winner];
    connected.conn = std::exchange(a.conn, nullptr);
    PQsetErrorVerbosity(connected.conn, PQERRORS_DEFAULT);  // the statements' errors in the usual form
    if (a.found) {
      connected.movedTo = movedTo_;
      // The program's own connects by the name go there too from now on, not first to the old.
      lode::TellHostMoved(p_.host, movedTo_);
    }
    return connected;  // the others end with the race
  }

  // Ends the connect with what each address did. Its SQLSTATE is the server's when one refused
  // the connect (refused: the attempt that ends it), or else when one could not take it now, or
  // else 57P03 when the bound ended the login at a server that had taken the connection.
  [[noreturn]] void Fail(bool timedOut, const Attempt* refused = nullptr) {
    std::string message;
    auto line = [&](const std::string& text) { message += (message.empty() ? "" : "\n") + text; };
    size_t untried = 0;
    for (const Attempt& a : attempts_) {
      if (a.state == State::kFailed) line(a.failure);
      if (a.state == State::kWaiting) ++untried;
      if (a.state == State::kRunning)
        line(ServerAt(p_.host, a.address, p_.port) +
             " failed: " + (a.connectedAt ? "the server did not answer" : "no connection was made"));
    }
    const std::string lookupOf = lookedUpAgain_ ? "looking host name \"" + p_.host + "\" up again"
                                                : "the lookup of host name \"" + p_.host + "\"";
    if (lookup_)
      line(lookupOf + " had not ended");
    else if (waitingForLookup_)
      line(lookupOf + " had not begun: " + detail::FormatInt(static_cast<int64_t>(kLookupsAtOnce)) +
           " lookups were under way in the process");
    else if (attempts_.empty())
      line("could not translate host name \"" + p_.host + "\" to address: " + lookupError_);
    if (!lookedUpAgainNote_.empty()) line(lookedUpAgainNote_);
    if (untried > 0) line(detail::FormatInt(static_cast<int64_t>(untried)) + " more addresses were not tried");
    if (timedOut) line("timeout expired after " + detail::FormatInt(p_.connectTimeoutSeconds) + " s");
    const Attempt* decided = refused && !refused->sqlState.empty() ? refused : nullptr;
    for (const Attempt& a : attempts_)
      if (!decided && a.state == State::kFailed && ServerCannotTakeConnectionNow(a.sqlState)) decided = &a;
    // Something listens there and took the login, but had not logged it in by the bound: a server
    // busy, short of CPU or processes, or waiting on a lock. Not the login's refusal.
    const bool notAnswered = !decided && timedOut && AnyConnected();
    Error error(message, decided ? decided->sqlState : notAnswered ? kCannotConnectNow : kCannotConnect);
    error.ownResources = decided && decided->ownResources;
    error.notAnswered = notAnswered;
    throw error;
  }

  const PgConnectParams& p_;
  const int wake_;
  const std::string port_;
  const Clock::time_point start_;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point nextStart_{};
  std::vector<Attempt> attempts_;
  std::shared_ptr<Lookup> lookup_;
  bool waitingForLookup_ = false;  // for one of the lookups under way to end, to start the host's
  int lookupFreed_ = -1;  // written when one has, while waiting
  std::string lookupError_;
  bool lookUpAgain_ = false;  // the given addresses may be looked up again
  bool lookedUpAgain_ = false;
  std::string lookedUpAgainNote_;  // what looking the host up again found, when it found no new address
  std::vector<std::string> movedTo_;
};

}  // namespace

PgConnected ConnectStaggered(const PgConnectParams& params, const std::vector<std::string>& addresses, int wake) {
  Race race(params, wake);
  return race.Run(addresses);
}

std::string OwnResourcesState(int error) {
  switch (error) {
    case ENOMEM: return kOutOfMemory;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case EADDRNOTAVAIL: return kInsufficientResources;
    default: return "";
  }
}

Error ConnectStepFailed(const std::string& message, int error) {
  const std::string state = error == EAGAIN ? kInsufficientResources : OwnResourcesState(error);
  Error failed(message, state.empty() ? kCannotConnect : state);
  failed.ownResources = !state.empty();
  return failed;
}

}  // namespace lode::db::detail
