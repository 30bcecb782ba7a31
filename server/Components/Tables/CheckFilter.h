// The filter of the check route: it reads the check number and its inputs from the body and
// makes the table's check object for the handler.
#pragma once

#include <lodebase/exchange.h>
#include <lodebase/ref.h>
#include <web/filter.h>
#include <web/session.h>

#include <string>

namespace Components::Table::Check::Filter {

// The check made for a request, under the TID text followed by "Check"; it lives as long as
// the request.
web::AttributeKey<lode::Ref<IGeoTableCheck>> CheckEntry(const std::string& tid);

class CheckParamFilter : public web::HttpFilter<CheckParamFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

}  // namespace Components::Table::Check::Filter
