#include "Components/DB/ODBC/Scenario/ScenarioFilter.h"

#include <lode/utf.h>
#include <web/log.h>

#include <optional>
#include <string>

#include "Components/Constants.h"
#include "Components/DB/ODBC/Scenario/Scenarios.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/JsonText.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"

namespace Components::DB::ODBC::Scenario::Filter {

using namespace Constants;

namespace {

// Whether "data" of the body as sent nests deeper than the bound: checked on the text, so
// such a body is refused before it is parsed at all.
bool DataTooDeep(const web::HttpRequestPtr& req) {
  if (req->contentType() != web::CT_APPLICATION_JSON) return false;
  const std::optional<std::vector<Util::JsonText::Member>> members = Util::JsonText::ObjectMembers(req->body());
  if (!members) return false;  // the body check answers it
  const std::optional<std::string_view> data = Util::JsonText::Find(*members, Key::kData);
  return data && Util::JsonText::Depth(*data) > kMaxDataDepth;
}

// Every text of the value, member names included, is UTF-8.
bool IsUtf8Throughout(const Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    return lode::IsValidUtf8(std::string_view(begin, static_cast<size_t>(end - begin)));
  }
  if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!lode::IsValidUtf8(it.name()) || !IsUtf8Throughout(*it)) return false;
  } else if (value.isArray()) {
    for (const Json::Value& element : value)
      if (!IsUtf8Throughout(element)) return false;
  }
  return true;
}

}  // namespace

void ScenarioParamFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                   web::FilterChainCallback&& fccb) {
  if (req->method() == web::Options) return fccb();
  Util::Reply reply(fcb, "ScenarioParamFilter");
  reply.jsonResponses();
  auto refuse = [&reply](const std::string& key) {
    reply.error(web::k422UnprocessableEntity, key + " is incorrect", key + "is incorrect!");
  };
  if (DataTooDeep(req)) {
    const std::string message = Key::kData + " is nested deeper than " + std::to_string(kMaxDataDepth) + " levels";
    return reply.error(web::k422UnprocessableEntity, message);
  }
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body) return reply.error(web::k422UnprocessableEntity, "Body is required", "body is required!");
  // Texts are stored as sent: each must be whole UTF-8, as every text route takes them.
  if (!(*body)[Key::kName].isString() || !Util::IsWholeText((*body)[Key::kName].asString())) return refuse(Key::kName);
  for (const std::string* key : {&Key::kSource, &Key::kReceiver})
    if (body->isMember(*key) && (!(*body)[*key].isString() || !Util::IsWholeText((*body)[*key].asString())))
      return refuse(*key);
  if (!body->isMember(Key::kData) && req->method() != web::Put)
    return reply.error(web::k422UnprocessableEntity, Key::kData + " is required!", Key::kData + "is required!");
  if (body->isMember(Key::kData) && !IsUtf8Throughout((*body)[Key::kData])) return refuse(Key::kData);
  fccb();
}

void ScenarioFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                              web::FilterChainCallback&& fccb) {
  if (req->method() == web::Options) return fccb();
  // The whole segment must be a GUID, so that no identifier names a file elsewhere.
  Util::Reply reply(fcb, "ScenarioFilter");
  const std::optional<Util::PathId> id = Util::TakePathId(req, Prefix::kScenario, reply);
  if (!id) return;
  reply.jsonResponses();
  const std::string sid = Util::GUIDToString(id->guid);
  const std::string path = ScenarioPath(sid);
  bool stands = false;
  try {
    stands = ScenarioStore().Contains(sid);  // an expired or deleted one does not
  } catch (const Util::StorageError& e) {
    return reply.error(web::k500InternalServerError, "Storage error", e.what());
  }
  if (!stands) return reply.error({web::k404NotFound, "404"}, "Not Found " + path);
  LOG_INFO << "[ScenarioFilter] " << path;
  fccb();
}

}  // namespace Components::DB::ODBC::Scenario::Filter
