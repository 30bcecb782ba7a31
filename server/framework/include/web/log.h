#pragma once
// The server's logger. One line per message, in this shape:
//
//   20250811 14:03:07.123456 UTC 81234 DEBUG [GeoSession] Session 1f... found. - Auth.cc:88
//
// date and time with microseconds (UTC, or local time without "UTC " when configured),
// the Linux thread id, the level (" TRACE ", " DEBUG ", " INFO  ", " WARN  ", " ERROR ",
// " FATAL "), "[function] " on TRACE and DEBUG lines only, the text, " - " and the
// source file's base name with the line number.
//
// LOG_TRACE, LOG_DEBUG and LOG_INFO are skipped below the current level, and then their
// stream arguments are not evaluated. LOG_WARN, LOG_ERROR and LOG_FATAL are always written.
// ERROR and FATAL lines are flushed at once. LOG_FATAL does not end the program.

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace web {

class Logger {
 public:
  enum LogLevel { kTrace = 0, kDebug, kInfo, kWarn, kError, kFatal, kNumberOfLogLevels };

  // Where finished lines go. The line ends with '\n'. Called under the logger's lock.
  using OutputFunc = std::function<void(std::string_view line, LogLevel level)>;
  using FlushFunc = std::function<void()>;

  Logger(const char* file, int line, LogLevel level, const char* func = nullptr);
  ~Logger();  // writes the line
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  std::ostream& stream() { return stream_; }

  static LogLevel logLevel();
  static void setLogLevel(LogLevel level);
  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL" (case-insensitive); false otherwise.
  static bool parseLevel(std::string_view text, LogLevel& level);

  // Local time instead of UTC in the time stamp.
  static void setDisplayLocalTime(bool local);

  // Replaces the output (standard output by default). Passing empty functions restores it.
  static void setOutput(OutputFunc output, FlushFunc flush = {});
  // Writes to standard output again (closing a file sink set up by useFileSink).
  static void useStdout();
  // Size-rolling files: <folder>/<baseName>.log; when it grows past sizeLimit bytes it is
  // renamed to <baseName>.<YYmmdd-HHMMSS>.<n>.log and a new one begins. maxFiles rolled
  // files are kept (0 keeps all). The file in use stays open when asked for again with the
  // same settings. Throws std::runtime_error when the file cannot be opened.
  static void useFileSink(const std::string& folder, const std::string& baseName, std::uint64_t sizeLimit,
                          std::size_t maxFiles);
  static void flush();

 private:
  std::ostringstream stream_;
  const char* file_;
  int line_;
  LogLevel level_;
};

// Client-supplied text (a path, a header value, a body member) as a log line may show it:
// control characters and backslashes escaped ("\n" becomes "\x0a"), C1 controls and the
// characters that turn text direction or break lines as well ("\u202e"), and bytes that
// are no UTF-8 character one by one ("\xff"), so a client cannot start a line of its own
// nor make one read otherwise; cut after limit bytes with the full size noted
// ("abc... (1048576 bytes)"), so it cannot fill the log either.
std::string ClientText(std::string_view text, std::size_t limit = 256);

// Collects every line written while it lives (tests); restores the previous output after.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;  // each without its final '\n'
  bool contains(std::string_view text) const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace web

#define WEB_LOG_IF_(cond) for (bool web_log_once_ = (cond); web_log_once_; web_log_once_ = false)

#define LOG_TRACE                                                 \
  WEB_LOG_IF_(::web::Logger::logLevel() <= ::web::Logger::kTrace) \
  ::web::Logger(__FILE__, __LINE__, ::web::Logger::kTrace, __func__).stream()
#define LOG_DEBUG                                                 \
  WEB_LOG_IF_(::web::Logger::logLevel() <= ::web::Logger::kDebug) \
  ::web::Logger(__FILE__, __LINE__, ::web::Logger::kDebug, __func__).stream()
#define LOG_INFO                                                 \
  WEB_LOG_IF_(::web::Logger::logLevel() <= ::web::Logger::kInfo) \
  ::web::Logger(__FILE__, __LINE__, ::web::Logger::kInfo).stream()
#define LOG_WARN ::web::Logger(__FILE__, __LINE__, ::web::Logger::kWarn).stream()
#define LOG_ERROR ::web::Logger(__FILE__, __LINE__, ::web::Logger::kError).stream()
#define LOG_FATAL ::web::Logger(__FILE__, __LINE__, ::web::Logger::kFatal).stream()
