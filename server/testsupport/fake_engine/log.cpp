/*
 * Keeps the logger's process-wide state behind one mutex: the mode, one callback slot for each
 * kind from 1 to 8, and the text of the recorded calls. Log reads its callback under the lock but
 * calls it only after the lock is released, so a callback may call back into these functions
 * without blocking on g_mutex.
 */
#include "log.h"

#include <lode/bstr.h>

#include <mutex>

namespace fake {

namespace {

std::mutex g_mutex;
// Nine slots let kinds 1 to 8 index the array directly; slot 0 is never set, because Log and
// SetCallback reject kind 0.
LbLogCallback g_callbacks[9] = {};
int32_t g_mode = 1;
std::string g_calls;

}  // namespace

void Log(uint32_t kind, std::u16string_view text) {
  LbLogCallback callback = nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (g_mode == 0 || kind < 1 || kind > 8) return;
    callback = g_callbacks[kind];
  }
  // With no callback registered for that kind, the message is dropped without converting the text.
  if (callback == nullptr) return;
  lode::BStr s(text);
  callback(kind, s.get());
}

void Record(const std::string& call) {
  std::lock_guard lock(g_mutex);
  g_calls += call + ";";
}

void ResetLog() {
  std::lock_guard lock(g_mutex);
  g_mode = 0;
  for (auto& c : g_callbacks) c = nullptr;
}

void SetMode(int32_t mode) {
  bool switchedOn;
  {
    std::lock_guard lock(g_mutex);
    switchedOn = g_mode == 0 && mode != 0;
    g_mode = mode;
  }
  // Log runs only after the guarded block ends, because Log locks the non-recursive g_mutex again.
  // The settings line is logged only when the mode goes from 0 to non-zero, not when it changes
  // between two non-zero modes.
  if (switchedOn) Log(lkLogger, u"Logger settings: mode 1");
}

void SetCallback(int32_t kind, LbLogCallback callback) {
  if (kind < 1 || kind > 8) return;
  std::lock_guard lock(g_mutex);
  g_callbacks[kind] = callback;
}

std::string RecordedCalls() {
  std::lock_guard lock(g_mutex);
  return g_calls;
}

void ClearRecordedCalls() {
  std::lock_guard lock(g_mutex);
  g_calls.clear();
}

}  // namespace fake
