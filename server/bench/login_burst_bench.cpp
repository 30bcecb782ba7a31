// Login latency under bursts of honest logins and while silent servers are hammered, on the
// real engine with the run script's limits (4 I/O threads, max_connections 100, 25
// connections an address), each against one login alone on the same server in the same run:
//   1. bursts of 60 logins at the same moment from 3 addresses (each burst logged out again
//      before the next); every login must be let in; and the same bursts with a share of the
//      server (logins_per_server) of 60, where none waits for its turn;
//   2. logins one after the other while 8 servers that accept connections and never answer
//      are hammered with logins from 4 addresses x 25 clients, without and with
//      database_servers listing them;
//   3. logins one after the other while 4 addresses x 25 clients send wrong passwords for
//      the working server, without and with database_servers listing it;
//   4. logins one after the other from 127.0.0.1, from the first moment of a wrong-password
//      flood by 400 clients spread over 500 and over 20,000 addresses, 250 of each /24 from
//      127.3.0.0, and over 20,000 addresses each of a /24 of its own (each login from the next
//      address of its client's share, on a connection of its own); the honest logins' 503s
//      are counted, not failed; then, the flood still running, a burst of 60 logins at once
//      from 127.0.0.2-4 (one /24), whose statuses are counted.
// Prints p50 and p99 of each and their ratio to the login alone.
//
// Needs the test cluster: LODE_TEST_PGENV=<build dir>/pgtest/cluster.env (scripts/pgtest).
// usage: lodegate_login_burst_bench [bursts] [logins alone] [seconds hammered]
#include <web/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <lode/test/pg.h>

#include "bench_figures.h"
#include "lodegate/test/black_hole.h"
#include "lodegate/test/client.h"
#include "lodegate/test/from_address.h"
#include "lodegate/test/server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lodegate::test::Client;
using lodegate::test::Reply;

using lodegate::bench::Fail;
using lodegate::bench::Ms;

namespace {

struct Figures {
  size_t count = 0;
  double p50 = 0, p99 = 0, max = 0;
};

Figures Of(std::vector<double> ms) {
  const lodegate::bench::Spread s = lodegate::bench::SpreadOf(std::move(ms));
  return {s.count, s.median, s.p99, s.max};
}

void Logout(uint16_t port, const std::string& id) {
  Client client(port);
  client.authorization = id;
  client.Send("DELETE", "/auth");
}

// count logins one after the other, each logged out again outside the measurement.
Figures Alone(uint16_t port, const Json::Value& credentials, int count,
              std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const std::string id = lodegate::test::NewSessionId();
    const auto start = Clock::now();
    const Reply r = lodegate::test::LoginFrom("127.0.0.1", port, credentials, id);
    ms.push_back(Ms(Clock::now() - start));
    if (r.status != 200) Fail("a login failed: " + std::to_string(r.status) + " " + r.body);
    Logout(port, id);
    std::this_thread::sleep_for(pause);
  }
  return Of(std::move(ms));
}

// Bursts of 60 logins from 127.0.0.2-4 released at once; each login's time from the release.
Figures Bursts(uint16_t port, const Json::Value& credentials, int bursts) {
  std::vector<double> ms;
  for (int b = 0; b < bursts; ++b) {
    std::latch ready(61);
    std::vector<std::future<std::pair<double, std::string>>> logins;
    Clock::time_point released;
    for (int i = 0; i < 60; ++i)
      logins.push_back(std::async(std::launch::async, [&, i] {
        const std::string id = lodegate::test::NewSessionId();
        ready.arrive_and_wait();
        const Reply r = lodegate::test::LoginFrom("127.0.0." + std::to_string(2 + i % 3), port, credentials, id);
        const double took = Ms(Clock::now() - released);
        if (r.status != 200) Fail("a login of a burst failed: " + std::to_string(r.status) + " " + r.body);
        return std::make_pair(took, id);
      }));
    released = Clock::now();
    ready.arrive_and_wait();
    for (auto& f : logins) {
      const auto [took, id] = f.get();
      ms.push_back(took);
      Logout(port, id);
    }
  }
  return Of(std::move(ms));
}

// Clients logging in with bodyOf(client number) until stopped, each login from the address
// fromOf(client number, round): by default 100 from 127.0.0.2-5, 25 each.
class Hammer {
 public:
  Hammer(
      uint16_t port, const std::function<Json::Value(int)>& bodyOf, int clients = 100,
      std::function<std::string(int, int)> fromOf = [](int client, int) {
        return "127.0.0." + std::to_string(2 + client / 25);
      }) {
    for (int c = 0; c < clients; ++c)
      threads_.emplace_back([this, port, c, fromOf, body = bodyOf(c)] {
        for (int round = 0; !stop_; ++round) {
          const int status =
              lodegate::test::LoginFrom(fromOf(c, round), port, body, lodegate::test::NewSessionId()).status;
          std::lock_guard lock(mutex_);
          ++statuses_[status];
        }
      });
  }
  ~Hammer() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::string Statuses() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& [status, n] : statuses_)
      text += (text.empty() ? "" : ", ") + std::to_string(n) + "x " + (status ? std::to_string(status) : "none");
    return text;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<int, long> statuses_;
  std::vector<std::thread> threads_;
};

// Logins from 127.0.0.1 one after the other, 100 ms apart, for seconds; each login's time,
// and the statuses they got.
Figures Counted(uint16_t port, const Json::Value& credentials, int seconds, std::map<int, int>& statuses) {
  std::vector<double> ms;
  for (const auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
    const std::string id = lodegate::test::NewSessionId();
    const auto start = Clock::now();
    const Reply r = lodegate::test::LoginFrom("127.0.0.1", port, credentials, id);
    ms.push_back(Ms(Clock::now() - start));
    ++statuses[r.status];
    if (r.status == 200) Logout(port, id);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Of(std::move(ms));
}

// One burst of 60 logins from 127.0.0.2-4 released at once; the statuses they got. Those let
// in are logged out.
std::map<int, int> OneBurst(uint16_t port, const Json::Value& credentials) {
  std::latch ready(61);
  std::vector<std::future<std::pair<int, std::string>>> logins;
  for (int i = 0; i < 60; ++i)
    logins.push_back(std::async(std::launch::async, [&, i] {
      const std::string id = lodegate::test::NewSessionId();
      ready.arrive_and_wait();
      return std::make_pair(
          lodegate::test::LoginFrom("127.0.0." + std::to_string(2 + i % 3), port, credentials, id).status, id);
    }));
  ready.arrive_and_wait();
  std::map<int, int> statuses;
  for (auto& f : logins) {
    const auto [status, id] = f.get();
    ++statuses[status];
    if (status == 200) Logout(port, id);
  }
  return statuses;
}

std::string Text(const std::map<int, int>& statuses) {
  std::string text;
  for (const auto& [status, n] : statuses) text += " " + std::to_string(n) + "x " + std::to_string(status);
  return text;
}

struct Row {
  std::string name;
  Figures f;
  Figures alone;
};

}  // namespace

int main(int argc, char** argv) {
  const int bursts = argc > 1 ? std::atoi(argv[1]) : 10;
  const int alone = argc > 2 ? std::atoi(argv[2]) : 100;
  const int hammered = argc > 3 ? std::atoi(argv[3]) : 12;
  const std::string database = lode::test::FreshDatabase();
  const Json::Value credentials = lodegate::test::ClusterCredentials(database);

  const fs::path dir = fs::temp_directory_path() / ("lodegate_login_burst_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  Json::Value config = lodegate::test::TestConfig(dir);
  config["app"]["number_of_threads"] = 4;
  config["app"]["max_connections"] = 100;
  config["app"]["max_connections_per_ip"] = 25;
  config["app"]["log"]["log_level"] = "WARN";
  std::vector<Row> rows;
  std::vector<std::string> notes;
  auto run = [&](const Json::Value& serverConfig, const std::function<void(uint16_t, const Figures&)>& loaded) {
    lodegate::test::InProcessServer server(lodegate::test::RealEnginePath(), serverConfig);
    web::Logger::setOutput([](std::string_view, web::Logger::LogLevel) {});  // refusals are logged
    const uint16_t port = server.port();
    Alone(port, credentials, std::max(1, alone / 4));  // warm-up
    loaded(port, Alone(port, credentials, alone));
    web::Logger::setOutput({});
  };

  {
    Json::Value listed = config;
    listed["custom_config"]["database_servers"].append(credentials["server"]);
    run(listed, [&](uint16_t port, const Figures& idle) {
      rows.push_back({"one login alone", idle, idle});
      rows.push_back({"bursts of 60 from 3 addresses", Bursts(port, credentials, bursts), idle});
    });
    // The same bursts with a share that lets every login connect at once: what the turns cost.
    listed["app"]["logins_per_server"] = 60;
    run(listed, [&](uint16_t port, const Figures& idle) {
      rows.push_back({"the same, all 60 connecting at once", Bursts(port, credentials, bursts), idle});
    });
  }
  for (const bool listing : {false, true}) {
    std::vector<std::unique_ptr<lodegate::test::BlackHole>> holes;
    std::vector<std::string> servers;
    for (int i = 0; i < 8; ++i) {
      holes.push_back(std::make_unique<lodegate::test::BlackHole>());
      servers.push_back(holes.back()->server());
    }
    Json::Value hammeredConfig = config;
    if (listing) {
      hammeredConfig["custom_config"]["database_servers"].append(credentials["server"]);
      for (const std::string& s : servers) hammeredConfig["custom_config"]["database_servers"].append(s);
    }
    run(hammeredConfig, [&](uint16_t port, const Figures& idle) {
      Hammer hammer(port, [&](int client) {
        Json::Value silent = credentials;
        silent["server"] = servers[client % servers.size()];
        return silent;
      });
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the silent logins are connecting
      std::vector<double> ms;
      for (const auto end = Clock::now() + std::chrono::seconds(hammered); Clock::now() < end;) {
        const Figures one = Alone(port, credentials, 1, std::chrono::milliseconds(100));
        ms.push_back(one.max);
      }
      hammer.Stop();
      for (auto& hole : holes) hole->Close();
      const std::string name = std::string("8 silent servers hammered, ") + (listing ? "listed" : "no list");
      rows.push_back({name, Of(std::move(ms)), idle});
      notes.push_back(name + ": the hammering logins got " + hammer.Statuses());
    });
  }
  for (const bool listing : {false, true}) {
    Json::Value floodedConfig = config;
    if (listing) floodedConfig["custom_config"]["database_servers"].append(credentials["server"]);
    run(floodedConfig, [&](uint16_t port, const Figures& idle) {
      Json::Value wrong = credentials;
      wrong["passwd"] = "a wrong password";
      Hammer flood(port, [&](int) { return wrong; });
      std::vector<double> ms;
      for (const auto end = Clock::now() + std::chrono::seconds(hammered); Clock::now() < end;) {
        const Figures one = Alone(port, credentials, 1, std::chrono::milliseconds(100));
        ms.push_back(one.max);
      }
      const std::string name = std::string("wrong-password flood, ") + (listing ? "listed" : "no list");
      rows.push_back({name, Of(std::move(ms)), idle});
      flood.Stop();
      notes.push_back(name + ": the flooding logins got " + flood.Statuses());
    });
  }
  const struct { int addresses, perNetwork; } floods[] = {{500, 250}, {20000, 250}, {20000, 1}};
  for (const auto [addresses, perNetwork] : floods) {
    run(config, [&](uint16_t port, const Figures& idle) {
      Json::Value wrong = credentials;
      wrong["passwd"] = "a wrong password";
      constexpr int kClients = 400;
      Hammer flood(
          port, [&](int) { return wrong; }, kClients,
          [addresses, perNetwork](int client, int round) {
            const int i = (client + kClients * round) % addresses, network = 3 * 256 + i / perNetwork;
            return "127." + std::to_string(network / 256) + "." + std::to_string(network % 256) + "." +
                   std::to_string(1 + i % perNetwork);
          });
      std::map<int, int> statuses;
      const Figures f = Counted(port, credentials, hammered, statuses);
      const std::map<int, int> burst = OneBurst(port, credentials);
      flood.Stop();
      const std::string name =
          "flood from " + std::to_string(addresses) + " addresses" + (perNetwork == 1 ? ", one a /24" : "");
      rows.push_back({name, f, idle});
      notes.push_back(name + ": the honest logins got" + Text(statuses) + " (" + std::to_string(statuses[503]) +
                      " x 503); a burst of 60 from one /24 beside it got" + Text(burst) + "; the flooding logins got " +
                      flood.Statuses());
    });
  }
  fs::remove_all(dir);

  std::printf("%-40s %6s %10s %10s %10s %12s %12s\n", "", "n", "p50 ms", "p99 ms", "max ms", "p50 / alone",
              "p99 / alone");
  for (const Row& r : rows)
    std::printf("%-40s %6zu %10.1f %10.1f %10.1f %12.2f %12.2f\n", r.name.c_str(), r.f.count, r.f.p50, r.f.p99, r.f.max,
                r.f.p50 / r.alone.p50, r.f.p99 / r.alone.p99);
  for (const std::string& note : notes) std::printf("%s\n", note.c_str());
  return 0;
}
