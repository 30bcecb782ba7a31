#pragma once
// Where a request path names a file under the document root.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web::detail {

// The file a GET of path serves, resolved (links followed), or nothing. path is the
// decoded request path; it must start with "/" and hold no backslash, NUL, ".." segment or
// empty segment (other than a final one); encodedSeparator refuses it too. A folder gives
// its homePage. The file must be a regular file whose extension is one of fileTypes and
// that lies inside root once links are resolved, and outside every excluded folder.
std::optional<std::filesystem::path> StaticFilePath(const std::string& root, std::string_view path,
                                                    bool encodedSeparator, const std::string& homePage,
                                                    const std::vector<std::string>& fileTypes,
                                                    const std::vector<std::string>& excluded = {});

}  // namespace web::detail
