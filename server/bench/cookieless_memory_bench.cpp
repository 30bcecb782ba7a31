// Resident memory of the server before and after requests without a cookie (GET
// /server_info and paths without a route, as any client may send): a request that stores
// nothing in its framework session leaves nothing behind, so memory stays flat.
//
// usage: lodegate_cookieless_memory_bench [requests] [client threads]
#include <httplib.h>
#include <unistd.h>
#include <web/log.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lodegate/test/server.h"

namespace fs = std::filesystem;

namespace {

// VmRSS of this process, in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// requests in total over threads keep-alive clients; false when one failed.
bool Send(uint16_t port, long requests, int threads) {
  std::atomic<long> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t)
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      for (long i; (i = next++) < requests && !failed;) {
        const auto res = client.Get(i % 2 ? "/server_info" : "/nothing");
        if (!res || (res->status != 200 && res->status != 404)) failed = true;
      }
    });
  for (auto& c : clients) c.join();
  return !failed;
}

}  // namespace

int main(int argc, char** argv) {
  const long requests = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const fs::path dir = fs::temp_directory_path() / ("lodegate_memory_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  Json::Value config = lodegate::test::TestConfig(dir);
  config["app"]["log"]["log_level"] = "WARN";
  config["app"]["session_timeout"] = 0;  // sessions that are kept live for ever
  int status = 0;
  {
    lodegate::test::InProcessServer server(lodegate::test::FakeEnginePath(), config);
    web::Logger::setOutput([](std::string_view, web::Logger::LogLevel) {});  // "Page not found" lines
    if (!Send(server.port(), 20000, threads)) status = 1;  // warm-up: threads, arenas, caches
    const long before = ResidentKiB();
    const auto start = std::chrono::steady_clock::now();
    if (!Send(server.port(), requests, threads)) status = 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long after = ResidentKiB();
    web::Logger::setOutput({});
    if (status != 0) std::fprintf(stderr, "a request failed\n");
    std::printf("%ld requests without a cookie (GET /server_info and GET /nothing), %d clients, %.1f s\n", requests,
                threads, seconds);
    std::printf("resident memory before: %.1f MiB, after: %.1f MiB, growth: %.1f MiB (%.1f bytes per request)\n",
                before / 1024.0, after / 1024.0, (after - before) / 1024.0,
                (after - before) * 1024.0 / static_cast<double>(requests));
  }
  fs::remove_all(dir);
  return status;
}
