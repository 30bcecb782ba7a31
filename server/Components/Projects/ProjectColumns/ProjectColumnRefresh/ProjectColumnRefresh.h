// The refresh route of a project's computed column: PUT ".../refresh" has the engine
// recalculate the column's stored values.
#pragma once

#include <web/app.h>

#include <string>

namespace Components::Project::Column::Refresh {

// Registers the refresh route (long-running). Call once at start-up, in the route groups'
// order.
void InitProjectColumnRefresh();

// Unlike the table twin, S_EMPTY_LIST is answered 500.
void RefreshHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& pid,
                    const std::string& cid);

}  // namespace Components::Project::Column::Refresh
