/*
 * Reads the "columns" array of an import request and applies each element to whichever importer
 * the variant holds. std::visit gives the file importer and the ODBC importer one shared path.
 * LinkText and LinkFlag turn each member into a text or a flag, or into nothing when the member
 * has the wrong kind. LinkColumns logs and skips such an element but keeps linking the rest, so
 * one call reports every bad element.
 */
#include "Components/Import/ImportColumns.h"

#include <lode/bstr.h>
#include <web/log.h>

#include <optional>

#include "Components/Constants.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Util.h"

namespace Components::Import {

namespace {

using namespace Constants;

// "receiver" or "source": a string, absent or null give "", a number or Boolean its JSON text.
std::optional<std::string> LinkText(const Json::Value& element, const std::string& key) {
  const Json::Value& value = element[key];
  // An absent member also reads as null through the const operator[], so absent and null both give
  // the empty text.
  if (value.isNull()) return std::string();
  if (value.isArray() || value.isObject()) return std::nullopt;
  std::string text = value.isString() ? value.asString() : Util::ValueText(value);
  // Covers strings and the JSON text of numbers and Booleans alike.
  if (!Util::IsWholeText(text)) return std::nullopt;
  return text;
}

// "autoincrement" or "default": true, false, null (false) or a number (non-zero is true).
std::optional<bool> LinkFlag(const Json::Value& element, const std::string& key) {
  const Json::Value& value = element[key];
  if (value.isNull()) return false;
  if (value.isBool()) return value.asBool();
  // Compared as a double, so 0 and 0.0 give false while 2 or -1 give true.
  if (value.isNumeric()) return value.asDouble() != 0;
  return std::nullopt;
}

}  // namespace

bool LinkColumns(const Json::Value& body, const Importer& importer, const ColumnRules& rules) {
  if (!body.isMember(Key::kColumns)) {
    if (rules.required) LOG_WARN << rules.logTag << "columns is required";
    // When the member is absent but not required, the answer is true and nothing is linked.
    return !rules.required;
  }
  const Json::Value& columns = body[Key::kColumns];
  if (!columns.isArray()) {
    LOG_WARN << rules.logTag << "columns must be an array";
    return false;
  }
  bool ok = true;
  for (const Json::Value& element : columns) {
    if (!element.isObject()) {
      LOG_WARN << rules.logTag << "a column link must be an object";
      ok = false;
      continue;
    }
    const std::optional<std::string> receiver = LinkText(element, Key::kReceiver);
    const std::optional<std::string> source = LinkText(element, Key::kSource);
    const std::optional<bool> autoincrement = LinkFlag(element, Key::kAutoIncrement);
    const std::optional<bool> byDefault = LinkFlag(element, Key::kDefault);
    // One wrong member spoils the whole element, and the loop moves on with ok already false.
    if (!receiver || !source || !autoincrement || !byDefault) {
      LOG_WARN << rules.logTag << "column link is incorrect: " << web::ClientText(Util::ValueText(element));
      ok = false;
      continue;
    }
    // Converted once, outside the visit, so both importer types get the same buffers for the whole
    // lambda.
    const lode::BStr receiverText = lode::BStr::FromUtf8(*receiver);
    const lode::BStr sourceText = lode::BStr::FromUtf8(*source);
    std::visit(
        [&](auto* target) {
          // Autoincrement is checked first, so an element with both flags true only sets the
          // autoincrement column.
          if (*autoincrement) {
            LOG_DEBUG << rules.logTag << "Autoincrement SET " << web::ClientText(*receiver) << true;
            target->SetColumnAutoincrement(receiverText.get());
          } else if (*byDefault) {
            LOG_DEBUG << rules.logTag << "Default SET " << web::ClientText(*receiver) << true;
            target->SetColumnDefaultValue(receiverText.get());
          } else {
            LOG_DEBUG << rules.logTag << "Autoincrement and Default NOT SET " << web::ClientText(*receiver);
          }
          // Any other kind of "code" is ignored rather than refused.
          if (const Json::Value& code = element[Key::kCode]; code.isBool()) {
            LOG_DEBUG << rules.logTag << "Import by code " << web::ClientText(*receiver) << code.asBool();
            target->SetColumnIsCode(receiverText.get(), code.asBool());
          }
          // Every valid element ends with this link, whatever its flags were.
          target->SetColumnsName(sourceText.get(), receiverText.get());
        },
        importer);
  }
  return ok;
}

}  // namespace Components::Import
