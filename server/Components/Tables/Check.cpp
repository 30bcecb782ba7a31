/*
 * Runs a prepared engine table check and turns its result code into the HTTP reply. The check
 * object is built and configured by the check parameter filter, which stores it on the request
 * under CheckEntry(tid). The handler fetches it, runs it, and maps each engine code to a reply:
 * findings JSON on success, an empty reply when there is nothing to report, 422 when the table
 * lacks what the check reads, and 500 otherwise. InitCheck registers the handler with its filter
 * list.
 */
#include "Components/Tables/Check.h"

#include <lode/bstr.h>
#include <lodebase/exchange.h>
#include <lodebase/ref.h>
#include <web/app.h>
#include <web/log.h>

#include "Components/Constants.h"
#include "Components/Tables/CheckFilter.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"

namespace Components::Table::Check {

using namespace Constants;

void CheckHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid) {
  LOG_INFO << "---CHECK REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonContentType();
  // Only an entry stored under the same tid-derived key is found, so a request whose filters
  // stored no check ends here with 500.
  const lode::Ref<IGeoTableCheck> check = req->attributes()->get(Filter::CheckEntry(tid));
  if (!check) return reply.error({web::k500InternalServerError, Tag::k500KernelUnknownError}, "Cannot get check");
  switch (const HRESULT r = check->RunCheck()) {
    case S_OK: {
      lode::BStr text;
      check->GetResultJson(text.out());  // its code does not count: the text is the findings
      return reply.engineJson(web::k200OK, Util::BstrToString(text.get()));
    }
    // The check ran but returned no list, so the client gets no body at all rather than an empty
    // JSON value.
    case S_EMPTY_LIST: return reply.noContent();
    case E_SEQUENCE_OPERATIONS:
      // The engine names no reason when the table has no child table the check reads.
      return reply
          .orMessage(
              "The check cannot run on this table: it has no child table of the kind the check reads, or "
              "the component column is not one of that table's columns")
          .engineError({web::k422UnprocessableEntity, Tag::k422KernelSequenceOperations}, check.get(),
                       "E_SEQUENCE_OPERATIONS");
    // S_FALSE has its own tag and log line and passes an empty fallback message, so only the
    // engine's own error text is sent.
    case S_FALSE:
      return reply.logAs("Response 500: Internal Server Error S_FALSE\nCannot Make a Check")
          .engineError({web::k500InternalServerError, Tag::k500KernelSFalse}, check.get(), "");
    default:
      (void)r;
      return reply.engineError({web::k500InternalServerError, Tag::k500KernelUnknownError}, check.get(),
                               "Cannot Make a Check");
  }
}

void InitCheck() {
  using namespace Constants::Filter;
  // OPTIONS is listed so that preflight requests reach the filters, where the check parameter
  // filter passes them through untouched.
  web::app().registerHandler(Route::kTableCheck, &CheckHandler,
                             {web::Post, web::Options, web::kLongRunning, kDebug, kCommon, kGUID, kTable, kCheckParam});
}

}  // namespace Components::Table::Check
