// The filters of the project column item routes: ColumnGroupFilter admits list columns
// only, and ItemParamFilter reads the item body.
#pragma once

#include <web/filter.h>

#include "Components/Tables/TableColumns/TableColumnItems/ColumnItems.h"

namespace Components::Project::Column::Item {

// Reads the request's JSON object as an item (Common::Column::ReadItem); "num" is read for
// POST only. The handler calls it after it found a JSON object.
bool ItemParamFilter(const web::HttpRequestPtr& req, Common::Column::ItemParams& params);

namespace Filter {

// Lists and lists of formulas pass; another kind is refused 405 "405 Kernel"
// "Incorrect group: <kind>".
class ColumnGroupFilter : public web::HttpFilter<ColumnGroupFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

}  // namespace Filter

}  // namespace Components::Project::Column::Item
