// The latency of GET /server_info while logins wait for a database that never answers,
// against the same server idle. A login runs on the worker pool, so the I/O threads keep
// serving: the p99 should stay within 2x of its idle value.
//
// usage: lodegate_login_latency_bench [requests per measurement] [pending logins]
//
// Then the same server as the run script configures it, while 150 clients from another
// loopback address trickle request bodies a byte a second (and connect again once closed):
// the p99 of GET /server_info and, with the test cluster (LODE_TEST_PGENV, see
// scripts/pgtest), of a real login, against idle.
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

#include "lodegate/test/black_hole.h"
#include "lodegate/test/client.h"
#include "lodegate/test/server.h"
#include "lode/test/pg.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double median_us, p99_us;
};

Figures Measure(uint16_t port, int requests) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_read_timeout(30, 0);
  std::vector<double> us;
  us.reserve(requests);
  for (int i = 0; i < requests; ++i) {
    const auto start = Clock::now();
    const auto res = client.Get("/server_info");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!res || res->status != 200) {
      std::fprintf(stderr, "GET /server_info failed\n");
      std::exit(1);
    }
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// ---- trickling bodies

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

// The p99 of a real login (and its logout), in microseconds.
double LoginP99(uint16_t port, const Json::Value& credentials, int logins) {
  std::vector<double> us;
  for (int i = 0; i < logins; ++i) {
    lodegate::test::Client client(port);
    client.authorization = lodegate::test::NewSessionId();
    const auto start = Clock::now();
    const lodegate::test::Reply r = client.Login(credentials);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (r.status != 200) {
      std::fprintf(stderr, "A login failed: %d %s\n", r.status, r.body.c_str());
      std::exit(1);
    }
    client.Send("DELETE", "/auth");
  }
  std::sort(us.begin(), us.end());
  return us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The run script's limits, 150 trickling bodies from one other address.
void MeasureTricklingBodies(const fs::path& dir, int requests) {
  Json::Value config = lodegate::test::TestConfig(dir);
  config["app"]["log"]["log_level"] = "WARN";
  config["app"]["max_connections_per_ip"] = 25;
  config["app"]["request_body_min_rate"] = 4096;
  const bool withLogins = std::getenv("LODE_TEST_PGENV") != nullptr;
  Json::Value credentials;
  if (withLogins) {
    const lode::test::PgServer& pg = lode::test::Server();
    credentials["user"] = pg.user;
    credentials["passwd"] = pg.password;
    credentials["server"] = pg.host + ":" + std::to_string(pg.port);
    credentials["database"] = lode::test::FreshDatabase();
  }
  const int logins = 200;
  lodegate::test::InProcessServer server(lodegate::test::RealEnginePath(), config);
  web::Logger::setOutput([](std::string_view, web::Logger::LogLevel) {});
  const double idleLogin = withLogins ? LoginP99(server.port(), credentials, logins) : 0;
  Measure(server.port(), requests / 4);  // warm-up
  const Figures idle = Measure(server.port(), requests);
  Figures busy{};
  double busyLogin = 0;
  long connects = 0;
  {
    TricklingBodies trickling(server.port(), 150);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the bodies are under way
    busy = Measure(server.port(), requests);
    busyLogin = withLogins ? LoginP99(server.port(), credentials, logins) : 0;
    connects = trickling.Connects();
  }
  web::Logger::setOutput({});

  std::printf(
      "\nThe run script's limits (max_connections_per_ip 25), 150 bodies trickling from 127.0.0.2 "
      "(%ld connects)\n",
      connects);
  std::printf("%-34s %12s %12s\n", "", "idle p99 (us)", "busy p99 (us)");
  std::printf("%-34s %12.0f %12.0f   ratio %.2f (target: at most 2)\n", "GET /server_info", idle.p99_us, busy.p99_us,
              busy.p99_us / idle.p99_us);
  if (withLogins)
    std::printf("%-34s %12.0f %12.0f   ratio %.2f (target: at most 2)\n",
                ("login and logout, " + std::to_string(logins) + " each").c_str(), idleLogin, busyLogin,
                busyLogin / idleLogin);
  else
    std::printf("(no login figures: LODE_TEST_PGENV names no test cluster, see scripts/pgtest)\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int logins = argc > 2 ? std::atoi(argv[2]) : 16;
  const fs::path dir = fs::temp_directory_path() / ("lodegate_latency_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  Json::Value config = lodegate::test::TestConfig(dir);
  config["app"]["log"]["log_level"] = "WARN";
  int status = 0;
  {
    lodegate::test::InProcessServer server(lodegate::test::RealEnginePath(), config);
    web::Logger::setOutput([](std::string_view, web::Logger::LogLevel) {});  // refusals are logged
    Measure(server.port(), requests / 4);  // warm-up
    const Figures idle = Measure(server.port(), requests);

    lodegate::test::BlackHole blackHole;
    std::vector<std::thread> pending;
    for (int i = 0; i < logins; ++i)
      pending.emplace_back([&] {
        Json::Value credentials;
        credentials["user"] = "lode";
        credentials["passwd"] = "never checked";
        credentials["server"] = blackHole.server();
        credentials["database"] = "lode";
        lodegate::test::Client client = server.NewClient();
        client.authorization = lodegate::test::NewSessionId();
        client.Login(credentials);
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the logins are connecting
    const auto started = Clock::now();
    const Figures busy = Measure(server.port(), requests);
    const double window = std::chrono::duration<double>(Clock::now() - started).count();
    blackHole.Close();  // the waiting logins fail now
    for (auto& t : pending) t.join();
    web::Logger::setOutput({});

    std::printf("GET /server_info, %d requests per measurement, %zu threads\n", requests,
                static_cast<size_t>(config["app"]["number_of_threads"].asInt()));
    std::printf("%-34s %12s %12s\n", "", "median (us)", "p99 (us)");
    std::printf("%-34s %12.0f %12.0f\n", "idle", idle.median_us, idle.p99_us);
    std::printf("%-34s %12.0f %12.0f\n", (std::to_string(logins) + " logins to a black hole").c_str(), busy.median_us,
                busy.p99_us);
    std::printf("p99 with pending logins / idle: %.2f (target: at most 2), measured over %.2f s\n",
                busy.p99_us / idle.p99_us, window);
    if (window > 9.0) {
      std::printf("note: the measurement outlasted the engine's 10 s connect timeout\n");
      status = 2;
    }
  }
  MeasureTricklingBodies(dir, requests);
  fs::remove_all(dir);
  return status;
}
