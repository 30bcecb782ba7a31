// What a dump or a restore leaves when the program running it ends another way than by a
// close: killed in the middle of a large table's data (vkadmin_tool_run, a process of its own,
// killed with SIGKILL), or its psql's input ended anywhere before the COMMIT.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
#include <vector>

#include <lode/dynlib.h>
#include <lode/test/pg.h>

#include "profile.h"
#include "vkadmin/data_folder.h"
#include "vkadmin/db_utility.h"
#include "vkadmin/pg_tools.h"
#include "vkadmin/test/pausing_proxy.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pgtest = lode::test;
using vkadmin::test::ProfileTest;

std::string One(const std::string& db, const std::string& sql) {
  const auto rows = pgtest::Query(pgtest::SuperConnInfo(db), sql);
  return rows.empty() || rows[0].empty() || !rows[0][0] ? std::string("<null>") : *rows[0][0];
}

// "pid (comm) state ppid ...": the command's name, its state and its parent.
struct ProcessStat {
  std::string comm;
  char state = 0;
  pid_t parent = 0;
};
std::optional<ProcessStat> StatOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  ProcessStat s;
  s.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  rest >> s.state >> s.parent;
  return s;
}

// The tool processes (psql, pg_dump) whose parent is parent.
std::vector<pid_t> ToolsOf(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto s = StatOf(std::stoi(name));
    if (s && s->parent == parent && (s->comm == "psql" || s->comm == "pg_dump")) found.push_back(std::stoi(name));
  }
  return found;
}

// Still running: neither gone nor a zombie that nobody has reaped yet.
bool Running(pid_t pid) {
  const auto s = StatOf(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

// How far process pid has read file: its descriptor's position; -1 when it has none open on it.
long long ReadPosition(pid_t pid, const fs::path& file) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
    std::error_code link;
    if (fs::read_symlink(e.path(), link) != file) continue;
    std::ifstream info(proc + "/fdinfo/" + e.path().filename().string());
    for (std::string line; std::getline(info, line);)
      if (line.rfind("pos:", 0) == 0) return std::stoll(line.substr(4));
  }
  return -1;
}

// Every file under folder whose bytes hold text.
std::vector<std::string> FilesHolding(const fs::path& folder, const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find(text) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

class ToolLifetimeTest : public ProfileTest {
 protected:
  // Some 24 MB of data: more than the buffers between the feed and a paused proxy hold (the
  // feed's socket's 2 MiB, psql's send buffer's 4 MiB at most, the proxy's 256 KiB), so that
  // a run stalled at 4 MB is still reading the dump.
  static constexpr int kRows = 80000;

  void SetUp() override {
    ProfileTest::SetUp();
    ASSERT_TRUE(vkadmin::WriteSetting("Tools", "PsqlPath", std::string(LODE_PG_BIN) + "/psql"));
    ASSERT_TRUE(vkadmin::WriteSetting("Tools", "PgDumpPath", std::string(LODE_PG_BIN) + "/pg_dump"));
    // The runs' private folders go where the test sees them.
    temp_ = root_ / "tmp";
    fs::create_directories(temp_);
    setenv("TMPDIR", temp_.c_str(), 1);
    db_ = pgtest::CreateDatabase();
    pgtest::Exec(pgtest::SuperConnInfo(db_),
                 "CREATE TABLE big (id integer PRIMARY KEY, note text); INSERT INTO big SELECT g, md5(g::text) || "
                 "repeat('x', 260) FROM generate_series(1, " +
                     std::to_string(kRows) + ") g");
    dump_ = root_ / "dumps/geo.sql";
    fs::create_directories(dump_.parent_path());
    std::string message;
    ASSERT_EQ(vkadmin::RunCreateDump(Admin(), dump_.string(), lode::ExecutableDir(), nullptr, message), 0) << message;
    // The database then differs from the dump: a restore that commits shows.
    pgtest::Exec(pgtest::SuperConnInfo(db_), "CREATE TABLE kept (note text); INSERT INTO kept VALUES ('here')");
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    ProfileTest::TearDown();
  }

  vkadmin::TConnectParams Admin(uint16_t port = 0) const {
    vkadmin::TConnectParams e;
    e.Clear();
    e.serverName = "127.0.0.1";
    e.serverPort = port ? port : static_cast<uint16_t>(pgtest::Server().port);
    e.username = pgtest::Server().adminUser;
    e.password = pgtest::Server().adminPassword;
    e.dbname = db_;
    return e;
  }
  // What the database held before every restore below: the table the dump lacks, every row.
  std::string State() const {
    const bool big = One(db_, "SELECT to_regclass('public.big') IS NOT NULL") == "t";
    return "kept " + One(db_, "SELECT to_regclass('public.kept') IS NOT NULL") + ", big " +
           (big ? One(db_, "SELECT count(*) FROM big") : "gone");
  }
  std::string Held() const { return "kept t, big " + std::to_string(kRows); }
  // The program's sessions on the database.
  int Sessions() const {
    return std::stoi(One(db_,
                         "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                         "application_name = 'VKAdmin'"));
  }
  bool SessionsEnd() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Sessions() != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Sessions() == 0;
  }

  // vkadmin_tool_run, its password written to its standard input, its output into a file.
  pid_t StartRun(const std::string& mode, uint16_t port) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (root_ / "run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const std::string program = lode::ExecutableDir() + "vkadmin_tool_run";
    std::vector<std::string> args{program, mode, std::to_string(port), db_, pgtest::Server().adminUser, dump_.string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    const std::string line = pgtest::Server().adminPassword + "\n";
    const bool written = ::write(in[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(in[1]);
    return spawned == 0 && written ? pid : -1;
  }
  // The run stalled by the proxy in the middle of the large table's data, its one tool.
  pid_t StallInTheLargeTable(vkadmin::test::PausingProxy& proxy, pid_t run, const std::string& statement) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!proxy.Paused() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(proxy.Paused()) << "the run never got so far: " << Read(root_ / "run.out");
    EXPECT_EQ(One(db_, "SELECT string_agg(left(query, " + std::to_string(statement.size()) +
                           "), ',') FROM pg_stat_activity WHERE datname = current_database() AND application_name = "
                           "'VKAdmin'"),
              statement);
    const std::vector<pid_t> tools = ToolsOf(run);
    EXPECT_EQ(tools.size(), 1u);
    return tools.empty() ? -1 : tools[0];
  }
  // Kills the run; true when its tool has ended within a second.
  static bool KillEndsTheTool(pid_t run, pid_t tool) {
    ::kill(run, SIGKILL);
    int status = 0;
    waitpid(run, &status, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (Running(tool) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !Running(tool);
  }

  fs::path temp_, dump_;
  std::string db_;
};

// The program killed while psql copies the large table: psql ends with it, its transaction is
// rolled back, and nothing of the password stays on disk, before the next start or after it.
TEST_F(ToolLifetimeTest, ARestoreWhoseProgramIsKilledChangesNothing) {
  ASSERT_EQ(State(), Held());
  vkadmin::test::PausingProxy proxy("127.0.0.1", static_cast<uint16_t>(pgtest::Server().port),
                                    std::chrono::seconds(60));
  ASSERT_NE(proxy.Port(), 0);
  proxy.PauseAfter(4 << 20);  // past the definitions, within the table's data
  const pid_t run = StartRun("restore", proxy.Port());
  ASSERT_GT(run, 0);
  const pid_t psql = StallInTheLargeTable(proxy, run, "COPY public.big ");
  ASSERT_GT(psql, 0);
  // The feed is in the middle of the dump: the COMMIT has not gone.
  const long long fed = ReadPosition(run, dump_);
  EXPECT_GT(fed, 0);
  EXPECT_LT(fed, static_cast<long long>(fs::file_size(dump_)));
  // The password is neither in a file nor in psql's environment.
  const std::string& password = pgtest::Server().adminPassword;
  EXPECT_EQ(FilesHolding(temp_, password), std::vector<std::string>{});
  EXPECT_EQ(FilesHolding(dump_.parent_path(), password), std::vector<std::string>{});
  std::ifstream environ("/proc/" + std::to_string(psql) + "/environ", std::ios::binary);
  std::stringstream env;
  env << environ.rdbuf();
  EXPECT_NE(env.str().find("PGPASSFILE=/proc/self/fd/"), std::string::npos);
  EXPECT_EQ(env.str().find(password), std::string::npos);

  EXPECT_TRUE(KillEndsTheTool(run, psql)) << "psql is left running";
  proxy.Resume();
  EXPECT_TRUE(SessionsEnd()) << "psql's session stays";
  EXPECT_EQ(State(), Held());

  // What the run left in the temporary folder (its extracted scripts) goes at the next start.
  EXPECT_EQ(FilesHolding(temp_, password), std::vector<std::string>{});
  EXPECT_EQ(vkadmin::RemoveAbandonedRunFolders(), 1);
  EXPECT_TRUE(fs::is_empty(temp_));
}

// psql ended by a signal from elsewhere (the system, an administrator) while it copies the large
// table: the run says so, not the notices of the clean-up before ("drop cascades to table
// kept"), which would read as if the table had gone, and the database is as it was.
TEST_F(ToolLifetimeTest, ARestoreWhosePsqlIsEndedByASignalSaysSoAndChangesNothing) {
  struct Case {
    int signal;
    const char* said;
  };
  for (const Case c : {Case{SIGKILL, "9 (SIGKILL)"}, Case{SIGTERM, "15 (SIGTERM)"}}) {
    SCOPED_TRACE(c.said);
    ASSERT_EQ(State(), Held());
    for (const auto& e : fs::directory_iterator(dump_.parent_path()))
      if (e.path() != dump_) fs::remove(e.path());  // the earlier run's psql log
    vkadmin::test::PausingProxy proxy("127.0.0.1", static_cast<uint16_t>(pgtest::Server().port),
                                      std::chrono::seconds(60));
    ASSERT_NE(proxy.Port(), 0);
    proxy.PauseAfter(4 << 20);
    const pid_t run = StartRun("restore", proxy.Port());
    ASSERT_GT(run, 0);
    const pid_t psql = StallInTheLargeTable(proxy, run, "COPY public.big ");
    ASSERT_GT(psql, 0);
    ASSERT_EQ(::kill(psql, c.signal), 0);
    int status = 0;
    pid_t ended = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((ended = waitpid(run, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    proxy.Resume();
    if (ended != run) {
      ::kill(run, SIGKILL);
      waitpid(run, &status, 0);
      FAIL() << "the run goes on without its psql";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(Read(root_ / "run.out"), std::string("На этапе восстановления возникла ошибка: psql завершён сигналом ") +
                                           c.said + "\nБаза данных не изменена.\n");
    // The notices were there, in psql's log beside the dump.
    EXPECT_EQ(FilesHolding(dump_.parent_path(), "drop cascades to table kept").size(), 1u);
    EXPECT_TRUE(SessionsEnd()) << "psql's session stays";
    EXPECT_EQ(State(), Held());
  }
}

// The program killed while pg_dump writes: pg_dump ends with it, and the next dump into that
// folder removes what it wrote.
TEST_F(ToolLifetimeTest, ADumpWhoseProgramIsKilledLeavesNoToolAndNoFile) {
  fs::remove(dump_);
  vkadmin::test::PausingProxy proxy("127.0.0.1", static_cast<uint16_t>(pgtest::Server().port),
                                    std::chrono::seconds(60));
  ASSERT_NE(proxy.Port(), 0);
  proxy.PauseAfter(4 << 20);
  const pid_t run = StartRun("dump", proxy.Port());
  ASSERT_GT(run, 0);
  const pid_t pgDump = StallInTheLargeTable(proxy, run, "COPY public.big ");
  ASSERT_GT(pgDump, 0);
  EXPECT_TRUE(KillEndsTheTool(run, pgDump)) << "pg_dump is left running";
  proxy.Resume();
  EXPECT_TRUE(SessionsEnd()) << "pg_dump's session stays";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dump_.parent_path())) left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 1u) << "the killed run's temporary file";

  // The next dump into the folder removes it (its own file is locked while it runs).
  const fs::path other = dump_.parent_path() / "other.sql";
  std::string message;
  ASSERT_EQ(vkadmin::RunCreateDump(Admin(), other.string(), lode::ExecutableDir(), nullptr, message), 0) << message;
  left.clear();
  for (const auto& e : fs::directory_iterator(dump_.parent_path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"other.sql"});
}

// psql's input ending anywhere before the COMMIT (the program that fed it gone), however much
// of the clean-up, the definitions and the data psql has run: the server rolls it all back.
TEST_F(ToolLifetimeTest, AnInputEndedBeforeItsCommitChangesNothing) {
  ASSERT_TRUE(vkadmin::WriteSetting("Tools", "PsqlPath", LODE_CUT_PSQL));
  setenv("CUT_PSQL_TOOL", (std::string(LODE_PG_BIN) + "/psql").c_str(), 1);
  const fs::path copy = root_ / "fed.sql";
  setenv("CUT_PSQL_COPY", copy.c_str(), 1);
  // What psql reads, taken from a run that restores the dump whole.
  const std::string archive = lode::ExecutableDir() + "Resource.vkz";
  std::string message;
  ASSERT_EQ(vkadmin::RunRestoreDump(Admin(), dump_.string(), archive, lode::ExecutableDir(), nullptr, message), 0)
      << message;
  const std::string fed = Read(copy);
  pgtest::Exec(pgtest::SuperConnInfo(db_), "CREATE TABLE kept (note text); INSERT INTO kept VALUES ('here')");
  ASSERT_EQ(State(), Held());

  const size_t rows = fed.find("COPY public.big ");
  ASSERT_NE(rows, std::string::npos);
  struct Case {
    const char* where;
    size_t bytes;
  };
  const Case cases[] = {
      {"after the clean-up", fed.find('\n', fed.find("GRANT ALL ON SCHEMA public TO postgres;")) + 1},
      {"after the definitions, before the data", rows},
      {"inside the large table's rows", rows + (4 << 20)},
      {"after the dump's last line, before the COMMIT", fed.rfind("COMMIT;")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    ASSERT_LT(c.bytes, fed.size());
    setenv("CUT_PSQL_BYTES", std::to_string(c.bytes).c_str(), 1);
    vkadmin::RunRestoreDump(Admin(), dump_.string(), archive, lode::ExecutableDir(), nullptr, message);
    EXPECT_EQ(State(), Held()) << message;
  }
  unsetenv("CUT_PSQL_BYTES");
  unsetenv("CUT_PSQL_TOOL");
  unsetenv("CUT_PSQL_COPY");
}

}  // namespace
