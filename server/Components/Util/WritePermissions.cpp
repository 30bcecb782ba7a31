#include "Components/Util/WritePermissions.h"

#include <unistd.h>
#include <web/log.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace Util {

bool CheckWritePermission(const std::string& folder) {
  namespace fs = std::filesystem;
  try {
    // A folder that does not exist yet is fine when its parent takes files. The parent is
    // taken from the text: "<missing>/.." cannot be resolved by the file system.
    fs::path dir = fs::path(folder).lexically_normal();
    if (!fs::exists(dir)) {
      if (dir.filename().empty()) dir = dir.parent_path();  // a trailing separator
      dir = dir.parent_path();
      if (dir.empty()) dir = ".";
    }
    // A unique name, so no file of anyone else's is ever truncated or deleted.
    std::string probe = (dir / ".write-probe-XXXXXX").string();
    const int fd = mkstemp(probe.data());
    if (fd < 0) {
      LOG_ERROR << "There is no WRITE permission: " << probe << "!";
      return false;
    }
    constexpr std::string_view kContent = "{\"foo\": \"foo\"}";
    const bool written = write(fd, kContent.data(), kContent.size()) == static_cast<ssize_t>(kContent.size());
    close(fd);
    unlink(probe.c_str());
    if (!written) LOG_ERROR << "There is no WRITE permission: " << probe << "!";
    return written;
  } catch (const fs::filesystem_error& e) {
    LOG_ERROR << "filesystem error: " << e.what() << "\n";
    return false;
  }
}

}  // namespace Util
