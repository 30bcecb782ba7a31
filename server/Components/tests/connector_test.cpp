// Engine binding and log routing against the fake engine library.
#include <gtest/gtest.h>
#include <json/json.h>
#include <lode/dynlib.h>
#include <lodebase/session.h>
#include <web/log.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Components/DB/Connector.h"
#include "lodegate/test/server.h"

using Components::DB::EngineVersion;
using Components::DB::GetEngineConnector;
using Components::DB::InitConnector;
using Components::DB::KernelLogger;
using lodegate::test::FakeEngine;
using lodegate::test::FakeEnginePath;

namespace {

// Turns a case's config text into JSON. On a parse error it records a non-fatal failure with the
// reader's messages and still returns the value, so one bad config is reported and the case loop
// goes on.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  std::string errors;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors)) ADD_FAILURE() << errors;
  return v;
}

// The fake engine's record of the logger calls the server made.
struct FakeEngineRecord {
  // Opens the fake engine library by its path. Each member looks up the fake's exported function
  // by name on every call. The tests expect calls() to list what InitConnector made the engine do.
  lode::DynLib lib = lode::DynLib::Open(FakeEnginePath());
  std::string calls() const { return lib.Get<const char* (*)()>("FakeEngineCalls")(); }
  void clear() const { lib.Get<void (*)()>("FakeEngineClearCalls")(); }
  // Lets a test act as the engine calling the server's logger, with a kind number and UTF-16 text.
  void log(uint32_t kind, const char16_t* text) const {
    lib.Get<void (*)(uint32_t, const char16_t*)>("FakeEngineLog")(kind, text);
  }
};

// Sets the server's log level for one scope and puts the earlier level back on destruction, so a
// test's level does not leak into later tests.
class LevelGuard {
 public:
  explicit LevelGuard(web::Logger::LogLevel level) : saved_(web::Logger::logLevel()) {
    web::Logger::setLogLevel(level);
  }
  ~LevelGuard() { web::Logger::setLogLevel(saved_); }

 private:
  web::Logger::LogLevel saved_;
};

// Counts the captured lines that contain the text anywhere. It is used where contains() cannot
// tell one line from two.
size_t CountLines(const web::LogCapture& log, const std::string& text) {
  const auto lines = log.lines();
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
}

}  // namespace

// A library that will not load makes InitConnector return false. The log names only the file, not
// the directory. The version stays -1, and asking for a connector afterwards gives an empty one
// plus a line saying init must come first.
TEST(EngineBinding, MissingLibraryLeavesNothingBound) {
  web::LogCapture log;
  EXPECT_FALSE(InitConnector("/nonexistent/lodebase_x86_64.so", Json::Value()));
  EXPECT_TRUE(log.contains("Cannot load dll lodebase_x86_64.so stopping server"));
  EXPECT_EQ(EngineVersion(), -1);
  EXPECT_FALSE(GetEngineConnector());
  EXPECT_TRUE(log.contains("Firstly you must init component"));
}

// The fake variant exports no ResetLogger, so binding is refused and the missing entry point is
// named in the log.
TEST(EngineBinding, MissingEntryPointRefusesBinding) {
  web::LogCapture log;
  EXPECT_FALSE(InitConnector(FakeEnginePath(FakeEngine::kWithoutResetLogger), Json::Value()));
  EXPECT_TRUE(log.contains("Cannot find ResetLogger in dll lodebase_x86_64.so stopping server"));
  EXPECT_FALSE(GetEngineConnector());
}

// At INFO the engine's version is logged. Each GetEngineConnector call hands out a distinct
// session, which the test checks by comparing the two pointers.
TEST(EngineBinding, BindsAndHandsOutNewSessions) {
  LevelGuard level(web::Logger::kInfo);
  web::LogCapture log;
  ASSERT_TRUE(InitConnector(FakeEnginePath(), Json::Value()));
  EXPECT_EQ(EngineVersion(), 250711);
  EXPECT_TRUE(log.contains("Version lodebase_x86_64.so 250711"));

  const lode::Ref<IGeoConnectDB> a = GetEngineConnector();
  const lode::Ref<IGeoConnectDB> b = GetEngineConnector();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a.get(), b.get());
}

// Each case pairs a config with whether binding succeeds and the exact ordered calls made into the
// engine. Without a logger object nothing is called. With an empty one, the logger is reset and
// the mode set to 0. "Enable" gives mode 0 and "enable" gives 1, so only the exact lower-case word
// switches the log on. A numeric logProc of 1 is accepted.
TEST(EngineLogRouting, RegistrationFollowsTheSwitches) {
  const FakeEngineRecord engine;
  struct Case {
    std::string config;
    bool bound;
    std::string calls;
  };
  // The calls made when every switch is on, in the order the binding registers the kinds.
  const std::string all =
      "SetLogParams(8);SetLogParams(6);SetLogParams(7);SetLogParams(4);SetLogParams(5);SetLogParams(3);"
      "SetLogParams(2);SetLogParams(1);SetLogParams(8);";
  const std::vector<Case> cases = {
      {"{}", true, ""},
      {R"({"custom_config": {}})", true, ""},
      {R"({"custom_config": {"logger": null}})", true, ""},
      {R"({"custom_config": {"logger": {}}})", true, "ResetLogger;SetLogMode(0);"},
      {R"({"custom_config": {"logger": {"logSQL": true, "logMode": "Enable"}}})", true,
       "ResetLogger;SetLogParams(4);SetLogMode(0);"},
      {R"({"custom_config": {"logger": {"logProc": 1, "logMode": "enable"}}})", true,
       "ResetLogger;SetLogParams(6);SetLogParams(7);SetLogMode(1);"},
      {R"({"custom_config": {"logger": {"logLogger": true, "logProc": true, "logSQL": true, "logDebug": true,
           "logInfo": true, "logError": true, "logExcept": true, "logMode": "enable"}}})",
       true, "ResetLogger;" + all + "SetLogMode(1);"},
      // A switch of the wrong type refuses start-up before the engine's logger is touched.
      {R"({"custom_config": {"logger": {"logSQL": "yes"}}})", false, ""},
      {R"({"custom_config": {"logger": {"logMode": 1}}})", false, ""},
  };
  for (const Case& c : cases) {
    // Clearing the record first keeps calls() to this case's InitConnector alone.
    engine.clear();
    web::LogCapture log;
    EXPECT_EQ(InitConnector(FakeEnginePath(), Parse(c.config)), c.bound) << c.config;
    EXPECT_EQ(engine.calls(), c.calls) << c.config;
    if (!c.bound) {
      // The refusal names the config path of the offending switch. logSQL and logMode both start
      // with "log", so this one prefix covers both refused cases.
      EXPECT_TRUE(log.contains("custom_config/logger/log")) << c.config;
    }
  }
}

// The same config is bound twice. At DEBUG the engine's lines reach the server log, and at INFO
// none of them do.
TEST(EngineLogRouting, EngineLinesReachTheServerLogAtDebugLevel) {
  const FakeEngineRecord engine;
  const Json::Value config =
      Parse(R"({"custom_config": {"logger": {"logLogger": true, "logInfo": true, "logMode": "enable"}}})");
  {
    LevelGuard level(web::Logger::kDebug);
    web::LogCapture log;
    ASSERT_TRUE(InitConnector(FakeEnginePath(), config));
    // Switching the log on dumps the settings through kind 8: once, though 8 is registered twice.
    EXPECT_EQ(CountLines(log, "DEBUG [KernelLogger] === LOGGER   = Logger settings: mode 1"), 1u);
    ASSERT_TRUE(GetEngineConnector());
    EXPECT_TRUE(log.contains("[KernelLogger] === INFO     = GetConnector: S_OK"));
    // Only logLogger and logInfo are switched on, so an SQL line sent by the engine must not show
    // up.
    engine.log(lkSQL, u"SELECT 1");  // not switched on
    EXPECT_FALSE(log.contains("SELECT 1"));
  }
  {
    LevelGuard level(web::Logger::kInfo);
    web::LogCapture log;
    ASSERT_TRUE(InitConnector(FakeEnginePath(), config));
    ASSERT_TRUE(GetEngineConnector());
    // At INFO the INFO and LOGGER lines stay below the level, so no "===" line appears at all.
    EXPECT_FALSE(log.contains("==="));
  }
}

// At the level a running server keeps, INFO, what the engine caught is an ERROR line and
// what it refused a WARN line; its information, SQL, debug, procedure and own lines trace
// each call and statement and stay at DEBUG. Control characters of the text are escaped,
// so an engine line quoting a client's text stays one line.
TEST(EngineLogRouting, EachKindAtItsLevel) {
  // INFO is pinned so the table shows which kinds rise above DEBUG.
  LevelGuard level(web::Logger::kInfo);
  struct Case {
    uint32_t kind;
    std::u16string text;
    std::string line;  // "" when nothing is logged
  };
  // In the third case newline, backslash and carriage return become \x0a, \x5c and \x0d, the
  // byte's hex code, so "a", newline, "b" is logged as a\x0ab.
  const std::vector<Case> cases = {
      {1, u"TConnectorBASE.Commit: lost", " ERROR === EXCEPT   = TConnectorBASE.Commit: lost"},
      {2, u"TGeoTableEditor.Export: project parameters not set: xgeo",
       " WARN  === ERROR    = TGeoTableEditor.Export: project parameters not set: xgeo"},
      {2, u"column \"a\nb\\c\r\" not found", " WARN  === ERROR    = column \"a\\x0ab\\x5cc\\x0d\" not found"},
      {3, u"TImport.SetColumnsName(a, b)", ""},
      {4, u"SELECT 1", ""},
      {5, u"d", ""},
      {6, u"CalcX.START", ""},
      {7, u"CalcX.END", ""},
      {8, u"dump", ""},
      {42, u"odd", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    web::LogCapture log;
    // Wraps the UTF-16 text in the string type KernelLogger takes.
    lode::BStr text(c.text);
    KernelLogger(c.kind, text.get());
    const auto lines = log.lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    } else {
      // Exactly one line is expected, which shows the escaped text did not split.
      ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
      EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    }
  }
}

// At DEBUG every kind is printed with its tag padded to one width. Kind 0 and any kind past 8 fall
// to UNKNOWN.
TEST(EngineLogRouting, KernelLoggerTagsAndText) {
  LevelGuard level(web::Logger::kDebug);
  struct Case {
    uint32_t kind;
    std::u16string text;
    std::string line;
  };
  // The middle code unit is a UTF-16 surrogate with no partner. The expected text keeps x and y
  // with the UTF-8 replacement character between them, instead of dropping the line.
  const char16_t broken[] = {u'x', 0xDC00, u'y', 0};
  const std::vector<Case> cases = {
      {1, u"boom", "=== EXCEPT   = boom"},
      {2, u"bad", "=== ERROR    = bad"},
      {3, u"Ж", "=== INFO     = Ж"},
      {4, u"SELECT", "=== SQL      = SELECT"},
      {5, u"d", "=== DEBUG    = d"},
      {6, u"CalcX.START", "=== START    = CalcX.START"},
      {7, u"CalcX.END", "=== END      = CalcX.END"},
      {8, u"dump", "=== LOGGER   = dump"},
      {0, u"zero", "=== UNKNOWN  = zero"},
      {42, u"odd", "=== UNKNOWN  = odd"},
      {3, broken, "=== INFO     = x\xEF\xBF\xBDy"},
  };
  for (const Case& c : cases) {
    web::LogCapture log;
    lode::BStr text(c.text);
    KernelLogger(c.kind, text.get());
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
  web::LogCapture log;
  // Null text still logs the tag, with nothing after it.
  KernelLogger(3, nullptr);
  EXPECT_TRUE(log.contains("=== INFO     = "));
}
