#include "Components/Tables/TableColumns/TableColumnRefresh/ColumnRefresh.h"

#include <lode/bstr.h>
#include <lodebase/columns.h>
#include <lodebase/ref.h>
#include <web/log.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "Components/Constants.h"
#include "Components/DB/Connector.h"
#include "Components/Tables/TableColumns/ColumnRoutes.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"

namespace Components::Common::Column {

namespace {

using namespace Constants;

const Util::EngineStatuses kRefreshStatuses = Util::EngineStatuses::Only(
    {{S_FALSE, {web::k422UnprocessableEntity, Tag::k422KernelSFalse}},
     {E_SEQUENCE_OPERATIONS, {web::k422UnprocessableEntity, Tag::k422KernelSequenceOperations}}});

// While another session refreshes the column the engine answers E_BUSY at once; the request
// then runs again a little later, holding no thread meanwhile, until refresh_timeout has
// passed since its first try. The pause grows with the wait, from 20 ms to a second.
using Clock = std::chrono::steady_clock;
const web::AttributeKey<Clock::time_point> kFirstTry("ColumnRefresh.firstTry");

std::chrono::milliseconds PauseAfter(Clock::duration waited) {
  using std::chrono::milliseconds;
  return std::clamp(std::chrono::duration_cast<milliseconds>(waited / 4), milliseconds(20), milliseconds(1000));
}

// What the engine answers a refresh that waited past its timeout for the column, for one
// whose wait the server gave up: the busy text names the column kind's refresh.
std::string WaitedTooLong(const std::string& busyText, int64_t timeout) {
  const std::string who = busyText.substr(0, busyText.find(": "));
  return who + ": the refresh waited longer than its statement timeout of " + std::to_string(timeout) +
         " s for another refresh of the column and was cancelled. E_SEQUENCE_OPERATIONS";
}

}  // namespace

void RefreshColumn(const web::HttpRequestPtr& req, web::ResponseCallback& callback, const std::string& cid,
                   const RefreshVariant& variant) {
  Util::Reply reply(callback);
  const lode::Ref<IGeoColumnEditor> editor = StoredColumnEditor(req, cid, reply);
  if (!editor) return;
  HRESULT r = editor->RefreshColFormula();
  std::optional<std::string> gaveUp;
  if (r == E_BUSY) {
    lode::BStr busy;
    editor->GetLastError(busy.out());
    const Clock::time_point now = Clock::now();
    const Clock::time_point first = req->attributes()->getOptional(kFirstTry).value_or(now);
    req->attributes()->insert(kFirstTry, first);
    const int64_t timeout = DB::RefreshTimeoutSeconds();
    if (timeout == 0 || now - first < std::chrono::seconds(timeout)) {
      LOG_DEBUG << "The refresh of column " << cid << " waits for another refresh of the column";
      return web::app().runAgainLater(req, PauseAfter(now - first));
    }
    r = E_SEQUENCE_OPERATIONS;
    gaveUp = WaitedTooLong(Util::BstrToString(busy.get()), timeout);
  }
  if (r == S_OK || (r == S_EMPTY_LIST && variant.emptyListRefreshes)) return reply.noContent();
  std::string detail = "Cannot refresh column formula " + cid;
  if (r == S_FALSE) detail = "Cannot refresh column formula S_FALSE. Formula is incorrect." + cid;
  if (r == E_SEQUENCE_OPERATIONS)
    detail = "Cannot refresh column formula E_SEQUENCE_OPERATIONS. Something wrong with the data." + cid;
  if (r == E_EXCEPT) LOG_DEBUG << "Recount error E_EXCEPT";
  // The engine's text says why (a wrong formula, a timeout, a deadlock): the log keeps it too.
  lode::BStr why;
  if (!gaveUp) editor->GetLastError(why.out());
  const std::string message = gaveUp ? *gaveUp : Util::BstrToString(why.get());
  reply.error(kRefreshStatuses(r), message, detail + ": " + web::ClientText(message));
}

}  // namespace Components::Common::Column
