// PostgreSQL backend. Results stay in their PGresult (already fully buffered by libpq),
// so a dataset costs no copy; values are read lazily from its text cells.
#include "lode/db/pg_connection.h"

#include <libpq-fe.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "lode/db/detail.h"
#include "pg_connect.h"

namespace lode::db {

namespace {

constexpr Oid kUuidOid = 2950;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

class PgStore final : public ResultStore {
 public:
  explicit PgStore(ResultPtr r) : r_(std::move(r)) {}
  int Rows() const override { return PQntuples(r_.get()); }
  bool IsNull(int row, int col) const override { return PQgetisnull(r_.get(), row, col) != 0; }
  std::string_view Text(int row, int col) const override {
    return {PQgetvalue(r_.get(), row, col), static_cast<size_t>(PQgetlength(r_.get(), row, col))};
  }

 private:
  ResultPtr r_;
};

FieldKind KindOfType(Oid type) {
  switch (type) {
    case 20:
    case 21:
    case 23:  // int8, int2, int4
      return FieldKind::Integer;
    case 700:
    case 701:
    case 1700:  // float4, float8, numeric
      return FieldKind::Float;
    case 16:  // bool
      return FieldKind::Boolean;
    case 18:
    case 19:
    case 25:
    case 114:
    case 1042:  // "char", name, text, json, bpchar
    case 1043:
    case 2950:
    case 3802:  // varchar, uuid, jsonb
      return FieldKind::String;
    case 1082:
    case 1114:
    case 1184:  // date, timestamp, timestamptz
      return FieldKind::DateTime;
    default: return FieldKind::Other;
  }
}

std::string Trimmed(const char* message) {
  std::string_view m = message ? message : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.remove_suffix(1);
  return std::string(m);
}

void IgnoreNotice(void*, const char*) {}

// SQLSTATEs for what the client library sees itself: a connection lost (the server gives no
// state then), a statement interrupted.
constexpr char kConnectionLost[] = "08006";
constexpr char kQueryCanceled[] = "57014";

[[noreturn]] void RefuseInterrupted() { throw Error("the work on the connection was interrupted", kQueryCanceled); }

}  // namespace

bool ServerCannotTakeConnectionNow(std::string_view sqlState) {
  return (sqlState.size() == 5 && sqlState.substr(0, 2) == "53") || sqlState == "57P01" || sqlState == "57P02" ||
         sqlState == "57P03";
}

PgConnection::PgConnection(PgConnectParams params) : params_(std::move(params)), addresses_(params_.hostaddrs) {}

PgConnection::~PgConnection() { DoClose(); }

void PgConnection::DoOpen() {
  DoClose();
  if (interrupted_) RefuseInterrupted();
  // Interrupt wakes the connect through this, whichever address it waits for.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int error = errno;
    throw detail::ConnectStepFailed(std::string("cannot connect to PostgreSQL: ") + std::strerror(error), error);
  }
  {
    std::lock_guard interrupt(interruptMutex_);
    wake_ = wake;
  }
  struct Unpublish {
    PgConnection& self;
    ~Unpublish() {
      std::lock_guard interrupt(self.interruptMutex_);
      ::close(self.wake_);
      self.wake_ = -1;
    }
  } unpublish{*this};
  if (interrupted_) RefuseInterrupted();  // before wake_ was there to wake

  detail::PgConnected connected;
  try {
    connected = detail::ConnectStaggered(params_, addresses_, wake);
  } catch (const Error&) {
    if (interrupted_) RefuseInterrupted();
    throw;
  }
  PGconn* c = connected.conn;
  // Reconnects go where the host is now.
  if (!connected.movedTo.empty()) addresses_ = std::move(connected.movedTo);
  // Notices (e.g. of DROP ... IF EXISTS) would go to stderr.
  PQsetNoticeProcessor(c, IgnoreNotice, nullptr);
  {
    std::lock_guard interrupt(interruptMutex_);
    if (interrupted_) {
      PQfinish(c);
      RefuseInterrupted();
    }
    cancel_.reset(PQgetCancel(c), PQfreeCancel);
    socket_ = PQsocket(c) >= 0 ? ::fcntl(PQsocket(c), F_DUPFD_CLOEXEC, 0) : -1;
  }
  conn_ = c;
}

void PgConnection::Interrupt() {
  // From here no statement starts (EnsureOpen refuses it), so one that holds the mutex now is
  // the only one the server may be running. Looked at before the cut, which ends it at once.
  interrupted_ = true;
  const bool idle = mutex_.try_lock();
  if (idle) mutex_.unlock();
  std::shared_ptr<PGcancel> cancel;
  {
    std::lock_guard interrupt(interruptMutex_);
    if (wake_ >= 0) ::eventfd_write(wake_, 1);  // a connect under way ends
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    cancel = cancel_;
  }
  // Idle, the connection has nothing for the server to cancel.
  if (!cancel || idle) return;
  std::thread([cancel] {
    char error[256];
    PQcancel(cancel.get(), error, sizeof error);
  }).detach();
}

std::string PgConnection::EncryptPassword(std::string_view password, std::string_view user) {
  auto lock = Lock();
  EnsureOpen();
  const std::string pw(password), login(user);
  char* verifier = PQencryptPasswordConn(conn_, pw.c_str(), login.c_str(), "scram-sha-256");
  if (!verifier) throw Error(Trimmed(PQerrorMessage(conn_)));
  std::string out(verifier);
  PQfreemem(verifier);
  return out;
}

void PgConnection::DoClose() {
  {
    std::lock_guard interrupt(interruptMutex_);
    cancel_.reset();
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  inTransaction_ = false;
  transactionLost_ = false;
  prepared_.clear();
  deallocatePending_ = false;
}

bool PgConnection::DoConnected() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

bool PgConnection::DoInTransaction() const { return inTransaction_ || transactionLost_; }

void PgConnection::EnsureOpen() {
  if (interrupted_) RefuseInterrupted();
  // Reconnecting would run the rest of the transaction's statements outside it.
  if (transactionLost_)
    throw Error("the connection to the server was lost inside a transaction; roll the transaction back",
                kConnectionLost);
  if (!DoConnected()) DoOpen();
}

void PgConnection::AfterStatement() {
  if (PQstatus(conn_) != CONNECTION_OK) {
    if (inTransaction_) transactionLost_ = true;
    inTransaction_ = false;
    return;
  }
  const PGTransactionStatusType s = PQtransactionStatus(conn_);
  inTransaction_ = s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
}

void PgConnection::Fail(PGresult* result) {
  // A statement Interrupt cut short failed because it was interrupted, not for a lost
  // connection, whichever the cut or the cancel brought first.
  if (interrupted_) {
    PQclear(result);
    RefuseInterrupted();
  }
  std::string message = Trimmed(result ? PQresultErrorMessage(result) : "");
  if (message.empty()) message = Trimmed(PQerrorMessage(conn_));
  if (message.empty()) message = "PostgreSQL statement failed";
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  std::string sqlState = state ? state : "";
  if (sqlState.empty() && PQstatus(conn_) != CONNECTION_OK) sqlState = kConnectionLost;
  PQclear(result);
  throw Error(message, std::move(sqlState));
}

PGresult* PgConnection::Run(const ParsedSql& sql, const std::vector<ParamValue>& params) {
  PGresult* r;
  if (sql.refs.empty() && !sql.singleStatement && !sql.prepared) {
    // No parameters: the simple protocol, which also takes several statements at once.
    r = PQexec(conn_, sql.text.c_str());
  } else {
    // The extended protocol: the server refuses a text of several commands here.
    const std::string text = sql.Rewrite(ParamStyle::Dollar);
    const size_t n = params.size();
    std::vector<Oid> types(n, 0);
    std::vector<const char*> values(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
      const ParamValue& p = params[i];
      if (p.type == ParamType::Null) continue;
      values[i] = p.text.c_str();
      if (p.type == ParamType::Guid && p.typedAsUuid) types[i] = kUuidOid;
    }
    // A transaction would not survive a stale plan's failure, so it runs unprepared.
    r = sql.prepared && !DoInTransaction() ? RunPrepared(text, types, values) : nullptr;
    if (!r)
      r = PQexecParams(conn_, text.c_str(), static_cast<int>(n), types.data(), values.data(), nullptr, nullptr, 0);
  }
  AfterStatement();
  const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
  if (status == PGRES_EMPTY_QUERY) {
    PQclear(r);
    throw Error("the statement is empty");
  }
  Fail(r);
}

namespace {

// Plenty for the fixed statements of a connection; beyond it statements run unprepared.
constexpr size_t kMaxPrepared = 256;

bool Succeeded(PGresult* r) {
  const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// A prepared statement the server can no longer run as it was prepared: another session's
// DDL changed the type of its result ("cached plan must not change result type"), or the
// statement is gone from the session.
bool StalePrepared(PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (!state) return false;
  const std::string_view s(state);
  if (s == "26000") return true;  // invalid_sql_statement_name
  const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  return s == "0A000" && message && std::string_view(message).find("cached plan") != std::string_view::npos;
}

}  // namespace

PGresult* PgConnection::Unprepared(PGresult* failed) {
  // libpq shows where in the text a statement failed only for a text it sent itself; run
  // unprepared, the failure reads as it always has. Not after a cancel or a lost
  // connection, which a second run would only repeat.
  const char* state = failed ? PQresultErrorField(failed, PG_DIAG_SQLSTATE) : nullptr;
  const std::string_view s = state ? state : "";
  if (s.size() != 5 || s.starts_with("57") || s.starts_with("08") || PQstatus(conn_) != CONNECTION_OK ||
      PQtransactionStatus(conn_) != PQTRANS_IDLE)
    return failed;
  PQclear(failed);
  return nullptr;
}

PGresult* PgConnection::RunPrepared(const std::string& text, const std::vector<Oid>& types,
                                    const std::vector<const char*>& values) {
  if (deallocatePending_) {
    PQclear(PQexec(conn_, "DEALLOCATE ALL"));
    deallocatePending_ = false;
  }
  std::string key = text;
  for (const Oid type : types) key.append(1, '\0').append(detail::FormatInt(static_cast<int64_t>(type)));
  const int n = static_cast<int>(values.size());
  for (int attempt = 0;; ++attempt) {
    auto found = prepared_.find(key);
    if (found == prepared_.end()) {
      if (prepared_.size() >= kMaxPrepared) return nullptr;
      std::string name = "lode_s" + detail::FormatInt(static_cast<int64_t>(++preparedSerial_));
      PGresult* made = PQprepare(conn_, name.c_str(), text.c_str(), n, types.data());
      if (!Succeeded(made)) return Unprepared(made);
      PQclear(made);
      found = prepared_.emplace(key, std::move(name)).first;
    }
    PGresult* r = PQexecPrepared(conn_, found->second.c_str(), n, values.data(), nullptr, nullptr, 0);
    if (Succeeded(r)) return r;
    if (attempt > 0 || !StalePrepared(r) || PQtransactionStatus(conn_) != PQTRANS_IDLE) return Unprepared(r);
    PQclear(r);
    const std::string drop = "DEALLOCATE " + found->second;
    prepared_.erase(found);
    PQclear(PQexec(conn_, drop.c_str()));
  }
}

void PgConnection::DoForgetPrepared() {
  prepared_.clear();
  if (!conn_) return;
  if (DoConnected() && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
    PQclear(PQexec(conn_, "DEALLOCATE ALL"));
    deallocatePending_ = false;
  } else {
    deallocatePending_ = DoConnected();
  }
}

void PgConnection::RunSimple(const char* command) {
  PGresult* r = PQexec(conn_, command);
  AfterStatement();
  if (!r || PQresultStatus(r) != PGRES_COMMAND_OK) Fail(r);
  PQclear(r);
}

void PgConnection::DoBegin() { RunSimple("BEGIN"); }

void PgConnection::DoCommit() {
  if (transactionLost_) {
    transactionLost_ = false;
    throw Error("the connection to the server was lost inside the transaction; nothing was committed", kConnectionLost);
  }
  // COMMIT of an aborted transaction answers ROLLBACK without an error: report it.
  if (PQtransactionStatus(conn_) == PQTRANS_INERROR) {
    RunSimple("ROLLBACK");
    throw Error("the transaction was aborted by an earlier failed statement and has been rolled back");
  }
  ResultPtr r(PQexec(conn_, "COMMIT"));
  AfterStatement();
  if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) Fail(r.release());
  if (std::string_view(PQcmdStatus(r.get())) == "ROLLBACK")
    throw Error("the transaction could not be committed and has been rolled back");
}

void PgConnection::DoRollback() {
  if (transactionLost_) {
    transactionLost_ = false;  // the server has ended it with the connection
    return;
  }
  RunSimple("ROLLBACK");
}

int64_t PgConnection::DoExecute(const ParsedSql& sql, const std::vector<ParamValue>& params) {
  ResultPtr r(Run(sql, params));
  auto rows = detail::ParseInt(PQcmdTuples(r.get()));
  return rows ? *rows : 0;
}

std::unique_ptr<Dataset> PgConnection::DoQuery(const ParsedSql& sql, const std::vector<ParamValue>& params) {
  ResultPtr r;
  try {
    r.reset(Run(sql, params));
  } catch (const Error& e) {
    // A fixed read outside a transaction on a connection the server has ended (a restart,
    // an idle session terminated) leaves nothing behind: it runs once more on a new one.
    if (!sql.prepared || e.sqlState != kConnectionLost || transactionLost_ || DoConnected()) throw;
    DoOpen();
    r.reset(Run(sql, params));
  }
  const int n = PQnfields(r.get());
  std::vector<ColumnInfo> columns;
  columns.reserve(n);
  for (int i = 0; i < n; ++i) columns.push_back({PQfname(r.get(), i), KindOfType(PQftype(r.get(), i))});
  return std::make_unique<Dataset>(std::move(columns), std::make_unique<PgStore>(std::move(r)));
}

// ---- COPY ----

namespace {

bool IsPlainIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

void AppendCopyText(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
}

constexpr size_t kCopyBlock = 256 * 1024;

}  // namespace

PgCopy::PgCopy(const std::shared_ptr<PgConnection>& connection, std::string_view table,
               const std::vector<std::string>& columns)
    : connection_(connection), columns_(columns.size()) {
  if (!connection_) throw Error("a COPY needs a connection");
  const size_t dot = table.find('.');
  const bool tableOk = dot == std::string_view::npos
                           ? IsPlainIdentifier(table)
                           : IsPlainIdentifier(table.substr(0, dot)) && IsPlainIdentifier(table.substr(dot + 1));
  if (!tableOk) throw Error("not a table name for COPY: " + std::string(table));
  if (columns.empty()) throw Error("a COPY needs columns");
  std::string statement = "COPY " + std::string(table) + " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!IsPlainIdentifier(columns[i])) throw Error("not a column name for COPY: " + columns[i]);
    statement += (i ? ", " : "") + columns[i];
  }
  statement += ") FROM STDIN";

  lock_ = connection_->Lock();
  try {
    connection_->RefuseAfterRunFailure();
    connection_->EnsureOpen();
    if (!connection_->DoInTransaction()) connection_->DoBegin();
    connection_->statementsSent_.fetch_add(1, std::memory_order_relaxed);
    PGresult* r = PQexec(connection_->conn_, statement.c_str());
    if (!r || PQresultStatus(r) != PGRES_COPY_IN) connection_->Fail(r);
    PQclear(r);
  } catch (const std::exception& e) {
    connection_->FailRunLocked(e.what());
    connection_->NoteFailure(e);
    lock_.unlock();
    throw;
  }
  open_ = true;
  connection_->copyThread_ = std::this_thread::get_id();
}

PgCopy::~PgCopy() {
  if (!open_) return;
  try {
    Abort("the COPY was not ended");
  } catch (...) {}
}

void PgCopy::Release() {
  open_ = false;
  connection_->copyThread_ = std::thread::id();
  if (lock_.owns_lock()) lock_.unlock();
}

void PgCopy::Failed(const std::string& message, const std::string& state) {
  Error error(message, state);
  connection_->FailRunLocked(message);
  connection_->NoteFailure(error);
  Release();
  throw error;
}

void PgCopy::AddRow(const std::vector<std::optional<std::string_view>>& values) {
  if (!open_) throw Error("the COPY has ended");
  if (values.size() != columns_) throw Error("a COPY row needs one value per column");
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) buffer_.push_back('\t');
    if (values[i])
      AppendCopyText(buffer_, *values[i]);
    else
      buffer_ += "\\N";
  }
  buffer_.push_back('\n');
  if (buffer_.size() >= kCopyBlock) Flush();
}

void PgCopy::Flush() {
  if (buffer_.empty()) return;
  if (PQputCopyData(connection_->conn_, buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
    const std::string message = PQerrorMessage(connection_->conn_);
    PQputCopyEnd(connection_->conn_, "the data could not be sent");
    while (PGresult* r = PQgetResult(connection_->conn_)) PQclear(r);
    Failed(message.empty() ? "the COPY data could not be sent" : message, "");
  }
  buffer_.clear();
}

int64_t PgCopy::End() {
  if (!open_) throw Error("the COPY has ended");
  Flush();
  if (PQputCopyEnd(connection_->conn_, nullptr) != 1) Failed(PQerrorMessage(connection_->conn_), "");
  int64_t rows = 0;
  std::string message, state;
  bool failed = false;
  while (PGresult* r = PQgetResult(connection_->conn_)) {
    if (PQresultStatus(r) == PGRES_COMMAND_OK) {
      rows = detail::ParseInt(PQcmdTuples(r)).value_or(0);
    } else if (!failed) {
      failed = true;
      message = Trimmed(PQresultErrorMessage(r));
      const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      state = s ? s : "";
    }
    PQclear(r);
  }
  connection_->AfterStatement();
  if (failed) Failed(message.empty() ? "the COPY failed" : message, state);
  Release();
  return rows;
}

void PgCopy::Abort(std::string_view why) {
  if (!open_) return;
  buffer_.clear();
  const std::string reason(why.empty() ? "aborted" : why);
  PQputCopyEnd(connection_->conn_, reason.c_str());
  while (PGresult* r = PQgetResult(connection_->conn_)) PQclear(r);
  connection_->AfterStatement();
  connection_->FailRunLocked("the COPY was aborted: " + reason);
  Release();
}

}  // namespace lode::db
