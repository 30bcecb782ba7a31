// The refresh route of a table's computed column: PUT ".../refresh" has the engine
// recalculate the column's stored values.
#pragma once

#include <web/app.h>

#include <string>

namespace Components::Table::Column::Refresh {

// Registers the refresh route (long-running). Call once at start-up, in the route groups'
// order.
void InitTableColumnRefresh();

// S_EMPTY_LIST (nothing to update) is answered 204, as a success.
void RefreshHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid,
                    const std::string& cid);

}  // namespace Components::Table::Column::Refresh
