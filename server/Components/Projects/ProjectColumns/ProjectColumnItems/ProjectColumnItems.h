// The item routes of a project's list column: add, change and delete one item. (A project
// has no routes for several items at once.)
#pragma once

#include <web/app.h>

#include <string>

namespace Components::Project::Column::Item {

// Registers the three item routes. Call once at start-up, in the route groups' order.
void InitProjectColumnItems();

void NewProjectColumnItemHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                 const std::string& pid, const std::string& cid);
// num: the digits of the path, checked against the 32-bit range here.
void UpdateProjectColumnItemHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                    const std::string& pid, const std::string& cid, const std::string& num);
void DeleteProjectColumnItemHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                    const std::string& pid, const std::string& cid, const std::string& num);

}  // namespace Components::Project::Column::Item
