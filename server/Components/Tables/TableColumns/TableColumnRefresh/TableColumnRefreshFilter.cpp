#include "Components/Tables/TableColumns/TableColumnRefresh/TableColumnRefreshFilter.h"

#include "Components/Tables/TableColumns/ColumnGroup.h"

namespace Components::Table::Column::Refresh::Filter {

void ColumnGroupFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                 web::FilterChainCallback&& fccb) {
  static const Common::Column::GroupRefusal kRefusal{web::k405MethodNotAllowed, "Incorrect group - "};
  Common::Column::FilterColumnGroup(req, fcb, fccb, Common::Column::kComputedKinds, kRefusal);
}

}  // namespace Components::Table::Column::Refresh::Filter
