/*
 * Keeps the program's activity log: each line gets a local time stamp, is kept in memory for the
 * window and is queued in chunks by date, and every entry and save tries to write the whole queue
 * to that day's file. A day's file is chosen once per date by Settle and cached in days_, and
 * Flush opens it per chunk, truncating on the first write of a replaced file and appending after
 * that. A failed write leaves the unwritten bytes queued in order, so a later call writes them.
 * One mutex guards the lines, the queue, the cache and the failure flag.
 */
#include "vkadmin/activity_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include <lode/sealing.h>

#include "vkadmin/data_folder.h"

namespace vkadmin {

namespace {

namespace fs = std::filesystem;

// A day file of this many bytes or more is truncated, not appended to, on its first write of the
// run.
constexpr uintmax_t kReplaceFrom = 1'000'000;
constexpr const char* kBom = "\xEF\xBB\xBF";

// localtime_r fills a local copy, so concurrent callers do not share the C library's static
// buffer.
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
  // Only folder itself is listed, not its subfolders; the lowest path in order is returned, so the
  // choice does not depend on listing order.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (StartsWith(name, prefix) && name.size() >= prefix.size() + 4 && name.ends_with(".log"))
      found.push_back(it->path());
  }
  if (found.empty()) return {};
  return *std::min_element(found.begin(), found.end());
}

std::string DateOf(std::chrono::system_clock::time_point at) {
  const std::tm tm = LocalTime(at);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  return date;
}

}  // namespace

// Example: "Вход" at 9:05:03 gives "dd.mm.YYYY 09:05:03 - Вход".
std::string LogLine(const std::string& text, std::chrono::system_clock::time_point at) {
  const std::tm tm = LocalTime(at);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%d.%m.%Y %H:%M:%S", &tm);
  return std::string(stamp) + " - " + text;
}

TActivityLog::TActivityLog() : folder_(GetLogsFolder), clock_([] { return std::chrono::system_clock::now(); }) {}

// The folder callable makes the folder private each time it is called: on each Settle and again
// when a write finds the folder gone.
TActivityLog::TActivityLog(std::string folder, Clock clock)
    : folder_([folder] {
        lode::EnsurePrivateFolder(folder);
        return folder;
      }),
      clock_(std::move(clock)) {}

std::vector<std::string> TActivityLog::AddLogEntry(const std::string& mess) {
  std::lock_guard lock(mutex_);
  const auto at = clock_();
  std::vector<std::string> shown{LogLine(mess, at)};
  Append(shown.front(), at);
  std::string error;
  // A write that works clears the flag, so the next failure is reported again.
  if (Flush(error)) {
    failing_ = false;
  } else if (!failing_) {
    // Said once for each spell of failures; the lines wait in order for the next write that works.
    failing_ = true;
    shown.push_back(LogLine("[Except] Журнал действий не записан в файл: " + error +
                                ". Строки журнала сохраняются и будут дописаны в файл, когда запись удастся.",
                            at));
    Append(shown.back(), at);
  }
  return shown;
}

std::vector<std::string> TActivityLog::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string TActivityLog::SaveActivityLog() {
  std::lock_guard lock(mutex_);
  // The separator ends in "\r", so with Append's "\r\n" the file gets "\r\r\n" after it. An empty
  // result means every queued line reached its file.
  Append(std::string(72, '_') + "\r", clock_());
  std::string error;
  if (Flush(error)) return {};
  return error;
}

void TActivityLog::Append(const std::string& line, std::chrono::system_clock::time_point at) {
  lines_.push_back(line);
  const std::string date = DateOf(at);
  // A new chunk starts when the date changes, so lines on both sides of midnight go to their own
  // day files.
  if (pending_.empty() || pending_.back().date != date) pending_.push_back({date, {}});
  pending_.back().bytes += line + "\r\n";
}

bool TActivityLog::Flush(std::string& error) {
  while (!pending_.empty()) {
    Pending& p = pending_.front();
    auto day = days_.find(p.date);
    if (day == days_.end()) {
      DayFile settled;
      // Without a settled file the chunk stays queued and the whole flush stops, keeping later
      // chunks behind it.
      if (!Settle(p.date, settled, error)) return false;
      day = days_.emplace(p.date, settled).first;
    }
    // An empty path means a folder holds the day's name; that date's lines are dropped from the
    // queue and stay only in memory.
    if (day->second.path.empty()) {
      pending_.pop_front();
      continue;
    }
    const char* path = day->second.path.c_str();
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (day->second.replace ? O_TRUNC : O_APPEND);
    int fd = ::open(path, flags, 0600);
    if (fd < 0 && errno == ENOENT) {
      // The folder went while the program ran: made again.
      folder_();
      fd = ::open(path, flags, 0600);
    }
    if (fd < 0) {
      const int failure = errno;
      error = day->second.path + ": " + std::strerror(failure);
      return false;
    }
    // Truncation happens at most once per date in a run; later chunks of that day append.
    day->second.replace = false;
    struct stat st {};
    // The UTF-8 byte order mark is written only into an empty file, which is true after truncation
    // or for a new file.
    const std::string bom = fstat(fd, &st) == 0 && st.st_size == 0 ? kBom : "";
    const std::string bytes = bom + p.bytes;
    size_t done = 0;
    int failure = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of zero bytes has no errno, so it is reported as EIO.
        failure = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    // What reached the file is not written again.
    p.bytes.erase(0, done > bom.size() ? done - bom.size() : 0);
    if (failure != 0) {
      error = day->second.path + ": " + std::strerror(failure);
      return false;
    }
    pending_.pop_front();
  }
  return true;
}

bool TActivityLog::Settle(const std::string& date, DayFile& day, std::string& error) {
  const std::string folder = folder_();
  if (folder.empty()) {
    error = "нет папки данных программы (не заданы HOME и XDG_DATA_HOME)";
    return false;
  }
  std::string name = "VKAdmin-" + date;
  const int count = CountFiles(folder, name);
  fs::path target;
  // With more than one file starting with "VKAdmin-" plus the date anywhere under the folder, the
  // name becomes "VKD-" plus the date plus "-" plus that count plus ".log"; with a count of 3 the
  // suffix is "-3.log".
  if (count > 1) {
    name = "VKD-" + date + "-" + std::to_string(count) + ".log";
    target = fs::path(folder) / name;
  } else {
    target = fs::path(folder) / (name + ".log");
  }
  const fs::path found = FirstMatch(folder, name);
  std::error_code ec;
  if (found.empty()) {
    // No existing file: it is opened with truncation, which makes it new.
    day = {target.string(), /*replace=*/true};
  } else if (fs::is_directory(found, ec)) {
    day = {};
  } else if (fs::file_size(found, ec) >= kReplaceFrom && !ec) {
    day = {target.string(), /*replace=*/true};
  } else {
    day = {target.string(), /*replace=*/false};
  }
  return true;
}

}  // namespace vkadmin
