/*
 * Opens the project named in the request path and checks the body of a project change, leaving
 * each result in the request's attributes for the handler. OpenProject serves both project
 * filters: it takes the path identifier, asks the session's connector through the lookup member
 * pointer it is given, answers 404 for S_FALSE and 500 for any other failure, then stores the
 * project and runs the rest of the chain. ProjectParamFilter walks kReadOrder, where each entry's
 * variant selects the reading for its member type. StoredProject and ProjectEditor give handlers
 * the stored project and its editor back, answering 500 when either is missing.
 */
#include "Components/Projects/ProjectFilter.h"

#include <lode/bstr.h>
#include <lodebase/session.h>
#include <web/log.h>

#include <type_traits>
#include <variant>

#include "Components/CommonFilter.h"
#include "Components/Constants.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"
#include "Models/LoginGate.h"

namespace Components::Project::Filter {

namespace {

using Common::Filter::PassOptions;
using Common::Filter::RequestEntry;
using namespace Constants;

// The parameter record's members by type, so one table can list them in reading order.
using Member = std::variant<std::optional<std::string> ProjectParams::*, std::optional<double> ProjectParams::*,
                            std::optional<int32_t> ProjectParams::*, std::optional<bool> ProjectParams::*>;
// One row of kReadOrder: the JSON key and the member its value is stored in; the key is held by
// reference to its constant.
struct Field {
  const std::string& key;
  Member member;
};

// The order in which the keys are checked; the first refused key answers.
const Field kReadOrder[] = {
    {Key::kNewName, &ProjectParams::name},    {Key::kAngle, &ProjectParams::angle},
    {Key::kAzimuth, &ProjectParams::azimuth}, {Key::kInclinAngle, &ProjectParams::inclinangle},
    {Key::kXGeo, &ProjectParams::xgeo},       {Key::kYGeo, &ProjectParams::ygeo},
    {Key::kXMin, &ProjectParams::xmin},       {Key::kYMin, &ProjectParams::ymin},
    {Key::kZMin, &ProjectParams::zmin},       {Key::kXMax, &ProjectParams::xmax},
    {Key::kYMax, &ProjectParams::ymax},       {Key::kZMax, &ProjectParams::zmax},
    {Key::kXStep, &ProjectParams::xstep},     {Key::kYStep, &ProjectParams::ystep},
    {Key::kZStep, &ProjectParams::zstep},     {Key::kXLetter, &ProjectParams::xletter},
    {Key::kYLetter, &ProjectParams::yletter}, {Key::kZLetter, &ProjectParams::zletter},
    {Key::kAxis, &ProjectParams::axis},
};

// The angle conventions the engine knows how to convert between.
constexpr int32_t kLastInclinAngle = 2;

// Reads one present key into its member; false when its value is refused.
bool ReadField(const std::shared_ptr<Json::Value>& body, const Field& field, ProjectParams& params) {
  // std::visit instantiates the lambda once per member type, and if constexpr keeps only the
  // matching reading, so each field is read and checked by its type.
  return std::visit(
      [&](auto member) {
        using T = typename std::remove_reference_t<decltype(params.*member)>::value_type;
        bool ok = true;
        if constexpr (std::is_same_v<T, std::string>) {
          std::string text = Util::GetJsonString(body, field.key, ok);
          // The name is checked; the axis letters may be any text, the empty one included.
          ok = ok && (member == &ProjectParams::name ? Util::CheckRUText(text, 1, 500) : Util::IsWholeText(text));
          // A member is set only when reading and the check both passed, so a refused key leaves
          // params as it was.
          if (ok) params.*member = std::move(text);
        } else if constexpr (std::is_same_v<T, double>) {
          const double value = Util::GetJsonDouble(body, field.key, ok);
          if (ok) params.*member = value;
        } else if constexpr (std::is_same_v<T, int32_t>) {
          const int32_t value = Util::GetJsonInt(body, field.key, ok);
          // Only inclinangle is an int32_t member; its value must be 0, 1 or 2, so 3 or -1 is
          // refused even when it reads as an integer.
          ok = ok && value >= 0 && value <= kLastInclinAngle;
          if (ok) params.*member = value;
        } else {
          const bool value = Util::GetJsonBool(body, field.key, ok);
          if (ok) params.*member = value;
        }
        return ok;
      },
      field.member);
}

IGeoConnectDB* Connector(const web::HttpRequestPtr& req) {
  const Models::SessionPtr session = Models::GeoSession(req);
  return session ? session->getConnector() : nullptr;
}

// ProjectFilter and TechProjectFilter: they differ in the prefix and the engine lookup,
// and log alike.
void OpenProject(const web::HttpRequestPtr& req, web::FilterCallback& fcb, web::FilterChainCallback& fccb,
                 const std::string& prefix, HRESULT (IGeoConnectDB::*lookup)(const GUID&, IGeoProject**)) {
  Util::Reply reply(fcb, "ProjectFilter");
  // TakePathId answers through reply itself when it fails, so the filter just returns.
  const std::optional<Util::PathId> id = Util::TakePathId(req, prefix, reply);
  if (!id) return;
  const std::string detail = "Cannot get project " + id->text;
  IGeoConnectDB* connector = Connector(req);
  lode::Ref<IGeoProject> project;
  // Without a connector no lookup is made and r is E_EXCEPT, so the request takes the 500 path.
  const HRESULT r = connector ? (connector->*lookup)(id->guid, project.out()) : E_EXCEPT;
  // S_FALSE answers 404; any other result, or S_OK with no project, answers 500 and is logged
  // first.
  if (r == S_FALSE) return reply.engineError({web::k404NotFound, Tag::k404Kernel}, connector, detail);
  if (r != S_OK || !project)
    return reply.logAs("[ProjectFilter] Response 500: Internal server error \n" + detail)
        .engineError({web::k500InternalServerError, Tag::k500KernelUnknownError}, connector, detail);
  // entry is a named local, so the project stays stored under ProjectEntry(id) while fccb runs the
  // rest of the chain.
  RequestEntry entry(req, ProjectEntry(id->text), std::move(project));
  LOG_INFO << "[ProjectFilter] "
           << "OK ProjID:" << id->text;
  fccb();
}

}  // namespace

web::AttributeKey<lode::Ref<IGeoProject>> ProjectEntry(const std::string& pid) {
  return web::AttributeKey<lode::Ref<IGeoProject>>(pid);
}

web::AttributeKey<ProjectParams> ProjectParamsEntry(const std::string& pid) {
  // The suffix keeps both entries of one request apart: for a PID text P, the project is stored
  // under P and its parameters under "PParams".
  return web::AttributeKey<ProjectParams>(pid + "Params");
}

lode::Ref<IGeoProject> StoredProject(const web::HttpRequestPtr& req, const std::string& pid, Util::Reply& reply) {
  // When nothing is stored under this pid, reply answers 500 and the caller gets an empty
  // reference it must check.
  lode::Ref<IGeoProject> project = req->attributes()->get(ProjectEntry(pid));
  if (!project) reply.error({web::k500InternalServerError, Tag::k500KernelUnknownError}, "Cannot get project");
  return project;
}

lode::Ref<IGeoProjectEditor> ProjectEditor(const lode::Ref<IGeoProject>& project, Util::Reply& reply) {
  lode::Ref<IGeoProjectEditor> editor = project.As<IGeoProjectEditor>();
  // An empty editor answers 500 through reply; the caller must still check the result.
  if (!editor) reply.error({web::k500InternalServerError, Tag::k500KernelUnknownError}, "Cannot get project editor");
  return editor;
}

void ProjectFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                             web::FilterChainCallback&& fccb) {
  if (PassOptions(req, "ProjectFilter", fccb)) return;
  OpenProject(req, fcb, fccb, Prefix::kProject, &IGeoConnectDB::GetProjectByID);
}

void TechProjectFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                 web::FilterChainCallback&& fccb) {
  if (PassOptions(req, "ProjectFilter", fccb)) return;
  OpenProject(req, fcb, fccb, Prefix::kTech, &IGeoConnectDB::GetTechProjectByID);
}

void ProjectParamFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                  web::FilterChainCallback&& fccb) {
  if (PassOptions(req, "ProjectParamFilter", fccb)) return;
  Util::Reply reply(fcb, "ProjectParamFilter");
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  // A missing or non-object body is refused before any key is read.
  if (!body) return reply.error(web::k422UnprocessableEntity, Util::NoBodyMessage(req));

  ProjectParams params;
  bool any = false;
  // Keys are read in kReadOrder and absent ones skipped; the first refused key ends the request,
  // so when "newname" and "angle" both fail, "newname" is named.
  for (const Field& field : kReadOrder) {
    if (!body->isMember(field.key)) continue;
    if (!ReadField(body, field, params))
      return reply.error(web::k422UnprocessableEntity, "Field " + field.key + " is incorrect.");
    any = true;
  }
  if (!any) return reply.error(web::k422UnprocessableEntity, "Request does not essential fields.");

  // The path identifier is taken only after the body passed, so a bad body answers 422 even under
  // a malformed PID.
  const std::optional<Util::PathId> id = Util::TakePathId(req, Prefix::kProject, reply);
  if (!id) return;
  RequestEntry entry(req, ProjectParamsEntry(id->text), std::move(params));
  fccb();
}

}  // namespace Components::Project::Filter
