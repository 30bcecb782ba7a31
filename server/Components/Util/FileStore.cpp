#include "Components/Util/FileStore.h"

#include <json/json.h>
#include <unistd.h>
#include <web/log.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

#include "Components/Util/Util.h"

namespace Util {

namespace fs = std::filesystem;

namespace {

constexpr char kIndexName[] = "index.json";

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One line without indentation: an indented record grows with the square of its depth.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// Seconds since 1970 of a file time.
int64_t FileSeconds(fs::file_time_type time) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(time).time_since_epoch())
      .count();
}

// Writes all of text at offset; false (errno set) when a write fails.
bool WriteAt(int fd, std::string_view text, off_t offset) {
  while (!text.empty()) {
    const ssize_t n = pwrite(fd, text.data(), text.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

std::string SystemText(int error) { return std::generic_category().message(error); }

// The whole file, or none when it cannot be read.
std::optional<std::string> ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::optional<Json::Value> ParseObject(const std::string& text, std::string& errors) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return std::nullopt;
  if (!value.isObject()) {
    errors = "not a JSON object";
    return std::nullopt;
  }
  return value;
}

bool HasTime(const Json::Value& record) {
  const Json::Value& time = record["time"];
  return (time.type() == Json::intValue || time.type() == Json::uintValue) && time.isUInt64();
}

}  // namespace

FileStore::FileStore(std::string folder, std::string indexMember, std::string kind)
    : folder_(std::move(folder)), indexMember_(std::move(indexMember)), kind_(std::move(kind)), clock_(SystemNow) {}

void FileStore::SetFolder(const std::string& text) {
  if (text.empty()) return;
  std::lock_guard lock(mutex_);
  folder_ = text.back() == '/' ? text : text + "/";
  cache_.clear();
  indexed_.clear();
}

std::string FileStore::Folder() const {
  std::lock_guard lock(mutex_);
  return folder_;
}

void FileStore::SetLifetime(int64_t seconds) {
  std::lock_guard lock(mutex_);
  lifetime_ = seconds;
}

void FileStore::SetDatedByFileTime() {
  std::lock_guard lock(mutex_);
  fileTime_ = true;
}

void FileStore::SetMaxRecordBytes(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  maxRecordBytes_ = bytes;
}

uint64_t FileStore::MaxRecordBytes() const {
  std::lock_guard lock(mutex_);
  return maxRecordBytes_;
}

int64_t FileStore::Lifetime() const {
  std::lock_guard lock(mutex_);
  return lifetime_;
}

void FileStore::SetCompanionRule(std::function<void(const std::string&, const std::string&)> rule) {
  std::lock_guard lock(mutex_);
  companions_ = std::move(rule);
}

void FileStore::SetCompanionBytes(std::function<uint64_t(const Json::Value&)> bytes) {
  std::lock_guard lock(mutex_);
  companionBytes_ = std::move(bytes);
}

uint64_t FileStore::RecordBytes(const Json::Value& record) { return Compact(record).size(); }

DiskQuota::Usage FileStore::UsageOf(const std::string& user) {
  std::lock_guard lock(mutex_);
  passLocked();
  DiskQuota::Usage usage;
  for (const auto& [fileName, cached] : cache_) {
    const uint64_t bytes = cached.size + (companionBytes_ ? companionBytes_(*cached.record) : 0);
    usage.total += bytes;
    const Json::Value& owner = (*cached.record)["user"];
    if (owner.isString() && owner.asString() == user) usage.user += bytes;
  }
  return usage;
}

void FileStore::SetClock(std::function<int64_t()> clock) {
  std::lock_guard lock(mutex_);
  clock_ = clock ? std::move(clock) : SystemNow;
}

int64_t FileStore::Now() const {
  std::lock_guard lock(mutex_);
  return clock_();
}

bool FileStore::IsRecordName(const std::string& fileName) {
  constexpr std::string_view kSuffix = ".json";
  if (fileName.size() != 36 + kSuffix.size() || !fileName.ends_with(kSuffix)) return false;
  return IsUUID(fileName.substr(0, 36));
}

bool FileStore::IsFresh(const Json::Value& record, int64_t lifetime, int64_t now) {
  if (!record.isObject() || !HasTime(record)) return false;
  const uint64_t time = record["time"].asUInt64();
  if (now < 0 || time > static_cast<uint64_t>(now)) return true;
  return static_cast<uint64_t>(now) - time < static_cast<uint64_t>(std::max<int64_t>(lifetime, 0));
}

int64_t FileStore::DaysToSeconds(int64_t days) {
  constexpr int64_t kDay = 86400;
  if (days < 1) return 10 * kDay;
  if (days > std::numeric_limits<int64_t>::max() / kDay) return std::numeric_limits<int64_t>::max();
  return days * kDay;
}

std::string FileStore::RecordName(const std::string& segment) {
  const std::optional<GUID> guid = ParseGUID(segment);
  return guid ? GUIDToString(*guid) : segment;
}

std::optional<Json::Value> FileStore::ReadRecordFile(const std::string& path) {
  const std::optional<std::string> text = ReadWhole(path);
  if (!text) return std::nullopt;
  std::string errors;
  return ParseObject(*text, errors);
}

void FileStore::CreateFolder() {
  const std::string folder = Folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw StorageError("create_directories " + folder + ": " + ec.message());
}

void FileStore::Save(const std::string& name, const Json::Value& record) {
  const std::string text = Compact(record);
  if (const uint64_t bound = MaxRecordBytes(); text.size() > bound)
    throw RecordTooLarge(kind_ + " of " + std::to_string(text.size()) + " bytes is larger than the bound of " +
                         std::to_string(bound) + " bytes");
  CreateFolder();
  std::lock_guard lock(mutex_);
  writeLocked(name + ".json", text);
  passLocked();
}

std::optional<Json::Value> FileStore::Load(const std::string& name) {
  std::lock_guard lock(mutex_);
  const std::string fileName = name + ".json";
  for (const Fresh& fresh : passLocked())
    if (fresh.fileName == fileName) return *fresh.record;
  return std::nullopt;
}

std::vector<Json::Value> FileStore::IndexFile() {
  std::lock_guard lock(mutex_);
  std::vector<Json::Value> records;
  for (const Fresh& fresh : passLocked()) records.push_back(*fresh.record);
  return records;
}

std::optional<Json::Value> FileStore::ReadIndex() const {
  std::optional<std::string> text;
  {
    std::lock_guard lock(mutex_);
    text = ReadWhole(fs::path(folder_ + kIndexName));
  }
  if (!text) return std::nullopt;
  std::string errors;
  return ParseObject(*text, errors);
}

void FileStore::Delete(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  fs::remove(folder_ + name + ".json", ec);
  if (companions_) companions_(folder_, name);
  passLocked();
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
    if (IsRecordName(fileName) && !it->is_directory(typeError)) names.push_back(fileName);
  }
  if (ec) throw StorageError("Cannot list " + folder_ + ": " + ec.message());
  for (const std::string& fileName : names) {
    std::error_code removed;
    fs::remove(folder_ + fileName, removed);
    if (companions_) companions_(folder_, fileName.substr(0, 36));
  }
  passLocked();  // no record is left, so this removes the index
}

void FileStore::writeLocked(const std::string& fileName, const std::string& text) {
  const std::string target = folder_ + fileName;
  // A dot name is no record, so a pass never reads a temporary file.
  std::string temporary = folder_ + "." + fileName + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) throw StorageError("Cannot write " + target + ": " + SystemText(errno));
  int error = WriteAt(fd, text, 0) ? 0 : errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    throw StorageError("Cannot write " + target + ": " + SystemText(error));
  }
}

std::vector<FileStore::Fresh> FileStore::passLocked() {
  const int64_t now = clock_();
  std::vector<Fresh> fresh;
  std::map<std::string, Cached> seen;
  bool changed = false;  // a record of the index read anew, gone or unreadable
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (ec == std::errc::no_such_file_or_directory) {  // nothing saved yet
    cache_.clear();
    return fresh;
  }
  if (ec) throw StorageError("Cannot list " + folder_ + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string fileName = entry.path().filename().string();
    std::error_code typeError;
    if (!IsRecordName(fileName) || !entry.is_regular_file(typeError)) continue;
    const std::string path = folder_ + fileName;
    std::error_code statError;
    const fs::file_time_type modified = entry.last_write_time(statError);
    const uintmax_t size = statError ? 0 : entry.file_size(statError);
    RecordPtr record;
    if (auto cached = cache_.find(fileName);
        !statError && cached != cache_.end() && cached->second.modified == modified && cached->second.size == size) {
      record = cached->second.record;
      seen[fileName] = std::move(cached->second);
    } else {
      if (cached != cache_.end()) changed = true;  // a new record alone changes no listed one
      const std::optional<std::string> text = ReadWhole(entry.path());
      std::string errors;
      std::optional<Json::Value> parsed = text ? ParseObject(*text, errors) : std::nullopt;
      if (!text) errors = "cannot be read";
      if (parsed && !fileTime_ && !HasTime(*parsed)) {
        errors = "\"time\" is not a non-negative integer";
        parsed.reset();
      }
      if (!parsed) {
        LOG_ERROR << "IndexFile: skipped " << path << ": " << errors;
        continue;
      }
      record = std::make_shared<const Json::Value>(std::move(*parsed));
      if (!statError) seen[fileName] = {modified, size, record};
    }
    bool isFresh = true;  // a file time that cannot be read expires nothing
    if (!fileTime_) {
      isFresh = IsFresh(*record, lifetime_, now);
    } else if (!statError) {
      const int64_t changedAt = FileSeconds(modified);
      isFresh = changedAt > now || now - changedAt < lifetime_;
    }
    if (isFresh) {
      fresh.push_back({fileName, std::move(record)});
      continue;
    }
    seen.erase(fileName);
    changed = true;
    std::error_code removed;
    fs::remove(entry.path(), removed);
    LOG_DEBUG << "Remove file " << path << ". " << kind_ << " too old.";
    if (companions_) companions_(folder_, fileName.substr(0, 36));
  }
  if (ec) throw StorageError("Cannot list " + folder_ + ": " + ec.message());
  cache_ = std::move(seen);
  indexLocked(fresh, changed);
  return fresh;
}

void FileStore::indexLocked(const std::vector<Fresh>& fresh, bool changed) {
  const std::string indexPath = folder_ + kIndexName;
  if (fresh.empty()) {
    indexed_.clear();
    indexBytes_ = 0;
    std::error_code removeError;
    const bool existed = fs::remove(indexPath, removeError);
    if (removeError)
      LOG_ERROR << "filesystem error: " << removeError.message() << "\n";
    else if (existed)
      LOG_DEBUG << "file " << indexPath << " deleted.\n";
    else
      LOG_DEBUG << "file " << indexPath << " not found.\n";
    return;
  }
  // The index as last written, untouched since: the records it lists are all still fresh
  // and unchanged, and those it lacks are new.
  std::error_code sizeError;
  const uintmax_t onDisk = fs::file_size(indexPath, sizeError);
  std::vector<const Fresh*> added;
  bool intact = !changed && !sizeError && !indexed_.empty() && onDisk == indexBytes_;
  if (intact) {
    const std::set<std::string> listed(indexed_.begin(), indexed_.end());
    size_t kept = 0;
    for (const Fresh& f : fresh) {
      if (listed.count(f.fileName))
        ++kept;
      else
        added.push_back(&f);
    }
    intact = kept == indexed_.size();
  }
  if (intact && added.empty()) return;
  if (intact) {
    std::string tail;
    for (const Fresh* f : added) tail += "," + Compact(*f->record);
    tail += "]}";
    const int fd = open(indexPath.c_str(), O_RDWR | O_CLOEXEC);
    char end[2] = {};
    bool appended = fd >= 0 && indexBytes_ >= 2 && pread(fd, end, 2, static_cast<off_t>(indexBytes_ - 2)) == 2 &&
                    end[0] == ']' && end[1] == '}' && WriteAt(fd, tail, static_cast<off_t>(indexBytes_ - 2));
    if (fd >= 0 && close(fd) != 0) appended = false;
    if (appended) {
      for (const Fresh* f : added) indexed_.push_back(f->fileName);
      indexBytes_ += tail.size() - 2;
      return;
    }
    LOG_ERROR << "Cannot append to " << indexPath << ": " << SystemText(errno) << "; writing it anew";
  }
  std::string text = "{" + Compact(Json::Value(indexMember_)) + ":[";
  std::vector<std::string> names;
  for (const Fresh& f : fresh) {
    if (!names.empty()) text += ',';
    text += Compact(*f.record);
    names.push_back(f.fileName);
  }
  text += "]}";
  indexed_.clear();
  indexBytes_ = 0;
  writeLocked(kIndexName, text);
  indexed_ = std::move(names);
  indexBytes_ = text.size();
}

}  // namespace Util
