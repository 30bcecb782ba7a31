/*
 * Reads entries of a zip archive of scripts through libzip: it checks that an entry is present, or
 * copies one into a folder on disk. Every call opens the archive read-only anew and drops it on
 * return through Zip's deleter, so no archive state outlives a call. Entry names are matched
 * ignoring case. CheckExampleFiles adds a check that FindTool can locate psql for a program
 * folder.
 */
#include "vkadmin/script_archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <memory>

#include <lode/sealing.h>

#include "vkadmin/pg_tools.h"

namespace vkadmin {

namespace {

namespace fs = std::filesystem;

struct ZipCloser {
  // zip_discard closes the archive without writing anything back.
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Any open failure becomes a null Zip. The libzip error code is not used.
Zip OpenArchive(const std::string& path) {
  int error = 0;
  return Zip(zip_open(path.c_str(), ZIP_RDONLY, &error));
}

// An entry name we would write outside the folder is no entry of ours.
bool SafeEntryName(const std::string& name) {
  // For example, "sqlPG/../x.sql" and "/x.sql" are refused, while "sqlPG/migration_50.sql" passes.
  if (name.empty() || name.front() == '/') return false;
  for (const auto& part : fs::path(name))
    if (part == "..") return false;
  return true;
}

}  // namespace

bool ArchiveEntryExists(const std::string& ArchiveFile, const std::string& EntryName) {
  Zip zip = OpenArchive(ArchiveFile);
  // An archive that cannot be opened reads as having no such entry. ZIP_FL_NOCASE also matches
  // "SQLPG/Migration_50.sql".
  return zip && zip_name_locate(zip.get(), EntryName.c_str(), ZIP_FL_NOCASE) >= 0;
}

// On success, EntryName is replaced by the written path, for example folder "/tmp/r" gives
// "/tmp/r/sqlPG/migration_50.sql". On failure it is left as it was.
bool ExtractArchiveEntry(const std::string& ArchiveFile, std::string& EntryName, const std::string& folder) {
  if (folder.empty() || !SafeEntryName(EntryName)) return false;
  Zip zip = OpenArchive(ArchiveFile);
  if (!zip) return false;
  const zip_int64_t index = zip_name_locate(zip.get(), EntryName.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return false;
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(index), 0));
  if (!entry) return false;
  const fs::path target = fs::path(folder) / EntryName;
  // The entry's own subfolder, such as sqlPG, is made private before the file goes in.
  if (!lode::EnsurePrivateFolder(target.parent_path().string())) return false;
  // O_NOFOLLOW refuses a symlink already at the target. O_TRUNC replaces an earlier copy, and 0600
  // keeps it owner-only.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  char buffer[64 * 1024];
  bool ok = true;
  // zip_fread gives 0 at the end of the entry and a negative value on error. Each 64 KiB chunk is
  // written in a loop, because write may take less than asked.
  for (zip_int64_t n; ok && (n = zip_fread(entry.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      ok = false;
      break;
    }
    for (zip_int64_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(fd, buffer + done, static_cast<size_t>(n - done));
      if (w <= 0) ok = false;
      done += w;
    }
  }
  // A failed close counts as a failed copy. Any failure removes the partial file so no half script
  // is left to run.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    std::error_code ec;
    fs::remove(target, ec);
    return false;
  }
  EntryName = target.string();
  return true;
}

std::string FixRolesEntryName() { return "sqlPG/migration_50_fix_roles.sql"; }

// Reports the first missing item in Missing, either an archive entry or the psql path. For
// example, "/opt/app" becomes "/opt/app/psql".
bool CheckExampleFiles(const std::string& ArchiveFile, const std::string& ProgramFolder, std::string& Missing) {
  Missing.clear();
  for (const char* entry : {"sqlPG/extensions.sql", "sqlPG/example.sql"}) {
    if (!ArchiveEntryExists(ArchiveFile, entry)) {
      Missing = entry;
      return false;
    }
  }
  if (FindTool("psql", ProgramFolder, "PsqlPath").empty()) {
    std::string folder = ProgramFolder;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    Missing = folder + "psql";
    return false;
  }
  return true;
}

}  // namespace vkadmin
