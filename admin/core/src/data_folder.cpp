/*
 * Locates the program's settings file and data folders under the XDG base directories. It also
 * reads and writes single key=value entries in the INI-style settings file. Every setting call
 * reads the whole file again, and a write rewrites the file atomically while keeping unrelated
 * lines as they were. GetDataFolder takes its path from the General/ApplicationData setting and
 * stores a default there the first time. The subfolder helpers build on that path and create
 * private folders when they are missing.
 */
#include "vkadmin/data_folder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <lode/sealing.h>

namespace vkadmin {

namespace {

namespace fs = std::filesystem;

// Used both as a folder name and as the file's base name, giving <config>/VKAdmin/VKAdmin.ini.
constexpr const char* kProgramName = "VKAdmin";

// An XDG folder: the variable when it names an absolute path, else HOME's default.
std::string XdgFolder(const char* variable, const char* underHome) {
  // A relative or empty value is ignored. For example, with XDG_CONFIG_HOME unset and HOME=/home/u
  // the result is "/home/u/.config"; when neither variable holds an absolute path, the result is
  // empty.
  if (const char* value = std::getenv(variable); value && *value == '/') return value;
  if (const char* home = std::getenv("HOME"); home && *home == '/') return std::string(home) + "/" + underHome;
  return {};
}

// A lone "/" is kept so the root is never emptied: "/data//" becomes "/data", and "/" stays "/".
std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The lines of the settings file, kept as they are except the ones written.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  // A missing file reads as no lines. A trailing \r is dropped so that CRLF files read the same as
  // LF files.
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The line must be exactly bracketed: "[General]" gives the name "General", while " [General]" or
// "[General] " is no section.
bool IsSection(const std::string& line, std::string* name = nullptr) {
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return false;
  if (name) *name = line.substr(1, line.size() - 2);
  return true;
}

}  // namespace

std::string GetSettingsFilePath() {
  const std::string config = XdgFolder("XDG_CONFIG_HOME", ".config");
  return config.empty() ? std::string() : config + "/" + kProgramName + "/" + kProgramName + ".ini";
}

// Lines before any header belong to no section. A line counts only when its text before the first
// '=' equals key exactly, with no trimming; the first match wins and the rest of the line after
// the '=' is returned. A missing file, section or key gives an empty string.
std::string ReadSetting(const std::string& section, const std::string& key) {
  const std::string path = GetSettingsFilePath();
  if (path.empty()) return {};
  std::string current;
  for (const std::string& line : ReadLines(path)) {
    if (IsSection(line, &current)) continue;
    const size_t eq = line.find('=');
    if (current == section && eq != std::string::npos && line.substr(0, eq) == key) return line.substr(eq + 1);
  }
  return {};
}

// Replaces the first key line in the first section of that name. Otherwise it inserts the entry at
// the end of that section, or appends a new section. Example: the lines "[A]","x=1","","[B]" with
// section A and key y stop at "[B]" (sectionEnd 3), step back over the blank to 2, and give
// "[A]","x=1","y=…","","[B]". Returns false when there is no config path, the folder cannot be
// made, or the write fails.
bool WriteSetting(const std::string& section, const std::string& key, const std::string& value) {
  const std::string path = GetSettingsFilePath();
  if (path.empty() || !lode::EnsurePrivateFolder(fs::path(path).parent_path().string())) return false;
  std::vector<std::string> lines = ReadLines(path);
  const std::string entry = key + "=" + value;
  std::string current;
  bool inSection = false, written = false;
  // Stays at the end of the file when the section is the last one.
  size_t sectionEnd = lines.size();
  for (size_t i = 0; i < lines.size() && !written; ++i) {
    if (IsSection(lines[i], &current)) {
      if (inSection) {
        sectionEnd = i;
        break;
      }
      inSection = current == section;
      continue;
    }
    const size_t eq = lines[i].find('=');
    if (inSection && eq != std::string::npos && lines[i].substr(0, eq) == key) {
      lines[i] = entry;
      written = true;
    }
  }
  if (!written) {
    if (inSection) {
      // After the section's last value line, before blank lines that separate sections.
      while (sectionEnd > 0 && lines[sectionEnd - 1].empty()) --sectionEnd;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), entry);
    } else {
      // A blank line separates the new section from the previous one.
      if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
      lines.push_back("[" + section + "]");
      lines.push_back(entry);
    }
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return lode::WriteFileAtomically(path, text.data(), text.size());
}

// A stored path wins. Otherwise <XDG_DATA_HOME or ~/.local/share>/VKAdmin is used and saved, and
// the save's result is ignored. AOK is false when no path is known or, with ACreate set, when the
// folder cannot be made; the path is returned either way.
std::string GetDataFolder(bool ACreate, bool& AOK) {
  std::string path = StripTrailingSlashes(ReadSetting("General", "ApplicationData"));
  if (path.empty()) {
    const std::string data = XdgFolder("XDG_DATA_HOME", ".local/share");
    if (!data.empty()) {
      path = data + "/" + kProgramName;
      WriteSetting("General", "ApplicationData", path);
    }
  }
  AOK = !path.empty();
  std::error_code ec;
  if (AOK && ACreate && !fs::is_directory(path, ec)) AOK = lode::EnsurePrivateFolder(path);
  return path;
}

// Returns the subfolder path with a trailing slash, such as ".../VKAdmin/Logs/". The path is empty
// only when no data folder is known, and it is returned even if the subfolder could not be made.
std::string GetDataSubfolder(const std::string& name) {
  bool ok = false;
  const std::string data = GetDataFolder(/*ACreate=*/true, ok);
  if (data.empty()) return {};
  const std::string folder = data + "/" + name + "/";
  lode::EnsurePrivateFolder(StripTrailingSlashes(folder));
  return folder;
}

// The path is <data folder>/VKAdmin/Settings.db.
std::string GetSettingsDBPath() {
  const std::string dir = GetDataSubfolder(kProgramName);
  if (dir.empty()) return {};
  const std::string path = dir + "Settings.db";
  std::error_code ec;
  if (!fs::exists(path, ec) && fs::is_regular_file("Settings.db", ec)) {
    // A prepared file of the current folder seeds the user's copy; an existing copy wins.
    std::ifstream in("Settings.db", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string data = bytes.str();
    // Written only when reading the prepared file did not fail.
    if (in) lode::WriteFileAtomically(path, data.data(), data.size(), /*exclusive=*/true);
  }
  return path;
}

std::string GetLogsFolder() { return GetDataSubfolder("Logs"); }

}  // namespace vkadmin
