#include "vkadmin/locked_entry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vkadmin {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemplate = "XXXXXX";
constexpr int kAttempts = 8;

// Whether fd is open on what path names now, not on an entry removed since.
bool Names(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
         held.st_dev == named.st_dev;
}

}  // namespace

LockedEntry::LockedEntry(const fs::path& folder, std::string_view prefix, EntryKind kind) : kind_(kind) {
  const std::string pattern = (folder / (std::string(prefix) + std::string(kTemplate))).string();
  // Another program's sweep may take the entry in the moment before it is locked: it is then
  // made anew.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string made = pattern;
    int fd = -1;
    if (kind == EntryKind::kFile) {
      fd = ::mkostemp(made.data(), O_CLOEXEC);
      if (fd < 0) {
        error_ = errno;
        return;
      }
    } else {
      if (!::mkdtemp(made.data())) {
        error_ = errno;
        return;
      }
      fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // swept already
        error_ = errno;  // unlocked, a sweep would take it from its run
        ::rmdir(made.c_str());
        return;
      }
    }
    int locked;
    while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {}
    // An entry that cannot be locked (a file system without locks) is no sweep's either.
    if (locked != 0 || Names(fd, made)) {
      path_ = std::move(made);
      lock_ = fd;
      return;
    }
    ::close(fd);
  }
  error_ = EAGAIN;
}

LockedEntry::~LockedEntry() {
  if (path_.empty()) return;
  if (!renamed_) {
    if (kind_ == EntryKind::kFolder) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    } else {
      ::unlink(path_.c_str());
    }
  }
  if (lock_ >= 0) ::close(lock_);
}

int LockedEntry::RenameTo(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
  renamed_ = true;
  return 0;
}

int RemoveAbandonedEntries(const fs::path& folder, std::string_view prefix, EntryKind kind) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + kTemplate.size() && name.starts_with(prefix)) found.push_back(it->path());
  }
  const bool folders = kind == EntryKind::kFolder;
  int removed = 0;
  for (const fs::path& entry : found) {
    // Without blocking: a FIFO of the name does not hold the sweep up.
    const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folders ? O_DIRECTORY : 0));
    if (fd < 0) continue;
    // Another user's entry is theirs; a living run holds its entry's lock.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (folders ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && Names(fd, entry.string())) {
      if (folders) {
        std::error_code gone;
        fs::remove_all(entry, gone);
        if (!gone) ++removed;
      } else if (::unlink(entry.c_str()) == 0) {
        ++removed;
      }
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace vkadmin
