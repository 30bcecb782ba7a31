// The filters of the project column routes: NewColumnParamsFilter requires the members a
// new project column needs and a kind that can be one; PColumnIDFilter opens the column of
// "/project/{PID}/column/{CID}" for every route below it.
#pragma once

#include <web/filter.h>

namespace Components::Project::Column::Filter {

// 422 "422" listing each of "newname", "colname", "typedata" and "typecolumn" the body
// lacks, and a "typecolumn" that is 140 or no column kind. The values are read by the
// handler.
class NewColumnParamsFilter : public web::HttpFilter<NewColumnParamsFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

// Opens the project column named by the path among the top-level tables and the component
// columns of the project ProjectFilter opened (stored under Common::Column::ColumnEntry):
// 404 "404 Kernel" when the project has neither, 422 "422 Kernel" for a table's identifier,
// 400 for an identifier that is not a GUID.
class PColumnIDFilter : public web::HttpFilter<PColumnIDFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

}  // namespace Components::Project::Column::Filter
