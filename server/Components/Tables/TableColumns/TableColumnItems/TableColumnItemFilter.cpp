/*
 * Holds the table-side item filters. ItemParamFilter forwards to the shared ReadItem.
 * ColumnGroupFilter runs the shared group filter with the list kinds and a 405 refusal.
 */
#include "Components/Tables/TableColumns/TableColumnItems/TableColumnItemFilter.h"

#include "Components/Tables/TableColumns/ColumnGroup.h"

namespace Components::Table::Column::Item {

bool ItemParamFilter(const std::shared_ptr<Json::Value>& item, bool readNum, Common::Column::ItemParams& params) {
  return Common::Column::ReadItem(item, readNum, params);
}

namespace Filter {

void ColumnGroupFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                 web::FilterChainCallback&& fccb) {
  // Being static, the refusal is built once, on the first request, and every later request reuses
  // it.
  static const Common::Column::GroupRefusal kRefusal{web::k405MethodNotAllowed, "Incorrect group - "};
  Common::Column::FilterColumnGroup(req, fcb, fccb, Common::Column::kListKinds, kRefusal);
}

}  // namespace Filter

}  // namespace Components::Table::Column::Item
