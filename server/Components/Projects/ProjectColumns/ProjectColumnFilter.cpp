#include "Components/Projects/ProjectColumns/ProjectColumnFilter.h"

#include <lodebase/projects.h>
#include <lodebase/ref.h>
#include <web/log.h>

#include "Components/Constants.h"
#include "Components/Projects/ProjectFilter.h"
#include "Components/Tables/TableColumns/ColumnRoutes.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"

namespace Components::Project::Column::Filter {

namespace {

using namespace Constants;

}  // namespace

void NewColumnParamsFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                     web::FilterChainCallback&& fccb) {
  if (req->method() == web::Options) return fccb();
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  std::string message;
  auto bad = [&](const std::string& line, const std::string& appended) {
    LOG_ERROR << "[ColumnParamFilter] " << line;
    message += appended;
  };
  if (!body) bad("Request does not have essential field", "Request does not have essential field");
  for (const std::string* key : {&Key::kNewName, &Key::kColName, &Key::kTypeData, &Key::kTypeColumn}) {
    if (!body || !body->isMember(*key)) bad("Field [" + *key + "] is required.", "\nField[" + *key + "] is required.");
  }
  if (body && body->isMember(Key::kTypeColumn)) {
    // Checked before anyone narrows it: a value that is no 32-bit integer reads as 0,
    // which is no column kind.
    bool ok = true;
    const int32_t kind = Util::GetJsonInt(body, Key::kTypeColumn, ok);
    const std::string text = std::to_string(kind);
    if (kind == ggColMPoint)  // a kind no project column may have
      bad("Field [" + Key::kTypeColumn + "] is incorrect. Group 140 is not supported",
          "\nField[" + Key::kTypeColumn + "] is incorrect.Group 140 is not supported");
    else if (!ColumnTypeCodes.count(kind))
      bad("GROUP: " + text + " - is not a column.", "\nGROUP: " + text + " - is not a column.");
  }
  if (message.empty()) {
    LOG_INFO << "[ColumnParamFilter] "
             << "OK";
    return fccb();
  }
  Util::Reply(fcb, "ColumnParamFilter").error(web::k422UnprocessableEntity, message, "ERROR");
}

void PColumnIDFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                               web::FilterChainCallback&& fccb) {
  if (req->method() == web::Options) return fccb();
  Util::Reply reply(fcb, "ProjectColumnIDFilter");
  const std::optional<Util::PathId> id = Util::TakePathId(req, Prefix::kColumn, reply);
  if (!id) return;
  const std::optional<Util::PathId> pid = Util::TakePathId(req, Prefix::kProject, reply);
  if (!pid) return;
  const lode::Ref<IGeoProject> project = Project::Filter::StoredProject(req, pid->text, reply);
  if (!project) return;

  // The project's top-level tables, then its component columns; not the tables below.
  lode::Ref<IGeoInterface> item;
  if (project->FindItem(id->guid, false, item.out()) != S_OK || !item)
    return reply.engineError({web::k404NotFound, Tag::k404Kernel}, project.get(), "Column not found " + id->text);
  uint8_t group = 0;
  item->GetGroup(&group);
  if (!ColumnTypeCodes.count(group)) {
    reply.error({web::k422UnprocessableEntity, Tag::k422Kernel}, "ID belongs not to column " + id->text);
    LOG_ERROR << "[ProjectColumnIDFilter] "
              << "GROUP: " << static_cast<int>(group);
    return;
  }
  LOG_INFO << "GROUP: " << static_cast<int>(group);
  Common::Column::PassColumn(req, item, id->text, "ProjectColumnIDFilter", reply, fccb);
}

}  // namespace Components::Project::Column::Filter
