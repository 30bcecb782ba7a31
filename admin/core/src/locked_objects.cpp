/*
 * Reads the database's locked objects into rows of id, object, group and project text. Unlocks one
 * chosen row or every row, then reads the rows again, so the caller sees the locks left after the
 * unlock.
 */
#include "vkadmin/locked_objects.h"

namespace vkadmin {

int32_t LoadLockedObjects(const std::shared_ptr<wardlock::IVKConnectDB>& db, std::vector<TLockedRow>& rows) {
  // Cleared first, so a failure leaves only the rows read before it.
  rows.clear();
  if (!db) return 1;
  std::shared_ptr<wardlock::IVKLockedObjectList> locks;
  if (const int32_t r = db->GetLockedObjects(locks); r != 0) return r;
  if (!locks) return 1;
  for (int32_t i = 0; i < locks->Count(); ++i) {
    std::shared_ptr<wardlock::IVKLockedObject> lock;
    if (locks->Get(i, lock) != 0 || !lock) return 1;
    rows.push_back(
        {std::to_string(lock->GetID()), lock->GetObjectName(), lock->GetGroupName(), lock->GetProjectName()});
  }
  return 0;
}

int32_t UnlockObjects(const std::shared_ptr<wardlock::IVKConnectDB>& db, bool all, int selected,
                      std::vector<TLockedRow>& rows) {
  if (db) {
    auto unlock = [&](const TLockedRow& row) {
      try {
        db->UnlockObject(std::stoll(row.id));
      } catch (const std::exception&) {}  // an id that is not a number names no lock
    };
    if (all) {
      for (const auto& row : rows) unlock(row);
    } else if (selected >= 0 && static_cast<size_t>(selected) < rows.size()) {
      unlock(rows[static_cast<size_t>(selected)]);
    }
  }
  // Reloaded even without a db, which answers 1 with the rows empty.
  return LoadLockedObjects(db, rows);
}

}  // namespace vkadmin
