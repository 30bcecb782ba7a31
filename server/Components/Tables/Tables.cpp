/*
 * These are the handlers of the table routes. Each reads the table TableFilter stored, casts it to
 * the editor interface it needs, and maps the engine's HRESULTs to replies through Util::Reply.
 * InitTables stores the auto-clear switch and registers every route with its filters, so a handler
 * runs only after TableFilter has opened the table; the PUT rename also runs after
 * TableParamFilter. When a write returns E_EMPTY_LIST, the handler answers with the same 404 the
 * filter gives for an unknown table.
 */
#include "Components/Tables/Tables.h"

#include <lode/bstr.h>
#include <lodebase/projects.h>
#include <lodebase/ref.h>
#include <lodebase/tables.h>
#include <web/log.h>

#include <atomic>

#include "Components/Constants.h"
#include "Components/Tables/TableFilter.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"

namespace Components::Table {

namespace {

using Filter::TableEntry;
using namespace Constants;

// InitTables writes it and every delete reads it. Being atomic, the read needs no lock.
std::atomic<bool> gAutoClear{false};

const Util::ErrorStatus kUnknownError{web::k500InternalServerError, Tag::k500KernelUnknownError};
const Util::ErrorStatus kDuplicateName{web::k422UnprocessableEntity, Tag::k422KernelDuplicateName};

// The table the filter stored under the path parameter; without one, answers 400.
lode::Ref<IGeoTable> StoredTable(const web::HttpRequestPtr& req, const std::string& tid, Util::Reply& reply) {
  // tid is the route's path parameter, the same text TableFilter used to build the key.
  lode::Ref<IGeoTable> table = req->attributes()->get(TableEntry(tid));
  if (!table) reply.error(web::k400BadRequest, "Cannot get table");
  return table;
}

template <class Editor, class Object>
lode::Ref<Editor> EditorOf(const lode::Ref<Object>& object, Util::Reply& reply, const std::string& failure) {
  // When As<Editor> yields null, the object lacks that interface, and the reply is 500 "Kernel
  // UnknownError" with the given text.
  lode::Ref<Editor> editor = object.template As<Editor>();
  if (!editor) reply.error(kUnknownError, failure);
  return editor;
}

template <class Object>
lode::Ref<IGeoTableEditor> TableEditor(const lode::Ref<Object>& object, Util::Reply& reply) {
  return EditorOf<IGeoTableEditor>(object, reply, "Cannot get table editor");
}

// Whoever deletes a table: the project of a top-level table, or the parent table.
struct Parent {
  lode::Ref<IGeoProjectEditor> project;
  lode::Ref<IGeoTableEditor> table;
  // This names the object whose engine error goes into a failed delete's reply. The project is
  // used when it is set.
  IGeoCommonInterface* editor() const {
    return project ? static_cast<IGeoCommonInterface*>(project.get()) : table.get();
  }
  // One of the two members must be set, since the table branch dereferences without checking.
  // DeleteTableHandler sets exactly one before it calls this.
  HRESULT deleteChild(const GUID& id) const { return project ? project->DeleteByID(id) : table->DeleteByID(id); }
};

}  // namespace

void TableInfoHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid) {
  LOG_INFO << "---TABLE INFO REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonContentType();
  const lode::Ref<IGeoTable> table = StoredTable(req, tid, reply);
  if (!table) return;
  // Only the exact text "true" turns recursion on; "1" or "True" leave it off.
  const bool recursive = req->getParameter(Query::kRecursion) == "true";
  reply.engineJson(web::k200OK, Util::EngineJson(table.get(), recursive));
}

void CreateInnerTableHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid) {
  LOG_INFO << "---CREATE INNER TABLE REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonContentType();
  const lode::Ref<IGeoTable> table = StoredTable(req, tid, reply);
  if (!table) return;
  // ReadNewTable replies by itself when the body is missing or wrong, using the given message for
  // absent fields.
  const std::optional<Util::NewTable> wanted =
      Util::ReadNewTable(req, reply, InnerTableGroupCodes,
                         "Request does not have essential fields. Fields " + Key::kGroupTable + " and " +
                             Key::kNameTable + " are required.");
  if (!wanted) return;
  const std::string& name = wanted->name;
  const lode::Ref<IGeoTableEditor> editor = TableEditor(table, reply);
  if (!editor) return;

  lode::Ref<IGeoTable> child;
  const HRESULT r =
      editor->NewChildTable(lode::BStr::FromUtf8(name).get(), static_cast<uint8_t>(wanted->group), child.out());
  if (r == E_EMPTY_LIST) return Filter::ReplyUnknownTable(reply, tid);  // deleted by another login meanwhile
  if (r == E_DUPLICATE_NAME)
    return reply.engineError(kDuplicateName, editor.get(), "E_DUPLICATE_NAME " + web::ClientText(name));
  // S_FALSE gets its own log line and tag. The client text comes from engineError with the editor
  // and an empty message.
  if (r == S_FALSE)
    return reply
        .logAs("Response 500: Internal Server Error S_FALSE\nCannot make new child table " + web::ClientText(name))
        .engineError({web::k500InternalServerError, Tag::k500KernelSFalse}, editor.get(), "");
  // An S_OK without a child table is a failure as well.
  if (r != S_OK || !child)
    return reply.engineError(kUnknownError, editor.get(), "Cannot make new child table " + web::ClientText(name));
  reply.engineJson(web::k201Created, Util::EngineJson(child.get()));
}

void RenameTableHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid) {
  LOG_INFO << "---RENAME TABLE REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const lode::Ref<IGeoTable> table = StoredTable(req, tid, reply);
  if (!table) return;
  const lode::Ref<IGeoTableEditor> editor = TableEditor(table, reply);
  if (!editor) return;
  // When no params entry is stored, hasName is false, so only WriteDB runs.
  const Filter::TableParams params =
      req->attributes()->getOptional(Filter::TableParamsEntry(tid)).value_or(Filter::TableParams{});
  // A refused name ends the request before anything is written.
  if (params.hasName) {
    if (const HRESULT r = editor->SetName(lode::BStr::FromUtf8(params.name).get()); r != S_OK) {
      if (r == E_DUPLICATE_NAME)
        return reply.engineError(kDuplicateName, editor.get(), "E_DUPLICATE_NAME " + web::ClientText(params.name));
      return reply.engineError(kUnknownError, editor.get(), "Cannot set name " + web::ClientText(params.name));
    }
  }
  lode::BStr msg;
  // WriteDB runs whether or not the name changed. msg carries the engine's text for both the reply
  // and the error log.
  if (const HRESULT r = editor->WriteDB(msg.out()); r != S_OK) {
    if (r == E_EMPTY_LIST) return Filter::ReplyUnknownTable(reply, tid);
    reply.error(kUnknownError, msg.utf8(), "Cannot write to DB");
    LOG_ERROR << msg.utf8();
    return;
  }
  reply.noContent();
}

void ClearTableHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid) {
  LOG_INFO << "---CLEAR TABLE REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const lode::Ref<IGeoTable> table = StoredTable(req, tid, reply);
  if (!table) return;
  const lode::Ref<IGeoTableEditor> editor = TableEditor(table, reply);
  if (!editor) return;
  // Any result other than S_OK is answered as 500 Kernel UnknownError.
  if (editor->Truncate() != S_OK) return reply.engineError(kUnknownError, editor.get(), "Cannot truncate table");
  reply.noContent();
}

// Everything that can fail before the deletion is settled before the auto-clear empties
// the table, so a refused deletion never leaves it emptied for nothing.
void DeleteTableHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid) {
  LOG_INFO << "---DELETE TABLE REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonContentType();
  const lode::Ref<IGeoTable> table = StoredTable(req, tid, reply);
  if (!table) return;
  // When the TID does not parse, the null GUID is used.
  const GUID id = Util::ParseGUID(tid).value_or(lode::kNullGuid);

  lode::Ref<IGeoInterface> owner;
  // The owner is the project for a top-level table and the parent table otherwise. It decides
  // which editor deletes.
  if (table->GetOwner(owner.out()) != S_OK || !owner)
    return reply.engineError(kUnknownError, table.get(), "Cannot get table owner");
  uint8_t ownerGroup = 0;
  // The result of GetGroup is not checked. When it leaves ownerGroup at 0, the owner is handled as
  // a table.
  owner->GetGroup(&ownerGroup);
  Parent parent;
  if (ownerGroup == ggProject) {
    parent.project = EditorOf<IGeoProjectEditor>(owner, reply, "Cannot get project editor");
    if (!parent.project) return;
  } else {
    parent.table = TableEditor(owner, reply);
    if (!parent.table) return;
  }

  // The switch is read once, so the log line and the branch agree even if it changes meanwhile.
  const bool autoClear = gAutoClear.load();
  LOG_INFO << "Enable autodeletion: " << Util::BoolToString(autoClear);
  if (autoClear) {
    LOG_INFO << "---AUTOCLEAR TABLE---";
    const lode::Ref<IGeoTableEditor> editor = TableEditor(table, reply);
    if (!editor) return;
    // With auto-clear on, this truncation empties the table, so the row count below finds 0 unless
    // the truncate left rows.
    if (editor->Truncate() != S_OK) return reply.engineError(kUnknownError, editor.get(), "Cannot truncate table");
    LOG_INFO << "Clear Table Succesful";
  }
  // The table's own rows; its child tables go with it, data and all.
  if (table->DBRowCount() != 0)
    return reply.orMessage("Cannot delete the table: it holds rows. Delete its rows first")
        .engineError({web::k422UnprocessableEntity, Tag::k422Kernel}, table.get(),
                     "Cannot delete table. It is NOT empty");
  LOG_INFO << "DELETE ID " << tid;
  if (const HRESULT r = parent.deleteChild(id); r != S_OK) {
    // Another login deleted the table since the filter opened it.
    if (r == E_EMPTY_LIST) return Filter::ReplyUnknownTable(reply, tid);
    // The error text is taken from the parent editor, since the parent made the failing call.
    return reply.engineError(kUnknownError, parent.editor(), "Cannot delete table.");
  }
  reply.noContent();
}

// One path, Route::kTable, carries GET, PUT and DELETE. Only PUT adds kTableParam, and only GET
// adds kContentType.
void InitTables(bool enableTableAutoClear) {
  gAutoClear = enableTableAutoClear;
  using namespace Constants::Filter;
  auto& app = web::app();
  app.registerHandler(Route::kTable, &TableInfoHandler,
                      {web::Get, web::Options, kDebug, kCommon, kContentType, kGUID, kTable});
  app.registerHandler(Route::kTableNewTable, &CreateInnerTableHandler,
                      {web::Post, web::Options, kDebug, kCommon, kGUID, kTable});
  app.registerHandler(Route::kTable, &RenameTableHandler,
                      {web::Put, web::Options, kDebug, kCommon, kGUID, kTable, kTableParam});
  app.registerHandler(Route::kTableClear, &ClearTableHandler, {web::Put, web::Options, kDebug, kCommon, kGUID, kTable});
  app.registerHandler(Route::kTable, &DeleteTableHandler, {web::Delete, web::Options, kDebug, kCommon, kGUID, kTable});
}

}  // namespace Components::Table
