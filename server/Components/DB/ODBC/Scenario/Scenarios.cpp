#include "Components/DB/ODBC/Scenario/Scenarios.h"

#include <json/json.h>
#include <web/log.h>

#include <optional>

#include "Components/Constants.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"
#include "Models/LoginGate.h"

namespace Components::DB::ODBC::Scenario {

namespace {

using namespace Constants;

constexpr char kQuotaName[] = "scenarios";

// A string member trimmed; "" when absent (the filter refused other kinds).
std::string Text(const std::shared_ptr<Json::Value>& body, const std::string& key) {
  bool ok = true;
  return Util::GetJsonString(body, key, ok);
}

void StorageFailed(Util::Reply& reply, const Util::StorageError& e) {
  reply.error(web::k500InternalServerError, "Storage error", e.what());
}

void TooLarge(Util::Reply& reply, const Util::RecordTooLarge& e) {
  reply.error(web::k413RequestEntityTooLarge, e.what());
}

void NoRoom(Util::Reply& reply, const Util::QuotaExceeded& e) { reply.error(Util::k507InsufficientStorage, e.what()); }

// The member that names whose disk quota a scenario counts against; kept on disk only.
constexpr char kOwner[] = "user";

Json::Value WithoutOwner(Json::Value record) {
  record.removeMember(kOwner);
  return record;
}

}  // namespace

Util::FileStore& ScenarioStore() {
  static Util::FileStore store("scenarios/", Key::kScenarios, "Scenario");
  // A scenario has no date of its own: its file's last change dates it.
  static const bool byFileTime = [] {
    store.SetDatedByFileTime();
    Util::DiskQuota::Server().AddStore(kQuotaName, [](const std::string& user) { return store.UsageOf(user); });
    return true;
  }();
  (void)byFileTime;
  return store;
}

void SetScenarioDirPath(const std::string& text) {
  ScenarioStore().SetFolder(text);
  ScenarioStore().CreateFolder();
}

std::string GetScenarioDirPath() { return ScenarioStore().Folder(); }

void SetScenarioLifetime(int64_t seconds) { ScenarioStore().SetLifetime(seconds); }

std::string ScenarioPath(const std::string& sid) { return ScenarioStore().Folder() + sid + ".json"; }

namespace {

// Saves the record with its owner, within the owner's disk quota.
void SaveOwned(const std::string& sid, Json::Value record, const std::string& user) {
  record[kOwner] = user;
  Util::DiskQuota& quota = Util::DiskQuota::Server();
  const auto hold = quota.Hold();
  quota.Check(kQuotaName, user, Util::FileStore::RecordBytes(record));
  ScenarioStore().Save(sid, record);
}

}  // namespace

std::vector<Json::Value> IndexFile() { return ScenarioStore().IndexFile(); }

void UploadScenarioHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  LOG_INFO << "---UPLOAD SCENARIO REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonResponses();
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  const std::string sid = Util::NewGUIDString();
  Json::Value record(Json::objectValue);
  record[Key::kSid] = sid;
  record[Key::kName] = Text(body, Key::kName);
  record[Key::kData] = body ? (*body)[Key::kData] : Json::Value();
  record[Key::kSource] = Text(body, Key::kSource);
  record[Key::kReceiver] = Text(body, Key::kReceiver);
  try {
    SaveOwned(sid, record, Models::LoginUserName(req).value_or(""));
  } catch (const Util::RecordTooLarge& e) {
    return TooLarge(reply, e);
  } catch (const Util::QuotaExceeded& e) {
    return NoRoom(reply, e);
  } catch (const Util::StorageError& e) {
    return StorageFailed(reply, e);
  }
  reply.json(web::k201Created, record);
}

void UpdateScenarioHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                           const std::string& segment) {
  LOG_INFO << "---UPDATE SCENARIO REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonResponses();
  const std::string sid = Util::FileStore::RecordName(segment);
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  Json::Value record(Json::objectValue);
  record[Key::kName] = Text(body, Key::kName);
  if (body && body->isMember(Key::kData)) {
    record[Key::kSid] = sid;
    record[Key::kData] = (*body)[Key::kData];
    record[Key::kSource] = Text(body, Key::kSource);
    record[Key::kReceiver] = Text(body, Key::kReceiver);
  } else {
    const std::string path = ScenarioPath(sid);
    const std::optional<Json::Value> stored = Util::FileStore::ReadRecordFile(path);
    if (!stored) return reply.error(web::k500InternalServerError, "Can't open " + path, " could not open " + path);
    for (const std::string* key : {&Key::kData, &Key::kSid, &Key::kSource, &Key::kReceiver})
      record[*key] = stored->get(*key, Json::Value());
  }
  try {
    SaveOwned(sid, record, Models::LoginUserName(req).value_or(""));
  } catch (const Util::RecordTooLarge& e) {
    return TooLarge(reply, e);
  } catch (const Util::QuotaExceeded& e) {
    return NoRoom(reply, e);
  } catch (const Util::StorageError& e) {
    return StorageFailed(reply, e);
  }
  reply.noContent();
}

void DeleteScenarioHandler(const web::HttpRequestPtr&, web::ResponseCallback&& callback, const std::string& segment) {
  LOG_INFO << "---DELETE SCENARIO REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonResponses();
  try {
    ScenarioStore().Delete(Util::FileStore::RecordName(segment));
  } catch (const Util::StorageError& e) {
    return StorageFailed(reply, e);
  }
  reply.noContent();
}

void GetScenarioHandler(const web::HttpRequestPtr&, web::ResponseCallback&& callback, const std::string& segment) {
  LOG_INFO << "---GET SCENARIO REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonResponses();
  const std::string path = ScenarioPath(Util::FileStore::RecordName(segment));
  const std::optional<Json::Value> record = Util::FileStore::ReadRecordFile(path);
  if (!record) return reply.error(web::k500InternalServerError, "Can't open " + path, " could not open " + path);
  reply.json(web::k200OK, WithoutOwner(*record));
}

void ScenarioListHandler(const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
  LOG_INFO << "---SCENARIO LIST REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonResponses();
  std::vector<Json::Value> records;
  try {
    records = IndexFile();
  } catch (const Util::StorageError& e) {
    return StorageFailed(reply, e);
  }
  if (records.empty()) return reply.noContent();
  Json::Value index(Json::objectValue);
  Json::Value& list = index[Key::kScenarios] = Json::Value(Json::arrayValue);
  for (Json::Value& record : records) list.append(WithoutOwner(std::move(record)));
  reply.json(web::k200OK, index);
}

void InitScenarios() {
  using namespace Constants::Filter;
  auto& app = web::app();
  app.excludeFromStaticFiles(GetScenarioDirPath());
  app.registerHandler(Route::kOdbcNewScenario, &UploadScenarioHandler,
                      {web::Post, web::Options, kDebug, kCommon, kScenarioParam});
  app.registerHandler(Route::kOdbcScenario, &DeleteScenarioHandler,
                      {web::Delete, web::Options, kDebug, kCommon, kContentType, kGUID, kScenario});
  app.registerHandler(Route::kOdbc, &ScenarioListHandler, {web::Get, web::Options, kDebug, kCommon});
  app.registerHandler(Route::kOdbcScenario, &GetScenarioHandler,
                      {web::Get, web::Options, kDebug, kCommon, kContentType, kGUID, kScenario});
  app.registerHandler(Route::kOdbcScenario, &UpdateScenarioHandler,
                      {web::Put, web::Options, kDebug, kCommon, kContentType, kGUID, kScenario, kScenarioParam});
}

}  // namespace Components::DB::ODBC::Scenario
