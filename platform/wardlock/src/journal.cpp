// The journal (actionlogs, al_object_types, backup_*), the protocol (protocol_sessions),
// the rollback depth (vk_settings), locks (vk_object_locks) and active sessions. Nothing
// here writes journal or protocol rows: they are read, deleted and rolled back.
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "item_list.h"
#include "journal_impl.h"
#include "sinks.h"

namespace wardlock::detail {
namespace {

using lode::db::Query;

// Read-only view of one al_object_types row as ReadCategories fills it; restoreMethod_ holds the
// coalesced restore_method, so a NULL column arrives here as "".
class TLogEventObjectType final : public IVKLogEventObjectType {
 public:
  int16_t GetID() const override { return id_; }
  std::string GetObjectType() const override { return objectType_; }
  std::string GetName() const override { return name_; }
  // Answers 1 when the category has no restore method and 0 otherwise; method is set in both
  // cases, so on 1 it comes back empty.
  int32_t GetRestoreMethod(std::string& method) const override {
    method = restoreMethod_;
    return method.empty() ? 1 : 0;
  }
  int16_t id_ = 0;
  std::string objectType_, name_, restoreMethod_;
};

// Keeps categories in the order ReadCategories returns them, ascending id; Get answers 1 with type
// reset for an index out of range.
class TLogEventObjectTypeList final : public IVKLogEventObjectTypeList {
 public:
  int32_t Count() const override { return static_cast<int32_t>(items_.size()); }
  int32_t Get(int32_t index, std::shared_ptr<IVKLogEventObjectType>& type) const override {
    type.reset();
    if (index < 0 || static_cast<size_t>(index) >= items_.size()) return 1;
    type = items_[index];
    return 0;
  }
  // Both lookups return the first match in id order, so when two rows share a name or object type
  // the one with the lower id wins; no match answers 1 with type reset.
  int32_t FindByName(const std::string& name, std::shared_ptr<IVKLogEventObjectType>& type) const override {
    return Find([&](const TLogEventObjectType& t) { return t.name_ == name; }, type);
  }
  int32_t FindByObjectType(const std::string& objectType, std::shared_ptr<IVKLogEventObjectType>& type) const override {
    return Find([&](const TLogEventObjectType& t) { return t.objectType_ == objectType; }, type);
  }
  std::vector<std::shared_ptr<TLogEventObjectType>> items_;

 private:
  template <class Pred>
  int32_t Find(Pred pred, std::shared_ptr<IVKLogEventObjectType>& type) const {
    type.reset();
    for (const auto& t : items_)
      if (pred(*t)) {
        type = t;
        return 0;
      }
    return 1;
  }
};

// One actionlogs row as GetJournalEvents reads it; actType_ holds display text from ActTypeText
// rather than the stored code, and a NULL category or object id reads as 0.
class TEventJournalInfo final : public IVKEventJournalInfo {
 public:
  int32_t GetActionID() const override { return id_; }
  std::string GetActType() const override { return actType_; }
  std::string GetUserName() const override { return userName_; }
  std::string GetObjName() const override { return objName_; }
  std::string GetObjType() const override { return objType_; }
  int16_t GetObjTypeID() const override { return objTypeId_; }
  double GetActTime() const override { return actTime_; }
  std::string GetProject() const override { return project_; }
  int32_t GetObjectID() const override { return objectId_; }
  std::string GetObjGUID() const override { return guid_; }
  bool GetObjGUIDIsNull() const override { return guidIsNull_; }
  bool GetCanBeReverted() const override { return canBeReverted_; }

  int32_t id_ = 0, objectId_ = 0;
  int16_t objTypeId_ = 0;
  double actTime_ = 0;
  std::string actType_, userName_, objName_, objType_, project_, guid_;
  // guidIsNull_ lets a caller tell a NULL obj_guid apart from whatever text AsString gives for it;
  // canBeReverted_ is the can_revert column computed in the query.
  bool guidIsNull_ = true, canBeReverted_ = false;
};

// The outcome of a rollback that reached a decision: restored_ is true only after a successful
// update, and message_ is then empty.
class TRollbackBackupInfo final : public IVKRollbackBackupInfo {
 public:
  TRollbackBackupInfo(bool restored, std::string message) : restored_(restored), message_(std::move(message)) {}
  bool GetRestored() const override { return restored_; }
  std::string GetMessage() const override { return message_; }

 private:
  bool restored_;
  std::string message_;
};

// stopTime_ is 0 for a session with no stop_time; sessionTime_ is the hh:mm:ss text from Duration.
class TProtocolSession final : public IVKProtocolSession {
 public:
  int32_t GetID() const override { return id_; }
  std::string GetUserName() const override { return userName_; }
  double GetRunTime() const override { return runTime_; }
  double GetStopTime() const override { return stopTime_; }
  std::string GetSessionTime() const override { return sessionTime_; }
  std::string GetAppName() const override { return appName_; }
  std::string GetProjectName() const override { return projectName_; }

  int32_t id_ = 0;
  double runTime_ = 0, stopTime_ = 0;
  std::string userName_, sessionTime_, appName_, projectName_;
};

// The three int64 times are whole seconds since the Unix epoch, as floor(extract(epoch ...)) gives
// them, and 0 where the catalogue column is NULL; sessionLong_ is the time since backend start as
// Duration text.
class TUserStatInfo final : public IVKUserStatInfo {
 public:
  int32_t GetPID() const override { return pid_; }
  std::string GetUserName() const override { return userName_; }
  std::string GetAppName() const override { return appName_; }
  std::string GetClientAddr() const override { return clientAddr_; }
  std::string GetClientHostname() const override { return clientHostname_; }
  std::string GetState() const override { return state_; }
  std::string GetSessionLong() const override { return sessionLong_; }
  int64_t GetSessionStart() const override { return sessionStart_; }
  int64_t GetQueryStart() const override { return queryStart_; }
  int64_t GetStateChange() const override { return stateChange_; }

  int32_t pid_ = 0;
  std::string userName_, appName_, clientAddr_, clientHostname_, state_, sessionLong_;
  int64_t sessionStart_ = 0, queryStart_ = 0, stateChange_ = 0;
};

class TLockedObject final : public IVKLockedObject {
 public:
  int64_t GetID() const override { return id_; }
  std::string GetObjectName() const override { return objectName_; }
  std::string GetGroupName() const override { return groupName_; }
  std::string GetProjectName() const override { return projectName_; }

  int64_t id_ = 0;
  std::string objectName_, groupName_, projectName_;
};

// to_regclass yields NULL instead of raising for an unknown relation, so a missing table answers
// false rather than throwing; qualified is schema-qualified text such as "public.actionlogs".
bool TableExists(const PgConnectionPtr& conn, const char* qualified) {
  Query q(conn);
  q.SetSQL("SELECT to_regclass(:name) IS NOT NULL AS present");
  q.SetString("name", qualified);
  q.Open();
  return q.Data().FieldByName("present").AsBoolean();
}

// Hands each statement's text to Sql before it runs; parameter values are bound separately and are
// not part of that text.
void Log(const std::string& sql) { Sql(sql); }

// Runs one write and commits it (the layer opens a transaction for every write); a
// failure rolls back, so the connection is left without a transaction either way.
int64_t ExecuteCommitted(const PgConnectionPtr& conn, Query& q) {
  try {
    const int64_t rows = q.Execute();
    conn->Commit();
    return rows;
  } catch (...) {
    try {
      conn->Rollback();
    } catch (...) {}
    throw;
  }
}

// A name that may stand in a statement as it is: lower-case letters, digits and "_".
bool IsPlainName(const std::string& name, size_t maxLength) {
  // Callers pass 63, PostgreSQL's identifier length limit, or 56 for the part after backup_; table
  // names are written into statement text only after passing this check.
  if (name.empty() || name.size() > maxLength) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// ^backup_[a-z0-9_]{1,56}$
bool IsBackupTableName(const std::string& name) {
  // The 7-character prefix plus at most 56 characters keeps the whole name within 63; "backup_"
  // alone fails because the remainder must not be empty.
  static const std::string kPrefix = "backup_";
  return name.size() > kPrefix.size() && name.compare(0, kPrefix.size(), kPrefix) == 0 &&
         IsPlainName(name.substr(kPrefix.size()), 56);
}

// Double-quotes an identifier and doubles any inner quote: a"b becomes "a""b". Table names
// reaching here are plain lower-case, so quoting them does not change which table PostgreSQL
// resolves.
std::string Ident(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Maps a stored act_type code to the text shown in the journal; any code outside the five listed
// gets the fallback label instead of failing.
std::string ActTypeText(int type) {
  switch (type) {
    case atInsert: return "Вставка";
    case atUpdate: return "Обновление";
    case atDelete: return "Удаление";
    case atObjectBlock: return "Утверждение";
    case atObjectUnblock: return "Снятие утверждения";
    default: return "Неизвестно";
  }
}

// LIKE text that matches s literally.
std::string LikeLiteral(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// NULL reads as 0; otherwise the field text goes through std::stoll, which throws on text that
// does not start with a number.
int64_t Int64Of(lode::db::Field& f) { return f.IsNull() ? 0 : std::stoll(std::string(f.Text())); }

// Returns an empty list when al_object_types is missing, so a database without the table behaves
// as one with no categories.
std::vector<std::shared_ptr<TLogEventObjectType>> ReadCategories(const PgConnectionPtr& conn) {
  std::vector<std::shared_ptr<TLogEventObjectType>> out;
  if (!TableExists(conn, "public.al_object_types")) return out;
  static constexpr const char* kSql =
      "SELECT id, name, object_type, coalesce(restore_method, '') AS restore_method FROM public.al_object_types "
      "ORDER BY id";
  Log(kSql);
  Query q(conn);
  q.SetSQL(kSql);
  q.Open();
  for (auto& d = q.Data(); !d.Eof(); d.Next()) {
    auto t = std::make_shared<TLogEventObjectType>();
    t->id_ = static_cast<int16_t>(d.FieldByName("id").AsInteger());
    t->name_ = d.FieldByName("name").AsString();
    t->objectType_ = d.FieldByName("object_type").AsString();
    t->restoreMethod_ = d.FieldByName("restore_method").AsString();
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// Hours are not wrapped at 24: 90061 seconds gives "25:01:01". Negative input is clamped and gives
// "00:00:00".
std::string Duration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return text;
}

// Answers 1 with depth 0 when vk_settings is missing, the rollback_depth row is absent or its
// value is NULL; the value is stored as text and parsed with std::stoi.
int32_t GetRollbackDepth(const PgConnectionPtr& conn, int32_t& depth) {
  depth = 0;
  if (!TableExists(conn, "public.vk_settings")) return 1;
  static constexpr const char* kSql = "SELECT value FROM public.vk_settings WHERE key = 'rollback_depth'";
  Log(kSql);
  Query q(conn);
  q.SetSQL(kSql);
  q.Open();
  if (q.Data().Eof() || q.Data().FieldByName("value").IsNull()) return 1;
  depth = std::stoi(q.Data().FieldByName("value").AsString());
  return 0;
}

// A negative depth or a missing table answers 1 without writing; otherwise the depth is upserted
// as text, and ON CONFLICT (key) needs a unique constraint on key.
int32_t SetRollbackDepth(const PgConnectionPtr& conn, int32_t depth) {
  if (depth < 0 || !TableExists(conn, "public.vk_settings")) return 1;
  static constexpr const char* kSql =
      "INSERT INTO public.vk_settings (key, value) VALUES ('rollback_depth', :depth)"
      " ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value";
  Log(kSql);
  Query q(conn);
  q.SetSQL(kSql);
  q.SetString("depth", std::to_string(depth));
  // The row count is not checked; a failure reaches the caller as an exception after
  // ExecuteCommitted has rolled back.
  ExecuteCommitted(conn, q);
  return 0;
}

// A missing actionlogs still answers 0 with an empty list; NULL projects are left out, and
// DISTINCT gives each name once, sorted.
int32_t GetJournalProjects(const PgConnectionPtr& conn, TJourProjectList& projects) {
  projects.clear();
  if (!TableExists(conn, "public.actionlogs")) return 0;
  static constexpr const char* kSql =
      "SELECT DISTINCT project FROM public.actionlogs WHERE project IS NOT NULL ORDER BY project";
  Log(kSql);
  Query q(conn);
  q.SetSQL(kSql);
  q.Open();
  for (auto& d = q.Data(); !d.Eof(); d.Next()) projects.push_back(d.FieldByName("project").AsString());
  return 0;
}

int32_t GetUserStats(const PgConnectionPtr& conn, std::shared_ptr<IVKUserStatList>& stats) {
  // What the view vk_v_activedbserverusers shows, read from the catalogue itself so that
  // every schema version answers.
  static constexpr const char* kSql =
      "SELECT pid, usename::text AS username, application_name, client_addr::text AS client_addr, client_hostname,"
      " state, floor(extract(epoch FROM now() - backend_start))::bigint AS session_seconds,"
      " floor(extract(epoch FROM backend_start))::bigint AS session_start,"
      " floor(extract(epoch FROM query_start))::bigint AS query_start,"
      " floor(extract(epoch FROM state_change))::bigint AS state_change"
      " FROM pg_catalog.pg_stat_activity WHERE datname = current_database() AND backend_type = 'client backend'"
      " ORDER BY pid";
  // The WHERE keeps only client connections to the current database, so background processes and
  // sessions of other databases are not listed.
  Log(kSql);
  Query q(conn);
  q.SetSQL(kSql);
  q.Open();
  auto list = std::make_shared<TItemList<std::shared_ptr<IVKUserStatInfo>, IVKUserStatList>>();
  for (auto& d = q.Data(); !d.Eof(); d.Next()) {
    auto s = std::make_shared<TUserStatInfo>();
    s->pid_ = d.FieldByName("pid").AsInteger();
    s->userName_ = d.FieldByName("username").AsString();
    s->appName_ = d.FieldByName("application_name").AsString();
    s->clientAddr_ = d.FieldByName("client_addr").AsString();
    s->clientHostname_ = d.FieldByName("client_hostname").AsString();
    s->state_ = d.FieldByName("state").AsString();
    // session_seconds is now minus backend_start in whole seconds; a NULL timestamp, such as
    // query_start before a connection has run a query, reads as 0 through Int64Of.
    s->sessionLong_ = Duration(Int64Of(d.FieldByName("session_seconds")));
    s->sessionStart_ = Int64Of(d.FieldByName("session_start"));
    s->queryStart_ = Int64Of(d.FieldByName("query_start"));
    s->stateChange_ = Int64Of(d.FieldByName("state_change"));
    list->items_.push_back(std::move(s));
  }
  stats = std::move(list);
  return 0;
}

// Always answers 0; a missing category table gives an empty list.
int32_t GetLogEventObjectTypes(const PgConnectionPtr& conn, std::shared_ptr<IVKLogEventObjectTypeList>& types) {
  auto list = std::make_shared<TLogEventObjectTypeList>();
  list->items_ = ReadCategories(conn);
  types = std::move(list);
  return 0;
}

int32_t GetJournalEvents(const PgConnectionPtr& conn, const RVKJournalEventFilter& filter,
                         std::shared_ptr<IVKEventJournalList>& events) {
  auto list = std::make_shared<TItemList<std::shared_ptr<IVKEventJournalInfo>, IVKEventJournalList>>();
  // Without actionlogs the call succeeds with an empty list rather than an error.
  if (!TableExists(conn, "public.actionlogs")) {
    events = std::move(list);
    return 0;
  }
  // Whether an action has a backup row, per category whose backup table exists; the
  // table names come from the catalogue and pass the name rule before they are written.
  std::string revertible = "false";
  // Example: category 3 with an existing backup_docs and category 5 without a method give CASE
  // a.obj_type_id WHEN 3 THEN EXISTS (SELECT 1 FROM public."backup_docs" b WHERE b.id_action =
  // a.id_action) ELSE false END; with no usable category the expression stays the literal false.
  for (const auto& c : ReadCategories(conn)) {
    if (!IsBackupTableName(c->restoreMethod_) || !TableExists(conn, ("public." + c->restoreMethod_).c_str())) continue;
    if (revertible == "false") revertible = "CASE a.obj_type_id";
    revertible += " WHEN " + std::to_string(c->id_) + " THEN EXISTS (SELECT 1 FROM public." + Ident(c->restoreMethod_) +
                  " b WHERE b.id_action = a.id_action)";
  }
  if (revertible != "false") revertible += " ELSE false END";

  // Builds a PostgreSQL array literal of the act types whose bit is set in EventTypes, e.g.
  // "{1,3}" when the bits for types 1 and 3 are set; no set bit gives "{}", ANY over an empty
  // array matches nothing, and the list comes back empty.
  std::string types = "{";
  for (int t = atInsert; t <= atObjectUnblock; ++t)
    if (filter.EventTypes & (1u << t)) types += (types.size() > 1 ? "," : "") + std::to_string(t);
  types += "}";

  // The LEFT JOIN keeps actions whose category row is gone; types is bound as text and cast to
  // smallint[] by the server.
  std::string sql =
      "SELECT a.id_action, a.act_type, a.username, a.obj_name, a.obj_type_id, a.act_time, a.project, a.id_object,"
      " a.obj_guid::text AS obj_guid, t.object_type, " +
      revertible +
      " AS can_revert FROM public.actionlogs a LEFT JOIN public.al_object_types t ON t.id = a.obj_type_id"
      " WHERE a.act_type = ANY (CAST(:types AS smallint[]))";
  // BETWEEN includes both ends of the period.
  if (filter.UsePeriod) sql += " AND a.act_time BETWEEN CAST(:from AS timestamp) AND CAST(:to AS timestamp)";
  if (filter.UseCat) sql += " AND a.obj_type_id = :category";
  if (filter.UseUsername) sql += " AND a.username = :username";
  if (filter.UseProject) sql += " AND a.project = :project";
  // A case-insensitive substring match; LikeLiteral makes any % or _ in the search text match
  // itself instead of acting as a wildcard.
  if (filter.UseObjName) sql += " AND a.obj_name ILIKE '%' || :objname || '%' ESCAPE '\\'";
  // id_action breaks ties between actions with the same act_time, so repeated calls list them in
  // the same order.
  sql += " ORDER BY a.act_time, a.id_action";
  Log(sql);
  Query q(conn);
  q.SetSQL(sql);
  q.SetString("types", types);
  if (filter.UsePeriod) {
    q.SetDateTime("from", filter.EventDateTimeFrom);
    q.SetDateTime("to", filter.EventDateTimeTo);
  }
  if (filter.UseCat) q.SetInt32("category", filter.ObjTypeId);
  if (filter.UseUsername) q.SetString("username", filter.Username);
  if (filter.UseProject) q.SetString("project", filter.Project);
  if (filter.UseObjName) q.SetString("objname", LikeLiteral(filter.ObjName));
  q.Open();
  for (auto& d = q.Data(); !d.Eof(); d.Next()) {
    auto e = std::make_shared<TEventJournalInfo>();
    e->id_ = d.FieldByName("id_action").AsInteger();
    e->actType_ = ActTypeText(d.FieldByName("act_type").AsInteger());
    e->userName_ = d.FieldByName("username").AsString();
    e->objName_ = d.FieldByName("obj_name").AsString();
    auto& typeId = d.FieldByName("obj_type_id");
    e->objTypeId_ = typeId.IsNull() ? 0 : static_cast<int16_t>(typeId.AsInteger());
    e->actTime_ = d.FieldByName("act_time").AsDateTime();
    e->project_ = d.FieldByName("project").AsString();
    auto& objectId = d.FieldByName("id_object");
    e->objectId_ = objectId.IsNull() ? 0 : objectId.AsInteger();
    auto& guid = d.FieldByName("obj_guid");
    e->guidIsNull_ = guid.IsNull();
    e->guid_ = guid.AsString();
    e->objType_ = d.FieldByName("object_type").AsString();
    e->canBeReverted_ = d.FieldByName("can_revert").AsBoolean();
    list->items_.push_back(std::move(e));
  }
  events = std::move(list);
  return 0;
}

// A missing protocol_sessions answers 0 with an empty list; WHERE true lets each enabled filter be
// appended with AND.
int32_t GetProtocolSessions(const PgConnectionPtr& conn, const RVKProtocolEventFilter& filter,
                            std::shared_ptr<IVKProtocolSessionList>& sessions) {
  auto list = std::make_shared<TItemList<std::shared_ptr<IVKProtocolSession>, IVKProtocolSessionList>>();
  if (!TableExists(conn, "public.protocol_sessions")) {
    sessions = std::move(list);
    return 0;
  }
  // While stop_time is NULL, seconds runs up to localtimestamp, so an open session shows its time
  // so far.
  std::string sql =
      "SELECT id, username, app_name, project_name, run_time, stop_time,"
      " floor(extract(epoch FROM coalesce(stop_time, localtimestamp) - run_time))::bigint AS seconds"
      " FROM public.protocol_sessions WHERE true";
  if (filter.UseUsername) sql += " AND username = :username";
  if (filter.UseProject) sql += " AND project_name = :project";
  // The period bounds the session start only: a session that began inside it is listed even if it
  // stopped later.
  if (filter.UseDate) sql += " AND run_time BETWEEN CAST(:from AS timestamp) AND CAST(:to AS timestamp)";
  sql += " ORDER BY run_time, id";
  Log(sql);
  Query q(conn);
  q.SetSQL(sql);
  if (filter.UseUsername) q.SetString("username", filter.Username);
  if (filter.UseProject) q.SetString("project", filter.Project);
  if (filter.UseDate) {
    q.SetDateTime("from", filter.RunDateTime);
    q.SetDateTime("to", filter.StopDateTime);
  }
  q.Open();
  for (auto& d = q.Data(); !d.Eof(); d.Next()) {
    auto s = std::make_shared<TProtocolSession>();
    s->id_ = d.FieldByName("id").AsInteger();
    s->userName_ = d.FieldByName("username").AsString();
    s->appName_ = d.FieldByName("app_name").AsString();
    s->projectName_ = d.FieldByName("project_name").AsString();
    s->runTime_ = d.FieldByName("run_time").AsDateTime();
    auto& stop = d.FieldByName("stop_time");
    s->stopTime_ = stop.IsNull() ? 0 : stop.AsDateTime();
    s->sessionTime_ = Duration(Int64Of(d.FieldByName("seconds")));
    list->items_.push_back(std::move(s));
  }
  sessions = std::move(list);
  return 0;
}

// A missing lock table answers 0 with an empty list, whereas UnlockObject answers 1 for it.
int32_t GetLockedObjects(const PgConnectionPtr& conn, std::shared_ptr<IVKLockedObjectList>& objects) {
  auto list = std::make_shared<TItemList<std::shared_ptr<IVKLockedObject>, IVKLockedObjectList>>();
  if (TableExists(conn, "public.vk_object_locks")) {
    static constexpr const char* kSql =
        "SELECT id, object_name, group_name, project_name FROM public.vk_object_locks ORDER BY id";
    Log(kSql);
    Query q(conn);
    q.SetSQL(kSql);
    q.Open();
    for (auto& d = q.Data(); !d.Eof(); d.Next()) {
      auto o = std::make_shared<TLockedObject>();
      o->id_ = Int64Of(d.FieldByName("id"));
      o->objectName_ = d.FieldByName("object_name").AsString();
      o->groupName_ = d.FieldByName("group_name").AsString();
      o->projectName_ = d.FieldByName("project_name").AsString();
      list->items_.push_back(std::move(o));
    }
  }
  objects = std::move(list);
  return 0;
}

// Answers 0 only when exactly one lock row was deleted; an unknown id deletes nothing and answers
// 1. The id is bound as decimal text and cast to bigint by the server.
int32_t UnlockObject(const PgConnectionPtr& conn, int64_t id) {
  if (!TableExists(conn, "public.vk_object_locks")) return 1;
  static constexpr const char* kSql = "DELETE FROM public.vk_object_locks WHERE id = CAST(:id AS bigint)";
  Log(kSql);
  Query q(conn);
  q.SetSQL(kSql);
  q.SetString("id", std::to_string(id));
  return ExecuteCommitted(conn, q) == 1 ? 0 : 1;
}

// Deletes rows strictly earlier than dateTime, so a row stamped exactly at dateTime stays; journal
// picks between two fixed statements. Answers 1 only when the table is missing.
int32_t DeleteOlderThan(const PgConnectionPtr& conn, bool journal, double dateTime) {
  const char* table = journal ? "public.actionlogs" : "public.protocol_sessions";
  if (!TableExists(conn, table)) return 1;
  const std::string sql = journal ? "DELETE FROM public.actionlogs WHERE act_time < CAST(:before AS timestamp)"
                                  : "DELETE FROM public.protocol_sessions WHERE run_time < CAST(:before AS timestamp)";
  Log(sql);
  Query q(conn);
  q.SetSQL(sql);
  q.SetDateTime("before", dateTime);
  ExecuteCommitted(conn, q);
  return 0;
}

// Builds a not-restored result carrying message, without touching the database.
std::shared_ptr<IVKRollbackBackupInfo> RefusedRollback(const std::string& message) {
  return std::make_shared<TRollbackBackupInfo>(false, message);
}

// Answers 1 with error when the request cannot be judged (no journal, unknown action, wrong or
// unusable method, no shared columns); answers 0 with result once a decision is made, and restored
// is true only after the update changed a row.
int32_t RollbackAction(const PgConnectionPtr& conn, int32_t actionId, const std::string& method,
                       std::shared_ptr<IVKRollbackBackupInfo>& result, std::string& error) {
  // answer fills result and returns 0, so each refusal below ends the call as a success with
  // restored false.
  auto answer = [&](bool restored, const std::string& message) {
    result = std::make_shared<TRollbackBackupInfo>(restored, message);
    return 0;
  };
  if (!TableExists(conn, "public.actionlogs") || !TableExists(conn, "public.al_object_types")) {
    error = "В базе данных нет журнала событий";
    return 1;
  }
  static constexpr const char* kAction =
      "SELECT a.act_type, t.object_type, coalesce(t.restore_method, '') AS restore_method"
      " FROM public.actionlogs a LEFT JOIN public.al_object_types t ON t.id = a.obj_type_id"
      " WHERE a.id_action = :id";
  Log(kAction);
  Query q(conn);
  q.SetSQL(kAction);
  q.SetInt32("id", actionId);
  q.Open();
  if (q.Data().Eof()) {
    error = "Действия " + std::to_string(actionId) + " нет в журнале";
    return 1;
  }
  const int actType = q.Data().FieldByName("act_type").AsInteger();
  const std::string objectType = q.Data().FieldByName("object_type").AsString();
  const std::string stored = q.Data().FieldByName("restore_method").AsString();
  // The three values are copied out first, so the cursor can be closed before the next queries on
  // the same connection.
  q.Close();
  // method must equal the category's stored restore method exactly, and a category without one
  // refuses every method; only the action's own backup table can be named this way.
  if (stored.empty() || method != stored) {
    error = "Метод восстановления «" + method + "» не является методом категории действия";
    return 1;
  }
  // Both names are written into statement text below, so they must pass the name rules: objectType
  // up to 63 plain characters, the backup table by its backup_ pattern.
  if (!IsBackupTableName(stored) || !IsPlainName(objectType, 63)) {
    error = "Недопустимое имя таблицы в категории действия";
    return 1;
  }
  // An insert has no earlier state to restore; this is a decision, not an error, so it answers 0
  // with restored false.
  if (actType == atInsert)
    return answer(false, "Действие было вставкой: восстанавливать нечего, запись удаляется средствами системы");

  // The columns the catalogue table and its backup table share, and the primary key.
  static constexpr const char* kColumns =
      "SELECT a.attname::text AS name,"
      " EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = a.attrelid AND i.indisprimary"
      " AND a.attnum = ANY (i.indkey)) AS is_key"
      " FROM pg_attribute a WHERE a.attrelid = to_regclass(:target) AND a.attnum > 0 AND NOT a.attisdropped"
      " AND EXISTS (SELECT 1 FROM pg_attribute b WHERE b.attrelid = to_regclass(:backup) AND b.attname = a.attname"
      " AND b.attnum > 0 AND NOT b.attisdropped) ORDER BY a.attnum";
  // Example: docs with id (primary key), name and note, and backup_docs with id, name, id_action
  // and backup_time, give keys {id} and values {name}; columns found in only one table are left
  // out.
  Query cols(conn);
  cols.SetSQL(kColumns);
  cols.SetString("target", "public." + objectType);
  cols.SetString("backup", "public." + stored);
  cols.Open();
  std::vector<std::string> keys, values;
  for (auto& d = cols.Data(); !d.Eof(); d.Next())
    (d.FieldByName("is_key").AsBoolean() ? keys : values).push_back(d.FieldByName("name").AsString());
  cols.Close();
  // Without a key the UPDATE could not match the row, and without values it would have nothing to
  // SET, so both lists must be non-empty.
  if (keys.empty() || values.empty()) {
    error = "Таблица " + objectType + " и её резервная копия не имеют общего первичного ключа и данных";
    return 1;
  }

  // With keys {id} and values {name} this yields UPDATE public."docs" t SET "name" = b."name" FROM
  // (...) b WHERE t."id" = b."id"; the subquery takes the action's newest backup row by
  // backup_time, then backup_id.
  std::string sql = "UPDATE public." + Ident(objectType) + " t SET ";
  for (size_t i = 0; i < values.size(); ++i) sql += (i ? ", " : "") + Ident(values[i]) + " = b." + Ident(values[i]);
  sql += " FROM (SELECT * FROM public." + Ident(stored) +
         " WHERE id_action = :id ORDER BY backup_time DESC, backup_id DESC LIMIT 1) b WHERE ";
  for (size_t i = 0; i < keys.size(); ++i)
    sql += (i ? " AND " : "") + ("t." + Ident(keys[i])) + " = b." + Ident(keys[i]);

  // Counting first separates a missing backup row from a backup whose target row is gone, since
  // both would make the UPDATE change zero rows.
  static constexpr const char* kHasBackup = "SELECT count(*) AS n FROM public.";
  Query has(conn);
  has.SetSQL(kHasBackup + Ident(stored) + " WHERE id_action = :id");
  has.SetInt32("id", actionId);
  has.Open();
  const bool backedUp = has.Data().FieldByName("n").AsInteger() > 0;
  has.Close();
  if (!backedUp) return answer(false, "Резервной копии действия нет");

  Log(sql);
  Query update(conn);
  update.SetSQL(sql);
  update.SetInt32("id", actionId);
  // Zero updated rows means no row in the catalogue table has the backed-up key any more; UPDATE
  // does not insert, so a deleted row is not recreated.
  if (ExecuteCommitted(conn, update) == 0)
    return answer(false,
                  "Записи объекта больше нет: удалённая запись каталога не восстанавливается, её таблица данных не "
                  "вернётся вместе с ней");
  // Reached only after the update has committed and changed at least one row.
  Info("Действие " + std::to_string(actionId) + " откачено из " + stored);
  return answer(true, "");
}

}  // namespace wardlock::detail
