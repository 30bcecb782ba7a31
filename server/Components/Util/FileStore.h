// A folder of JSON records: the server's stores of saved filters, uploaded files and import
// scenarios.
//
// Records are the files named "<GUID>.json" (any letter case) directly in the folder; every
// other entry is neither read nor deleted. A record is a JSON object whose "time" (whole
// seconds since 1970) dates it, or, in a store dated by file time, whose file's last change
// does; it expires once its age reaches the store's lifetime.
//
// The store keeps an index in memory: each record's name, owner ("user"), size and date,
// never the record itself. The index is read from the folder on first use (a record's last
// bytes give its owner and date; only a record that ends otherwise is read whole, once), and
// brought in line with the folder by every listing and, for one record, by every call that
// names it, so records put in or taken out by hand are seen. Every call first deletes the
// expired records with their companion files. A record is read only when it is asked for,
// so a save, read or delete costs about its own record, whatever else the store holds. A
// record file that cannot be read is logged once, never listed, counted for its bytes, and
// stays until it is deleted or replaced.
//
// A record is written compactly to a temporary file in the folder with no lock held, then
// renamed into place under the store's mutex, which guards the index only: a reader never
// sees half a record, concurrent writers never lose one another's records, and a write that
// replaces a record (Put::kReplace) never brings back one deleted or expired meanwhile.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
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
  // A record file as stat shows it: a change made from outside alters it.
  struct FileId {
    int64_t modified = 0;  // nanoseconds since 1970
    uint64_t size = 0;
    uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
  };
  // What the index keeps of a record.
  struct Entry {
    FileId file;
    int64_t date = 0;  // seconds since 1970
    uint64_t bytes = 0;  // the file and its companions
    std::string owner;
    bool readable = true;
  };

 public:
  // A lifetime that never ends.
  static constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

  // folder: the default folder text; kind: what the log calls a record ("Saved filter").
  FileStore(std::string folder, std::string kind);

  // A non-empty text replaces the folder, with a "/" added when it lacks one.
  void SetFolder(const std::string& text);
  std::string Folder() const;
  // Seconds; a record of this age or more expires. kForever: none does; below 0: as 0.
  void SetLifetime(int64_t seconds);
  int64_t Lifetime() const;
  // Records without a date of their own: they need no "time" and are dated by their file's
  // last change.
  void SetDatedByFileTime();
  // The largest compact record text a save writes (bytes).
  void SetMaxRecordBytes(uint64_t bytes);
  uint64_t MaxRecordBytes() const;
  // What goes with an expired or deleted record besides its own file: called with the
  // folder text and the record's name without ".json", after the record was deleted.
  void SetCompanionRule(std::function<void(const std::string& folder, const std::string& name)> rule);
  // The bytes of a record's companion files, counted with it (an upload's data file), from
  // the record's members with plain values.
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
  // The bytes of the record's file as a save writes it.
  static uint64_t RecordBytes(const Json::Value& record);

  // What the fresh records hold with their companions: those whose "user" is user, and
  // all (a record that cannot be read counts for all only). Throws StorageError.
  DiskQuota::Usage UsageOf(const std::string& user);
  // The same without waiting: none while another call holds the store for more than a
  // moment (a walk of the folder, a deletion), before its folder was first read, or while
  // an expired record awaits deletion.
  std::optional<DiskQuota::Usage> TryUsageOf(const std::string& user);
  // Makes the disk quota count the store as store: UsageOf and TryUsageOf.
  void CountIn(DiskQuota& quota, const std::string& store);

  // Creates the folder with its parents. Throws StorageError.
  void CreateFolder();

  // A record written to a temporary file in the folder, not yet in the store; it is
  // removed unless committed.
  class Pending {
   public:
    Pending(Pending&& other) noexcept;
    Pending& operator=(Pending&&) = delete;
    ~Pending();
    // The bytes the record adds, its companions' included.
    uint64_t Bytes() const { return entry_.bytes; }

   private:
    friend class FileStore;
    Pending() = default;
    std::string fileName_;
    std::string temporary_;
    Entry entry_;
  };
  // How a commit treats a record already there.
  enum class Put {
    kCreateOrReplace,
    kReplace,  // only a record that stands (fresh, or a file that cannot be read)
  };

  // Writes the record compactly to a temporary file beside "<name>.json" (creating the
  // folder), taking no lock. Throws RecordTooLarge (before anything is written) or
  // StorageError.
  Pending Prepare(const std::string& name, const Json::Value& record);
  // The same for a record already written as compact JSON text; members: its members with
  // plain values (text, number), which the index reads ("user", "time").
  Pending Prepare(const std::string& name, std::string_view text, const Json::Value& members);
  // Puts the prepared record in place. false, with nothing changed, for Put::kReplace when
  // the record no longer stands. Throws StorageError.
  bool Commit(Pending& pending, Put put = Put::kCreateOrReplace);
  // Prepare, then Commit as kCreateOrReplace.
  void Save(const std::string& name, const Json::Value& record);

  // Whether the record "<name>.json" stands: fresh, or a file that cannot be read.
  bool Contains(const std::string& name);
  enum class Found { kFresh, kAbsent, kUnreadable };
  struct Text {
    Found found = Found::kAbsent;
    std::string text;  // the record file's bytes when kFresh
  };
  // The record's text when it is fresh; kAbsent for one never saved, deleted or expired;
  // kUnreadable for a file that cannot be read. The file is read with no lock held.
  Text ReadText(const std::string& name);
  // The record parsed, when it is fresh and parses as a JSON object.
  std::optional<Json::Value> Load(const std::string& name);

  // Brings the index in line with the folder; answers the names (without ".json") of the
  // fresh records that can be read, in the order the folder lists them. A missing folder
  // holds no record. Throws StorageError.
  std::vector<std::string> Names();
  // Names(), each record then read and parsed: for stores of small records.
  std::vector<Json::Value> IndexFile();
  // Deletes the record "<name>.json", then its companions. Answers whether there was a
  // record. Deletion failures are not reported: the caller looks at what is left.
  bool Delete(const std::string& name);
  // Deletes every record with its companions; other entries stay. Throws StorageError.
  void DeleteAll();

 private:
  // The entry of the record file at path from its bytes; logs a record it cannot read.
  Entry scan(const std::string& path, const FileId& file) const;
  // The entry of a record with these plain members.
  std::optional<Entry> entryOf(const Json::Value& members, const FileId& file, std::string& why) const;
  void loadLocked();
  // Reads the folder; answers the record file names in its order.
  std::vector<std::string> reconcileLocked();
  // Brings one record's entry in line with its file.
  void refreshLocked(const std::string& fileName);
  void expireLocked();
  void insertLocked(const std::string& fileName, Entry entry);
  void eraseLocked(const std::string& fileName);
  void clearLocked();

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // by file name
  std::set<std::pair<int64_t, std::string>> byDate_;  // the readable entries, oldest first
  std::map<std::string, uint64_t> ownerBytes_;
  uint64_t totalBytes_ = 0;
  bool loaded_ = false;  // the folder was read since it was set
  std::string folder_;
  const std::string kind_;
  int64_t lifetime_ = 10 * 86400;
  bool fileTime_ = false;  // dated by the file's last change, not by "time"
  uint64_t maxRecordBytes_ = 1024 * 1024;
  std::function<void(const std::string&, const std::string&)> companions_;
  std::function<uint64_t(const Json::Value&)> companionBytes_;
  std::function<int64_t()> clock_;
};

}  // namespace Util
