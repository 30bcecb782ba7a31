/*
 * Serves the four ODBC routes after the filters listed for each have run. ODBCParamFilter leaves a
 * connected source session in the request attributes, ODBCSourceFilter the named table,
 * ODBCSQLRequestFilter that table's filter, and ImportParamsFilter an importer and a receiving
 * table keyed by the receiver's id. Each handler reads those entries back through the same key
 * functions, calls the engine, and maps the HRESULT to a status and tag through Util::Reply.
 * InitOdbc must run before serving so that the routes and their filter lists exist.
 */
#include "Components/DB/ODBC/Odbc.h"

#include <lode/bstr.h>
#include <lodebase/ref.h>
#include <lodebase/tables.h>
#include <web/log.h>

#include <memory>
#include <optional>

#include "Components/Constants.h"
#include "Components/DB/ODBC/OdbcFilter.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"

namespace Components::DB::ODBC {

namespace {

using namespace Constants;

// Shared status for any engine answer that none of the specific cases below map to.
const Util::ErrorStatus kUnknownError{web::k500InternalServerError, Tag::k500KernelUnknownError};

// The source table the filters opened; answers 400 without one.
lode::Ref<IGeoTable> SourceTable(const web::HttpRequestPtr& req, Util::Reply& reply, std::string& nametable) {
  // The key is built from the raw query parameter, exactly as ODBCSourceFilter built it, so the
  // two must stay in step; a differently normalised name would find nothing.
  nametable = req->getParameter(Query::kNameTable);
  lode::Ref<IGeoTable> table = req->attributes()->get(Filter::SourceTableEntry(nametable));
  // The error reply is already sent when the table is null, so callers only return.
  if (!table) reply.error({web::k400BadRequest, Tag::k400Kernel}, "Cannot get table " + nametable, "Cannot get table");
  return table;
}

}  // namespace

void OdbcTablesHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  LOG_INFO << "---ODBC TABLES REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonContentType();
  const std::shared_ptr<OdbcConnection> connection = req->attributes()->get(Filter::SessionEntry());
  lode::Ref<IGeoODBC> list;
  // Without a connection r is E_EXCEPT, which reaches the 500 unknown-error answer below.
  const HRESULT r = connection ? connection->get()->GetODBCList(list.out()) : E_EXCEPT;
  // S_OK with a null list does not count as success and also ends in the unknown-error answer.
  if (r == S_OK && list) {
    LOG_INFO << "OK got tables from odbc";
    // A source without tables: 204, which carries no body.
    if (list->Count() < 1) return reply.logAs("Response 204: No Content \nOK got empty list from odbc").noContent();
    return reply.engineJson(web::k200OK, Util::EngineJson(list.get()));
  }
  // S_FALSE gets its own tag so that it can be told apart from other failures of GetODBCList.
  if (r == S_FALSE)
    return reply.error({web::k500InternalServerError, Tag::k500KernelSFalse}, "Cannot get tables from odbc");
  reply.error(kUnknownError, "Cannot get tables from odbc");
}

void OdbcTableInfoHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  LOG_INFO << "---ODBC TABLE INFO REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonContentType();
  std::string nametable;
  const lode::Ref<IGeoTable> table = SourceTable(req, reply, nametable);
  if (!table) return;
  const std::string text = Util::EngineJson(table.get());
  LOG_DEBUG << text;
  reply.engineJson(web::k200OK, text);
}

void OdbcTableDataHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& layout) {
  LOG_INFO << "---ODBC TABLE INFO REQUEST RECEIVED---";
  LOG_INFO << "FORMAT: " << web::ClientText(layout);
  Util::Reply reply(callback);
  reply.jsonContentType();
  std::string nametable;
  const lode::Ref<IGeoTable> table = SourceTable(req, reply, nametable);
  if (!table) return;
  // Only exactly zero rows short-cuts to 204 before selecting; any other count, negative included,
  // goes on to DBSelect.
  const int32_t rows = table->DBRowCount();
  LOG_DEBUG << "DBRowCount " << rows;
  if (rows == 0) return reply.noContent();
  const Util::ErrorStatus failed{web::k500InternalServerError, Tag::k500Kernel};
  if (table->DBSelect() != S_OK) return reply.error(failed, "Cannot get table " + nametable, "DBSelect");
  lode::BStr text;
  // The layout text from the path is turned into the engine's layout code by Util::LayoutCode.
  if (table->GetJsonData(Util::LayoutCode(layout), text.out()) != S_OK)
    return reply.error(failed, "Cannot get table " + nametable, "Cannot get table data");
  reply.engineJson(web::k200OK, Util::BstrToString(text.get()));
}

void OdbcImportHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  LOG_INFO << "---ODBC IMPORT REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonContentType();
  bool ok = true;
  const std::string tidText = Util::GetJsonString(Util::ObjectBody(req), Key::kTidReceiver, ok);
  // The GUID is parsed and printed again so that the keys match ImportParamsFilter's canonical
  // form, even if the client wrote the GUID differently; unparsable text gives an empty tid that
  // finds no entries, so the reply is 400.
  const std::optional<GUID> id = Util::ParseGUID(tidText);
  const std::string tid = id ? Util::GUIDToString(*id) : std::string();
  const lode::Ref<IGeoTable> receiver = req->attributes()->get(Filter::ReceiverEntry(tid));
  const lode::Ref<IODBCImport> importer = req->attributes()->get(Filter::OdbcImporterEntry(tid));
  if (!receiver || !importer)
    return reply.error({web::k400BadRequest, Tag::k400KernelNullptr}, "Cannot get table source " + tidText,
                       "Cannot get table source");
  lode::BStr msg;
  // The check runs before the import: sequence and settings problems are 422 because the client
  // can fix them, and any other answer is 500 with the engine's message logged.
  const HRESULT check = receiver->ODBCImportCheck(importer.get(), msg.out());
  const std::string message = Util::BstrToString(msg.get());
  switch (check) {
    case S_OK: break;
    case E_SEQUENCE_OPERATIONS:
      return reply.error({web::k422UnprocessableEntity, Tag::k422KernelSequenceOperations}, message,
                         "E_SEQUENCE_OPERATIONS: " + message);
    case S_FALSE:
      return reply.error({web::k422UnprocessableEntity, Tag::k422KernelSFalse}, "Wrong settings: " + message);
    default:
      return reply.error({web::k500InternalServerError, Tag::k500KernelSFalse}, "Wrong settings: " + message,
                         "IMPORT ERROR: " + message);
  }
  LOG_INFO << "Import Check: OK";
  lode::BStr result;
  const HRESULT r = receiver->ODBCImport(importer.get(), result.out());
  // On success the engine's JSON text is moved into the reply unchanged.
  if (r == S_OK) return reply.engineJson(web::k200OK, std::move(result));
  const std::string text = Util::BstrToString(result.get());
  switch (r) {
    case E_SEQUENCE_OPERATIONS:
      return reply.error({web::k422UnprocessableEntity, Tag::k422KernelSequenceOperations},
                         "Column matching is not set " + text,
                         "E_SEQUENCE_OPERATIONS column matching is not set " + text);
    case E_EMPTY_LIST:
      return reply.error({web::k422UnprocessableEntity, Tag::k422KernelEmptyList}, text, "E_EMPTY_LIST" + text);
    default: return reply.error(kUnknownError, "IMPORT " + text);
  }
}

// Each route's filter list extends the previous one, because its handler reads one more entry: the
// source table, then the filter on it, then the importer and the receiver.
void InitOdbc() {
  using namespace Constants::Filter;
  auto& app = web::app();
  app.registerHandler(Route::kOdbcTables, &OdbcTablesHandler,
                      {web::Post, web::Options, web::kLongRunning, kDebug, kCommon, kODBCParam});
  app.registerHandler(Route::kOdbcTable, &OdbcTableInfoHandler,
                      {web::Post, web::Options, web::kLongRunning, kDebug, kCommon, kODBCParam, kODBCSource});
  app.registerHandler(
      Route::kOdbcTableRaw, &OdbcTableDataHandler,
      {web::Post, web::Options, web::kLongRunning, kDebug, kCommon, kODBCParam, kODBCSource, kODBCSQLRequest});
  app.registerHandler(Route::kOdbcImport, &OdbcImportHandler,
                      {web::Post, web::Options, web::kLongRunning, kDebug, kCommon, kODBCParam, kODBCSource,
                       kODBCSQLRequest, kODBCImportParams});
}

}  // namespace Components::DB::ODBC
