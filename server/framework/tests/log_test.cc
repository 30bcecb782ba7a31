// The logger: line shape, level guard, file rolling.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include "lode/regex.h"

#include "web/log.h"

namespace {

namespace fs = std::filesystem;

// Log level and time display are process-wide settings. SetUp saves the level and TearDown
// restores it, and also turns local time off, so a test that changes them does not affect the next
// one.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = web::Logger::logLevel(); }
  void TearDown() override {
    web::Logger::setLogLevel(saved_);
    web::Logger::setDisplayLocalTime(false);
  }
  web::Logger::LogLevel saved_{};
};

// Counts the calls to Evaluate. The level-guard test resets it for each case and compares it with
// the number of lines written.
int g_evaluated = 0;
int Evaluate() { return ++g_evaluated; }

// A named free function, so the DEBUG line can be checked for "[KernelLogger]". The pieces are
// streamed with no separator: "SQL" plus five spaces, then " = ", gives "SQL", six spaces and "=
// ".
void KernelLogger() {
  LOG_DEBUG << "=== "
            << "SQL     "
            << " = "
            << "select 1";
}

TEST(ClientText, EscapesControlCharactersAndBoundsTheLength) {
  const std::string ya = "\xd0\xaf";  // one two-byte character
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"/table/1245DEE9", "/table/1245DEE9"},
      {"/x\nINFO forged", "/x\\x0aINFO forged"},
      {"a\r\n\tb\x7f\x01", "a\\x0d\\x0a\\x09b\\x7f\\x01"},
      {"C:\\x0a", "C:\\x5cx0a"},  // a backslash is escaped too: nothing forges an escape
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"Жила " + ya, "Жила " + ya},
      {"\xf0\x9f\x98\x80 \xe2\x80\x8b", "\xf0\x9f\x98\x80 \xe2\x80\x8b"},  // other characters stay
      // C1 controls, direction and line-breaking characters: a terminal or viewer acts on them
      {"a\xc2\x9b[2Jz", "a\\u009b[2Jz"},  // CSI
      {"\xc2\x85\xc2\x80\xc2\x9f", "\\u0085\\u0080\\u009f"},
      {"user\xe2\x80\xaetxt.exe", "user\\u202etxt.exe"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
       "\\u202a\\u202b\\u202c\\u202d\\u200e\\u200f\\u061c"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", "x\\u2028y\\u2029"},
      // bytes that are no UTF-8 character, one escape each
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc0\xaf", "\\xc0\\xaf"},  // an overlong "/"
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"ab\xd0", "ab\\xd0"},  // cut short
      {"\x80x", "\\x80x"},  // a lone continuation byte
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(1 << 20, 'a'), std::string(256, 'a') + "... (1048576 bytes)"},
      {std::string(255, 'a') + ya, std::string(255, 'a') + "... (257 bytes)"},  // not cut inside a character
  };
  for (const auto& c : cases) {
    // The trace is cut to 40 bytes so that the 1 MiB case does not flood the failure output.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(web::ClientText(c.text), c.shown);
  }
  // The second argument replaces the 256-byte limit: "abcdef" with a limit of 3 keeps "abc" and
  // reports all 6 bytes.
  EXPECT_EQ(web::ClientText("abcdef", 3), "abc... (6 bytes)");
}

// Every line must be stamp, padded level, text, then the source file and line. The stamp is an
// 8-digit date, a time to the microsecond, "UTC" and a number. Level names are padded to five
// characters ("INFO ", "WARN "). Only TRACE and DEBUG name the calling function in brackets.
TEST_F(LogTest, LinesHaveTheExpectedShape) {
  web::Logger::setLogLevel(web::Logger::kTrace);
  web::LogCapture log;
  LOG_TRACE << "t";
  KernelLogger();
  LOG_INFO << "Server running on " << 8848;
  LOG_WARN << "w";
  LOG_ERROR << "e";
  // The test goes on after LOG_FATAL and counts its line, so the macro only writes here.
  LOG_FATAL << "f";
  const std::string stamp = R"(^\d{8} \d{2}:\d{2}:\d{2}\.\d{6} UTC \d+)";
  const std::string file = R"( - log_test\.cc:\d+$)";
  const std::string expected[] = {
      " TRACE \\[TestBody\\] t",
      " DEBUG \\[KernelLogger\\] === SQL      = select 1",
      " INFO  Server running on 8848",
      " WARN  w",
      " ERROR e",
      " FATAL f",
  };
  auto lines = log.lines();
  // ASSERT, not EXPECT, because the loop indexes expected by line position.
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(stamp + expected[i] + file))) << lines[i];
}

// At kFatal two arguments are still evaluated: WARN and ERROR pass whatever the level. A skipped
// statement neither evaluates its arguments nor writes, so the evaluation count equals the line
// count.
TEST_F(LogTest, LevelGuardSkipsArgumentsBelowTheLevel) {
  struct Case {
    web::Logger::LogLevel level;
    int evaluated;  // of TRACE, DEBUG, INFO, WARN, ERROR
  } cases[] = {
      {web::Logger::kTrace, 5}, {web::Logger::kDebug, 4}, {web::Logger::kInfo, 3},
      {web::Logger::kWarn, 2},  {web::Logger::kFatal, 2},  // WARN and ERROR are always written
  };
  for (const auto& c : cases) {
    web::Logger::setLogLevel(c.level);
    web::LogCapture log;
    g_evaluated = 0;
    LOG_TRACE << Evaluate();
    LOG_DEBUG << Evaluate();
    LOG_INFO << Evaluate();
    LOG_WARN << Evaluate();
    LOG_ERROR << Evaluate();
    EXPECT_EQ(g_evaluated, c.evaluated) << c.level;
    EXPECT_EQ(log.lines().size(), static_cast<std::size_t>(c.evaluated));
  }
}

// If the macro expanded to an unbraced if, the else would bind to that inner if and the INFO line
// would never be written.
TEST_F(LogTest, GuardedMacroIsOneStatement) {
  web::Logger::setLogLevel(web::Logger::kInfo);
  web::LogCapture log;
  bool flag = false;
  if (flag)
    LOG_DEBUG << "never";
  else
    LOG_INFO << "else branch";
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.contains("else branch"));
}

// With local time the stamp has no "UTC" and goes straight to the number. TearDown turns this off
// again.
TEST_F(LogTest, LocalTimeDropsUtc) {
  web::Logger::setDisplayLocalTime(true);
  web::LogCapture log;
  LOG_WARN << "x";
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(std::regex_match(log.lines()[0], std::regex(R"(^\d{8} \d{2}:\d{2}:\d{2}\.\d{6} \d+ WARN  x - .*)")));
}

// Level names are accepted in either case, and an unknown name makes parseLevel return false.
TEST_F(LogTest, LevelNames) {
  web::Logger::LogLevel level{};
  EXPECT_TRUE(web::Logger::parseLevel("info", level));
  EXPECT_EQ(level, web::Logger::kInfo);
  EXPECT_TRUE(web::Logger::parseLevel("TRACE", level));
  EXPECT_EQ(level, web::Logger::kTrace);
  EXPECT_FALSE(web::Logger::parseLevel("verbose", level));
}

// The directory name carries the process id, so separate runs do not share it. Each file may hold
// 400 bytes and at most two rolled files are kept. Forty stamped WARN lines exceed 400 bytes many
// times over, so older rolled files must have been removed.
TEST_F(LogTest, FileSinkRollsBySizeAndKeepsMaxFiles) {
  fs::path dir = fs::temp_directory_path() / ("web_tests_log_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  web::Logger::useFileSink(dir.string(), "server", 400, 2);
  for (int i = 0; i < 40; ++i) LOG_WARN << "line " << i;
  LOG_ERROR << "last";  // flushed at once
  // Switch back to stdout before reading, so later tests do not write into a directory that is
  // about to be removed.
  web::Logger::useStdout();

  std::size_t rolled = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name != "server.log") {
      EXPECT_TRUE(std::regex_match(name, std::regex(R"(server\.\d{6}-\d{6}\.\d{6}\.log)"))) << name;
      EXPECT_LE(fs::file_size(entry.path()), 400u);
      ++rolled;
    }
  }
  EXPECT_EQ(rolled, 2u);
  std::ifstream current(dir / "server.log");
  std::string text((std::istreambuf_iterator<char>(current)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" ERROR last - log_test.cc:"), std::string::npos);
  // The current file obeys the same size limit as the rolled ones.
  EXPECT_LE(text.size(), 400u);
  fs::remove_all(dir);
}

// Start-up applies the log settings before the engine is bound and again with the whole
// configuration: the second time, the file in use stays open.
TEST_F(LogTest, FileSinkAskedForAgainKeepsItsFile) {
  fs::path dir = fs::temp_directory_path() / ("web_tests_log_again_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  web::Logger::useFileSink(dir.string(), "server", 0, 0);
  // On POSIX an open file stays writable after its name is removed. If the second call reopened
  // the file, server.log would reappear.
  fs::remove(dir / "server.log");  // the open file lives on, unnamed
  web::Logger::useFileSink(dir.string(), "server", 0, 0);
  LOG_ERROR << "kept";
  EXPECT_FALSE(fs::exists(dir / "server.log"));
  // A different size limit counts as new settings, so a fresh server.log is created. The absence
  // of "kept" below shows that it is new.
  web::Logger::useFileSink(dir.string(), "server", 1000000, 0);  // other settings: a new file
  LOG_ERROR << "new";
  web::Logger::useStdout();
  std::ifstream current(dir / "server.log");
  std::string text((std::istreambuf_iterator<char>(current)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" ERROR new - "), std::string::npos) << text;
  EXPECT_EQ(text.find("kept"), std::string::npos) << text;
  fs::remove_all(dir);
}

}  // namespace
