/*
 * Holds the item logic that the table and project item routes share. ReadItem checks one JSON item
 * into ItemParams. SetNewItem and SetChangedItem apply only the members present. NewItem,
 * UpdateItem and DeleteItem get the editor stored for the request, change its items in memory, and
 * then store them with WriteDB. The ItemVariant supplies the body reader plus the statuses and
 * messages that differ between the two twins.
 */
#include "Components/Tables/TableColumns/TableColumnItems/ColumnItems.h"

#include <lode/bstr.h>
#include <lodebase/ref.h>
#include <web/log.h>

#include <charconv>

#include "Components/Constants.h"
#include "Components/Tables/TableColumns/ColumnRoutes.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Util.h"

namespace Components::Common::Column {

namespace {

using namespace Constants;

const std::string kNoBodyLine = "Request does not have essential fields. RequestBody  is null";
const std::string kSchemaLine = "The request body does not match schema, check wiki.";
const std::string kNoName = "Request does not have essential fields. Field name is required";
const std::string kWriteFailed = "ColumnEditor -> WriteDB not S_OK";

// Logs the refused key and returns false, so ReadItem can return its call directly.
bool Refuse(const std::string& key) {
  LOG_ERROR << "[ItemParamFilter] " << key << "is incorrect";
  return false;
}

// An item's number that the path names but no item can have.
void NoSuchItem(Util::Reply& reply, const std::string& digits) {
  // Used when ItemNumber rejects the path digits, for example "99999999999", which is past the
  // 32-bit range. Such a number is answered 404 before any editor is fetched.
  const std::string message = "Cannot not get item ";
  reply.error({web::k404NotFound, Tag::k404Kernel}, message + digits, message + web::ClientText(digits));
}

}  // namespace

bool ReadItem(const std::shared_ptr<Json::Value>& item, bool readNum, ItemParams& params) {
  // Resets params first, so members of an earlier item never survive into this one.
  params = ItemParams{};
  bool ok = true;
  if (readNum) {
    // One ok flag serves every read. GetJsonInt clears it when "num" is absent or not an integer.
    params.num = Util::GetJsonInt(item, Key::kNum, ok);
    if (!ok) {
      LOG_ERROR << "[ItemParamFilter] " << kSchemaLine;
      return false;
    }
  }
  // Each optional key is read only when has() finds it. With readNum false, a null or non-object
  // item therefore yields an empty ItemParams and true.
  auto has = [&](const std::string& key) { return item && item->isObject() && item->isMember(key); };
  if (has(Key::kName)) {
    const std::string text = Util::GetJsonString(item, Key::kName, ok);
    // A present key with a wrong type or a failed check refuses the whole item, and the keys after
    // it are not read.
    if (!ok || !Util::CheckRUText(text, 1, 500)) return Refuse(Key::kName);
    params.name = lode::BStr::FromUtf8(text);
  }
  if (has(Key::kCod)) {
    const std::string text = Util::GetJsonString(item, Key::kCod, ok);
    if (!ok || !Util::CheckENFormat(text, 0, 49)) return Refuse(Key::kCod);
    params.cod = lode::BStr::FromUtf8(text);
  }
  if (has(Key::kColor)) {
    const int32_t color = Util::GetJsonInt(item, Key::kColor, ok);
    if (!ok) return Refuse(Key::kColor);
    params.color = color;
  }
  if (has(Key::kFormula)) {
    const std::string text = Util::GetJsonString(item, Key::kFormula, ok);
    if (!ok || !Util::IsWholeText(text)) return Refuse(Key::kFormula);
    params.formula = lode::BStr::FromUtf8(text);
  }
  return true;
}

void SetNewItem(IGeoColumnItem* item, const ItemParams& params) {
  if (params.name) item->SetName(params.name->get());
  if (params.cod) item->SetCodTO(params.cod->get());
  if (params.color) item->SetColor(*params.color);
  if (params.formula) item->SetFormula(params.formula->get());
}

// Calls the same setters as SetNewItem, but with name last. If no member is set, the item is left
// untouched.
void SetChangedItem(IGeoColumnItem* item, const ItemParams& params) {
  if (params.cod) item->SetCodTO(params.cod->get());
  if (params.color) item->SetColor(*params.color);
  if (params.formula) item->SetFormula(params.formula->get());
  if (params.name) item->SetName(params.name->get());
}

// Each step answers and returns on failure. Whether the editor is missing, the body is no object
// or the reader refuses, the status or message comes from the variant.
void NewItem(const web::HttpRequestPtr& req, web::ResponseCallback& callback, const std::string& cid,
             const ItemVariant& variant) {
  Util::Reply reply(callback);
  const lode::Ref<IGeoColumnEditor> editor = StoredColumnEditor(req, cid, reply, variant.newWithoutEditor);
  if (!editor) return;
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body) return reply.error(web::k422UnprocessableEntity, variant.newWithoutBody, kNoBodyLine);
  ItemParams params;
  if (!variant.read(req, body, true, params))
    return reply.error(web::k422UnprocessableEntity, variant.newRefused, kSchemaLine);
  // ReadItem treats "name" as optional, so a new item that lacks it is refused here.
  if (!params.name) return reply.error(web::k422UnprocessableEntity, kNoName);

  lode::Ref<IGeoColumnItem> item;
  if (editor->ItemNew(params.num, item.out()) != S_OK || !item)
    return reply.engineError({web::k500InternalServerError, Tag::k500KernelUnknownError}, editor.get(),
                             "Cannot not make new column");
  SetNewItem(item.get(), params);
  lode::BStr msg;
  // WriteDB's message is logged whatever the result. A refused write answers with the fixed
  // kWriteFailed text.
  const HRESULT written = editor->WriteDB(msg.out());
  LOG_DEBUG << msg.utf8();
  if (written != S_OK)
    return reply.engineError({web::k422UnprocessableEntity, Tag::k422Kernel}, editor.get(), kWriteFailed);
  reply.empty(web::k201Created, std::nullopt);
}

// The digits are checked before the editor is fetched. So a number out of range gets 404 even for
// a column that has no editor.
void UpdateItem(const web::HttpRequestPtr& req, web::ResponseCallback& callback, const std::string& cid,
                const std::string& digits, const ItemVariant& variant) {
  Util::Reply reply(callback);
  const std::optional<int32_t> num = Util::ItemNumber(digits);
  if (!num) return NoSuchItem(reply, digits);
  const lode::Ref<IGeoColumnEditor> editor = StoredColumnEditor(req, cid, reply);
  if (!editor) return;
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body) return reply.error(variant.refusedChange, kNoBodyLine);
  ItemParams params;
  if (!variant.read(req, body, false, params)) return reply.error(variant.refusedChange, kSchemaLine);

  lode::Ref<IGeoColumnItem> item;
  if (editor->ItemsByNum(*num, item.out()) != S_OK || !item)
    return reply.engineError({web::k404NotFound, Tag::k404Kernel}, editor.get(),
                             "Cannot not get item " + std::to_string(*num));
  SetChangedItem(item.get(), params);
  // A body without any recognised member changes nothing and skips WriteDB, but still answers 204.
  if (params.name || params.cod || params.color || params.formula) {
    lode::BStr msg;
    if (editor->WriteDB(msg.out()) != S_OK)
      return reply.engineError({web::k422UnprocessableEntity, Tag::k422Kernel}, editor.get(), kWriteFailed);
  }
  reply.noContent();
}

// The item is looked up first, so an unknown number answers 404 rather than a failed deletion. If
// ItemDelByNum fails, the || short-circuits and WriteDB never runs.
void DeleteItem(const web::HttpRequestPtr& req, web::ResponseCallback& callback, const std::string& cid,
                const std::string& digits, const ItemVariant& variant) {
  Util::Reply reply(callback);
  const std::optional<int32_t> num = Util::ItemNumber(digits);
  if (!num) return NoSuchItem(reply, digits);
  const lode::Ref<IGeoColumnEditor> editor = StoredColumnEditor(req, cid, reply);
  if (!editor) return;

  lode::Ref<IGeoColumnItem> item;
  if (editor->ItemsByNum(*num, item.out()) != S_OK || !item)
    return reply.engineError({web::k404NotFound, Tag::k404Kernel}, editor.get(),
                             "Cannot not get item" + std::to_string(*num));
  lode::BStr msg;
  if (editor->ItemDelByNum(*num) != S_OK || editor->WriteDB(msg.out()) != S_OK)
    return reply.engineError(variant.deleteFailed, editor.get(), kWriteFailed);
  reply.noContent();
}

}  // namespace Components::Common::Column
