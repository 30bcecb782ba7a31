/*
 * Forwards engine messages to host callbacks, one slot per kind 1..8 held in callbacks_, with
 * mode_ turning forwarding on or off. SetMode runs mode changes one at a time under modeMutex_ and
 * writes its end or settings lines through Log itself. Log only reads the atomics, so it may run
 * from any thread.
 */
#include "core/base/kernellogger.h"

#include "core/base/text.h"

namespace lode::engine {

TKernelLogger& TKernelLogger::Instance() {
  static auto* logger = new TKernelLogger;  // intentionally never destroyed
  return *logger;
}

TKernelLogger::TKernelLogger() {
  for (auto& cb : callbacks_) cb.store(nullptr);
  SetMode(1);  // with no callback yet, the settings lines go nowhere
}

bool TKernelLogger::HasCallback(int32_t kind) const {
  // Kind k uses slot k - 1; a kind outside 1..8 never counts as having a callback.
  return kind >= 1 && kind <= 8 && callbacks_[kind - 1].load(std::memory_order_acquire) != nullptr;
}

void TKernelLogger::Log(int32_t kind, std::string_view text) {
  if (mode_.load(std::memory_order_acquire) == 0 || kind < 1 || kind > 8) return;
  const LbLogCallback cb = callbacks_[kind - 1].load(std::memory_order_acquire);
  if (!cb) return;
  try {
    // The converted text lives until the end of this block, so it stays valid for the whole
    // callback call.
    lode::BStr converted(Utf16(text));
    cb(static_cast<uint32_t>(kind), converted.get());
  } catch (...) {
    // Neither a failed allocation nor a throwing host callback may reach the caller.
  }
}

void TKernelLogger::SetMode(int32_t mode) {
  std::lock_guard lock(modeMutex_);
  if (mode == 0) Log(lkLogger, "---END LOG (disable logger)---");
  mode_.store(mode, std::memory_order_release);
  // The settings lines follow the store, so they already pass the mode check in Log.
  if (mode == 1) DumpSettings();
}

void TKernelLogger::DumpSettings() {
  static constexpr struct {
    const char* label;
    int32_t kind;
  } kLines[] = {{"LogProcStart  : ", lkProcStart}, {"LogProcEnd    : ", lkProcEnd}, {"LogSQL        : ", lkSQL},
                {"LogDebug      : ", lkDebug},     {"LogInfo       : ", lkInfo},    {"LogError      : ", lkError},
                {"LogExcept     : ", lkExcept}};
  // Each line reports whether one kind has a callback. The lines go to lkLogger's callback, so
  // nothing appears unless that one is set.
  for (const auto& line : kLines) Log(lkLogger, std::string(line.label) + (HasCallback(line.kind) ? "yes" : "no"));
  Log(lkLogger, "LogMode       : Enabled");
}

void TKernelLogger::SetCallback(int32_t kind, LbLogCallback callback) {
  if (kind >= 1 && kind <= 8) callbacks_[kind - 1].store(callback, std::memory_order_release);
}

void TKernelLogger::Reset() {
  // The mode goes to 0 first, so the end line can still reach the callbacks before they are
  // cleared.
  SetMode(0);
  for (auto& cb : callbacks_) cb.store(nullptr, std::memory_order_release);
}

void LogExcept(std::string_view text) { TKernelLogger::Instance().Log(lkExcept, text); }
void LogError(std::string_view text) { TKernelLogger::Instance().Log(lkError, text); }
void LogInfo(std::string_view text) { TKernelLogger::Instance().Log(lkInfo, text); }
void LogSQL(std::string_view text) { TKernelLogger::Instance().Log(lkSQL, text); }
void LogDebug(std::string_view text) { TKernelLogger::Instance().Log(lkDebug, text); }
void LogProcStart(std::string_view text) { TKernelLogger::Instance().Log(lkProcStart, text); }
void LogProcEnd(std::string_view text) { TKernelLogger::Instance().Log(lkProcEnd, text); }

}  // namespace lode::engine
