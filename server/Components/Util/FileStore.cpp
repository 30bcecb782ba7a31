/*
 * Keeps a folder of JSON records, one file per UUID name. An index in memory holds each file's
 * identity (modification time, size, inode), date, owner and byte count, plus per-owner totals and
 * a date order used for expiry. Writers call Prepare, which writes a hidden temporary file outside
 * the lock, then Commit, which renames it into place and updates the index under mutex_. Reading
 * calls first load the index by walking the folder and expire records past the lifetime. They then
 * re-scan a named file only when its identity changed. Methods ending in Locked expect mutex_
 * held, and clearLocked makes the next call walk the folder again.
 */
#include "Components/Util/FileStore.h"

#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>
#include <web/log.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "Components/Util/JsonText.h"
#include "Components/Util/Util.h"

namespace Util {

namespace fs = std::filesystem;

namespace {

// What the versions before the index in memory kept beside the records: a copy of them all.
constexpr char kOldIndexName[] = "index.json";
// The last bytes of a record read to find its owner and date: what follows its data.
constexpr size_t kTailBytes = 8 * 1024;

// Seconds since the epoch: the default clock, also restored when SetClock gets an empty function.
int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One line without indentation: an indented record grows with the square of its depth.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // Non-ASCII characters are written as they are, not as escapes, so RecordBytes measures exactly
  // what Prepare writes.
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

std::string SystemText(int error) { return std::generic_category().message(error); }

// Writes all of text; false (errno set) when a write fails.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A write interrupted by a signal is retried; any other failure, or a write of nothing, gives
    // false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads size bytes at offset; false (errno set) when the file ends first or a read fails.
bool ReadAt(int fd, std::string& out, size_t size, off_t offset) {
  out.resize(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // shorter than stat said: changed while read
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The whole file, or none (errno set) when it cannot be read.
std::optional<std::string> ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && ReadAt(fd, text, static_cast<size_t>(st.st_size), 0);
  // close may change errno, so the error from fstat or the read is kept and restored for callers
  // that test it, as ReadText does with ENOENT.
  const int error = errno;
  ::close(fd);
  errno = error;
  if (!ok) return std::nullopt;
  return text;
}

std::optional<Json::Value> ParseObject(std::string_view text) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  try {
    // Text that parses but is an array or a scalar counts as no record.
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors) || !value.isObject())
      return std::nullopt;
  } catch (const std::exception&) {  // nested past the reader's depth limit
    return std::nullopt;
  }
  return value;
}

// The members with short plain values, parsed: all a store reads of a record besides its
// file (its owner, date and what its companions hold).
Json::Value PlainMembers(const std::vector<JsonText::Member>& members) {
  constexpr size_t kLongest = 4096;
  Json::Value plain(Json::objectValue);
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (const JsonText::Member& m : members) {
    // Skipped: empty values, values longer than kLongest bytes, objects and arrays, so a large
    // nested member costs no parse.
    if (m.value.empty() || m.value.size() > kLongest || m.value.front() == '{' || m.value.front() == '[') continue;
    // The key's escapes decoded as a parser reads them.
    const std::string keyText = "\"" + std::string(m.key) + "\"";
    Json::Value key, value;
    if (reader->parse(keyText.data(), keyText.data() + keyText.size(), &key, nullptr) &&
        reader->parse(m.value.data(), m.value.data() + m.value.size(), &value, nullptr))
      plain[key.asString()] = std::move(value);
  }
  return plain;
}

bool HasTime(const Json::Value& record) {
  const Json::Value& time = record["time"];
  // Only integer types count, so 5.0 is refused; isUInt64 then refuses negatives, so -1 fails
  // while 0 passes.
  return (time.type() == Json::intValue || time.type() == Json::uintValue) && time.isUInt64();
}

int64_t Seconds(int64_t nanoseconds) {
  // Rounds toward negative infinity so a time before the epoch stays before it: 1'500'000'000
  // gives 1, -1 gives -1 (not 0), and -1'000'000'000 gives -1.
  return nanoseconds >= 0 ? nanoseconds / 1'000'000'000 : -((-nanoseconds + 999'999'999) / 1'000'000'000);
}

}  // namespace

FileStore::FileStore(std::string folder, std::string kind)
    : folder_(std::move(folder)), kind_(std::move(kind)), clock_(SystemNow) {}

void FileStore::SetFolder(const std::string& text) {
  if (text.empty()) return;
  std::lock_guard lock(mutex_);
  // Paths are built as folder_ + fileName, hence the trailing "/". The index belongs to the old
  // folder, so it is cleared and the next call walks the new one.
  folder_ = text.back() == '/' ? text : text + "/";
  clearLocked();
}

std::string FileStore::Folder() const {
  std::lock_guard lock(mutex_);
  return folder_;
}

void FileStore::SetLifetime(int64_t seconds) {
  std::lock_guard lock(mutex_);
  // A negative lifetime becomes 0, and then any record dated at or before now expires.
  lifetime_ = std::max<int64_t>(seconds, 0);
}

int64_t FileStore::Lifetime() const {
  std::lock_guard lock(mutex_);
  return lifetime_;
}

void FileStore::SetDatedByFileTime() {
  std::lock_guard lock(mutex_);
  fileTime_ = true;
  // Dates now come from file times, so every entry is dated anew by the next walk.
  clearLocked();
}

void FileStore::SetMaxRecordBytes(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  maxRecordBytes_ = bytes;
}

uint64_t FileStore::MaxRecordBytes() const {
  std::lock_guard lock(mutex_);
  return maxRecordBytes_;
}

void FileStore::SetCompanionRule(std::function<void(const std::string&, const std::string&)> rule) {
  std::lock_guard lock(mutex_);
  companions_ = std::move(rule);
}

void FileStore::SetCompanionBytes(std::function<uint64_t(const Json::Value&)> bytes) {
  std::lock_guard lock(mutex_);
  companionBytes_ = std::move(bytes);
  // Byte counts include companions, so the totals are rebuilt by a fresh walk.
  clearLocked();
}

void FileStore::SetClock(std::function<int64_t()> clock) {
  std::lock_guard lock(mutex_);
  // An empty function restores the system clock, so clock_ is never empty.
  clock_ = clock ? std::move(clock) : SystemNow;
}

int64_t FileStore::Now() const {
  std::lock_guard lock(mutex_);
  return clock_();
}

bool FileStore::IsRecordName(const std::string& fileName) {
  constexpr std::string_view kSuffix = ".json";
  // 36 characters of UUID text plus ".json", 41 in all; temporary dot names fail the length.
  if (fileName.size() != 36 + kSuffix.size() || !fileName.ends_with(kSuffix)) return false;
  return IsUUID(fileName.substr(0, 36));
}

bool FileStore::IsFresh(const Json::Value& record, int64_t lifetime, int64_t now) {
  if (!record.isObject() || !HasTime(record)) return false;
  const uint64_t time = record["time"].asUInt64();
  // A negative clock or a time after now counts as fresh. With lifetime 10 and now 100, time 91 is
  // fresh and time 90 is not, matching expireLocked, which removes dates up to now - lifetime.
  if (now < 0 || time > static_cast<uint64_t>(now)) return true;
  return static_cast<uint64_t>(now) - time < static_cast<uint64_t>(std::max<int64_t>(lifetime, 0));
}

int64_t FileStore::DaysToSeconds(int64_t days) {
  constexpr int64_t kDay = 86400;
  // Fewer than one day (0 or negative) gives the default of ten days, 864000 seconds; a count
  // whose product would overflow gives the largest int64.
  if (days < 1) return 10 * kDay;
  if (days > std::numeric_limits<int64_t>::max() / kDay) return std::numeric_limits<int64_t>::max();
  return days * kDay;
}

std::string FileStore::RecordName(const std::string& segment) {
  const std::optional<GUID> guid = ParseGUID(segment);
  // A segment that parses as a GUID is rewritten as GUIDToString gives it; anything else is used
  // as it stands.
  return guid ? GUIDToString(*guid) : segment;
}

std::optional<Json::Value> FileStore::ReadRecordFile(const std::string& path) {
  const std::optional<std::string> text = ReadWhole(path);
  if (!text) return std::nullopt;
  return ParseObject(*text);
}

// Compact is the form Prepare(name, record) writes, so this is the size the file would get,
// comparable with MaxRecordBytes before writing.
uint64_t FileStore::RecordBytes(const Json::Value& record) { return Compact(record).size(); }

DiskQuota::Usage FileStore::UsageOf(const std::string& user) {
  std::lock_guard lock(mutex_);
  // Loading and expiring first keeps records already past their lifetime out of the totals.
  loadLocked();
  expireLocked();
  DiskQuota::Usage usage;
  usage.total = totalBytes_;
  if (auto it = ownerBytes_.find(user); it != ownerBytes_.end()) usage.user = it->second;
  return usage;
}

std::optional<DiskQuota::Usage> FileStore::TryUsageOf(const std::string& user) {
  // A count of another caller holds the lock for moments: a few turns let it end; a walk
  // of the folder or a deletion does not.
  std::unique_lock lock(mutex_, std::defer_lock);
  for (int turn = 0; turn < 64 && !lock.try_lock(); ++turn) std::this_thread::yield();
  // Not yet loaded means a folder walk would be needed, which this call does not wait for.
  if (!lock.owns_lock() || !loaded_) return std::nullopt;
  // Expiry removes files: left to a call that may wait.
  if (lifetime_ != kForever && !byDate_.empty()) {
    const int64_t now = clock_();
    // The oldest entry is due; counting now would include it, and expiring it would delete files
    // in a call that must not wait.
    if (now >= 0 && byDate_.begin()->first <= now - lifetime_) return std::nullopt;
  }
  DiskQuota::Usage usage;
  usage.total = totalBytes_;
  if (auto it = ownerBytes_.find(user); it != ownerBytes_.end()) usage.user = it->second;
  return usage;
}

void FileStore::CountIn(DiskQuota& quota, const std::string& store) {
  // The lambdas capture this, so the store must outlive the quota's use of them.
  quota.AddStore(
      store, [this](const std::string& user) { return UsageOf(user); },
      [this](const std::string& user) { return TryUsageOf(user); });
}

void FileStore::CreateFolder() {
  const std::string folder = Folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw StorageError("create_directories " + folder + ": " + ec.message());
}

FileStore::Pending::Pending(Pending&& other) noexcept
    : fileName_(std::move(other.fileName_)),
      temporary_(std::exchange(other.temporary_, std::string())),
      entry_(std::move(other.entry_)) {}

FileStore::Pending::~Pending() {
  // A Pending that was never committed (Commit not called, returned false, or threw) removes its
  // temporary file.
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

FileStore::Pending FileStore::Prepare(const std::string& name, const Json::Value& record) {
  return Prepare(name, Compact(record), record);
}

FileStore::Pending FileStore::Prepare(const std::string& name, std::string_view text, const Json::Value& members) {
  // The bound is checked before any disk work, on the text exactly as it will be written.
  if (const uint64_t bound = MaxRecordBytes(); text.size() > bound)
    throw RecordTooLarge(kind_ + " of " + std::to_string(text.size()) + " bytes is larger than the bound of " +
                         std::to_string(bound) + " bytes");
  CreateFolder();
  Pending pending;
  pending.fileName_ = name + ".json";
  const std::string target = Folder() + pending.fileName_;
  // A dot name is no record, so no listing ever reads a temporary file.
  std::string temporary = Folder() + "." + pending.fileName_ + ".XXXXXX";
  // mkstemp fills in XXXXXX in place and creates a new file that no other writer shares.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw StorageError("Cannot write " + target + ": " + SystemText(errno));
  pending.temporary_ = temporary;  // removed from here on unless committed
  struct stat st {};
  // fstat after writing gives size, inode and modification time. rename keeps the inode and times,
  // so the next stat of the committed file matches this entry and the file is not scanned again.
  int error = WriteAll(fd, text) && ::fstat(fd, &st) == 0 ? 0 : errno;
  // close can report a delayed write error; it is kept only when nothing failed before.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) throw StorageError("Cannot write " + target + ": " + SystemText(error));
  const FileId file{static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                    static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino)};
  std::string why;
  std::lock_guard lock(mutex_);
  // The entry is built from members, not from the written text, so its date and owner are those
  // members give.
  if (std::optional<Entry> entry = entryOf(members, file, why)) {
    pending.entry_ = std::move(*entry);
  } else {
    LOG_ERROR << "IndexFile: skipped " << target << ": " << why;
    // An unreadable entry still adds its bytes to the total, but to no owner, and stays out of the
    // date order.
    pending.entry_ = Entry{file, 0, file.size, {}, false};
  }
  return pending;
}

bool FileStore::Commit(Pending& pending, Put put) {
  std::lock_guard lock(mutex_);
  loadLocked();
  expireLocked();
  // Load, expire and refresh the target first, so kReplace sees whether a fresh record of that
  // name stands right now.
  refreshLocked(pending.fileName_);
  // Nothing is committed here, and the Pending's destructor later removes its file.
  if (put == Put::kReplace && !entries_.count(pending.fileName_)) return false;
  const std::string target = folder_ + pending.fileName_;
  // rename replaces an existing file atomically, so a reader opens either the old record or the
  // new one, never a part.
  if (std::rename(pending.temporary_.c_str(), target.c_str()) != 0)
    throw StorageError("Cannot write " + target + ": " + SystemText(errno));
  pending.temporary_.clear();
  // The old entry's bytes leave the totals before the new one's enter.
  eraseLocked(pending.fileName_);
  insertLocked(pending.fileName_, pending.entry_);
  return true;
}

void FileStore::Save(const std::string& name, const Json::Value& record) {
  Pending pending = Prepare(name, record);
  Commit(pending);
}

bool FileStore::Contains(const std::string& name) {
  std::lock_guard lock(mutex_);
  loadLocked();
  expireLocked();
  const std::string fileName = name + ".json";
  // Only this one file is stat'ed, so a record written or removed by another process is seen
  // without a walk.
  refreshLocked(fileName);
  return entries_.count(fileName) > 0;
}

FileStore::Text FileStore::ReadText(const std::string& name) {
  const std::string fileName = name + ".json";
  std::string path;
  {
    std::lock_guard lock(mutex_);
    loadLocked();
    expireLocked();
    refreshLocked(fileName);
    const auto it = entries_.find(fileName);
    if (it == entries_.end()) return {};
    if (!it->second.readable) return {Found::kUnreadable, {}};
    path = folder_ + fileName;
  }
  std::optional<std::string> text = ReadWhole(path);
  if (!text) return {errno == ENOENT ? Found::kAbsent : Found::kUnreadable, {}};  // deleted meanwhile, or broken
  return {Found::kFresh, std::move(*text)};
}

std::optional<Json::Value> FileStore::Load(const std::string& name) {
  const Text record = ReadText(name);
  if (record.found != Found::kFresh) return std::nullopt;
  // A file that changed since it was indexed and no longer holds an object gives none.
  return ParseObject(record.text);
}

std::vector<std::string> FileStore::Names() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  // Each call walks the folder. Names that expired during the walk are no longer in entries_ and
  // are left out, as are unreadable files.
  for (const std::string& fileName : reconcileLocked()) {
    const auto it = entries_.find(fileName);
    if (it != entries_.end() && it->second.readable) names.push_back(fileName.substr(0, 36));
  }
  return names;
}

std::vector<Json::Value> FileStore::IndexFile() {
  std::vector<Json::Value> records;
  for (const std::string& name : Names())
    if (std::optional<Json::Value> record = Load(name)) records.push_back(std::move(*record));
  return records;
}

bool FileStore::Delete(const std::string& name) {
  std::lock_guard lock(mutex_);
  loadLocked();
  expireLocked();
  const std::string fileName = name + ".json";
  refreshLocked(fileName);
  const bool stood = entries_.count(fileName) > 0;
  std::error_code ec;
  // remove reports false when the file was absent, so either the entry or the file counts as
  // having stood.
  const bool removed = fs::remove(folder_ + fileName, ec);
  // Companions are removed even when no record was found.
  if (companions_) companions_(folder_, name);
  eraseLocked(fileName);
  return stood || removed;
}

void FileStore::DeleteAll() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (ec == std::errc::no_such_file_or_directory) return;
  if (ec) throw StorageError("Cannot list " + folder_ + ": " + ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string fileName = it->path().filename().string();
    std::error_code typeError;
    // An is_directory error is ignored, and such a file is treated as not a directory.
    if (IsRecordName(fileName) && !it->is_directory(typeError)) names.push_back(fileName);
  }
  if (ec) throw StorageError("Cannot list " + folder_ + ": " + ec.message());
  for (const std::string& fileName : names) {
    std::error_code removed;
    // A file that cannot be removed is skipped without an error.
    fs::remove(folder_ + fileName, removed);
    if (companions_) companions_(folder_, fileName.substr(0, 36));
  }
  reconcileLocked();  // what could not be removed stays listed
}

std::optional<FileStore::Entry> FileStore::entryOf(const Json::Value& members, const FileId& file,
                                                   std::string& why) const {
  Entry entry;
  entry.file = file;
  if (fileTime_) {
    // Dated by modification time, rounded down to whole seconds.
    entry.date = Seconds(file.modified);
  } else if (HasTime(members)) {
    const uint64_t time = members["time"].asUInt64();
    // A time above the int64 maximum is clamped so it sorts as the latest date instead of wrapping
    // negative.
    entry.date = time > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                   : static_cast<int64_t>(time);
  } else {
    why = "\"time\" is not a non-negative integer";
    return std::nullopt;
  }
  const Json::Value& owner = members["user"];
  // A missing or non-string user leaves owner empty, so the bytes count only in the total.
  if (owner.isString()) entry.owner = owner.asString();
  entry.bytes = file.size + (companionBytes_ ? companionBytes_(members) : 0);
  return entry;
}

FileStore::Entry FileStore::scan(const std::string& path, const FileId& file) const {
  std::string why;
  auto unreadable = [&] {
    LOG_ERROR << "IndexFile: skipped " << path << ": " << why;
    // A failed scan still gives an entry, so the file's bytes are counted and it stays listed. It
    // is unreadable, though: out of the date order and never returned by Names or ReadText.
    return Entry{file, 0, file.size, {}, false};
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = "cannot be read: " + SystemText(errno);
    return unreadable();
  }
  // A record ends with its owner and date after its data, as its members are written in the
  // order of their names: its last bytes are enough, unless it was written otherwise.
  const bool whole = file.size <= kTailBytes;
  std::string text;
  // A 20000-byte file reads bytes 11808 to 19999; a file of 8192 bytes or less is read whole.
  bool read = ReadAt(fd, text, whole ? file.size : kTailBytes, whole ? 0 : static_cast<off_t>(file.size - kTailBytes));
  std::optional<Json::Value> members;
  if (read && !whole) {
    const std::optional<JsonText::Tail> tail = JsonText::TrailingScalars(text, false);
    if (!tail) {
      why = "not a JSON object";
      ::close(fd);
      return unreadable();
    }
    Json::Value plain = PlainMembers(tail->members);
    // The tail is used when it covers the whole object, or already holds user and a source for the
    // date; otherwise members come from the whole file below.
    if (tail->whole || (plain.isMember("user") && (fileTime_ || plain.isMember("time")))) members = std::move(plain);
  }
  if (read && !members) {
    if (!whole) read = ReadAt(fd, text, file.size, 0);
    if (read) {
      const std::optional<std::vector<JsonText::Member>> all = JsonText::ObjectMembers(text, &why);
      if (!all) {
        ::close(fd);
        return unreadable();
      }
      members = PlainMembers(*all);
    }
  }
  if (!read) why = "cannot be read: " + SystemText(errno);
  ::close(fd);
  if (!members) return unreadable();
  std::optional<Entry> entry = entryOf(*members, file, why);
  return entry ? std::move(*entry) : unreadable();
}

void FileStore::loadLocked() {
  // The folder is walked only while not loaded; later calls keep the index current through
  // refreshLocked and Names.
  if (!loaded_) reconcileLocked();
}

std::vector<std::string> FileStore::reconcileLocked() {
  std::vector<std::string> listed;
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (ec == std::errc::no_such_file_or_directory) {  // nothing saved yet
    clearLocked();
    loaded_ = true;
    return listed;
  }
  if (ec) throw StorageError("Cannot list " + folder_ + ": " + ec.message());
  std::set<std::string> seen;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string fileName = it->path().filename().string();
    // kOldIndexName is deleted wherever found and never indexed.
    if (fileName == kOldIndexName) {
      std::error_code removeError;
      if (fs::remove(it->path(), removeError))
        LOG_INFO << "Removed the old copy of every record " << it->path().string();
      continue;
    }
    if (!IsRecordName(fileName)) continue;
    const std::string path = folder_ + fileName;
    struct stat st {};
    // A file that vanished after listing, or is not a regular file, is left out and dropped below
    // as gone.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const FileId file{static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                      static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino)};
    seen.insert(fileName);
    listed.push_back(fileName);
    // With the same modification time, size and inode, the entry stands and the file is not read
    // again.
    if (const auto known = entries_.find(fileName); known != entries_.end() && known->second.file == file) continue;
    eraseLocked(fileName);
    insertLocked(fileName, scan(path, file));
  }
  if (ec) throw StorageError("Cannot list " + folder_ + ": " + ec.message());
  std::vector<std::string> gone;
  for (const auto& [fileName, entry] : entries_)
    if (!seen.count(fileName)) gone.push_back(fileName);
  // Names are collected first because eraseLocked changes entries_ while it would be iterated.
  for (const std::string& fileName : gone) eraseLocked(fileName);
  loaded_ = true;
  expireLocked();
  return listed;
}

void FileStore::refreshLocked(const std::string& fileName) {
  const std::string path = folder_ + fileName;
  struct stat st {};
  // A name that is not a record name, is gone, or is not a regular file is dropped from the index.
  if (!IsRecordName(fileName) || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    eraseLocked(fileName);
    return;
  }
  const FileId file{static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                    static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino)};
  if (const auto known = entries_.find(fileName); known != entries_.end() && known->second.file == file) return;
  eraseLocked(fileName);
  insertLocked(fileName, scan(path, file));
  // Only a rescan can change a date, so expiry runs only after one.
  expireLocked();
}

void FileStore::expireLocked() {
  const int64_t now = clock_();
  if (lifetime_ == kForever || now < 0) return;
  // A record dated after now is fresh: a clock set back expires nothing.
  const int64_t oldest = now - lifetime_;
  // byDate_ is ordered by date, so the loop stops at the first fresh record: lifetime 10 and now
  // 100 remove dates up to 90.
  while (!byDate_.empty() && byDate_.begin()->first <= oldest) {
    const std::string fileName = byDate_.begin()->second;
    const std::string path = folder_ + fileName;
    std::error_code removed;
    // A failed removal is ignored and the entry goes anyway; a later walk that still finds the
    // file indexes it again.
    fs::remove(path, removed);
    LOG_DEBUG << "Remove file " << path << ". " << kind_ << " too old.";
    if (companions_) companions_(folder_, fileName.substr(0, 36));
    eraseLocked(fileName);
  }
}

void FileStore::insertLocked(const std::string& fileName, Entry entry) {
  totalBytes_ += entry.bytes;
  if (!entry.owner.empty()) ownerBytes_[entry.owner] += entry.bytes;
  if (entry.readable) byDate_.emplace(entry.date, fileName);
  entries_[fileName] = std::move(entry);
}

void FileStore::eraseLocked(const std::string& fileName) {
  const auto it = entries_.find(fileName);
  if (it == entries_.end()) return;
  const Entry& entry = it->second;
  totalBytes_ -= entry.bytes;
  if (!entry.owner.empty()) {
    const auto owner = ownerBytes_.find(entry.owner);
    // An owner whose count falls to zero is dropped, so the map holds only owners with bytes.
    if ((owner->second -= entry.bytes) == 0) ownerBytes_.erase(owner);
  }
  if (entry.readable) byDate_.erase({entry.date, fileName});
  entries_.erase(it);
}

void FileStore::clearLocked() {
  entries_.clear();
  byDate_.clear();
  ownerBytes_.clear();
  totalBytes_ = 0;
  // loaded_ false makes the next loadLocked walk the folder again.
  loaded_ = false;
}

}  // namespace Util
