// The activity log of a run: every line the program reports in passing, kept from the start
// of the run and written to the day's file in the Logs folder when the program closes.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace vkadmin {

// "dd.MM.yyyy HH:mm:ss - text" at the given local time.
std::string LogLine(const std::string& text, std::chrono::system_clock::time_point at);

class TActivityLog {
 public:
  // Appends one line stamped now and gives it back. Any thread.
  std::string AddLogEntry(const std::string& mess);
  std::vector<std::string> Lines() const;

  // Appends the separator line and writes the run's lines to today's file of GetLogsFolder.
  // Errors are not reported.
  void SaveActivityLog();
  // The same into folder (with a trailing "/") for the day date ("yyyy-mm-dd").
  void SaveActivityLog(const std::string& folder, const std::string& date);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vkadmin
