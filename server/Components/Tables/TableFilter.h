// The filters of the table routes: TableFilter opens the table of "/table/{TID}" for every
// route below it; TableParamFilter reads and checks the body of PUT "/table/{TID}".
#pragma once

#include <lodebase/ref.h>
#include <lodebase/tables.h>
#include <web/filter.h>
#include <web/session.h>

#include <string>

#include "Components/Util/Reply.h"

namespace Components::Table::Filter {

// The accepted body of PUT "/table/{TID}".
struct TableParams {
  std::string name;  // "newname", trimmed
  bool hasName = false;
};

// The table opened for a request, under the TID text.
web::AttributeKey<lode::Ref<IGeoTable>> TableEntry(const std::string& tid);
// The checked body of PUT "/table/{TID}", under the TID text followed by "Params".
web::AttributeKey<TableParams> TableParamsEntry(const std::string& tid);

// The reply of the table filter for a table the engine does not have: 404 "404 Kernel
// S_FALSE", "Cannot get table <TID>". A handler answers so when the engine finds the table
// gone under its lock (E_EMPTY_LIST): another login deleted it after the filter opened it.
void ReplyUnknownTable(Util::Reply& reply, const std::string& tid, const std::string& logTag = {});

// Opens the table named by the path (GetTableByID): 404 "404 Kernel S_FALSE" when the
// engine has none, 404 "404 Kernel" for another failure, 400 for an identifier that is not
// a GUID.
class TableFilter : public web::HttpFilter<TableFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

// Requires "newname", a name of 1 to 500 characters.
class TableParamFilter : public web::HttpFilter<TableParamFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

}  // namespace Components::Table::Filter
