#include "Components/Util/FilterParser.h"

#include <cmath>
#include <string_view>
#include <vector>

#include <lodebase/columns.h>
#include <lodebase/ref.h>
#include <lodebase/tables.h>
#include <web/log.h>

#include "Components/Constants.h"
#include "Components/Util/Util.h"

namespace Util {

namespace {

// Data type codes of the engine (TGeoTypeData).
constexpr uint8_t kInteger = 0, kDouble = 1, kBool = 2, kString = 3, kDateTime = 4;

// Tokens joined with one blank between each and the next, empty tokens included.
std::string Join(const std::vector<std::string>& tokens) {
  std::string text;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) text += ' ';
    text += tokens[i];
  }
  return text;
}

// A member read as text: null or missing gives "", other scalars their JSON text;
// arrays and objects have none.
std::optional<std::string> ScalarText(const Json::Value& v) {
  if (v.isArray() || v.isObject()) return std::nullopt;
  return v.asString();
}

bool IsNumber(const Json::Value& v) {
  return v.type() == Json::intValue || v.type() == Json::uintValue || v.type() == Json::realValue;
}

// An integer value in the signed 32-bit range, whether written as 3 or 3.0.
bool IsInt32(const Json::Value& v) { return IsNumber(v) && v.isInt(); }

bool IsNullMarker(const Json::Value& v) {
  if (!IsNumber(v)) return false;
  if (v.isInt() && v.asInt() == -9999999) return true;
  return std::fabs(v.asDouble() - -9999999.9) < 1e-5;
}

// The member of a group node (null for a leaf) and its joining word; "or" wins over "and".
const Json::Value* GroupOf(const Json::Value& node, std::string_view& joiner) {
  if (node.isMember(Constants::Key::kOr)) {
    joiner = "OR";
    return &node[Constants::Key::kOr];
  }
  if (node.isMember(Constants::Key::kAnd)) {
    joiner = "AND";
    return &node[Constants::Key::kAnd];
  }
  return nullptr;
}

// A filter node: a group or a leaf. Anything but an object is invalid.
std::string ParseNode(const Json::Value& node, const ColumnTypeLookup& columns) {
  if (!node.isObject()) return {};
  std::string_view joiner;
  if (const Json::Value* group = GroupOf(node, joiner)) return ParseFilterGroup(*group, joiner, columns);
  return ParseFilterLeaf(node, columns);
}

}  // namespace

ColumnTypeLookup TableColumns(IGeoTable* table) {
  return [table](const std::string& name) -> std::optional<uint8_t> {
    if (!table) return std::nullopt;
    lode::BStr engineName = lode::BStr::Adopt(StringToBstr(name));
    lode::Ref<IGeoColumn> column;
    if (table->ColumnByName(engineName.get(), column.out()) != S_OK || !column) return std::nullopt;
    uint8_t type = 0;
    column->GetTypeData(&type);
    return type;
  };
}

std::string ParseFilter(const Json::Value& node, IGeoTable* table) { return ParseFilter(node, TableColumns(table)); }

std::string ParseSort(const Json::Value& order, IGeoTable* table) { return ParseSort(order, TableColumns(table)); }

std::string ParseFilter(const Json::Value& node, const ColumnTypeLookup& columns) { return ParseNode(node, columns); }

std::string ParseFilterGroup(const Json::Value& group, std::string_view joiner, const ColumnTypeLookup& columns) {
  // A scalar in place of the array is an empty group; an object is not a group at all.
  if (group.isObject()) return {};
  std::vector<std::string> tokens{"("};
  if (group.isArray()) {
    const Json::ArrayIndex n = group.size();
    for (Json::ArrayIndex i = 0; i < n; ++i) {
      std::string text = ParseNode(group[i], columns);
      if (text.empty()) return {};
      tokens.push_back(std::move(text));
      if (i + 1 < n) tokens.emplace_back(joiner);
    }
  }
  tokens.emplace_back(")");
  return Join(tokens);
}

std::string ParseFilterLeaf(const Json::Value& leaf, const ColumnTypeLookup& columns) {
  if (!leaf.isObject()) return {};
  std::vector<std::string> tokens{"("};

  const auto name = ScalarText(leaf[Constants::Key::kName]);
  if (!name || !ColumnExists(*name, columns)) return {};
  tokens.push_back(*name);

  const auto op = ScalarText(leaf[Constants::Key::kOperator]);
  if (!op || !CheckOperator(*op)) return {};

  const Json::Value& value = leaf[Constants::Key::kValue];
  if (!ValueMatchesColumn(*name, value, columns)) return {};

  if (value.isString()) {
    // The language has no escape, and the engine turns double-quoted text into an SQL
    // literal: a double quote inside the value could end it early.
    const std::string text = value.asString();
    // The engine takes whole UTF-8 only; the database would cut the text at a NUL.
    if (!IsWholeText(text)) {
      LOG_ERROR << "Filter value of column " << web::ClientText(*name) << " is not whole UTF-8 text";
      return {};
    }
    if (text.find('"') != std::string::npos) {
      LOG_ERROR << "Filter value of column " << web::ClientText(*name) << " holds a double quote";
      return {};
    }
    tokens.push_back(*op);
    tokens.push_back("\"" + text + "\"");
  } else {
    if (!IsNumber(value) && !value.isBool()) return {};
    if (IsNullMarker(value)) {
      tokens.emplace_back();
      tokens.emplace_back(*op == "=" ? " IS NULL" : " IS NOT NULL");
    } else {
      tokens.push_back(*op);
      tokens.push_back(value.asString());
    }
  }
  tokens.emplace_back(")");
  return Join(tokens);
}

std::string ParseSort(const Json::Value& order, const ColumnTypeLookup& columns) {
  if (!order.isArray()) return {};
  std::vector<std::string> tokens;
  for (Json::ArrayIndex i = 0; i < order.size(); ++i) {
    const Json::Value& entry = order[i];
    if (!entry.isObject()) return {};
    const Json::Value& name = entry[Constants::Key::kName];
    const Json::Value& direction = entry[Constants::Key::kOperator];
    if (!name.isString() || !direction.isString()) return {};
    const std::string dir = direction.asString();
    if (dir != "asc" && dir != "desc") return {};
    if (!ColumnExists(name.asString(), columns)) return {};
    if (i) tokens.emplace_back(",");
    tokens.push_back(name.asString());
    tokens.push_back(dir);
  }
  return Join(tokens);
}

bool CheckOperator(const std::string& op) {
  static constexpr std::string_view kOperators[] = {"<", ">", "<=", ">=", "=", "<>", "*="};
  for (std::string_view known : kOperators)
    if (op == known) return true;
  LOG_ERROR << web::ClientText(op) << " has incorrect operation format";
  return false;
}

bool CheckDateTime(const std::string& text) {
  // YYYY-MM-DD hh:mm:ss: month 01-12, day 01-31, hour 00-24, minutes and seconds 00-59.
  auto digit = [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  auto two = [&](size_t i) { return (text[i] - '0') * 10 + (text[i + 1] - '0'); };
  bool ok =
      text.size() == 19 && text[4] == '-' && text[7] == '-' && text[10] == ' ' && text[13] == ':' && text[16] == ':';
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) ok = ok && digit(i);
  ok = ok && two(5) >= 1 && two(5) <= 12 && two(8) >= 1 && two(8) <= 31 && two(11) <= 24 && two(14) <= 59 &&
       two(17) <= 59;
  if (!ok) LOG_ERROR << web::ClientText(text) << " has incorrect datetime format";
  return ok;
}

bool ColumnExists(const std::string& name, const ColumnTypeLookup& columns) { return columns(name).has_value(); }

bool ValueMatchesColumn(const std::string& name, const Json::Value& value, const ColumnTypeLookup& columns) {
  const auto type = columns(name);
  if (!type) return false;
  switch (*type) {
    case kString: return value.isString();
    case kDateTime: return value.isString() && CheckDateTime(value.asString());
    case kBool: return value.isBool();
    case kInteger: return IsInt32(value);
    case kDouble: return IsNumber(value);
    default: return false;
  }
}

}  // namespace Util
