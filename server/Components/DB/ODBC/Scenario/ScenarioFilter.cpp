#include "Components/DB/ODBC/Scenario/ScenarioFilter.h"

#include <web/log.h>

#include <filesystem>
#include <optional>

#include "Components/Constants.h"
#include "Components/DB/ODBC/Scenario/Scenarios.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"

namespace Components::DB::ODBC::Scenario::Filter {

using namespace Constants;

void ScenarioParamFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                   web::FilterChainCallback&& fccb) {
  if (req->method() == web::Options) return fccb();
  Util::Reply reply(fcb, "ScenarioParamFilter");
  reply.jsonResponses();
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body) return reply.error(web::k422UnprocessableEntity, "Body is required", "body is required!");
  if (!(*body)[Key::kName].isString())
    return reply.error(web::k422UnprocessableEntity, Key::kName + " is incorrect", Key::kName + "is incorrect!");
  for (const std::string* key : {&Key::kSource, &Key::kReceiver})
    if (body->isMember(*key) && !(*body)[*key].isString())
      return reply.error(web::k422UnprocessableEntity, *key + " is incorrect", *key + "is incorrect!");
  if (!body->isMember(Key::kData) && req->method() != web::Put)
    return reply.error(web::k422UnprocessableEntity, Key::kData + " is required!", Key::kData + "is required!");
  fccb();
}

void ScenarioFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                              web::FilterChainCallback&& fccb) {
  if (req->method() == web::Options) return fccb();
  // The whole segment must be a GUID, so that no identifier names a file elsewhere.
  Util::Reply idReply(fcb, "ScenarioFilter");
  const std::optional<Util::PathId> id = Util::TakePathId(req, Prefix::kScenario, idReply);
  if (!id) return;
  const std::string path = ScenarioPath(Util::GUIDToString(id->guid));
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    LOG_INFO << "[ScenarioFilter] " << path;
    return fccb();
  }
  Util::Reply reply(fcb, "ScenarioFilter");
  reply.jsonResponses().error({web::k404NotFound, "404"}, "Not Found " + path);
}

}  // namespace Components::DB::ODBC::Scenario::Filter
