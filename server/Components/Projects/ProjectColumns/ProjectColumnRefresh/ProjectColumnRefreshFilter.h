// The filter of the project column refresh route: only computed columns reach the handler.
#pragma once

#include <web/filter.h>

namespace Components::Project::Column::Refresh::Filter {

// Formula, list-of-formulas, condition and true-thickness columns pass; another kind is
// refused 405 "405 Kernel" "Incorrect group: <kind>".
class ColumnGroupFilter : public web::HttpFilter<ColumnGroupFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

}  // namespace Components::Project::Column::Refresh::Filter
