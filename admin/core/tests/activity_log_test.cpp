// The activity log's lines and its daily file.
#include "vkadmin/activity_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>
#include <thread>

#include "profile.h"

namespace {

namespace fs = std::filesystem;
using vkadmin::test::ProfileTest;

const std::string kBom = "\xEF\xBB\xBF";
const std::string kSeparator = std::string(72, '_') + "\r\r\n";
const std::string kDate = "2026-12-14";

TEST(LogLineTest, FixedFormatAndEmptyText) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 4;
  tm.tm_hour = 1;
  tm.tm_min = 2;
  tm.tm_sec = 3;
  tm.tm_isdst = -1;
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(vkadmin::LogLine("[Info] текст", at), "04.12.2026 01:02:03 - [Info] текст");
  EXPECT_EQ(vkadmin::LogLine("", at), "04.12.2026 01:02:03 - ");
}

// A local time in December 2026, the month of kDate.
std::chrono::system_clock::time_point At(int mday, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class ActivityLogTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    logs_ = root_ / "Logs";
    fs::create_directories(logs_);
  }
  // A log of the day kDate, or of the time now_ holds.
  vkadmin::TActivityLog Log() {
    return vkadmin::TActivityLog(logs_.string() + "/", [this] { return now_; });
  }
  // One run: its lines, then the close. Answers what the file of the run should gain.
  std::string Run(const std::string& text) {
    vkadmin::TActivityLog log = Log();
    log.AddLogEntry(text);
    EXPECT_EQ(log.SaveActivityLog(), "");
    const auto lines = log.Lines();
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.back(), std::string(72, '_') + "\r");
    return lines.front() + "\r\n" + kSeparator;
  }
  // The lines as the file holds them.
  static std::string Text(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
  }
  fs::path logs_;
  std::chrono::system_clock::time_point now_ = At(14, 12, 0, 0);
};

TEST_F(ActivityLogTest, TwoRunsOfOneDayShareOneFile) {
  const std::string first = Run("первый");
  const std::string second = Run("второй");
  EXPECT_EQ(Read(logs_ / ("VKAdmin-" + kDate + ".log")), kBom + first + second);
  EXPECT_EQ(Mode(logs_ / ("VKAdmin-" + kDate + ".log")), 0600u);
}

TEST_F(ActivityLogTest, TheFileIsReplacedFromOneMillionBytes) {
  struct Case {
    size_t size;
    bool replaced;
  };
  for (const Case c : {Case{999'999, false}, Case{1'000'000, true}, Case{1'500'000, true}}) {
    SCOPED_TRACE(c.size);
    const std::string old(c.size, 'x');
    Write(logs_ / ("VKAdmin-" + kDate + ".log"), old);
    const std::string run = Run("run");
    EXPECT_EQ(Read(logs_ / ("VKAdmin-" + kDate + ".log")), c.replaced ? kBom + run : old + run);
  }
}

TEST_F(ActivityLogTest, TwoMatchingFilesSendTheLogToTheCountedName) {
  Write(logs_ / ("VKAdmin-" + kDate + ".log"), "today");
  Write(logs_ / "old" / ("VKAdmin-" + kDate + "-saved.txt"), "kept");
  Run("first");
  const std::string second = Run("second");  // the counted file is replaced on every run
  EXPECT_EQ(Read(logs_ / ("VKD-" + kDate + "-2.log")), kBom + second);
  EXPECT_EQ(Read(logs_ / ("VKAdmin-" + kDate + ".log")), "today");
  EXPECT_EQ(Read(logs_ / "old" / ("VKAdmin-" + kDate + "-saved.txt")), "kept");
}

TEST_F(ActivityLogTest, AFolderOfTheFilesNameGetsNothing) {
  fs::create_directories(logs_ / ("VKAdmin-" + kDate + ".log"));
  Run("run");
  EXPECT_TRUE(fs::is_directory(logs_ / ("VKAdmin-" + kDate + ".log")));
  EXPECT_EQ(std::distance(fs::directory_iterator(logs_), fs::directory_iterator()), 1);
}

TEST_F(ActivityLogTest, ARunWithoutEntriesStillWritesItsSeparator) {
  vkadmin::TActivityLog log = Log();
  EXPECT_EQ(log.SaveActivityLog(), "");
  EXPECT_EQ(Read(logs_ / ("VKAdmin-" + kDate + ".log")), kBom + kSeparator);
}

TEST_F(ActivityLogTest, TodaysFileLandsInTheDataFoldersLogs) {
  vkadmin::TActivityLog log;
  log.AddLogEntry("Завершение работы приложения.");
  EXPECT_EQ(log.SaveActivityLog(), "");
  const fs::path folder = root_ / "data/VKAdmin/Logs";
  ASSERT_TRUE(fs::is_directory(folder));
  std::vector<fs::path> files(fs::directory_iterator(folder), fs::directory_iterator{});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("VKAdmin-", 0), 0u);
  EXPECT_EQ(Read(files[0]), kBom + log.Lines()[0] + "\r\n" + kSeparator);
}

// Each line is in the file as soon as it is logged, without a close: a program killed keeps
// what it logged. The size of the day's file is looked at once a run, at its first line, so
// that a run that takes the file past the bound never replaces its own earlier lines.
TEST_F(ActivityLogTest, EachLineReachesTheFileAsItIsLogged) {
  struct Case {
    size_t size;
    bool replaced;
  };
  for (const Case c : {Case{0, false}, Case{999'999, false}, Case{1'000'000, true}}) {
    SCOPED_TRACE(c.size);
    const fs::path file = logs_ / ("VKAdmin-" + kDate + ".log");
    const std::string old = c.size == 0 ? "" : std::string(c.size, 'x');
    fs::remove(file);
    if (c.size > 0) Write(file, old);
    vkadmin::TActivityLog log = Log();
    std::vector<std::string> lines;
    for (const std::string& text :
         std::vector<std::string>{"Приложение запущено.", "Подключено к db", std::string(2000, 'y')}) {
      const std::vector<std::string> shown = log.AddLogEntry(text);
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0], vkadmin::LogLine(text, now_));
      lines.push_back(shown[0]);
      EXPECT_EQ(Read(file), (c.replaced || c.size == 0 ? kBom : old) + Text(lines));
    }
    // The close adds the separator alone: nothing is written twice.
    EXPECT_EQ(log.SaveActivityLog(), "");
    EXPECT_EQ(Read(file), (c.replaced || c.size == 0 ? kBom : old) + Text(lines) + kSeparator);
    if (c.size == 0) {
      EXPECT_EQ(Mode(file), 0600u);
    }
  }
}

// A line logged after midnight goes to the new day's file, named by the same rules (here the
// counted name, two files of that day being there); the day before keeps its own lines.
TEST_F(ActivityLogTest, ALineAfterMidnightGoesToTheNewDaysFile) {
  const std::string next = "2026-12-15";
  Write(logs_ / ("VKAdmin-" + next + "-a.txt"), "a");
  Write(logs_ / "old" / ("VKAdmin-" + next + "-b.txt"), "b");
  vkadmin::TActivityLog log = Log();
  now_ = At(14, 23, 59, 59);
  const std::string before = log.AddLogEntry("до полуночи").front();
  now_ = At(15, 0, 0, 0);
  const std::string after = log.AddLogEntry("после полуночи").front();
  EXPECT_EQ(after, vkadmin::LogLine("после полуночи", now_));
  EXPECT_EQ(Read(logs_ / ("VKAdmin-" + kDate + ".log")), kBom + before + "\r\n");
  EXPECT_EQ(Read(logs_ / ("VKD-" + next + "-2.log")), kBom + after + "\r\n");
  EXPECT_EQ(log.SaveActivityLog(), "");
  EXPECT_EQ(Read(logs_ / ("VKAdmin-" + kDate + ".log")), kBom + before + "\r\n");
  EXPECT_EQ(Read(logs_ / ("VKD-" + next + "-2.log")), kBom + after + "\r\n" + kSeparator);
}

// Lines logged from several threads at once: each whole, in the file in the order the log
// holds them, each thread's in its own order.
TEST_F(ActivityLogTest, LinesFromSeveralThreadsKeepTheirOrderAndForm) {
  constexpr int kThreads = 8, kLines = 200;
  vkadmin::TActivityLog log = Log();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) log.AddLogEntry("поток " + std::to_string(t) + " строка " + std::to_string(i));
      });
  }
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(Read(logs_ / ("VKAdmin-" + kDate + ".log")), kBom + Text(lines));
  const std::regex form(R"(14\.12\.2026 12:00:00 - поток (\d) строка (\d+))");
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    EXPECT_EQ(std::stoi(m[2]), next[std::stoi(m[1])]++) << line;
  }
}

// A file that cannot take its lines (a full disk: the day's file is /dev/full) stops nothing:
// the first line that fails is followed by one that says so, once, and the lines wait in
// order for the next write that works, which writes them all. Lines the close cannot write
// are told to its caller.
TEST_F(ActivityLogTest, LinesAFullDiskRefusedAreWrittenOnceItTakesThemAgain) {
  const fs::path file = logs_ / ("VKAdmin-" + kDate + ".log");
  vkadmin::TActivityLog log = Log();
  const std::string first = log.AddLogEntry("первая").front();
  fs::remove(file);
  fs::create_symlink("/dev/full", file);

  const std::vector<std::string> refused = log.AddLogEntry("вторая");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_NE(refused[1].find("[Except] Журнал действий не записан в файл: " + file.string() + ": "), std::string::npos)
      << refused[1];
  EXPECT_NE(refused[1].find(std::strerror(ENOSPC)), std::string::npos) << refused[1];
  EXPECT_EQ(log.AddLogEntry("третья").size(), 1u);  // said once
  fs::remove(file);
  const std::string fourth = log.AddLogEntry("четвёртая").front();
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(Read(file), kBom + Text({lines[1], lines[2], lines[3], lines[4]}));
  EXPECT_EQ(lines[0], first);
  EXPECT_EQ(lines[4], fourth);

  // A new spell of failures is said again; the close tells what it could not write.
  fs::remove(file);
  fs::create_symlink("/dev/full", file);
  EXPECT_EQ(log.AddLogEntry("пятая").size(), 2u);
  const std::string error = log.SaveActivityLog();
  EXPECT_EQ(error, file.string() + ": " + std::strerror(ENOSPC));
}

// The Logs folder removed while the program runs is made again by the next line, which
// starts a new file of the day; the data folder's Logs as the program uses it.
TEST_F(ActivityLogTest, TheLogsFolderRemovedMeanwhileIsMadeAgain) {
  vkadmin::TActivityLog log;
  log.AddLogEntry("первая");
  const fs::path folder = root_ / "data/VKAdmin/Logs";
  ASSERT_TRUE(fs::is_directory(folder));
  fs::remove_all(folder);
  const std::vector<std::string> shown = log.AddLogEntry("вторая");
  ASSERT_EQ(shown.size(), 1u);
  std::vector<fs::path> files(fs::directory_iterator(folder), fs::directory_iterator{});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Read(files[0]), kBom + shown[0] + "\r\n");
  EXPECT_EQ(Mode(folder), 0700u);
}

}  // namespace
