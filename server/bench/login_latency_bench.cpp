// The latency of GET /server_info and of a real login while other work holds threads,
// against the same server idle in the same run:
//   - logins waiting for a database that never answers (they run on the login lane),
//   - slow formula refreshes (they run on the long-running lane).
// The I/O threads and the other lanes keep serving: each p99 should stay within 2x of its
// idle value.
//
// Needs the test cluster: LODE_TEST_PGENV=<build dir>/pgtest/cluster.env (scripts/pgtest).
// usage: lodegate_login_latency_bench [requests per measurement] [logins per measurement]
//                                     [silent logins] [slow refreshes]
#include <httplib.h>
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

#include "lodegate/test/black_hole.h"
#include "lodegate/test/client.h"
#include "lodegate/test/server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lodegate::test::Client;
using lodegate::test::Reply;

namespace {

struct Figures {
  double median_us, p99_us;
};

Figures Of(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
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

struct Case {
  std::string name;
  Figures info, login;
  double window_s;
};

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int logins = argc > 2 ? std::atoi(argv[2]) : 100;
  const int silentLogins = argc > 3 ? std::atoi(argv[3]) : 50;
  const int slowRefreshes = argc > 4 ? std::atoi(argv[4]) : 4;
  const lode::test::PgServer& pg = lode::test::Server();
  const std::string database = lode::test::FreshDatabase();
  Json::Value credentials;
  credentials["user"] = pg.user;
  credentials["passwd"] = pg.password;
  credentials["server"] = pg.host + ":" + std::to_string(pg.port);
  credentials["database"] = database;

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
      Case c{name, ServerInfo(port, requests), Logins(port, logins, credentials), 0};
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
      // The refreshes are cancelled, the ones that waited for the lane too once they start.
      std::atomic<bool> done{false};
      std::thread canceller([&] {
        while (!done) {
          lode::test::Exec(lode::test::SuperConnInfo(database),
                           "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE query LIKE '%lpad%' AND pid <> "
                           "pg_backend_pid()");
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      for (auto& t : refreshing) t.join();
      done = true;
      canceller.join();
      if (!stillRunning) std::printf("note: the slow refreshes ended before the measurement did\n");
    }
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
  const Case& idle = cases.front();
  for (size_t i = 1; i < cases.size(); ++i)
    std::printf("%-30s p99 / idle: GET /server_info %.2f, login %.2f (target: at most 2)\n", cases[i].name.c_str(),
                cases[i].info.p99_us / idle.info.p99_us, cases[i].login.p99_us / idle.login.p99_us);
  int status = 0;
  if (cases.size() > 1 && cases[1].window_s > 9.0) {
    std::printf("note: the silent-host measurement outlasted the engine's 10 s connect timeout\n");
    status = 2;
  }
  return status;
}
