// PostgreSQL connection over libpq. Sessions always speak UTF-8.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lode/db/db.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;
typedef struct pg_cancel PGcancel;
typedef unsigned int Oid;

namespace lode::db {

struct PgConnectParams {
  std::string host;  // empty: the default Unix socket; a path starting with '/' names a socket folder
  int port = 5432;
  std::string dbname;
  std::string user;
  std::string password;
  // A connect fails once it has taken this long in all, however many addresses it tries: each
  // address of the host gets its chance within it, the next started a quarter of a second
  // after the one before while that one has not answered (sooner for many addresses), but while
  // a server that took a connection logs it in, not before it has had two seconds (a fifth of
  // this at most); the first to finish the handshake wins.
  int connectTimeoutSeconds = 10;
  std::string applicationName = "lodebase";
  // The numeric addresses to connect to, tried in order, when the caller has looked host up
  // itself: host serves what libpq checks by name (the server's certificate, the password
  // file), and is looked up again only when none of them takes a connection (all fail, or none
  // answers for two seconds): a name that has moved is then reached at the new addresses of its
  // least server (lode::LeastServer), and its reconnects go there. Empty: host is looked up.
  std::vector<std::string> hostaddrs{};
};

// Whether a failed connect's SQLSTATE (Error::sqlState) says that the server could not take the
// connection now, for a reason of its own: out of connections or resources (class 53: "sorry,
// too many clients already", "too many connections for role"; 53000 too where it refused the
// connection before reading the login with an error that carries no state, as a postmaster
// that cannot start a process for it does), or shutting down, starting up or in recovery
// (57P01 to 57P03). Also when this process could not make the connection for want of its own
// descriptors, memory, threads or local ports (class 53, Error::ownResources), and when a
// server took the connection but had not finished the login within the connect's bound
// (57P03, Error::notAnswered). Worth trying again later; it says nothing of the login.
bool ServerCannotTakeConnectionNow(std::string_view sqlState);

class PgConnection final : public Connection {
 public:
  explicit PgConnection(PgConnectParams params);
  ~PgConnection() override;

  Backend Kind() const override { return Backend::PostgreSQL; }
  const PgConnectParams& Params() const { return params_; }

  // The SCRAM-SHA-256 verifier of password for the login user, computed by libpq on this
  // side, so that a role statement carries the verifier and never the clear text. Opens
  // the connection when needed; throws Error when libpq cannot compute it.
  std::string EncryptPassword(std::string_view password, std::string_view user);

  // Stops the work on the connection from any thread, without waiting for it: the server is
  // asked to cancel the statement running (from a thread of its own: a server that no longer
  // answers would keep the request waiting), and the connection's socket is shut down, so
  // the statement fails at once whether the server answers or not; a connect under way ends
  // at once. The connection is done with afterwards: every later statement throws Error, and
  // so does the open under way.
  void Interrupt();
  bool Interrupted() const { return interrupted_.load(); }

 protected:
  void DoOpen() override;
  void DoClose() override;
  bool DoConnected() const override;
  void DoBegin() override;
  void DoCommit() override;
  void DoRollback() override;
  bool DoInTransaction() const override;
  int64_t DoExecute(const ParsedSql& sql, const std::vector<ParamValue>& params) override;
  std::unique_ptr<Dataset> DoQuery(const ParsedSql& sql, const std::vector<ParamValue>& params) override;
  void EnsureOpen() override;
  void DoForgetPrepared() override;

 private:
  friend class PgCopy;
  PGresult* Run(const ParsedSql& sql, const std::vector<ParamValue>& params);
  // The statement from its prepared form, prepared first when the connection has none;
  // null when it is not to be prepared (too many prepared already) or failed in a way an
  // unprepared run must answer.
  PGresult* RunPrepared(const std::string& text, const std::vector<Oid>& types, const std::vector<const char*>& values);
  PGresult* Unprepared(PGresult* failed);
  void RunSimple(const char* command);
  void AfterStatement();
  [[noreturn]] void Fail(PGresult* result);

  PgConnectParams params_;
  std::vector<std::string> addresses_;  // the host's as given, or as found when it moved
  PGconn* conn_ = nullptr;
  bool inTransaction_ = false;
  bool transactionLost_ = false;  // the connection broke inside a transaction
  // The statements prepared on this connection, by text and parameter types; they go with
  // the connection. Names are never used twice on one connection.
  std::unordered_map<std::string, std::string> prepared_;
  uint64_t preparedSerial_ = 0;
  bool deallocatePending_ = false;  // forgotten inside a transaction: deallocate after it

  // What Interrupt reaches without the connection's mutex, which the statement it stops
  // holds: the cancel request of the open connection, and a duplicate of its socket, kept
  // until the connection closes so that its number never names another file meanwhile.
  std::atomic<bool> interrupted_{false};
  mutable std::mutex interruptMutex_;
  std::shared_ptr<PGcancel> cancel_;
  int socket_ = -1;
  int wake_ = -1;  // while a connect runs: written to end it
};

// COPY <table> (<columns>) FROM STDIN in text format: rows are sent in blocks and the
// server checks them as they arrive. The COPY joins the connection's open run (or its
// transaction, started when none is open) like any statement: a failure marks the run
// failed. It holds the connection's mutex from its start to its end: other threads wait,
// and a statement of the same thread on the connection is refused (Error).
class PgCopy {
 public:
  // Table and columns are identifiers as SQL writes them unquoted (letters, digits, "_",
  // the table optionally with its schema); anything else is refused (Error).
  PgCopy(const std::shared_ptr<PgConnection>& connection, std::string_view table,
         const std::vector<std::string>& columns);
  PgCopy(const PgCopy&) = delete;
  PgCopy& operator=(const PgCopy&) = delete;
  // A COPY neither ended nor aborted is aborted.
  ~PgCopy();

  // One row, a value per column; nullopt is NULL.
  void AddRow(const std::vector<std::optional<std::string_view>>& values);
  // Sends the rest and ends the COPY; answers the rows copied. A refusal of the server
  // throws Error with its text, and the run is failed.
  int64_t End();
  // Ends the COPY without storing anything of it; why is the server's error text. The run
  // is failed.
  void Abort(std::string_view why);

 private:
  void Flush();
  [[noreturn]] void Failed(const std::string& message, const std::string& state);
  void Release();

  std::shared_ptr<PgConnection> connection_;
  std::unique_lock<std::mutex> lock_;
  std::string buffer_;
  size_t columns_ = 0;
  bool open_ = false;
};

}  // namespace lode::db
