// The folders and files a run makes for itself ("<prefix>XXXXXX"): each is locked (flock) while
// its run lives, so that one nobody holds is known as left by a program that is gone, and its
// next sweep removes it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vkadmin {

enum class EntryKind {
  kFolder,  // 0700 (mkdtemp), removed with what it holds
  kFile,  // 0600 (mkostemp)
};

class LockedEntry {
 public:
  // Makes "<folder>/<prefix>XXXXXX" and locks it; not ok() when it cannot be made (error()
  // says why). On a file system without locks the entry stays unlocked, and no sweep takes it.
  LockedEntry(const std::filesystem::path& folder, std::string_view prefix, EntryKind kind);
  // Removes the entry, unless it was renamed, then lets its lock go.
  ~LockedEntry();
  LockedEntry(const LockedEntry&) = delete;
  LockedEntry& operator=(const LockedEntry&) = delete;

  bool ok() const { return !path_.empty(); }
  int error() const { return error_; }  // errno's error when not ok()
  const std::string& path() const { return path_; }
  // Gives the entry the name target, where it stays when its run ends: 0, or errno's error.
  int RenameTo(const std::string& target);

 private:
  std::string path_;
  EntryKind kind_;
  int lock_ = -1;
  int error_ = 0;
  bool renamed_ = false;
};

// Removes the entries of kind named "<prefix>XXXXXX" in folder that are this user's and that no
// living run holds; answers how many. Never through a link, and only the entry it has locked.
int RemoveAbandonedEntries(const std::filesystem::path& folder, std::string_view prefix, EntryKind kind);

}  // namespace vkadmin
