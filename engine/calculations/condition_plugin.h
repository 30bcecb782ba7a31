// The calculation plug-in "lodetools.so" of condition columns: found in the host program's
// folder, opened once per path and kept for the life of the process. The plug-in keeps its
// constants in its own global state, so every run of it (loading, its Set call, every Get
// call, freeing its state) holds PluginMutex(); reading inputs and writing results do not.
#pragma once

#include <mutex>
#include <string>

#include "lode/dynlib.h"

namespace lode::engine {

// ExecutableDir() + "lodetools.so", or the path set for tests.
std::string CalcPluginPath();
// Engine-internal, not exported: tests point the engine at a fake plug-in. Empty: the default.
void SetCalcPluginPathForTests(std::string path);

// The library at path, opened on first use; nullptr when the file is missing (also after an
// earlier load) or does not load.
// The caller holds PluginMutex().
const DynLib* LoadPlugin(const std::string& path);

std::mutex& PluginMutex();

}  // namespace lode::engine
