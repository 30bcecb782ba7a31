// The filters of the table column item routes: ColumnGroupFilter admits list columns only,
// and ItemParamFilter reads one item object of a body.
#pragma once

#include <json/value.h>
#include <web/filter.h>

#include <memory>

#include "Components/Tables/TableColumns/TableColumnItems/ColumnItems.h"

namespace Components::Table::Column::Item {

// Reads one item object (Common::Column::ReadItem); readNum asks for "num".
bool ItemParamFilter(const std::shared_ptr<Json::Value>& item, bool readNum, Common::Column::ItemParams& params);

namespace Filter {

// Lists and lists of formulas pass; another kind is refused 405 "405" "Incorrect group - <kind>".
class ColumnGroupFilter : public web::HttpFilter<ColumnGroupFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

}  // namespace Filter

}  // namespace Components::Table::Column::Item
