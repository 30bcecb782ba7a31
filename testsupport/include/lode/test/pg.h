// The PostgreSQL cluster of the tests, as a test program sees it.
//
// CTest's fixture pg_cluster (scripts/pgtest) starts a private cluster with a template
// database of the current schema and hands its coordinates to test programs through the
// file named by LODE_TEST_PGENV. Each test program works in its own clone of the template.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct pg_conn;

namespace lode::test {

struct PgServer {
  std::string host;  // TCP address of the cluster (127.0.0.1)
  int port = 0;
  std::string user, password;  // the test login: member of role_verkant, CREATEDB
  std::string adminUser, adminPassword;  // the administration login: superuser, over TCP
  std::string templateDb;  // database of the current schema version
  std::string superuser;  // connects through socketDir only
  std::string socketDir;
};

// The cluster, read from the file named by LODE_TEST_PGENV or, without it, from the
// LODE_TEST_PG* variables themselves. Ends the program with a message when neither is set.
const PgServer& Server();

// The database of this test program: cloned from the template on first call, dropped at exit.
const std::string& FreshDatabase();

// Another new database, cloned from fromTemplate (the schema template when empty);
// dropped at exit.
std::string CreateDatabase(const std::string& fromTemplate = "");

// The text of a schema script of sql/sqlPG ("schema_0.sql", "migration_55.sql").
std::string SchemaScript(const std::string& name);

// A new database at schema version `version`, built the way the administration program
// builds one: schema_0.sql (version 49), then each migration up to `version`, every file
// run as one command by the superuser. Below 49 it stays empty. Dropped at exit.
std::string DatabaseAtVersion(int version);

// A name for a database that the code under test creates: dropped at exit, when it exists,
// like the clones.
std::string NewDatabaseName();

// A name for a login (role) that a test or the code under test creates: this program's
// database name followed by suffix; dropped at exit, when it exists. Roles belong to the
// whole cluster, hence the prefix.
std::string NewLoginName(const std::string& suffix);

// Every object of schema public with its kind and column list, as one text: equal for
// databases of the same schema however they were built.
std::string SchemaOutline(const std::string& db);

// libpq connection strings: the test login and the administration login over TCP, and the
// superuser over the socket folder.
std::string ConnInfo(const std::string& db);
std::string AdminConnInfo(const std::string& db);
std::string SuperConnInfo(const std::string& db);

// Runs SQL (one or more statements) on a new connection; throws std::runtime_error with the
// server's message when the connection or a statement fails.
void Exec(const std::string& conninfo, const std::string& sql);

// Runs one query on a new connection and answers its rows as text (std::nullopt for NULL);
// throws like Exec.
using Row = std::vector<std::optional<std::string>>;
std::vector<Row> Query(const std::string& conninfo, const std::string& sql);

// Another session holding what a statement locks (rows read FOR UPDATE, say): on a connection
// of its own (conninfo: ConnInfo(db), say, as an ordinary login may), the statement in an open
// transaction, held until Release() or destruction. Throws like Exec when the statement fails.
class HeldTransaction {
 public:
  HeldTransaction(const std::string& conninfo, const std::string& sql);
  ~HeldTransaction();
  HeldTransaction(const HeldTransaction&) = delete;
  HeldTransaction& operator=(const HeldTransaction&) = delete;
  void Release();

 private:
  ::pg_conn* conn_ = nullptr;
};

// Another session holding tables locked: "LOCK TABLE <tables> IN <mode> MODE" (tables: one
// name or several, comma-separated), held as HeldTransaction holds it.
class TableLock : public HeldTransaction {
 public:
  TableLock(const std::string& conninfo, const std::string& tables, const std::string& mode = "ACCESS EXCLUSIVE")
      : HeldTransaction(conninfo, "LOCK TABLE " + tables + " IN " + mode + " MODE") {}
};

// Cancels (pg_cancel_backend), every interval until destroyed, the statements of other
// sessions of db whose text holds text: for benchmarks that stop slow work rather than wait
// for it.
class BackendCanceller {
 public:
  BackendCanceller(const std::string& db, const std::string& text, std::chrono::milliseconds interval);
  ~BackendCanceller();
  BackendCanceller(const BackendCanceller&) = delete;
  BackendCanceller& operator=(const BackendCanceller&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace lode::test
