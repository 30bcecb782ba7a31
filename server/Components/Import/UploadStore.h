// Uploaded files: each a data file "<FID>.csv" with its record "<FID>.json" in the
// framework's upload folder, and the index "index.json" of the fresh records. Shared by
// every login. Uploads expire after the configured number of days.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Components/Util/FileStore.h"

namespace Components::Files {

// Points the store at the framework's upload folder and sets the lifetime from
// "upload_ttl" days: 0 gives 10 days, a negative count never expires.
void SetUploadStore(int64_t days);
int64_t UploadTtlSeconds(int64_t days);

// The upload folder, a "/" and the id with ".csv" or ".json" ("index" names the index).
std::string MakeUploadCsvPath(const std::string& id);
std::string MakeUploadJsonPath(const std::string& id);

bool IsUploadFresh(const Json::Value& record, int64_t ttl);
// The expiry pass: deletes expired records with their data files, writes or removes the
// index; answers the fresh records. Throws Util::StorageError.
std::vector<Json::Value> IndexFile();

// What an upload's record says besides its FID and time.
struct UploadInfo {
  std::string fileName;  // a label, never part of a path
  uint64_t size = 0;
  std::string md5;
  std::string user;
};

// Stores a new upload under a new FID: placeData puts the data file in place (false when it
// could not), given the FID and the data file's path; then the record and the index are written under the store's
// lock. Answers the record. On any failure removes what was written and throws
// Util::StorageError: a record never stands without its data file.
Json::Value AddUpload(const std::function<bool(const std::string& fid, const std::string& dataPath)>& placeData,
                      const UploadInfo& info);

// Removes the files of uploads that a server stopped in the middle of receiving left in the
// upload folder (".upload-*.part").
void RemoveLeftoverParts();

Util::FileStore& UploadStore();

}  // namespace Components::Files
