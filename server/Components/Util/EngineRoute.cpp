/*
 * Request helpers shared by the engine routes. Each reading step either gives a value, or writes a
 * 422 or 400 answer into the Reply and gives none, so a route stops at the first empty result.
 */
#include "Components/Util/EngineRoute.h"

#include <json/json.h>
#include <lode/bstr.h>
#include <web/log.h>

#include "Components/Constants.h"
#include "Components/Util/Util.h"

namespace Util {

std::shared_ptr<Json::Value> ObjectBody(const web::HttpRequestPtr& req) {
  const std::shared_ptr<Json::Value>& body = req->getJsonObject();
  return body && body->isObject() ? body : nullptr;
}

std::string NoBodyMessage(const web::HttpRequestPtr& req, const std::string& otherwise) {
  if (!req->jsonTooDeep()) return otherwise;
  // The limit quoted is the one the request reports, so the client learns how far to flatten its
  // body.
  return "Request body is nested too deep. At most " + std::to_string(req->jsonStackLimit()) +
         " levels of arrays and objects are allowed.";
}

bool CheckRUText(const std::string& text, int min, int max) {
  if (!IsWholeText(text)) {
    LOG_ERROR << web::ClientText(text) << " has incorrect RU format";
    return false;
  }
  return CheckRUFormat(text, min, max);
}

// Decoding to UTF-16 and back replaces invalid sequences, so the result is valid UTF-8 whatever
// bytes came in.
std::string Printable(const std::string& text) { return lode::Utf16ToUtf8Lossy(lode::Utf8ToUtf16Lossy(text)); }

std::string ValueText(const Json::Value& value) {
  if (value.isString()) return Printable(value.asString());
  if (value.isArray() || value.isObject()) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
  }
  // Scalars give "true"/"false", the number's text, or "" for null.
  return value.asString();
}

std::optional<PathId> TakePathId(const web::HttpRequestPtr& req, const std::string& prefix, Reply& reply) {
  const std::string& path = req->path();
  std::string segment;
  if (const size_t at = path.find(prefix); at != std::string::npos) {
    const size_t from = at + prefix.size();
    // With no later "/", find gives npos and the length overshoots the rest, so substr takes it
    // all. With prefix "/filter/", both "/filter/abc" and "/filter/abc/x" give "abc".
    segment = path.substr(from, path.find('/', from) - from);
  }
  if (const std::optional<GUID> guid = ParseGUID(segment)) return PathId{segment, *guid};
  const std::string message = " ID doesn't fit GUID format:";
  reply.error(web::k400BadRequest, message + segment, prefix + message + web::ClientText(segment));
  return std::nullopt;
}

std::optional<NewTable> ReadNewTable(const web::HttpRequestPtr& req, Reply& reply, const std::set<int>& groups,
                                     const std::string& missingMessage) {
  using Constants::Key::kGroupTable;
  using Constants::Key::kNameTable;
  const std::shared_ptr<Json::Value> body = ObjectBody(req);
  if (!body) {
    reply.error(web::k422UnprocessableEntity, NoBodyMessage(req));
    return std::nullopt;
  }
  if (!body->isMember(kGroupTable) || !body->isMember(kNameTable)) {
    reply.error(web::k422UnprocessableEntity, missingMessage);
    return std::nullopt;
  }
  bool ok = true;
  // Both getters share ok, so one test after them reports either member being of the wrong kind.
  NewTable table{GetJsonInt(body, kGroupTable, ok), GetJsonString(body, kNameTable, ok)};
  if (!ok) {
    reply.error(web::k422UnprocessableEntity, "Fields " + kGroupTable + " and " + kNameTable + " are incorrect.");
    return std::nullopt;
  }
  // The group is tested as a full int before anything narrows it, so 257 is refused rather than
  // wrapping to 1.
  if (!groups.count(table.group) || !CheckRUText(table.name, 1, 500)) {
    reply.error(web::k422UnprocessableEntity, "Request fields have incorrect format.");
    return std::nullopt;
  }
  return table;
}

std::string EngineJson(IGeoInterface* object, bool recursive) {
  lode::BStr text;
  if (recursive)
    object->ToJSONRecursive(text.out());
  else
    object->ToJSON(text.out());
  return BstrToString(text.get());
}

}  // namespace Util
