#include "Components/Import/UploadStore.h"

#include <web/app.h>
#include <web/log.h>

#include <filesystem>
#include <limits>

#include "Components/Constants.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Util.h"

namespace Components::Files {

namespace fs = std::filesystem;

namespace {
constexpr char kQuotaName[] = "uploads";
}  // namespace

Util::FileStore& UploadStore() {
  static Util::FileStore store("uploads/", "Upload");
  // An expired record takes its data file along; nothing else in the folder is touched.
  static const bool ruled = [] {
    store.SetCompanionRule([](const std::string& folder, const std::string& name) {
      std::error_code ec;
      fs::remove(folder + name + ".csv", ec);
    });
    store.SetCompanionBytes([](const Json::Value& record) {
      const Json::Value& size = record[Constants::Key::kSize];
      return size.isUInt64() ? size.asUInt64() : uint64_t{0};
    });
    Util::DiskQuota::Server().AddStore(kQuotaName, [](const std::string& user) { return store.UsageOf(user); });
    return true;
  }();
  (void)ruled;
  return store;
}

int64_t UploadTtlSeconds(int64_t days) {
  if (days < 0) return std::numeric_limits<int64_t>::max();
  return Util::FileStore::DaysToSeconds(days);
}

void SetUploadStore(int64_t days) {
  Util::FileStore& store = UploadStore();
  store.SetFolder(web::app().getUploadPath());
  store.SetLifetime(UploadTtlSeconds(days));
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

bool IsUploadFresh(const Json::Value& record, int64_t ttl) {
  return Util::FileStore::IsFresh(record, ttl, UploadStore().Now());
}

std::vector<Json::Value> IndexFile() { return UploadStore().IndexFile(); }

Json::Value AddUpload(const std::function<bool(const std::string&, const std::string&)>& placeData,
                      const UploadInfo& info) {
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
  // Refused before the data file is placed; held until the record is in, so that two
  // uploads do not both take the same room.
  Util::DiskQuota& quota = Util::DiskQuota::Server();
  const auto hold = quota.Hold();
  quota.Check(kQuotaName, info.user, info.size + Util::FileStore::RecordBytes(record));
  try {
    if (!placeData(fid, dataPath)) throw Util::StorageError("Cannot store " + dataPath);
    store.Save(fid, record);
    return record;
  } catch (...) {
    removeAll();
    throw;
  }
}

}  // namespace Components::Files
