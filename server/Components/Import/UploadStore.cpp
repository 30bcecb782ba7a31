#include "Components/Import/UploadStore.h"

#include <web/app.h>
#include <web/log.h>

#include <filesystem>
#include <limits>

#include "Components/Constants.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"

namespace Components::Files {

namespace fs = std::filesystem;

namespace {

constexpr char kQuotaName[] = "uploads";

uint64_t DataBytes(const Json::Value& record) {
  const Json::Value& size = record[Constants::Key::kSize];
  return size.isUInt64() ? size.asUInt64() : uint64_t{0};
}

const web::AttributeKey<std::weak_ptr<UploadRoom>> kUploadRoomKey("UploadRoom");

}  // namespace

Util::FileStore& UploadStore() {
  static Util::FileStore store("uploads/", "Upload");
  // An expired or deleted record takes its data file along; nothing else in the folder is
  // touched. The store's index counts each record with its data file for the disk quota.
  static const bool ruled = [] {
    store.SetCompanionRule([](const std::string& folder, const std::string& name) {
      std::error_code ec;
      fs::remove(folder + name + ".csv", ec);
    });
    store.SetCompanionBytes(DataBytes);
    store.CountIn(Util::DiskQuota::Server(), kQuotaName);
    return true;
  }();
  (void)ruled;
  return store;
}

uint64_t UploadBytes(const Json::Value& record) {
  // As the store's index counts it: the record's file and its data file.
  return DataBytes(record) + Util::FileStore::RecordBytes(record);
}

UploadRoom::UploadRoom(std::string user) : user_(std::move(user)) {}

// On the I/O thread: the counted stores' last answer for the login stands in for asking
// them (AddUpload confirms before the upload is kept).
constexpr auto kNoWait = Util::DiskQuota::Counters::kNoWait;

bool UploadRoom::expect(uint64_t length) {
  Util::DiskQuota& quota = Util::DiskQuota::Server();
  try {
    reservation_ = quota.Reserve(kQuotaName, user_, length, kNoWait);
    return true;
  } catch (const Util::QuotaExceeded& e) {
    refused_ = e.what();
  }
  if (length <= kSlack) return true;
  try {
    // Its file holds that much at least.
    reservation_ = quota.Reserve(kQuotaName, user_, length - kSlack, kNoWait);
    return true;
  } catch (const Util::QuotaExceeded&) {
    return false;  // with the text of the whole length
  }
}

bool UploadRoom::take(uint64_t bytes) {
  taken_ += bytes;
  if (reservation_ && taken_ <= reservation_.Bytes()) return true;
  try {
    if (reservation_)
      reservation_.Grow(taken_ - reservation_.Bytes(), kNoWait);
    else
      reservation_ = Util::DiskQuota::Server().Reserve(kQuotaName, user_, taken_, kNoWait);
    return true;
  } catch (const Util::QuotaExceeded& e) {
    refused_ = e.what();
    return false;
  }
}

web::HttpResponsePtr UploadRoom::refusal() {
  web::HttpResponsePtr response;
  web::ResponseCallback keep = [&response](const web::HttpResponsePtr& resp) { response = resp; };
  Util::Reply(keep).error({Util::k507InsufficientStorage, "507"}, refused_);
  return response;
}

Util::DiskQuota::Reservation UploadRoom::Claim() { return std::move(reservation_); }

std::shared_ptr<web::UploadMeter> NewUploadRoom(const web::HttpRequestPtr& req, const std::string& user) {
  // The counters answer off the I/O thread, for the body's checks to find.
  web::app().runOnWorkers([user] { Util::DiskQuota::Server().Recount(user); });
  auto room = std::make_shared<UploadRoom>(user);
  req->attributes()->insert(kUploadRoomKey, room);
  return room;
}

std::shared_ptr<UploadRoom> UploadRoomOf(const web::HttpRequestPtr& req) {
  return req->attributes()->get(kUploadRoomKey).lock();
}

int64_t UploadTtlSeconds(int64_t days) {
  if (days < 0) return std::numeric_limits<int64_t>::max();
  return Util::FileStore::DaysToSeconds(days);
}

void SetUploadStore(int64_t days) {
  Util::FileStore& store = UploadStore();
  store.SetFolder(web::app().getUploadPath());
  store.SetLifetime(UploadTtlSeconds(days));
  store.CountIn(Util::DiskQuota::Server(), kQuotaName);  // what was counted of another folder is void
  // The folder is read once here, not by the first upload's check.
  try {
    store.UsageOf("");
  } catch (const Util::StorageError& e) {
    LOG_ERROR << "The upload store cannot be read: " << e.what();
  }
}

void RemoveLeftoverParts() {
  const std::string folder = UploadStore().Folder();
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".upload-") && name.ends_with(".part")) leftovers.push_back(it->path());
  }
  for (const fs::path& path : leftovers) {
    std::error_code removed;
    if (fs::remove(path, removed)) LOG_INFO << "Removed the unfinished upload " << path.string();
  }
}

std::string MakeUploadCsvPath(const std::string& id) { return UploadStore().Folder() + id + ".csv"; }

std::string MakeUploadJsonPath(const std::string& id) { return UploadStore().Folder() + id + ".json"; }

bool UploadDeleted(const std::string& id) {
  std::error_code ec;
  return !std::filesystem::exists(MakeUploadJsonPath(id), ec) && !ec;
}

bool IsUploadFresh(const Json::Value& record, int64_t ttl) {
  return Util::FileStore::IsFresh(record, ttl, UploadStore().Now());
}

std::vector<Json::Value> IndexFile() { return UploadStore().IndexFile(); }

Json::Value AddUpload(const std::function<bool(const std::string&, const std::string&)>& placeData,
                      const UploadInfo& info, Util::DiskQuota::Reservation reserved) {
  Util::FileStore& store = UploadStore();
  const std::string fid = Util::NewGUIDString();
  const std::string dataPath = MakeUploadCsvPath(fid);
  LOG_INFO << dataPath;
  auto removeAll = [&] {
    std::error_code ec;
    fs::remove(MakeUploadJsonPath(fid), ec);
    fs::remove(dataPath, ec);
  };
  Json::Value record(Json::objectValue);
  record[Constants::Key::kFid] = fid;
  record[Constants::Key::kFileName] = Util::Printable(info.fileName);
  record[Constants::Key::kSize] = Json::UInt64(info.size);
  record[Constants::Key::kMd5] = info.md5;
  record[Constants::Key::kUser] = info.user;
  record[Constants::Key::kTime] = Json::Int64(store.Now());
  // Refused before the data file is placed; the room is held until the store counts the
  // record with its data file.
  const uint64_t bytes = UploadBytes(record);
  Util::DiskQuota::Reservation room;
  if (reserved && reserved.Store() == kQuotaName && reserved.User() == info.user) {
    room = std::move(reserved);
    if (bytes > room.Bytes()) room.Grow(bytes - room.Bytes());
    room.Resize(bytes);
    room.Confirm();  // the body was checked against the counted stores' last answer, or none
  } else {
    reserved.Release();  // held for another name of the login: it would count twice
    room = Util::DiskQuota::Server().Reserve(kQuotaName, info.user, bytes);
  }
  try {
    if (!placeData(fid, dataPath)) throw Util::StorageError("Cannot store " + dataPath);
    store.Save(fid, record);
  } catch (...) {
    removeAll();
    throw;
  }
  room.Commit();
  return record;
}

}  // namespace Components::Files
