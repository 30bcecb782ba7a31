// The journal, protocol, locks and sessions over one PostgreSQL connection of the
// connector. Each function answers as the connector's slot of the same name; the caller
// holds the connector's lock. Database failures throw lode::db::Error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lode/db/pg_connection.h"
#include "wardlock/journal.h"

namespace wardlock::detail {

using PgConnectionPtr = std::shared_ptr<lode::db::PgConnection>;

// "HH:MM:SS"; hours go past 24, a negative span counts as 0.
std::string Duration(int64_t seconds);

int32_t GetRollbackDepth(const PgConnectionPtr& conn, int32_t& depth);
int32_t SetRollbackDepth(const PgConnectionPtr& conn, int32_t depth);
int32_t GetJournalProjects(const PgConnectionPtr& conn, TJourProjectList& projects);
int32_t GetUserStats(const PgConnectionPtr& conn, std::shared_ptr<IVKUserStatList>& stats);
int32_t GetLogEventObjectTypes(const PgConnectionPtr& conn, std::shared_ptr<IVKLogEventObjectTypeList>& types);
int32_t GetJournalEvents(const PgConnectionPtr& conn, const RVKJournalEventFilter& filter,
                         std::shared_ptr<IVKEventJournalList>& events);
int32_t GetProtocolSessions(const PgConnectionPtr& conn, const RVKProtocolEventFilter& filter,
                            std::shared_ptr<IVKProtocolSessionList>& sessions);
int32_t GetLockedObjects(const PgConnectionPtr& conn, std::shared_ptr<IVKLockedObjectList>& objects);
int32_t UnlockObject(const PgConnectionPtr& conn, int64_t id);
// journal: actionlogs by act_time; otherwise protocol_sessions by run_time.
int32_t DeleteOlderThan(const PgConnectionPtr& conn, bool journal, double dateTime);
// A rollback that was not made, with its reason as the message.
std::shared_ptr<IVKRollbackBackupInfo> RefusedRollback(const std::string& message);
// error: why a refusal (1) was one.
int32_t RollbackAction(const PgConnectionPtr& conn, int32_t actionId, const std::string& method,
                       std::shared_ptr<IVKRollbackBackupInfo>& result, std::string& error);

}  // namespace wardlock::detail
