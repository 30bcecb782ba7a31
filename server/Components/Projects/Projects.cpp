#include "Components/Projects/Projects.h"

#include <lode/bstr.h>
#include <lodebase/projects.h>
#include <lodebase/ref.h>
#include <lodebase/session.h>
#include <lodebase/tables.h>
#include <web/log.h>

#include <type_traits>
#include <variant>

#include "Components/Constants.h"
#include "Components/Projects/ProjectFilter.h"
#include "Components/Projects/ProjectLock.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"
#include "Models/LoginGate.h"

namespace Components::Project {

namespace {

using Filter::ProjectEditor;
using Filter::ProjectParams;
using Filter::StoredProject;
using namespace Constants;

const Util::ErrorStatus kUnknownError{web::k500InternalServerError, Tag::k500KernelUnknownError};

// Creating a project or a table: a taken name is the client's fault, everything else the
// engine's.
const Util::EngineStatuses kCreateStatuses =
    Util::EngineStatuses::Only({{E_DUPLICATE_NAME, {web::k422UnprocessableEntity, Tag::k422Kernel}},
                                {S_FALSE, {web::k500InternalServerError, Tag::k500KernelSFalse}}});
const Util::EngineStatuses kTechStatuses =
    Util::EngineStatuses::Only({{E_EMPTY_LIST, {web::k404NotFound, Tag::k404Kernel}},
                                {S_FALSE, {web::k500InternalServerError, Tag::k500KernelSFalse}}});

// The parameters of PUT "/project/{PID}" in the order the engine receives them.
using Member = std::variant<std::optional<std::string> ProjectParams::*, std::optional<double> ProjectParams::*,
                            std::optional<int32_t> ProjectParams::*, std::optional<bool> ProjectParams::*>;
struct Parameter {
  const std::string& key;
  Member member;
};
const Parameter kApplyOrder[] = {
    {Key::kAngle, &ProjectParams::angle},
    {Key::kAzimuth, &ProjectParams::azimuth},
    {Key::kInclinAngle, &ProjectParams::inclinangle},
    {Key::kXLetter, &ProjectParams::xletter},
    {Key::kYLetter, &ProjectParams::yletter},
    {Key::kZLetter, &ProjectParams::zletter},
    {Key::kXMax, &ProjectParams::xmax},
    {Key::kYMax, &ProjectParams::ymax},
    {Key::kZMax, &ProjectParams::zmax},
    {Key::kXMin, &ProjectParams::xmin},
    {Key::kYMin, &ProjectParams::ymin},
    {Key::kZMin, &ProjectParams::zmin},
    {Key::kXStep, &ProjectParams::xstep},
    {Key::kYStep, &ProjectParams::ystep},
    {Key::kZStep, &ProjectParams::zstep},
    {Key::kXGeo, &ProjectParams::xgeo},
    {Key::kYGeo, &ProjectParams::ygeo},
    {Key::kAxis, &ProjectParams::axis},
};

bool IsSet(const ProjectParams& params, const Parameter& p) {
  return std::visit([&](auto member) { return (params.*member).has_value(); }, p.member);
}

void Apply(IGeoParams* engine, const ProjectParams& params, const Parameter& p) {
  std::visit(
      [&](auto member) {
        if (const auto& value = params.*member) SetProjectParam(engine, p.key, *value);
      },
      p.member);
}

IGeoConnectDB* Connector(const web::HttpRequestPtr& req) {
  const Models::SessionPtr session = Models::GeoSession(req);
  return session ? session->getConnector() : nullptr;
}

// A parameter write: serialised per project across logins, on the parameters as they are
// stored now (Load re-reads them), not as this request's filter read them.
struct ParameterWrite {
  ProjectWriteLock lock;
  HRESULT loaded;
  ParameterWrite(const std::string& pid, IGeoProject* project)
      : lock(Util::ParseGUID(pid).value_or(lode::kNullGuid)), loaded(project->Load()) {}
};

// WriteDB of a project editor: 204, or 500 with the engine's message on a second line.
void WriteProject(IGeoProjectEditor* editor, Util::Reply& reply, const std::string& detail = "Cannot write to DB") {
  lode::BStr msg;
  if (editor->WriteDB(msg.out()) != S_OK) {
    reply.engineError(kUnknownError, editor, detail);
    LOG_ERROR << msg.utf8();
    return;
  }
  reply.noContent();
}

void ProjectList(const web::HttpRequestPtr& req, web::ResponseCallback& callback,
                 HRESULT (IGeoConnectDB::*list)(IGeoProjects**), const std::string& failure) {
  Util::Reply reply(callback);
  reply.jsonContentType();
  IGeoConnectDB* connector = Connector(req);
  lode::Ref<IGeoProjects> projects;
  if (!connector || (connector->*list)(projects.out()) != S_OK || !projects)
    return reply.engineError(kUnknownError, connector, failure);
  reply.engineJson(web::k200OK, Util::EngineJson(projects.get()));
}

}  // namespace

void ProjectsHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  LOG_INFO << "---PROJECTS REQUEST RECEIVED---";
  ProjectList(req, callback, &IGeoConnectDB::GetProjects, "Cannot get projects");
}

void TechProjectsHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  LOG_INFO << "---TECH PROJECTS REQUEST RECEIVED---";
  ProjectList(req, callback, &IGeoConnectDB::GetTechProjects, "Cannot get tech projects");
}

void NewProjectHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  LOG_INFO << "---NEW PROJECT REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body) return reply.error(web::k422UnprocessableEntity, Util::NoBodyMessage(req));
  if (!body->isMember(Key::kNewName))
    return reply.error(web::k422UnprocessableEntity,
                       "Request does not have essential fields. Field `newname` is required.");
  bool ok = true;
  const std::string name = Util::GetJsonString(body, Key::kNewName, ok);
  if (!ok || !Util::CheckRUText(name, 1, 500))
    return reply.error(web::k422UnprocessableEntity, "Field " + Key::kNewName + " is incorrect");

  IGeoConnectDB* connector = Connector(req);
  lode::Ref<IGeoProjectEditor> project;
  const HRESULT r = connector ? connector->NewProject(lode::BStr::FromUtf8(name).get(), project.out()) : E_EXCEPT;
  if (r != S_OK)
    return reply.engineError(
        r, connector,
        (r == E_DUPLICATE_NAME ? "E_DUPLICATE_NAME " : "Cannot make new project ") + web::ClientText(name),
        kCreateStatuses);
  if (!project) return reply.engineError(kUnknownError, connector, "project nullptr");
  const std::string json = Util::EngineJson(project.get());
  LOG_INFO << json;
  reply.jsonContentType().engineJson(web::k201Created, json);
}

constexpr char kHasTables[] = "Cannot delete project. It has tables.";

void DeleteProjectHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& pid) {
  LOG_INFO << "---DELETE PROJECT REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonContentType();
  const lode::Ref<IGeoProject> project = StoredProject(req, pid, reply);
  if (!project) return;
  // The table list as stored now: a list that could not be read must not pass for empty.
  if (project->Load() != S_OK) return reply.engineError(kUnknownError, project.get(), "Cannot load project tables");
  // The server's own refusal: the project holds no engine text for it.
  if (project->Count() != 0) return reply.error({web::k422UnprocessableEntity, Tag::k422Kernel}, kHasTables);
  LOG_INFO << "DELETE ID " << pid;
  IGeoConnectDB* connector = Connector(req);
  lode::Ref<IGeoProjects> projects;
  if (!connector || connector->GetProjects(projects.out()) != S_OK || !projects)
    return reply.engineError(kUnknownError, connector, "Cannot get projects");
  const lode::Ref<IGeoListEditor> list = projects.As<IGeoListEditor>();
  if (!list) return reply.error(kUnknownError, "Cannot get list editor");
  // The engine checks again under the project's lock: a table another login made meanwhile
  // refuses the deletion as above, and a project another login deleted is unknown.
  if (const HRESULT r = list->DeleteByID(Util::ParseGUID(pid).value_or(lode::kNullGuid)); r != S_OK) {
    if (r == E_SEQUENCE_OPERATIONS)
      return reply.orMessage(kHasTables)
          .engineError({web::k422UnprocessableEntity, Tag::k422Kernel}, list.get(), kHasTables);
    if (r == E_EMPTY_LIST)
      return reply.engineError({web::k404NotFound, Tag::k404Kernel}, list.get(), "Cannot get project " + pid);
    return reply.engineError({web::k500InternalServerError, Tag::k500Kernel}, list.get(), "Cannot delete project.");
  }
  reply.noContent();
}

void ClearProjectParamsHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                               const std::string& pid) {
  LOG_INFO << "---CLEAR PROJECT PARAMS REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonContentType();
  const lode::Ref<IGeoProject> project = StoredProject(req, pid, reply);
  if (!project) return;
  const lode::Ref<IGeoProjectEditor> editor = ProjectEditor(project, reply);
  if (!editor) return;
  const ParameterWrite write(pid, project.get());
  if (write.loaded != S_OK) return reply.engineError(kUnknownError, project.get(), "Cannot load project");

  // The stored inclinometry is in the project's angle convention: clearing keeps the
  // convention, so the data keep their meaning. Only convention 0 clears to {}.
  lode::Ref<IGeoParams> params;
  if (editor->GetParams(params.out()) != S_OK || !params)
    return reply.engineError(kUnknownError, editor.get(), "Cannot get GeoParams");
  int32_t convention = 0;
  if (params->GetInteger(lode::BStr::FromUtf8(Key::kInclinAngle).get(), &convention) == S_OK && convention != 0) {
    Json::Value kept(Json::objectValue);
    kept[Key::kInclinAngle] = convention;
    if (params->SetJson(lode::BStr::FromUtf8(kept.toStyledString()).get()) != S_OK)
      return reply.engineError(kUnknownError, params.get(), "Cannot clear project params.");
    return WriteProject(editor.get(), reply, "Cannot clear project params.");
  }
  if (editor->Reset() != S_OK) return reply.engineError(kUnknownError, editor.get(), "Cannot clear project params.");
  reply.noContent();
}

void ProjectInfoHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& pid) {
  LOG_INFO << "---PROJECT INFO REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonContentType();
  const lode::Ref<IGeoProject> project = StoredProject(req, pid, reply);
  if (!project) return;
  const bool recursive = req->getParameter(Query::kRecursion) == "true";
  reply.engineJson(web::k200OK, Util::EngineJson(project.get(), recursive));
}

void TechProjectInfoHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                            const std::string& techPid) {
  LOG_INFO << "---TECH PROJECT INFO REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonContentType();
  const lode::Ref<IGeoProject> project = StoredProject(req, techPid, reply);
  if (!project) return;
  reply.engineJson(web::k200OK, Util::EngineJson(project.get()));
}

void UpdateProjectHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& pid) {
  LOG_INFO << "---UPDATE PROJECT REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const lode::Ref<IGeoProject> project = StoredProject(req, pid, reply);
  if (!project) return;
  const lode::Ref<IGeoProjectEditor> editor = ProjectEditor(project, reply);
  if (!editor) return;
  const ProjectParams params =
      req->attributes()->getOptional(Filter::ProjectParamsEntry(pid)).value_or(ProjectParams{});
  const ParameterWrite write(pid, project.get());
  if (write.loaded != S_OK) return reply.engineError(kUnknownError, project.get(), "Cannot load project");

  // A refused name ends the request before anything is written.
  if (params.name) {
    if (const HRESULT r = editor->SetName(lode::BStr::FromUtf8(*params.name).get()); r != S_OK) {
      if (r == E_DUPLICATE_NAME)
        return reply.engineError({web::k422UnprocessableEntity, Tag::k422Kernel}, editor.get(),
                                 "E_DUPLICATE_NAME " + web::ClientText(*params.name));
      return reply.engineError(kUnknownError, editor.get(), "Cannot set name " + web::ClientText(*params.name));
    }
  }
  const bool geometry =
      std::any_of(std::begin(kApplyOrder), std::end(kApplyOrder), [&](const Parameter& p) { return IsSet(params, p); });
  if (geometry) {
    lode::Ref<IGeoParams> engine;
    if (project->GetParams(engine.out()) != S_OK || !engine)
      return reply.engineError({web::k500InternalServerError, Tag::k500Kernel}, project.get(), "Cannot get GeoParams");
    for (const Parameter& p : kApplyOrder) Apply(engine.get(), params, p);
    // A geometry set by hand ends the binding to a technical project.
    SetProjectParam(engine.get(), Key::kIdTech, File::kNullMarker);
  }
  WriteProject(editor.get(), reply);
}

void UpdateTechParamsHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& pid) {
  LOG_INFO << "---UPDATE PROJECT REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const lode::Ref<IGeoProject> project = StoredProject(req, pid, reply);
  if (!project) return;
  const lode::Ref<IGeoProjectEditor> editor = ProjectEditor(project, reply);
  if (!editor) return;
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body) return reply.error(web::k422UnprocessableEntity, Util::NoBodyMessage(req));
  if (!body->isMember(Key::kIdTech))
    return reply.error(web::k422UnprocessableEntity, "Parameter is required " + Key::kIdTech);
  bool ok = true;
  const std::string idTech = Util::GetJsonString(body, Key::kIdTech, ok);
  const std::optional<GUID> techId = ok ? Util::ParseGUID(idTech) : std::nullopt;
  if (!techId) return reply.error(web::k422UnprocessableEntity, "Field " + Key::kIdTech + " is incorrect.");

  const ParameterWrite write(pid, project.get());
  if (write.loaded != S_OK) return reply.engineError(kUnknownError, project.get(), "Cannot load project");
  const HRESULT bound = editor->SetTechParams(*techId);
  lode::Ref<IGeoParams> params;
  if (editor->GetParams(params.out()) != S_OK || !params)
    return reply.engineError(kUnknownError, editor.get(), "Unable to get IGeoParams");
  SetProjectParam(params.get(), Key::kIdTech, idTech);
  if (bound != S_OK)
    return reply.engineError(bound, editor.get(), bound == E_EMPTY_LIST ? "Wrong Tech ID" : "Cannot set Tech params",
                             kTechStatuses);
  WriteProject(editor.get(), reply);
}

void CreateTableHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& pid) {
  LOG_INFO << "---CREATE TABLE REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonContentType();
  const lode::Ref<IGeoProject> project = StoredProject(req, pid, reply);
  if (!project) return;
  const std::optional<Util::NewTable> wanted =
      Util::ReadNewTable(req, reply, ProjectTableGroupCodes,
                         "Request does not have essential fields. Fields" + Key::kGroupTable + " and " +
                             Key::kNameTable + " are required.");
  if (!wanted) return;
  const std::string& name = wanted->name;
  const lode::Ref<IGeoProjectEditor> editor = ProjectEditor(project, reply);
  if (!editor) return;

  lode::Ref<IGeoTable> table;
  const HRESULT r = editor->New(lode::BStr::FromUtf8(name).get(), static_cast<uint8_t>(wanted->group), table.out());
  // Another login deleted the project meanwhile: as for an unknown project.
  if (r == E_EMPTY_LIST)
    return reply.engineError({web::k404NotFound, Tag::k404Kernel}, editor.get(), "Cannot get project " + pid);
  if (r != S_OK || !table)
    return reply.engineError(
        r == S_OK ? E_EXCEPT : r, editor.get(),
        (r == E_DUPLICATE_NAME ? "E_DUPLICATE_NAME " : "Cannot make new table ") + web::ClientText(name),
        kCreateStatuses);
  const std::string json = Util::EngineJson(table.get());
  LOG_DEBUG << json;
  reply.engineJson(web::k201Created, json);
}

void SetProjectParam(IGeoParams* params, const std::string& key, bool value) {
  params->SetBoolean(lode::BStr::FromUtf8(key).get(), value);
}

void SetProjectParam(IGeoParams* params, const std::string& key, double value) {
  params->SetFloat(lode::BStr::FromUtf8(key).get(), value);
}

void SetProjectParam(IGeoParams* params, const std::string& key, int32_t value) {
  params->SetInteger(lode::BStr::FromUtf8(key).get(), value);
}

void SetProjectParam(IGeoParams* params, const std::string& key, const std::string& value) {
  params->SetString(lode::BStr::FromUtf8(key).get(), lode::BStr::FromUtf8(value).get());
}

void InitProjects() {
  using namespace Constants::Filter;
  auto& app = web::app();
  app.registerHandler(Route::kProjects, &ProjectsHandler, {web::Get, web::Options, kDebug, kCommon, kContentType});
  app.registerHandler(Route::kTechProjects, &TechProjectsHandler,
                      {web::Get, web::Options, kDebug, kCommon, kContentType});
  app.registerHandler(Route::kNewProject, &NewProjectHandler, {web::Post, web::Options, kDebug, kCommon});
  app.registerHandler(Route::kProject, &DeleteProjectHandler,
                      {web::Delete, web::Options, kDebug, kCommon, kGUID, kProject});
  // The three parameter writes (clear, change, binding) wait for one another per project
  // (ProjectWriteLock), and a change of the angle convention converts every inclinometry
  // row of the project: off the I/O threads.
  app.registerHandler(Route::kProjectClear, &ClearProjectParamsHandler,
                      {web::Put, web::Options, web::kLongRunning, kDebug, kCommon, kGUID, kProject});
  app.registerHandler(Route::kProject, &ProjectInfoHandler,
                      {web::Get, web::Options, kDebug, kCommon, kContentType, kGUID, kProject});
  app.registerHandler(Route::kTechProject, &TechProjectInfoHandler,
                      {web::Get, web::Options, kDebug, kCommon, kContentType, kGUID, kTechProject});
  app.registerHandler(Route::kProject, &UpdateProjectHandler,
                      {web::Put, web::Options, web::kLongRunning, kDebug, kCommon, kGUID, kProject, kProjectParam});
  app.registerHandler(Route::kProjectTech, &UpdateTechParamsHandler,
                      {web::Put, web::Options, web::kLongRunning, kDebug, kCommon, kGUID, kProject});
  app.registerHandler(Route::kProjectNewTable, &CreateTableHandler,
                      {web::Post, web::Options, kDebug, kCommon, kGUID, kProject});
}

}  // namespace Components::Project
