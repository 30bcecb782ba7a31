#include "calculations/refresh_guard.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "core/base/conventions.h"
#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/sql/connector_base.h"
#include "core/sql/statement_scope.h"
#include "lode/guid.h"
#include "lodebase/session.h"

namespace lode::engine {
namespace {

// "LODE" in ASCII: the key space of the engine's refresh locks.
constexpr int32_t kRefreshLockSpace = 0x4C4F4445;

std::string LockArguments(const RefreshLockKey& key) {
  return std::to_string(key.space) + ", " + std::to_string(key.column);
}

// Statements of the guard's own on a clone, so the column's builder keeps its state. They
// go as one query string in autocommit, like a read: one round trip, with no transaction
// of the connector's around them.
HRESULT Run(IQueryBuilder* connector, const std::string& sql) {
  StatementScope q = StatementScope::OnClone(connector);
  q->SetSelectFields(Utf16(sql));
  q->PrepareFields();
  return q->Open();
}

// The first column of the answer of a string like Run's, read as a Boolean.
HRESULT RunForFlag(IQueryBuilder* connector, const std::string& sql, bool& flag) {
  StatementScope q = StatementScope::OnClone(connector);
  q->SetSelectFields(Utf16(sql));
  q->PrepareFields();
  const HRESULT r = q->Open();
  flag = r == S_OK && !q->Eof() && q->Fields().Fields(0).AsBoolean();
  return r;
}

// The first failure the database gave for a reason of its own, with its text.
struct Interruption {
  std::string text, message;
};

Interruption FirstInterruption(const std::vector<lode::db::Failure>& failures, int32_t timeoutSeconds,
                               bool waitingForLock, int64_t ranMilliseconds) {
  for (const lode::db::Failure& f : failures)
    if (std::string text = InterruptionText(f.sqlState, timeoutSeconds, waitingForLock, ranMilliseconds); !text.empty())
      return {std::move(text), f.message};
  return {};
}

// Holds the column's lock and the timeout for its lifetime.
class RefreshSession {
 public:
  RefreshSession(IQueryBuilder* connector, const GUID& column, int32_t timeoutSeconds)
      : connector_(connector), key_(RefreshLockKeyOf(column)), timeoutSeconds_(timeoutSeconds) {}
  RefreshSession(const RefreshSession&) = delete;
  RefreshSession& operator=(const RefreshSession&) = delete;

  ~RefreshSession() {
    try {
      // A lost connection has taken the lock and the setting with it; the next statement
      // reconnects to a session that holds neither.
      // One string; the unlock answers last, so that its failure is the string's. A failed
      // string undid the reset too: it is tried again on its own.
      const std::string reset = timeoutSet_ ? "SET statement_timeout TO DEFAULT" : "";
      const std::string unlock = "SELECT pg_advisory_unlock(" + LockArguments(key_) + ")";
      if (locked_ && Run(connector_, reset.empty() ? unlock : reset + "; " + unlock) != S_OK) {
        LogError("RefreshColFormula: the refresh lock of the column could not be released");
        if (!reset.empty()) Run(connector_, reset);
      } else if (!locked_ && !reset.empty()) {
        Run(connector_, reset);
      }
    } catch (...) {
      // Nothing may escape a destructor.
    }
  }

  // Takes the lock if no other session holds it, then sets the timeout; Busy() once another
  // session held it (nothing else was sent).
  bool TryBegin() {
    started_ = Clock::now();
    bool free = false;
    if (RunForFlag(connector_, "SELECT pg_try_advisory_lock(" + LockArguments(key_) + ")", free) != S_OK) return false;
    if (!free) {
      busy_ = true;
      return false;
    }
    locked_ = true;
    if (timeoutSeconds_ > 0) {
      timeoutSet_ = true;
      if (Run(connector_, "SET statement_timeout = " + std::to_string(timeoutSeconds_ * 1000LL)) != S_OK) return false;
    }
    started_ = Clock::now();
    return true;
  }
  bool Busy() const { return busy_; }

  // Sets the timeout, then waits for the lock, in one query string: the server arms the
  // timeout per statement of a string, so the new one bounds the wait.
  bool Begin() {
    std::string sql = "SELECT pg_advisory_lock(" + LockArguments(key_) + ")";
    if (timeoutSeconds_ > 0) {
      sql = "SET statement_timeout = " + std::to_string(timeoutSeconds_ * 1000LL) + "; " + sql;
      timeoutSet_ = true;  // a failed string rolls the setting back; resetting it again is harmless
    }
    waitingForLock_ = true;
    started_ = Clock::now();
    if (Run(connector_, sql) != S_OK) return false;
    waitingForLock_ = false;
    locked_ = true;
    started_ = Clock::now();
    return true;
  }
  bool WaitingForLock() const { return waitingForLock_; }
  // How long the wait for the lock ran, or once locked the refresh itself: the statement
  // a timeout cancelled ran at least its timeout within that time.
  int64_t RanMilliseconds() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
  }

 private:
  IQueryBuilder* connector_;
  RefreshLockKey key_;
  int32_t timeoutSeconds_;
  bool timeoutSet_ = false, waitingForLock_ = false, locked_ = false, busy_ = false;
  using Clock = std::chrono::steady_clock;
  Clock::time_point started_ = Clock::now();
};

// Ends the connection's failure watch on every way out.
class FailureWatch {
 public:
  explicit FailureWatch(TConnectorBASE& connector) : connector_(connector) { connector_.WatchFailures(); }
  ~FailureWatch() { connector_.EndWatch(); }
  FailureWatch(const FailureWatch&) = delete;
  FailureWatch& operator=(const FailureWatch&) = delete;
  std::vector<lode::db::Failure> Failures() { return connector_.WatchedFailures(); }

 private:
  TConnectorBASE& connector_;
};

}  // namespace

bool RefreshWaitsForTheColumn() {
  const char* value = std::getenv(kRefreshWaitVariable);
  return !value || std::string_view(value) != "0";
}

int32_t RefreshTimeoutSeconds() {
  const char* value = std::getenv(kRefreshTimeoutVariable);
  if (!value || !*value) return kDefaultRefreshTimeoutSeconds;
  const std::string_view text(value);
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size() && text.front() != '-')
    return kMaxRefreshTimeoutSeconds;
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 0) {
    LogError(Format("RefreshColFormula: %s is not a whole number of seconds; the default %d s holds",
                    {kRefreshTimeoutVariable, kDefaultRefreshTimeoutSeconds}));
    return kDefaultRefreshTimeoutSeconds;
  }
  return static_cast<int32_t>(std::min<int64_t>(seconds, kMaxRefreshTimeoutSeconds));
}

RefreshLockKey RefreshLockKeyOf(const GUID& column) {
  // FNV-1a over the ID's text: the same key in every process, whatever its byte order.
  uint32_t hash = 2166136261u;
  for (const char c : lode::GuidToString(column)) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return {kRefreshLockSpace, static_cast<int32_t>(hash)};
}

std::string InterruptionText(std::string_view sqlState, int32_t timeoutSeconds, bool waitingForLock,
                             int64_t ranMilliseconds) {
  if (sqlState.size() != 5) return "";
  const std::string_view cls = sqlState.substr(0, 2);
  if (sqlState == "57014") {
    // A statement the timeout cancelled ran at least the timeout: what ended sooner was
    // cancelled by someone. Longer refreshes of several statements count as timed out.
    if (timeoutSeconds <= 0 || ranMilliseconds < timeoutSeconds * 1000LL)
      return "the refresh was cancelled in the database";
    return waitingForLock
               ? Format(
                     "the refresh waited longer than its statement timeout of %d s for another refresh "
                     "of the column and was cancelled",
                     {timeoutSeconds})
               : Format("the refresh ran past its statement timeout of %d s and was cancelled and rolled back",
                        {timeoutSeconds});
  }
  if (sqlState == "40P01") return "the database broke a deadlock with another transaction by cancelling the refresh";
  if (sqlState == "40001") return "the refresh conflicted with a concurrent transaction and was cancelled";
  if (sqlState == "55P03") return "the refresh could not obtain a lock in time";
  if (cls == "08" || sqlState == "57P01" || sqlState == "57P02" || sqlState == "57P03")
    return "the connection to the database was lost during the refresh";
  if (cls == "53") return "the database ran out of resources during the refresh";
  if (cls == "58" || cls == "XX") return "the database failed during the refresh";
  return "";
}

HRESULT GuardedRefresh(TGeoColumnEditor* column, std::string_view who, const std::function<HRESULT()>& body) {
  return GuardHr(column, who, [&] {
    IQueryBuilder* connector = column->Connector();
    if (!connector || connector->GetDBType() != kDBTypePostgreSQL) return body();
    const int32_t timeout = RefreshTimeoutSeconds();
    FailureWatch watch(TConnectorBASE::Of(connector));
    RefreshSession session(connector, column->GetColumnData().ID, timeout);
    const bool ready = RefreshWaitsForTheColumn() ? session.Begin() : session.TryBegin();
    if (session.Busy()) {
      const std::string text =
          Format("%s: another refresh of the column runs; this one did not wait for it. %s", {who, "E_BUSY"});
      LogInfo(text);
      column->SetLastError(text);
      return E_BUSY;
    }
    HRESULT r = ready ? body() : E_SEQUENCE_OPERATIONS;
    const Interruption cause =
        FirstInterruption(watch.Failures(), timeout, session.WaitingForLock(), session.RanMilliseconds());
    if (cause.text.empty()) {
      if (ready) return r;
      // The lock or the timeout was refused for a reason of the statement's own.
      const std::string text = Format("%s: the refresh could not begin. %s", {who, ResultCodeName(r)});
      LogError(text);
      column->SetLastError(text);
      return r;
    }
    if (r == S_OK || r == S_EMPTY_LIST) r = E_SEQUENCE_OPERATIONS;
    const std::string text = Format("%s: %s. %s", {who, cause.text, ResultCodeName(r)});
    LogError(Format("%s (%s)", {text, cause.message}));
    column->SetLastError(text);
    return r;
  });
}

}  // namespace lode::engine
