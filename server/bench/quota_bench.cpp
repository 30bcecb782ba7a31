// The disk quota under load, on the fake engine (no database needed):
//   1. uploads a second of eight parallel uploaders (each its own login, each upload of
//      1 KiB deleted again) with 10 and with 3,000 stored exports, and their ratio: a
//      write's check should not cost more with more stored files;
//   2. the p99 of another login's upload of 10 bytes, idle and while one login floods the
//      server with uploads of 1 MiB and with scenario saves of 256 KiB (4 clients each), and
//      its ratio to idle: one login's writes should not hold another login's.
//
// From the build folder (built with LODE_BENCHMARKS), one benchmark at a time on the machine:
//   flock /tmp/bench.lock bin/lodegate_quota_bench [seconds per measurement]
#include <httplib.h>
#include <unistd.h>
#include <web/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "lodegate/test/client.h"
#include "lodegate/test/server.h"
#include "lodegate/test/uploads.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lodegate::test::Client;

using lodegate::bench::Fail;
using lodegate::bench::Ms;

namespace {

Json::Value Credentials(const std::string& user) {
  Json::Value body(Json::objectValue);
  body["user"] = user;
  body["passwd"] = "secret";
  body["server"] = "db.local";
  body["database"] = "mine";
  return body;
}

Client LoggedIn(uint16_t port, const std::string& user) {
  Client client(port);
  client.authorization = lodegate::test::NewSessionId();
  if (client.Login(Credentials(user)).status != 200) Fail("the login of " + user + " failed");
  return client;
}

std::string UploadBody(size_t bytes) {
  return lodegate::test::FilePart("data.csv", std::string(bytes, 'x')) + lodegate::test::Closing();
}

// A server in process on the fake engine with its folders below dir, logging warnings only.
std::unique_ptr<lodegate::test::InProcessServer> Serve(const fs::path& dir) {
  Json::Value config = lodegate::test::TestConfig(dir);
  config["app"]["log"]["log_level"] = "WARN";
  config["custom_config"]["disk_quota_per_login"] = "100G";
  config["custom_config"]["upload_store_max_size"] = "1000G";
  config["custom_config"]["scenario_store_max_size"] = "1000G";
  return std::make_unique<lodegate::test::InProcessServer>(lodegate::test::FakeEnginePath(), config);
}

// Export folders as the export route leaves them, of several owners.
void StoreExports(const fs::path& area, int count) {
  fs::create_directories(area);
  const long now = static_cast<long>(std::time(nullptr));
  for (int i = 0; i < count; ++i) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016x", i);
    const fs::path folder = area / (std::to_string(now) + "_" + suffix);
    fs::create_directories(folder);
    std::ofstream(folder / "out.csv") << "Created by Lodegate\n\"depth\"\n1.5\n";
    std::ofstream(folder / ".owner") << "uploader" << i % 8;
  }
}

// Uploads a second of eight uploaders, each uploading and deleting for seconds.
double UploadsPerSecond(int exports, double seconds) {
  const fs::path dir = fs::temp_directory_path() / ("lodegate_quota_bench_" + std::to_string(getpid()));
  fs::remove_all(dir);
  StoreExports(dir / "exports", exports);
  double rate = 0;
  {
    const auto server = Serve(dir);
    std::vector<Client> clients;
    for (int u = 0; u < 8; ++u) clients.push_back(LoggedIn(server->port(), "uploader" + std::to_string(u)));
    const std::string body = UploadBody(1024);
    std::atomic<long> uploads{0};
    std::atomic<bool> failed{false};
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (Client& client : clients)
      threads.emplace_back([&] {
        while (Clock::now() < end && !failed) {
          const lodegate::test::Reply up = client.Send("POST", "/uploads/newfile", body, lodegate::test::kMultipart);
          if (up.status != 200 || client.Send("DELETE", "/file/" + up.json["fid"].asString()).status != 204) {
            failed = true;
            break;
          }
          ++uploads;
        }
      });
    for (auto& t : threads) t.join();
    if (failed) Fail("an upload failed");
    rate = static_cast<double>(uploads) / std::chrono::duration<double>(Clock::now() - start).count();
  }
  fs::remove_all(dir);
  return rate;
}

struct Figures {
  size_t count = 0;
  double medianMs = 0, p99Ms = 0;
};

// Another login's uploads of 10 bytes, one after the other, for seconds (at most 400).
Figures OtherUploads(Client& other, double seconds) {
  const std::string body = UploadBody(10);
  std::vector<double> ms;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end && ms.size() < 400) {
    const auto start = Clock::now();
    const lodegate::test::Reply up = other.Send("POST", "/uploads/newfile", body, lodegate::test::kMultipart);
    ms.push_back(Ms(Clock::now() - start));
    if (up.status != 200) Fail("another login's upload failed: " + std::to_string(up.status));
    other.Send("DELETE", "/file/" + up.json["fid"].asString());
  }
  std::sort(ms.begin(), ms.end());
  Figures f;
  f.count = ms.size();
  f.medianMs = ms[ms.size() / 2];
  f.p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return f;
}

// Four clients of one login writing while the other login's uploads are measured.
Figures DuringFlood(uint16_t port, Client& other, double seconds, const std::function<int(Client&)>& write,
                    long& writes) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> flood;
  for (int c = 0; c < 4; ++c)
    flood.emplace_back([&] {
      Client client = LoggedIn(port, "flooder");
      while (!stop) {
        if (write(client) >= 300) Fail("a write of the flood failed");
        ++done;
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the flood under way
  const Figures f = OtherUploads(other, seconds);
  stop = true;
  for (auto& t : flood) t.join();
  writes = done;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5;

  std::printf("1. eight parallel uploaders (1 KiB each, deleted again), %.0f s each\n", seconds);
  const double few = UploadsPerSecond(10, seconds);
  const double many = UploadsPerSecond(3000, seconds);
  std::printf("   with    10 stored exports: %8.1f uploads/s\n", few);
  std::printf("   with 3,000 stored exports: %8.1f uploads/s\n", many);
  std::printf("   ratio (3,000 / 10):        %8.2f\n", many / few);

  const fs::path dir = fs::temp_directory_path() / ("lodegate_quota_bench_flood_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    const auto server = Serve(dir);
    Client other = LoggedIn(server->port(), "other");
    const Figures idle = OtherUploads(other, seconds);
    const std::string big = UploadBody(1 << 20);
    long uploads = 0, saves = 0;
    const Figures underUploads = DuringFlood(
        server->port(), other, seconds,
        [&](Client& c) {
          const lodegate::test::Reply up = c.Send("POST", "/uploads/newfile", big, lodegate::test::kMultipart);
          if (up.status == 200) c.Send("DELETE", "/file/" + up.json["fid"].asString());
          return up.status;
        },
        uploads);
    const std::string scenario = R"({"name": "flood", "data": ")" + std::string(256 * 1024, 'd') + "\"}";
    const Figures underSaves = DuringFlood(
        server->port(), other, seconds,
        [&](Client& c) {
          const lodegate::test::Reply made = c.Send("POST", "/odbc/newscenario", scenario);
          if (made.status == 201) c.Send("DELETE", "/odbc/scenario/" + made.json["sid"].asString());
          return made.status;
        },
        saves);
    std::printf("2. another login's upload of 10 bytes    %6s %10s %10s %12s\n", "n", "median ms", "p99 ms",
                "p99 / idle");
    std::printf("   idle                                 %6zu %10.2f %10.2f\n", idle.count, idle.medianMs, idle.p99Ms);
    std::printf("   one login uploading 1 MiB files (%5ld) %6zu %10.2f %10.2f %12.2f\n", uploads, underUploads.count,
                underUploads.medianMs, underUploads.p99Ms, underUploads.p99Ms / idle.p99Ms);
    std::printf("   one login saving 256 KiB scenarios (%4ld) %4zu %10.2f %10.2f %12.2f\n", saves, underSaves.count,
                underSaves.medianMs, underSaves.p99Ms, underSaves.p99Ms / idle.p99Ms);
  }
  fs::remove_all(dir);
  web::Logger::setOutput({});
  return 0;
}
