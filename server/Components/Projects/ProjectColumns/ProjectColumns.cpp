#include "Components/Projects/ProjectColumns/ProjectColumns.h"

#include <lode/bstr.h>
#include <lodebase/columns.h>
#include <lodebase/projects.h>
#include <lodebase/ref.h>
#include <web/log.h>

#include <utility>
#include <vector>

#include "Components/Constants.h"
#include "Components/Projects/ProjectFilter.h"
#include "Components/Tables/TableColumns/ColumnParams.h"
#include "Components/Tables/TableColumns/ColumnRoutes.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"

namespace Components::Project::Column {

namespace {

using Table::Column::ColumnParams;
using namespace Constants;

const Util::ErrorStatus kUnknownError{web::k500InternalServerError, Tag::k500KernelUnknownError};
const Util::ErrorStatus kDuplicateName{web::k422UnprocessableEntity, Tag::k422Kernel};
const Util::ErrorStatus kSystemElement{web::k403Forbidden, Tag::k403Kernel};

const Util::EngineStatuses kNewColumnStatuses = Util::EngineStatuses::Only(
    {{E_DUPLICATE_NAME, kDuplicateName},
     {E_SEQUENCE_OPERATIONS, {web::k422UnprocessableEntity, Tag::k422KernelSequenceOperations}}});

const Common::Column::ColumnRouteVariant kProjectColumns{
    .read = &Table::Column::ReadColumnParams,
    .refusedChange = web::k422UnprocessableEntity,
    .duplicateName = kDuplicateName,
    .systemElement = kSystemElement,
    .writeRefusalFromEditor = true,
    .emptyListClears = true,
};

lode::Ref<IGeoProjectEditor> StoredProjectEditor(const web::HttpRequestPtr& req, const std::string& pid,
                                                 Util::Reply& reply) {
  const lode::Ref<IGeoProject> project = Project::Filter::StoredProject(req, pid, reply);
  return project ? Project::Filter::ProjectEditor(project, reply) : nullptr;
}

// The tables of "tables" that get a copy of the new column, each the text of a GUID; an
// absent "tables", or one that is no array, names none. Answers 422 for another element.
std::optional<std::vector<GUID>> TargetTables(const Json::Value& tables, Util::Reply& reply) {
  std::vector<GUID> ids;
  if (!tables.isArray()) return ids;
  for (const Json::Value& element : tables) {
    const std::string text = Util::ValueText(element);
    const std::string logged = web::ClientText(text);
    LOG_DEBUG << logged;
    if (!element.isString()) {
      reply.error(web::k422UnprocessableEntity, Key::kTables + " is incorrect: " + text,
                  Key::kTables + "is incorrect: " + logged);
      return std::nullopt;
    }
    const std::optional<GUID> id = Util::ParseGUID(element.asString());
    if (!id) {
      const std::string message = "Table ID doesn't match GUID format: ";
      reply.error(web::k422UnprocessableEntity, message + text, message + logged);
      return std::nullopt;
    }
    LOG_DEBUG << "Table is OK";
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace

void NewProjectColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& pid) {
  LOG_INFO << "---NEW PROJECT COLUMN REQUEST RECEIVED---";
  Util::Reply reply(callback);
  ColumnParams params;
  if (!Table::Column::ReadColumnParams(req, params) || !params.hasRequired())
    return reply.error(web::k422UnprocessableEntity, "The request body does not match schema, check wiki.");
  // The engine's refusal of these would read as its failure to write (S_FALSE).
  if (const std::optional<std::string> refusal = Table::Column::NewColumnRefusal(params))
    return reply.error(web::k422UnprocessableEntity, *refusal, web::ClientText(*refusal));
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  bool ok = true;
  const bool autoAdd = Util::GetJsonBool(body, Key::kAutoAdd, ok);
  if (!ok) return reply.error(web::k422UnprocessableEntity, "Parameters have wrong format");
  const std::optional<std::vector<GUID>> tables = TargetTables(std::as_const(*body)[Key::kTables], reply);
  if (!tables) return;

  // The body is read whole before the engine is asked to change anything.
  const lode::Ref<IGeoProjectEditor> editor = StoredProjectEditor(req, pid, reply);
  if (!editor) return;
  editor->SetAutoAdd(autoAdd);
  for (const GUID& table : *tables) {
    const HRESULT r = editor->SetColumnForTable(table);
    if (r == S_OK) continue;
    const std::string detail = "Cannot get table " + Util::GUIDToString(table);
    // A table the project does not have: HTTP 404, its "status" tag says 422.
    if (r == S_FALSE)
      return reply.logAs(Util::ResponseLine(web::k422UnprocessableEntity) + " \n" + detail)
          .engineError({web::k404NotFound, Tag::k422KernelSFalse}, editor.get(), detail);
    return reply.logAs("Response 500: Internal server error \n" + detail)
        .engineError(kUnknownError, editor.get(), detail);
  }

  // Both codes were checked against their sets before they are narrowed to bytes.
  lode::Ref<IGeoColumnEditor> column;
  const HRESULT r =
      editor->NewColumn(params.newname->get(), params.colname->get(), static_cast<uint8_t>(*params.typedata),
                        static_cast<uint8_t>(*params.typecolumn), column.out());
  if (r == E_TABLE_BUSY) return Common::Column::ReplyTableBusy(editor.get(), reply);
  if (r != S_OK || !column) {
    const std::string detail = r == E_DUPLICATE_NAME        ? " E_DUPLICATE_NAME"
                               : r == E_SEQUENCE_OPERATIONS ? "E_SEQUENCE_OPERATIONS"
                                                            : "Cannot not make new column";
    return reply.engineError(r == S_OK ? E_EXCEPT : r, editor.get(), detail, kNewColumnStatuses);
  }
  Common::Column::WriteNewColumn(params, column.get(), editor.get(), "column -> WriteDB", reply);
}

void UpdateProjectColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string&,
                                const std::string& cid) {
  LOG_INFO << "---UPDATE PROJECT COLUMN REQUEST RECEIVED---";
  Common::Column::UpdateColumn(req, callback, cid, kProjectColumns);
}

void ClearProjectColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string&,
                               const std::string& cid) {
  LOG_INFO << "---CLEAR PROJECT COLUMN REQUEST RECEIVED---";
  Common::Column::ClearColumn(req, callback, cid, kProjectColumns);
}

void InfoProjectColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string&,
                              const std::string& cid) {
  LOG_INFO << "---INFO PROJECT COLUMN REQUEST RECEIVED---";
  Common::Column::ReplyColumn(req, callback, cid);
}

void DeleteProjectColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                const std::string& pid, const std::string& cid) {
  LOG_INFO << "---DELETE PROJECT COLUMN REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const lode::Ref<IGeoProjectEditor> editor = StoredProjectEditor(req, pid, reply);
  if (!editor) return;
  // The column filter found the identifier among the project's columns, never its tables.
  if (const HRESULT r = editor->DeleteByID(Util::ParseGUID(cid).value_or(lode::kNullGuid)); r != S_OK) {
    if (r == E_SYSTEM_ELEMENT) return reply.engineError(kSystemElement, editor.get(), "E_SYSTEM_ELEMENT");
    if (r == E_TABLE_BUSY) return Common::Column::ReplyTableBusy(editor.get(), reply);
    return reply.engineError(kUnknownError, editor.get(), "cannot delete by id");
  }
  reply.noContent();
}

void InitProjectColumns() {
  using namespace Constants::Filter;
  auto& app = web::app();
  app.registerHandler(Route::kProjectNewColumn, &NewProjectColumnHandler,
                      {web::Post, web::Options, kDebug, kCommon, kGUID, kProject, kProjectNewColumnParams});
  app.registerHandler(Route::kProjectColumn, &UpdateProjectColumnHandler,
                      {web::Put, web::Options, kDebug, kCommon, kGUID, kProject, kPColumnID});
  // Clearing updates every row of every table that holds a copy.
  app.registerHandler(Route::kProjectColumnClear, &ClearProjectColumnHandler,
                      {web::Put, web::Options, web::kLongRunning, kDebug, kCommon, kGUID, kProject, kPColumnID});
  app.registerHandler(Route::kProjectColumn, &InfoProjectColumnHandler,
                      {web::Get, web::Options, kDebug, kCommon, kContentType, kGUID, kProject, kPColumnID});
  app.registerHandler(Route::kProjectColumn, &DeleteProjectColumnHandler,
                      {web::Delete, web::Options, kDebug, kCommon, kGUID, kProject, kPColumnID});
}

}  // namespace Components::Project::Column
