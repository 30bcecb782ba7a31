#include "lodegate/test/server.h"

#include <httplib.h>

#include <fcntl.h>
#include <link.h>
#include <lode/test/pg.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <web/app.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "Components/DB/Connector.h"
#include "Models/EngineConnects.h"
#include "Models/Reconnection.h"
#include "Models/ServerGate.h"
#include "Models/ServerKey.h"
#include "Models/SessionList.h"
#include "main/Startup.h"

namespace fs = std::filesystem;

namespace lodegate::test {

std::string FakeEnginePath(FakeEngine engine) {
  switch (engine) {
    case FakeEngine::kCurrent: return LODEGATE_FAKE_ENGINE;
    case FakeEngine::kNewer: return LODEGATE_FAKE_ENGINE_NEWER;
    case FakeEngine::kOlder: return LODEGATE_FAKE_ENGINE_OLDER;
    case FakeEngine::kWithoutResetLogger: return LODEGATE_FAKE_ENGINE_WITHOUT_RESET_LOGGER;
  }
  return {};
}
std::string RealEnginePath() { return LODEGATE_REAL_ENGINE; }
std::string ServerProgramPath() { return LODEGATE_PROGRAM; }
std::string EmptyLibraryPath() { return LODEGATE_EMPTY_LIBRARY; }
std::string StuckResolverPath() { return LODEGATE_STUCK_RESOLVER; }

std::string Preloading(const std::string& library) {
  // The sanitizer's runtime, when this process has it, is the program's too.
  std::string runtime;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* found) {
        const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
        if (name.find("/libasan.so") == std::string_view::npos) return 0;
        *static_cast<std::string*>(found) = name;
        return 1;
      },
      &runtime);
  return runtime.empty() ? library : runtime + " " + library;
}

bool AnswersServerInfo(uint16_t port, std::chrono::seconds wait) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(wait);
  client.set_read_timeout(wait);
  client.set_write_timeout(wait);
  const auto res = client.Get("/server_info");
  return res && res->status == 200;
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

Json::Value TestConfig(const fs::path& dir) {
  Json::Value config(Json::objectValue);
  config["app"]["document_root"] = dir.string();
  config["app"]["number_of_threads"] = 4;
  config["app"]["max_connections"] = 100;
  // Every test client logs in as the one test login: its share of the long-running lane
  // would make all of their requests take turns. Tests of the share set it.
  config["app"]["long_running_per_login"] = 0;
  // And the bound of one login's sessions would end the sessions of earlier clients. Tests of
  // the bound set it.
  config["app"]["sessions_per_user"] = 0;
  config["app"]["log"]["log_level"] = "DEBUG";
  // The engine's exceptions go to the server's log, as in a deployment that logs them: a
  // connect or statement that fails where a test expects none then shows the reason the
  // engine was given.
  config["custom_config"]["logger"]["logMode"] = "enable";
  config["custom_config"]["logger"]["logExcept"] = true;
  config["custom_config"]["session_dir_path"] = (dir / "sessions").string() + "/";
  // The server's stored files stay in the test's own folder.
  config["custom_config"]["filter_dir_path"] = (dir / "filters").string() + "/";
  config["custom_config"]["export_dir_path"] = (dir / "exports").string() + "/";
  config["custom_config"]["scenario_dir_path"] = (dir / "scenarios").string() + "/";
  return config;
}

Json::Value Merged(Json::Value base, const Json::Value& overrides) {
  if (overrides.isNull()) return base;
  if (!overrides.isObject() || !base.isObject()) return overrides;
  for (const std::string& name : overrides.getMemberNames()) {
    if (overrides[name].isNull())
      base.removeMember(name);
    else
      base[name] = Merged(base[name], overrides[name]);
  }
  return base;
}

InProcessServer::InProcessServer(const std::string& enginePath, const Json::Value& config) {
  if (!Components::DB::InitConnector(enginePath, config))
    throw std::runtime_error("the engine " + enginePath + " was refused");
  if (!Startup::Configure(web::app(), config)) throw std::runtime_error("start-up refused the configuration");
  server_ = std::make_unique<web::testing::TestServer>(config);
}

InProcessServer::~InProcessServer() {
  server_.reset();
  Models::StopReconnecting();  // as start-up's run does once the server has stopped
  Models::FinishEngineConnectStops();
  Models::StopServerWaits();
  Models::StopServerNameLookups();
  Models::SessionList::Clear();
}

ServerProcess::ServerProcess(const fs::path& dir, const std::string& enginePath, const Json::Value& config,
                             const Environment& environment)
    : dir_(dir) {
  fs::create_directories(dir_);
  // The program loads the engine from its own folder: a link where the file system allows one.
  const auto place = [](const fs::path& from, const fs::path& to) {
    std::error_code linked;
    fs::create_hard_link(from, to, linked);
    if (linked) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  };
  place(ServerProgramPath(), dir_ / "Lodegate");
  place(enginePath, dir_ / "lodebase_x86_64.so");
  Json::Value withListener = config;
  withListener["listeners"] = Json::Value(Json::arrayValue);
  withListener["listeners"][0]["address"] = "127.0.0.1";
  withListener["listeners"][0]["port"] = 0;
  std::ofstream(dir_ / "config.json", std::ios::binary) << withListener.toStyledString();
  // Everything the child uses is made before the fork: it only switches folders and files.
  const std::string folder = dir_.string(), output = (dir_ / "output.log").string(),
                    program = (dir_ / "Lodegate").string();
  std::vector<std::string> variables;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!environment.contains(std::string(entry.substr(0, entry.find('='))))) variables.emplace_back(entry);
  }
  for (const auto& [name, value] : environment)
    if (value) variables.push_back(name + "=" + *value);
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    if (chdir(folder.c_str()) != 0) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    char* const argv[] = {const_cast<char*>("Lodegate"), nullptr};
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("Lodegate could not be started");
  // The start-up line names the port the listener took.
  const std::regex running("Server running on 127\\.0\\.0\\.1:([0-9]+)");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && waitpid(pid_, nullptr, WNOHANG) == 0) {
    std::smatch m;
    const std::string text = Output();
    if (std::regex_search(text, m, running)) {
      port_ = static_cast<uint16_t>(std::stoi(m[1]));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string text = Output();
  Stop();
  throw std::runtime_error("Lodegate did not start:\n" + text);
}

ServerProcess::~ServerProcess() { Stop(); }

void ServerProcess::Stop() { Terminate(std::chrono::seconds(30)); }

std::optional<int> ServerProcess::Terminate(std::chrono::milliseconds within) {
  if (pid_ <= 0) return std::nullopt;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + within;
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (ended == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  if (ended > 0) return status;
  return std::nullopt;
}

std::string ServerProcess::Output() const {
  std::ifstream in(dir_ / "output.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ServerTest::SetUp() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  dir_ = fs::temp_directory_path() /
         ("lodegate_" + std::to_string(getpid()) + "_" + test->test_suite_name() + "_" + test->name());
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  // The fake engine's server name is answered without the machine's resolver.
  Models::SetHostResolver([](const std::string& name) {
    return name == "db.local" ? std::vector<std::string>{"192.0.2.1"} : Models::SystemHostResolver(name);
  });
}

void ServerTest::TearDown() {
  server_.reset();
  fs::remove_all(dir_);
  Models::SetHostResolver({});
}

void ServerTest::Start(const Json::Value& overrides) {
  server_.reset();
  overrides_ = overrides;
  server_ = std::make_unique<InProcessServer>(enginePath_, Merged(TestConfig(dir_), overrides));
}

void ServerTest::Restart() {
  Stop();
  Start(overrides_);
}

fs::path ServerTest::SessionFile(const std::string& id) const { return dir_ / "sessions" / (id + ".json"); }

const std::string& EngineTest::Database() { return lode::test::FreshDatabase(); }

Json::Value ClusterCredentials(const std::string& database) {
  const auto& pg = lode::test::Server();
  Json::Value body(Json::objectValue);
  body["user"] = pg.user;
  body["passwd"] = pg.password;
  body["server"] = pg.host + ":" + std::to_string(pg.port);
  body["database"] = database;
  return body;
}

Json::Value EngineTest::Credentials(const std::string& user, const std::string& passwd, const std::string& database) {
  Json::Value body = ClusterCredentials(database);
  body["user"] = user;
  body["passwd"] = passwd;
  return body;
}

Json::Value EngineTest::GoodCredentials() {
  return Credentials(lode::test::Server().user, lode::test::Server().password);
}

namespace {

Client LogIn(Client client, const Json::Value& credentials) {
  client.authorization = NewSessionId();
  const Reply login = client.Login(credentials);
  EXPECT_EQ(login.status, 200) << login.body;
  return client;
}

}  // namespace

Client EngineTest::LoggedInClient() { return LogIn(NewClient(), GoodCredentials()); }

Json::Value FakeEngineTest::Credentials(const std::string& passwd, const std::string& database) {
  Json::Value body(Json::objectValue);
  body["user"] = "geologist";
  body["passwd"] = passwd;
  body["server"] = "db.local";
  body["database"] = database;
  return body;
}

Client FakeEngineTest::LoggedInClient() { return LogIn(NewClient(), Credentials()); }

}  // namespace lodegate::test
