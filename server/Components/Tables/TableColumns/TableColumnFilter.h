// The filters of the table column routes: NewColumnParamsFilter requires the members a new
// column needs; TColumnIDFilter opens the column of "/table/{TID}/column/{CID}" for every
// route below it.
#pragma once

#include <web/filter.h>

namespace Components::Table::Column::Filter {

// 422 listing each of "newname", "colname", "typedata" and "typecolumn" the body lacks;
// the values are checked by the handler.
class NewColumnParamsFilter : public web::HttpFilter<NewColumnParamsFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

// Opens the column named by the path among the columns of the table TableFilter opened
// (stored under Common::Column::ColumnEntry): 404 "404 Kernel" when the table has none,
// 400 for an identifier that is not a GUID.
class TColumnIDFilter : public web::HttpFilter<TColumnIDFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

}  // namespace Components::Table::Column::Filter
