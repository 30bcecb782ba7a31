// The scripted fake plug-ins (tests/fake_lodetools.cpp) as a test steers them: each by its
// file in the fakes' folder, its control exports reached on the same path, and the engine
// pointed at it through the plug-in path for tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "calculations/condition_plugin.h"
#include "lode/dynlib.h"

namespace lode::engine::test {

using FakeJson = nlohmann::json;

inline const std::string kFakeDir = FAKE_LODETOOLS_DIR;

struct Fake {
  explicit Fake(const std::string& file) : path(kFakeDir + file) {
    const DynLib lib = DynLib::Open(path);
    configure = lib.Get<bool (*)(const char*)>("FakeLodetoolsConfigure");
    calls = lib.Get<const char* (*)()>("FakeLodetoolsCalls");
    reset = lib.Get<void (*)()>("FakeLodetoolsReset");
    if (!configure || !calls || !reset) throw std::runtime_error("not a fake plug-in: " + path);
  }
  // Answers config from now on, with no calls recorded, and is the engine's plug-in.
  void Use(const FakeJson& config) const {
    reset();
    ASSERT_TRUE(configure(config.dump().c_str()));
    SetCalcPluginPathForTests(path);
  }
  FakeJson Calls() const { return FakeJson::parse(calls()); }
  std::vector<std::string> Functions() const {
    std::vector<std::string> names;
    for (const FakeJson& c : Calls()) names.push_back(c["fn"]);
    return names;
  }

  std::string path;
  bool (*configure)(const char*) = nullptr;
  const char* (*calls)() = nullptr;
  void (*reset)() = nullptr;
};

// The fake with all five entry points, and the two that each lack one.
inline const Fake& AllFive() {
  static const Fake f("fake_lodetools.so");
  return f;
}
inline const Fake& NoGetIntervals() {
  static const Fake f("fake_lodetools_no_getintervals.so");
  return f;
}
inline const Fake& NoAlone() {
  static const Fake f("fake_lodetools_no_alone.so");
  return f;
}

}  // namespace lode::engine::test
