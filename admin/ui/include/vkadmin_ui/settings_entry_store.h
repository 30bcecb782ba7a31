// The program's entries in the settings database's DBList table.
#pragma once

#include <string>

#include "vkadmin_ui/entry_store.h"

namespace vkadmin::ui {

class SettingsEntryStore final : public EntryStore {
 public:
  // path: the Settings.db file (GetSettingsDBPath), made on first use.
  explicit SettingsEntryStore(std::string path) : path_(std::move(path)) {}

  void LoadDBList(TConnectArray& list, const TEventWriteLogMsg& log) override;
  int32_t Insert(const TConnectParams& entry) override;
  bool Update(int32_t id, const TConnectParams& entry) override;
  bool Delete(int32_t id) override;
  bool StoreVersion(int32_t id, int32_t version) override;

 private:
  std::string path_;
};

}  // namespace vkadmin::ui
