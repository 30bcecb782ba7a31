// The Lodegate program started as a subprocess: refusals at start-up, and a start that
// serves requests with the fake and with the real engine library.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lodegate/test/files.h"
#include "lodegate/test/server.h"

namespace fs = std::filesystem;
using lodegate::test::FakeEngine;
using lodegate::test::FakeEnginePath;
using lodegate::test::ReadFile;

namespace {

// Opens the file in binary mode and truncates it; the stream is a temporary, so it is closed and
// flushed at the end of the statement, before the caller goes on to start the program that reads
// it.
void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Binding to port 0 on the loopback address makes the kernel pick a free port, getsockname reads
// which one it picked, and the socket is closed so the server under test can bind that port.
// sin_port is in network byte order, hence ntohs.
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

// A folder with a copy of the program (which loads the engine from its own folder), an
// optional engine library beside it and a config.json; the program runs there with no
// terminal on its standard input.
class ServerDir {
 public:
  // Each instance gets its own folder under the temporary directory, named by the process id and a
  // counter that grows with each instance. Cases in one loop and test processes running side by
  // side therefore share no files. An empty engine path leaves the library out, which the first
  // refusal case relies on.
  explicit ServerDir(const std::string& engine) {
    static int counter = 0;
    dir_ = fs::temp_directory_path() / ("core_startup_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(dir_);
    fs::copy_file(lodegate::test::ServerProgramPath(), dir_ / "Lodegate");
    if (!engine.empty()) fs::copy_file(engine, dir_ / "lodebase_x86_64.so");
  }
  // Kills a program that is still running before the folder is removed, so an ASSERT that leaves a
  // test early does not leave the server behind.
  ~ServerDir() {
    Stop();
    fs::remove_all(dir_);
  }

  const fs::path& dir() const { return dir_; }
  // A test that never calls this leaves config.json out, which the missing-file case of
  // RefusesABadConfiguration relies on.
  void Config(const std::string& json) const { WriteFile(dir_ / "config.json", json); }

  // The child first switches to the folder, since the program loads its engine and config.json
  // from there. Standard input comes from /dev/null, and standard output and error both go to
  // output.log, which Output reads. Exit code 127 marks a failed chdir or exec. The parent only
  // records the pid.
  void Start() {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open((dir_ / "output.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      execl((dir_ / "Lodegate").c_str(), "Lodegate", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Waits for the program to end (killing it after the timeout); answers its exit code.
  int Wait(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    // Polls with WNOHANG every 20 ms rather than blocking, so a hung program can be killed at the
    // deadline. The result -1000 cannot be an exit status, so a caller comparing it with 0 or
    // kRefused fails, while ADD_FAILURE records the output.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        ADD_FAILURE() << "Lodegate did not end in time:\n" << Output();
        return -1000;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    // WEXITSTATUS keeps the low 8 bits, so main's -1 arrives as 255 (kRefused). A program ended by
    // a signal, such as a crash, counts as a failure.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    ADD_FAILURE() << "Lodegate ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ":\n" << Output();
    return -1000;
  }
  // For cases where the program is expected to end on its own, such as a refused start-up.
  int Run() {
    Start();
    return Wait();
  }
  // Waits until the program answers HTTP on port; false when it ended or timed out.
  bool WaitForServer(uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    // Any HTTP answer counts, a 404 included, because cli.Get is true whenever a response arrives.
    // A refused connect before the listener is up gives false, and the loop retries. If the child
    // has already ended, waitpid reaps it and pid_ is cleared, so Stop will not signal a reaped
    // pid.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      httplib::Client cli("127.0.0.1", port);
      cli.set_connection_timeout(1, 0);
      if (cli.Get("/")) return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) != 0) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // A blocking waitpid reaps the killed child. Setting pid_ to -1 makes a second call a no-op,
  // such as the one from the destructor after Terminate or Wait.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // SIGTERM lets the program leave its run loop and go through Run's shutdown steps, so Wait sees
  // the program's own exit code: 0 for a clean stop.
  int Terminate() {
    kill(pid_, SIGTERM);
    return Wait();
  }
  // Reads the whole log at the moment of the call; tests either read it after the program ended or
  // poll it while it runs.
  std::string Output() const { return ReadFile(dir_ / "output.log"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// The exit code of main's -1.
constexpr int kRefused = 255;

// Builds a configuration with one loopback listener on port. The raw string keeps a // line, so
// each start also checks that the reader accepts comments. The DEBUG level lets every start-up
// line reach output.log. The custom text is spliced in verbatim as custom_config's value, so it
// must be a JSON object; ListenerConfig(8080) ends with "custom_config": {}}.
std::string ListenerConfig(uint16_t port, const std::string& custom = "{}") {
  return R"({
    // comments are allowed
    "listeners": [{"address": "127.0.0.1", "port": )" +
         std::to_string(port) + R"(}],
    "app": {"number_of_threads": 2, "max_connections": 10, "log": {"log_level": "DEBUG"}},
    "custom_config": )" +
         custom + "}";
}

}  // namespace

// Each case names an engine library, or none, and messages that must all appear in the output. The
// program must exit with 255 and must not print the start-up line.
TEST(Startup, RefusesWithoutAUsableEngine) {
  struct Case {
    std::string engine;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"", {"Cannot load dll lodebase_x86_64.so stopping server"}},
      {FakeEnginePath(FakeEngine::kNewer),
       {"Version lodebase_x86_64.so 250712", "dll version does not match 250711", "Application will be closed."}},
      {FakeEnginePath(FakeEngine::kOlder), {"dll version does not match 250711", "Application will be closed."}},
      {FakeEnginePath(FakeEngine::kWithoutResetLogger),
       {"Cannot find ResetLogger in dll lodebase_x86_64.so stopping server"}},
  };
  for (const Case& c : cases) {
    ServerDir server(c.engine);
    // A valid configuration, so the engine is the only thing left that can refuse.
    server.Config(ListenerConfig(FreePort()));
    EXPECT_EQ(server.Run(), kRefused) << c.engine;
    const std::string output = server.Output();
    for (const std::string& m : c.messages) EXPECT_NE(output.find(m), std::string::npos) << m << "\n" << output;
    EXPECT_EQ(output.find("Server running"), std::string::npos);
  }
}

// Every case runs the fake engine, so each refusal comes from the configuration: a missing or
// unparsable file, a key of the wrong type, a value out of range or a bad database_servers entry.
// The message is matched as a substring of the output.
TEST(Startup, RefusesABadConfiguration) {
  struct Case {
    std::string config;  // "" leaves the file out
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "config.json"},
      {"{ \"app\": ", "config.json"},
      {R"({"custom_config": {"filter_ttl": "ten"}})",
       "\"custom_config/filter_ttl\" in the configuration must be an integer"},
      {R"({"custom_config": {"active_directory": "yes"}})", "\"custom_config/active_directory\""},
      {R"({"custom_config": {"session_dir_path": 5}})",
       "\"custom_config/session_dir_path\" in the configuration must be a text"},
      {R"({"custom_config": {"session_ttl": 1.5}})", "\"custom_config/session_ttl\""},
      {R"({"custom_config": {"logger": {"logInfo": "on"}}})", "\"custom_config/logger/logInfo\""},
      {R"({"custom_config": {"refresh_timeout": "long"}})",
       "\"custom_config/refresh_timeout\" in the configuration must be an integer"},
      {R"({"custom_config": {"refresh_timeout": -1}})",
       "\"custom_config/refresh_timeout\" in the configuration must be 0 (none) to 2147483 seconds"},
      {R"({"custom_config": {"refresh_timeout": 2147484}})",
       "\"custom_config/refresh_timeout\" in the configuration must be 0 (none) to 2147483 seconds"},
      {R"({"custom_config": {"csv_line_limit": 0}})",
       "\"custom_config/csv_line_limit\" in the configuration must be 1 to 1073741824 characters"},
      {R"({"custom_config": {"csv_line_limit": 1073741825}})",
       "\"custom_config/csv_line_limit\" in the configuration must be 1 to 1073741824 characters"},
      {R"({"custom_config": {"csv_preview_limit": 0}})",
       "\"custom_config/csv_preview_limit\" in the configuration must be 1 to 1073741824 bytes"},
      {R"({"custom_config": {"csv_preview_limit": "64M"}})",
       "\"custom_config/csv_preview_limit\" in the configuration must be an integer"},
      {R"({"custom_config": {"store_share_per_login": 0}})",
       "\"custom_config/store_share_per_login\" in the configuration must be 1 to 100"},
      {R"({"custom_config": {"store_share_per_login": 101}})",
       "\"custom_config/store_share_per_login\" in the configuration must be 1 to 100"},
      {R"({"custom_config": []})", "custom_config"},
      {R"({"custom_config": {"database_servers": "db.example"}})",
       "\"custom_config/database_servers\" in the configuration must be an array of servers (host or address with an "
       "optional port)"},
      {R"({"custom_config": {"database_servers": ["db.example", 5432]}})",
       "\"custom_config/database_servers\" in the configuration: entry 2 must be a text, a host or address with an "
       "optional port"},
      {R"({"custom_config": {"database_servers": ["db.example", "0.0.0.0"]}})",
       "\"custom_config/database_servers\" in the configuration: entry 2, \"0.0.0.0\", is the unspecified address, a "
       "host's \"any\" address and no server to connect to"},
      {R"({"custom_config": {"database_servers": ["[::]:5433"]}})",
       "\"custom_config/database_servers\" in the configuration: entry 1, \"[::]:5433\", is the unspecified address"},
      {R"({"custom_config": {"database_servers": ["db.example:0"]}})",
       "\"custom_config/database_servers\" in the configuration: entry 1, \"db.example:0\", is not a host or address "
       "with an optional port"},
      {R"({"app": {"login_queue_per_server": -1}})",
       "\"app/login_queue_per_server\" in the configuration must be 0 to 1000000"},
      {R"({"app": {"sessions_per_user": "many"}})",
       "\"app/sessions_per_user\" in the configuration must be an integer"},
  };
  for (const Case& c : cases) {
    ServerDir server(FakeEnginePath());
    // An empty text leaves config.json out altogether rather than writing an empty file.
    if (!c.config.empty()) server.Config(c.config);
    EXPECT_EQ(server.Run(), kRefused) << c.config;
    EXPECT_NE(server.Output().find(c.message), std::string::npos) << c.config << "\n" << server.Output();
  }
}

// A folder cannot be made below a plain file, so the write check must refuse start-up. Reading
// back "x" shows the check did not overwrite or replace plainfile.
TEST(Startup, RefusesAnUploadFolderItCannotWrite) {
  ServerDir server(FakeEnginePath());
  WriteFile(server.dir() / "plainfile", "x");
  server.Config(R"({"listeners": [{"address": "127.0.0.1", "port": )" + std::to_string(FreePort()) +
                R"(}], "app": {"upload_path": "plainfile/uploads"}})");
  EXPECT_EQ(server.Run(), kRefused);
  EXPECT_NE(server.Output().find("There is no WRITE permission: "), std::string::npos) << server.Output();
  EXPECT_EQ(ReadFile(server.dir() / "plainfile"), "x");
}

TEST(Startup, ServesWithTheFakeEngineAndEndsOnSigterm) {
  ServerDir server(FakeEnginePath());
  // A file a fixed-name write probe would have destroyed.
  WriteFile(server.dir() / "foo.json", "keep");
  const uint16_t port = FreePort();
  // The logger section turns on the engine logger, whose settings line is looked for below.
  server.Config(ListenerConfig(port, R"({"logger": {"logLogger": true, "logMode": "enable"}})"));
  server.Start();
  ASSERT_TRUE(server.WaitForServer(port)) << server.Output();

  // A path with no route reaches PageNotFoundHandler, and its response must also carry both
  // headers AddCommonHeaders adds.
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/nothing");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "Page not found");
  EXPECT_EQ(res->get_header_value("server"), "Lodegate/2025.08.250.1062");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");

  auto info = cli.Get("/server_info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_NE(info->body.find("\"lodebasedll\":250711"), std::string::npos) << info->body;

  // The output is read only after the program has ended, so every line it wrote is in the file.
  EXPECT_EQ(server.Terminate(), 0);
  const std::string output = server.Output();
  EXPECT_NE(output.find("Server running on 127.0.0.1:" + std::to_string(port) + " - Startup.cpp"), std::string::npos)
      << output;
  EXPECT_NE(output.find("Version lodebase_x86_64.so 250711"), std::string::npos);
  EXPECT_NE(output.find("[KernelLogger] === LOGGER   = Logger settings: mode 1"), std::string::npos) << output;
  EXPECT_NE(output.find("Page not found: /nothing"), std::string::npos);
  // A write check with a fixed file name would have replaced this content.
  EXPECT_EQ(ReadFile(server.dir() / "foo.json"), "keep");
  // The upload folder did not exist: the probe went beside it and left nothing behind.
  for (const auto& entry : fs::directory_iterator(server.dir()))
    EXPECT_EQ(entry.path().filename().string().find(".write-probe"), std::string::npos);
}

// The start-up line names every listener with the port it is bound to, a free port taken
// for port 0 included.
TEST(Startup, TheStartUpLineNamesTheListeners) {
  ServerDir server(FakeEnginePath());
  const uint16_t port = FreePort();
  server.Config(R"({"listeners": [{"address": "127.0.0.1", "port": )" + std::to_string(port) +
                R"(}, {"address": "127.0.0.2", "port": 0}], "app": {"log": {"log_level": "INFO"}}})");
  server.Start();
  ASSERT_TRUE(server.WaitForServer(port)) << server.Output();
  std::smatch match;
  std::string output;
  // The start-up line is logged from the run loop's callback, which can come after the first
  // listener already answers. The output is therefore polled up to 100 times at 50 ms, about five
  // seconds.
  for (int i = 0; i < 100 && match.empty(); ++i) {
    output = server.Output();
    std::regex_search(output, match, std::regex("Server running on ((?:[0-9.]+:[0-9]+(?:, )?)+)"));
    if (match.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(match.empty()) << output;
  std::smatch second;
  const std::string line = match[1];
  ASSERT_TRUE(std::regex_match(line, second,
                               std::regex("127\\.0\\.0\\.1:" + std::to_string(port) + ", 127\\.0\\.0\\.2:([0-9]+)")))
      << line;
  const int secondPort = std::stoi(second[1]);
  EXPECT_GT(secondPort, 0);
  // Getting an answer on the reported port shows that the line names the bound port and not the
  // configured 0.
  httplib::Client cli("127.0.0.2", secondPort);
  const auto res = cli.Get("/nothing");
  ASSERT_TRUE(res) << line;
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(server.Terminate(), 0);
}

// Same checks with the real engine library, to show it loads and that its logger lines reach the
// program's output.
TEST(Startup, LoadsTheRealEngineAndRoutesItsLog) {
  ServerDir server(lodegate::test::RealEnginePath());
  const uint16_t port = FreePort();
  server.Config(ListenerConfig(port, R"({"logger": {"logLogger": true, "logInfo": true, "logMode": "enable"}})"));
  server.Start();
  ASSERT_TRUE(server.WaitForServer(port)) << server.Output();
  EXPECT_EQ(server.Terminate(), 0);
  const std::string output = server.Output();
  EXPECT_NE(output.find("Version lodebase_x86_64.so 250711"), std::string::npos) << output;
  EXPECT_NE(output.find("[KernelLogger] === LOGGER   = "), std::string::npos) << output;
}

// The configured log level governs start-up from its first line: the build line, the
// engine binding's lines and the engine logger's own lines included.
TEST(Startup, TheConfiguredLogLevelGovernsEveryStartUpLine) {
  struct Case {
    std::string log;  // "app"/"log"
    std::vector<std::string> present, absent;  // in the program's standard output
    std::string file;  // the log file, when log_path is set
    std::vector<std::string> inFile;
  };
  // With log_path set, lines go to logs/lodegate.log instead of standard output, so they are
  // expected in the file and absent from output.log.
  const std::vector<Case> cases = {
      {R"({"log_level": "DEBUG"})",
       {"DEBUG [Run] Lodegate special build - ", "[KernelLogger] === LOGGER   = Logger settings: mode 1",
        "Version lodebase_x86_64.so 250711", "Server running on 127.0.0.1:"},
       {},
       "",
       {}},
      {R"({"log_level": "INFO"})",
       {"Version lodebase_x86_64.so 250711", "Server running on 127.0.0.1:"},
       {" DEBUG ", "Lodegate special build", "[KernelLogger]"},
       "",
       {}},
      {R"({"log_level": "WARN"})", {}, {" DEBUG ", " INFO  ", "Version lodebase_x86_64.so", "Server running"}, "", {}},
      {R"({"log_level": "INFO", "log_path": "logs"})",
       {},
       {"Version lodebase_x86_64.so", "Server running"},
       "logs/lodegate.log",
       {"Version lodebase_x86_64.so 250711", "Server running on 127.0.0.1:"}},
  };
  // Each case gets its own folder and port, so the log files of earlier cases cannot satisfy later
  // ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    ServerDir server(FakeEnginePath());
    const uint16_t port = FreePort();
    server.Config(R"({"listeners": [{"address": "127.0.0.1", "port": )" + std::to_string(port) +
                  R"(}], "app": {"log": )" + c.log +
                  R"(}, "custom_config": {"logger": {"logLogger": true, "logInfo": true, "logMode": "enable"}}})");
    server.Start();
    ASSERT_TRUE(server.WaitForServer(port)) << server.Output();
    EXPECT_EQ(server.Terminate(), 0);
    const std::string output = server.Output();
    for (const std::string& text : c.present) EXPECT_NE(output.find(text), std::string::npos) << text << "\n" << output;
    for (const std::string& text : c.absent) EXPECT_EQ(output.find(text), std::string::npos) << text << "\n" << output;
    if (!c.file.empty()) {
      const std::string file = ReadFile(server.dir() / c.file);
      for (const std::string& text : c.inFile) EXPECT_NE(file.find(text), std::string::npos) << text << "\n" << file;
    }
  }
}

// Directory login with a directory library that cannot serve: start-up goes on, the switch
// stays on as configured, and logins get the empty account, which the database refuses.
TEST(Startup, DirectoryLibraryMissingOrWithoutItsEntryPoints) {
  // Each case gives the directory library copied beside the program, or none, and the error line
  // expected at start-up.
  struct Case {
    const char* what;
    std::string library;  // copied beside the program as Wardlock.so; "" for none
    std::string line;
  };
  const std::vector<Case> cases = {
      {"missing", "", "ERROR [AD] Cannot load Wardlock.so"},
      {"without entry points", lodegate::test::EmptyLibraryPath(),
       "ERROR [AD] Wardlock.so lacks GetDomainInformation or GetMyDomainData"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerDir server(FakeEnginePath());
    // The file name is fixed; the program looks for the library beside itself under this name.
    if (!c.library.empty()) fs::copy_file(c.library, server.dir() / "Wardlock.so");
    const uint16_t port = FreePort();
    server.Config(ListenerConfig(port, R"({"active_directory": true})"));
    server.Start();
    ASSERT_TRUE(server.WaitForServer(port)) << server.Output();

    httplib::Client cli("127.0.0.1", port);
    auto info = cli.Get("/server_info");
    ASSERT_TRUE(info);
    // The switch stays as configured even though the library could not serve.
    EXPECT_NE(info->body.find("\"activeDirectory\":true"), std::string::npos) << info->body;
    // The body's password would log in on the fake engine; the empty account does not.
    auto login = cli.Post("/auth", R"({"user": "geologist", "passwd": "secret", "server": "s", "database": "d"})",
                          "application/json");
    ASSERT_TRUE(login);
    // The body's password would pass on the fake engine, so a 401 shows the login used the empty
    // account instead.
    EXPECT_EQ(login->status, 401) << login->body;

    EXPECT_EQ(server.Terminate(), 0);
    const std::string output = server.Output();
    EXPECT_NE(output.find(c.line), std::string::npos) << output;
    // The database's own refusal names an empty user, confirming which account was tried.
    EXPECT_NE(output.find("password authentication failed for user \"\""), std::string::npos) << output;
  }
}
