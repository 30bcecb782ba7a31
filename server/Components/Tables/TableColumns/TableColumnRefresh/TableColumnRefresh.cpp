#include "Components/Tables/TableColumns/TableColumnRefresh/TableColumnRefresh.h"

#include <web/log.h>

#include "Components/Constants.h"
#include "Components/Tables/TableColumns/TableColumnRefresh/ColumnRefresh.h"

namespace Components::Table::Column::Refresh {

void RefreshHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string&,
                    const std::string& cid) {
  LOG_INFO << "--REFRESH REQUEST RECEIVED--";
  Common::Column::RefreshColumn(req, callback, cid, {.emptyListRefreshes = true});
}

void InitTableColumnRefresh() {
  Common::Column::InitRefreshes();
  using namespace Constants;
  using namespace Constants::Filter;
  // A recalculation updates every row of the table.
  web::app().registerHandler(Route::kTableColumnRefresh, &RefreshHandler,
                             {web::Put, web::Options, web::kLongRunning, kDebug, kCommon, kGUID, kTable, kTColumnID,
                              kTableRefreshColumnGroup});
}

}  // namespace Components::Table::Column::Refresh
