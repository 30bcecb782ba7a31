// The locked-objects window's data without widgets: the locks of one database and their
// removal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <wardlock/connector.h>

namespace vkadmin {

struct TLockedRow {
  std::string id;  // decimal text
  std::string objectName, groupName, projectName;
};

// Fills rows from the database's locks: 0; 1 without a connection or when an item cannot
// be read (the rows read so far stay); the library's result when the list cannot be read.
int32_t LoadLockedObjects(const std::shared_ptr<wardlock::IVKConnectDB>& db, std::vector<TLockedRow>& rows);

// Unlocks every row (all), or the selected row (an index into rows; -1: none), then
// reloads rows. The unlock results are not examined; the reload's result is answered.
int32_t UnlockObjects(const std::shared_ptr<wardlock::IVKConnectDB>& db, bool all, int selected,
                      std::vector<TLockedRow>& rows);

}  // namespace vkadmin
