// The fake engine's logger: forwards messages to the callbacks the host registered, and
// records the logger calls the host made (FakeEngineCalls).
#pragma once

#include <lodebase/types.h>

#include <string>
#include <string_view>

namespace fake {

// Sends text to the host's callback of kind while the log mode is on.
void Log(uint32_t kind, std::u16string_view text);
// Appends "call;" to the record of logger calls.
void Record(const std::string& call);

void ResetLog();  // ResetLogger: mode 0, no callbacks
void SetMode(int32_t mode);  // logs the settings line when switched on
void SetCallback(int32_t kind, LbLogCallback callback);

std::string RecordedCalls();
void ClearRecordedCalls();

}  // namespace fake
