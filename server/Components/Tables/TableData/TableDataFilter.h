// The filter of the paged table-data read: the request's query parameters and JSON body
// turned into one engine row filter with its page, applied to the table TableFilter opened.
#pragma once

#include <lodebase/ref.h>
#include <lodebase/session.h>
#include <lodebase/tables.h>
#include <web/filter.h>
#include <web/session.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Components::Table::Data::Filter {

// The engine filter made for a request, under the TID text followed by "DataFilter"; it
// lives as long as the request.
web::AttributeKey<lode::Ref<IGeoFilter>> DataFilterEntry(const std::string& tid);

// A query number as the C library's text-to-int reads it: leading white space and a sign,
// digits up to the first other character ("12abc" gives 12); none without a leading digit
// or beyond the signed 32-bit range.
std::optional<int32_t> LeadingInt(const std::string& text);

// Builds the request's filter on the login's engine session: "filterByFK", "ValInt" and
// "ValStr" on "filterByColName" (a column of the table), the body's "filter", "distinct"
// and "order", the saved filter of "filterguid", and the page. The reason (also logged)
// when a parameter is refused, none when the filter is made; a valid "filter" is kept on
// the login for saving. Throws Util::StorageError when the saved-filter folder cannot be
// used.
std::optional<std::string> RequestToFilter(const web::HttpRequestPtr& req, lode::Ref<IGeoFilter>& filter,
                                           IGeoTable* table);

class TableParamsFilter : public web::HttpFilter<TableParamsFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

}  // namespace Components::Table::Data::Filter
