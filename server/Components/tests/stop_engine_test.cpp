// The stop of a server process (SIGTERM) on the real engine, with work of one login running,
// waiting behind it (for its session's turn, for its login's place) and arriving on
// connections kept alive from before the stop: a request refused (503) is never run, one
// that runs gets its own answer, and the stop waits only for the work under way.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <lode/test/pg.h>

#include "engine_routes.h"
#include "lodegate/test/uploads.h"

namespace lodegate::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection of the test's own, kept alive from one request to the next.
class KeepAlive {
 public:
  explicit KeepAlive(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Close();
  }
  ~KeepAlive() { Close(); }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  bool Send(const std::string& method, const std::string& path, const std::string& session,
            const std::string& body = "", const std::string& contentType = "application/json") {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + session +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!body.empty()) request += "Content-Type: " + contentType + "\r\n";
    request += "\r\n" + body;
    return fd_ >= 0 &&
           ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  // One reply (its body by Content-Length); status 0 when the connection ends without one.
  Reply Read(std::chrono::milliseconds wait = 60s) {
    Reply reply;
    const auto deadline = Clock::now() + wait;
    std::size_t headEnd = std::string::npos, length = 0;
    while (fd_ >= 0) {
      if (headEnd == std::string::npos && (headEnd = in_.find("\r\n\r\n")) != std::string::npos) {
        length = ParseHead(in_.substr(0, headEnd), reply);
        headEnd += 4;
      }
      if (headEnd != std::string::npos && in_.size() >= headEnd + length) {
        reply.body = in_.substr(headEnd, length);
        reply.json = ParseJson(reply.body);
        in_.erase(0, headEnd + length);
        return reply;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buffer[16384];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in_.append(buffer, static_cast<std::size_t>(n));
    }
    return Reply{};
  }
  // Whether the server ends the connection (closes or resets it) within wait, with nothing
  // more sent on it.
  bool Ends(std::chrono::milliseconds wait) {
    if (fd_ < 0 || !in_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  Reply Request(const std::string& method, const std::string& path, const std::string& session,
                const std::string& body = "", const std::string& contentType = "application/json") {
    return Send(method, path, session, body, contentType) ? Read() : Reply{};
  }

 private:
  static std::size_t ParseHead(const std::string& head, Reply& reply) {
    std::size_t length = 0;
    std::size_t at = head.find("\r\n");
    reply.status = std::atoi(head.substr(9, 3).c_str());
    while (at != std::string::npos) {
      const std::size_t next = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        const std::string name = line.substr(0, colon), value = line.substr(line.find_first_not_of(' ', colon + 1));
        reply.headers.emplace(name, value);
        if (::strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
      }
      at = next;
    }
    return length;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  std::string in_;
};

// How often phrase occurs in text.
std::size_t Occurrences(const std::string& text, const std::string& phrase) {
  std::size_t count = 0;
  for (std::size_t at = text.find(phrase); at != std::string::npos; at = text.find(phrase, at + phrase.size())) ++count;
  return count;
}
// What the server logs as a request begins to wait for its session's turn, and for its
// login's place.
constexpr const char* kWaitsForTurn = "a request waits for the one before it";
constexpr const char* kWaitsForPlace = "A long-running request waits for its login's place";

// Whether the server has begun its stop: it closes a new connection without a reply.
bool Stopping(uint16_t port) {
  KeepAlive probe(port);
  return !probe.Send("GET", "/server_info", "") || probe.Read(10s).status == 0;
}

// A transaction of its own that holds a table's ACCESS EXCLUSIVE lock until it ends: whatever
// reads or writes the table waits for it.
class TableLock {
 public:
  TableLock(const std::string& conninfo, const std::string& table) : conn_(PQconnectdb(conninfo.c_str()), &PQfinish) {
    if (PQstatus(conn_.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_.get()));
    Run("BEGIN");
    Run("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
  }
  ~TableLock() { Release(); }
  void Release() {
    if (!released_) Run("COMMIT");
    released_ = true;
  }

 private:
  void Run(const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn_.get(), sql.c_str()), &PQclear);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) throw std::runtime_error(PQerrorMessage(conn_.get()));
  }
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
  bool released_ = false;
};

class StopEngine : public EngineRouteTest {
 protected:
  void SetUp() override {
    EngineRouteTest::SetUp();
    StartServer();
  }

  // A borehole table of its own with rows R1 and R2 (x 1 and 2).
  std::string HoleTable(const std::string& name) {
    static int made = 0;  // the tests share one database
    const std::string pid = NewProject("Stop " + std::to_string(++made));
    // The engine exports only under a project with its coordinate parameters.
    EXPECT_EQ(
        Send("PUT", "/project/" + pid, R"({"xgeo": 1000, "ygeo": 2000, "xmin": 0, "ymin": 0, "azimuth": 0})").status,
        204);
    const std::string tid = NewTable(pid, 20, name);
    Exec("INSERT INTO " + DataTable(tid) + " (borehole_name, x) VALUES ('R1', 1), ('R2', 2)");
    return tid;
  }
  static std::string RowId(const std::string& tid, const std::string& name) {
    return Scalar("SELECT id FROM " + DataTable(tid) + " WHERE borehole_name = " + Literal(name));
  }
  static std::string Named(const std::string& tid, const std::string& prefix) {
    return Scalar("SELECT count(*) FROM " + DataTable(tid) + " WHERE borehole_name LIKE " + Literal(prefix + "%"));
  }
  static std::string X(const std::string& tid, const std::string& name) {
    return Scalar("SELECT x FROM " + DataTable(tid) + " WHERE borehole_name = " + Literal(name));
  }
  // How many sessions of the database wait for a lock on the table.
  static std::string WaitingFor(const std::string& tid) {
    return Scalar("SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = " + Literal(DataTable(tid)) +
                  "::regclass");
  }

  // A server process on the test database, one long-running request at once per login.
  std::unique_ptr<ServerProcess> StartProcess(const std::string& name) {
    const std::filesystem::path folder = dir() / name;
    Json::Value overrides(Json::objectValue);
    overrides["app"]["long_running_per_login"] = 1;
    return std::make_unique<ServerProcess>(folder, RealEnginePath(), Merged(TestConfig(folder), overrides));
  }
  static std::string LogIn(const ServerProcess& process) {
    Client c = process.NewClient();
    c.authorization = NewSessionId();
    EXPECT_EQ(c.Login(GoodCredentials()).status, 200) << process.Output();
    return c.authorization;
  }
  // Uploads ten rows named prefix1..prefix10; the import of the file into the table.
  static std::string ImportBody(const ServerProcess& process, const std::string& session, const std::string& tid,
                                const std::string& prefix) {
    std::string content = "borehole_name;x\n";
    for (int i = 1; i <= 10; ++i) content += prefix + std::to_string(i) + ";" + std::to_string(i) + "\n";
    Client c = process.NewClient();
    c.authorization = session;
    const Reply uploaded = c.Send("POST", "/uploads/newfile", FilePart("rows.csv", content) + Closing(), kMultipart);
    EXPECT_EQ(uploaded.status, 200) << uploaded.body;
    Json::Value body = ParseJson(R"({"onerror": 1, "delimiter": ";", "columns": [
        {"receiver": "borehole_name", "source": "borehole_name"}, {"receiver": "x", "source": "x"}]})");
    body["fid"] = uploaded.json["fid"].asString();
    body["tid"] = tid;
    return WriteJson(body);
  }
  static std::string ExportBody() {
    return R"({"columns": [{"source": "borehole_name"}, {"source": "x"}], "name": "rows", "encoding": 1})";
  }
  // A connection that has served a request already, as a client keeps one open.
  static std::unique_ptr<KeepAlive> OpenConnection(const ServerProcess& process, const std::string& session) {
    auto c = std::make_unique<KeepAlive>(process.port());
    EXPECT_EQ(c->Request("GET", "/server_info", session).status, 200);
    return c;
  }
};

// The stop's refusal: 503 with Retry-After and the connection closed, nothing else.
void ExpectRefused(const Reply& r) {
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.header("Retry-After"), "5");
  EXPECT_EQ(r.header("Connection"), "close");
}

// A long request of session A runs (an export, or an import whose rows all arrive) while its
// table is locked. Session B, the same session or another of the login, sends an import and a
// row change before SIGTERM (they wait behind A for the session's turn or the login's place,
// but for another session's row change, which runs at once), and another import and row
// change once the stop has begun, on connections kept alive from before it. Each request of B
// is either refused (503) with nothing of it written, or answered with what it wrote; those
// waiting when the stop began and those sent during it are refused. A's request runs to its
// end and gets its own answer.
TEST_F(StopEngine, ARequestRefusedAtAStopIsNeverRunAndOneRunGetsItsOwnAnswer) {
  const struct {
    const char* what;
    bool sameSession, runningImport;
  } cases[] = {
      {"another session, behind an export", false, false},
      {"the same session, behind an export", true, false},
      {"another session, behind an import", false, true},
      {"the same session, behind an import", true, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string held = HoleTable("Held"), target = HoleTable("Target");
    auto process = StartProcess("stop" + std::to_string(++round));
    const std::string a = LogIn(*process), b = c.sameSession ? a : LogIn(*process);
    const std::string heldImport = ImportBody(*process, a, held, "H");
    const std::string imports[2] = {ImportBody(*process, b, target, "P"), ImportBody(*process, b, target, "Q")};
    const std::string rows[2] = {"/table/" + target + "/data/" + RowId(target, "R1"),
                                 "/table/" + target + "/data/" + RowId(target, "R2")};
    const std::string changes[2] = {R"({"x": 1111.5})", R"({"x": 4242.5})"};
    std::unique_ptr<KeepAlive> importing[2], changing[2];
    for (int k = 0; k < 2; ++k) {
      importing[k] = OpenConnection(*process, b);
      changing[k] = OpenConnection(*process, b);
    }

    TableLock lock(lode::test::SuperConnInfo(Database()), DataTable(held));
    auto running = std::async(std::launch::async, [&] {
      Client client = process->NewClient();
      client.authorization = a;
      return c.runningImport ? client.Send("POST", "/file/import", heldImport)
                             : client.Send("POST", "/table/" + held + "/export", ExportBody());
    });
    ASSERT_TRUE(Eventually([&] { return WaitingFor(held) == "1"; }, 30s)) << process->Output();
    // Waiting behind it: both for the session's turn, or the import for the login's place
    // (another session's row change runs at once).
    const char* waits = c.sameSession ? kWaitsForTurn : kWaitsForPlace;
    const std::size_t waiting = c.sameSession ? 2 : 1, before = Occurrences(process->Output(), waits);
    ASSERT_TRUE(importing[0]->Send("POST", "/file/import", b, imports[0]));
    ASSERT_TRUE(changing[0]->Send("PUT", rows[0], b, changes[0]));
    ASSERT_TRUE(Eventually([&] { return Occurrences(process->Output(), waits) >= before + waiting; }, 30s))
        << process->Output();

    auto ended = std::async(std::launch::async, [&] { return process->Terminate(60s); });
    ASSERT_TRUE(Eventually([&] { return Stopping(process->port()); }, 30s));
    // Sent during the stop, on connections opened before it.
    const Reply lateImport = importing[1]->Request("POST", "/file/import", b, imports[1]);
    const Reply lateChange = changing[1]->Request("PUT", rows[1], b, changes[1]);
    ExpectRefused(lateImport);
    ExpectRefused(lateChange);

    lock.Release();
    const Reply done = running.get();
    EXPECT_EQ(done.status, 200) << done.body;
    if (c.runningImport) {
      EXPECT_EQ(Named(held, "H"), "10");
    } else {
      EXPECT_NE(done.body.find("R1"), std::string::npos) << done.body;
    }
    const std::optional<int> status = ended.get();
    ASSERT_TRUE(status) << "still running 60 s after SIGTERM\n" << process->Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const Reply waitedImport = importing[0]->Read(), waitedChange = changing[0]->Read();

    // Each answer tells what was written.
    const Reply* importReplies[2] = {&waitedImport, &lateImport};
    const Reply* changeReplies[2] = {&waitedChange, &lateChange};
    const char* prefixes[2] = {"P", "Q"};
    const char* names[2] = {"R1", "R2"};
    const char* stored[2] = {"1111.5", "4242.5"};
    // Those that waited behind A when the stop began never began: the import in any case, the
    // row change on A's own session.
    EXPECT_EQ(waitedImport.status, 503) << waitedImport.body;
    if (c.sameSession) {
      EXPECT_EQ(waitedChange.status, 503) << waitedChange.body;
    }
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(k == 0 ? "waiting at the stop" : "sent during the stop");
      const Reply& imported = *importReplies[k];
      if (imported.status != 200) ExpectRefused(imported);
      EXPECT_EQ(Named(target, prefixes[k]), imported.status == 200 ? "10" : "0") << imported.status;
      const Reply& changed = *changeReplies[k];
      if (changed.status != 204) ExpectRefused(changed);
      EXPECT_EQ(X(target, names[k]), changed.status == 204 ? stored[k] : std::to_string(k + 1)) << changed.status;
    }
    EXPECT_EQ(process->Output().find("second reply"), std::string::npos) << process->Output();
  }
}

// A login's long requests queued at a stop, behind one that runs, and more sent during it: the
// stop waits for the one under way alone. Those queued are exports of a table that stays
// locked: one of them run would hold the stop until the test kills the server.
TEST_F(StopEngine, AStopWaitsOnlyForTheRequestsUnderWayWhenItBegan) {
  constexpr int kQueued = 10, kLate = 10;
  const std::string held = HoleTable("Held"), locked = HoleTable("Locked");
  auto process = StartProcess("stop");
  const std::string session = LogIn(*process);
  std::vector<std::unique_ptr<KeepAlive>> late;
  for (int i = 0; i < kLate; ++i) late.push_back(OpenConnection(*process, session));
  const std::string exportLocked = "/table/" + locked + "/export";

  TableLock heldLock(lode::test::SuperConnInfo(Database()), DataTable(held));
  TableLock lockedLock(lode::test::SuperConnInfo(Database()), DataTable(locked));
  auto running = std::async(std::launch::async, [&] {
    Client client = process->NewClient();
    client.authorization = session;
    return client.Send("POST", "/table/" + held + "/export", ExportBody());
  });
  ASSERT_TRUE(Eventually([&] { return WaitingFor(held) == "1"; }, 30s)) << process->Output();
  std::vector<std::unique_ptr<KeepAlive>> queued;
  const std::size_t before = Occurrences(process->Output(), kWaitsForTurn);
  for (int i = 0; i < kQueued; ++i) {
    queued.push_back(std::make_unique<KeepAlive>(process->port()));
    ASSERT_TRUE(queued.back()->Send("POST", exportLocked, session, ExportBody()));
  }
  // Each waits for the session's turn behind the running export.
  ASSERT_TRUE(Eventually([&] { return Occurrences(process->Output(), kWaitsForTurn) >= before + kQueued; }, 30s))
      << process->Output();

  auto ended = std::async(std::launch::async, [&] { return process->Terminate(60s); });
  ASSERT_TRUE(Eventually([&] { return Stopping(process->port()); }, 30s));
  for (auto& c : late) ASSERT_TRUE(c->Send("POST", exportLocked, session, ExportBody()));
  for (auto& c : late) ExpectRefused(c->Read());
  for (auto& c : queued) ExpectRefused(c->Read());

  const auto released = Clock::now();
  heldLock.Release();
  EXPECT_EQ(running.get().status, 200);
  const std::optional<int> status = ended.get();
  const auto took = std::chrono::duration<double>(Clock::now() - released).count();
  ASSERT_TRUE(status) << "still running 60 s after SIGTERM: a refused export ran\n" << process->Output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // With nothing under way a stop ends within a second or two (README); the bound leaves room
  // for a loaded machine under the sanitizer.
  EXPECT_LT(took, 10.0) << "the stop took " << took << " s after the running export could end";
  std::cout << "The stop ended " << took << " s after the running export could end\n";
  EXPECT_EQ(WaitingFor(locked), "0");
}

// A session with nothing under way sends a row change and a new row on a connection kept
// alive from before the stop, once the stop has begun (another request keeps the server
// running): both are refused and nothing is stored.
TEST_F(StopEngine, ARequestArrivingDuringTheStopIsRefusedAndNeverRuns) {
  const std::string held = HoleTable("Held"), target = HoleTable("Target");
  auto process = StartProcess("stop");
  const std::string running = LogIn(*process), idle = LogIn(*process);
  std::unique_ptr<KeepAlive> changing = OpenConnection(*process, idle), adding = OpenConnection(*process, idle);

  TableLock lock(lode::test::SuperConnInfo(Database()), DataTable(held));
  auto exported = std::async(std::launch::async, [&] {
    Client client = process->NewClient();
    client.authorization = running;
    return client.Send("POST", "/table/" + held + "/export", ExportBody());
  });
  ASSERT_TRUE(Eventually([&] { return WaitingFor(held) == "1"; }, 30s)) << process->Output();
  auto ended = std::async(std::launch::async, [&] { return process->Terminate(60s); });
  ASSERT_TRUE(Eventually([&] { return Stopping(process->port()); }, 30s));

  ExpectRefused(
      changing->Request("PUT", "/table/" + target + "/data/" + RowId(target, "R1"), idle, R"({"x": 4242.5})"));
  ExpectRefused(adding->Request("POST", "/table/" + target + "/newline", idle));
  EXPECT_TRUE(changing->Ends(10s)) << "a refused request's connection stayed open";
  lock.Release();
  EXPECT_EQ(exported.get().status, 200);
  const std::optional<int> status = ended.get();
  ASSERT_TRUE(status) << process->Output();
  EXPECT_EQ(X(target, "R1"), "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + DataTable(target)), "2");
}

}  // namespace
}  // namespace lodegate::test
