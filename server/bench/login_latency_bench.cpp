// The latency of GET /server_info and of a real login while other work holds threads,
// against the same server idle in the same run:
//   - logins waiting for a database that never answers (they run on the login lane),
//   - slow formula refreshes (they run on the long-running lane),
//   - 150 clients from another loopback address trickling request bodies a byte a second
//     (and connecting again once closed), on a server with the run script's limits.
// The I/O threads and the other lanes keep serving: each p99 should stay within 2x of its
// idle value.
//
// Needs the test cluster: LODE_TEST_PGENV=<build dir>/pgtest/cluster.env (scripts/pgtest).
// usage: lodegate_login_latency_bench [requests per measurement] [logins per measurement]
//                                     [silent logins] [slow refreshes]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <web/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <lode/test/pg.h>

#include "bench_figures.h"
#include "lodegate/test/black_hole.h"
#include "lodegate/test/client.h"
#include "lodegate/test/server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lodegate::test::Client;
using lodegate::test::Reply;

using lodegate::bench::Fail;

namespace {

struct Figures {
  double median_us, p99_us;
};

Figures Of(std::vector<double> us) {
  const lodegate::bench::Spread s = lodegate::bench::SpreadOf(std::move(us));
  return {s.median, s.p99};
}

Figures ServerInfo(uint16_t port, int requests) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_read_timeout(30, 0);
  std::vector<double> us;
  us.reserve(requests);
  for (int i = 0; i < requests; ++i) {
    const auto start = Clock::now();
    const auto res = client.Get("/server_info");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!res || res->status != 200) Fail("GET /server_info failed");
  }
  return Of(std::move(us));
}

// Each login on a new client with a new id; logged out again outside the measurement, so
// that the login limit is never reached.
Figures Logins(uint16_t port, int logins, const Json::Value& credentials) {
  std::vector<double> us;
  us.reserve(logins);
  for (int i = 0; i < logins; ++i) {
    Client client(port);
    client.authorization = lodegate::test::NewSessionId();
    const auto start = Clock::now();
    const Reply r = client.Login(credentials);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (r.status != 200) Fail("a login failed: " + std::to_string(r.status) + " " + r.body);
    client.Send("DELETE", "/auth");
  }
  return Of(std::move(us));
}

std::string CreatedId(const Reply& r) {
  if (r.status != 201) Fail("creating failed: " + std::to_string(r.status) + " " + r.body);
  return r.json["ID"].asString();
}

std::string Scalar(const std::string& conninfo, const std::string& sql) {
  const auto rows = lode::test::Query(conninfo, sql);
  return rows.empty() || rows[0].empty() || !rows[0][0] ? std::string() : *rows[0][0];
}

// Clients from 127.0.0.2 that each send a request head and then one body byte a second,
// connecting again as soon as the server closes them.
class TricklingBodies {
 public:
  TricklingBodies(uint16_t port, int connections) {
    constexpr int kPerThread = 25;
    for (int first = 0; first < connections; first += kPerThread)
      threads_.emplace_back([this, port, n = std::min(kPerThread, connections - first)] { Run(port, n); });
  }
  ~TricklingBodies() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  long Connects() const { return connects_; }

 private:
  int Open(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const std::string head = "POST /server_info HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
      ::close(fd);
      return -1;
    }
    ++connects_;
    return fd;
  }
  void Run(uint16_t port, int n) {
    std::vector<int> fds(n, -1);
    while (!stop_) {
      for (int& fd : fds) {
        char byte;
        if (fd >= 0 && (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0 || ::send(fd, "b", 1, MSG_NOSIGNAL) != 1)) {
          ::close(fd);  // closed by the server
          fd = -1;
        }
        if (fd < 0) fd = Open(port);
      }
      for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<long> connects_{0};
  std::vector<std::thread> threads_;
};

struct Case {
  std::string name;
  Figures info, login;
  double window_s;
  size_t idle;  // the case it is compared with
};

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int logins = argc > 2 ? std::atoi(argv[2]) : 100;
  const int silentLogins = argc > 3 ? std::atoi(argv[3]) : 50;
  const int slowRefreshes = argc > 4 ? std::atoi(argv[4]) : 4;
  const std::string database = lode::test::FreshDatabase();
  const Json::Value credentials = lodegate::test::ClusterCredentials(database);

  const fs::path dir = fs::temp_directory_path() / ("lodegate_latency_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  Json::Value config = lodegate::test::TestConfig(dir);
  config["app"]["log"]["log_level"] = "WARN";
  std::vector<Case> cases;
  {
    lodegate::test::InProcessServer server(lodegate::test::RealEnginePath(), config);
    web::Logger::setOutput([](std::string_view, web::Logger::LogLevel) {});  // refusals are logged
    const uint16_t port = server.port();
    auto measure = [&](const std::string& name) {
      const auto started = Clock::now();
      Case c{name, ServerInfo(port, requests), Logins(port, logins, credentials), 0, 0};
      c.window_s = std::chrono::duration<double>(Clock::now() - started).count();
      cases.push_back(c);
    };
    ServerInfo(port, requests / 4);  // warm-up
    Logins(port, logins / 4, credentials);
    measure("idle");

    {
      lodegate::test::BlackHole blackHole;
      std::vector<std::thread> pending;
      for (int i = 0; i < silentLogins; ++i)
        pending.emplace_back([&] {
          Json::Value silent = credentials;
          silent["server"] = blackHole.server();
          Client client(port);
          client.authorization = lodegate::test::NewSessionId();
          client.Login(silent);
        });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the logins are connecting
      measure(std::to_string(silentLogins) + " logins to a silent host");
      blackHole.Close();  // the waiting logins fail now
      for (auto& t : pending) t.join();
    }

    {
      // A table whose formula columns cost about 0.2 s of CPU per row each.
      Client owner(port);
      owner.authorization = lodegate::test::NewSessionId();
      if (owner.Login(credentials).status != 200) Fail("the owner's login failed");
      const std::string pid = CreatedId(owner.Send("POST", "/projects/newproject", R"({"newname": "Bench"})"));
      const std::string tid =
          CreatedId(owner.Send("POST", "/project/" + pid + "/newtable", R"({"grouptable": 11, "nametable": "Slow"})"));
      CreatedId(owner.Send("POST", "/table/" + tid + "/newcolumn",
                           R"({"newname": "Nm", "colname": "nm", "typedata": 3, "typecolumn": 101})"));
      std::vector<std::string> columns;
      for (int i = 0; i < slowRefreshes; ++i)
        columns.push_back(CreatedId(
            owner.Send("POST", "/table/" + tid + "/newcolumn",
                       R"({"newname": "L)" + std::to_string(i) + R"(", "colname": "l)" + std::to_string(i) +
                           R"j(", "typedata": 1, "typecolumn": 111, "formula": "length(lpad(nm, 20000000))"})j")));
      const std::string conninfo = lode::test::ConnInfo(database);
      const std::string table = Scalar(conninfo, "SELECT lower(gt_table) FROM geotables WHERE gt_id = '" + tid + "'");
      lode::test::Exec(conninfo, "INSERT INTO \"" + table + "\" (nm) SELECT 'x' FROM generate_series(1, 1000)");

      std::vector<std::thread> refreshing;
      for (const std::string& cid : columns)
        refreshing.emplace_back([&, cid] {
          Client client(port);
          client.authorization = lodegate::test::NewSessionId();
          if (client.Login(credentials).status != 200) return;
          client.Send("PUT", "/table/" + tid + "/column/" + cid + "/refresh");
          client.Send("DELETE", "/auth");
        });
      const std::string running =
          "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%lpad%'"
          " AND pid <> pg_backend_pid()";
      const std::string want = std::to_string(std::min(slowRefreshes, 2));  // the lane of four I/O threads
      for (int i = 0; i < 100 && Scalar(conninfo, running) != want; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      measure(std::to_string(slowRefreshes) + " slow refreshes");
      const bool stillRunning = Scalar(conninfo, running) != "0";
      {
        // The refreshes are cancelled, the ones that waited for the lane too once they start.
        lode::test::BackendCanceller cancel(database, "lpad", std::chrono::milliseconds(100));
        for (auto& t : refreshing) t.join();
      }
      if (!stillRunning) std::printf("note: the slow refreshes ended before the measurement did\n");
    }
    web::Logger::setOutput({});
  }
  {
    // The limits the run script writes; the trickling clients come from 127.0.0.2.
    Json::Value limited = config;
    limited["app"]["max_connections_per_ip"] = 25;
    limited["app"]["request_body_min_rate"] = 4096;
    lodegate::test::InProcessServer server(lodegate::test::RealEnginePath(), limited);
    web::Logger::setOutput([](std::string_view, web::Logger::LogLevel) {});
    const uint16_t port = server.port();
    const size_t idle = cases.size();
    auto measure = [&](const std::string& name) {
      const auto started = Clock::now();
      Case c{name, ServerInfo(port, requests), Logins(port, logins, credentials), 0, idle};
      c.window_s = std::chrono::duration<double>(Clock::now() - started).count();
      cases.push_back(c);
    };
    ServerInfo(port, requests / 4);  // warm-up
    measure("idle, the run script's limits");
    long connects = 0;
    {
      TricklingBodies trickling(port, 150);
      std::this_thread::sleep_for(std::chrono::seconds(2));  // the bodies are under way
      measure("150 trickling bodies");
      connects = trickling.Connects();
    }
    std::printf("the trickling clients connected %ld times\n", connects);
    web::Logger::setOutput({});
  }
  fs::remove_all(dir);

  std::printf("%d GET /server_info and %d logins per measurement, %d I/O threads\n", requests, logins,
              config["app"]["number_of_threads"].asInt());
  std::printf("%-30s %12s %12s %12s %12s %9s\n", "", "info med us", "info p99 us", "login med us", "login p99 us",
              "window s");
  for (const Case& c : cases)
    std::printf("%-30s %12.0f %12.0f %12.0f %12.0f %9.2f\n", c.name.c_str(), c.info.median_us, c.info.p99_us,
                c.login.median_us, c.login.p99_us, c.window_s);
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].idle == i) continue;
    const Case& idle = cases[cases[i].idle];
    std::printf("%-30s p99 / idle: GET /server_info %.2f, login %.2f (target: at most 2)\n", cases[i].name.c_str(),
                cases[i].info.p99_us / idle.info.p99_us, cases[i].login.p99_us / idle.login.p99_us);
  }
  int status = 0;
  if (cases.size() > 1 && cases[1].window_s > 9.0) {
    std::printf("note: the silent-host measurement outlasted the engine's 10 s connect timeout\n");
    status = 2;
  }
  return status;
}
