// Deleting import scenarios one by one from a store of 300 of about 1 MB each, over HTTP on
// the server in process (fake engine): the time of the first delete, of the 300th, and the
// medians of the first and of the last ten. A delete removes its own record and no more, so
// the last should cost what the first does.
//
// usage: lodegate_scenario_delete_bench [scenarios, default 300]
#include <unistd.h>
#include <web/log.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lodegate/test/server.h"

namespace fs = std::filesystem;

namespace {

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = std::max(20, argc > 1 ? std::atoi(argv[1]) : 300);
  const fs::path dir = fs::temp_directory_path() / ("lodegate_scenario_delete_bench_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  Json::Value config = lodegate::test::TestConfig(dir);
  config["app"]["log"]["log_level"] = "WARN";
  config["custom_config"]["disk_quota_per_login"] = "100G";
  config["custom_config"]["scenario_store_max_size"] = "100G";
  int status = 0;
  {
    lodegate::test::InProcessServer server(lodegate::test::FakeEnginePath(), config);
    lodegate::test::Client client = server.NewClient();
    client.authorization = lodegate::test::NewSessionId();
    Json::Value credentials;
    credentials["user"] = "geologist";
    credentials["passwd"] = "secret";
    credentials["server"] = "db.local";
    credentials["database"] = "mine";
    if (client.Login(credentials).status != 200) return 1;
    // A condition list as a client keeps it: about a megabyte of short texts.
    std::string data = "[";
    for (int i = 0; data.size() < 1'000'000; ++i) data += (i ? ",\"DH-" : "\"DH-") + std::to_string(i) + "\"";
    data += "]";
    std::vector<std::string> sids;
    for (int i = 0; i < count; ++i) {
      const lodegate::test::Reply made = client.Send(
          "POST", "/odbc/newscenario", R"({"name": "s)" + std::to_string(i) + R"(", "data": )" + data + "}");
      if (made.status != 201) return 1;
      sids.push_back(made.json["sid"].asString());
    }
    std::vector<double> ms;
    for (const std::string& sid : sids) {
      const auto start = std::chrono::steady_clock::now();
      if (client.Send("DELETE", "/odbc/scenario/" + sid).status != 204) status = 1;
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    const double first10 = Median({ms.begin(), ms.begin() + 10}), last10 = Median({ms.end() - 10, ms.end()});
    std::printf("%d scenarios of %zu bytes of data, deleted one by one over HTTP\n", count, data.size());
    std::printf("  delete 1:   %8.2f ms\n  delete %d: %8.2f ms   ratio %.2f (goal: at most 1.5)\n", ms.front(), count,
                ms.back(), ms.back() / ms.front());
    std::printf("  median of deletes 1-10: %.2f ms, of the last ten: %.2f ms   ratio %.2f\n", first10, last10,
                last10 / first10);
  }
  fs::remove_all(dir);
  return status;
}
