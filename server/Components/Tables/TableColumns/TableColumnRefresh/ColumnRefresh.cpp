#include "Components/Tables/TableColumns/TableColumnRefresh/ColumnRefresh.h"

#include <lode/bstr.h>
#include <lodebase/columns.h>
#include <lodebase/ref.h>
#include <web/log.h>

#include "Components/Constants.h"
#include "Components/Tables/TableColumns/ColumnRoutes.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"

namespace Components::Common::Column {

namespace {

using namespace Constants;

const Util::EngineStatuses kRefreshStatuses = Util::EngineStatuses::Only(
    {{S_FALSE, {web::k422UnprocessableEntity, Tag::k422KernelSFalse}},
     {E_SEQUENCE_OPERATIONS, {web::k422UnprocessableEntity, Tag::k422KernelSequenceOperations}}});

}  // namespace

void RefreshColumn(const web::HttpRequestPtr& req, web::ResponseCallback& callback, const std::string& cid,
                   const RefreshVariant& variant) {
  Util::Reply reply(callback);
  const lode::Ref<IGeoColumnEditor> editor = StoredColumnEditor(req, cid, reply);
  if (!editor) return;
  const HRESULT r = editor->RefreshColFormula();
  if (r == S_OK || (r == S_EMPTY_LIST && variant.emptyListRefreshes)) return reply.noContent();
  std::string detail = "Cannot refresh column formula " + cid;
  if (r == S_FALSE) detail = "Cannot refresh column formula S_FALSE. Formula is incorrect." + cid;
  if (r == E_SEQUENCE_OPERATIONS)
    detail = "Cannot refresh column formula E_SEQUENCE_OPERATIONS. Something wrong with the data." + cid;
  if (r == E_EXCEPT) LOG_DEBUG << "Recount error E_EXCEPT";
  // The engine's text says why (a wrong formula, a timeout, a deadlock): the log keeps it too.
  lode::BStr why;
  editor->GetLastError(why.out());
  const std::string message = Util::BstrToString(why.get());
  reply.error(kRefreshStatuses(r), message, detail + ": " + web::ClientText(message));
}

}  // namespace Components::Common::Column
