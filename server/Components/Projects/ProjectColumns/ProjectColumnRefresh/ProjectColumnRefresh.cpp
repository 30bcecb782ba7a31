#include "Components/Projects/ProjectColumns/ProjectColumnRefresh/ProjectColumnRefresh.h"

#include <web/log.h>

#include "Components/Constants.h"
#include "Components/Tables/TableColumns/TableColumnRefresh/ColumnRefresh.h"

namespace Components::Project::Column::Refresh {

void RefreshHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string&,
                    const std::string& cid) {
  LOG_INFO << "--REFRESH REQUEST RECEIVED--";
  Common::Column::RefreshColumn(req, callback, cid, {.emptyListRefreshes = false});
}

void InitProjectColumnRefresh() {
  Common::Column::InitRefreshes();
  using namespace Constants;
  using namespace Constants::Filter;
  // A recalculation updates every row of the tables that hold the column.
  web::app().registerHandler(Route::kProjectColumnRefresh, &RefreshHandler,
                             {web::Put, web::Options, web::kLongRunning, kDebug, kCommon, kGUID, kProject, kPColumnID,
                              kProjectRefreshColumnGroup});
}

}  // namespace Components::Project::Column::Refresh
