/*
 * Locates and caches the calculation plug-in. The test override path is read and set under its own
 * mutex, while the map of opened libraries relies on the caller holding PluginMutex().
 */
#include "calculations/condition_plugin.h"

#include <sys/stat.h>

#include <map>

#include "core/base/kernellogger.h"
#include "lodetools/lodetools.h"

namespace lode::engine {
namespace {

std::mutex& PathMutex() {
  static std::mutex m;
  return m;
}
std::string& TestPath() {
  static std::string path;
  return path;
}

}  // namespace

std::string CalcPluginPath() {
  {
    std::lock_guard lock(PathMutex());
    if (!TestPath().empty()) return TestPath();
  }
  return ExecutableDir() + lodetools::kLibraryName;
}

void SetCalcPluginPathForTests(std::string path) {
  std::lock_guard lock(PathMutex());
  TestPath() = std::move(path);
}

std::mutex& PluginMutex() {
  static std::mutex m;
  return m;
}

const DynLib* LoadPlugin(const std::string& path) {
  static std::map<std::string, DynLib> libraries;  // guarded by PluginMutex()
  // Checked on every run, loaded or not: a plug-in file taken away means no calculation.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  // A path opened before returns its cached library without reopening it. A failed open is logged
  // and not cached, so the next run tries again.
  if (auto it = libraries.find(path); it != libraries.end()) return &it->second;
  std::string error;
  DynLib lib = DynLib::Open(path, &error);
  if (!lib.loaded()) {
    LogError("LoadPlugin: " + error);
    return nullptr;
  }
  return &libraries.emplace(path, lib).first->second;
}

}  // namespace lode::engine
