/*
 * Reads and writes the DBList table of the SQLite settings file at path_, opening a fresh
 * TsqliteMForm on it in every call. LoadDBList reports exceptions through the log callback. Insert
 * returns the new id, or 0 on any failure. Update returns false when it throws. Delete and
 * StoreVersion return the helper's own result.
 */
#include "vkadmin_ui/settings_entry_store.h"

#include <exception>

#include "lode/db/db.h"
#include "vkadmin/settings_db.h"

namespace vkadmin::ui {

void SettingsEntryStore::LoadDBList(TConnectArray& list, const TEventWriteLogMsg& log) {
  TsqliteMForm settings(path_, log);
  try {
    settings.LoadDBList(list);
  } catch (const std::exception& e) {
    // The list keeps whatever the helper had added before the exception.
    if (log) log("[Except][SQLiteExecSQL] " + std::string(e.what()));
  }
}

int32_t SettingsEntryStore::Insert(const TConnectParams& entry) {
  TsqliteMForm settings(path_);
  try {
    std::string error;
    settings.FileSettingsExists(path_, error);  // makes the file and its tables when missing
    settings.InsertDBListEntry(entry, nullptr, !entry.password.empty());
    // DBList's ids only grow (AUTOINCREMENT): the largest is the row just written.
    auto q = settings.SQLitetoDataSet("SELECT max(id) AS id FROM DBList");
    // 0 is the failure value: no query, no row, or a NULL maximum, as from an empty table.
    if (!q || q->Data().RecordCount() == 0 || q->Data().FieldByName("id").IsNull()) return 0;
    return q->Data().FieldByName("id").AsInteger();
  } catch (const std::exception&) {
    return 0;
  }
}

bool SettingsEntryStore::Update(int32_t id, const TConnectParams& entry) {
  TsqliteMForm settings(path_);
  try {
    settings.UpdateDBListEntry(id, entry, nullptr, !entry.password.empty());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool SettingsEntryStore::Delete(int32_t id) {
  TsqliteMForm settings(path_);
  // The id is formatted as a decimal number into the statement.
  return settings.SQLiteExecSQL("DELETE FROM DBList WHERE id = " + std::to_string(id) + ";");
}

bool SettingsEntryStore::StoreVersion(int32_t id, int32_t version) {
  TsqliteMForm settings(path_);
  return settings.SaveDBVersionToSqlLite(id, version);
}

}  // namespace vkadmin::ui
