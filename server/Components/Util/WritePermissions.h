// Start-up check that the server can write into a folder (the upload folder).
#pragma once

#include <string>

namespace Util {

// Creates and deletes a uniquely named probe file in folder, or beside it in its parent
// when folder does not exist yet. False (logged) when the probe cannot be created.
bool CheckWritePermission(const std::string& folder);

}  // namespace Util
