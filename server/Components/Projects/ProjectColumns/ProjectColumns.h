// The project column routes: create, read, change, clear and delete a column of a project
// (a component column, copied into the tables it was created for). They are the twins of
// the table column routes and share their steps.
#pragma once

#include <web/app.h>

#include <string>

namespace Components::Project::Column {

// Registers the five project column routes. Call once at start-up, in the route groups'
// order.
void InitProjectColumns();

// The column with a copy in each of the body's "tables"; a column whose definition cannot
// be written is deleted again with its copies.
void NewProjectColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& pid);
void UpdateProjectColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                const std::string& pid, const std::string& cid);
void ClearProjectColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& pid,
                               const std::string& cid);
void InfoProjectColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& pid,
                              const std::string& cid);
void DeleteProjectColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                const std::string& pid, const std::string& cid);

}  // namespace Components::Project::Column
