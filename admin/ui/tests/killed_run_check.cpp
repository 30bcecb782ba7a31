// The real program killed with SIGKILL while it runs keeps the lines it logged: they are in
// the day's log file, each whole, and nothing of a close is there. The program is held at a
// known place: its main window shown and its start lines logged, it writes its picture
// (--screenshot) into a pipe of one page that the check never reads, so that it can neither
// log more nor close before it is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The program's process; killed and reaped at the end of the scope whatever happened.
class Program {
 public:
  ~Program() {
    if (pid_ > 0) Kill();
  }
  bool Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    return posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0;
  }
  // True while it runs.
  bool Running() {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = 0;
    return false;
  }
  // SIGKILL; the status it ended with.
  int Kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_ = 0;
};

// The environment with the profile's folders and the X display of xvfb-run.
std::vector<std::string> Environment(const fs::path& root) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name != "HOME" && name != "XDG_CONFIG_HOME" && name != "XDG_DATA_HOME" && name != "TMPDIR" &&
        name != "QT_QPA_PLATFORM")
      env.push_back(entry);
  }
  for (const char* name : {"home", "config", "data"}) fs::create_directories(root / name);
  fs::create_directories(root / "tmp");
  env.push_back("HOME=" + (root / "home").string());
  env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  env.push_back("XDG_DATA_HOME=" + (root / "data").string());
  env.push_back("TMPDIR=" + (root / "tmp").string());
  env.push_back("QT_QPA_PLATFORM=xcb");
  return env;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "dd.MM.yyyy HH:mm:ss - " and a text.
bool IsStamped(const std::string& line) {
  const std::string form = "00.00.0000 00:00:00 - ";
  if (line.size() <= form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i)
    if (form[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != form[i]) return false;
  return true;
}

TEST(KilledRun, TheLinesLoggedBeforeASigkillAreInTheLogFile) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
  char folder[] = "/tmp/vkadmin_killed_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const fs::path root = folder;
  struct Cleanup {
    fs::path root;
    ~Cleanup() { fs::remove_all(root); }
  } cleanup{root};

  // The picture's pipe, held open for reading and never read: the program's write of the
  // picture stops once a page is in it.
  const fs::path picture = root / "shot.png";
  ASSERT_EQ(mkfifo(picture.c_str(), 0600), 0);
  const int pipe = ::open(picture.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(pipe, 0);
  const int size = fcntl(pipe, F_SETPIPE_SZ, 4096);
  ASSERT_GT(size, 0);

  Program program;
  ASSERT_TRUE(program.Start({VKADMIN_PROGRAM, "--screenshot", picture.string()}, Environment(root)));
  // Starting under the sanitizer on a loaded machine takes seconds; the bound only ends a run
  // that never gets there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  int queued = 0;
  while (queued < size) {
    ASSERT_TRUE(program.Running()) << "the program ended before it wrote its picture";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the program never wrote its picture";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(ioctl(pipe, FIONREAD, &queued), 0);
  }
  const int status = program.Kill();
  ::close(pipe);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  const fs::path logs = root / "data/VKAdmin/Logs";
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(logs, ec)) files.push_back(f.path());
  ASSERT_EQ(files.size(), 1u) << "the day's log file";
  EXPECT_EQ(files[0].filename().string().rfind("VKAdmin-", 0), 0u) << files[0];
  const std::string text = Read(files[0]);
  ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u) << text;
  ASSERT_TRUE(text.ends_with("\r\n")) << "the last line is whole: " << text;
  std::vector<std::string> lines;
  for (size_t at = 3; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  // The start's lines, logged before the window was drawn, in their order; the domain's lines
  // may land before the picture too. No line of a close.
  ASSERT_GE(lines.size(), 2u) << text;
  std::vector<std::string> texts;
  for (const std::string& line : lines) {
    ASSERT_TRUE(IsStamped(line)) << line;
    texts.push_back(line.substr(22));
  }
  EXPECT_EQ(texts[0], "Приложение запущено.");
  EXPECT_EQ(texts[1], "Нет записей баз данных.");
  EXPECT_EQ(text.find("Завершение работы приложения."), std::string::npos) << text;
  EXPECT_EQ(text.find(std::string(72, '_')), std::string::npos) << text;
}

}  // namespace
