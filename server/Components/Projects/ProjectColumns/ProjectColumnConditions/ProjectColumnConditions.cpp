#include "Components/Projects/ProjectColumns/ProjectColumnConditions/ProjectColumnConditions.h"

#include <web/log.h>

#include "Components/Constants.h"
#include "Components/Projects/ProjectColumns/ProjectColumnConditions/ProjectColumnConditionFilter.h"
#include "Components/Tables/TableColumns/TableColumnConditions/ConditionParams.h"

namespace Components::Project::Column::Condition {

void ConditionHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string&,
                      const std::string& cid) {
  LOG_INFO << "--CONDITION REQUEST RECEIVED--";
  Common::Column::SetCondition(req, callback, cid, kVariant);
}

void InitProjectColumnConditions() {
  using namespace Constants;
  using namespace Constants::Filter;
  web::app().registerHandler(Route::kProjectColumnCondition, &ConditionHandler,
                             {web::Put, web::Options, kDebug, kCommon, kGUID, kProject, kPColumnID,
                              kProjectConditionColumnGroup, kProjectCondition});
}

}  // namespace Components::Project::Column::Condition
