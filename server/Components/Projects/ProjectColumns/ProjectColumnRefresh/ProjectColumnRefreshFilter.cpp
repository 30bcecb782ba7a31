#include "Components/Projects/ProjectColumns/ProjectColumnRefresh/ProjectColumnRefreshFilter.h"

#include "Components/Constants.h"
#include "Components/Tables/TableColumns/ColumnGroup.h"

namespace Components::Project::Column::Refresh::Filter {

void ColumnGroupFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                 web::FilterChainCallback&& fccb) {
  static const Common::Column::GroupRefusal kRefusal{{web::k405MethodNotAllowed, Constants::Tag::k405Kernel},
                                                     "Incorrect group: "};
  Common::Column::FilterColumnGroup(req, fcb, fccb, Common::Column::kComputedKinds, kRefusal);
}

}  // namespace Components::Project::Column::Refresh::Filter
