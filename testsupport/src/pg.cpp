/*
 * Connects test programs to a shared PostgreSQL test cluster. Settings are read once, from a
 * cluster file or from environment variables, into a PgServer, and connection strings for the
 * test, administration and superuser logins are built from them. Exec and Query each open a
 * connection for a single call. Databases and logins made here are recorded along with the id of
 * the process that made them. Exit handlers in that process alone drop them, databases before
 * logins. HeldTransaction and BackendCanceller keep a connection or a polling thread alive as long
 * as the object lives.
 */
#include "lode/test/pg.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace lode::test {
namespace {

// Exits instead of throwing: without cluster settings no test can run, and the death tests expect
// EXIT_FAILURE and this text on stderr.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "lode::test: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(EXIT_FAILURE);
}

std::map<std::string, std::string> ReadSettings() {
  std::map<std::string, std::string> values;
  // A set, non-empty LODE_TEST_PGENV wins: only the file is read and the LODE_TEST_PG* variables
  // are ignored.
  if (const char* path = std::getenv("LODE_TEST_PGENV"); path && *path) {
    std::ifstream in(path);
    if (!in) Fail(std::string("cannot read the cluster file ") + path + " (LODE_TEST_PGENV); is the cluster started?");
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      // Lines split at the first '=', so a value may hold '=': LODE_TEST_PGPASSWORD=a=b gives the
      // value a=b. Lines without '=' are skipped, and a repeated key keeps its last value.
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }
  static const char* const kKeys[] = {"LODE_TEST_PGHOST",      "LODE_TEST_PGPORT",      "LODE_TEST_PGUSER",
                                      "LODE_TEST_PGPASSWORD",  "LODE_TEST_PGTEMPLATE",  "LODE_TEST_PGSUPERUSER",
                                      "LODE_TEST_PGSOCKETDIR", "LODE_TEST_PGADMINUSER", "LODE_TEST_PGADMINPASSWORD"};
  for (const char* key : kKeys)
    if (const char* value = std::getenv(key)) values[key] = value;
  // Only a total absence is reported here; a single missing or empty key is caught by LoadServer.
  if (values.empty())
    Fail(
        "no test cluster: set LODE_TEST_PGENV=<build>/pgtest/cluster.env (scripts/pgtest start <build>) "
        "or the LODE_TEST_PG* variables");
  return values;
}

PgServer LoadServer() {
  auto values = ReadSettings();
  auto get = [&](const char* key) {
    auto it = values.find(key);
    // An empty value counts as missing, so every PgServer field comes out non-empty.
    if (it == values.end() || it->second.empty()) Fail(std::string("the test cluster settings lack ") + key);
    return it->second;
  };
  PgServer s;
  s.host = get("LODE_TEST_PGHOST");
  try {
    // std::stoi throws on text with no leading number or on an int overflow; text such as 5432x
    // still yields 5432.
    s.port = std::stoi(get("LODE_TEST_PGPORT"));
  } catch (const std::exception&) {
    Fail("LODE_TEST_PGPORT is not a number");
  }
  s.user = get("LODE_TEST_PGUSER");
  s.password = get("LODE_TEST_PGPASSWORD");
  s.adminUser = get("LODE_TEST_PGADMINUSER");
  s.adminPassword = get("LODE_TEST_PGADMINPASSWORD");
  s.templateDb = get("LODE_TEST_PGTEMPLATE");
  s.superuser = get("LODE_TEST_PGSUPERUSER");
  s.socketDir = get("LODE_TEST_PGSOCKETDIR");
  return s;
}

// A value in a libpq connection string: quoted, with ' and \ escaped.
std::string Quote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    // Quote and backslash get a backslash before them: O'Brien becomes 'O\'Brien'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The tests' own connections to the cluster wait for its login as long as a loaded machine
// may keep it (its logins' slowest, under three times the load of its cores, took 11 s); the
// bound only ends a test whose cluster is gone.
std::string Connection(const std::string& host, const std::string& user, const std::string& password,
                       const std::string& db) {
  // The port always comes from the shared settings. The host may be the socket folder, which libpq
  // takes as a Unix-domain socket when it starts with '/'.
  std::string info = "host=" + Quote(host) + " port=" + std::to_string(Server().port) + " user=" + Quote(user) +
                     " dbname=" + Quote(db) + " connect_timeout=60";
  // An empty password is left out entirely, as it is for the superuser over the socket.
  if (!password.empty()) info += " password=" + Quote(password);
  return info;
}

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

void IgnoreNotice(void*, const char*) {}

Conn Connect(const std::string& conninfo) {
  Conn conn(PQconnectdb(conninfo.c_str()));
  // PQconnectdb gives null only when it cannot allocate. Other failures return a connection with a
  // bad status; its message is thrown, and Conn still frees it.
  if (!conn) throw std::runtime_error("out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  // Without this, libpq's default processor would print server notices to stderr, such as those
  // from DROP ... IF EXISTS on a missing object.
  PQsetNoticeProcessor(conn.get(), IgnoreNotice, nullptr);
  return conn;
}

// A quoted SQL identifier.
std::string Ident(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    // Embedded double quotes are doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Databases this process created. A forked child (a death test, say) inherits the list
// but must not drop its parent's databases, hence the owner's pid.
struct Created {
  std::mutex mutex;
  std::vector<std::string> names;
  pid_t owner = 0;
};

Created& CreatedDatabases() {
  static Created* created = new Created;  // never destroyed: used by the exit handler
  return *created;
}

void DropCreatedDatabases() {
  Created& created = CreatedDatabases();
  std::lock_guard lock(created.mutex);
  // A process that never registered a database here drops nothing, even a forked child that
  // inherited its parent's list.
  if (created.owner != getpid()) return;
  for (const auto& name : created.names) {
    try {
      // FORCE ends sessions still attached to the database, which would otherwise block the drop.
      // A failure on one name is reported and the rest are still tried.
      Exec(SuperConnInfo("postgres"), "DROP DATABASE IF EXISTS " + Ident(name) + " WITH (FORCE)");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "lode::test: cannot drop database %s: %s\n", name.c_str(), e.what());
    }
  }
  // Cleared so that a second call does nothing, as when DropNamedLogins runs first and this
  // handler runs later.
  created.names.clear();
}

std::string GeneratedName() {
  static std::atomic<unsigned> counter{0};
  // The salt keeps names apart when a process id recurs against the same cluster; a name looks
  // like lt_4321_57012_3.
  static const unsigned salt = std::random_device{}() % 100000;
  return "lt_" + std::to_string(getpid()) + "_" + std::to_string(salt) + "_" + std::to_string(++counter);
}

// Drops the database at exit.
void Register(const std::string& name) {
  Created& created = CreatedDatabases();
  std::lock_guard lock(created.mutex);
  if (created.owner != getpid()) {  // first database of this process
    // Drops names inherited through fork, so a child never drops its parent's databases.
    created.names.clear();
    created.owner = getpid();
    // The flag and the registered handler are both copied into a forked child. A child whose
    // parent already registered therefore needs no second handler; the inherited one reads the
    // child's own list.
    static std::once_flag registered;
    // The handler needs the server's settings: made first, they are destroyed after it ran.
    std::call_once(registered, [] {
      Server();
      std::atexit(DropCreatedDatabases);
    });
  }
  created.names.push_back(name);
}

// Logins this process named, dropped at exit by the process that named them.
struct Logins {
  std::mutex mutex;
  std::vector<std::string> names;
  pid_t owner = 0;
};

Logins& NamedLogins() {
  static Logins* logins = new Logins;  // never destroyed: used by the exit handler
  return *logins;
}

void DropNamedLogins() {
  // Grants inside a database keep a role from being dropped: the databases go first.
  DropCreatedDatabases();
  Logins& logins = NamedLogins();
  std::lock_guard lock(logins.mutex);
  // As in DropCreatedDatabases, only the process that named the logins drops them.
  if (logins.owner != getpid()) return;
  for (const auto& name : logins.names) {
    try {
      Exec(SuperConnInfo("postgres"), "DROP ROLE IF EXISTS " + Ident(name));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "lode::test: cannot drop login %s: %s\n", name.c_str(), e.what());
    }
  }
  logins.names.clear();
}

}  // namespace

std::string NewLoginName(const std::string& suffix) {
  // Building on this process's fresh database makes the login unique per process: suffix _r gives
  // lt_4321_57012_1_r. The login is only named here, not created.
  const std::string name = FreshDatabase() + suffix;
  Logins& logins = NamedLogins();
  std::lock_guard lock(logins.mutex);
  if (logins.owner != getpid()) {
    logins.names.clear();
    logins.owner = getpid();
    static std::once_flag registered;
    // This is registered after FreshDatabase's handler, so at exit it runs first. It drops
    // databases, then roles, and leaves the later handler an empty list.
    std::call_once(registered, [] { std::atexit(DropNamedLogins); });
  }
  logins.names.push_back(name);
  return name;
}

std::string NewDatabaseName() {
  std::string name = GeneratedName();
  // Only the name is reserved; the caller creates the database. A name never created does no harm
  // at exit, thanks to IF EXISTS.
  Register(name);
  return name;
}

const PgServer& Server() {
  // Read on first use; missing or bad settings end the process through Fail.
  static const PgServer server = LoadServer();
  return server;
}

std::string ConnInfo(const std::string& db) {
  const PgServer& s = Server();
  return Connection(s.host, s.user, s.password, db);
}

std::string AdminConnInfo(const std::string& db) {
  const PgServer& s = Server();
  return Connection(s.host, s.adminUser, s.adminPassword, db);
}

std::string SuperConnInfo(const std::string& db) {
  const PgServer& s = Server();
  return Connection(s.socketDir, s.superuser, "", db);
}

void Exec(const std::string& conninfo, const std::string& sql) {
  Conn conn = Connect(conninfo);
  // PQexec runs every statement in the string, so a whole script can be passed. The connection
  // closes when conn leaves scope.
  Result result(PQexec(conn.get(), sql.c_str()));
  ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  // Empty queries pass along with commands and queries. A null result means libpq itself failed,
  // so the connection's message is used.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY)
    throw std::runtime_error(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn.get()));
}

std::vector<Row> Query(const std::string& conninfo, const std::string& sql) {
  Conn conn = Connect(conninfo);
  Result result(PQexec(conn.get(), sql.c_str()));
  // Only statements that return rows succeed: a plain command gives PGRES_COMMAND_OK and throws.
  if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK)
    throw std::runtime_error(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn.get()));
  // Rows are sized first, then filled cell by cell; SQL NULL becomes an empty optional, and any
  // other value its text.
  std::vector<Row> rows(PQntuples(result.get()));
  for (int r = 0; r < PQntuples(result.get()); ++r)
    for (int f = 0; f < PQnfields(result.get()); ++f)
      rows[r].push_back(PQgetisnull(result.get(), r, f) ? std::nullopt
                                                        : std::optional<std::string>(PQgetvalue(result.get(), r, f)));
  return rows;
}

std::string CreateDatabase(const std::string& fromTemplate) {
  // An empty argument clones the cluster's configured template.
  const std::string source = fromTemplate.empty() ? Server().templateDb : fromTemplate;
  const std::string name = GeneratedName();
  Exec(SuperConnInfo("postgres"), "CREATE DATABASE " + Ident(name) + " TEMPLATE " + Ident(source));
  // Registered only after CREATE succeeds, so a failed clone (for example from a missing template)
  // leaves nothing to drop.
  Register(name);
  return name;
}

std::string SchemaScript(const std::string& name) {
  std::ifstream in(std::string(LODE_SQL_DIR) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("no schema script " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string DatabaseAtVersion(int version) {
  std::string db = CreateDatabase("template0");
  // Version 49 is the base script, and each later version adds one migration in order. Version 52
  // runs schema_0.sql, then migrations 50, 51 and 52. Below 49, the database stays an empty
  // template0 clone.
  if (version >= 49) Exec(SuperConnInfo(db), SchemaScript("schema_0.sql"));
  for (int n = 50; n <= version; ++n) Exec(SuperConnInfo(db), SchemaScript("migration_" + std::to_string(n) + ".sql"));
  return db;
}

const std::string& FreshDatabase() {
  // Created once per process on first call; later calls return the same name, including in a
  // forked child.
  static const std::string name = CreateDatabase();
  return name;
}

std::string SchemaOutline(const std::string& db) {
  // Gives one sorted line per item of schema public: a relation as relkind, name and typed
  // columns, e.g. "r t(id integer)", and a function as prokind, name and argument types.
  const auto rows = Query(SuperConnInfo(db), R"(
    SELECT string_agg(item, E'\n' ORDER BY item) FROM (
      SELECT c.relkind::text || ' ' || c.relname || '(' ||
             coalesce((SELECT string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod), ', ' ORDER BY a.attnum)
                       FROM pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped), '') || ')'
      FROM pg_class c WHERE c.relnamespace = 'public'::regnamespace
      UNION ALL
      SELECT p.prokind::text || ' ' || p.proname || '(' || pg_get_function_identity_arguments(p.oid) || ')'
      FROM pg_proc p WHERE p.pronamespace = 'public'::regnamespace) objects(item))");
  // With no objects, string_agg yields NULL, which is returned as an empty string.
  return rows.empty() || rows[0].empty() || !rows[0][0] ? std::string() : *rows[0][0];
}

HeldTransaction::HeldTransaction(const std::string& conninfo, const std::string& sql) {
  Conn conn = Connect(conninfo);
  // BEGIN and the statement are sent in one call, and the status checked is that of the last
  // statement.
  Result result(PQexec(conn.get(), ("BEGIN; " + sql).c_str()));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw std::runtime_error(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn.get()));
  // Ownership moves to the raw member only on success; a throw above lets Conn close the
  // connection and roll back.
  conn_ = conn.release();
}

HeldTransaction::~HeldTransaction() { Release(); }

void HeldTransaction::Release() {
  // The transaction ends with the connection, and its locks with it.
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

BackendCanceller::BackendCanceller(const std::string& db, const std::string& text, std::chrono::milliseconds interval) {
  std::string pattern;
  // Single quotes are doubled to fit inside the SQL literal: it's becomes it''s.
  for (char c : text) pattern += c == '\'' ? std::string("''") : std::string(1, c);
  // Statements of this database only: other programs on the cluster may send the same text.
  const std::string sql =
      "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND "
      "query LIKE '%" +
      pattern + "%' AND pid <> pg_backend_pid()";
  // The connection string is computed once and copied into the thread; every pass opens a fresh
  // connection with it.
  thread_ = std::thread([this, conninfo = SuperConnInfo(db), sql, interval] {
    while (!done_) {
      Exec(conninfo, sql);
      std::this_thread::sleep_for(interval);
    }
  });
}

BackendCanceller::~BackendCanceller() {
  // The thread sees done_ only between passes, so destruction may wait up to one interval plus one
  // query.
  done_ = true;
  thread_.join();
}

}  // namespace lode::test
