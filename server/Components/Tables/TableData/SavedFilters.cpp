#include "Components/Tables/TableData/SavedFilters.h"

#include "Components/Util/Util.h"

namespace Components::Table::Data {

Util::FileStore& FilterStore() {
  static Util::FileStore store("filters/", "filter", "Saved filter");
  return store;
}

void SetFilterDirPath(const std::string& text) { FilterStore().SetFolder(text); }

void SetFilterTTL(int64_t days) { FilterStore().SetLifetime(Util::FileStore::DaysToSeconds(days)); }

std::string SaveFilter(const std::string& condition) {
  Util::FileStore& store = FilterStore();
  const std::string guid = Util::NewGUIDString();
  Json::Value record(Json::objectValue);
  record["filter"] = condition;
  record["filterguid"] = guid;
  record["time"] = Json::Int64(store.Now());
  store.Save(guid, record);
  return guid;
}

std::optional<std::string> LoadSavedFilter(const std::string& guid) {
  const std::optional<Json::Value> record = FilterStore().Load(guid);
  if (!record || !(*record)["filter"].isString()) return std::nullopt;
  return (*record)["filter"].asString();
}

std::vector<Json::Value> IndexFile() { return FilterStore().IndexFile(); }

bool IsSavedFilterFresh(const Json::Value& record, int64_t lifetime) {
  return Util::FileStore::IsFresh(record, lifetime, FilterStore().Now());
}

}  // namespace Components::Table::Data
