// The filters of the scenario routes: the body of a new or changed scenario, and the
// scenario a path names.
#pragma once

#include <web/filter.h>
#include <web/session.h>

#include <optional>
#include <string>
#include <string_view>

namespace Components::DB::ODBC::Scenario::Filter {

// The checked body of POST and PUT. It is read as text, never parsed whole: "data" may be a
// megabyte of values, which a parsed value holds in some fifty times that.
struct ScenarioBody {
  std::string name;  // trimmed
  std::string source;  // trimmed; "" when absent
  std::string receiver;  // trimmed; "" when absent
  std::optional<std::string_view> data;  // the value as sent, in the request's body; none without
};
web::AttributeKey<ScenarioBody> ScenarioBodyEntry();

class ScenarioParamFilter : public web::HttpFilter<ScenarioParamFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

class ScenarioFilter : public web::HttpFilter<ScenarioFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

}  // namespace Components::DB::ODBC::Scenario::Filter
