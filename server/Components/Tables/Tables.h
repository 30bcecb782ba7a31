// The table routes: read, rename, clear and delete a table, and create a child table.
#pragma once

#include <web/app.h>

#include <string>

namespace Components::Table {

// Keeps the auto-clear switch ("enable_table_auto_clear": deleting a table first empties
// it) and registers the five table routes. Call once at start-up, in the route groups'
// order.
void InitTables(bool enableTableAutoClear);

void TableInfoHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid);
void CreateInnerTableHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid);
void RenameTableHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid);
void ClearTableHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid);
void DeleteTableHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid);

}  // namespace Components::Table
