// The activity log's lines and its daily file.
#include "vkadmin/activity_log.h"

#include <ctime>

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

class ActivityLogTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    logs_ = root_ / "Logs";
    fs::create_directories(logs_);
  }
  // One run: its lines, then the close. Answers what the file of the run should gain.
  std::string Run(const std::string& text) {
    vkadmin::TActivityLog log;
    log.AddLogEntry(text);
    log.SaveActivityLog(logs_.string() + "/", kDate);
    const auto lines = log.Lines();
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.back(), std::string(72, '_') + "\r");
    return lines.front() + "\r\n" + kSeparator;
  }
  fs::path logs_;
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
  vkadmin::TActivityLog log;
  log.SaveActivityLog(logs_.string() + "/", kDate);
  EXPECT_EQ(Read(logs_ / ("VKAdmin-" + kDate + ".log")), kBom + kSeparator);
}

TEST_F(ActivityLogTest, TodaysFileLandsInTheDataFoldersLogs) {
  vkadmin::TActivityLog log;
  log.AddLogEntry("Завершение работы приложения.");
  log.SaveActivityLog();
  const fs::path folder = root_ / "data/VKAdmin/Logs";
  ASSERT_TRUE(fs::is_directory(folder));
  std::vector<fs::path> files(fs::directory_iterator(folder), fs::directory_iterator{});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("VKAdmin-", 0), 0u);
  EXPECT_EQ(Read(files[0]), kBom + log.Lines()[0] + "\r\n" + kSeparator);
}

}  // namespace
