// The database repair: lagging sequences, owners and grants, and the default-order indexes
// tables lack. The repair installs its service routines in the entry's database, runs its
// queries and removes them again; all its SQL is in the program's text resources. Each
// routine opens its own connection and reports through the log callback only.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vkadmin/connect_types.h"
#include "vkadmin/data_module.h"

namespace vkadmin {

// The repair procedures, as the dialog lists them, with their value in the chosen set.
inline constexpr int kFixSequences = 2;
inline constexpr int kFixOwners = 4;
const std::vector<std::pair<std::string, int>>& RepairProcedures();

// The role that comes to own a repaired database.
inline constexpr const char* kDbOwnerRole = "vk_db_owners";

// Runs the whole script as one command on the open connection and commits it. Nothing
// happens (DoneSuccess false, no message) without a connection or with a blank script; an
// error sets EMessage and closes the connection.
TConResult RunScriptOnConnection(const std::shared_ptr<lode::db::PgConnection>& connection, const std::string& script,
                                 const TENQueryInProgress& progress = nullptr);
// Runs the named resource on a new connection to the entry's database.
bool RunResourceScript(const TConnectParams& entry, const std::string& resName, const TEventWriteLogMsg& log);
// Removes old service routines and installs the repair's.
bool PrepareRepair(const TConnectParams& entry, const TEventWriteLogMsg& log);
// Removes the service routines; "Выполнено" whatever happened.
void FinishRepair(const TConnectParams& entry, const TEventWriteLogMsg& log);
// Moves every sequence that lags behind its column's maximum up to it; ShowOnly lists them
// and changes nothing.
void FixSequences(const TConnectParams& entry, const TEventWriteLogMsg& log, bool ShowOnly = false);
// Owners of the database and its objects and the grants of role_verkant; ShowOnly lists
// what would change and changes nothing.
void FixOwners(const TConnectParams& entry, const TEventWriteLogMsg& log, bool ShowOnly);

// What the schema script default_order_indexes.sql (built in as a text resource) did on the
// entry's database: each table that lacked the index of its kind's default order, by name,
// with the index it got or why it keeps none (a value too long for an index entry, or
// another session holding the table past the script's lock wait). Each table's index is
// made in a transaction of its own: another session's write waits for none but its own
// table's, and a table left without one is tried again by the next run.
struct OrderIndexOutcome {
  std::string table;
  std::string index;
  std::string refusal;  // empty: made
  bool busy = false;  // refused for the table's lock
};
struct OrderIndexReport {
  std::string error;  // why the script did not run or its report could not be read
  std::vector<OrderIndexOutcome> tables;
  size_t Made() const;
};
OrderIndexReport GiveDefaultOrderIndexes(const TConnectParams& entry);
// A line for each table the report names, and the error's; nothing when it names none.
void LogOrderIndexReport(const OrderIndexReport& report, const TEventWriteLogMsg& log);
// The repair's step: "Индексы порядка строк:", the report's lines, "Создано: " + the count.
void FixDefaultOrderIndexes(const TConnectParams& entry, const TEventWriteLogMsg& log);
// The dialog's run over the chosen set: nothing for an empty set; the preparation, then
// each chosen procedure, then (unless ShowOnly) the default-order indexes, then the clean-up.
// Nothing after a failed preparation.
void RunRepair(const TConnectParams& entry, int chosen, bool ShowOnly, const TEventWriteLogMsg& log);

}  // namespace vkadmin
