// The engine session as a host sees it: the library loaded with dlopen, sessions from
// GetConnector and GetModuleObject, every call through the public interfaces. Runs
// against the test cluster and, for ODBC sessions, the test program's own ODBC setup.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lode/schema_version.h"
#include "lode/test/engine_host.h"
#include "lode/test/pg_refusals.h"
#include "lode/test/odbc.h"

namespace {

namespace pgtest = lode::test;

// The host's log: every kind, kept for the checks.
struct LogLine {
  uint32_t kind;
  std::string text;
};
std::mutex logMutex;
std::vector<LogLine> logLines;

// Called (a copy of it) with each line on the thread that logs it, before the line is kept: a
// test acts at a point of the engine's work that only its log shows.
using LogHook = std::function<void(const std::string&)>;
std::mutex hookMutex;
LogHook logHook;

void SetLogHook(LogHook hook) {
  std::lock_guard lock(hookMutex);
  logHook = std::move(hook);
}

void Capture(uint32_t kind, const char16_t* text) {
  std::string line = lode::ToUtf8(text);
  LogHook hook;
  {
    std::lock_guard lock(hookMutex);
    hook = logHook;
  }
  if (hook) hook(line);
  std::lock_guard lock(logMutex);
  logLines.push_back({kind, std::move(line)});
}

std::vector<LogLine> TakeLog() {
  std::lock_guard lock(logMutex);
  return std::exchange(logLines, {});
}

using lode::Ref;
using lode::test::Connect;
using lode::test::Connected;
using lode::test::ConnectPg;
using lode::test::LastError;
using lode::test::Lib;
using lode::test::ServerText;
using lode::test::Take;

int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);  // nothing listens there now
  return ntohs(a.sin_port);
}

// A database server that never answers: a loopback port whose connections the kernel takes
// in and nobody reads.
class SilentPort {
 public:
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 128) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no loopback port for a silent server");
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pgtest::OdbcConfig();  // before the engine's first ODBC call
    Lib().resetLogger();
    for (int kind = 1; kind <= 8; ++kind) Lib().setLogParams(kind, Capture);
    Lib().setLogMode(1);
  }
  void SetUp() override {
    ASSERT_EQ(Lib().getConnector(session_.out()), S_OK);
    TakeLog();
  }
  Ref<IGeoConnectDB> session_;
};

TEST_F(Session, ConnectsToTheCurrentSchema) {
  // The schema keeps one VERSIONINFO row per applied version; the highest counts.
  EXPECT_EQ(pgtest::Query(pgtest::ConnInfo(pgtest::FreshDatabase()), "SELECT min(vers) FROM versioninfo")[0][0], "49");
  const Connected c = ConnectPg(session_.get());
  ASSERT_EQ(c.result, S_OK) << c.msg;
  EXPECT_EQ(c.msg, "TgeoDB.ConnectDB. Version:" + std::to_string(lode::kSchemaVersion) + " Type:PostgresSQL");
  int32_t version = 0;
  LbStr typeName = nullptr;
  EXPECT_EQ(session_->GetVersion(&version, &typeName), S_OK);
  EXPECT_EQ(version, lode::kSchemaVersion);
  EXPECT_EQ(Take(typeName), "PostgresSQL");
}

// Databases of version 62 are shared with every host of that schema: the engine works on
// one built to it by the schema scripts, as a host of the same schema does.
TEST_F(Session, ADatabaseTheScriptsBuiltToVersion62IsAccepted) {
  const std::string db = pgtest::DatabaseAtVersion(62);
  EXPECT_EQ(pgtest::Query(pgtest::ConnInfo(db), "SELECT max(vers) FROM versioninfo")[0][0], "62");
  const Connected c = ConnectPg(session_.get(), db);
  ASSERT_EQ(c.result, S_OK) << c.msg;
  EXPECT_EQ(c.msg, "TgeoDB.ConnectDB. Version:62 Type:PostgresSQL");
  Ref<IGeoProjects> projects;
  EXPECT_EQ(session_->GetProjects(projects.out()), S_OK) << LastError(session_.get());
  EXPECT_NE(projects.get(), nullptr);
}

TEST_F(Session, OlderSchemaIsConnectedButRefused) {
  // Built with the scripts up to the previous version, as such a database really is.
  const int older = lode::kSchemaVersion - 1;
  const Connected c = ConnectPg(session_.get(), pgtest::DatabaseAtVersion(older));
  EXPECT_EQ(c.result, S_FALSE) << c.msg;
  EXPECT_EQ(c.msg, "TgeoDB.ConnectDB. Version:" + std::to_string(older) + " Type:PostgresSQL");
  Ref<IGeoProjects> projects;
  EXPECT_EQ(session_->GetProjects(projects.out()), S_FALSE);
  EXPECT_EQ(projects.get(), nullptr);
  EXPECT_EQ(LastError(session_.get()), "TgeoDB.GetProjects. Not connected to database. S_FALSE");
  EXPECT_EQ(LastError(session_.get()), "");
}

TEST_F(Session, FailedConnectionsSayWhereAndNeverShowThePassword) {
  const auto& s = pgtest::Server();
  const std::string db = pgtest::FreshDatabase();
  const std::string wrongPassword = "Wr0ng-p4ss-" + std::to_string(getpid());
  const int closed = ClosedPort();
  // The cluster's socket folder admits its superuser for the operating-system user running
  // these tests: named as the server, it would be a login without a password.
  const std::string socket = s.socketDir + ":" + std::to_string(s.port);
  // msg: the client's answer, without the driver's text; reason: what the log adds of it.
  struct Case {
    const char* what;
    std::string user, password, server, database, msg, reason;
  } cases[] = {
      {"wrong password", s.user, wrongPassword, ServerText(), db,
       "[ConnectDB.Except] TPostgreSQL.ConnectDB. Unable to connect to database " + ServerText() + " " + db + " " +
           s.user + ", stage: try connect",
       "password authentication failed for user \"" + s.user + "\""},
      {"nobody listens", s.user, s.password, ServerText(closed), db,
       "[ConnectDB.Except] TPostgreSQL.ConnectDB. Unable to connect to database " + ServerText(closed) + " " + db +
           " " + s.user + ", stage: try connect",
       "Connection refused"},
      {"no such database", s.user, s.password, ServerText(), "lode_missing_db",
       "[ConnectDB.Except] TPostgreSQL.ConnectDB. Unable to connect to database " + ServerText() + " lode_missing_db " +
           s.user + ", stage: try connect",
       "database \"lode_missing_db\" does not exist"},
      {"a socket folder", s.superuser, "", socket, db,
       "[ConnectDB.Except] TPostgreSQL.ConnectDB. Unable to connect to database " + socket + " " + db + " " +
           s.superuser + ", stage: check server",
       ""},
      {"a host list", s.user, s.password, ServerText() + "," + ServerText(), db,
       "[ConnectDB.Except] TPostgreSQL.ConnectDB. Unable to connect to database " + ServerText() + "," + ServerText() +
           " " + db + " " + s.user + ", stage: check server",
       ""},
      {"connection words", s.superuser, "", "host=" + s.socketDir + "\nport=1", db,
       "[ConnectDB.Except] TPostgreSQL.ConnectDB. Unable to connect to database host=" + s.socketDir + "?port=1 " + db +
           " " + s.superuser + ", stage: check server",
       ""},
      {"a name given an address nobody listens at", s.user, s.password,
       "lodebase-test.invalid:" + std::to_string(closed) + "@" + s.host, db,
       "[ConnectDB.Except] TPostgreSQL.ConnectDB. Unable to connect to database lodebase-test.invalid:" +
           std::to_string(closed) + " " + db + " " + s.user + ", stage: try connect",
       "Connection refused"},
      {"a name given a name to connect to", s.user, s.password, ServerText() + "@localhost", db,
       "[ConnectDB.Except] TPostgreSQL.ConnectDB. Unable to connect to database " + ServerText() + "@localhost " + db +
           " " + s.user + ", stage: check server",
       ""},
  };
  for (const auto& c : cases) {
    TakeLog();
    const Connected r = Connect(session_.get(), kDBTypePostgreSQL, c.user, c.password, c.server, c.database);
    EXPECT_EQ(r.result, E_EXCEPT) << c.what;
    EXPECT_EQ(r.msg, c.msg) << c.what;
    EXPECT_EQ(r.msg.find(c.reason.empty() ? "\n" : c.reason), std::string::npos) << c.what;
    // The log keeps why the driver failed, on the line of the failure.
    bool logged = false;
    for (const auto& line : TakeLog()) {
      EXPECT_EQ(line.text.find(wrongPassword), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find(s.password), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
      logged = logged || (line.text.starts_with(c.msg) && line.text.find(c.reason) != std::string::npos);
    }
    EXPECT_TRUE(logged) << c.what << ": " << c.reason;
  }

  const Connected wrongKind = Connect(session_.get(), 1, s.user, s.password, ServerText(), db);
  EXPECT_EQ(wrongKind.result, S_FALSE);
  EXPECT_EQ(wrongKind.msg, "Error CreateConnector FB");
  EXPECT_EQ(LastError(session_.get()), "Error CreateConnector FB");
  EXPECT_EQ(LastError(session_.get()), "");
}

// The driver's reason holds a line for each address tried, as many as a name resolves to: in the
// log it is cut to about 2 KB, saying so, while a short one stays whole. (Uncut, a name with
// hundreds of addresses would write lines of tens of kilobytes for each failed login.)
TEST_F(Session, ALongDriverReasonIsCutInTheLog) {
  const auto& s = pgtest::Server();
  const std::string db = pgtest::FreshDatabase();
  const std::string closed = std::to_string(ClosedPort());
  std::string many;  // nobody listens at that port on any of them
  for (int i = 1; i <= 60; ++i) many += (i > 1 ? ",127.0.0." : "127.0.0.") + std::to_string(i);
  const struct {
    std::string server;
    bool cut;
  } cases[] = {{"127.0.0.1:" + closed, false}, {"127.0.0.1:" + closed + "@" + many, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    TakeLog();
    const Connected r = Connect(session_.get(), kDBTypePostgreSQL, s.user, s.password, c.server, db);
    EXPECT_EQ(r.result, E_EXCEPT);
    bool logged = false;
    for (const auto& line : TakeLog()) {
      if (!line.text.starts_with(r.msg)) continue;
      logged = true;
      EXPECT_NE(line.text.find("Connection refused"), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find("(cut at 2048 bytes)") != std::string::npos, c.cut) << line.text;
      EXPECT_LT(line.text.size(), r.msg.size() + 2 * 2048) << line.text;
    }
    EXPECT_TRUE(logged);
  }
}

// A database server that cannot take the connection now (here: no connection free for the
// role) is no refusal of the login: ConnectDB answers E_BUSY, saying so with the server's
// state, and the log keeps the server's reason. A wrong password for the same role, refused
// before the limit is looked at, stays E_EXCEPT. (Told apart, so that a host answers a busy
// server as such, not 401 "wrong login or password" counted against the client.)
TEST_F(Session, AServerThatCannotTakeTheConnectionNowIsBusyNotARefusal) {
  const std::string db = pgtest::FreshDatabase();
  const std::string login = pgtest::NewLoginName("_limited");
  pgtest::Exec(pgtest::SuperConnInfo("postgres"),
               "CREATE ROLE " + login + " LOGIN PASSWORD 'limited pw' CONNECTION LIMIT 0 IN ROLE role_verkant");
  TakeLog();
  const Connected busy = Connect(session_.get(), kDBTypePostgreSQL, login, "limited pw", ServerText(), db);
  EXPECT_EQ(busy.result, E_BUSY);
  EXPECT_EQ(busy.msg, "[ConnectDB.Except] TPostgreSQL.ConnectDB. The database server " + ServerText() +
                          " cannot take the connection now (SQLSTATE 53300) for " + db + " " + login + ". E_BUSY");
  EXPECT_EQ(LastError(session_.get()), busy.msg);
  bool logged = false;
  for (const auto& line : TakeLog()) {
    EXPECT_EQ(line.text.find("limited pw"), std::string::npos) << line.text;
    logged = logged || (line.text.starts_with(busy.msg) &&
                        line.text.find("too many connections for role \"" + login + "\"") != std::string::npos);
  }
  EXPECT_TRUE(logged);

  const Connected refused = Connect(session_.get(), kDBTypePostgreSQL, login, "a wrong password", ServerText(), db);
  EXPECT_EQ(refused.result, E_EXCEPT) << refused.msg;
  pgtest::Exec(pgtest::SuperConnInfo("postgres"), "DROP ROLE " + login);
}

// A database server that refuses the connection before reading the login, without a state (a
// postmaster that cannot start a process for it), cannot take it now either: E_BUSY, the
// server's text in the log. So is a connect this process cannot make for want of descriptors,
// said to be this process's, not the database server's, with the system's reason in the log.
TEST_F(Session, AConnectThatCannotBeMadeNowIsBusyAndSaysWhose) {
  const std::string db = pgtest::FreshDatabase();
  const auto& s = pgtest::Server();
  pgtest::BusyServer noProcess("127.0.0.1", 0, "", pgtest::kCannotForkText);
  const std::string forWhom = " for " + db + " " + s.user + ". E_BUSY";
  const struct {
    const char* what;
    std::string server;
    std::vector<long> refused;  // system calls the connecting thread is refused
    std::string msg, reason;
  } cases[] = {
      {"a server that cannot start a process for it",
       ServerText(noProcess.port()),
       {},
       "[ConnectDB.Except] TPostgreSQL.ConnectDB. The database server " + ServerText(noProcess.port()) +
           " cannot take the connection now (SQLSTATE 53000)" + forWhom,
       pgtest::kCannotForkText},
      {"no descriptor for the socket",
       ServerText(),
       {SYS_socket},
       "[ConnectDB.Except] TPostgreSQL.ConnectDB. This process cannot take the connection now (SQLSTATE 53000): it "
       "has no descriptor, memory, thread or local port free to connect to the database server " +
           ServerText() + forWhom,
       "could not create socket: Too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TakeLog();
    Connected busy{};
    pgtest::RunWithCallsRefused(c.refused, EMFILE, [&] {
      busy = Connect(session_.get(), kDBTypePostgreSQL, s.user, s.password, c.server, db);
    });
    EXPECT_EQ(busy.result, E_BUSY) << busy.msg;
    EXPECT_EQ(busy.msg, c.msg);
    bool logged = false;
    for (const auto& line : TakeLog())
      logged = logged || (line.text.starts_with(busy.msg) && line.text.find(c.reason) != std::string::npos);
    EXPECT_TRUE(logged);
  }
  EXPECT_EQ(ConnectPg(session_.get(), db).result, S_OK);
}

// A database server that takes the connection and does not log the login in within the
// connect's bound (10 s: busy, short of CPU or processes, waiting on a lock) cannot take it now
// either: ConnectDB answers E_BUSY, saying that the server did not answer the login within the
// bound, and the log keeps what the connect did. (Told apart from a refusal, so that a host
// answers a slow server as busy, not "wrong login or password" counted against the client.)
TEST_F(Session, AServerThatDoesNotAnswerTheLoginWithinTheBoundIsBusy) {
  const std::string db = pgtest::FreshDatabase();
  const auto& s = pgtest::Server();
  const SilentPort silent;
  TakeLog();
  const Connected busy = Connect(session_.get(), kDBTypePostgreSQL, s.user, s.password, ServerText(silent.port()), db);
  EXPECT_EQ(busy.result, E_BUSY) << busy.msg;
  EXPECT_EQ(busy.msg, "[ConnectDB.Except] TPostgreSQL.ConnectDB. The database server " + ServerText(silent.port()) +
                          " did not answer the login within 10 s for " + db + " " + s.user +
                          ": it took the connection but did not log it in (busy, or waiting on a lock). E_BUSY");
  EXPECT_EQ(LastError(session_.get()), busy.msg);
  bool logged = false;
  for (const auto& line : TakeLog())
    logged = logged || (line.text.starts_with(busy.msg) &&
                        line.text.find("failed: the server did not answer") != std::string::npos &&
                        line.text.find("timeout expired after 10 s") != std::string::npos);
  EXPECT_TRUE(logged);
  EXPECT_EQ(ConnectPg(session_.get(), db).result, S_OK);
}

// A host that looked the server's name up itself hands the engine the addresses to connect to:
// the engine tries them in order and never looks the name up (".invalid" resolves nowhere).
TEST_F(Session, ConnectsToTheAddressesItIsGivenForAName) {
  const auto& s = pgtest::Server();
  const std::string named = "lodebase-test.invalid:" + std::to_string(s.port);
  // Nobody listens at 127.0.0.2 (the cluster listens at its host only): refused, the next is tried.
  for (const std::string& server : {named + "@" + s.host, named + "@127.0.0.2," + s.host}) {
    const Connected c = Connect(session_.get(), kDBTypePostgreSQL, s.user, s.password, server, pgtest::FreshDatabase());
    EXPECT_EQ(c.result, S_OK) << server << ": " << c.msg;
  }
}

// Another session keeps VERSIONINFO locked (an ordinary login may): the connect's schema
// version read waits no longer than the connect's bound (10 s) and the connect answers E_BUSY,
// not connected. Once the lock is gone a connect logs in, and the bound stays on none of its
// session's later statements: a read kept waiting past it by a lock on GEOPROJECTS goes on.
TEST_F(Session, AVersionReadKeptWaitingEndsWithinTheConnectBound) {
  using namespace std::chrono_literals;
  const std::string db = pgtest::CreateDatabase();
  {
    pgtest::TableLock lock(pgtest::ConnInfo(db), "versioninfo");
    const auto started = std::chrono::steady_clock::now();
    auto connect = std::async(std::launch::async, [&] { return ConnectPg(session_.get(), db); });
    const bool ended = connect.wait_for(20s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - started;
    lock.Release();  // a read still waiting goes on now
    const Connected c = connect.get();
    ASSERT_TRUE(ended) << "the connect still waited 20 s on";
    EXPECT_EQ(c.result, E_BUSY) << c.msg;
    EXPECT_EQ(c.msg,
              "TgeoDB.ConnectDB. The schema version was not read within 10 s: the database kept the read waiting "
              "(another session may hold a lock on VERSIONINFO). E_BUSY");
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 15s);  // the connect itself takes a fraction of a second
    Ref<IGeoProjects> projects;
    EXPECT_EQ(session_->GetProjects(projects.out()), S_FALSE);
  }
  ASSERT_EQ(ConnectPg(session_.get(), db).result, S_OK);
  std::optional<pgtest::TableLock> held(std::in_place, pgtest::ConnInfo(db), "geoprojects");
  auto read = std::async(std::launch::async, [&] {
    Ref<IGeoProjects> projects;
    return session_->GetProjects(projects.out());
  });
  EXPECT_EQ(read.wait_for(11s), std::future_status::timeout) << "the read ended while the lock was held";
  held.reset();
  EXPECT_EQ(read.get(), S_OK) << LastError(session_.get());
}

// A server that no longer answers once the login is in (its backend stopped, the network cut)
// keeps the connect no longer than its bound and a second: the read's statement_timeout is the
// server's own and never comes, so the connection is cut, and the connect answers E_BUSY.
// (Without the cut, the connect would wait until TCP gives up.)
TEST_F(Session, AVersionReadOfAServerThatNoLongerAnswersEndsWithinTheConnectBound) {
  using namespace std::chrono_literals;
  const std::string db = pgtest::CreateDatabase();
  pgtest::TableLock lock(pgtest::ConnInfo(db), "versioninfo");
  const auto started = std::chrono::steady_clock::now();
  auto connect = std::async(std::launch::async, [&] { return ConnectPg(session_.get(), db); });
  const std::string waiting =
      "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND application_name = 'lodebase' "
      "AND wait_event_type = 'Lock'";
  std::vector<pgtest::Row> rows;
  for (const auto until = started + 8s; rows.empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    rows = pgtest::Query(pgtest::SuperConnInfo(db), waiting);
  }
  ASSERT_EQ(rows.size(), 1u) << "the read did not wait for the lock";
  // Stopped, the backend answers nothing, its own timeout included, until it goes on.
  struct Stopped {
    pid_t pid;
    ~Stopped() { ::kill(pid, SIGCONT); }
  } stopped{static_cast<pid_t>(std::stoi(*rows[0][0]))};
  ASSERT_EQ(::kill(stopped.pid, SIGSTOP), 0) << std::strerror(errno);
  const bool ended = connect.wait_for(20s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - started;
  ::kill(stopped.pid, SIGCONT);  // a read still waiting goes on now
  lock.Release();
  const Connected c = connect.get();
  ASSERT_TRUE(ended) << "the connect still waited 20 s on";
  EXPECT_EQ(c.result, E_BUSY) << c.msg;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 15s);
  Ref<IGeoProjects> projects;
  EXPECT_EQ(session_->GetProjects(projects.out()), S_FALSE);
  EXPECT_EQ(ConnectPg(session_.get(), db).result, S_OK);
}

// Only the bound's own cancel is told as the bound (E_BUSY): a version read that fails for
// another reason once the bound has passed (the connect held up before it connected, and the
// session's connection ended by the database before the read) fails as such, so that a host
// does not take a lost database for a lock another session holds.
TEST_F(Session, AVersionReadFailingOtherwisePastTheBoundIsNoBusyAnswer) {
  using namespace std::chrono_literals;
  const std::string db = pgtest::CreateDatabase();
  const auto self = std::this_thread::get_id();
  int step = 0;  // on this thread only
  SetLogHook([&, self](const std::string& line) {
    if (std::this_thread::get_id() != self) return;
    if (step == 0 && line.rfind("TPostgreSQL.ConnectDB: ", 0) == 0) {
      ++step;
      std::this_thread::sleep_for(10500ms);  // past the bound of 10 s
    } else if (step == 1 && line.rfind("TConnectorBASE.Create", 0) == 0) {  // the read's connector
      ++step;
      pgtest::Query(pgtest::SuperConnInfo("postgres"),
                    "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE datname = '" + db +
                        "' AND application_name = 'lodebase'");
    }
  });
  const Connected c = ConnectPg(session_.get(), db);
  SetLogHook(nullptr);
  EXPECT_EQ(c.result, E_EXCEPT) << c.msg;
  EXPECT_EQ(c.msg.rfind("[ConnectDB.Except] ", 0), 0u) << c.msg;
  Ref<IGeoProjects> projects;
  EXPECT_EQ(session_->GetProjects(projects.out()), S_FALSE);
}

// A Disconnect from another thread (a host that stops) ends a connect whose schema version
// read waits for a lock at once, rather than when its bound ends.
TEST_F(Session, DisconnectEndsAVersionReadUnderWay) {
  using namespace std::chrono_literals;
  const std::string db = pgtest::CreateDatabase();
  pgtest::TableLock lock(pgtest::ConnInfo(db), "versioninfo");
  auto connect = std::async(std::launch::async, [&] { return ConnectPg(session_.get(), db); });
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND application_name = 'lodebase' "
      "AND wait_event_type = 'Lock'";
  const auto until = std::chrono::steady_clock::now() + 8s;
  while (pgtest::Query(pgtest::SuperConnInfo(db), waiting)[0][0] != "1" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(pgtest::Query(pgtest::SuperConnInfo(db), waiting)[0][0], "1") << "the read did not wait for the lock";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(session_->Disconnect(), S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const Connected c = connect.get();
  EXPECT_EQ(c.result, E_EXCEPT) << c.msg;
  Ref<IGeoProjects> projects;
  EXPECT_EQ(session_->GetProjects(projects.out()), S_FALSE);
}

// A Disconnect from another thread (a host that stops) ends a connect to a server that never
// answers at once, wherever the connect is once it has begun: waiting for the session's lock
// (behind another connect), making its connector and about to make its connection (when there
// is no connection yet to interrupt), and making it; over rounds, the Disconnect sent after
// varying delays while the connecting thread goes on or is held a moment. The session connects
// again afterwards. (A Disconnect that takes the lock first, or finds no connection yet, must
// still end the connect, not leave it its 10 s.)
TEST_F(Session, ADisconnectEndsAConnectUnderWayWhereverItIs) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const auto& s = pgtest::Server();
  const SilentPort silent;
  const std::string db = pgtest::FreshDatabase();
  constexpr auto kBound = 3s;  // from the Disconnect to the end of the connect; 10 s without it
  const auto connectSilent = [&] {
    return Connect(session_.get(), kDBTypePostgreSQL, s.user, s.password, ServerText(silent.port()), db);
  };

  // Behind another connect, holding the session's lock while it makes its connection.
  {
    std::promise<void> holding;
    auto first = std::async(std::launch::async, [&] {
      const auto self = std::this_thread::get_id();
      bool told = false;  // on this thread only
      SetLogHook([&, self](const std::string& line) {
        if (std::this_thread::get_id() == self && !told && line.rfind("TPostgreSQL.ConnectDB: ", 0) == 0) {
          told = true;
          holding.set_value();
        }
      });
      const Connected c = connectSilent();
      return std::pair{c, Clock::now()};
    });
    holding.get_future().wait();
    SetLogHook(nullptr);
    std::promise<void> calling;
    auto second = std::async(std::launch::async, [&] {
      calling.set_value();
      const Connected c = connectSilent();
      return std::pair{c, Clock::now()};
    });
    calling.get_future().wait();
    std::this_thread::sleep_for(500ms);  // the second waits for the lock by now
    const auto sent = Clock::now();
    EXPECT_EQ(session_->Disconnect(), S_OK);
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    const auto [a, aEnded] = first.get();
    const auto [b, bEnded] = second.get();
    EXPECT_EQ(a.result, E_EXCEPT) << a.msg;
    EXPECT_EQ(b.result, E_EXCEPT) << b.msg;
    EXPECT_EQ(b.msg, "[ConnectDB.Except] TgeoDB.ConnectDB. A Disconnect ended the connect. E_EXCEPT");
    EXPECT_LT(aEnded - sent, kBound);
    EXPECT_LT(bEnded - sent, kBound) << "the connect waiting for the lock ran on";
  }

  // At a line the connecting thread logs: the Disconnect sent from a thread of its own after
  // delay, while the connecting thread is held there for hold.
  struct Point {
    const char* what;
    const char* line;
  };
  const Point points[] = {
      {"making its connector", "TConnectorBASE.Create"},
      {"about to make its connection", "TPostgreSQL.ConnectDB: "},
  };
  const std::chrono::microseconds delays[] = {0us, 100us, 300us, 1000us, 3000us, 10000us};
  const std::chrono::microseconds holds[] = {0us, 5000us};
  Clock::duration longest{};
  for (const Point& point : points)
    for (const auto delay : delays)
      for (const auto hold : holds) {
        SCOPED_TRACE(std::string(point.what) + ", Disconnect after " + std::to_string(delay.count()) +
                     " us, the connect held " + std::to_string(hold.count()) + " us");
        std::promise<Clock::time_point> sent;
        std::future<HRESULT> disconnect;
        auto connect = std::async(std::launch::async, [&] {
          const auto self = std::this_thread::get_id();
          bool told = false;  // on this thread only
          SetLogHook([&, self](const std::string& line) {
            if (std::this_thread::get_id() != self || told || line.rfind(point.line, 0) != 0) return;
            told = true;
            disconnect = std::async(std::launch::async, [&] {
              std::this_thread::sleep_for(delay);
              sent.set_value(Clock::now());
              return session_->Disconnect();
            });
            std::this_thread::sleep_for(hold);
          });
          const Connected c = connectSilent();
          return std::pair{c, Clock::now()};
        });
        const bool ended = connect.wait_for(20s) == std::future_status::ready;
        SetLogHook(nullptr);
        ASSERT_TRUE(ended) << "the connect still ran 20 s on";
        const auto [c, endedAt] = connect.get();
        ASSERT_TRUE(disconnect.valid()) << "the connect logged no \"" << point.line << "\"";
        EXPECT_EQ(disconnect.get(), S_OK);
        EXPECT_EQ(c.result, E_EXCEPT) << c.msg;
        const auto took = endedAt - sent.get_future().get();
        EXPECT_LT(took, kBound) << "the connect ended " << std::chrono::duration<double>(took).count()
                                << " s after the Disconnect";
        longest = std::max(longest, took);
      }
  std::printf("[ figures ] the longest connect ended %.3f s after its Disconnect\n",
              std::chrono::duration<double>(longest).count());

  // A Disconnect ends the connects under way, not the next one.
  EXPECT_EQ(session_->Disconnect(), S_OK);
  const Connected c = ConnectPg(session_.get(), db);
  ASSERT_EQ(c.result, S_OK) << c.msg;
  Ref<IGeoProjects> projects;
  EXPECT_EQ(session_->GetProjects(projects.out()), S_OK) << LastError(session_.get());
}

TEST_F(Session, UserInformation) {
  const auto& s = pgtest::Server();
  const std::string db = pgtest::CreateDatabase();
  ASSERT_EQ(ConnectPg(session_.get(), db).result, S_OK);
  Ref<IGeoUserInfo> info;
  ASSERT_EQ(session_->GetUserInfo(info.out()), S_OK);
  EXPECT_EQ(info->GetUserID(), -1);  // no USERS row
  LbStr text = nullptr;
  info->GetFullName(&text);
  EXPECT_EQ(Take(text), "()FullName()");
  info->GetUserName(&text);
  EXPECT_EQ(Take(text), s.user);

  const auto id = pgtest::Query(pgtest::SuperConnInfo(db), "INSERT INTO users (username, fullname) VALUES ('" + s.user +
                                                               "', 'Иван О''Брайен') RETURNING userid")[0][0];
  ASSERT_EQ(session_->GetUserInfo(info.out()), S_OK);
  EXPECT_EQ(info->GetUserID(), -1);  // looked up once per connection
  ASSERT_EQ(ConnectPg(session_.get(), db).result, S_OK);
  ASSERT_EQ(session_->GetUserInfo(info.out()), S_OK);
  EXPECT_EQ(std::to_string(info->GetUserID()), *id);
  info->GetFullName(&text);
  EXPECT_EQ(Take(text), "Иван О'Брайен");

  // The session's second interface is the session itself.
  Ref<IGeoConnectDB> same;
  ASSERT_EQ(info->QueryInterface(IGeoConnectDB::kIid, reinterpret_cast<void**>(same.out())), S_OK);
  EXPECT_EQ(same.get(), session_.get());
}

TEST_F(Session, DisconnectEndsTheDataCalls) {
  ASSERT_EQ(ConnectPg(session_.get()).result, S_OK);
  EXPECT_EQ(session_->Disconnect(), S_OK);
  Ref<IGeoProjects> projects;
  EXPECT_EQ(session_->GetProjects(projects.out()), S_FALSE);
  EXPECT_EQ(LastError(session_.get()), "TgeoDB.GetProjects. Not connected to database. S_FALSE");
  Ref<IGeoUserInfo> info;
  EXPECT_EQ(session_->GetUserInfo(info.out()), S_FALSE);
  EXPECT_EQ(LastError(session_.get()), "TgeoDB.GetUserInfo. Not connected to database. S_FALSE");
  EXPECT_EQ(session_->Disconnect(), S_OK);
}

TEST_F(Session, TablesAreLookedUpByValue) {
  ASSERT_EQ(ConnectPg(session_.get()).result, S_OK);
  const std::string conn = pgtest::ConnInfo(pgtest::FreshDatabase());
  pgtest::Exec(conn,
               "INSERT INTO geotables (gt_projectid, gt_id, gt_pid, gt_name, gt_type, gt_table) VALUES "
               "('11111111-1111-1111-1111-111111111111', 'aaaaaaaa-0000-0000-0000-000000000001', "
               "'aaaaaaaa-0000-0000-0000-000000000001', 'Self', 11, 'GEO_11_40001'), "
               "('11111111-1111-1111-1111-111111111111', 'aaaaaaaa-0000-0000-0000-000000000002', "
               "'aaaaaaaa-0000-0000-0000-000000000003', 'A', 11, 'GEO_11_40002'), "
               "('11111111-1111-1111-1111-111111111111', 'aaaaaaaa-0000-0000-0000-000000000003', "
               "'aaaaaaaa-0000-0000-0000-000000000002', 'B', 11, 'GEO_11_40003')");
  Ref<IGeoTable> table;
  struct Case {
    const char* name;
    HRESULT result;
  } byName[] = {
      {"x' OR '1'='1", E_EMPTY_LIST}, {"Self", E_EMPTY_LIST}, {"GEO_11_4000'; DROP TABLE users; --", E_EMPTY_LIST}};
  for (const auto& c : byName) {
    lode::BStr name = lode::BStr::FromUtf8(c.name);
    EXPECT_EQ(session_->GetTableByName(name.get(), table.out()), c.result) << c.name;
  }
  // A damaged catalogue (a table its own ancestor) answers S_FALSE instead of recursing.
  for (const char* id : {"AAAAAAAA-0000-0000-0000-000000000001", "AAAAAAAA-0000-0000-0000-000000000002"}) {
    EXPECT_EQ(session_->GetTableByID(*lode::ParseGuid(std::string_view(id)), table.out()), S_FALSE);
    EXPECT_NE(LastError(session_.get()).find("form a loop"), std::string::npos) << id;
  }
  EXPECT_EQ(session_->GetTableByID(lode::MakeGuid("AAAAAAAA-0000-0000-0000-00000000FFFF"), table.out()), S_FALSE);
  // A chain of 65 tables below a project: the 64 upper ones open, the 65th is too deep.
  pgtest::Exec(
      conn,
      "INSERT INTO geoprojects (gp_id, gp_name) VALUES ('11111111-1111-1111-1111-111111111111', 'Deep'); "
      "INSERT INTO geotables (gt_projectid, gt_id, gt_pid, gt_name, gt_type, gt_table) SELECT "
      "'11111111-1111-1111-1111-111111111111', ('bbbbbbbb-0000-0000-0000-' || lpad(to_hex(n), 12, '0'))::uuid, "
      "CASE WHEN n > 1 THEN ('bbbbbbbb-0000-0000-0000-' || lpad(to_hex(n - 1), 12, '0'))::uuid END, "
      "'Deep ' || n, 11, 'GEO_11_5' || lpad(n::text, 4, '0') FROM generate_series(1, 65) n");
  EXPECT_EQ(session_->GetTableByID(lode::MakeGuid("BBBBBBBB-0000-0000-0000-000000000040"), table.out()), S_OK)
      << LastError(session_.get());
  EXPECT_EQ(session_->GetTableByID(lode::MakeGuid("BBBBBBBB-0000-0000-0000-000000000041"), table.out()), S_FALSE);
  EXPECT_NE(
      LastError(session_.get()).find("{BBBBBBBB-0000-0000-0000-000000000001} form a loop or a chain deeper than 64"),
      std::string::npos)
      << LastError(session_.get());
  for (const auto& line : TakeLog()) EXPECT_NE(line.kind, 1u) << line.text;  // no SQL failed
}

TEST_F(Session, ObjectsThatNeedNoDatabase) {
  Ref<IGeoFilter> filter;
  ASSERT_EQ(session_->NewFilter(filter.out()), S_OK);  // never connected
  ASSERT_NE(filter.get(), nullptr);
  Ref<ICSVExport> exporter;
  ASSERT_EQ(session_->NewCSVExport(exporter.out()), S_OK);
  EXPECT_TRUE(exporter.As<ISystemCSVExport>());
  Ref<IODBCImport> import;
  EXPECT_EQ(session_->NewODBCImport(import.out()), S_FALSE);
  Ref<IGeoODBC> list;
  EXPECT_EQ(session_->GetODBCList(list.out()), S_FALSE);
  ASSERT_EQ(ConnectPg(session_.get()).result, S_OK);
  EXPECT_EQ(session_->NewODBCImport(import.out()), S_FALSE);  // not an ODBC session
  EXPECT_EQ(session_->GetODBCList(list.out()), S_FALSE);
  EXPECT_EQ(import.get(), nullptr);
  EXPECT_EQ(list.get(), nullptr);
}

TEST_F(Session, TestSleepLogsEachStep) {
  const auto start = std::chrono::steady_clock::now();
  session_->TestSleep(3, 100);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  std::vector<std::string> debug;
  for (const auto& line : TakeLog())
    if (line.kind == 5) debug.push_back(line.text);
  EXPECT_EQ(debug, (std::vector<std::string>{"TgeoDB.TestSleep 100 3/0", "TgeoDB.TestSleep 100 3/1",
                                             "TgeoDB.TestSleep 100 3/2"}));
  session_->TestSleep(0, 100);
  session_->TestSleep(2, -5);  // a negative step sleeps 0
  EXPECT_EQ(TakeLog().size(), 2u);
}

TEST_F(Session, SessionsFromTheModuleEntryPoint) {
  Ref<IGeoUserInfo> info;
  ASSERT_EQ(Lib().getModuleObject(&kLodebaseModuleGuid, &IGeoUserInfo::kIid, reinterpret_cast<void**>(info.out())),
            S_OK);
  EXPECT_EQ(info->GetUserID(), -1);
  Ref<IGeoConnectDB> other;
  ASSERT_EQ(Lib().getConnector(other.out()), S_OK);
  EXPECT_NE(other.get(), session_.get());
  ASSERT_EQ(ConnectPg(session_.get()).result, S_OK);
  Ref<IGeoProjects> projects;
  EXPECT_EQ(other->GetProjects(projects.out()), S_FALSE);  // the other session is not connected
}

TEST_F(Session, TwoThreadsOnOneSession) {
  ASSERT_EQ(ConnectPg(session_.get()).result, S_OK);
  std::atomic<int> failures{0};
  auto work = [&](int seed) {
    for (int i = 0; i < 20; ++i) {
      int32_t version = 0;
      LbStr name = nullptr;
      if (session_->GetVersion(&version, &name) != S_OK || version != lode::kSchemaVersion) ++failures;
      Take(name);
      Ref<IGeoUserInfo> info;
      if (session_->GetUserInfo(info.out()) != S_OK) ++failures;
      Ref<IGeoTable> table;
      lode::BStr missing = lode::BStr::FromUtf8("GEO_11_" + std::to_string(seed * 1000 + i));
      if (session_->GetTableByName(missing.get(), table.out()) != E_EMPTY_LIST) ++failures;
      LbStr error = nullptr;
      session_->GetLastError(&error);  // the other thread may be writing it
      Take(error);
    }
  };
  std::thread a(work, 1), b(work, 2);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(Session, OdbcSessions) {
  const auto& s = pgtest::Server();
  const Connected pg = Connect(session_.get(), kDBTypeODBC, s.user, s.password, "", "lode_pg");
  EXPECT_EQ(pg.result, S_OK) << pg.msg;
  EXPECT_EQ(pg.msg, "TgeoDB.ConnectDB. Version:0 Type:ODBC");
  int32_t version = -1;
  LbStr typeName = nullptr;
  EXPECT_EQ(session_->GetVersion(&version, &typeName), S_OK);
  EXPECT_EQ(version, 0);
  EXPECT_EQ(Take(typeName), "ODBC");

  const Connected sqlite = Connect(session_.get(), kDBTypeODBC, "", "", "", "lode_sqlite");
  EXPECT_EQ(sqlite.result, S_OK) << sqlite.msg;
  bool unrecognised = false;
  for (const auto& line : TakeLog()) unrecognised |= line.text.rfind("TOdbc.CheckODBCType [type=-]", 0) == 0;
  EXPECT_TRUE(unrecognised);

  const Connected missing = Connect(session_.get(), kDBTypeODBC, "", "", "", "lode_no_such_dsn");
  EXPECT_EQ(missing.result, E_EXCEPT);
  EXPECT_EQ(missing.msg, "");
  bool logged = false;
  for (const auto& line : TakeLog())
    logged |= line.kind == 1 && line.text.find("at step try connect") != std::string::npos;
  EXPECT_TRUE(logged);
}

// The host's reference holder keeps the engine's counts: one reference per holder, given
// back once, whatever the holder goes through.
TEST_F(Session, HostReferencesKeepTheEngineCounts) {
  ASSERT_EQ(ConnectPg(session_.get()).result, S_OK);
  const auto count = [](IUnknown* object) {
    object->AddRef();
    return object->Release();
  };
  Ref<IGeoFilter> filter;
  ASSERT_EQ(session_->NewFilter(filter.out()), S_OK);
  IGeoFilter* const first = filter.get();
  EXPECT_EQ(count(first), 1u);
  {
    Ref<IGeoFilter> copy = filter;
    EXPECT_EQ(count(first), 2u);
    Ref<IGeoFilter> moved = std::move(copy);
    EXPECT_EQ(copy.get(), nullptr);
    EXPECT_EQ(count(first), 2u);
    Ref<IGeoCommonInterface> parent = std::move(moved);
    EXPECT_EQ(count(first), 2u);
    copy = filter;
    copy = copy;
    EXPECT_EQ(count(first), 3u);
  }
  EXPECT_EQ(count(first), 1u);

  // A holder reused for an out parameter gives back what it held before the call.
  Ref<IGeoFilter> keep = filter;
  ASSERT_EQ(session_->NewFilter(filter.out()), S_OK);
  ASSERT_NE(filter.get(), first);
  EXPECT_EQ(count(first), 1u);  // keep's only
  IGeoFilter* const handed = keep.release();
  EXPECT_FALSE(keep);
  EXPECT_EQ(count(handed), 1u);
  Ref<IGeoFilter> adopted = Ref<IGeoFilter>::Adopt(handed);
  EXPECT_EQ(count(handed), 1u);
  Ref<IGeoFilter> shared = Ref<IGeoFilter>::Share(handed);
  EXPECT_EQ(count(handed), 2u);
  shared.reset();
  EXPECT_EQ(count(handed), 1u);

  // QueryInterface through As: a reference of its own to the object's other interface;
  // null for an interface the object lacks or an empty holder.
  Ref<IGeoUserInfo> info;
  ASSERT_EQ(session_->GetUserInfo(info.out()), S_OK);
  const uint32_t sessionCount = count(session_.get());
  {
    Ref<IGeoConnectDB> same = info.As<IGeoConnectDB>();
    EXPECT_EQ(same.get(), session_.get());
    EXPECT_EQ(count(session_.get()), sessionCount + 1);
    EXPECT_FALSE(info.As<IGeoTable>());
    EXPECT_FALSE(Ref<IGeoUserInfo>().As<IGeoConnectDB>());
  }
  EXPECT_EQ(count(session_.get()), sessionCount);
}
}  // namespace
