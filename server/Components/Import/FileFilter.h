// The filter of the routes on one upload: its record must exist.
#pragma once

#include <web/filter.h>

namespace Components::Files::Filter {

class FilesFilter : public web::HttpFilter<FilesFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

}  // namespace Components::Files::Filter
