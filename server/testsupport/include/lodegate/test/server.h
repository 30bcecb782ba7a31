// The server under test, in this process, as start-up runs it: the engine bound, the
// configuration applied, every route group registered (Startup::Configure), and the
// framework serving on a free loopback port.
//
//   class ProjectRoutes : public lodegate::test::EngineTest {};   // real engine, test cluster
//   TEST_F(ProjectRoutes, ListsProjects) {
//     Start();
//     lodegate::test::Client client = LoggedInClient();
//     EXPECT_EQ(client.Send("GET", "/projects").status, 200);
//   }
//
// FakeEngineTest runs the same server on the fake engine, for the error paths a real
// database does not produce (a login succeeds with the password "secret").
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/types.h>
#include <web/testing.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lodegate/test/client.h"

namespace lodegate::test {

// Engine libraries, each named "lodebase_x86_64.so" in a folder of its own.
enum class FakeEngine {
  kCurrent,  // answers TestConnect with 250711
  kNewer,  // 250712
  kOlder,  // 250710
  kWithoutResetLogger,  // lacks the entry point ResetLogger
};
std::string FakeEnginePath(FakeEngine engine = FakeEngine::kCurrent);
std::string RealEnginePath();
// The Lodegate program, for tests that start it as a process of its own.
std::string ServerProgramPath();
// A library that has neither of the directory library's entry points.
std::string EmptyLibraryPath();
// A library that, preloaded into the Lodegate program (Preloading), makes the lookup of every
// host name ending in ".never.invalid" never end, whoever looks it up (the server, the
// engine's connection library): the system resolver otherwise.
std::string StuckResolverPath();
// The value of LD_PRELOAD that preloads library into a program started by a test, after the
// sanitizer's runtime where the tests run under it (it must come first).
std::string Preloading(const std::string& library);
// GET /server_info on a connection of its own that waits wait at most: whether the server
// answered it (200), e.g. while other requests hold what they hold.
bool AnswersServerInfo(uint16_t port, std::chrono::seconds wait = std::chrono::seconds(5));

// Polls cond until it holds or the deadline passes, for effects that follow a request.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(5));

// A configuration with every folder of the server below dir (document root and uploads,
// session folder), four threads, log level DEBUG, room for 100 logins and no bound on the
// sessions of one login (every test client logs in as the one test login).
Json::Value TestConfig(const std::filesystem::path& dir);
// A login body of the test cluster's login for one of its databases.
Json::Value ClusterCredentials(const std::string& database);
// base with the members of overrides put in, objects merged member by member; a member
// that is null in overrides is taken out.
Json::Value Merged(Json::Value base, const Json::Value& overrides);

class InProcessServer {
 public:
  // Binds the engine library at enginePath and runs start-up with config ("listeners" is
  // added: 127.0.0.1, a free port). Throws std::runtime_error when start-up refuses.
  InProcessServer(const std::string& enginePath, const Json::Value& config);
  // Stops serving and ends every login session (their files stay, as at a restart).
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  uint16_t port() const { return server_->port(); }
  Client NewClient() const { return Client(port()); }

 private:
  std::unique_ptr<web::testing::TestServer> server_;
};

// A test with its own folder and a server in process; Start() runs it, with
// TestConfig(dir()) and the given overrides.
class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(std::string enginePath) : enginePath_(std::move(enginePath)) {}
  void SetUp() override;
  void TearDown() override;

  void Start(const Json::Value& overrides = Json::Value(Json::objectValue));
  void Stop() { server_.reset(); }
  // Stop and Start again with the same overrides: the login sessions end, their files stay
  // and are reloaded.
  void Restart();

  Client NewClient() const { return server_->NewClient(); }
  uint16_t port() const { return server_->port(); }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path SessionFile(const std::string& id) const;

 private:
  std::string enginePath_;
  Json::Value overrides_;
  std::filesystem::path dir_;
  std::unique_ptr<InProcessServer> server_;
};

// The Lodegate program as a process of its own (a second server on the same database, say):
// run in dir with a copy of the program, the engine at enginePath beside it and config, a
// listener on 127.0.0.1 at a port the program takes itself added; its output goes to
// "output.log" there. Throws std::runtime_error when it serves no port within 60 s. It runs
// in this process's environment with environment's variables over it (nullopt takes one out).
class ServerProcess {
 public:
  using Environment = std::map<std::string, std::optional<std::string>>;
  ServerProcess(const std::filesystem::path& dir, const std::string& enginePath, const Json::Value& config,
                const Environment& environment = {});
  // Ends the program (SIGTERM; SIGKILL after 30 s).
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }
  Client NewClient() const { return Client(port_); }
  std::string Output() const;

  // Sends SIGTERM, as a service manager stops the server, and waits for the program to end
  // within at most: its wait status (waitpid) once it has, else nothing, and it is killed.
  std::optional<int> Terminate(std::chrono::milliseconds within);

 private:
  void Stop();

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The real engine against a database of the test cluster (one per test program).
class EngineTest : public ServerTest {
 protected:
  EngineTest() : ServerTest(RealEnginePath()) {}

  static const std::string& Database();
  static Json::Value Credentials(const std::string& user, const std::string& passwd,
                                 const std::string& database = Database());
  static Json::Value GoodCredentials();  // the test login of the cluster
  // A new client logged in with GoodCredentials(), sending its session id in "Authorization".
  Client LoggedInClient();
};

// The fake engine: logins with the password "secret" succeed; the database "old" is
// refused for its schema version.
class FakeEngineTest : public ServerTest {
 protected:
  FakeEngineTest() : ServerTest(FakeEnginePath()) {}

  static Json::Value Credentials(const std::string& passwd = "secret", const std::string& database = "mine");
  Client LoggedInClient();
};

}  // namespace lodegate::test
