#include "Components/Tables/TableColumns/TableColumns.h"

#include <lode/bstr.h>
#include <lodebase/columns.h>
#include <lodebase/ref.h>
#include <lodebase/tables.h>
#include <web/log.h>

#include "Components/Constants.h"
#include "Components/Tables/TableColumns/ColumnParams.h"
#include "Components/Tables/TableColumns/TableColumnFilter.h"
#include "Components/Tables/TableFilter.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"

namespace Components::Table::Column {

namespace {

using namespace Constants;

const Util::ErrorStatus kUnknownError{web::k500InternalServerError, Tag::k500KernelUnknownError};
const Util::ErrorStatus kDuplicateName{web::k422UnprocessableEntity, Tag::k422KernelDuplicateName};
const std::string kSchema = "The request body does not match schema, check wiki.";

const Util::EngineStatuses kNewColumnStatuses = Util::EngineStatuses::Only(
    {{E_DUPLICATE_NAME, kDuplicateName},
     {E_SEQUENCE_OPERATIONS, {web::k422UnprocessableEntity, Tag::k422KernelSequenceOperations}}});
const Util::EngineStatuses kSystemColumnStatuses =
    Util::EngineStatuses::Only({{E_SYSTEM_ELEMENT, {web::k403Forbidden, Tag::k403KernelSystemElement}}});

lode::Ref<IGeoTableEditor> TableEditor(const web::HttpRequestPtr& req, const std::string& tid, Util::Reply& reply) {
  const lode::Ref<IGeoTable> table = req->attributes()->get(Table::Filter::TableEntry(tid));
  lode::Ref<IGeoTableEditor> editor = table.As<IGeoTableEditor>();
  if (!editor) reply.error(kUnknownError, "Cannot get table editor");
  return editor;
}

lode::Ref<IGeoColumnEditor> ColumnEditor(const web::HttpRequestPtr& req, const std::string& cid, Util::Reply& reply) {
  const lode::Ref<IGeoColumn> column = req->attributes()->get(Filter::ColumnEntry(cid));
  lode::Ref<IGeoColumnEditor> editor = column.As<IGeoColumnEditor>();
  if (!editor) reply.error(kUnknownError, "Cannot get IGeoColumnEditor " + cid);
  return editor;
}

// A refused SetName: a taken name is the client's fault, anything else the engine's.
void NameRefused(HRESULT result, IGeoColumnEditor* editor, Util::Reply& reply) {
  if (result == E_DUPLICATE_NAME) return reply.engineError(kDuplicateName, editor, "E_DUPLICATE_NAME");
  reply.engineError(kUnknownError, editor, "Cannot set column name");
}

}  // namespace

void NewTableColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid) {
  LOG_INFO << "---NEW TABLE COLUMN REQUEST RECEIVED---";
  Util::Reply reply(callback);
  ColumnParams params;
  if (!ReadTableColumnParams(req, params) || !params.hasRequired())
    return reply.error(web::k422UnprocessableEntity, kSchema);
  const lode::Ref<IGeoTableEditor> table = TableEditor(req, tid, reply);
  if (!table) return;

  // Both codes were checked against their sets before they are narrowed to bytes.
  lode::Ref<IGeoColumnEditor> column;
  const HRESULT r =
      table->NewColumn(params.newname->get(), params.colname->get(), static_cast<uint8_t>(*params.typedata),
                       static_cast<uint8_t>(*params.typecolumn), column.out());
  if (r != S_OK || !column) {
    const std::string detail = r == E_DUPLICATE_NAME        ? " E_DUPLICATE_NAME"
                               : r == E_SEQUENCE_OPERATIONS ? "E_SEQUENCE_OPERATIONS"
                                                            : "Cannot not make new column";
    return reply.engineError(r == S_OK ? E_EXCEPT : r, table.get(), detail, kNewColumnStatuses);
  }

  // The name went to NewColumn; setting it again would meet the new column itself.
  params.apply(column.get(), false);
  lode::BStr msg;
  const HRESULT written = column->WriteDB(msg.out());
  LOG_INFO << msg.utf8();
  if (written != S_OK) {
    // The column exists from NewColumn on; a column whose definition could not be written
    // is taken away again.
    GUID id = lode::kNullGuid;
    column->GetID(&id);
    if (table->DeleteByID(id) != S_OK) {
      lode::BStr reason;
      table->GetLastError(reason.out());
      LOG_ERROR << "Cannot delete the new column " << Util::GUIDToString(id) << " again: " << reason.utf8();
    }
    return reply.error({web::k422UnprocessableEntity, Tag::k422Kernel}, msg.utf8(), "Column Write DB.");
  }
  if (params.applyPosition(column.get()) != S_OK)
    return reply.engineError(kUnknownError, column.get(), "Cannot set column position");
  reply.engineJson(web::k201Created, Util::EngineJson(column.get()));
}

void InfoTableColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string&,
                            const std::string& cid) {
  LOG_INFO << "---INFO TABLE COLUMN REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const lode::Ref<IGeoColumn> column = req->attributes()->get(Filter::ColumnEntry(cid));
  if (!column) return reply.error(kUnknownError, "Cannot get IGeoColumn " + cid);
  reply.engineJson(web::k200OK, Util::EngineJson(column.get()));
}

void UpdateTableColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string&,
                              const std::string& cid) {
  LOG_INFO << "---UPDATE TABLE COLUMN REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const lode::Ref<IGeoColumnEditor> editor = ColumnEditor(req, cid, reply);
  if (!editor) return;
  ColumnParams params;
  if (!ReadTableColumnParams(req, params)) return reply.error({web::k422UnprocessableEntity, Tag::k422Kernel}, kSchema);

  const ColumnParams::Applied applied = params.apply(editor.get());
  if (applied.nameResult != S_OK) return NameRefused(applied.nameResult, editor.get(), reply);
  if (!applied.changed) {
    // Nothing to change is the client's matter, not an error of the server.
    LOG_INFO << Util::ResponseLine(web::k422UnprocessableEntity) << " \nNo updates";
    auto response = web::HttpResponse::newHttpResponse();
    response->setStatusCode(web::k422UnprocessableEntity);
    response->setBody(Util::StyledJSON(Util::ErrorJSON(Tag::k422Kernel, "No updates")));
    return reply.send(response);
  }
  lode::BStr msg;
  if (const HRESULT r = editor->WriteDB(msg.out()); r != S_OK) {
    if (r == E_SYSTEM_ELEMENT)
      return reply.error({web::k403Forbidden, Tag::k403KernelSystemElement}, msg.utf8(), "E_SYSTEM_ELEMENT");
    return reply.error(kUnknownError, msg.utf8(), "Cannot write to DB");
  }
  if (params.applyPosition(editor.get()) != S_OK)
    return reply.engineError(kUnknownError, editor.get(), "Cannot set column position");
  reply.noContent();
}

void ClearTableColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string&,
                             const std::string& cid) {
  LOG_INFO << "---CLEAR TABLE COLUMN REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const lode::Ref<IGeoColumnEditor> editor = ColumnEditor(req, cid, reply);
  if (!editor) return;
  if (const HRESULT r = editor->ClearData(); r != S_OK)
    return reply.engineError(r, editor.get(),
                             r == E_SYSTEM_ELEMENT ? "Cannot clear system column" : "Cannot clear column data",
                             kSystemColumnStatuses);
  reply.noContent();
}

void DeleteTableColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid,
                              const std::string& cid) {
  LOG_INFO << "---DELETE TABLE COLUMN REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const lode::Ref<IGeoTableEditor> table = TableEditor(req, tid, reply);
  if (!table) return;
  if (const HRESULT r = table->DeleteByID(Util::ParseGUID(cid).value_or(lode::kNullGuid)); r != S_OK)
    return reply.engineError(r, table.get(),
                             r == E_SYSTEM_ELEMENT ? "Cannot delete system column" : "Cannot delete column",
                             kSystemColumnStatuses);
  reply.noContent();
}

void InitTableColumns() {
  using namespace Constants::Filter;
  auto& app = web::app();
  app.registerHandler(Route::kTableNewColumn, &NewTableColumnHandler,
                      {web::Post, web::Options, kDebug, kCommon, kGUID, kTable, kTableNewColumnParams});
  app.registerHandler(Route::kTableColumn, &InfoTableColumnHandler,
                      {web::Get, web::Options, kDebug, kCommon, kContentType, kGUID, kTable, kTColumnID});
  app.registerHandler(Route::kTableColumn, &UpdateTableColumnHandler,
                      {web::Put, web::Options, kDebug, kCommon, kGUID, kTable, kTColumnID});
  // Clearing sets the column's value in every row of the table.
  app.registerHandler(Route::kTableColumnClear, &ClearTableColumnHandler,
                      {web::Put, web::Options, web::kLongRunning, kDebug, kCommon, kGUID, kTable, kTColumnID});
  app.registerHandler(Route::kTableColumn, &DeleteTableColumnHandler,
                      {web::Delete, web::Options, kDebug, kCommon, kGUID, kTable, kTColumnID});
}

}  // namespace Components::Table::Column
