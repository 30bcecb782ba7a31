// Wardlock: the directory library. This build is a stand-in for Linux, where there is no
// Windows domain: the directory account comes from a settings file of its own (see
// README, "Directory login"). Strings are engine strings allocated by the library; the
// caller frees them with LbFreeString. Out parameters are overwritten, never freed.
#pragma once

#include <lode/bstr.h>

extern "C" {

// True when a directory account is available; info then describes it as a JSON object
// (its "UserLogin" the account's user; the directory is not asked). False otherwise, with
// message saying why.
typedef bool (*WardlockGetDomainInformationFn)(LbStr* info, LbStr* message);
// The directory account's user name and password (empty when none is configured).
typedef void (*WardlockGetMyDomainDataFn)(LbStr* user, LbStr* password);

}  // extern "C"

namespace wardlock {
// The library's file name, loaded from the program's folder.
inline constexpr const char* kLibraryName = "Wardlock.so";
// Names a settings file other than "Wardlock.json" beside the library.
inline constexpr const char* kSettingsVariable = "WARDLOCK_SETTINGS";
}  // namespace wardlock
