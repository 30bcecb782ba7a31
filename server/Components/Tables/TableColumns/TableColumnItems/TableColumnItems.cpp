/*
 * Holds the table item routes. Adding, changing and deleting one item go to the shared steps with
 * kTableItems. Adding and deleting several items are done here on the same stored editor. First
 * every element of "items" is checked. Then the editor's list is changed in memory, and one
 * WriteDB stores the result. So a refusal at any check leaves the stored items as they were.
 */
#include "Components/Tables/TableColumns/TableColumnItems/TableColumnItems.h"

#include <lode/bstr.h>
#include <lodebase/arrays.h>
#include <lodebase/columns.h>
#include <lodebase/ref.h>
#include <web/log.h>

#include <utility>
#include <vector>

#include "Components/Constants.h"
#include "Components/Tables/TableColumns/ColumnRoutes.h"
#include "Components/Tables/TableColumns/TableColumnItems/ColumnItems.h"
#include "Components/Tables/TableColumns/TableColumnItems/TableColumnItemFilter.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"

namespace Components::Table::Column::Item {

namespace {

using Common::Column::ItemParams;
using namespace Constants;

// These statuses are shared by the multi-item handlers and kTableItems.
const Util::ErrorStatus k422Kernel{web::k422UnprocessableEntity, Tag::k422Kernel};
const Util::ErrorStatus kUnknownError{web::k500InternalServerError, Tag::k500KernelUnknownError};
const std::string kWriteFailed = "ColumnEditor -> WriteDB not S_OK";
const std::string kItemsMissing = "'items' param missing";

// The reader ignores the request and passes the body to ItemParamFilter, with isNew serving as
// readNum.
const Common::Column::ItemVariant kTableItems{
    .read = [](const web::HttpRequestPtr&, const std::shared_ptr<Json::Value>& body, bool isNew,
               ItemParams& params) { return ItemParamFilter(body, isNew, params); },
    .newWithoutEditor = web::k500InternalServerError,
    .newWithoutBody = "Request does not have essential fields.RequestBody  is null",
    .newRefused = "The request body does not match schema, check wiki",
    .refusedChange = k422Kernel,
    .deleteFailed = kUnknownError,
};

// The elements of the body's "items"; none when it is no array or an empty one.
std::optional<Json::Value> Items(const std::shared_ptr<Json::Value>& body) {
  // ObjectBody gives null for a missing or non-object body, so the delete route can pass its
  // result straight in.
  if (!body) return std::nullopt;
  // std::as_const selects jsoncpp's const operator[]. For a missing key it returns a null value
  // instead of adding a null "items" member to the body.
  const Json::Value& items = std::as_const(*body)[Key::kItems];
  // {"items": []}, {"items": {}} and a body without "items" all give nullopt, and the caller
  // answers 422.
  if (!items.isArray() || items.empty()) return std::nullopt;
  return items;
}

}  // namespace

void NewTableColumnItemHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string&,
                               const std::string& cid) {
  LOG_INFO << "---NEW TABLE COLUMN ITEM REQUEST RECEIVED---";
  Common::Column::NewItem(req, callback, cid, kTableItems);
}

void NewTableColumnMultiItemHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                    const std::string&, const std::string& cid) {
  LOG_INFO << "---NEW TABLE COLUMN MULTI ITEM REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const lode::Ref<IGeoColumnEditor> editor = Common::Column::StoredColumnEditor(req, cid, reply);
  if (!editor) return;
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body) return reply.error(k422Kernel, "Request does not have essential fields. RequestBody  is null");
  const std::optional<Json::Value> items = Items(body);
  if (!items) return reply.error(k422Kernel, kItemsMissing, kItemsMissing + " or no items to add");

  // Every item is checked before the first is added.
  std::vector<ItemParams> wanted(items->size());
  // Each element is wrapped in a shared_ptr because ItemParamFilter takes one. readNum is true, so
  // every element needs "num". For example, [{"num":1,"name":"A"},{"num":2}] fails on the second
  // element for lack of a name, and item 1 is never added.
  for (Json::ArrayIndex i = 0; i < items->size(); ++i) {
    if (!ItemParamFilter(std::make_shared<Json::Value>((*items)[i]), true, wanted[i]))
      return reply.error(k422Kernel, "The request body does not match schema, check wiki",
                         "The request body does not match schema, check wiki.");
    if (!wanted[i].name)
      return reply.error(k422Kernel, "Request does not have essential fields. Field name is required");
  }
  // The items go into the editor's list in memory; nothing is stored before the WriteDB.
  for (const ItemParams& params : wanted) {
    lode::Ref<IGeoColumnItem> item;
    // A failure here returns after the earlier items went into the editor's memory, but before
    // WriteDB, so nothing is stored.
    if (editor->ItemNew(params.num, item.out()) != S_OK || !item)
      return reply.engineError({web::k500InternalServerError, Tag::k500Kernel}, editor.get(),
                               "Cannot not make new column");
    Common::Column::SetNewItem(item.get(), params);
  }
  lode::BStr msg;
  const HRESULT written = editor->WriteDB(msg.out());
  LOG_DEBUG << msg.utf8();
  // Unlike the single-item route, a refused write answers with WriteDB's own message and uses
  // kWriteFailed as the second text.
  if (written != S_OK) return reply.error(k422Kernel, msg.utf8(), kWriteFailed);
  reply.empty(web::k201Created, std::nullopt);
}

void UpdateTableColumnItemHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string&,
                                  const std::string& cid, const std::string& num) {
  LOG_INFO << "---UPDATE TABLE COLUMN ITEM REQUEST RECEIVED---";
  Common::Column::UpdateItem(req, callback, cid, num, kTableItems);
}

void DeleteTableColumnItemHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string&,
                                  const std::string& cid, const std::string& num) {
  LOG_INFO << "---DELETE TABLE COLUMN ITEM REQUEST RECEIVED---";
  Common::Column::DeleteItem(req, callback, cid, num, kTableItems);
}

void DeleteTableColumnMultiItemHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                       const std::string&, const std::string& cid) {
  LOG_INFO << "---DELETE TABLE COLUMN ITEM REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const lode::Ref<IGeoColumnEditor> editor = Common::Column::StoredColumnEditor(req, cid, reply);
  if (!editor) return;
  const std::optional<Json::Value> items = Items(Util::ObjectBody(req));
  if (!items) return reply.error(k422Kernel, kItemsMissing, kItemsMissing + " or no items to delete");

  // Every number is checked before the first item is deleted.
  std::vector<int32_t> nums;
  for (const Json::Value& element : *items) {
    bool ok = true;
    // GetJsonInt clears ok for a missing or non-integer "num". The engine's null integer is
    // refused as well. For example, [{"num":3},{"num":"x"}] answers 422 before item 3 is deleted.
    const int32_t num = Util::GetJsonInt(std::make_shared<Json::Value>(element), Key::kNum, ok);
    if (!ok || num == lode::engine::kNullInteger) return reply.error(k422Kernel, "Item NUM must be a number");
    nums.push_back(num);
  }
  // The deletions change the editor's list in memory, in the body's order; the first that
  // fails ends the request before anything is stored.
  for (const int32_t num : nums) {
    lode::Ref<IGeoColumnItem> item;
    // A number listed twice is looked up again after its first deletion. It then passes only if
    // the column held another item with that number; otherwise the request ends with 404.
    if (editor->ItemsByNum(num, item.out()) != S_OK || !item)
      return reply.engineError({web::k404NotFound, Tag::k404Kernel}, editor.get(),
                               "Cannot not get item" + std::to_string(num));
    if (editor->ItemDelByNum(num) != S_OK) return reply.engineError(kUnknownError, editor.get(), kWriteFailed);
  }
  lode::BStr msg;
  // A deletion or write failure uses the same 500 status and text, so the reply does not tell
  // which of the two failed.
  if (editor->WriteDB(msg.out()) != S_OK) return reply.engineError(kUnknownError, editor.get(), kWriteFailed);
  reply.noContent();
}

// The five routes share two paths and differ by method. Every chain ends with
// kTableItemColumnGroup, so only list columns reach these handlers.
void InitTableColumnItems() {
  using namespace Constants::Filter;
  auto& app = web::app();
  app.registerHandler(Route::kTableColumnNewItem, &NewTableColumnItemHandler,
                      {web::Post, web::Options, kDebug, kCommon, kGUID, kTable, kTColumnID, kTableItemColumnGroup});
  app.registerHandler(Route::kTableColumnMultiItem, &NewTableColumnMultiItemHandler,
                      {web::Post, web::Options, kDebug, kCommon, kGUID, kTable, kTColumnID, kTableItemColumnGroup});
  app.registerHandler(Route::kTableColumnItem, &UpdateTableColumnItemHandler,
                      {web::Put, web::Options, kDebug, kCommon, kGUID, kTable, kTColumnID, kTableItemColumnGroup});
  app.registerHandler(Route::kTableColumnItem, &DeleteTableColumnItemHandler,
                      {web::Delete, web::Options, kDebug, kCommon, kGUID, kTable, kTColumnID, kTableItemColumnGroup});
  app.registerHandler(Route::kTableColumnMultiItem, &DeleteTableColumnMultiItemHandler,
                      {web::Delete, web::Options, kDebug, kCommon, kGUID, kTable, kTColumnID, kTableItemColumnGroup});
}

}  // namespace Components::Table::Column::Item
