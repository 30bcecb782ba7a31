#include "Components/Tables/TableColumns/ColumnGroup.h"

#include <web/log.h>

#include "Components/Constants.h"
#include "Components/Tables/TableColumns/ColumnRoutes.h"
#include "Components/Util/EngineRoute.h"

namespace Components::Common::Column {

void FilterColumnGroup(const web::HttpRequestPtr& req, web::FilterCallback& fcb, web::FilterChainCallback& fccb,
                       const std::set<int>& kinds, const GroupRefusal& refusal) {
  if (req->method() == web::Options) return fccb();
  Util::Reply reply(fcb, "ColumnGroupFilter");
  const std::optional<Util::PathId> cid = Util::TakePathId(req, Constants::Prefix::kColumn, reply);
  if (!cid) return;
  const lode::Ref<IGeoColumn> column = StoredColumn(req, cid->text, reply);
  if (!column) return;
  uint8_t group = 0;
  column->GetGroup(&group);
  const std::string kind = std::to_string(group);
  if (!kinds.count(group)) return reply.error(refusal.status, refusal.message + kind, " has incorrect group: " + kind);
  LOG_INFO << "[ColumnGroupFilter] "
           << "OK Column Group " << kind;
  fccb();
}

}  // namespace Components::Common::Column
