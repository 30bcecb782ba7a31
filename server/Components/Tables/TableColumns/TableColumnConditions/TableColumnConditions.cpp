/*
 * Serves PUT on a table column's condition route. Registration sends the request through the
 * filter chain, and the handler passes the request to the shared SetCondition with kVariant. The
 * condition filter checked the body with that same variant.
 */
#include "Components/Tables/TableColumns/TableColumnConditions/TableColumnConditions.h"

#include <web/log.h>

#include "Components/Constants.h"
#include "Components/Tables/TableColumns/TableColumnConditions/ConditionParams.h"
#include "Components/Tables/TableColumns/TableColumnConditions/TableColumnConditionFilter.h"

namespace Components::Table::Column::Condition {

void ConditionHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string&,
                      const std::string& cid) {
  LOG_INFO << "--CONDITION REQUEST RECEIVED--";
  Common::Column::SetCondition(req, callback, cid, kVariant);
}

void InitTableColumnConditions() {
  using namespace Constants;
  using namespace Constants::Filter;
  // kTable comes before kTColumnID because the column filter opens the column inside the table
  // that the table filter stored. kTableCondition comes last and checks the body for the handler.
  web::app().registerHandler(Route::kTableColumnCondition, &ConditionHandler,
                             {web::Put, web::Options, kDebug, kCommon, kGUID, kTable, kTColumnID,
                              kTableConditionColumnGroup, kTableCondition});
}

}  // namespace Components::Table::Column::Condition
