/*
 * Tests TKernelLogger, a process-wide singleton that holds one callback per kind from 1 to 8 and a
 * mode. A non-zero mode forwards messages; mode 1 also dumps the settings on kind 8, and switching
 * off or Reset sends an end line. Record copies each delivered text into g_lines under g_mutex,
 * and Take drains that list, so each test sees exactly what the logger delivered since the last
 * Take. The fixture resets the singleton and drains before each test, and resets it again after,
 * because the state carries from test to test.
 */
#include "core/base/kernellogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/text.h"

namespace lode::engine {
namespace {

// One delivered message: its kind number and its text copied out of the engine string.
struct Line {
  uint32_t kind;
  std::u16string text;
};

std::mutex g_mutex;
// Filled from whichever thread logs, so it is only touched under g_mutex.
std::vector<Line> g_lines;

void Record(uint32_t kind, const char16_t* text) {
  // The text is an engine string: the prefix gives its length, and it is zero-terminated.
  std::u16string s(text, LbStringLen(text));
  // The length prefix and the terminator must agree: the unit just past the counted length must be
  // zero.
  EXPECT_EQ(text[s.size()], u'\0');
  std::lock_guard lock(g_mutex);
  g_lines.push_back({kind, std::move(s)});
}

std::vector<Line> Take() {
  std::lock_guard lock(g_mutex);
  // Returns what was collected and leaves the list empty for the next step.
  return std::exchange(g_lines, {});
}

class Logger : public ::testing::Test {
 protected:
  void SetUp() override {
    log().Reset();
    Take();
  }
  void TearDown() override { log().Reset(); }
  static TKernelLogger& log() { return TKernelLogger::Instance(); }
};

// Registering for kinds 0, 9 and -1 is ignored. So is logging to kinds 0 and 9. No kind-8 callback
// exists here, so even the settings dump of mode 1 produces nothing.
TEST_F(Logger, KindsOutsideOneToEightAreIgnored) {
  for (int kind : {0, 9, -1}) log().SetCallback(kind, Record);
  log().SetMode(1);
  log().Log(0, "zero");
  log().Log(9, "nine");
  EXPECT_TRUE(Take().empty());
}

// Mode 1 sends eight lines on kind 8, one per setting in the order shown. A kind reads "yes" only
// when it has a callback: here only LogError does, since the kind-8 callback is the dump's own
// target.
TEST_F(Logger, SwitchingOnDumpsTheSettings) {
  log().SetCallback(lkError, Record);
  log().SetCallback(lkLogger, Record);
  log().SetMode(1);
  const auto lines = Take();
  const std::u16string expected[] = {u"LogProcStart  : no", u"LogProcEnd    : no",     u"LogSQL        : no",
                                     u"LogDebug      : no", u"LogInfo       : no",     u"LogError      : yes",
                                     u"LogExcept     : no", u"LogMode       : Enabled"};
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].kind, 8u);
    EXPECT_EQ(lines[i].text, expected[i]);
  }
}

TEST_F(Logger, SwitchingOffSendsOneEndLine) {
  log().SetCallback(lkLogger, Record);
  log().SetCallback(lkInfo, Record);
  log().SetMode(1);
  Take();
  log().SetMode(0);
  // The second switch-off sends nothing, and LogInfo while off is dropped, so only the first
  // transition yields the end line.
  log().SetMode(0);
  LogInfo("dropped");
  const auto lines = Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, u"---END LOG (disable logger)---");
  // Callbacks stay registered: switching on again resumes and repeats the settings.
  log().SetMode(1);
  LogInfo("again");
  const auto again = Take();
  // Eight settings lines from switching on again, then the message.
  ASSERT_EQ(again.size(), 9u);
  EXPECT_EQ(again.back().text, u"again");
}

// Reset sends the end line once and drops every callback, so later messages and the next settings
// dump reach no one.
TEST_F(Logger, ResetEndsTheLogOnceThenSilence) {
  log().SetCallback(lkLogger, Record);
  log().SetCallback(lkError, Record);
  log().SetMode(1);
  Take();
  log().Reset();
  LogError("dropped");
  log().SetMode(1);  // no callbacks any more: the settings lines go nowhere
  LogError("dropped too");
  const auto lines = Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, u"---END LOG (disable logger)---");
}

// Mode 2 forwards without dumping the settings. LogDebug has no callback and is dropped, leaving
// only the info line, which arrives on kind 3.
TEST_F(Logger, AnyNonZeroModeForwardsButOnlyOneDumps) {
  log().SetCallback(lkLogger, Record);
  log().SetCallback(lkInfo, Record);
  log().SetMode(2);
  LogInfo("info");
  LogDebug("no debug callback");
  const auto lines = Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, 3u);
  EXPECT_EQ(lines[0].text, u"info");
}

// The seven procedures map to kinds 1 to 7 in the order called. UTF-8 input arrives as UTF-16: the
// four-byte emoji becomes a surrogate pair, and the stray 0xFF byte becomes U+FFFD.
TEST_F(Logger, ProceduresMapToTheirKindsAndKeepCyrillicAndNonBmp) {
  LbLogCallback cb = Record;
  for (int kind = 1; kind <= 7; ++kind) log().SetCallback(kind, cb);
  log().SetMode(2);
  LogExcept("1");
  LogError("2");
  LogInfo("Таблица \xF0\x9F\x98\x80");
  LogSQL("4");
  LogDebug("5");
  LogProcStart("6");
  LogProcEnd("7");
  LogInfo("bad \xFF byte");
  const auto lines = Take();
  ASSERT_EQ(lines.size(), 8u);
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(lines[i].kind, i + 1);
  EXPECT_EQ(lines[2].text, u"Таблица \U0001F600");
  EXPECT_EQ(lines[7].text, u"bad \uFFFD byte");
}

std::atomic<int> g_counted{0};
std::atomic<int> g_torn{0};
void Count(uint32_t kind, const char16_t* text) {
  // A text counts as whole only when it is the exact worker message on lkInfo; anything else
  // counts as torn.
  const bool whole = kind == lkInfo && std::u16string_view(text, LbStringLen(text)) == u"message from a worker thread";
  (whole ? g_counted : g_torn).fetch_add(1);
}

// A host thread keeps switching the info callback between Count and null while eight workers log
// 2000 messages each. So any number up to 16000 may be delivered. Once the host leaves Count in
// place, one more message must be counted exactly once, which is why g_counted is zeroed first.
TEST_F(Logger, ManyThreadsLogWhileTheHostChangesCallbacks) {
  log().SetMode(1);
  std::atomic<bool> stop{false};
  std::thread host([&] {
    while (!stop) {
      log().SetCallback(lkInfo, Count);
      log().SetCallback(lkInfo, nullptr);
    }
    log().SetCallback(lkInfo, Count);
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([] {
      for (int i = 0; i < 2000; ++i) LogInfo("message from a worker thread");
    });
  for (auto& w : workers) w.join();
  stop = true;
  host.join();
  const int during = g_counted.exchange(0);
  EXPECT_LE(during, 8 * 2000);
  LogInfo("message from a worker thread");
  EXPECT_EQ(g_counted.load(), 1);
  EXPECT_EQ(g_torn.load(), 0);  // every delivered text arrived whole, with its own kind
}

}  // namespace
}  // namespace lode::engine
