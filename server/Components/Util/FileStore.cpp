#include "Components/Util/FileStore.h"

#include <json/json.h>
#include <unistd.h>
#include <web/log.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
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

std::string Styled(const Json::Value& value) {
  std::ostringstream out;
  Json::StyledStreamWriter("\t").write(out, value);
  return out.str();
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

void FileStore::SetUndated() {
  std::lock_guard lock(mutex_);
  dated_ = false;
}

int64_t FileStore::Lifetime() const {
  std::lock_guard lock(mutex_);
  return lifetime_;
}

void FileStore::SetCompanionRule(std::function<void(const std::string&, const std::string&)> rule) {
  std::lock_guard lock(mutex_);
  companions_ = std::move(rule);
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
  CreateFolder();
  std::lock_guard lock(mutex_);
  writeLocked(name + ".json", record);
  passLocked();
}

std::optional<Json::Value> FileStore::Load(const std::string& name) {
  std::lock_guard lock(mutex_);
  const std::string fileName = name + ".json";
  for (Fresh& fresh : passLocked())
    if (fresh.fileName == fileName) return std::move(fresh.record);
  return std::nullopt;
}

std::vector<Json::Value> FileStore::IndexFile() {
  std::lock_guard lock(mutex_);
  std::vector<Json::Value> records;
  for (Fresh& fresh : passLocked()) records.push_back(std::move(fresh.record));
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

void FileStore::writeLocked(const std::string& fileName, const Json::Value& value) {
  const std::string target = folder_ + fileName;
  // A dot name is no record, so a pass never reads a temporary file.
  std::string temporary = folder_ + "." + fileName + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) throw StorageError("Cannot write " + target + ": " + SystemText(errno));
  const std::string text = Styled(value);
  size_t written = 0;
  int error = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<size_t>(n);
  }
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
  bool changed = false;  // a record read anew or deleted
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
    std::optional<Json::Value> record;
    if (auto cached = cache_.find(fileName);
        !statError && cached != cache_.end() && cached->second.modified == modified && cached->second.size == size) {
      record = cached->second.record;
      seen[fileName] = std::move(cached->second);
    } else {
      changed = true;
      const std::optional<std::string> text = ReadWhole(entry.path());
      std::string errors;
      record = text ? ParseObject(*text, errors) : std::nullopt;
      if (!text) errors = "cannot be read";
      if (record && dated_ && !HasTime(*record)) {
        errors = "\"time\" is not a non-negative integer";
        record.reset();
      }
      if (!record) {
        LOG_ERROR << "IndexFile: skipped " << path << ": " << errors;
        continue;
      }
      if (!statError) seen[fileName] = {modified, size, *record};
    }
    if (!dated_ || IsFresh(*record, lifetime_, now)) {
      fresh.push_back({fileName, std::move(*record)});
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

  const std::string indexPath = folder_ + kIndexName;
  if (!fresh.empty()) {
    std::vector<std::string> names;
    for (const Fresh& f : fresh) names.push_back(f.fileName);
    std::error_code existsError;
    // The same records as the index already lists: nothing to write.
    if (!changed && names == indexed_ && fs::exists(indexPath, existsError)) return fresh;
    Json::Value index(Json::objectValue);
    Json::Value& list = index[indexMember_] = Json::Value(Json::arrayValue);
    for (const Fresh& f : fresh) list.append(f.record);
    indexed_.clear();
    writeLocked(kIndexName, index);
    indexed_ = std::move(names);
    return fresh;
  }
  indexed_.clear();
  std::error_code removeError;
  const bool existed = fs::remove(indexPath, removeError);
  if (removeError)
    LOG_ERROR << "filesystem error: " << removeError.message() << "\n";
  else if (existed)
    LOG_DEBUG << "file " << indexPath << " deleted.\n";
  else
    LOG_DEBUG << "file " << indexPath << " not found.\n";
  return fresh;
}

}  // namespace Util
