// Saved filters: condition texts stored under a new GUID by a paged read with "save filter"
// and applied again by a later read that names the GUID in "filterguid". One record per
// filter in the saved-filter folder, shared by every login, expiring after the configured
// number of days.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Components/Util/FileStore.h"

namespace Components::Table::Data {

// A non-empty text replaces the folder ("filters/"); a "/" is added when it lacks one.
// Creates nothing.
void SetFilterDirPath(const std::string& text);
// Days; fewer than 1 gives 10.
void SetFilterTTL(int64_t days);

// Writes {"filter", "filterguid", "time"} under a new upper-case GUID and answers the GUID.
// user: the login's user name, whose disk quota the record counts against. Throws
// Util::RecordTooLarge, Util::QuotaExceeded or Util::StorageError; nothing is written then.
std::string SaveFilter(const std::string& condition, const std::string& user);
// The condition of the fresh saved filter with that GUID (upper case); none when there is
// none. Throws Util::StorageError.
std::optional<std::string> LoadSavedFilter(const std::string& guid);
// The expiry pass over the folder; answers the GUIDs of the fresh saved filters. Throws
// Util::StorageError.
std::vector<std::string> IndexFile();
bool IsSavedFilterFresh(const Json::Value& record, int64_t lifetime);

// The store itself, for the folder creation of a read with a body and for tests.
Util::FileStore& FilterStore();

}  // namespace Components::Table::Data
