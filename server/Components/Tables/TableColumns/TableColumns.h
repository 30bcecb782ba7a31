// The table column routes: create, read, change, clear and delete a column of a table.
#pragma once

#include <web/app.h>

#include <string>

namespace Components::Table::Column {

// Registers the five table column routes. Call once at start-up, in the route groups'
// order.
void InitTableColumns();

void NewTableColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid);
void InfoTableColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid,
                            const std::string& cid);
void UpdateTableColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid,
                              const std::string& cid);
void ClearTableColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid,
                             const std::string& cid);
void DeleteTableColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid,
                              const std::string& cid);

}  // namespace Components::Table::Column
