// Where the main window keeps its database entries (the DBList table of the settings
// database). The windows only call these; the store decides how entries are kept.
#pragma once

#include <string>

#include "vkadmin/connect_types.h"

namespace vkadmin::ui {

class EntryStore {
 public:
  virtual ~EntryStore() = default;
  // Refills list in the store's order; loaded entries have Status 2 and an encoded password.
  // Each line for the activity log goes to log.
  virtual void LoadDBList(TConnectArray& list, const TEventWriteLogMsg& log) = 0;
  // The entry's id on success, 0 otherwise; the password is stored encoded, or not at all
  // when entry.password is empty.
  virtual int32_t Insert(const TConnectParams& entry) = 0;
  virtual bool Update(int32_t id, const TConnectParams& entry) = 0;
  virtual bool Delete(int32_t id) = 0;
  virtual bool StoreVersion(int32_t id, int32_t version) = 0;
};

}  // namespace vkadmin::ui
