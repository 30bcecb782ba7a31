#include "vkadmin/activity_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "vkadmin/data_folder.h"

namespace vkadmin {

namespace {

namespace fs = std::filesystem;

constexpr uintmax_t kReplaceFrom = 1'000'000;
constexpr const char* kBom = "\xEF\xBB\xBF";

std::tm LocalTime(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Files (not folders) in folder and all its subfolders whose names begin with prefix.
int CountFiles(const std::string& folder, const std::string& prefix) {
  int count = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind) && StartsWith(it->path().filename().string(), prefix)) ++count;
  }
  return count;
}

// The first entry of folder named prefix + "*.log", folders included; empty when none.
fs::path FirstMatch(const std::string& folder, const std::string& prefix) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (StartsWith(name, prefix) && name.size() >= prefix.size() + 4 && name.ends_with(".log"))
      found.push_back(it->path());
  }
  if (found.empty()) return {};
  return *std::min_element(found.begin(), found.end());
}

// Writes text to path: replacing it, or appended. A file made here begins with the BOM.
void WriteLog(const fs::path& path, const std::string& text, bool append) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0) return;
  struct stat st {};
  const bool fresh = fstat(fd, &st) == 0 && st.st_size == 0;
  std::string bytes = (!append || fresh) ? kBom + text : text;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::string LogLine(const std::string& text, std::chrono::system_clock::time_point at) {
  const std::tm tm = LocalTime(at);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%d.%m.%Y %H:%M:%S", &tm);
  return std::string(stamp) + " - " + text;
}

std::string TActivityLog::AddLogEntry(const std::string& mess) {
  std::string line = LogLine(mess, std::chrono::system_clock::now());
  std::lock_guard lock(mutex_);
  lines_.push_back(line);
  return line;
}

std::vector<std::string> TActivityLog::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void TActivityLog::SaveActivityLog() {
  const std::tm tm = LocalTime(std::chrono::system_clock::now());
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  const std::string folder = GetLogsFolder();
  if (folder.empty()) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(72, '_') + "\r");
    return;
  }
  SaveActivityLog(folder, date);
}

void TActivityLog::SaveActivityLog(const std::string& folder, const std::string& date) {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(72, '_') + "\r");
    for (const std::string& line : lines_) text += line + "\r\n";
  }
  std::string name = "VKAdmin-" + date;
  const int count = CountFiles(folder, name);
  fs::path target;
  if (count > 1) {
    name = "VKD-" + date + "-" + std::to_string(count) + ".log";
    target = fs::path(folder) / name;
  } else {
    target = fs::path(folder) / (name + ".log");
  }
  const fs::path found = FirstMatch(folder, name);
  std::error_code ec;
  if (found.empty()) {
    WriteLog(target, text, /*append=*/false);
  } else if (fs::is_directory(found, ec)) {
    return;
  } else if (fs::file_size(found, ec) >= kReplaceFrom && !ec) {
    WriteLog(target, text, /*append=*/false);
  } else {
    WriteLog(target, text, /*append=*/true);
  }
}

}  // namespace vkadmin
