// The project routes: list, read, create, rename and change, bind to a technical project,
// clear and delete projects; list and read technical projects; create top-level tables.
#pragma once

#include <lodebase/columns.h>
#include <web/app.h>

#include <cstdint>
#include <string>

namespace Components::Project {

// Registers the ten project routes. Call once at start-up, in the route groups' order.
void InitProjects();

void ProjectsHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
void TechProjectsHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
void NewProjectHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
void DeleteProjectHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& pid);
void ClearProjectParamsHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                               const std::string& pid);
void ProjectInfoHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& pid);
void TechProjectInfoHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                            const std::string& techPid);
void UpdateProjectHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& pid);
void UpdateTechParamsHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& pid);
void CreateTableHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& pid);

// One project parameter through the engine's parameter object; the result is not used.
void SetProjectParam(IGeoParams* params, const std::string& key, bool value);
void SetProjectParam(IGeoParams* params, const std::string& key, double value);
void SetProjectParam(IGeoParams* params, const std::string& key, int32_t value);
void SetProjectParam(IGeoParams* params, const std::string& key, const std::string& value);
// A literal would otherwise choose the bool overload.
void SetProjectParam(IGeoParams* params, const std::string& key, const char* value) = delete;

}  // namespace Components::Project
