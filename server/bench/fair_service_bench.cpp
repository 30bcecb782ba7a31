// Fair service under load, on the real engine with the limits the run script writes
// (4 I/O threads, max_connections 100, 25 connections an address, bodies at least 4096
// bytes a second), each figure against the same server idle in the same run:
//   1. real logins while 4 addresses x 25 clients keep logging in to a host that accepts
//      connections and never answers;
//   2. GET /server_info and real logins while 6 addresses x 25 clients trickle request
//      bodies a byte a second (connecting again once closed);
//   3. another login's page read, upload, file read (a long-running route), small refresh
//      and export while one login runs 2 slow refreshes, 2 imports of 200,000 rows and 2
//      exports of a large table;
//   4. another login's upload and page read while 4 addresses x 4 clients send upload
//      bodies that are refused as they arrive (empty file parts, fields of long names); the
//      attacking threads run on half of the CPUs, the server and the measuring client on
//      the other half;
//   5. another login's small refresh, export of 5 rows and import of one row while two
//      other users run slow refreshes: of one column (the second waits for the column's
//      turn), and of two columns (both run);
//   6. another login's small refresh of a column that one login refreshes back to back.
// Every loop is bounded in count and in time.
//
// Needs the test cluster: LODE_TEST_PGENV=<build dir>/pgtest/cluster.env (scripts/pgtest).
// usage: lodegate_fair_service_bench [seconds per loaded measurement] [sections, e.g. 35; all by default]
#include <arpa/inet.h>
#include <sched.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <web/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <lode/test/pg.h>

#include "bench_figures.h"
#include "lodegate/test/black_hole.h"
#include "lodegate/test/client.h"
#include "lodegate/test/server.h"
#include "lodegate/test/uploads.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lodegate::test::Client;
using lodegate::test::Reply;

using lodegate::bench::Fail;
using lodegate::bench::Ms;

namespace {

struct Figures {
  size_t count = 0, ok = 0;
  double medianMs = 0, p99Ms = 0, maxMs = 0;
};

Figures Of(std::vector<double> ms, size_t ok) {
  const lodegate::bench::Spread s = lodegate::bench::SpreadOf(std::move(ms));
  return {s.count, ok, s.median, s.p99, s.max};
}

// count requests of what, one after the other, at most seconds long in all.
Figures Measure(int count, double seconds, const std::function<bool()>& what) {
  std::vector<double> ms;
  size_t ok = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (int i = 0; i < count && Clock::now() < end; ++i) {
    const auto start = Clock::now();
    ok += what();
    ms.push_back(Ms(Clock::now() - start));
  }
  return Of(std::move(ms), ok);
}

// A blocking connection from a loopback address (host order); -1 when it fails.
int ConnectFrom(uint32_t from, uint16_t port, int timeoutSeconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{}, to{};
  source.sin_family = to.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(from);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  timeval tv{timeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Clients from several addresses, each running step until stopped; the statuses they got.
class Crowd {
 public:
  Crowd(int addresses, int perAddress, std::function<int(uint32_t from)> step) {
    for (int a = 0; a < addresses; ++a)
      for (int i = 0; i < perAddress; ++i)
        threads_.emplace_back([this, step, from = 0x7F000002u + a] {
          while (!stop_) {
            const int status = step(from);
            std::lock_guard lock(mutex_);
            ++statuses_[status];
          }
        });
  }
  ~Crowd() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  const std::atomic<bool>& stopping() const { return stop_; }
  long Count() {
    std::lock_guard lock(mutex_);
    long n = 0;
    for (const auto& entry : statuses_) n += entry.second;
    return n;
  }
  std::string Statuses() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& [status, n] : statuses_)
      text += (text.empty() ? "" : ", ") + std::to_string(n) + "x " +
              (status ? std::to_string(status) : std::string("none"));
    return text;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<int, long> statuses_;
  std::vector<std::thread> threads_;
};

// One login over a connection of its own from an address: its status (0: no answer).
int RawLogin(uint32_t from, uint16_t port, const std::string& body) {
  const int fd = ConnectFrom(from, port, 15);
  if (fd < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
  }
  const std::string request =
      "POST /auth HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " + lodegate::test::NewSessionId() +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int status = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char head[64] = {};
    if (::recv(fd, head, sizeof head - 1, 0) > 12) status = std::atoi(head + 9);
  }
  ::close(fd);
  return status;
}

// One hostile upload over a connection of its own, declared 97 MiB: empty file parts
// (refused at the second) or fields with names of 15,000 bytes (refused past 64 KiB),
// sent until the server answers or closes; its status (0: no answer).
int HostileUpload(uint32_t from, uint16_t port, const std::string& session, bool fileParts) {
  const int fd = ConnectFrom(from, port, 15);
  if (fd < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
  }
  const std::string boundary = "hostileboundary";
  const std::string part =
      fileParts ? "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n\r\n"
                : "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(15000, 'n') +
                      "\"\r\n\r\nv\r\n";
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += part;
  const std::size_t declared = 97u << 20;
  const std::string head = "POST /uploads/newfile HTTP/1.1\r\nHost: x\r\nAuthorization: " + session +
                           "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                           "\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
  bool sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  for (std::size_t total = 0; sent && total + chunk.size() <= declared; total += chunk.size())
    sent = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(chunk.size());
  int status = 0;
  char reply[64] = {};
  if (::recv(fd, reply, sizeof reply - 1, 0) > 12) status = std::atoi(reply + 9);
  ::close(fd);
  return status;
}

// Pages this process (the server's threads included) has touched first so far.
long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Every thread of this process (the server's included) onto the CPUs of set.
void PinEveryThread(const cpu_set_t& set) {
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof set, &set);
}

struct Row {
  std::string name;
  Figures f;
  double idleP99Ms;  // of the idle figure it is compared with; 0: none
};

void Print(const std::vector<Row>& rows) {
  std::printf("%-68s %6s %6s %10s %10s %10s %12s\n", "", "n", "ok", "median ms", "p99 ms", "max ms", "p99 / idle");
  for (const Row& r : rows) {
    std::printf("%-68s %6zu %6zu %10.1f %10.1f %10.1f", r.name.c_str(), r.f.count, r.f.ok, r.f.medianMs, r.f.p99Ms,
                r.f.maxMs);
    if (r.idleP99Ms > 0)
      std::printf(" %12.2f\n", r.f.p99Ms / r.idleP99Ms);
    else
      std::printf(" %12s\n", "");
  }
}

std::string CreatedId(const Reply& r) {
  if (r.status != 201) Fail("creating failed: " + std::to_string(r.status) + " " + r.body);
  return r.json["ID"].asString();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 15;
  const std::string sections = argc > 2 ? argv[2] : "123456";
  auto runs = [&](char section) { return sections.find(section) != std::string::npos; };
  const std::string database = lode::test::FreshDatabase();
  const Json::Value credentials = lodegate::test::ClusterCredentials(database);

  const fs::path dir = fs::temp_directory_path() / ("lodegate_fair_service_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  Json::Value config = lodegate::test::TestConfig(dir);
  // The limits the run script writes; the share of one login as its defaults give it.
  config["app"]["number_of_threads"] = 4;
  config["app"]["max_connections"] = 100;
  config["app"]["max_connections_per_ip"] = 25;
  config["app"]["request_body_min_rate"] = 4096;
  config["app"].removeMember("long_running_per_login");
  config["app"]["log"]["log_level"] = "WARN";
  lodegate::test::InProcessServer server(lodegate::test::RealEnginePath(), config);
  web::Logger::setOutput([](std::string_view, web::Logger::LogLevel) {});  // refusals are logged
  const uint16_t port = server.port();

  auto login = [&] {
    Client client(port);
    client.authorization = lodegate::test::NewSessionId();
    const bool ok = client.Login(credentials).status == 200;
    client.Send("DELETE", "/auth");
    return ok;
  };
  httplib::Client info("127.0.0.1", port);
  info.set_keep_alive(true);
  info.set_read_timeout(30, 0);
  auto serverInfo = [&] {
    const auto res = info.Get("/server_info");
    return res && res->status == 200;
  };
  std::vector<Row> rows;
  Measure(50, seconds, login);  // warm-up
  Measure(500, seconds, serverInfo);
  const Figures idleLogin = Measure(100, seconds, login);
  const Figures idleInfo = Measure(2000, seconds, serverInfo);
  rows.push_back({"idle: login", idleLogin, 0});
  rows.push_back({"idle: GET /server_info", idleInfo, 0});

  // ---- 1. logins to a silent host from 4 addresses ----
  if (runs('1')) {
    lodegate::test::BlackHole blackHole;
    Json::Value silent = credentials;
    silent["server"] = blackHole.server();
    const std::string body = lodegate::test::WriteJson(silent);
    Crowd crowd(4, 25, [&](uint32_t from) { return RawLogin(from, port, body); });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the silent logins are connecting
    rows.push_back({"100 silent logins: login", Measure(100, seconds, login), idleLogin.p99Ms});
    crowd.Stop();
    blackHole.Close();
    std::printf("the silent logins got: %s\n", crowd.Statuses().c_str());
  }

  // ---- 2. trickling bodies from 6 addresses ----
  if (runs('2')) {
    const std::string head = "POST /server_info HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
    std::atomic<long> connects{0};
    Crowd crowd(6, 25, [&](uint32_t from) {
      const int fd = ConnectFrom(from, port, 2);
      if (fd < 0 || ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return 0;
      }
      ++connects;
      // A byte a second until the server closes the connection (at most 120 s).
      for (int i = 0; i < 120 && !crowd.stopping(); ++i) {
        char byte;
        if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0 || ::send(fd, "b", 1, MSG_NOSIGNAL) != 1) break;
        for (int j = 0; j < 10 && !crowd.stopping(); ++j) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ::close(fd);
      return 1;
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the bodies are under way
    rows.push_back({"150 trickling bodies: GET /server_info", Measure(2000, seconds, serverInfo), idleInfo.p99Ms});
    rows.push_back({"150 trickling bodies: login", Measure(100, seconds, login), idleLogin.p99Ms});
    crowd.Stop();
    std::printf("the trickling clients connected %ld times\n", connects.load());
  }

  // ---- 3. one login's long work against another login's requests ----
  {
    Client owner(port);
    owner.authorization = lodegate::test::NewSessionId();
    if (owner.Login(credentials).status != 200) Fail("the owner's login failed");
    const std::string pid = CreatedId(owner.Send("POST", "/projects/newproject", R"({"newname": "Fair"})"));
    owner.Send("PUT", "/project/" + pid, R"({"xgeo": 1000, "ygeo": 2000, "xmin": 0, "ymin": 0, "azimuth": 0})");
    const std::string tid =
        CreatedId(owner.Send("POST", "/project/" + pid + "/newtable", R"({"grouptable": 11, "nametable": "Big"})"));
    CreatedId(owner.Send("POST", "/table/" + tid + "/newcolumn",
                         R"({"newname": "Nm", "colname": "nm", "typedata": 3, "typecolumn": 101})"));
    std::vector<std::string> slow;
    for (int i = 0; i < 2; ++i)
      slow.push_back(CreatedId(
          owner.Send("POST", "/table/" + tid + "/newcolumn",
                     R"({"newname": "L)" + std::to_string(i) + R"(", "colname": "l)" + std::to_string(i) +
                         R"j(", "typedata": 1, "typecolumn": 111, "formula": "length(lpad(nm, 2000000))"})j")));
    const std::string conninfo = lode::test::ConnInfo(database);
    const auto rows0 = lode::test::Query(conninfo, "SELECT lower(gt_table) FROM geotables WHERE gt_id = '" + tid + "'");
    if (rows0.empty() || !rows0[0][0]) Fail("no data table");
    lode::test::Exec(conninfo,
                     "INSERT INTO \"" + *rows0[0][0] + "\" (nm) SELECT 'x' || n FROM generate_series(1, 200000) n");
    // The imports' target and their file of 200,000 rows, uploaded by the owner.
    const std::string intoId =
        CreatedId(owner.Send("POST", "/project/" + pid + "/newtable", R"({"grouptable": 11, "nametable": "Into"})"));
    CreatedId(owner.Send("POST", "/table/" + intoId + "/newcolumn",
                         R"({"newname": "Nm", "colname": "nm", "typedata": 3, "typecolumn": 101})"));
    std::string lines = "nm\n";
    for (int n = 1; n <= 200000; ++n) lines += "y" + std::to_string(n) + "\n";
    const Reply uploaded =
        owner.Send("POST", "/uploads/newfile", lodegate::test::FilePart("big.csv", lines) + lodegate::test::Closing(),
                   lodegate::test::kMultipart);
    if (uploaded.status != 200) Fail("the owner's upload failed");
    const std::string importBody =
        R"({"fid": ")" + uploaded.json["fid"].asString() + R"(", "tid": ")" + intoId +
        R"(", "onerror": 1, "delimiter": ";", "columns": [{"receiver": "nm", "source": "nm"}]})";
    // The other login's small table: 100 rows and a computed column.
    const std::string smallId =
        CreatedId(owner.Send("POST", "/project/" + pid + "/newtable", R"({"grouptable": 11, "nametable": "Small"})"));
    CreatedId(owner.Send("POST", "/table/" + smallId + "/newcolumn",
                         R"({"newname": "Nm", "colname": "nm", "typedata": 3, "typecolumn": 101})"));
    const std::string smallComputed = CreatedId(owner.Send(
        "POST", "/table/" + smallId + "/newcolumn",
        R"j({"newname": "Len", "colname": "len", "typedata": 1, "typecolumn": 111, "formula": "length(nm)"})j"));
    const auto small0 =
        lode::test::Query(conninfo, "SELECT lower(gt_table) FROM geotables WHERE gt_id = '" + smallId + "'");
    if (small0.empty() || !small0[0][0]) Fail("no small data table");
    lode::test::Exec(conninfo,
                     "INSERT INTO \"" + *small0[0][0] + "\" (nm) SELECT 's' || n FROM generate_series(1, 100) n");
    // The other login's table of 5 rows, exported whole and imported into row by row.
    const std::string fiveId =
        CreatedId(owner.Send("POST", "/project/" + pid + "/newtable", R"({"grouptable": 11, "nametable": "Five"})"));
    CreatedId(owner.Send("POST", "/table/" + fiveId + "/newcolumn",
                         R"({"newname": "Nm", "colname": "nm", "typedata": 3, "typecolumn": 101})"));
    const auto five0 =
        lode::test::Query(conninfo, "SELECT lower(gt_table) FROM geotables WHERE gt_id = '" + fiveId + "'");
    if (five0.empty() || !five0[0][0]) Fail("no table of five rows");
    const std::string fiveTable = *five0[0][0];
    owner.Send("DELETE", "/auth");

    // The other login: a role of its own that may read and write.
    const std::string role = database + "_other", password = lodegate::test::NewSessionId();
    lode::test::Exec(lode::test::SuperConnInfo(database), "DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role +
                                                              " LOGIN PASSWORD '" + password +
                                                              "' IN ROLE role_verkant");
    lode::test::Exec(lode::test::SuperConnInfo(database), "GRANT ALL ON ALL TABLES IN SCHEMA public TO " + role +
                                                              "; GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO " +
                                                              role);
    Json::Value otherCredentials = credentials;
    otherCredentials["user"] = role;
    otherCredentials["passwd"] = password;
    Client other(port);
    other.authorization = lodegate::test::NewSessionId();
    if (other.Login(otherCredentials).status != 200) Fail("the other login failed");
    const std::string exportBody =
        R"({"columns": [{"source": "nm"}], "name": "some", "delimiter": ";", "encoding": 1})";
    const std::string upload = lodegate::test::FilePart("small.csv", "a;b\n1;2\n") + lodegate::test::Closing();
    std::string fid;
    auto page = [&] { return other.Send("GET", "/table/" + tid + "/data/byarrayobj?perpage=50&page=3").status == 200; };
    auto uploadFile = [&] {
      const Reply r = other.Send("POST", "/uploads/newfile", upload, lodegate::test::kMultipart);
      if (r.status == 200) fid = r.json["fid"].asString();
      return r.status == 200;
    };
    auto fileRead = [&] { return other.Send("GET", "/file/" + fid + "?delimiter=%3B").status == 200; };
    auto smallRefresh = [&] {
      return other.Send("PUT", "/table/" + smallId + "/column/" + smallComputed + "/refresh").status == 204;
    };
    auto exportSome = [&] {
      // The whole table of 200,000 short rows.
      return other.Send("POST", "/table/" + tid + "/export", exportBody).status == 200;
    };
    uploadFile();
    const Figures idlePage = Measure(20, seconds, page), idleUpload = Measure(10, seconds, uploadFile),
                  idleFile = Measure(10, seconds, fileRead), idleRefresh = Measure(10, seconds, smallRefresh),
                  idleExport = Measure(3, seconds, exportSome);
    rows.push_back({"idle: other's page read", idlePage, 0});
    rows.push_back({"idle: other's upload", idleUpload, 0});
    rows.push_back({"idle: other's file read", idleFile, 0});
    rows.push_back({"idle: other's small refresh", idleRefresh, 0});
    rows.push_back({"idle: other's export", idleExport, 0});

    if (runs('3')) {
      std::vector<std::thread> longWork;
      std::atomic<bool> stop{false};
      for (const std::string& cid : slow)
        longWork.emplace_back([&, cid] {
          Client c(port);
          c.authorization = lodegate::test::NewSessionId();
          if (c.Login(credentials).status != 200) return;
          c.Send("PUT", "/table/" + tid + "/column/" + cid + "/refresh");
          c.Send("DELETE", "/auth");
        });
      for (int i = 0; i < 2; ++i)
        longWork.emplace_back([&] {
          Client c(port);
          c.authorization = lodegate::test::NewSessionId();
          if (c.Login(credentials).status != 200) return;
          for (int n = 0; n < 20 && !stop; ++n) c.Send("POST", "/table/" + tid + "/export", exportBody);
          c.Send("DELETE", "/auth");
        });
      std::atomic<int> imported{0};
      for (int i = 0; i < 2; ++i)
        longWork.emplace_back([&] {
          Client c(port);
          c.authorization = lodegate::test::NewSessionId();
          if (c.Login(credentials).status != 200) return;
          for (int n = 0; n < 20 && !stop; ++n)
            if (c.Send("POST", "/file/import", importBody).status == 200) ++imported;
          c.Send("DELETE", "/auth");
        });
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the long work is under way
      rows.push_back({"long work of one login: other's page read", Measure(20, seconds, page), idlePage.p99Ms});
      rows.push_back({"long work of one login: other's upload", Measure(10, seconds, uploadFile), idleUpload.p99Ms});
      rows.push_back({"long work of one login: other's file read", Measure(10, seconds, fileRead), idleFile.p99Ms});
      rows.push_back(
          {"long work of one login: other's small refresh", Measure(10, seconds, smallRefresh), idleRefresh.p99Ms});
      rows.push_back({"long work of one login: other's export", Measure(3, seconds, exportSome), idleExport.p99Ms});
      stop = true;
      {
        // The slow refreshes are cancelled rather than waited for.
        lode::test::BackendCanceller cancel(database, "lpad", std::chrono::milliseconds(200));
        for (auto& t : longWork) t.join();
      }
      std::printf("the owner's imports of 200,000 rows that completed: %d\n", imported.load());
    }

    // ---- 5. another login's short work while two other users run slow refreshes ----
    if (runs('5')) {
      // The second slow user: a role of its own, as the other login's.
      const std::string second = database + "_second", secondPassword = lodegate::test::NewSessionId();
      lode::test::Exec(lode::test::SuperConnInfo(database), "DROP ROLE IF EXISTS " + second + "; CREATE ROLE " +
                                                                second + " LOGIN PASSWORD '" + secondPassword +
                                                                "' IN ROLE role_verkant");
      lode::test::Exec(lode::test::SuperConnInfo(database), "GRANT ALL ON ALL TABLES IN SCHEMA public TO " + second +
                                                                "; GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO " +
                                                                second);
      Json::Value secondCredentials = credentials;
      secondCredentials["user"] = second;
      secondCredentials["passwd"] = secondPassword;
      const Reply one = other.Send("POST", "/uploads/newfile",
                                   lodegate::test::FilePart("one.csv", "nm\nrow\n") + lodegate::test::Closing(),
                                   lodegate::test::kMultipart);
      if (one.status != 200) Fail("the other login's upload of one row failed");
      const std::string importOne =
          R"({"fid": ")" + one.json["fid"].asString() + R"(", "tid": ")" + fiveId +
          R"(", "onerror": 1, "delimiter": ";", "columns": [{"receiver": "nm", "source": "nm"}]})";
      auto fiveRows = [&] {
        lode::test::Exec(conninfo, "DELETE FROM \"" + fiveTable + "\"; INSERT INTO \"" + fiveTable +
                                       "\" (nm) SELECT 'f' || n FROM generate_series(1, 5) n");
      };
      auto exportFive = [&] {
        return other
                   .Send("POST", "/table/" + fiveId + "/export",
                         R"({"columns": [{"source": "nm"}], "name": "five", "delimiter": ";"})")
                   .status == 200;
      };
      auto importRow = [&] {
        fiveRows();
        return other.Send("POST", "/file/import", importOne).status == 200;
      };
      fiveRows();
      const Figures idleFive = Measure(10, seconds, exportFive), idleImport = Measure(10, seconds, importRow);
      rows.push_back({"idle: other's export of 5 rows", idleFive, 0});
      rows.push_back({"idle: other's import of 1 row", idleImport, 0});
      const struct {
        const char* name;
        std::string secondColumn;
      } slowCases[] = {{"two users' slow refreshes of one column", slow[0]},
                       {"two users' slow refreshes of two columns", slow[1]}};
      for (const auto& c : slowCases) {
        std::vector<std::thread> slowWork;
        for (const auto& [who, cid] : {std::pair{credentials, slow[0]}, std::pair{secondCredentials, c.secondColumn}})
          slowWork.emplace_back([&, who = who, cid = cid] {
            Client user(port);
            user.authorization = lodegate::test::NewSessionId();
            if (user.Login(who).status != 200) return;
            user.Send("PUT", "/table/" + tid + "/column/" + cid + "/refresh");
            user.Send("DELETE", "/auth");
          });
        std::this_thread::sleep_for(std::chrono::seconds(2));  // both slow refreshes are under way
        const std::string name = c.name;
        rows.push_back({name + ": other's small refresh", Measure(10, seconds, smallRefresh), idleRefresh.p99Ms});
        fiveRows();
        rows.push_back({name + ": other's export of 5 rows", Measure(10, seconds, exportFive), idleFive.p99Ms});
        rows.push_back({name + ": other's import of 1 row", Measure(10, seconds, importRow), idleImport.p99Ms});
        {
          lode::test::BackendCanceller cancel(database, "lpad", std::chrono::milliseconds(200));
          for (auto& t : slowWork) t.join();
        }
      }
      lode::test::Exec(lode::test::SuperConnInfo(database), "DROP OWNED BY " + second + "; DROP ROLE " + second);
    }

    // ---- 6. another login's refresh of a column one login refreshes back to back ----
    if (runs('6')) {
      // Two sessions of the login, each sending its next refresh while the other's runs:
      // the login's next refresh starts the moment its last one ends.
      std::atomic<bool> stop{false};
      std::atomic<long> looped{0};
      std::vector<std::thread> looping;
      for (int session = 0; session < 2; ++session)
        looping.emplace_back([&] {
          Client user(port);
          user.authorization = lodegate::test::NewSessionId();
          if (user.Login(credentials).status != 200) return;
          const auto end = Clock::now() + std::chrono::duration<double>(seconds + 10);
          while (!stop && Clock::now() < end) {
            user.Send("PUT", "/table/" + smallId + "/column/" + smallComputed + "/refresh");
            ++looped;
          }
          user.Send("DELETE", "/auth");
        });
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the loop is under way
      rows.push_back({"one login refreshing a column back to back: other's refresh of it",
                      Measure(10, seconds, smallRefresh), idleRefresh.p99Ms});
      stop = true;
      for (auto& t : looping) t.join();
      std::printf("the looping login's refreshes of the column meanwhile: %ld\n", looped.load());
    }

    // ---- 4. another login's uploads while hostile upload bodies are refused ----
    if (runs('4')) {
      Client hostile(port);
      hostile.authorization = lodegate::test::NewSessionId();
      if (hostile.Login(credentials).status != 200) Fail("the hostile login failed");
      const std::string session = hostile.authorization;
      // The attackers would be other machines: their threads get half of the CPUs, the
      // server and the measuring client the other half.
      const unsigned cpus = std::max(2u, std::thread::hardware_concurrency());
      cpu_set_t serverSide, attackSide, every;
      CPU_ZERO(&serverSide);
      CPU_ZERO(&attackSide);
      CPU_ZERO(&every);
      for (unsigned c = 0; c < cpus; ++c) {
        CPU_SET(c, c < cpus / 2 ? &serverSide : &attackSide);
        CPU_SET(c, &every);
      }
      PinEveryThread(serverSide);
      const long faultsBefore = MinorFaults();
      Crowd crowd(4, 4, [&](uint32_t from) {
        thread_local const bool pinned = sched_setaffinity(0, sizeof attackSide, &attackSide) == 0;
        (void)pinned;
        return HostileUpload(from, port, session, from % 2 == 0);
      });
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rows.push_back({"hostile upload bodies: other's upload", Measure(10, seconds, uploadFile), idleUpload.p99Ms});
      rows.push_back({"hostile upload bodies: other's page read", Measure(20, seconds, page), idlePage.p99Ms});
      crowd.Stop();
      const long faults = MinorFaults() - faultsBefore;
      PinEveryThread(every);
      std::printf("the hostile bodies got: %s (attackers on %u of %u CPUs)\n", crowd.Statuses().c_str(),
                  cpus - cpus / 2, cpus);
      std::printf("pages the process touched first meanwhile: %ld, %.1f per hostile body\n", faults,
                  static_cast<double>(faults) / std::max(1L, crowd.Count()));
      hostile.Send("DELETE", "/auth");
    }
    other.Send("DELETE", "/auth");
    lode::test::Exec(lode::test::SuperConnInfo(database), "DROP OWNED BY " + role + "; DROP ROLE " + role);
  }
  web::Logger::setOutput({});
  fs::remove_all(dir);

  std::printf(
      "loaded measurements at most %.0f s each; server: 4 I/O threads, 2 long-running threads, limits of "
      "the run script\n",
      seconds);
  Print(rows);
  return 0;
}
