// Resident memory of the server, the Lodegate program on the fake engine in a process of its
// own, while import scenarios are stored: idle; after records of about 1 MB of each shape
// ("data" nested 64 deep, a flat array of zeros, one long text) saved by four logins at once;
// and after a restart, idle, then once the whole list has been read and one more scenario
// saved (which counts every login's scenarios against its quota). The stores keep no record
// in memory, so each figure should stay within a small constant of the idle one, whatever
// the count.
//
// usage: lodegate_scenario_memory_bench [records per shape, default 1000]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lodegate/test/client.h"
#include "lodegate/test/server.h"

namespace fs = std::filesystem;
using lodegate::test::Client;

namespace {

constexpr int kClients = 4;

// A /proc/<pid>/status figure ("VmRSS", "VmHWM") in MiB.
double StatusMiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1) / 1024.0;
  return -1;
}

// "data" of about a megabyte, below the default record bound of 1 MiB.
std::string Data(const std::string& shape) {
  constexpr size_t kBytes = 1'000'000;
  std::string data;
  data.reserve(kBytes + 200);
  if (shape == "deep") {  // chains of 63 arrays in the outer one: 64 levels, the bound
    const std::string chain = std::string(63, '[') + "0" + std::string(63, ']');
    data = "[" + chain;
    while (data.size() + chain.size() + 2 < kBytes) data += "," + chain;
    data += "]";
  } else if (shape == "flat") {
    data = "[0";
    while (data.size() + 3 < kBytes) data += ",0";
    data += "]";
  } else {
    data = "\"" + std::string(kBytes - 2, 's') + "\"";
  }
  return data;
}

class Server {
 public:
  explicit Server(const fs::path& dir) : dir_(dir) {}
  ~Server() { Stop(); }

  bool Start() {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      const int out = open((dir_ / "output.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(out, 1);
      dup2(out, 2);
      execl((dir_ / "Lodegate").c_str(), "Lodegate", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 3000; ++i) {
      if (lodegate::test::AnswersServerInfo(port_, std::chrono::seconds(1))) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;  // it ended
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  Client LoggedIn() const {
    Client client(port_);
    client.authorization = lodegate::test::NewSessionId();
    Json::Value credentials;
    credentials["user"] = "geologist";
    credentials["passwd"] = "secret";
    credentials["server"] = "db.local";
    credentials["database"] = "mine";
    if (client.Login(credentials).status != 200) std::fprintf(stderr, "login refused\n");
    return client;
  }
  double Rss() const { return StatusMiB(pid_, "VmRSS"); }
  double Peak() const { return StatusMiB(pid_, "VmHWM"); }
  void SetPort(uint16_t port) { port_ = port; }
  uint16_t port() const { return port_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  const int perShape = argc > 1 ? std::atoi(argv[1]) : 1000;
  const fs::path dir = fs::temp_directory_path() / ("lodegate_scenario_memory_bench_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(lodegate::test::ServerProgramPath(), dir / "Lodegate");
  fs::copy_file(lodegate::test::FakeEnginePath(), dir / "lodebase_x86_64.so");
  const uint16_t port = FreePort();
  Json::Value config = lodegate::test::TestConfig(dir);
  Json::Value listener;
  listener["address"] = "127.0.0.1";
  listener["port"] = port;
  config["listeners"].append(listener);
  config["app"]["log"]["log_level"] = "WARN";
  config["custom_config"]["disk_quota_per_login"] = "100G";
  config["custom_config"]["scenario_store_max_size"] = "100G";
  std::ofstream(dir / "config.json") << lodegate::test::WriteJson(config);

  Server server(dir);
  server.SetPort(port);
  if (!server.Start()) {
    std::fprintf(stderr, "the server did not start; see %s\n", (dir / "output.log").c_str());
    return 1;
  }
  int status = 0;
  std::vector<Client> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(server.LoggedIn());
  // Warm: a save, a read, a list and a delete, so that the idle figure holds the threads
  // and pools every later step uses too.
  {
    const lodegate::test::Reply made = clients[0].Send("POST", "/odbc/newscenario", R"({"name": "w", "data": [1]})");
    clients[0].Send("GET", "/odbc/scenario/" + made.json["sid"].asString());
    clients[0].Send("GET", "/odbc");
    clients[0].Send("DELETE", "/odbc/scenario/" + made.json["sid"].asString());
  }
  const double idle = server.Rss();
  std::printf("Lodegate on the fake engine, %d logins saving at once, %d scenarios of each shape\n", kClients,
              perShape);
  std::printf("  idle:                               %8.1f MiB\n", idle);
  int saved = 0;
  for (const std::string shape : {"deep", "flat", "string"}) {
    const std::string data = Data(shape);
    std::atomic<int> next{0}, failed{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
      threads.emplace_back([&, c] {
        for (int i; (i = next++) < perShape;) {
          const std::string body = R"({"name": ")" + std::string(shape) + " " + std::to_string(i) + R"(", "data": )" +
                                   data + R"(, "source": "bench", "receiver": "bench"})";
          if (clients[c].Send("POST", "/odbc/newscenario", body).status != 201) ++failed;
        }
      });
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    saved += perShape - failed;
    if (failed) {
      std::fprintf(stderr, "%d saves of shape %s failed\n", failed.load(), shape.c_str());
      status = 1;
    }
    const double rss = server.Rss();
    std::printf("  after %5d %-6s (%zu bytes, %5.1f s): %8.1f MiB   ratio to idle %.2f\n", perShape, shape.c_str(),
                data.size(), seconds, rss, rss / idle);
  }
  const double peak = server.Peak();
  std::printf("  peak while saving:                  %8.1f MiB   ratio to idle %.2f\n", peak, peak / idle);

  server.Stop();
  if (!server.Start()) {
    std::fprintf(stderr, "the server did not start again\n");
    return 1;
  }
  Client client = server.LoggedIn();
  const double restarted = server.Rss();
  std::printf("  restarted, idle:                    %8.1f MiB   ratio to idle %.2f\n", restarted, restarted / idle);
  // The whole list, read as it comes and dropped.
  httplib::Client raw("127.0.0.1", port);
  raw.set_read_timeout(600, 0);
  uint64_t listed = 0;
  auto start = std::chrono::steady_clock::now();
  const auto list = raw.Get("/odbc", {{"Authorization", client.authorization}}, [&](const char*, size_t n) {
    listed += n;
    return true;
  });
  const double listSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!list || list->status != 200) status = 1;
  start = std::chrono::steady_clock::now();
  const int oneMore = client.Send("POST", "/odbc/newscenario", R"({"name": "after", "data": 1})").status;
  const double saveMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (oneMore != 201) status = 1;
  const double afterList = server.Rss();
  std::printf("  restarted, %d listed (%.0f MiB in %.1f s), one more saved (%.0f ms): %.1f MiB   ratio to idle %.2f\n",
              saved, listed / 1048576.0, listSeconds, saveMs, afterList, afterList / idle);
  const double restartPeak = server.Peak();
  std::printf("  peak after the restart:             %8.1f MiB   ratio to idle %.2f\n", restartPeak,
              restartPeak / idle);
  server.Stop();
  fs::remove_all(dir);
  return status;
}
