/*
 * Holds the column steps shared by the table and project routes. A column filter calls PassColumn
 * to store the IGeoColumn in the request's attributes under the CID text, and later handlers fetch
 * it through StoredColumn or StoredColumnEditor. Those functions send the 500 reply themselves
 * when the column is missing, so their callers only return on null. UpdateColumn reads the body
 * with the variant's reader, applies the setters, writes with WriteDB and then sets the position.
 * WriteNewColumn takes the same steps for a column NewColumn just made, and deletes it through its
 * owner if the write fails.
 */
#include "Components/Tables/TableColumns/ColumnRoutes.h"

#include <lode/bstr.h>
#include <lodebase/projects.h>
#include <lodebase/tables.h>
#include <web/log.h>

#include "Components/CommonFilter.h"
#include "Components/Constants.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Util.h"

namespace Components::Common::Column {

namespace {

using namespace Constants;

// The status for every failure whose answer the variant does not choose.
const Util::ErrorStatus kUnknownError{web::k500InternalServerError, Tag::k500KernelUnknownError};

}  // namespace

// The key is the CID text itself, so StoredColumn must be given the same cid the filter passed;
// ConditionEntry appends "Condition" to keep its record apart.
web::AttributeKey<lode::Ref<IGeoColumn>> ColumnEntry(const std::string& cid) {
  return web::AttributeKey<lode::Ref<IGeoColumn>>(cid);
}

void PassColumn(const web::HttpRequestPtr& req, const lode::Ref<IGeoInterface>& item, const std::string& cid,
                const std::string& logTag, Util::Reply& reply, web::FilterChainCallback& fccb) {
  lode::Ref<IGeoColumn> column = item.As<IGeoColumn>();
  // Returning without fccb ends the filter chain, and the handler never runs.
  if (!column) return reply.error(kUnknownError, "Cannot get IGeoColumn " + cid);
  Filter::RequestEntry entry(req, ColumnEntry(cid), std::move(column));
  LOG_INFO << "[" << logTag << "] "
           << "OK Column ID " << cid;
  // fccb runs inside entry's scope, so handlers down the chain find the column under
  // ColumnEntry(cid).
  fccb();
}

lode::Ref<IGeoColumn> StoredColumn(const web::HttpRequestPtr& req, const std::string& cid, Util::Reply& reply) {
  lode::Ref<IGeoColumn> column = req->attributes()->get(ColumnEntry(cid));
  // The error is answered, but the null reference is still returned, so each caller must check it
  // and return.
  if (!column) reply.error(kUnknownError, "Cannot get column");
  return column;
}

lode::Ref<IGeoColumnEditor> StoredColumnEditor(const web::HttpRequestPtr& req, const std::string& cid,
                                               Util::Reply& reply, const Util::ErrorStatus& refusal) {
  const lode::Ref<IGeoColumn> column = StoredColumn(req, cid, reply);
  if (!column) return nullptr;
  lode::Ref<IGeoColumnEditor> editor = column.As<IGeoColumnEditor>();
  if (!editor) reply.error(refusal, "Cannot get IGeoColumnEditor " + cid);
  return editor;
}

lode::Ref<IGeoColumnEditor> StoredColumnEditor(const web::HttpRequestPtr& req, const std::string& cid,
                                               Util::Reply& reply) {
  // Without an explicit refusal status, a missing editor is answered with the generic 500.
  return StoredColumnEditor(req, cid, reply, kUnknownError);
}

void ReplyColumn(const web::HttpRequestPtr& req, web::ResponseCallback& callback, const std::string& cid) {
  Util::Reply reply(callback);
  const lode::Ref<IGeoColumn> column = StoredColumn(req, cid, reply);
  if (!column) return;
  reply.engineJson(web::k200OK, Util::EngineJson(column.get()));
}

void UpdateColumn(const web::HttpRequestPtr& req, web::ResponseCallback& callback, const std::string& cid,
                  const ColumnRouteVariant& variant) {
  Util::Reply reply(callback);
  const lode::Ref<IGeoColumnEditor> editor = StoredColumnEditor(req, cid, reply);
  if (!editor) return;
  Table::Column::ColumnParams params;
  // A refused body is answered with the variant's status, not 422.
  if (!variant.read(req, params))
    return reply.error(variant.refusedChange, "The request body does not match schema, check wiki.");
  // A column keeps its data-table name; one the engine would refuse is still named as such.
  if (params.colname)
    if (const std::optional<std::string> refusal = Table::Column::ColumnNameRefusal(params.colname->utf8()))
      return reply.error(web::k422UnprocessableEntity, *refusal, web::ClientText(*refusal));

  // Passing no withName argument means a "newname" in the body is applied through SetName.
  const Table::Column::ColumnParams::Applied applied = params.apply(editor.get());
  if (applied.nameResult == E_DUPLICATE_NAME)
    return reply.engineError(variant.duplicateName, editor.get(), "E_DUPLICATE_NAME");
  if (applied.nameResult != S_OK) return reply.engineError(kUnknownError, editor.get(), "Cannot set column name");
  // Nothing to change is the client's matter, not an error of the server.
  if (!applied.changed) return reply.infoLevel().error(variant.refusedChange, "No updates");

  lode::BStr msg;
  if (const HRESULT r = editor->WriteDB(msg.out()); r != S_OK) {
    // Another login gave the caption to a column of a table it goes to since SetName.
    if (r == E_DUPLICATE_NAME) return reply.error(variant.duplicateName, msg.utf8(), "E_DUPLICATE_NAME");
    const bool system = r == E_SYSTEM_ELEMENT;
    const Util::ErrorStatus& status = system ? variant.systemElement : kUnknownError;
    const std::string detail = system ? "E_SYSTEM_ELEMENT" : "Cannot write to DB";
    // The variant chooses whether the client sees the editor's last error or WriteDB's message; in
    // both cases the status is variant.systemElement for E_SYSTEM_ELEMENT and 500 otherwise.
    if (variant.writeRefusalFromEditor) return reply.engineError(status, editor.get(), detail);
    return reply.error(status, msg.utf8(), detail);
  }
  // By this point the other changes are already written, so a refused move answers 500 while
  // leaving them in place.
  if (params.applyPosition(editor.get()) != S_OK)
    return reply.engineError(kUnknownError, editor.get(), "Cannot set column position");
  reply.noContent();
}

void ClearColumn(const web::HttpRequestPtr& req, web::ResponseCallback& callback, const std::string& cid,
                 const ColumnRouteVariant& variant) {
  Util::Reply reply(callback);
  const lode::Ref<IGeoColumnEditor> editor = StoredColumnEditor(req, cid, reply);
  if (!editor) return;
  const HRESULT r = editor->ClearData();
  // E_EMPTY_LIST counts as a cleared column only for a variant with emptyListClears; otherwise it
  // falls through to the 500 below.
  if (r == S_OK || (r == E_EMPTY_LIST && variant.emptyListClears)) return reply.noContent();
  if (r == E_SYSTEM_ELEMENT)
    return reply.engineError(variant.systemElement, editor.get(), "Cannot clear system column");
  reply.engineError(kUnknownError, editor.get(), "Cannot clear column data");
}

template <class Owner>
void WriteNewColumn(const Table::Column::ColumnParams& params, IGeoColumnEditor* column, Owner* owner,
                    const std::string& writeFailure, Util::Reply& reply) {
  // The name went to NewColumn; setting it again would meet the new column itself.
  params.apply(column, false);
  lode::BStr msg;
  const HRESULT written = column->WriteDB(msg.out());
  // WriteDB's message is logged whatever the result.
  LOG_INFO << msg.utf8();
  // Another login deleted the table, and the new column with it, since NewColumn.
  if (written == E_EMPTY_LIST) return reply.engineError({web::k404NotFound, Tag::k404Kernel}, column, writeFailure);
  if (written != S_OK) {
    // The column exists from NewColumn on; a column whose definition could not be written
    // is taken away again.
    GUID id = lode::kNullGuid;
    // id starts as the null GUID and is filled from the new column before the owner is asked to
    // delete it.
    column->GetID(&id);
    // A failed delete is only logged; the client still receives the 422 with WriteDB's message.
    if (owner->DeleteByID(id) != S_OK) {
      lode::BStr reason;
      owner->GetLastError(reason.out());
      LOG_ERROR << "Cannot delete the new column " << Util::GUIDToString(id) << " again: " << reason.utf8();
    }
    return reply.error({web::k422UnprocessableEntity, Tag::k422Kernel}, msg.utf8(), writeFailure);
  }
  // The position is applied only after the definition is written, as with an update.
  if (params.applyPosition(column) != S_OK)
    return reply.engineError(kUnknownError, column, "Cannot set column position");
  reply.engineJson(web::k201Created, Util::EngineJson(column));
}

// The template is defined in this file, so only these two owner types are instantiated for other
// files to link against.
template void WriteNewColumn<IGeoTableEditor>(const Table::Column::ColumnParams&, IGeoColumnEditor*, IGeoTableEditor*,
                                              const std::string&, Util::Reply&);
template void WriteNewColumn<IGeoProjectEditor>(const Table::Column::ColumnParams&, IGeoColumnEditor*,
                                                IGeoProjectEditor*, const std::string&, Util::Reply&);

}  // namespace Components::Common::Column
