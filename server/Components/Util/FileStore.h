// A folder of JSON records with an index: the server's stores of saved filters, uploaded
// files and import scenarios.
//
// Records are the files named "<GUID>.json" (any letter case) directly in the folder; every
// other entry is neither read nor deleted. A record is a JSON object whose "time" (whole
// seconds since 1970) dates it, or, in a store dated by file time, whose file's last change
// does; it expires once its age reaches the store's lifetime. Each save and load first runs
// the expiry pass, which deletes the expired records (and their companion files), skips and
// logs records it cannot read, and writes the fresh ones into "index.json" under the
// store's index member, or removes that file when none is left.
//
// Records are written compactly and bounded in size. A pass that finds only new records
// appends them to the index in place instead of writing every record again; any other
// change (a record changed, expired or deleted, an index changed from outside) writes the
// index anew.
//
// Every pass, write, delete and index read of one store runs under the store's mutex, and
// records are written under a unique temporary name and renamed into place, so a reader
// never sees half a record and concurrent requests never lose one another's records.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Components/Util/DiskQuota.h"

namespace Util {

// A file-system failure of a store (a folder that cannot be made or listed, a write or
// rename that failed); what() carries the system's text.
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A record whose compact text is larger than the store's bound; nothing was written.
class RecordTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FileStore {
 public:
  // folder: the default folder text; indexMember: the index's array member; kind: what the
  // log calls a record ("Saved filter").
  FileStore(std::string folder, std::string indexMember, std::string kind);

  // A non-empty text replaces the folder, with a "/" added when it lacks one.
  void SetFolder(const std::string& text);
  std::string Folder() const;
  // Seconds; a record of this age or more expires.
  void SetLifetime(int64_t seconds);
  // Records without a date of their own: they need no "time" and are dated by their file's
  // last change.
  void SetDatedByFileTime();
  // The largest compact record text a save writes (bytes).
  void SetMaxRecordBytes(uint64_t bytes);
  uint64_t MaxRecordBytes() const;
  int64_t Lifetime() const;
  // What goes with an expired record besides its own file: called with the folder text and
  // the record's name without ".json", after the record was deleted.
  void SetCompanionRule(std::function<void(const std::string& folder, const std::string& name)> rule);
  // The bytes of a record's companion files, counted with it (an upload's data file).
  void SetCompanionBytes(std::function<uint64_t(const Json::Value& record)> bytes);
  // Seconds since 1970; the system clock unless a test sets another.
  void SetClock(std::function<int64_t()> clock);
  int64_t Now() const;

  // "<8-4-4-4-12 hexadecimal digits>.json", the digits in any letter case.
  static bool IsRecordName(const std::string& fileName);
  // A record dated after now is fresh: a clock set back expires nothing.
  static bool IsFresh(const Json::Value& record, int64_t lifetime, int64_t now);
  // Days to seconds in 64 bits, saturating; fewer than 1 day gives 10 days.
  static int64_t DaysToSeconds(int64_t days);
  // The record name of a path segment the route's filter has checked: a GUID in upper case,
  // as records are named; any other text as it is.
  static std::string RecordName(const std::string& segment);
  // The JSON object in the file at path; none when it cannot be read or is no object.
  static std::optional<Json::Value> ReadRecordFile(const std::string& path);

  // The bytes of the record's file as Save writes it.
  static uint64_t RecordBytes(const Json::Value& record);
  // What the fresh records hold with their companions: those whose "user" is user, and all.
  // Runs the pass. Throws StorageError.
  DiskQuota::Usage UsageOf(const std::string& user);

  // Creates the folder with its parents. Throws StorageError.
  void CreateFolder();
  // Writes the record as "<folder><name>.json" (creating the folder), then runs the pass.
  // Throws RecordTooLarge (before anything is written) or StorageError.
  void Save(const std::string& name, const Json::Value& record);
  // Runs the pass, then answers the record "<name>.json" when it is among the fresh ones.
  // A missing folder holds no record. Throws StorageError.
  std::optional<Json::Value> Load(const std::string& name);
  // The expiry pass; answers the fresh records in listing order. Throws StorageError.
  std::vector<Json::Value> IndexFile();
  // The index file's content; none when there is none or it does not parse.
  std::optional<Json::Value> ReadIndex() const;
  // Deletes the record "<name>.json" and then its companions, then runs the pass. Deletion
  // failures are not reported: the caller looks at what is left. Throws StorageError when
  // the pass cannot list the folder.
  void Delete(const std::string& name);
  // Deletes every record with its companions and the index, then runs the pass; other
  // entries stay. Throws StorageError.
  void DeleteAll();

 private:
  using RecordPtr = std::shared_ptr<const Json::Value>;
  struct Fresh {
    std::string fileName;
    RecordPtr record;
  };
  std::vector<Fresh> passLocked();
  void writeLocked(const std::string& fileName, const std::string& text);
  // Brings the index in line with the fresh records: appended to when only new ones came.
  void indexLocked(const std::vector<Fresh>& fresh, bool changed);

  // The records as last read, so that a pass parses only what changed since; shared, so
  // that a pass copies none.
  struct Cached {
    std::filesystem::file_time_type modified;
    uintmax_t size = 0;
    RecordPtr record;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Cached> cache_;
  std::vector<std::string> indexed_;  // the records of the index last written, in its order
  uintmax_t indexBytes_ = 0;  // the index's size as last written
  std::string folder_;
  const std::string indexMember_;
  const std::string kind_;
  int64_t lifetime_ = 10 * 86400;
  bool fileTime_ = false;  // dated by the file's last change, not by "time"
  uint64_t maxRecordBytes_ = 1024 * 1024;
  std::function<void(const std::string&, const std::string&)> companions_;
  std::function<uint64_t(const Json::Value&)> companionBytes_;
  std::function<int64_t()> clock_;
};

}  // namespace Util
