#include "Components/DB/ODBC/Scenario/Scenarios.h"

#include <json/json.h>
#include <web/log.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Components/Constants.h"
#include "Components/DB/ODBC/Scenario/ScenarioFilter.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/JsonText.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"
#include "Models/LoginGate.h"

namespace Components::DB::ODBC::Scenario {

namespace {

using namespace Constants;

constexpr char kQuotaName[] = "scenarios";

// The member that names whose disk quota a scenario counts against; kept on disk only.
constexpr char kOwner[] = "user";

void StorageFailed(Util::Reply& reply, const Util::StorageError& e) {
  reply.error(web::k500InternalServerError, "Storage error", e.what());
}

void TooLarge(Util::Reply& reply, const Util::RecordTooLarge& e) {
  reply.error(web::k413RequestEntityTooLarge, e.what());
}

void NoRoom(Util::Reply& reply, const Util::QuotaExceeded& e) { reply.error(Util::k507InsufficientStorage, e.what()); }

// A scenario deleted or expired after its filter passed the request.
// Replies name a record by its file's name; its folder stays in the log.
void NotFound(Util::Reply& reply, const std::string& sid) {
  reply.error({web::k404NotFound, "404"}, "Not Found " + sid + ".json", ScenarioPath(sid));
}

void CannotOpen(Util::Reply& reply, const std::string& sid) {
  reply.error(web::k500InternalServerError, "Can't open " + sid + ".json", " could not open " + ScenarioPath(sid));
}

// A stored record as a reply writes it: compact, without its owner. None when the record is
// no JSON object.
std::optional<std::string> ReplyText(std::string_view record) {
  const std::optional<std::vector<Util::JsonText::Member>> members = Util::JsonText::ObjectMembers(record);
  if (!members) return std::nullopt;
  const bool escape = web::JsonEscapesUnicode();
  std::string text = "{";
  for (const Util::JsonText::Member& m : *members) {
    if (m.key == kOwner) continue;
    if (text.size() > 1) text += ',';
    Util::JsonText::AppendCompact(text, {m.key.data() - 1, m.key.size() + 2}, escape);  // with its quotes
    text += ':';
    Util::JsonText::AppendCompact(text, m.value, escape);
  }
  text += '}';
  return text;
}

// The scenario list as it goes out: {"scenarios": [...]}, one record read at a time, so the
// reply never stands whole in memory. A record deleted meanwhile is left out.
class ListWriter {
 public:
  explicit ListWriter(std::vector<std::string> sids)
      : sids_(std::move(sids)), pending_("{" + web::ToCompactJson(Json::Value(Key::kScenarios)) + ":[") {}

  long operator()(char* buffer, std::size_t size) {
    while (offset_ == pending_.size()) {
      if (next_ > sids_.size()) return 0;
      pending_.clear();
      offset_ = 0;
      if (next_ == sids_.size()) {
        pending_ = "]}";
        ++next_;
      } else {
        append(sids_[next_++]);
      }
    }
    const std::size_t n = std::min(size, pending_.size() - offset_);
    std::memcpy(buffer, pending_.data() + offset_, n);
    offset_ += n;
    return static_cast<long>(n);
  }

 private:
  void append(const std::string& sid) {
    const Util::FileStore::Text record = ScenarioStore().ReadText(sid);
    if (record.found == Util::FileStore::Found::kAbsent) return;
    std::optional<std::string> text;
    if (record.found == Util::FileStore::Found::kFresh) text = ReplyText(record.text);
    if (!text) {
      LOG_ERROR << "Scenario list: skipped " << ScenarioPath(sid) << ": not a JSON object";
      return;
    }
    if (listed_++ > 0) pending_ = ",";
    pending_ += *text;
  }

  std::vector<std::string> sids_;
  std::size_t next_ = 0;
  std::size_t listed_ = 0;
  std::string pending_;  // what goes out next, from offset_ on
  std::size_t offset_ = 0;
};

}  // namespace

Util::FileStore& ScenarioStore() {
  static Util::FileStore store("scenarios/", "Scenario");
  // A scenario has no date of its own: its file's last change dates it. Kept until deleted
  // unless a lifetime is configured.
  static const bool byFileTime = [] {
    store.SetDatedByFileTime();
    store.SetLifetime(Util::FileStore::kForever);
    store.CountIn(Util::DiskQuota::Server(), kQuotaName);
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

// A text as JSON, written as the store writes its records (characters past U+007F as they
// are).
std::string Quoted(const std::string& text) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, Json::Value(text));
}

// The text of a scenario's record: its members in the order of their names, each value
// compact JSON, "data" as the client sent it without its white space. Written from the
// parts, never from a parsed value, so a save costs about its record's size in memory.
struct RecordParts {
  std::string_view data = "null";  // JSON text
  std::string name;  // JSON text of each
  std::string receiver;
  std::string sid;
  std::string source;
};

std::string RecordText(const RecordParts& parts, const std::string& user) {
  std::string text;
  text.reserve(parts.data.size() + parts.name.size() + parts.receiver.size() + parts.source.size() + 128);
  text += "{\"" + Key::kData + "\":";
  Util::JsonText::AppendCompact(text, parts.data, false);
  for (const auto& [key, value] : {std::pair{&Key::kName, &parts.name}, std::pair{&Key::kReceiver, &parts.receiver},
                                   std::pair{&Key::kSid, &parts.sid}, std::pair{&Key::kSource, &parts.source}}) {
    text += ",\"" + *key + "\":";
    Util::JsonText::AppendCompact(text, *value, false);
  }
  text += std::string(",\"") + kOwner + "\":" + Quoted(user) + "}";
  return text;
}

// Saves the record with its owner, within the owner's disk quota: written aside first, then
// checked and put in place while the quota is held. Answers the record's text; none when put
// is kReplace and the scenario no longer stands.
std::optional<std::string> SaveOwned(const std::string& sid, const RecordParts& parts, const std::string& user,
                                     Util::FileStore::Put put) {
  std::string text = RecordText(parts, user);
  Json::Value owner(Json::objectValue);
  owner[kOwner] = user;
  Util::FileStore::Pending pending = ScenarioStore().Prepare(sid, text, owner);
  Util::DiskQuota& quota = Util::DiskQuota::Server();
  const auto hold = quota.Hold();
  quota.Check(kQuotaName, user, pending.Bytes());
  if (!ScenarioStore().Commit(pending, put)) return std::nullopt;
  return text;
}

}  // namespace

void UploadScenarioHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  LOG_INFO << "---UPLOAD SCENARIO REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonResponses();
  const Filter::ScenarioBody body = req->attributes()->get(Filter::ScenarioBodyEntry());
  const std::string sid = Util::NewGUIDString();
  RecordParts parts{body.data.value_or("null"), Quoted(body.name), Quoted(body.receiver), Quoted(sid),
                    Quoted(body.source)};
  std::optional<std::string> record;
  try {
    record = SaveOwned(sid, parts, Models::LoginUserName(req).value_or(""), Util::FileStore::Put::kCreateOrReplace);
  } catch (const Util::RecordTooLarge& e) {
    return TooLarge(reply, e);
  } catch (const Util::QuotaExceeded& e) {
    return NoRoom(reply, e);
  } catch (const Util::StorageError& e) {
    return StorageFailed(reply, e);
  }
  std::optional<std::string> text = ReplyText(*record);
  if (!text) return CannotOpen(reply, sid);
  reply.jsonText(web::k201Created, std::move(*text));
}

void UpdateScenarioHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                           const std::string& segment) {
  LOG_INFO << "---UPDATE SCENARIO REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonResponses();
  const std::string sid = Util::FileStore::RecordName(segment);
  const Filter::ScenarioBody body = req->attributes()->get(Filter::ScenarioBodyEntry());
  RecordParts parts;
  parts.name = Quoted(body.name);
  Util::FileStore::Text stored;  // holds what parts keep of it
  if (body.data) {
    parts.data = *body.data;
    parts.sid = Quoted(sid);
    parts.source = Quoted(body.source);
    parts.receiver = Quoted(body.receiver);
  } else {
    // A rename: the rest as stored, a member the record lacks as null.
    stored = ScenarioStore().ReadText(sid);
    if (stored.found == Util::FileStore::Found::kAbsent) return NotFound(reply, sid);
    std::optional<std::vector<Util::JsonText::Member>> members;
    if (stored.found == Util::FileStore::Found::kFresh) members = Util::JsonText::ObjectMembers(stored.text);
    if (!members) return CannotOpen(reply, sid);
    auto member = [&](const std::string& key) {
      return std::string(Util::JsonText::Find(*members, key).value_or("null"));
    };
    parts.data = Util::JsonText::Find(*members, Key::kData).value_or("null");
    parts.sid = member(Key::kSid);
    parts.source = member(Key::kSource);
    parts.receiver = member(Key::kReceiver);
  }
  try {
    if (!SaveOwned(sid, parts, Models::LoginUserName(req).value_or(""), Util::FileStore::Put::kReplace))
      return NotFound(reply, sid);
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
  const std::string sid = Util::FileStore::RecordName(segment);
  try {
    if (!ScenarioStore().Delete(sid)) return NotFound(reply, sid);
  } catch (const Util::StorageError& e) {
    return StorageFailed(reply, e);
  }
  reply.noContent();
}

void GetScenarioHandler(const web::HttpRequestPtr&, web::ResponseCallback&& callback, const std::string& segment) {
  LOG_INFO << "---GET SCENARIO REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonResponses();
  const std::string sid = Util::FileStore::RecordName(segment);
  Util::FileStore::Text record;
  try {
    record = ScenarioStore().ReadText(sid);
  } catch (const Util::StorageError& e) {
    return StorageFailed(reply, e);
  }
  if (record.found == Util::FileStore::Found::kAbsent) return NotFound(reply, sid);
  std::optional<std::string> text;
  if (record.found == Util::FileStore::Found::kFresh) text = ReplyText(record.text);
  if (!text) return CannotOpen(reply, sid);
  reply.jsonText(web::k200OK, std::move(*text));
}

void ScenarioListHandler(const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
  LOG_INFO << "---SCENARIO LIST REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonResponses();
  std::vector<std::string> sids;
  try {
    sids = ScenarioStore().Names();
  } catch (const Util::StorageError& e) {
    return StorageFailed(reply, e);
  }
  if (sids.empty()) return reply.noContent();
  reply.jsonStream(web::k200OK, [writer = std::make_shared<ListWriter>(std::move(sids))](
                                    char* buffer, std::size_t size) { return (*writer)(buffer, size); });
}

void InitScenarios() {
  using namespace Constants::Filter;
  auto& app = web::app();
  app.excludeFromStaticFiles(GetScenarioDirPath());
  // Saves parse and write their record, and reads copy theirs, on the reading lane: never
  // on an I/O thread that other clients wait for.
  app.registerHandler(Route::kOdbcNewScenario, &UploadScenarioHandler,
                      {web::Post, web::Options, web::kReading, kDebug, kCommon, kScenarioParam});
  app.registerHandler(Route::kOdbcScenario, &DeleteScenarioHandler,
                      {web::Delete, web::Options, kDebug, kCommon, kContentType, kGUID, kScenario});
  app.registerHandler(Route::kOdbc, &ScenarioListHandler, {web::Get, web::Options, web::kReading, kDebug, kCommon});
  app.registerHandler(Route::kOdbcScenario, &GetScenarioHandler,
                      {web::Get, web::Options, web::kReading, kDebug, kCommon, kContentType, kGUID, kScenario});
  app.registerHandler(
      Route::kOdbcScenario, &UpdateScenarioHandler,
      {web::Put, web::Options, web::kReading, kDebug, kCommon, kContentType, kGUID, kScenario, kScenarioParam});
}

}  // namespace Components::DB::ODBC::Scenario
