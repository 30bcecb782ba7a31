// The archive of SQL scripts beside the program, "Resource.vkz": a zip file whose entries
// ("sqlPG/schema_0.sql", the migrations, ...) are found without regard to letter case.
#pragma once

#include <string>

namespace vkadmin {

inline constexpr const char* kArchiveName = "Resource.vkz";

// Whether the archive holds the entry; false when the archive cannot be read.
bool ArchiveEntryExists(const std::string& ArchiveFile, const std::string& EntryName);

// Extracts the entry into folder (a run's private folder), sub-folders included, and
// replaces EntryName by the extracted file's path (0600). False, EntryName unchanged, when
// the archive cannot be read, has no such entry or the file cannot be written.
bool ExtractArchiveEntry(const std::string& ArchiveFile, std::string& EntryName, const std::string& folder);

std::string FixRolesEntryName();

// What the example database needs: "sqlPG/extensions.sql" and "sqlPG/example.sql" in the
// archive and psql (FindTool). False at the first missing item, Missing naming the entry or
// the full path of psql looked for in the program folder.
bool CheckExampleFiles(const std::string& ArchiveFile, const std::string& ProgramFolder, std::string& Missing);

}  // namespace vkadmin
