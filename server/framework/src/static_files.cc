/*
 * Maps a decoded request path to a file under the document root. The path is first split into
 * segments, and any segment that could climb out is refused. Root and target are then
 * canonicalized with links followed, and the target must stay inside the root; a folder is
 * replaced by its home page and checked again. The result must be a regular file outside the
 * excluded folders whose extension is listed. Any failure yields nullopt.
 */
#include "static_files.h"

#include <algorithm>

#include "internal.h"

namespace web::detail {

namespace fs = std::filesystem;

namespace {

// The path below the root that path names, or nothing when it could leave the root.
std::optional<fs::path> RelativePath(std::string_view path) {
  // The two-character view is needed because a plain "\\\0" literal would end at the NUL and match
  // only the backslash.
  if (!path.starts_with('/') || path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos)
    return std::nullopt;
  fs::path relative;
  // Because start may equal path.size(), a trailing "/" yields a final empty segment, which is
  // allowed: "/a/./b/" becomes "a/b", "/" becomes an empty path, and "/a//b" is refused.
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") return std::nullopt;
    if (segment.empty() && end != path.size()) return std::nullopt;  // "//": an absolute path
    if (!segment.empty() && segment != ".") relative /= segment;
    start = end + 1;
  }
  return relative;
}

// Compares path components rather than characters, so "/srv/www2" does not count as inside
// "/srv/www".
bool Inside(const fs::path& root, const fs::path& file) {
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return r == root.end();
}

}  // namespace

std::optional<fs::path> StaticFilePath(const std::string& root, std::string_view path, bool encodedSeparator,
                                       const std::string& homePage, const std::vector<std::string>& fileTypes,
                                       const std::vector<std::string>& excluded) {
  if (encodedSeparator) return std::nullopt;
  const std::optional<fs::path> relative = RelativePath(path);
  if (!relative) return std::nullopt;
  std::error_code ec;
  // canonical needs the path to exist, so a missing root, or a missing file below, yields nullopt.
  const fs::path base = fs::canonical(root.empty() ? "." : root, ec);
  if (ec) return std::nullopt;
  // Resolved with every link followed, so a link cannot lead out unnoticed.
  fs::path file = fs::canonical(base / *relative, ec);
  if (ec || !Inside(base, file)) return std::nullopt;
  if (fs::is_directory(file, ec)) {
    // The home page is canonicalized and checked again because it may itself be a link leading out
    // of the root.
    file = fs::canonical(file / homePage, ec);
    if (ec || !Inside(base, file)) return std::nullopt;
  }
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  for (const std::string& folder : excluded) {
    // A folder that cannot be resolved is skipped, and a relative one is resolved against the
    // current directory, not root.
    const fs::path kept = fs::weakly_canonical(folder, ec);
    if (!ec && Inside(kept, file)) return std::nullopt;
  }
  std::string ext = file.extension().string();
  // The extension loses its dot and is lowercased, so "logo.PNG" matches "png".
  if (!ext.empty()) ext = ToLower(ext.substr(1));
  if (std::none_of(fileTypes.begin(), fileTypes.end(),
                   [&](const std::string& type) { return lode::EqualsNoCaseAscii(type, ext); }))
    return std::nullopt;
  return file;
}

}  // namespace web::detail
