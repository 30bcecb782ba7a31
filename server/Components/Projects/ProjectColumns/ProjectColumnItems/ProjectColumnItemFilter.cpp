#include "Components/Projects/ProjectColumns/ProjectColumnItems/ProjectColumnItemFilter.h"

#include "Components/Constants.h"
#include "Components/Tables/TableColumns/ColumnGroup.h"
#include "Components/Util/EngineRoute.h"

namespace Components::Project::Column::Item {

bool ItemParamFilter(const web::HttpRequestPtr& req, Common::Column::ItemParams& params) {
  return Common::Column::ReadItem(Util::ObjectBody(req), req->method() == web::Post, params);
}

namespace Filter {

void ColumnGroupFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                 web::FilterChainCallback&& fccb) {
  static const Common::Column::GroupRefusal kRefusal{{web::k405MethodNotAllowed, Constants::Tag::k405Kernel},
                                                     "Incorrect group: "};
  Common::Column::FilterColumnGroup(req, fcb, fccb, Common::Column::kListKinds, kRefusal);
}

}  // namespace Filter

}  // namespace Components::Project::Column::Item
