/*
 * Two filters sit in front of the table routes and resolve the path's table and the rename body.
 * Each stores its result in the request's attributes under a key built from the TID text, and the
 * handlers read it back from there. TableFilter asks the session's connector for the table by GUID
 * and turns the engine's result into 404 replies. TableParamFilter checks "newname" before it
 * reads the path id. Each filter calls the chain callback only after its entry is stored.
 */
#include "Components/Tables/TableFilter.h"

#include <lodebase/session.h>
#include <web/log.h>

#include "Components/CommonFilter.h"
#include "Components/Constants.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"
#include "Models/LoginGate.h"

namespace Components::Table::Filter {

using Common::Filter::PassOptions;
using Common::Filter::RequestEntry;
using namespace Constants;

// The key is the TID text exactly as given, so a handler finds the table only when it builds the
// key from the same text.
web::AttributeKey<lode::Ref<IGeoTable>> TableEntry(const std::string& tid) {
  return web::AttributeKey<lode::Ref<IGeoTable>>(tid);
}

// The "Params" suffix keeps this entry apart from the table entry of the same TID.
web::AttributeKey<TableParams> TableParamsEntry(const std::string& tid) {
  return web::AttributeKey<TableParams>(tid + "Params");
}

void ReplyUnknownTable(Util::Reply& reply, const std::string& tid, const std::string& logTag) {
  const std::string message = "Cannot get table " + tid;
  reply.logAs(logTag + "Response 404: Not Found  S_FALSE\n" + message)
      .error({web::k404NotFound, Tag::k404KernelSFalse}, message);
}

void TableFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) {
  // On a true result from PassOptions the filter stops at once, with no reply or chain call of its
  // own.
  if (PassOptions(req, "TableFilter", fccb)) return;
  Util::Reply reply(fcb, "TableFilter");
  // TakePathId has already replied when it returns nothing.
  const std::optional<Util::PathId> id = Util::TakePathId(req, Prefix::kTable, reply);
  if (!id) return;
  const Models::SessionPtr session = Models::GeoSession(req);
  // With no session or no connector the result becomes E_EXCEPT, which answers the generic "404
  // Kernel" and not S_FALSE.
  IGeoConnectDB* connector = session ? session->getConnector() : nullptr;
  lode::Ref<IGeoTable> table;
  const HRESULT r = connector ? connector->GetTableByID(id->guid, table.out()) : E_EXCEPT;
  if (r == S_FALSE) return ReplyUnknownTable(reply, id->text, "[TableFilter] ");
  // An S_OK that still leaves the table null is treated as a failure.
  if (r != S_OK || !table) return reply.error({web::k404NotFound, Tag::k404Kernel}, "Cannot get table " + id->text);
  RequestEntry entry(req, TableEntry(id->text), std::move(table));
  LOG_INFO << "[TableFilter] "
           << "OK TableID:" << id->text;
  fccb();
}

void TableParamFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                web::FilterChainCallback&& fccb) {
  if (PassOptions(req, "TablePaamFilter", fccb)) return;
  Util::Reply reply(fcb, "TablePaamFilter");
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body) return reply.error(web::k422UnprocessableEntity, Util::NoBodyMessage(req));
  if (!body->isMember(Key::kNewName))
    return reply.error(web::k422UnprocessableEntity, "Request does not essential fields.");
  bool ok = true;
  TableParams params;
  params.name = Util::GetJsonString(body, Key::kNewName, ok);
  // GetJsonString clears ok for a non-string value, and the 1..500 bound refuses an empty name.
  if (!ok || !Util::CheckRUText(params.name, 1, 500))
    return reply.error(web::k422UnprocessableEntity, "Field " + Key::kNewName + " is incorrect.");
  params.hasName = true;
  // The body is checked before the path id. A bad body with a malformed TID therefore answers 422,
  // not the path's 400.
  const std::optional<Util::PathId> id = Util::TakePathId(req, Prefix::kTable, reply);
  if (!id) return;
  RequestEntry entry(req, TableParamsEntry(id->text), std::move(params));
  fccb();
}

}  // namespace Components::Table::Filter
