// Queries and the backend-neutral part of connections: locking, lazy reconnect, the
// rule that only writes start a transaction implicitly, and runs.
#include <exception>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lode/db/db.h"
#include "lode/db/detail.h"
#include "lode/utf.h"

namespace lode::db {

// Every public entry point takes this lock first. The thread recorded in copyThread_ gets an Error
// at once instead of waiting on mutex_, so the thread running a COPY cannot send other statements
// through this connection until the COPY ends.
std::unique_lock<std::mutex> Connection::Lock() const {
  if (copyThread_.load() == std::this_thread::get_id())
    throw Error("a COPY is open on this connection; no other statement may run on it before the COPY ends");
  return std::unique_lock(mutex_);
}

// Callers already hold the lock. The Run methods and StartTransaction call this first, so a
// connection that was never opened, or was closed, is opened again on its next use.
void Connection::EnsureOpen() {
  if (!DoConnected()) DoOpen();
}

void Connection::Open() {
  auto lock = Lock();
  EnsureOpen();
}

void Connection::Close() {
  auto lock = Lock();
  // Inside a run the request is ignored without error, so the run's transaction survives until the
  // outermost EndRun commits or rolls it back.
  if (runDepth_ > 0) return;
  DoClose();
}

bool Connection::Connected() const {
  auto lock = Lock();
  return DoConnected();
}

void Connection::StartTransaction() {
  auto lock = Lock();
  EnsureOpen();
  // Begins only when no transaction is open, so calling this twice still gives one transaction,
  // not a nested one.
  if (!DoInTransaction()) DoBegin();
}

void Connection::Commit() {
  auto lock = Lock();
  // Inside a run nothing is committed here, because the outermost EndRun decides; if the run has
  // already failed, this throws with the first failure's reason.
  if (runDepth_ > 0) {
    RefuseAfterRunFailure();  // the commit asked for will not happen
    return;
  }
  try {
    if (DoInTransaction()) DoCommit();
  } catch (const std::exception& e) {
    NoteFailure(e);
    throw;
  }
}

void Connection::Rollback() {
  auto lock = Lock();
  // Inside a run the rollback is not done at once: the run is marked failed, and the outermost
  // EndRun rolls the whole transaction back.
  if (runDepth_ > 0) {
    FailRunLocked("a statement of the run was rolled back");
    return;
  }
  if (DoInTransaction()) DoRollback();
}

bool Connection::InTransaction() const {
  auto lock = Lock();
  return DoInTransaction();
}

// Runs nest. Each BeginRun must be paired with one EndRun, and only the EndRun that brings
// runDepth_ back to zero commits or rolls back.
void Connection::BeginRun() {
  auto lock = Lock();
  ++runDepth_;
}

bool Connection::EndRun(bool commit) {
  auto lock = Lock();
  if (runDepth_ == 0) throw Error("no run is open on the connection");
  if (!commit) FailRunLocked("a part of the run did not succeed");
  // An inner EndRun only reports whether the run is still intact. Example: BeginRun twice, then
  // EndRun(false) marks the run failed and returns false; the outer EndRun(true) then finds
  // runFailed_ set, rolls back and returns false.
  if (--runDepth_ > 0) return !runFailed_;

  // The failure state is cleared before the backend is touched, so the next run starts clean even
  // if the commit or rollback below throws.
  const bool failed = std::exchange(runFailed_, false);
  runFailure_.clear();
  // A run that only read never began a transaction, so nothing is ended; the result is only
  // whether the run failed.
  if (!DoInTransaction()) return !failed;
  if (failed) {
    DoRollback();
    return false;
  }
  try {
    DoCommit();  // a failing commit has rolled back and throws
  } catch (const std::exception& e) {
    NoteFailure(e);
    throw;
  }
  return true;
}

bool Connection::InRun() const {
  auto lock = Lock();
  return runDepth_ > 0;
}

std::string Connection::RunFailure() const {
  auto lock = Lock();
  return runFailure_;
}

void Connection::FailRun(std::string_view why) {
  auto lock = Lock();
  FailRunLocked(why);
}

// Callers must hold the lock. Only the first failure of a run is kept; later reasons, and calls
// made outside a run, are ignored.
void Connection::FailRunLocked(std::string_view why) {
  if (runDepth_ == 0 || runFailed_) return;
  runFailed_ = true;
  runFailure_.assign(why);
}

void Connection::WatchFailures() {
  auto lock = Lock();
  // Watches nest like runs. The list is emptied when the outermost watch starts and again when it
  // ends, so an inner watch also sees failures recorded before it began.
  if (watchDepth_++ == 0) watched_.clear();
}

std::vector<Failure> Connection::WatchedFailures() const {
  auto lock = Lock();
  return watched_;
}

void Connection::EndWatch() {
  auto lock = Lock();
  if (watchDepth_ > 0 && --watchDepth_ == 0) watched_.clear();
}

void Connection::ForgetPrepared() {
  auto lock = Lock();
  DoForgetPrepared();
}

void Connection::NoteFailure(const std::exception& e) {
  // The first ones tell what went wrong; what follows them is mostly their echo.
  constexpr size_t kKept = 16;
  // Failures are recorded only while a watch is open, and at most kKept of them. The sqlState
  // comes from an Error and is empty for any other exception.
  if (watchDepth_ == 0 || watched_.size() >= kKept) return;
  const auto* error = dynamic_cast<const Error*>(&e);
  watched_.push_back({error ? error->sqlState : std::string(), e.what()});
}

void Connection::RefuseAfterRunFailure() const {
  // Once a run has failed, each further statement in it is refused instead of being sent into a
  // transaction that will be rolled back anyway.
  if (runFailed_) throw Error("the run has failed and will be rolled back; the failure: " + runFailure_);
}

// A write begins a transaction implicitly, inside a run or not. Any failure marks the run failed
// (a no-op outside a run) and is recorded for watchers before it is rethrown.
int64_t Connection::RunExecute(const ParsedSql& sql, const std::vector<ParamValue>& params) {
  auto lock = Lock();
  RefuseAfterRunFailure();
  try {
    EnsureOpen();
    if (!DoInTransaction()) DoBegin();
    statementsSent_.fetch_add(1, std::memory_order_relaxed);
    return DoExecute(sql, params);
  } catch (const std::exception& e) {
    FailRunLocked(e.what());
    NoteFailure(e);
    throw;
  }
}

// Runs one statement inside a savepoint, so its own failure undoes only its effects: the
// statement's exception is rethrown, but the run is not marked failed. The run fails, as in
// RunExecute, only when the savepoint cannot be set, rolled back to or released.
int64_t Connection::RunTryExecute(const ParsedSql& sql, const std::vector<ParamValue>& params) {
  static const ParsedSql kSavepoint = ParseNamedParams("SAVEPOINT lode_try");
  static const ParsedSql kRelease = ParseNamedParams("RELEASE SAVEPOINT lode_try");
  static const ParsedSql kRollbackTo = ParseNamedParams("ROLLBACK TO SAVEPOINT lode_try");
  auto lock = Lock();
  RefuseAfterRunFailure();
  // A failure outside the statement itself leaves the transaction in doubt: it fails as
  // Execute's failures do.
  auto failTransaction = [&](const std::exception& e) {
    FailRunLocked(e.what());
    NoteFailure(e);
  };
  try {
    EnsureOpen();
    if (!DoInTransaction()) DoBegin();
    DoExecute(kSavepoint, {});
  } catch (const std::exception& e) {
    failTransaction(e);
    throw;
  }
  statementsSent_.fetch_add(1, std::memory_order_relaxed);
  int64_t rows = 0;
  try {
    rows = DoExecute(sql, params);
  } catch (const std::exception& failed) {
    // The exception is saved before the cleanup statements run, so the caller receives the
    // statement's error and not a cleanup error.
    const std::exception_ptr statement = std::current_exception();
    try {
      DoExecute(kRollbackTo, {});
      DoExecute(kRelease, {});
    } catch (const std::exception&) {
      // When cleanup also fails, the transaction is in doubt. The run is failed with the
      // statement's message, and the statement's exception is still the one rethrown.
      failTransaction(failed);
    }
    std::rethrow_exception(statement);
  }
  try {
    DoExecute(kRelease, {});
  } catch (const std::exception& e) {
    failTransaction(e);
    throw;
  }
  return rows;
}

int64_t Connection::RunExecuteAutocommit(const ParsedSql& sql, const std::vector<ParamValue>& params) {
  auto lock = Lock();
  // The statement must commit on its own, so it is refused inside a run or an open transaction. No
  // transaction is begun, and a failure is only recorded for watchers; it never marks a run.
  if (runDepth_ > 0 || DoInTransaction()) throw Error("a statement in autocommit needs no open transaction or run");
  try {
    EnsureOpen();
    return DoExecute(sql, params);
  } catch (const std::exception& e) {
    NoteFailure(e);
    throw;
  }
}

// Reads do not begin a transaction, but a read that throws inside a run still fails the run.
std::unique_ptr<Dataset> Connection::RunQuery(const ParsedSql& sql, const std::vector<ParamValue>& params) {
  auto lock = Lock();
  RefuseAfterRunFailure();
  try {
    EnsureOpen();
    statementsSent_.fetch_add(1, std::memory_order_relaxed);
    return DoQuery(sql, params);
  } catch (const std::exception& e) {
    FailRunLocked(e.what());
    NoteFailure(e);
    throw;
  }
}

Query::Query(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {
  if (!connection_) throw Error("a query needs a connection");
}

Query::~Query() = default;

namespace {

// The engine sends the same few statement texts over and over (its catalogue reads, with
// their values bound): each thread keeps the parses of the texts it saw last.
constexpr size_t kLongestKeptText = 8192;

// Returns a reference into a thread-local map. It stays valid only until this thread's next call,
// which may clear the map, so SetSQL copies it at once. When kKeptTexts texts are held, the whole
// map is dropped instead of evicting one entry.
const ParsedSql& KeptParse(std::string_view sql) {
  constexpr size_t kKeptTexts = 128;
  struct Hash {
    using is_transparent = void;
    // Together with std::equal_to<>, this lets find look up a string_view without building a
    // std::string.
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  thread_local std::unordered_map<std::string, ParsedSql, Hash, std::equal_to<>> kept;
  if (auto found = kept.find(sql); found != kept.end()) return found->second;
  if (kept.size() >= kKeptTexts) kept.clear();
  return kept.emplace(std::string(sql), ParseNamedParams(sql)).first->second;
}

}  // namespace

void Query::SetSQL(std::string_view sql) {
  // An open dataset belongs to the old text, so it is dropped first.
  Close();
  // Only singleStatement carries over to the new text. The values are reset to one Null slot per
  // distinct name, and texts longer than kLongestKeptText are parsed without the cache.
  const bool single = parsed_.singleStatement;
  parsed_ = sql.size() > kLongestKeptText ? ParseNamedParams(sql) : KeptParse(sql);
  parsed_.singleStatement = single;
  params_.assign(parsed_.names.size(), ParamValue{});
}

void Query::SetSingleStatement(bool on) { parsed_.singleStatement = on; }

void Query::SetPrepared(bool on) { parsed_.prepared = on; }

const std::string& Query::ParamName(int index) const {
  if (index < 0 || index >= ParamCount()) throw Error("parameter index " + detail::FormatInt(index) + " out of range");
  return parsed_.names[index];
}

const ParamValue& Query::Param(int index) const {
  if (index < 0 || index >= ParamCount()) throw Error("parameter index " + detail::FormatInt(index) + " out of range");
  return params_[index];
}

// Every setter goes through Slot, which first resets the slot to Null. A setter that throws while
// converting therefore leaves the parameter Null, and SetNull needs nothing more. Names match
// case-insensitively in ASCII, and a name used several times in the text has one slot.
ParamValue& Query::Slot(std::string_view name) {
  int index = parsed_.IndexOf(name);
  if (index < 0) throw Error("parameter \"" + std::string(name) + "\" not found");
  params_[index] = ParamValue{};
  return params_[index];
}

ParamValue& Query::Slot(int index) {
  if (index < 0 || index >= ParamCount()) throw Error("parameter index " + detail::FormatInt(index) + " out of range");
  params_[index] = ParamValue{};
  return params_[index];
}

namespace {

void AssignString(ParamValue& p, std::string_view utf8) {
  p.type = ParamType::String;
  p.text.assign(utf8);
}

void AssignWString(ParamValue& p, std::u16string_view text) {
  try {
    // The type is set only after the conversion succeeds, so invalid UTF-16 leaves the slot Null
    // and surfaces as an Error.
    p.text = Utf16ToUtf8(text);
  } catch (const std::invalid_argument&) {
    throw Error("parameter text is not valid UTF-16");
  }
  p.type = ParamType::String;
}

void AssignInt32(ParamValue& p, int32_t v) {
  p.type = ParamType::Int32;
  p.i32 = v;
  // Typed values also carry their text, which is what a backend binds when it sends values as
  // text.
  p.text = detail::FormatInt(v);
}

void AssignDouble(ParamValue& p, double v) {
  p.type = ParamType::Double;
  p.number = v;
  p.text = detail::FormatDouble(v);
}

void AssignBool(ParamValue& p, bool v) {
  p.type = ParamType::Bool;
  p.boolean = v;
  p.text = v ? "true" : "false";
}

void AssignDateTime(ParamValue& p, double oleDate) {
  // The text is formatted first, so if formatting throws the slot is still Null.
  p.text = detail::FormatOleDate(oleDate);
  p.type = ParamType::DateTime;
  p.number = oleDate;
}

void AssignGuid(ParamValue& p, const GUID& g, bool typed) {
  p.type = ParamType::Guid;
  p.typedAsUuid = typed;
  p.text = GuidToString(g);
}

}  // namespace

void Query::SetNull(std::string_view name) { Slot(name); }
void Query::SetNull(int index) { Slot(index); }
void Query::SetString(std::string_view name, std::string_view v) { AssignString(Slot(name), v); }
void Query::SetString(int index, std::string_view v) { AssignString(Slot(index), v); }
void Query::SetWString(std::string_view name, std::u16string_view v) { AssignWString(Slot(name), v); }
void Query::SetWString(int index, std::u16string_view v) { AssignWString(Slot(index), v); }
void Query::SetInt32(std::string_view name, int32_t v) { AssignInt32(Slot(name), v); }
void Query::SetInt32(int index, int32_t v) { AssignInt32(Slot(index), v); }
void Query::SetDouble(std::string_view name, double v) { AssignDouble(Slot(name), v); }
void Query::SetDouble(int index, double v) { AssignDouble(Slot(index), v); }
void Query::SetBool(std::string_view name, bool v) { AssignBool(Slot(name), v); }
void Query::SetBool(int index, bool v) { AssignBool(Slot(index), v); }
void Query::SetDateTime(std::string_view name, double v) { AssignDateTime(Slot(name), v); }
void Query::SetDateTime(int index, double v) { AssignDateTime(Slot(index), v); }
void Query::SetGuid(std::string_view name, const GUID& v, bool typed) { AssignGuid(Slot(name), v, typed); }
void Query::SetGuid(int index, const GUID& v, bool typed) { AssignGuid(Slot(index), v, typed); }

int64_t Query::Execute() { return connection_->RunExecute(parsed_, params_); }

int64_t Query::TryExecute() { return connection_->RunTryExecute(parsed_, params_); }

int64_t Query::ExecuteAutocommit() { return connection_->RunExecuteAutocommit(parsed_, params_); }

// Opening a query that is already open does nothing. Close it, or call SetSQL, before running it
// again with new values.
void Query::Open() {
  if (dataset_) return;
  dataset_ = connection_->RunQuery(parsed_, params_);
}

void Query::Close() { dataset_.reset(); }

Dataset& Query::Data() {
  if (!dataset_) throw Error("the query is not open");
  return *dataset_;
}

}  // namespace lode::db
