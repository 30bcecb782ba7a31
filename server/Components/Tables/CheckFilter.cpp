/*
 * Checks the body of a table check request and prepares the engine check object before the handler
 * runs. doFilter takes the table stored on the request for this tid and gets its editor. It reads
 * and validates the check code, creates a new check from it, and then optionally binds a component
 * column and a double value. Any failure sends a reply through Reply and stops the chain. On
 * success the check is handed to RequestEntry under CheckEntry(tid), the same key CheckHandler
 * reads, and the chain continues.
 */
#include "Components/Tables/CheckFilter.h"

#include <lodebase/columns.h>
#include <lodebase/session.h>
#include <lodebase/tables.h>
#include <web/log.h>

#include <cstdio>
#include <optional>

#include "Components/CommonFilter.h"
#include "Components/Constants.h"
#include "Components/Tables/TableFilter.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"
#include "Models/LoginGate.h"
#include "Models/Session.h"

namespace Components::Table::Check::Filter {

namespace {

using namespace Constants;

constexpr char kName[] = "LogCheckParamFilter";
constexpr char kTag[] = "[LogCheckParamFilter] ";

// "cid" or "tid": a GUID text (trimmed); the 422 "<key> has incorrect format: <text>" otherwise.
std::optional<GUID> BodyGuid(const std::shared_ptr<Json::Value>& body, const std::string& key, std::string& text,
                             Util::Reply& reply) {
  bool ok = true;
  text = Util::GetJsonString(body, key, ok);
  std::optional<GUID> id;
  if (ok && Util::IsUUID(text)) id = Util::ParseGUID(text);
  // The error reply is already sent here, so callers only need to return when nullopt comes back.
  if (!id) reply.error(web::k422UnprocessableEntity, key + " has incorrect format: " + text);
  return id;
}

}  // namespace

web::AttributeKey<lode::Ref<IGeoTableCheck>> CheckEntry(const std::string& tid) {
  // For tid "abc" the key name is "abcCheck". Both the filter and the handler build it through
  // this function, so they cannot disagree.
  return web::AttributeKey<lode::Ref<IGeoTableCheck>>(tid + "Check");
}

void CheckParamFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                web::FilterChainCallback&& fccb) {
  if (Common::Filter::PassOptions(req, kName, fccb)) return;
  Util::Reply reply(fcb, kName);
  const std::string tid = Util::GetIdFromPath(req->path(), Prefix::kTable);
  const lode::Ref<IGeoTable> table = req->attributes()->get(Components::Table::Filter::TableEntry(tid));
  // A missing table entry gives a null editor without calling As, so both cases end in the same
  // 500.
  const lode::Ref<IGeoTableEditor> editor = table ? table.As<IGeoTableEditor>() : nullptr;
  if (!editor)
    return reply.error({web::k500InternalServerError, Tag::k500KernelUnknownError}, "Cannot get table editor");
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body) return reply.error(web::k422UnprocessableEntity, "Request does not have essential field");

  bool ok = true;
  // A value that cannot be read is shown as 0 in the message. A readable code outside CheckCodes,
  // such as 99, is echoed as "99".
  const int32_t code = Util::GetJsonInt(body, Key::kCod, ok);
  if (!ok || !CheckCodes.contains(code))
    return reply.error(web::k422UnprocessableEntity,
                       Key::kCod + " has incorrect format: " + std::to_string(ok ? code : 0));
  lode::Ref<IGeoTableCheck> check;
  // A non-S_OK result and an S_OK with a null output are both treated as failure, and the editor's
  // own error is reported.
  if (editor->NewCheck(code, check.out()) != S_OK || !check)
    return reply.logAs(std::string(kTag) + "New Check -> S_False")
        .engineError({web::k422UnprocessableEntity, Tag::k422KernelSFalse}, editor.get(), "");

  // A component only with both "cid" and "tid".
  if (body->isMember(Key::kCid) && body->isMember(Key::kTid)) {
    std::string cidText, tidText;  // as the client wrote them
    const std::optional<GUID> cid = BodyGuid(body, Key::kCid, cidText, reply);
    if (!cid) return;
    const std::optional<GUID> sampleTid = BodyGuid(body, Key::kTid, tidText, reply);
    if (!sampleTid) return;
    const Models::SessionPtr session = Models::GeoSession(req);
    IGeoConnectDB* connector = session ? session->getConnector() : nullptr;
    lode::Ref<IGeoTable> owner;
    // Without a session or connector, r becomes E_EXCEPT and falls to the plain 404 below.
    // engineError is therefore only reached with a non-null connector.
    const HRESULT r = connector ? connector->GetTableByID(*sampleTid, owner.out()) : E_EXCEPT;
    if (r == S_FALSE) return reply.engineError({web::k404NotFound, Tag::k404Kernel}, connector, "");
    if (r != S_OK || !owner) return reply.error({web::k404NotFound, Tag::k404Kernel}, "Cannot get table " + tidText);
    lode::Ref<IGeoInterface> item;
    // The column is looked up among the items of the table named by "tid" in the body, not the
    // table being checked.
    if (owner->ItemByID(*cid, item.out()) != S_OK || !item)
      return reply.engineError({web::k404NotFound, Tag::k404Kernel}, owner.get(), "Column not found " + cidText);
    const lode::Ref<IGeoColumn> column = item.As<IGeoColumn>();
    if (!column)
      return reply.error({web::k500InternalServerError, Tag::k500KernelUnknownError},
                         "Cannot get IGeoColumn " + cidText);
    if (!column->IsComp())
      return reply.error({web::k422UnprocessableEntity, Tag::k422Kernel}, "Column is not a component" + cidText);
    check->SetCheckComponent(*cid, *sampleTid);
  }

  if (body->isMember(Key::kVal)) {
    ok = true;
    const double value = Util::GetJsonDouble(body, Key::kVal, ok);
    // The message always shows 0.000000, not the value the client sent.
    if (!ok) return reply.error(web::k422UnprocessableEntity, Key::kVal + " has incorrect format: 0.000000");
    check->SetCheckDouble(value);
  }
  LOG_INFO << kTag << "OK";
  // The check is handed over under the key CheckHandler reads, and only then does the chain
  // continue.
  Common::Filter::RequestEntry entry(req, CheckEntry(tid), std::move(check));
  fccb();
}

}  // namespace Components::Table::Check::Filter
