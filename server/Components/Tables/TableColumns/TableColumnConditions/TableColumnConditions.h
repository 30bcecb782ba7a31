// The condition route of a table's condition column: PUT ".../condition" sets the source
// column, the method with its parameters and the optional settings, and writes the column.
#pragma once

#include <web/app.h>

#include <string>

namespace Components::Table::Column::Condition {

// Registers the condition route. Call once at start-up, in the route groups' order.
void InitTableColumnConditions();

void ConditionHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid,
                      const std::string& cid);

}  // namespace Components::Table::Column::Condition
