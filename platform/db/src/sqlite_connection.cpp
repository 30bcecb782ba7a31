// SQLite backend. Parameters become ?N; a text of several statements runs them in order,
// and a query keeps the rows of the last statement that returns columns.
#include "lode/db/sqlite_connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "lode/db/detail.h"

namespace lode::db {

namespace {

// Lets unique_ptr finalize a statement on every path, including when Fail throws in the middle of
// a loop.
struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Kind from the declared type, by SQLite's affinity rules plus Boolean and date-time names.
std::optional<FieldKind> KindOfDeclared(const char* declared) {
  // Expressions and untyped columns have no declared type and get nullopt, so DoQuery learns their
  // kind from the data instead. The checks run in order on the upper-cased text: "BIGINT" gives
  // Integer, "VARCHAR(20)" gives String, "TIMESTAMP" gives DateTime, and "DECIMAL(10,2)" falls
  // through to Float.
  if (!declared || !*declared) return std::nullopt;
  std::string t;
  for (const char* p = declared; *p; ++p) t.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
  auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
  if (has("INT")) return FieldKind::Integer;
  if (has("BOOL")) return FieldKind::Boolean;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return FieldKind::String;
  if (has("BLOB")) return FieldKind::Other;
  if (has("DATE") || has("TIME")) return FieldKind::DateTime;
  return FieldKind::Float;  // REAL, FLOAT, DOUBLE, NUMERIC, DECIMAL
}

// Used only for columns without a declared type. BLOB and any other storage class become Other.
FieldKind KindOfStorage(int type) {
  switch (type) {
    case SQLITE_INTEGER: return FieldKind::Integer;
    case SQLITE_FLOAT: return FieldKind::Float;
    case SQLITE_TEXT: return FieldKind::String;
    default: return FieldKind::Other;
  }
}

}  // namespace

SqliteConnection::SqliteConnection(std::string path) : path_(std::move(path)) {}

SqliteConnection::~SqliteConnection() {
  if (db_) sqlite3_close_v2(db_);
}

// Always throws. The message is SQLite's last error on db_, prefixed by what when it is given, or
// "out of memory" when there is no handle.
void SqliteConnection::Fail(const char* what) {
  std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
  if (what) message = std::string(what) + ": " + message;
  throw Error(message);
}

// Prepares each statement of the text only to count them and finalizes it at once; blanks or
// comments after the first statement pass. The text is prepared again when it actually runs.
void SqliteConnection::RefuseSecondStatement(const std::string& text) {
  int statements = 0;
  const char* tail = text.c_str();
  while (*tail) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, tail, -1, &raw, &tail) != SQLITE_OK) Fail(nullptr);
    StmtPtr stmt(raw);
    if (!stmt) break;  // only blanks or comments left
    if (++statements > 1) throw Error("the text holds more than one statement");
  }
}

void SqliteConnection::DoOpen() {
  // Any previous handle is closed first. SQLITE_OPEN_NOMUTEX leaves all serialization to this
  // connection's own mutex_.
  DoClose();
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // sqlite3_open_v2 can return a handle even when it fails, so the handle is read for the message
  // and then closed.
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    throw Error(message);
  }
  db_ = db;
  ApplyBusyWait();
}

void SqliteConnection::SetBusyWait(std::function<bool()> keepWaiting) {
  busyWait_ = std::move(keepWaiting);
  // May be called before or after opening, because DoOpen applies the stored callback to each new
  // handle.
  if (db_) ApplyBusyWait();
}

// With no callback, SQLite waits up to 5000 ms on a locked database. With one, the handler asks
// the callback on each busy retry: it sleeps 5 ms and retries while the callback returns true, and
// returning 0 makes the statement fail as busy. Installing either one replaces the other on the
// handle.
void SqliteConnection::ApplyBusyWait() {
  if (!busyWait_) {
    sqlite3_busy_timeout(db_, 5000);
    return;
  }
  sqlite3_busy_handler(
      db_,
      [](void* self, int) -> int {
        // The handler reaches the callback through this pointer, so the connection must outlive
        // db_; the destructor closes db_ for that reason.
        if (!static_cast<SqliteConnection*>(self)->busyWait_()) return 0;
        sqlite3_sleep(5);
        return 1;
      },
      this);
}

void SqliteConnection::DoClose() {
  // sqlite3_close_v2 also accepts statements that are not yet finalized; the handle is then freed
  // when the last of them is finalized.
  if (db_) sqlite3_close_v2(db_);  // rolls an open transaction back
  db_ = nullptr;
}

bool SqliteConnection::DoConnected() const { return db_ != nullptr; }

// sqlite3_get_autocommit returns 0 while a transaction is open, and a closed connection counts as
// not being in one.
bool SqliteConnection::DoInTransaction() const { return db_ && !sqlite3_get_autocommit(db_); }

void SqliteConnection::DoBegin() {
  if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) Fail(nullptr);
}

void SqliteConnection::DoCommit() {
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) Fail(nullptr);
}

void SqliteConnection::DoRollback() {
  if (sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) Fail(nullptr);
}

namespace {

// Rewrite names each placeholder ?N, where N is one past the parameter's index, so "?3" binds
// params[2]. A placeholder whose name does not parse, or whose number is out of range, is left
// unbound and reads as NULL.
void Bind(sqlite3_stmt* stmt, const std::vector<ParamValue>& params) {
  const int n = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= n; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    auto number = name && name[0] == '?' ? detail::ParseInt(name + 1) : std::nullopt;
    if (!number || *number < 1 || *number > static_cast<int64_t>(params.size())) continue;  // stays NULL
    const ParamValue& p = params[*number - 1];
    switch (p.type) {
      case ParamType::Null: sqlite3_bind_null(stmt, i); break;
      case ParamType::Int32: sqlite3_bind_int(stmt, i, p.i32); break;
      case ParamType::Double: sqlite3_bind_double(stmt, i, p.number); break;
      case ParamType::Bool: sqlite3_bind_int(stmt, i, p.boolean ? 1 : 0); break;
      // Strings, date-times and GUIDs are bound as their text. SQLITE_STATIC does not copy the
      // bytes, so params must stay unchanged until the statement is finalized, which happens
      // before DoExecute or DoQuery returns.
      default: sqlite3_bind_text(stmt, i, p.text.data(), static_cast<int>(p.text.size()), SQLITE_STATIC); break;
    }
  }
}

}  // namespace

// Runs each statement of the text in order, binds the same params to each, and discards any rows
// they return. The result is the change in the handle's total change count over the whole text: an
// INSERT of 1 row followed by an UPDATE of 3 rows returns 4.
int64_t SqliteConnection::DoExecute(const ParsedSql& sql, const std::vector<ParamValue>& params) {
  const std::string text = sql.Rewrite(ParamStyle::NumberedQuery);
  if (sql.singleStatement) RefuseSecondStatement(text);
  const int64_t before = sqlite3_total_changes64(db_);
  const char* tail = text.c_str();
  while (*tail) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, tail, -1, &raw, &tail) != SQLITE_OK) Fail(nullptr);
    StmtPtr stmt(raw);
    if (!stmt) break;  // only blanks or comments left
    Bind(stmt.get(), params);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {}
    if (rc != SQLITE_DONE) Fail(nullptr);
  }
  return sqlite3_total_changes64(db_) - before;
}

// Each statement runs to completion, but only a statement that returns columns replaces the kept
// result. So "INSERT ...; SELECT ..." keeps the SELECT's rows, and a trailing INSERT does not
// discard them. Integers and floats are stored formatted as text, and text and blobs are copied
// byte for byte.
std::unique_ptr<Dataset> SqliteConnection::DoQuery(const ParsedSql& sql, const std::vector<ParamValue>& params) {
  const std::string text = sql.Rewrite(ParamStyle::NumberedQuery);
  if (sql.singleStatement) RefuseSecondStatement(text);
  std::vector<ColumnInfo> columns;
  std::unique_ptr<detail::TextStore> store;
  const char* tail = text.c_str();
  while (*tail) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, tail, -1, &raw, &tail) != SQLITE_OK) Fail(nullptr);
    StmtPtr stmt(raw);
    if (!stmt) break;
    Bind(stmt.get(), params);
    const int n = sqlite3_column_count(stmt.get());
    std::vector<std::optional<FieldKind>> kinds(n);
    std::vector<ColumnInfo> cols;
    auto rows = std::make_unique<detail::TextStore>(n);
    for (int c = 0; c < n; ++c) kinds[c] = KindOfDeclared(sqlite3_column_decltype(stmt.get(), c));
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      for (int c = 0; c < n; ++c) {
        const int type = sqlite3_column_type(stmt.get(), c);
        // A column without a declared type takes the storage class of its first non-NULL value; a
        // column that is NULL throughout falls back to Other below.
        if (!kinds[c] && type != SQLITE_NULL) kinds[c] = KindOfStorage(type);
        switch (type) {
          case SQLITE_NULL: rows->AddNull(); break;
          case SQLITE_INTEGER: rows->Add(detail::FormatInt(sqlite3_column_int64(stmt.get(), c))); break;
          case SQLITE_FLOAT: rows->Add(detail::FormatDouble(sqlite3_column_double(stmt.get(), c))); break;
          default: {
            const char* p = static_cast<const char*>(type == SQLITE_BLOB ? sqlite3_column_blob(stmt.get(), c)
                                                                         : sqlite3_column_text(stmt.get(), c));
            rows->Add(std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt.get(), c))));
          }
        }
      }
      rows->EndRow();
    }
    if (rc != SQLITE_DONE) Fail(nullptr);
    if (n == 0) continue;
    for (int c = 0; c < n; ++c) {
      const char* name = sqlite3_column_name(stmt.get(), c);
      cols.push_back({name ? name : "", kinds[c].value_or(FieldKind::Other)});
    }
    columns = std::move(cols);
    store = std::move(rows);
  }
  // A text where no statement returns columns yields an empty dataset with no columns.
  if (!store) store = std::make_unique<detail::TextStore>(0);
  return std::make_unique<Dataset>(std::move(columns), std::move(store));
}

// ---- prepared statements ----

std::unique_ptr<SqliteStatement> SqliteConnection::Prepare(const std::shared_ptr<SqliteConnection>& connection,
                                                           std::string_view sql) {
  // The text is passed to SQLite as written, with no ":name" rewriting, and must hold exactly one
  // statement; trailing blanks or comments are allowed. The lock is taken on mutex_ directly.
  if (!connection) throw Error("a statement needs a connection");
  std::lock_guard lock(connection->mutex_);
  connection->EnsureOpen();
  const std::string text(sql);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(connection->db_, text.c_str(), -1, &raw, &tail) != SQLITE_OK) connection->Fail(nullptr);
  StmtPtr stmt(raw);
  if (!stmt) throw Error("the text holds no statement");
  // Each remaining piece is prepared only to see whether it is a statement. A null result means
  // only blanks or comments were left, and tail moves past them.
  while (tail && *tail) {
    sqlite3_stmt* next = nullptr;
    if (sqlite3_prepare_v2(connection->db_, tail, -1, &next, &tail) != SQLITE_OK) connection->Fail(nullptr);
    StmtPtr second(next);
    if (second) throw Error("the text holds more than one statement");
  }
  return std::unique_ptr<SqliteStatement>(new SqliteStatement(connection, stmt.release()));
}

SqliteStatement::SqliteStatement(std::shared_ptr<SqliteConnection> connection, sqlite3_stmt* stmt)
    : connection_(std::move(connection)), stmt_(stmt) {
  // Column names are read once, for FieldIndex. The shared connection keeps the handle alive for
  // as long as the statement exists.
  const int n = sqlite3_column_count(stmt_);
  for (int c = 0; c < n; ++c) {
    const char* name = sqlite3_column_name(stmt_, c);
    names_.emplace_back(name ? name : "");
  }
}

SqliteStatement::~SqliteStatement() {
  // The handle was opened without SQLite's own mutex, so finalizing under the connection's mutex
  // keeps it from overlapping other work on the handle.
  std::lock_guard lock(connection_->mutex_);
  sqlite3_finalize(stmt_);
}

void SqliteStatement::Fail() const {
  const char* message = sqlite3_errmsg(sqlite3_db_handle(stmt_));
  throw Error(message ? message : "SQLite error");
}

void SqliteStatement::CheckIndex(int index) const {
  // Indexes are zero-based here; each bind call adds one for SQLite's one-based numbering.
  if (index < 0 || index >= ParamCount()) throw Error("parameter index " + detail::FormatInt(index) + " out of range");
}

int SqliteStatement::ParamCount() const { return sqlite3_bind_parameter_count(stmt_); }

void SqliteStatement::BindNull(int index) {
  std::lock_guard lock(connection_->mutex_);
  CheckIndex(index);
  if (sqlite3_bind_null(stmt_, index + 1) != SQLITE_OK) Fail();
}

void SqliteStatement::BindText(int index, std::string_view utf8) {
  std::lock_guard lock(connection_->mutex_);
  CheckIndex(index);
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away after the
  // call.
  if (sqlite3_bind_text(stmt_, index + 1, utf8.data(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    Fail();
}

void SqliteStatement::BindBlob(int index, std::string_view bytes) {
  std::lock_guard lock(connection_->mutex_);
  CheckIndex(index);
  if (sqlite3_bind_blob64(stmt_, index + 1, bytes.data(), bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) Fail();
}

void SqliteStatement::BindInt64(int index, int64_t value) {
  std::lock_guard lock(connection_->mutex_);
  CheckIndex(index);
  if (sqlite3_bind_int64(stmt_, index + 1, value) != SQLITE_OK) Fail();
}

// Begins a transaction implicitly, as RunExecute does, but without the run bookkeeping: a failure
// here neither fails a run nor is recorded for watchers. The statement is reset before stepping,
// which drops any row position left by Next, and again afterwards, so it holds nothing open
// between calls.
int64_t SqliteStatement::Execute() {
  std::lock_guard lock(connection_->mutex_);
  // Does not reopen: a closed connection is an error here.
  if (!connection_->DoConnected()) throw Error("the connection is closed");
  if (!connection_->DoInTransaction()) connection_->DoBegin();
  sqlite3_reset(stmt_);
  onRow_ = false;
  const int64_t before = sqlite3_total_changes64(connection_->db_);
  int rc;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {}
  if (rc != SQLITE_DONE) {
    sqlite3_reset(stmt_);
    Fail();
  }
  sqlite3_reset(stmt_);
  return sqlite3_total_changes64(connection_->db_) - before;
}

// Steps one row without beginning a transaction. The row stays readable through Text, Int64 and
// IsNull until the next step or reset; SQLITE_DONE returns false.
bool SqliteStatement::Next() {
  std::lock_guard lock(connection_->mutex_);
  const int rc = sqlite3_step(stmt_);
  onRow_ = rc == SQLITE_ROW;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail();
  return onRow_;
}

void SqliteStatement::Reset() {
  std::lock_guard lock(connection_->mutex_);
  sqlite3_reset(stmt_);
  onRow_ = false;
}

// Compares ASCII case-insensitively against the names read at construction, and returns -1 when
// none matches.
int SqliteStatement::FieldIndex(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    const std::string& n = names_[i];
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return static_cast<int>(i);
  }
  return -1;
}

bool SqliteStatement::IsNull(int index) const {
  if (index < 0 || index >= FieldCount()) throw Error("field index " + detail::FormatInt(index) + " out of range");
  // Before the first Next, after the last row or after Reset, every field reads as NULL.
  return !onRow_ || sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

// The view points into SQLite's buffer and stays valid only until the next Next, Reset or Execute
// on this statement. Blobs come back as raw bytes.
std::string_view SqliteStatement::Text(int index) const {
  if (IsNull(index)) return {};
  const void* data = sqlite3_column_type(stmt_, index) == SQLITE_BLOB ? sqlite3_column_blob(stmt_, index)
                                                                      : sqlite3_column_text(stmt_, index);
  const auto* p = static_cast<const char*>(data);
  return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

// NULL, or being off a row, reads as 0.
int64_t SqliteStatement::Int64(int index) const { return IsNull(index) ? 0 : sqlite3_column_int64(stmt_, index); }

}  // namespace lode::db
