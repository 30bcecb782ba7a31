// The filters of the scenario routes: the body of a new or changed scenario, and the
// scenario a path names.
#pragma once

#include <web/filter.h>

namespace Components::DB::ODBC::Scenario::Filter {

class ScenarioParamFilter : public web::HttpFilter<ScenarioParamFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

class ScenarioFilter : public web::HttpFilter<ScenarioFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

}  // namespace Components::DB::ODBC::Scenario::Filter
