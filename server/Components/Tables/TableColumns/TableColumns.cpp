#include "Components/Tables/TableColumns/TableColumns.h"

#include <lode/bstr.h>
#include <lodebase/columns.h>
#include <lodebase/ref.h>
#include <lodebase/tables.h>
#include <web/log.h>

#include "Components/Constants.h"
#include "Components/Tables/TableColumns/ColumnParams.h"
#include "Components/Tables/TableColumns/ColumnRoutes.h"
#include "Components/Tables/TableFilter.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"

namespace Components::Table::Column {

namespace {

using namespace Constants;

const Util::ErrorStatus kUnknownError{web::k500InternalServerError, Tag::k500KernelUnknownError};
const Util::ErrorStatus kDuplicateName{web::k422UnprocessableEntity, Tag::k422KernelDuplicateName};

const Util::EngineStatuses kNewColumnStatuses = Util::EngineStatuses::Only(
    {{E_DUPLICATE_NAME, kDuplicateName},
     {E_SEQUENCE_OPERATIONS, {web::k422UnprocessableEntity, Tag::k422KernelSequenceOperations}}});
const Util::ErrorStatus kSystemColumn{web::k403Forbidden, Tag::k403KernelSystemElement};

const Common::Column::ColumnRouteVariant kTableColumns{
    .read = &ReadTableColumnParams,
    .refusedChange = {web::k422UnprocessableEntity, Tag::k422Kernel},
    .duplicateName = kDuplicateName,
    .systemElement = kSystemColumn,
    .writeRefusalFromEditor = false,
    .emptyListClears = false,
};

lode::Ref<IGeoTableEditor> TableEditor(const web::HttpRequestPtr& req, const std::string& tid, Util::Reply& reply) {
  const lode::Ref<IGeoTable> table = req->attributes()->get(Table::Filter::TableEntry(tid));
  lode::Ref<IGeoTableEditor> editor = table.As<IGeoTableEditor>();
  if (!editor) reply.error(kUnknownError, "Cannot get table editor");
  return editor;
}

}  // namespace

void NewTableColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid) {
  LOG_INFO << "---NEW TABLE COLUMN REQUEST RECEIVED---";
  Util::Reply reply(callback);
  ColumnParams params;
  if (!ReadTableColumnParams(req, params) || !params.hasRequired())
    return reply.error(web::k422UnprocessableEntity, "The request body does not match schema, check wiki.");
  // The engine's refusal of these would read as its failure to write (S_FALSE).
  if (const std::optional<std::string> refusal = Table::Column::NewColumnRefusal(params))
    return reply.error(web::k422UnprocessableEntity, *refusal, web::ClientText(*refusal));
  const lode::Ref<IGeoTableEditor> table = TableEditor(req, tid, reply);
  if (!table) return;

  // Both codes were checked against their sets before they are narrowed to bytes.
  lode::Ref<IGeoColumnEditor> column;
  const HRESULT r =
      table->NewColumn(params.newname->get(), params.colname->get(), static_cast<uint8_t>(*params.typedata),
                       static_cast<uint8_t>(*params.typecolumn), column.out());
  // Another login deleted the table since the filter opened it.
  if (r == E_EMPTY_LIST) return Table::Filter::ReplyUnknownTable(reply, tid);
  if (r == E_TABLE_BUSY) return Common::Column::ReplyTableBusy(table.get(), reply);
  if (r != S_OK || !column) {
    const std::string detail = r == E_DUPLICATE_NAME        ? " E_DUPLICATE_NAME"
                               : r == E_SEQUENCE_OPERATIONS ? "E_SEQUENCE_OPERATIONS"
                                                            : "Cannot not make new column";
    return reply.engineError(r == S_OK ? E_EXCEPT : r, table.get(), detail, kNewColumnStatuses);
  }
  Common::Column::WriteNewColumn(params, column.get(), table.get(), "Column Write DB.", reply);
}

void InfoTableColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string&,
                            const std::string& cid) {
  LOG_INFO << "---INFO TABLE COLUMN REQUEST RECEIVED---";
  Common::Column::ReplyColumn(req, callback, cid);
}

void UpdateTableColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string&,
                              const std::string& cid) {
  LOG_INFO << "---UPDATE TABLE COLUMN REQUEST RECEIVED---";
  Common::Column::UpdateColumn(req, callback, cid, kTableColumns);
}

void ClearTableColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string&,
                             const std::string& cid) {
  LOG_INFO << "---CLEAR TABLE COLUMN REQUEST RECEIVED---";
  Common::Column::ClearColumn(req, callback, cid, kTableColumns);
}

void DeleteTableColumnHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid,
                              const std::string& cid) {
  LOG_INFO << "---DELETE TABLE COLUMN REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const lode::Ref<IGeoTableEditor> table = TableEditor(req, tid, reply);
  if (!table) return;
  if (const HRESULT r = table->DeleteByID(Util::ParseGUID(cid).value_or(lode::kNullGuid)); r != S_OK) {
    if (r == E_SYSTEM_ELEMENT) return reply.engineError(kSystemColumn, table.get(), "Cannot delete system column");
    if (r == E_TABLE_BUSY) return Common::Column::ReplyTableBusy(table.get(), reply);
    // Another login deleted the column (or its table) since the filter found it: answered
    // as the filter answers an unknown column.
    if (r == E_EMPTY_LIST)
      return reply.engineError({web::k404NotFound, Tag::k404Kernel}, table.get(), "Column not found " + cid);
    return reply.engineError(kUnknownError, table.get(), "Cannot delete column");
  }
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
