// The item routes of a table's list column: add one or several items, change one, delete
// one or several.
#pragma once

#include <web/app.h>

#include <string>

namespace Components::Table::Column::Item {

// Registers the five item routes. Call once at start-up, in the route groups' order.
void InitTableColumnItems();

void NewTableColumnItemHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid,
                               const std::string& cid);
// Every item is checked before any is added; all are written by one WriteDB.
void NewTableColumnMultiItemHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                    const std::string& tid, const std::string& cid);
// num: the digits of the path, checked against the 32-bit range here (not by the framework,
// which would answer 500).
void UpdateTableColumnItemHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                  const std::string& tid, const std::string& cid, const std::string& num);
void DeleteTableColumnItemHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                  const std::string& tid, const std::string& cid, const std::string& num);
// Every number is checked before any item is deleted; a failure leaves the stored items
// as they were; all deletions are written by one WriteDB.
void DeleteTableColumnMultiItemHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                       const std::string& tid, const std::string& cid);

}  // namespace Components::Table::Column::Item
