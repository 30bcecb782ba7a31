// The kernel logger: the engine writes no log of its own; it hands each message to the
// callback the host registered for the message's kind (1..8), while forwarding is on.
//
// One logger exists for the process, created on first use and never destroyed (no
// callback into the host runs while the process exits). Mode and callbacks are atomics,
// so messages may be logged from any thread while the host changes the settings; a mode
// change and its settings lines run under a lock so that their lines never interleave.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <string_view>

#include "lodebase/types.h"

namespace lode::engine {

class TKernelLogger {
 public:
  static TKernelLogger& Instance();

  // Forwards text (UTF-8; invalid bytes become U+FFFD) to the callback of kind while the
  // mode is not 0. The callback receives an engine string freed after it returns.
  void Log(int32_t kind, std::string_view text);
  // 0: "---END LOG (disable logger)---" first (under the old mode); 1: the settings lines.
  void SetMode(int32_t mode);
  void SetCallback(int32_t kind, LbLogCallback callback);  // kinds 1..8; others ignored
  void Reset();  // mode 0, then no callbacks
  void DumpSettings();
  int32_t Mode() const { return mode_.load(std::memory_order_relaxed); }
  // Whether a message of kind would reach a callback now: lets hot code skip formatting.
  bool Forwards(int32_t kind) const { return Mode() != 0 && HasCallback(kind); }

 private:
  TKernelLogger();
  bool HasCallback(int32_t kind) const;

  std::atomic<int32_t> mode_{0};
  std::array<std::atomic<LbLogCallback>, 8> callbacks_{};
  std::recursive_mutex modeMutex_;  // a callback may itself change the mode
};

// The engine-wide log procedures, one per kind.
void LogExcept(std::string_view text);
void LogError(std::string_view text);
void LogInfo(std::string_view text);
void LogSQL(std::string_view text);
void LogDebug(std::string_view text);
void LogProcStart(std::string_view text);
void LogProcEnd(std::string_view text);

}  // namespace lode::engine
