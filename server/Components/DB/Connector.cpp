#include "Components/DB/Connector.h"

#include <lode/dynlib.h>
#include <lodebase/columns.h>
#include <lodebase/exchange.h>
#include <lodebase/session.h>
#include <termios.h>
#include <unistd.h>
#include <web/log.h>

#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <iostream>

#include "Components/Constants.h"
#include "Components/Util/Config.h"

namespace Components::DB {

namespace {

using TestConnectFn = int32_t (*)();
using GetConnectorFn = HRESULT (*)(IGeoConnectDB**);
using SetLogParamsFn = void (*)(int32_t, LbLogCallback);
using SetLogModeFn = void (*)(int32_t);
using ResetLoggerFn = void (*)();

// Written once on the start-up thread, before any request; only read afterwards.
struct Engine {
  lode::DynLib library;
  GetConnectorFn getConnector = nullptr;
  int32_t version = -1;
};
Engine g_engine;

const std::string& LibraryName() { return Constants::File::kEngineLibrary; }

template <class Fn>
Fn Bind(const lode::DynLib& library, const char* name) {
  Fn fn = library.Get<Fn>(name);
  if (fn == nullptr) LOG_ERROR << "Cannot find " << name << " in dll " << LibraryName() << " stopping server";
  return fn;
}

// Waits for one key press, as a console "pause" does; only when someone can press one.
void PauseForKey() {
  if (!isatty(STDIN_FILENO)) return;
  std::cout << "Press any key to continue . . ." << std::flush;
  termios saved{};
  const bool raw = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (raw) {
    termios t = saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
  }
  char c;
  [[maybe_unused]] ssize_t n = read(STDIN_FILENO, &c, 1);
  if (raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::cout << std::endl;
}

const char* KindTag(uint32_t kind) {
  switch (kind) {
    case lkExcept: return "EXCEPT  ";
    case lkError: return "ERROR   ";
    case lkInfo: return "INFO    ";
    case lkSQL: return "SQL     ";
    case lkDebug: return "DEBUG   ";
    case lkProcStart: return "START   ";
    case lkProcEnd: return "END     ";
    case lkLogger: return "LOGGER  ";
    default: return "UNKNOWN ";
  }
}

// Registers KernelLogger for the kinds "custom_config"/"logger" switches on and sets the
// engine's log mode. Throws web::ConfigError on a switch of the wrong type.
void RouteEngineLog(const Json::Value& logger, SetLogParamsFn setLogParams, SetLogModeFn setLogMode,
                    ResetLoggerFn resetLogger) {
  const std::string path = "custom_config/logger";
  const bool logLogger = Util::Config::Bool(logger, "logLogger", false, path);
  const bool logProc = Util::Config::Bool(logger, "logProc", false, path);
  const bool logSQL = Util::Config::Bool(logger, "logSQL", false, path);
  const bool logDebug = Util::Config::Bool(logger, "logDebug", false, path);
  const bool logInfo = Util::Config::Bool(logger, "logInfo", false, path);
  const bool logError = Util::Config::Bool(logger, "logError", false, path);
  const bool logExcept = Util::Config::Bool(logger, "logExcept", false, path);
  const std::string logMode = Util::Config::String(logger, "logMode", "disable", path);

  resetLogger();
  // The engine keeps one callback per kind, so kind 8 registered twice logs once.
  if (logLogger) setLogParams(lkLogger, &KernelLogger);
  if (logProc) {
    setLogParams(lkProcStart, &KernelLogger);
    setLogParams(lkProcEnd, &KernelLogger);
  }
  if (logSQL) setLogParams(lkSQL, &KernelLogger);
  if (logDebug) setLogParams(lkDebug, &KernelLogger);
  if (logInfo) setLogParams(lkInfo, &KernelLogger);
  if (logError) setLogParams(lkError, &KernelLogger);
  if (logExcept) setLogParams(lkExcept, &KernelLogger);
  if (logLogger) setLogParams(lkLogger, &KernelLogger);
  setLogMode(logMode == "enable" ? 1 : 0);
}

std::atomic<int64_t> g_refreshTimeout{kDefaultRefreshTimeoutSeconds};

// Hands "custom_config"/"refresh_timeout" (seconds, 0 for none) to the engine, which reads it
// from the process environment at each refresh of a computed column, and asks it to wait for
// another refresh of the column in the database (whatever the environment said): the
// database serves the waits in order, those of other server processes too. The routes
// call the engine for the first refresh of a column's line only.
// Set on the start-up thread before anything is served: no other thread reads the
// environment yet.
void HandRefreshTimeout(const Json::Value& custom) {
  const int64_t seconds = Util::Config::Int(custom, "refresh_timeout", kDefaultRefreshTimeoutSeconds, "custom_config");
  if (seconds < 0 || seconds > kMaxRefreshTimeoutSeconds)
    throw web::ConfigError("\"custom_config/refresh_timeout\" in the configuration must be 0 (none) to " +
                           std::to_string(kMaxRefreshTimeoutSeconds) + " seconds");
  ::setenv(kRefreshTimeoutVariable, std::to_string(seconds).c_str(), 1);
  ::setenv(kRefreshWaitVariable, "1", 1);
  g_refreshTimeout = seconds;
}

// Hands "custom_config"/"csv_line_limit" (characters) to the engine's CSV importer, which
// reads it from the process environment at each preview and load; set as the refresh
// timeout is.
void HandCsvLineLimit(const Json::Value& custom) {
  const int64_t limit = Util::Config::Int(custom, "csv_line_limit", kDefaultCsvLineLimit, "custom_config");
  if (limit < 1 || limit > kMaxCsvLineLimit)
    throw web::ConfigError("\"custom_config/csv_line_limit\" in the configuration must be 1 to " +
                           std::to_string(kMaxCsvLineLimit) + " characters");
  ::setenv(kCsvLineLimitVariable, std::to_string(limit).c_str(), 1);
}

// Hands "custom_config"/"csv_preview_limit" (bytes) to the engine's CSV importer, which reads
// it from the process environment at each preview; set as the refresh timeout is.
void HandCsvPreviewLimit(const Json::Value& custom) {
  const int64_t limit = Util::Config::Int(custom, "csv_preview_limit", kDefaultCsvPreviewLimit, "custom_config");
  if (limit < 1 || limit > kMaxCsvPreviewLimit)
    throw web::ConfigError("\"custom_config/csv_preview_limit\" in the configuration must be 1 to " +
                           std::to_string(kMaxCsvPreviewLimit) + " bytes");
  ::setenv(kCsvPreviewLimitVariable, std::to_string(limit).c_str(), 1);
}

}  // namespace

bool InitConnector(const Json::Value& config) { return InitConnector(lode::ExecutableDir() + LibraryName(), config); }

bool InitConnector(const std::string& libraryPath, const Json::Value& config) {
  g_engine = Engine{};  // a refused binding leaves nothing bound
  std::string error;
  lode::DynLib library = lode::DynLib::Open(libraryPath, &error);
  if (!library.loaded()) {
    LOG_ERROR << "Cannot load dll " << LibraryName() << " stopping server";
    LOG_ERROR << error;
    return false;
  }

  const auto testConnect = Bind<TestConnectFn>(library, "TestConnect");
  if (testConnect == nullptr) return false;
  const int32_t version = testConnect();
  g_engine.version = version;
  LOG_INFO << "Version " << LibraryName() << " " << version;
  if (version != kEngineInterfaceVersion) {
    LOG_ERROR << "dll version does not match " << kEngineInterfaceVersion;
    std::cout << "Application will be closed." << std::endl;
    PauseForKey();
    return false;
  }

  const auto getConnector = Bind<GetConnectorFn>(library, "GetConnector");
  const auto setLogParams = Bind<SetLogParamsFn>(library, "SetLogParams");
  const auto setLogMode = Bind<SetLogModeFn>(library, "SetLogMode");
  const auto resetLogger = Bind<ResetLoggerFn>(library, "ResetLogger");
  if (!getConnector || !setLogParams || !setLogMode || !resetLogger) return false;

  const Json::Value& custom = config.isObject() ? config["custom_config"] : Json::Value::nullSingleton();
  const Json::Value& logger = custom.isObject() ? custom["logger"] : Json::Value::nullSingleton();
  try {
    if (!logger.isNull()) RouteEngineLog(logger, setLogParams, setLogMode, resetLogger);
    HandRefreshTimeout(custom);
    HandCsvLineLimit(custom);
    HandCsvPreviewLimit(custom);
  } catch (const web::ConfigError& e) {
    LOG_ERROR << e.what();
    return false;
  }

  g_engine.library = library;
  g_engine.getConnector = getConnector;
  return true;
}

lode::Ref<IGeoConnectDB> GetEngineConnector() {
  if (!g_engine.library.loaded() || g_engine.getConnector == nullptr) {
    LOG_ERROR << "Firstly you must init component";
    return nullptr;
  }
  lode::Ref<IGeoConnectDB> connector;
  if (g_engine.getConnector(connector.out()) != S_OK) {
    LOG_ERROR << "There are some errors while getting connector";
    return nullptr;
  }
  return connector;
}

int32_t EngineVersion() { return g_engine.version; }

void KernelLogger(uint32_t kind, const char16_t* text) {
  // Called from inside the engine: nothing may escape back into it.
  try {
    // The engine's lines quote names and values a client sent (file headers, column names,
    // the database's own text): escaped, so that none starts a line of its own. A broken
    // surrogate becomes U+FFFD instead of losing the whole line.
    const auto line = [&] {
      return "=== " + std::string(KindTag(kind)) + " = " +
             web::ClientText(lode::Utf16ToUtf8Lossy(lode::View(text)), std::string::npos);
    };
    // What a user acts on, a failure the engine caught or a request it refused (an export
    // without the project's grid names the parameters missing), is logged at the levels a
    // running server keeps; the engine's information lines trace each call, and its SQL,
    // debug and procedure lines each statement: debug.
    switch (kind) {
      case lkExcept: LOG_ERROR << line(); break;
      case lkError: LOG_WARN << line(); break;
      default: LOG_DEBUG << line(); break;
    }
  } catch (...) {}
}

int64_t RefreshTimeoutSeconds() { return g_refreshTimeout; }

}  // namespace Components::DB
