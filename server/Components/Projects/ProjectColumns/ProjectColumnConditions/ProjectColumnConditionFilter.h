// The filters of the project column condition route: ColumnGroupFilter admits condition
// columns only, ConditionFilter checks the body into ConditionParams for the handler.
#pragma once

#include <web/filter.h>

#include "Components/Tables/TableColumns/TableColumnConditions/ConditionParams.h"

namespace Components::Project::Column::Condition {

// What the project route answers where its table twin differs.
extern const Common::Column::ConditionVariant kVariant;

namespace Filter {

// Condition columns pass; another kind is refused 405 "405 Kernel" "Incorrect group: <kind>".
class ColumnGroupFilter : public web::HttpFilter<ColumnGroupFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

// Common::Column::CheckCondition with the project's messages ("<key> is incorrect: <value>").
class ConditionFilter : public web::HttpFilter<ConditionFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

}  // namespace Filter

}  // namespace Components::Project::Column::Condition
