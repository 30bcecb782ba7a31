/*
 * Checks scenario requests before their handlers run. ScenarioParamFilter reads the JSON body as a
 * list of members without parsing it whole. It takes "name" (required) and "source" and "receiver"
 * (optional) as trimmed UTF-8 texts, and keeps "data" as a view into the body, bounded in depth.
 * It attaches the result to the request for the handlers. ScenarioFilter passes a request on only
 * while the store still holds the scenario its GUID segment names. OPTIONS requests pass both
 * filters untouched.
 */
#include "Components/DB/ODBC/Scenario/ScenarioFilter.h"

#include <json/json.h>
#include <web/log.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Components/CommonFilter.h"
#include "Components/Constants.h"
#include "Components/DB/ODBC/Scenario/Scenarios.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/JsonText.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"

namespace Components::DB::ODBC::Scenario::Filter {

using namespace Constants;

web::AttributeKey<ScenarioBody> ScenarioBodyEntry() { return web::AttributeKey<ScenarioBody>("ScenarioBody"); }

namespace {

// A member that is a JSON text, read; none for any other value.
std::optional<std::string> TextOf(std::string_view value) {
  if (value.empty() || value.front() != '"') return std::nullopt;
  Json::Value text;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (!reader->parse(value.data(), value.data() + value.size(), &text, nullptr) || !text.isString())
    return std::nullopt;
  return text.asString();
}

}  // namespace

void ScenarioParamFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                   web::FilterChainCallback&& fccb) {
  if (req->method() == web::Options) return fccb();
  Util::Reply reply(fcb, "ScenarioParamFilter");
  reply.jsonResponses();
  auto refuse = [&reply](const std::string& key) {
    // Answers 422 naming the member, e.g. "source is incorrect".
    reply.error(web::k422UnprocessableEntity, key + " is incorrect", key + "is incorrect!");
  };
  std::optional<std::vector<Util::JsonText::Member>> members;
  // Any other content type, or a body that is no JSON object such as "[1]", leaves members empty
  // and is answered "Body is required".
  if (req->contentType() == web::CT_APPLICATION_JSON) members = Util::JsonText::ObjectMembers(req->body());
  if (!members) return reply.error(web::k422UnprocessableEntity, "Body is required", "body is required!");
  // Texts are stored as sent: each must be whole UTF-8, as every text route takes them.
  ScenarioBody body;
  const std::optional<std::string_view> name = Util::JsonText::Find(*members, Key::kName);
  std::optional<std::string> text = name ? TextOf(*name) : std::nullopt;
  // A missing name, a non-text name, or one that is not whole UTF-8 text (a NUL included) is
  // refused.
  if (!text || !Util::IsWholeText(*text)) return refuse(Key::kName);
  body.name = std::move(Util::Trim(*text));
  for (auto [key, target] : {std::pair{&Key::kSource, &body.source}, std::pair{&Key::kReceiver, &body.receiver}}) {
    const std::optional<std::string_view> value = Util::JsonText::Find(*members, *key);
    // An absent source or receiver stays "" in the body.
    if (!value) continue;
    text = TextOf(*value);
    if (!text || !Util::IsWholeText(*text)) return refuse(*key);
    *target = std::move(Util::Trim(*text));
  }
  body.data = Util::JsonText::Find(*members, Key::kData);
  // A PUT without "data" is a rename, while a POST needs it; "data": null counts as present.
  if (!body.data && req->method() != web::Put)
    return reply.error(web::k422UnprocessableEntity, Key::kData + " is required!", Key::kData + "is required!");
  // Depth is measured on the text, so nesting far past 64 is refused before any parser meets it.
  if (body.data && Util::JsonText::Depth(*body.data) > kMaxDataDepth)
    return reply.error(web::k422UnprocessableEntity,
                       Key::kData + " is nested deeper than " + std::to_string(kMaxDataDepth) + " levels");
  if (body.data && !Util::JsonText::IsUtf8Throughout(*body.data)) return refuse(Key::kData);
  Common::Filter::RequestEntry entry(req, ScenarioBodyEntry(), std::move(body));
  fccb();
}

void ScenarioFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                              web::FilterChainCallback&& fccb) {
  if (req->method() == web::Options) return fccb();
  // The whole segment must be a GUID, so that no identifier names a file elsewhere.
  Util::Reply reply(fcb, "ScenarioFilter");
  // TakePathId answers the client itself when the segment is no GUID.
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
  // The reply names only the file; the full path goes as the second text.
  if (!stands) return reply.error({web::k404NotFound, "404"}, "Not Found " + sid + ".json", path);
  LOG_INFO << "[ScenarioFilter] " << path;
  fccb();
}

}  // namespace Components::DB::ODBC::Scenario::Filter
