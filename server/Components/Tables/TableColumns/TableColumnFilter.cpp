/*
 * Holds two filters of the table column routes, and both let OPTIONS through unchecked.
 * NewColumnParamsFilter only tests that four members are present and gathers every missing one
 * into a single 422 message. TColumnIDFilter reads the column and table identifiers from the path.
 * It then looks the column up in the table that the table filter stored on the request, and hands
 * the result to PassColumn, which continues the chain.
 */
#include "Components/Tables/TableColumns/TableColumnFilter.h"

#include <lodebase/columns.h>
#include <lodebase/ref.h>
#include <web/log.h>

#include "Components/Constants.h"
#include "Components/Tables/TableColumns/ColumnRoutes.h"
#include "Components/Tables/TableFilter.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"

namespace Components::Table::Column::Filter {

using namespace Constants;

void NewColumnParamsFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                     web::FilterChainCallback&& fccb) {
  if (req->method() == web::Options) return fccb();
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  std::string message;
  // A missing or non-object body does not return here. It falls into the loop, so the 422 lists
  // all four fields after the body line.
  if (!body) {
    LOG_ERROR << "[ColumnParamFilter] "
              << "Request does not have essential field";
    message += " Request does not have essential field\n";
  }
  for (const std::string* key : {&Key::kNewName, &Key::kColName, &Key::kTypeData, &Key::kTypeColumn}) {
    if (body && body->isMember(*key)) continue;
    LOG_ERROR << "[ColumnParamFilter] "
              << "Field [" << *key << "] is required.";
    message += "Field [" + *key + "] is required.\n";
  }
  // An empty message means the body exists and has all four keys; their values are left for the
  // handler.
  if (message.empty()) {
    LOG_INFO << "[ColumnParamFilter] "
             << "OK";
    return fccb();
  }
  Util::Reply(fcb, "ColumnParamFilter").error(web::k422UnprocessableEntity, message, "ERROR");
}

void TColumnIDFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                               web::FilterChainCallback&& fccb) {
  if (req->method() == web::Options) return fccb();
  Util::Reply reply(fcb, "TableColumnIDFilter");
  // The reply is given to TakePathId, which answers a failed parse itself, so the filter only
  // returns. The column id is read first, so its error wins when both ids are bad.
  const std::optional<Util::PathId> id = Util::TakePathId(req, Prefix::kColumn, reply);
  if (!id) return;
  const std::optional<Util::PathId> tid = Util::TakePathId(req, Prefix::kTable, reply);
  if (!tid) return;
  const lode::Ref<IGeoTable> table = req->attributes()->get(Table::Filter::TableEntry(tid->text));
  lode::Ref<IGeoInterface> item;
  // A table absent from the attributes, a failed ItemByID and a null item all end in the same 404.
  if (!table || table->ItemByID(id->guid, item.out()) != S_OK || !item)
    return reply.engineError({web::k404NotFound, Tag::k404Kernel}, table.get(), "Column not found " + id->text);
  Common::Column::PassColumn(req, item, id->text, "TableColumnIDFilter", reply, fccb);
}

}  // namespace Components::Table::Column::Filter
