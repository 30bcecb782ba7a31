// The activity log of a run: every line the program reports in passing, kept from the start
// of the run. Each line is appended to its day's file in the Logs folder as it is logged, so
// that a program killed or crashed keeps what it logged; the close adds the run's separator.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vkadmin {

// "dd.MM.yyyy HH:mm:ss - text" at the given local time.
std::string LogLine(const std::string& text, std::chrono::system_clock::time_point at);

class TActivityLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to GetLogsFolder(), the lines stamped by the system clock.
  TActivityLog();
  // Writes to folder (with a trailing "/"), made when missing, the lines stamped by clock.
  TActivityLog(std::string folder, Clock clock);

  // Appends one line stamped now and writes it, after any lines not written yet, to its day's
  // file. Gives back the lines to show: the line, and, when the file has just begun to fail, a
  // line that says so (it is kept and written like the others). Any thread.
  std::vector<std::string> AddLogEntry(const std::string& mess);
  std::vector<std::string> Lines() const;

  // Appends the separator line that ends the run and writes it with any lines not written yet.
  // Gives back why they could not be written, "" when all of them were.
  std::string SaveActivityLog();

 private:
  // Where a day's lines go, settled at the run's first write of that day.
  struct DayFile {
    std::string path;  // empty: a folder has the file's name, the day's lines are not written
    bool replace = false;  // the run's first write replaces the file
  };
  // Lines of one day not written yet, in order.
  struct Pending {
    std::string date;
    std::string bytes;
  };

  void Append(const std::string& line, std::chrono::system_clock::time_point at);
  // Writes the pending lines in order; false, with why, at the first that cannot be written.
  bool Flush(std::string& error);
  bool Settle(const std::string& date, DayFile& day, std::string& error);

  std::function<std::string()> folder_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::deque<Pending> pending_;
  std::map<std::string, DayFile> days_;
  bool failing_ = false;
};

}  // namespace vkadmin
