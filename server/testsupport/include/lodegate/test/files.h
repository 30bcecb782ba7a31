// Files the server writes, as tests look at them.
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace lodegate::test {

// The file's bytes; "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// The file parsed as JSON; null when it is none.
Json::Value ReadJsonFile(const std::filesystem::path& path);
// The permission bits of the file itself (links are not followed).
mode_t ModeOf(const std::filesystem::path& path);

// Stores a login in the session folder as a login that is now an hour old would have:
// user "geologist" on "db.local", database "mine". False when it cannot be written.
bool StoreLogin(const std::string& id, const std::string& passwd);

}  // namespace lodegate::test
