// The condition route of a project's condition column: PUT ".../condition" sets the
// source column, the method with its parameters and the optional settings, and writes the
// column.
#pragma once

#include <web/app.h>

#include <string>

namespace Components::Project::Column::Condition {

// Registers the condition route. Call once at start-up, in the route groups' order.
void InitProjectColumnConditions();

void ConditionHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& pid,
                      const std::string& cid);

}  // namespace Components::Project::Column::Condition
