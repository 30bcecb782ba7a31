// Uploaded files: each a data file "<FID>.csv" with its record "<FID>.json" in the
// framework's upload folder. Shared by every login. Uploads expire after the configured
// number of days.
#pragma once

#include <json/value.h>
#include <web/app.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Components/Util/DiskQuota.h"
#include "Components/Util/FileStore.h"

namespace Components::Files {

// Points the store at the framework's upload folder and sets the lifetime from
// "upload_ttl" days: 0 gives 10 days, a negative count never expires. Reads the folder's
// records into the store's index, which counts them for the disk quota from then on.
void SetUploadStore(int64_t days);
int64_t UploadTtlSeconds(int64_t days);

// The upload folder, a "/" and the id with ".csv" or ".json" ("index" names the index).
std::string MakeUploadCsvPath(const std::string& id);
std::string MakeUploadJsonPath(const std::string& id);
// Whether the upload's record is gone: deleted (or expired) since a route's filter saw it.
bool UploadDeleted(const std::string& id);

bool IsUploadFresh(const Json::Value& record, int64_t ttl);
// The expiry pass: deletes expired records with their data files; answers the fresh
// records. Throws Util::StorageError.
std::vector<Json::Value> IndexFile();

// What an upload's record says besides its FID and time.
struct UploadInfo {
  std::string fileName;  // a label, never part of a path
  uint64_t size = 0;
  std::string md5;
  std::string user;
};

// The bytes an upload keeps in the store: its data file and its record.
uint64_t UploadBytes(const Json::Value& record);

// Stores a new upload under a new FID: placeData puts the data file in place (false when it
// could not), given the FID and the data file's path; then the record is written. Answers
// the record. The upload's bytes are reserved in the login's disk quota first
// (Util::QuotaExceeded before anything is placed), taking over reserved, the room its data
// already holds (an upload's body counted as it arrived). On any failure removes what was
// written and throws Util::StorageError: a record never stands without its data file.
Json::Value AddUpload(const std::function<bool(const std::string& fid, const std::string& dataPath)>& placeData,
                      const UploadInfo& info, Util::DiskQuota::Reservation reserved = {});

// The room an upload's body takes in its login's disk quota: the framework's meter of the
// body's file, kept in the request for the handler. The declared length is reserved before
// the body is read; a body that cannot fit is refused 507 at once. One that might fit but
// not whole (within kSlack of the room: what a body holds besides its file) is counted as
// its file arrives and refused 507 as soon as it would pass, before those bytes are
// written; so is a body without a declared length.
class UploadRoom final : public web::UploadMeter {
 public:
  static constexpr uint64_t kSlack = 1024 * 1024;

  explicit UploadRoom(std::string user);
  bool expect(uint64_t length) override;
  bool take(uint64_t bytes) override;
  web::HttpResponsePtr refusal() override;
  // The room taken so far, for AddUpload; the room holds none afterwards.
  Util::DiskQuota::Reservation Claim();

 private:
  const std::string user_;
  Util::DiskQuota::Reservation reservation_;
  uint64_t taken_ = 0;  // the file's bytes so far
  std::string refused_;  // the refusal's text
};

// The meter of an upload request of the login user, kept in the request for UploadRoomOf.
// Its checks run on the I/O thread and never wait for a store: they take the counted stores'
// last answer for the login (asked on the worker pool as the meter is made), and AddUpload
// asks them again before the upload is kept.
std::shared_ptr<web::UploadMeter> NewUploadRoom(const web::HttpRequestPtr& req, const std::string& user);
// The room of the request's body while the framework holds it; null otherwise.
std::shared_ptr<UploadRoom> UploadRoomOf(const web::HttpRequestPtr& req);

// Removes the files of uploads that a server stopped in the middle of receiving left in the
// upload folder (".upload-*.part").
void RemoveLeftoverParts();

Util::FileStore& UploadStore();

}  // namespace Components::Files
