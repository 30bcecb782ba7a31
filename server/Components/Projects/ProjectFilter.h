// The filters of the project routes: ProjectFilter opens the project of "/project/{PID}",
// TechProjectFilter the technical project of "/project/tech/{TechPID}", and
// ProjectParamFilter reads and checks the body of PUT "/project/{PID}" into ProjectParams.
// Each hands what it made to the handler in the request's attributes until the chain
// returns.
#pragma once

#include <lodebase/projects.h>
#include <lodebase/ref.h>
#include <web/filter.h>
#include <web/session.h>

#include <cstdint>
#include <optional>
#include <string>

#include "Components/Util/Reply.h"

namespace Components::Project::Filter {

// The accepted body of PUT "/project/{PID}": a member is set when its key was present and
// passed its check.
struct ProjectParams {
  std::optional<std::string> name;  // "newname", trimmed
  std::optional<double> xmin, ymin, zmin, xmax, ymax, zmax;
  std::optional<double> azimuth, angle;
  std::optional<double> xstep, ystep, zstep;
  std::optional<double> xgeo, ygeo;
  std::optional<int32_t> inclinangle;  // the inclinometry angle convention: 0, 1 or 2
  std::optional<std::string> xletter, yletter, zletter;
  std::optional<bool> axis;
};

// The project (or technical project) opened for a request, under its path identifier.
web::AttributeKey<lode::Ref<IGeoProject>> ProjectEntry(const std::string& pid);
// The checked body of PUT "/project/{PID}", under the PID text followed by "Params".
web::AttributeKey<ProjectParams> ProjectParamsEntry(const std::string& pid);

// For the handlers: the project stored under the path identifier; without one answers 500
// "500 Kernel UnknownError" "Cannot get project" and gives none.
lode::Ref<IGeoProject> StoredProject(const web::HttpRequestPtr& req, const std::string& pid, Util::Reply& reply);
// Its editor; a project without one answers 500 "500 Kernel UnknownError" "Cannot get
// project editor".
lode::Ref<IGeoProjectEditor> ProjectEditor(const lode::Ref<IGeoProject>& project, Util::Reply& reply);

// Opens the project named by the path (GetProjectByID): 404 "404 Kernel" when the engine
// has none, 500 "500 Kernel UnknownError" for another failure, 400 for an identifier that
// is not a GUID.
class ProjectFilter : public web::HttpFilter<ProjectFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

// The same for the technical project after "/tech/" (GetTechProjectByID).
class TechProjectFilter : public web::HttpFilter<TechProjectFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

// Reads the nineteen keys of ProjectParams in a fixed order; the first present key that
// fails its check answers 422 "Field <key> is incorrect.", a body with none of them 422
// "Request does not essential fields.".
class ProjectParamFilter : public web::HttpFilter<ProjectParamFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

}  // namespace Components::Project::Filter
