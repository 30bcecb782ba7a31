/*
 * Each Logger object builds one line: the constructor writes the time, thread id and level, the
 * caller streams the message, and the destructor adds the source file's base name and line number.
 * The finished line then goes to a single process-wide output, chosen under its mutex in this
 * order: an installed write function, a size-rolling file, or standard output. The rolling file
 * has its own thread that flushes it once a second. LogCapture installs a write function that
 * keeps lines in memory and puts back the earlier one when it is destroyed. ClientText escapes
 * text that came from a client so that it cannot change how a log line reads.
 */
#include "web/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace web {
namespace {

namespace fs = std::filesystem;

// Threshold stored as an int; logLevel and setLogLevel use relaxed order because no other data is
// ordered through it.
std::atomic<int> g_level{Logger::kDebug};
std::atomic<bool> g_localTime{false};

// Each entry is the same width so the columns line up; indexed by LogLevel, so the order must
// match the enum and kNames in parseLevel.
constexpr const char* kLevelText[Logger::kNumberOfLogLevels] = {" TRACE ", " DEBUG ", " INFO  ",
                                                                " WARN  ", " ERROR ", " FATAL "};

// Appends to <folder>/<base>.log and rolls it by size. A helper thread flushes once a
// second so that lines reach the file soon without a flush per line.
class RollingFile {
 public:
  // open() runs before the flusher thread starts, so if it throws, no joinable thread is left
  // behind in a half-built object; folder creation errors are ignored and surface as open's
  // exception.
  RollingFile(std::string folder, std::string base, std::uint64_t limit, std::size_t maxFiles)
      : folder_(std::move(folder)), base_(std::move(base)), limit_(limit), maxFiles_(maxFiles) {
    if (folder_.empty()) folder_ = ".";
    std::error_code ec;
    fs::create_directories(folder_, ec);
    open();
    flusher_ = std::thread([this] { flushLoop(); });
  }
  // stop_ is set under stopMutex_ so flushLoop's predicate cannot miss it between its check and
  // its wait; the join comes before fclose so the thread never flushes a closed file.
  ~RollingFile() {
    {
      std::lock_guard lock(stopMutex_);
      stop_ = true;
    }
    stopCv_.notify_all();
    flusher_.join();
    std::lock_guard lock(fileMutex_);
    if (file_) std::fclose(file_);
  }

  void write(std::string_view line) {
    std::lock_guard lock(fileMutex_);
    if (!file_) return;
    // Rolls only when the file already holds data, so a line longer than the limit still goes into
    // a fresh file. With limit 100: size 90 plus a 20-byte line rolls first; size 0 plus a
    // 150-byte line is written, leaving size 150.
    if (limit_ > 0 && size_ > 0 && size_ + line.size() > limit_) roll();
    // roll() leaves file_ null when reopening fails; lines are then dropped.
    if (!file_) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    size_ += line.size();
  }
  void flush() {
    std::lock_guard lock(fileMutex_);
    if (file_) std::fflush(file_);
  }
  // The folder is compared after the same "" to "." substitution the constructor applies, so ""
  // and "." count as equal.
  bool sameAs(const std::string& folder, const std::string& base, std::uint64_t limit, std::size_t maxFiles) const {
    return (folder.empty() ? "." : folder) == folder_ && base == base_ && limit == limit_ && maxFiles == maxFiles_;
  }

 private:
  fs::path current() const { return fs::path(folder_) / (base_ + ".log"); }

  void open() {
    // "a" appends; "e" is the glibc flag that opens with close-on-exec.
    file_ = std::fopen(current().c_str(), "ae");
    if (!file_) throw std::runtime_error("cannot open log file " + current().string() + ": " + std::strerror(errno));
    std::fseek(file_, 0, SEEK_END);
    // If ftell fails it returns -1; that is clamped to a size of 0.
    size_ = static_cast<std::uint64_t>(std::max(0L, std::ftell(file_)));
  }

  // Renames the live file to <base>.<UTC yymmdd-HHMMSS>.<counter>.log and prunes old files. A
  // failure to reopen is printed to stderr rather than thrown, because write runs inside Logger's
  // destructor.
  void roll() {
    std::fclose(file_);
    file_ = nullptr;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%y%m%d-%H%M%S", &tm);
    char counter[16];
    // The counter keeps two rolls within the same second apart: the first roll gives "000001". It
    // wraps after 999999.
    std::snprintf(counter, sizeof counter, "%06u", ++rolled_ % 1000000);
    fs::path target = fs::path(folder_) / (base_ + "." + stamp + "." + counter + ".log");
    std::error_code ec;
    fs::rename(current(), target, ec);
    prune();
    try {
      open();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
  }

  // Keeps the newest maxFiles rolled files (0 keeps all).
  void prune() {
    if (maxFiles_ == 0) return;
    std::vector<fs::path> rolled;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder_, ec)) {
      std::string name = entry.path().filename().string();
      // Matches "<base>." at the start and ".log" at the end, and excludes the live "<base>.log"
      // itself.
      if (name.size() > base_.size() + 5 && name.compare(0, base_.size() + 1, base_ + ".") == 0 &&
          name.ends_with(".log") && name != base_ + ".log")
        rolled.push_back(entry.path());
    }
    if (rolled.size() <= maxFiles_) return;
    std::sort(rolled.begin(), rolled.end());  // the names sort by time
    // Removes the oldest size minus maxFiles_ entries. With 7 rolled files and maxFiles_ 5,
    // indexes 0 and 1 are removed.
    for (std::size_t i = 0; i + maxFiles_ < rolled.size(); ++i) fs::remove(rolled[i], ec);
  }

  // wait_for returns true once stop_ is set; each one-second timeout returns false instead, and
  // that triggers a flush.
  void flushLoop() {
    std::unique_lock lock(stopMutex_);
    while (!stopCv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) flush();
  }

  std::string folder_, base_;
  std::uint64_t limit_;
  std::size_t maxFiles_;
  std::mutex fileMutex_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
  unsigned rolled_ = 0;
  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread flusher_;
};

// Shared by every thread and guarded by mutex. A non-empty write takes precedence over file, and
// file takes precedence over standard output.
struct Output {
  std::mutex mutex;
  Logger::OutputFunc write;
  Logger::FlushFunc flush;
  std::unique_ptr<RollingFile> file;
};

Output& output() {
  static Output* out = new Output;  // never destroyed: static destructors may still log
  return *out;
}

void WriteStdout(std::string_view line, Logger::LogLevel) { std::fwrite(line.data(), 1, line.size(), stdout); }
void FlushStdout() { std::fflush(stdout); }

const std::string& ThreadIdText() {
  // The kernel thread id from gettid, formatted once per thread on first use.
  thread_local std::string text = std::to_string(static_cast<long>(::syscall(SYS_gettid)));
  return text;
}

// "YYYYMMDD HH:MM:SS.uuuuuu UTC " (or without "UTC " in local time).
void AppendTime(std::ostream& os) {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  bool local = g_localTime.load(std::memory_order_relaxed);

  // Per-thread cache of the formatted second; strftime runs only when the second, or the choice
  // between local time and UTC, changes.
  thread_local std::time_t cachedSecond = -1;
  thread_local bool cachedLocal = false;
  thread_local char cachedText[32];
  if (seconds != cachedSecond || local != cachedLocal) {
    std::tm tm{};
    if (local)
      localtime_r(&seconds, &tm);
    else
      gmtime_r(&seconds, &tm);
    std::strftime(cachedText, sizeof cachedText, "%Y%m%d %H:%M:%S", &tm);
    cachedSecond = seconds;
    cachedLocal = local;
  }
  char frac[16];
  // The microseconds within the second: micros 5123456 gives seconds 5 and ".123456".
  std::snprintf(frac, sizeof frac, ".%06d", static_cast<int>(micros % 1000000));
  os << cachedText << frac << (local ? " " : " UTC ");
}

// Flushes whichever output is in use; out.mutex held.
void FlushLocked(Output& out) {
  if (out.write) {
    if (out.flush) out.flush();
  } else if (out.file) {
    out.file->flush();
  } else {
    FlushStdout();
  }
}

const char* BaseName(const char* file) {
  const char* slash = std::strrchr(file, '/');
  return slash ? slash + 1 : file;
}

}  // namespace

// The function name appears only for levels at or below kDebug, which are TRACE and DEBUG given
// the order of kLevelText.
Logger::Logger(const char* file, int line, LogLevel level, const char* func) : file_(file), line_(line), level_(level) {
  AppendTime(stream_);
  stream_ << ThreadIdText() << kLevelText[level];
  if (func && level <= kDebug) stream_ << '[' << func << "] ";
}

Logger::~Logger() {
  stream_ << " - " << BaseName(file_) << ':' << line_ << '\n';
  std::string line = std::move(stream_).str();
  Output& out = output();
  // The write happens under the lock, so lines from different threads never interleave and the
  // output cannot be swapped in the middle of a line.
  std::lock_guard lock(out.mutex);
  if (out.write) {
    out.write(line, level_);
  } else if (out.file) {
    out.file->write(line);
  } else {
    WriteStdout(line, level_);
  }
  // Errors always flush; so does the console, where a service manager or a pipe reads lines
  // as they come. Files are flushed by their own thread once a second.
  if (level_ >= kError || (!out.write && !out.file)) FlushLocked(out);
}

Logger::LogLevel Logger::logLevel() { return static_cast<LogLevel>(g_level.load(std::memory_order_relaxed)); }
void Logger::setLogLevel(LogLevel level) { g_level.store(level, std::memory_order_relaxed); }
void Logger::setDisplayLocalTime(bool local) { g_localTime.store(local); }

// Only the input is upper-cased, since kNames are already upper case: "info" gives kInfo, and
// "inform" fails the size check. On failure, level is left untouched.
bool Logger::parseLevel(std::string_view text, LogLevel& level) {
  static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
  for (int i = 0; i < kNumberOfLogLevels; ++i) {
    if (text.size() == kNames[i].size() && std::equal(text.begin(), text.end(), kNames[i].begin(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) == b;
        })) {
      level = static_cast<LogLevel>(i);
      return true;
    }
  }
  return false;
}

// An empty write hands output back to the rolling file if one is set, otherwise to standard
// output; a non-empty one overrides the file without closing it.
void Logger::setOutput(OutputFunc write, FlushFunc flush) {
  Output& out = output();
  std::lock_guard lock(out.mutex);
  out.write = std::move(write);
  out.flush = std::move(flush);
}

namespace {

// Makes file the output (none: standard output) and answers the file it replaces, to be
// closed outside the lock.
std::unique_ptr<RollingFile> ReplaceFile(std::unique_ptr<RollingFile> file) {
  Output& out = output();
  std::lock_guard lock(out.mutex);
  out.write = nullptr;
  out.flush = nullptr;
  // The old file is returned so it is destroyed after the lock is released, because its destructor
  // joins the flusher thread and closes the file.
  return std::exchange(out.file, std::move(file));
}

}  // namespace

void Logger::useStdout() { ReplaceFile(nullptr); }

void Logger::useFileSink(const std::string& folder, const std::string& baseName, std::uint64_t sizeLimit,
                         std::size_t maxFiles) {
  {
    Output& out = output();
    std::lock_guard lock(out.mutex);
    // With the same settings already in use, the open file and its thread are kept instead of
    // being reopened. A new RollingFile is built outside the lock; if its constructor throws, the
    // current output stays in place.
    if (!out.write && out.file && out.file->sameAs(folder, baseName, sizeLimit, maxFiles)) return;
  }
  ReplaceFile(std::make_unique<RollingFile>(folder, baseName, sizeLimit, maxFiles));
}

void Logger::flush() {
  Output& out = output();
  std::lock_guard lock(out.mutex);
  FlushLocked(out);
}

// --- LogCapture ---

struct LogCapture::State {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  Logger::OutputFunc previousWrite;
  Logger::FlushFunc previousFlush;
};

// The installed lambda holds only a weak_ptr. With nested captures destroyed out of order, a
// restored lambda whose state is gone then drops lines instead of touching freed memory.
LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  Output& out = output();
  std::lock_guard lock(out.mutex);
  state_->previousWrite = std::move(out.write);
  state_->previousFlush = std::move(out.flush);
  std::weak_ptr<State> weak = state_;
  out.write = [weak](std::string_view line, Logger::LogLevel) {
    if (auto state = weak.lock()) {
      std::lock_guard guard(state->mutex);
      // The trailing newline is stripped, so lines() holds only the text.
      line.remove_suffix(line.ends_with('\n') ? 1 : 0);
      state->lines.emplace_back(line);
    }
  };
  // Captured lines need no flushing; the saved flush function comes back in the destructor.
  out.flush = nullptr;
}

LogCapture::~LogCapture() {
  Output& out = output();
  std::lock_guard lock(out.mutex);
  out.write = std::move(state_->previousWrite);
  out.flush = std::move(state_->previousFlush);
}

namespace {

// The length of the well-formed UTF-8 character at the start of text and its code point,
// or 0 when the bytes there are no such character (overlong, a surrogate, beyond U+10FFFF,
// cut short).
std::size_t Utf8Character(std::string_view text, char32_t& cp) {
  // Precondition: text is non-empty, since byte(0) is read unchecked.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  char32_t min;
  // The lead-byte ranges leave out C0 and C1 (always overlong) and F5 and above (beyond U+10FFFF).
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  // Example: E2 80 AE gives 0x2, then 0x80, then 0x202E, with length 3.
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // min rejects overlong 3- and 4-byte forms, for example E0 80 80 decoding to 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

// C1 controls, and the characters that turn the direction of text or break a line where a
// log viewer shows them: a line could be made to read other than what it holds.
bool IsHiddenControl(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

// Cuts to limit bytes, escapes control bytes, backslashes, malformed UTF-8 and hidden controls,
// and then notes the full size. Example: "abcé" (61 62 63 C3 A9) with limit 4 backs off to 3 and
// gives "abc... (5 bytes)".
std::string ClientText(std::string_view text, std::size_t limit) {
  std::size_t end = std::min(text.size(), limit);
  // Cut before a character, not inside one.
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(end + 16);
  for (std::size_t i = 0; i < end;) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      char32_t cp = 0;
      // Decodes only within the cut, so a character is never read past end.
      const std::size_t length = Utf8Character(text.substr(i, end - i), cp);
      if (length > 0 && !IsHiddenControl(cp)) {
        out.append(text.substr(i, length));
        i += length;
      } else if (length > 0) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
        i += length;
      } else {  // a byte that is not part of a well-formed character
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
        ++i;
      }
      continue;
    }
    // The backslash is escaped too, so text such as "\x41" from a client cannot pass for one of
    // these escapes.
    if (byte < 0x20 || byte == 0x7F || byte == '\\') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += static_cast<char>(byte);
    }
    ++i;
  }
  if (end < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

// Returns a copy taken under the lock, so it stays stable while logging continues.
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& line : state_->lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->lines.clear();
}

}  // namespace web
