/*
 * Reads a column description from a JSON request body into ColumnParams, judges whether the engine
 * would accept a new column's kind and data-table name, and passes the parsed members to a column
 * editor. Read, behind the two public readers, resets the record and runs a Reader over the body
 * key by key, stopping at the first present key that fails; absent keys leave their member empty.
 * apply then hands each set member to the editor's setters. applyPosition is called after the
 * editor's write, and compares the requested position with the one in the column's engine JSON.
 */
#include "Components/Tables/TableColumns/ColumnParams.h"

#include <json/json.h>
#include <lodebase/column_names.h>
#include <web/log.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Components/Constants.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Util.h"

namespace Components::Table::Column {

namespace {

using namespace Constants;

// Selects the keys Read takes: kTable also reads "attribute" and "position", while kProject skips
// both and logs a refused "max" with the member's own text.
enum class Variant { kTable, kProject };

// Logs the refusal and returns false, so a Reader method can return it directly and end the &&
// chain in Read.
template <class Value>
bool Refuse(const std::string& key, const Value& value) {
  LOG_ERROR << key << " has incorrect format: " << value;
  return false;
}

// Each method returns true for an absent key and leaves the field empty, stores the value and
// returns true when it passes, or returns false, so the calls chain with &&. body_ is a reference
// to the caller's shared_ptr, so a Reader must not outlive that pointer.
class Reader {
 public:
  explicit Reader(const std::shared_ptr<Json::Value>& body) : body_(body) {}

  bool has(const std::string& key) const { return body_->isMember(key); }

  // A checked name: the text read is logged when refused.
  template <class Check>
  bool name(const std::string& key, std::optional<lode::BStr>& field, Check check) {
    if (!has(key)) return true;
    bool ok = true;
    const std::string text = Util::GetJsonString(body_, key, ok);
    // The check runs on the UTF-8 text before conversion, and the logged text goes through
    // web::ClientText.
    if (!ok || !check(text)) return Refuse(key, web::ClientText(text));
    field = lode::BStr::FromUtf8(text);
    return true;
  }
  // Any text; refused without a log line when it is not a string, not UTF-8 or holds a NUL.
  bool text(const std::string& key, std::optional<lode::BStr>& field) {
    if (!has(key)) return true;
    bool ok = true;
    const std::string text = Util::GetJsonString(body_, key, ok);
    if (!ok || !Util::IsWholeText(text)) return false;
    field = lode::BStr::FromUtf8(text);
    return true;
  }
  // An integer of a code set, checked before anyone narrows it; logged when logged is set.
  bool code(const std::string& key, std::optional<int32_t>& field, const std::set<int>* codes, bool logged) {
    if (!has(key)) return true;
    bool ok = true;
    const int32_t value = Util::GetJsonInt(body_, key, ok);
    // A null codes accepts any int; "position" passes nullptr. With logged false, as for "measure"
    // and "position", the refusal is silent.
    if (!ok || (codes && !codes->count(value))) return logged ? Refuse(key, value) : false;
    field = value;
    return true;
  }
  bool flag(const std::string& key, std::optional<bool>& field) {
    if (!has(key)) return true;
    bool ok = true;
    const bool value = Util::GetJsonBool(body_, key, ok);
    if (!ok) return Refuse(key, value ? 1 : 0);
    field = value;
    return true;
  }
  bool number(const std::string& key, std::optional<double>& field, bool logMemberText = false) {
    if (!has(key)) return true;
    bool ok = true;
    const double value = Util::GetJsonDouble(body_, key, ok);
    // The project variant logs the member's JSON text instead of the double the getter returned.
    if (!ok) return logMemberText ? Refuse(key, web::ClientText(Util::ValueText((*body_)[key]))) : Refuse(key, value);
    field = value;
    return true;
  }

 private:
  const std::shared_ptr<Json::Value>& body_;
};

bool Read(const web::HttpRequestPtr& req, ColumnParams& p, Variant variant) {
  // Resetting first means a member from an earlier read cannot survive; every key absent from this
  // body stays nullopt.
  p = ColumnParams{};
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  // ObjectBody gives null when the body is missing or is not a JSON object.
  if (!body) {
    LOG_ERROR << "Request does not have essential fields. RequestBody  is null";
    return false;
  }
  const bool table = variant == Variant::kTable;
  Reader r(body);
  // The column name's rule is checked where the name is used, so that its refusal says why.
  bool ok = r.name(Key::kColName, p.colname, [](const std::string& t) { return Util::IsWholeText(t); }) &&
            r.name(Key::kNewName, p.newname, [](const std::string& t) { return Util::CheckRUText(t, 1, 500); }) &&
            r.code(Key::kTypeData, p.typedata, &DataTypeCodes, true) &&
            r.code(Key::kTypeColumn, p.typecolumn, &ColumnTypeCodes, true) && r.flag(Key::kComponent, p.component) &&
            (req->method() != web::Post || r.flag(Key::kUnique, p.unique)) &&
            (!table || r.flag(Key::kAttribute, p.attribute)) && r.flag(Key::kRequired, p.required) &&
            r.number(Key::kMin, p.min) && r.number(Key::kMax, p.max, !table) &&
            r.code(Key::kMeasure, p.measure, &MeasureCodes, false) &&
            (!table || r.code(Key::kPosition, p.position, nullptr, false)) && r.text(Key::kFormula, p.formula) &&
            r.text(Key::kDefault, p.defaultValue);
  // The chain stops at the first failure, so the keys after it are never read, though members
  // before it are already filled; for example, a bad "typedata" leaves "min" unread even when
  // valid.
  if (!ok) return false;
  // "associated" is read outside the chain and refused without a log line, on GET or when the text
  // is not a UUID; ok is still true here because the chain passed.
  if (r.has(Key::kAssociated)) {
    const std::string text = Util::GetJsonString(body, Key::kAssociated, ok);
    if (!ok || req->method() == web::Get || !Util::IsUUID(text)) return false;
    p.associated = Util::ParseGUID(text);
  }
  return true;
}

// The column's place among its table's columns: the editor has no getter for it, its JSON
// text has ("Position"). None when the text does not say.
std::optional<int32_t> CurrentPosition(IGeoColumn* column) {
  std::string text;
  try {
    text = Util::EngineJson(column);
  } catch (const std::exception&) {  // engine text that is no UTF-16
    return std::nullopt;
  }
  Json::Value json;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  // Unparsable text or a non-object gives nullopt, which compares unequal to any position, so
  // applyPosition then calls SetPosition.
  if (!reader->parse(text.data(), text.data() + text.size(), &json, &errors) || !json.isObject()) return std::nullopt;
  const Json::Value& position = json["Position"];
  if (!position.isInt()) return std::nullopt;
  return position.asInt();
}

}  // namespace

// Turns CheckColumnName's verdict into a message: kNoRoomForResults cites the condition-column
// rule, while kNotValid and any value not listed fall through to the general rule after the
// switch.
std::optional<std::string> ColumnNameRefusal(const std::string& name, int32_t kind) {
  switch (lode::CheckColumnName(name, kind)) {
    case lode::ColumnNameFault::kNone: return std::nullopt;
    case lode::ColumnNameFault::kReserved: return "Column name \"" + name + "\" is reserved: choose another name.";
    case lode::ColumnNameFault::kNoRoomForResults:
      return "Column name \"" + name + "\" is not valid: " + std::string(lode::kConditionColumnNameRule) + ".";
    case lode::ColumnNameFault::kNotValid: break;
  }
  return "Column name \"" + name + "\" is not valid: " + std::string(lode::kColumnNameRule) + ".";
}

std::optional<std::string> NewColumnRefusal(const ColumnParams& params) {
  // A missing colname is checked as the empty string, so the name rule decides about it.
  const std::string name = params.colname ? params.colname->utf8() : std::string();
  // A missing kind is judged as an ordinary ggColumn.
  const int32_t kind = params.typecolumn.value_or(ggColumn);
  if (std::optional<std::string> refusal = ColumnNameRefusal(name, kind)) return refusal;
  // The name is checked first, so a body with both a bad name and a refused kind gets the name's
  // message.
  if (kind == ggColumns || kind == ggColID || kind == ggColPID || kind == ggComponents || kind == ggColListItem)
    return "Column \"" + name + "\": a column of kind " + std::to_string(kind) + " cannot be added.";
  return std::nullopt;
}

bool ColumnParams::hasRequired() const { return newname && colname && typedata && typecolumn; }

ColumnParams::Applied ColumnParams::apply(IGeoColumnEditor* editor, bool withName) const {
  Applied applied;
  if (withName && newname) {
    applied.nameResult = editor->SetName(newname->get());
    // A refused SetName returns at once with changed still false and no other setter called.
    if (applied.nameResult != S_OK) return applied;
    applied.changed = true;
  }
  // Calls setter only for a set member and marks the record as changed; the setters' own results
  // are not read.
  auto set = [&](const auto& member, auto setter) {
    if (!member) return;
    setter(*member);
    applied.changed = true;
  };
  set(component, [&](bool v) { editor->SetIsComp(v); });
  set(unique, [&](bool v) { editor->SetUnique(v); });
  set(attribute, [&](bool v) { editor->SetIsAttr(v); });
  set(required, [&](bool v) { editor->SetIsRequired(v); });
  set(defaultValue, [&](const lode::BStr& v) { editor->SetDefault(v.get()); });
  // A missing bound is taken from the editor; for example, max 10 on a column whose min is 2 gives
  // SetMinMax(2, 10).
  if (min || max) {
    double currentMin = 0, currentMax = 0;
    editor->GetMinMax(&currentMin, &currentMax);
    editor->SetMinMax(min.value_or(currentMin), max.value_or(currentMax));
    applied.changed = true;
  }
  set(measure, [&](int32_t v) { editor->SetMeasure(v); });
  set(formula, [&](const lode::BStr& v) { editor->SetFormula(v.get()); });
  set(associated, [&](const GUID& v) { editor->SetAssociatedTableID(v); });
  // The position is not applied here, but it counts as a change, so a body with only "position"
  // still reaches the write.
  if (position) applied.changed = true;
  return applied;
}

HRESULT ColumnParams::applyPosition(IGeoColumnEditor* editor) const {
  if (!position) return S_OK;
  // The engine refuses a move to the place the column has (S_FALSE); a client that sends
  // the position the column has asks for no change.
  if (CurrentPosition(editor) == *position) return S_OK;
  return editor->SetPosition(*position);
}

bool ReadTableColumnParams(const web::HttpRequestPtr& req, ColumnParams& params) {
  return Read(req, params, Variant::kTable);
}

bool ReadColumnParams(const web::HttpRequestPtr& req, ColumnParams& params) {
  return Read(req, params, Variant::kProject);
}

}  // namespace Components::Table::Column
