// The latency of GET /server_info while logins wait for a database that never answers,
// against the same server idle. A login runs on the worker pool, so the I/O threads keep
// serving: the p99 should stay within 2x of its idle value.
//
// usage: lodegate_login_latency_bench [requests per measurement] [pending logins]
#include <httplib.h>
#include <unistd.h>
#include <web/log.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "lodegate/test/black_hole.h"
#include "lodegate/test/client.h"
#include "lodegate/test/server.h"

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
  fs::remove_all(dir);
  return status;
}
