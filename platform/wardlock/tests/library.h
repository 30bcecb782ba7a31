// The built directory library as its callers bind it, and a sink that keeps every message.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <lode/dynlib.h>

#include "wardlock/connector.h"
#include "wardlock/wardlock.h"

namespace wardlock::test {

// Loads the built directory library from the test executable's folder and resolves GetConnector,
// CodeDecode and the four setters that install message sinks, keeping them as plain function
// pointers. A failed load is only reported through EXPECT_TRUE and does not stop the program, so
// each fixture checks getConnector before use. Lib() opens the library once for the whole program.
// Recorder implements all four sink interfaces and stores each message as a prefixed line under a
// mutex, RegisterSinks hands one recorder to every setter, and NewConnector asks the library for a
// fresh connector.
struct Library {
  Library() {
    std::string error;
    lib = lode::DynLib::Open(lode::ExecutableDir() + wardlock::kLibraryName, &error);
    EXPECT_TRUE(lib.loaded()) << error;
    getConnector = lib.Get<WardlockGetConnectorFn>("GetConnector");
    codeDecode = lib.Get<WardlockCodeDecodeFn>("CodeDecode");
    setExcept = lib.Get<WardlockSetVKUserEventExceptFn>("SetVKUserEventExcept");
    setInfo = lib.Get<WardlockSetVKUserEventInfoFn>("SetVKUserEventInfo");
    setSqlExcept = lib.Get<WardlockSetVKUserEventSQLExceptFn>("SetVKUserEventSQLExcept");
    setSql = lib.Get<WardlockSetVKUserEventSQLFn>("SetVKUserEventSQL");
  }
  lode::DynLib lib;
  WardlockGetConnectorFn getConnector = nullptr;
  WardlockCodeDecodeFn codeDecode = nullptr;
  WardlockSetVKUserEventExceptFn setExcept = nullptr;
  WardlockSetVKUserEventInfoFn setInfo = nullptr;
  WardlockSetVKUserEventSQLExceptFn setSqlExcept = nullptr;
  WardlockSetVKUserEventSQLFn setSql = nullptr;
};

// Function-local static: the library is opened on the first call and kept until the program ends,
// and C++ makes that first initialization thread-safe.
inline const Library& Lib() {
  static Library lib;
  return lib;
}

// Keeps every message of every kind, in order.
class Recorder final : public wardlock::IVKEventExcept,
                       public wardlock::IVKEventInfo,
                       public wardlock::IVKEventSQLExcept,
                       public wardlock::IVKEventSQL {
 public:
  void OnExcept(const std::string& text) override { Add("except: " + text); }
  void OnInfo(const std::string& text) override { Add("info: " + text); }
  void OnSQLExcept(const std::string& text) override { Add("sql except: " + text); }
  void OnSQL(const std::string& text) override { Add("sql: " + text); }
  // Returns a copy taken under the lock, so callers can scan it while the library keeps adding
  // lines.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Each interface's callback lands here, so lines from all four kinds share one order.
  void Add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Registers r for every kind of message (null: none).
inline void RegisterSinks(const std::shared_ptr<Recorder>& r) {
  // Upcasts r once for each interface; a null r gives four null pointers, which is how
  // RegisterSinks(nullptr) detaches every sink.
  const std::shared_ptr<wardlock::IVKEventExcept> except = r;
  const std::shared_ptr<wardlock::IVKEventInfo> info = r;
  const std::shared_ptr<wardlock::IVKEventSQLExcept> sqlExcept = r;
  const std::shared_ptr<wardlock::IVKEventSQL> sql = r;
  Lib().setExcept(&except);
  Lib().setInfo(&info);
  Lib().setSqlExcept(&sqlExcept);
  Lib().setSql(&sql);
}

// getConnector fills c and answers 0. Failures are only recorded, so a caller may get a null
// connector back.
inline std::shared_ptr<wardlock::IVKConnectDB> NewConnector() {
  std::shared_ptr<wardlock::IVKConnectDB> c;
  EXPECT_EQ(Lib().getConnector(&c), 0);
  EXPECT_NE(c, nullptr);
  return c;
}

}  // namespace wardlock::test
