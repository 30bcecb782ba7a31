#include "Components/Tables/TableData/SavedFilters.h"

#include "Components/Util/Util.h"

namespace Components::Table::Data {

namespace {
constexpr char kQuotaName[] = "saved filters";
}  // namespace

Util::FileStore& FilterStore() {
  static Util::FileStore store("filters/", "Saved filter");
  static const bool counted = [] {
    store.CountIn(Util::DiskQuota::Server(), kQuotaName);
    return true;
  }();
  (void)counted;
  return store;
}

void SetFilterDirPath(const std::string& text) { FilterStore().SetFolder(text); }

void SetFilterTTL(int64_t days) { FilterStore().SetLifetime(Util::FileStore::DaysToSeconds(days)); }

std::string SaveFilter(const std::string& condition, const std::string& user) {
  Util::FileStore& store = FilterStore();
  const std::string guid = Util::NewGUIDString();
  Json::Value record(Json::objectValue);
  record["filter"] = condition;
  record["filterguid"] = guid;
  record["time"] = Json::Int64(store.Now());
  record["user"] = user;  // whose quota it counts against; LoadSavedFilter reads "filter" only
  // Written aside first, then checked and put in place while the quota is held: the hold
  // lasts a rename, not a write.
  Util::FileStore::Pending pending = store.Prepare(guid, record);
  Util::DiskQuota& quota = Util::DiskQuota::Server();
  const auto hold = quota.Hold();
  quota.Check(kQuotaName, user, pending.Bytes());
  store.Commit(pending);
  return guid;
}

std::optional<std::string> LoadSavedFilter(const std::string& guid) {
  const std::optional<Json::Value> record = FilterStore().Load(guid);
  if (!record || !(*record)["filter"].isString()) return std::nullopt;
  return (*record)["filter"].asString();
}

std::vector<std::string> IndexFile() { return FilterStore().Names(); }

bool IsSavedFilterFresh(const Json::Value& record, int64_t lifetime) {
  return Util::FileStore::IsFresh(record, lifetime, FilterStore().Now());
}

}  // namespace Components::Table::Data
