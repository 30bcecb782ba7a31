// The kind check that the item, condition and refresh routes of tables and projects run
// after their column filter: only columns of the kinds a route works on reach its handler.
//
//   void ColumnGroupFilter::doFilter(req, fcb, fccb) {
//     Common::Column::FilterColumnGroup(req, fcb, fccb, Common::Column::kListKinds, kRefusal);
//   }
#pragma once

#include <lodebase/types.h>
#include <web/filter.h>

#include <set>
#include <string>

#include "Components/Util/Reply.h"

namespace Components::Common::Column {

// Columns with items: lists and lists of formulas.
inline const std::set<int> kListKinds{ggColListValue, ggColListFormuls};
// Columns with a condition.
inline const std::set<int> kConditionKinds{ggColCondition};
// Computed columns, which the engine can recalculate.
inline const std::set<int> kComputedKinds{ggColFormula, ggColListFormuls, ggColCondition, ggColTruePower};

// How a route refuses a column of another kind: status and tag, and the message the kind
// follows in decimal.
struct GroupRefusal {
  Util::ErrorStatus status;
  std::string message;
};

// OPTIONS passes at once. The column the column filter stored under the path's CID (500
// "Cannot get column" without one) passes when its kind is one of kinds, and is refused
// with 405 otherwise.
void FilterColumnGroup(const web::HttpRequestPtr& req, web::FilterCallback& fcb, web::FilterChainCallback& fccb,
                       const std::set<int>& kinds, const GroupRefusal& refusal);

}  // namespace Components::Common::Column
