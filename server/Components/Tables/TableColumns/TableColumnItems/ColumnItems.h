// The list items of a column as the item routes of tables and projects handle them: an
// item body read into ItemParams, the item setters in the engine's order, and the steps
// that add, change and delete one item, written once for both twins; an ItemVariant holds
// what the project twin answers otherwise.
//
// Every change is made on the column's editor in memory and stored by one WriteDB, which
// writes the column's definition with all its items.
#pragma once

#include <json/value.h>
#include <lode/bstr.h>
#include <lodebase/columns.h>
#include <web/app.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Components/Util/Reply.h"

namespace Components::Common::Column {

// An accepted item body; a member is set when its key was present and passed its check.
struct ItemParams {
  int32_t num = 0;  // read for a new item only, and then required
  std::optional<lode::BStr> name;  // 1 to 500 characters of any script
  std::optional<lode::BStr> cod;  // a Latin letter, then up to 49 of [A-Za-z0-9_()%]
  std::optional<int32_t> color;
  std::optional<lode::BStr> formula;  // any text
};

// Reads one item object: "num" first when readNum (required then), then "name", "cod",
// "color" and "formula" where present. False at the first refusal, logged
// "[ItemParamFilter] <key>is incorrect" (for "num" the schema line). A value that is not an
// object has no members, so it lacks "num".
bool ReadItem(const std::shared_ptr<Json::Value>& item, bool readNum, ItemParams& params);

// The setters for the members present: of a new item name, code, colour, formula; of a
// changed item code, colour, formula, name. Their results are not looked at.
void SetNewItem(IGeoColumnItem* item, const ItemParams& params);
void SetChangedItem(IGeoColumnItem* item, const ItemParams& params);

// What a project column's item route answers otherwise than its table twin.
struct ItemVariant {
  // The twin's reader of an item body (its ItemParamFilter); isNew asks for "num".
  bool (*read)(const web::HttpRequestPtr& req, const std::shared_ptr<Json::Value>& body, bool isNew,
               ItemParams& params);
  Util::ErrorStatus newWithoutEditor;  // a new item for a column that has no editor
  std::string newWithoutBody;  // the message when a new item's body is no JSON object
  std::string newRefused;  // the message when the reader refuses a new item
  Util::ErrorStatus refusedChange;  // a change whose body is no JSON object or is refused
  Util::ErrorStatus deleteFailed;  // ItemDelByNum or WriteDB failed
};

// POST ".../newitem": ItemNew, the setters and WriteDB; 201 without a body.
void NewItem(const web::HttpRequestPtr& req, web::ResponseCallback& callback, const std::string& cid,
             const ItemVariant& variant);
// PUT ".../item/<digits>": the first item of that number changed; WriteDB only when a
// member was sent; 204.
void UpdateItem(const web::HttpRequestPtr& req, web::ResponseCallback& callback, const std::string& cid,
                const std::string& digits, const ItemVariant& variant);
// DELETE ".../item/<digits>": the first item of that number deleted; 204.
void DeleteItem(const web::HttpRequestPtr& req, web::ResponseCallback& callback, const std::string& cid,
                const std::string& digits, const ItemVariant& variant);

}  // namespace Components::Common::Column
