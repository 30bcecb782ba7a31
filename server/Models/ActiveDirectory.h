// Directory login: every login uses the directory account that the directory library
// "Wardlock.so" (beside the program) hands out, instead of the credentials of the request.
#pragma once

#include <string>

namespace Models {

// Called once at start-up with "custom_config"/"active_directory". false: the library is
// never loaded. Otherwise loads the library and asks it for the account; answers the
// directory switch (still true when the library cannot be loaded).
bool InitActiveDirectory(bool enable);
bool IsActiveDirectory();
// The directory account's credentials (empty when the library gave none). The password is
// kept only in memory and is never logged or written.
std::string GetDomainUser();
std::string GetDomainPassword();

}  // namespace Models
