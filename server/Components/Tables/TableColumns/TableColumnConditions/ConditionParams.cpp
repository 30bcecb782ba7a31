/*
 * Checks a column condition body in a filter and applies it in a later handler. CheckCondition
 * reads the whole body through ConditionReader, answers 422 with the first refusal, and otherwise
 * stores the resulting ConditionParams under ConditionEntry(cid) for the rest of the chain.
 * SetCondition then fetches the column that PassColumn stored and this record for the same cid. It
 * replaces the condition's source column, method and parameters, sets only the optional values the
 * body carried, and writes through the column's editor. ConditionVariant supplies the refusal
 * wording, the form of a refused "onlynew" and the answer to a refused write.
 */
#include "Components/Tables/TableColumns/TableColumnConditions/ConditionParams.h"

#include <lode/bstr.h>
#include <lodebase/ref.h>
#include <web/log.h>

#include <optional>
#include <utility>

#include "Components/CommonFilter.h"
#include "Components/Constants.h"
#include "Components/Tables/TableColumns/ColumnRoutes.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Util.h"

namespace Components::Common::Filter {

// The suffix keeps this key apart from ColumnEntry(cid), which uses the CID text alone; for
// example, "12" and "12Condition" for the same column.
web::AttributeKey<ConditionParams> ConditionEntry(const std::string& cid) {
  return web::AttributeKey<ConditionParams>(cid + "Condition");
}

}  // namespace Components::Common::Filter

namespace Components::Common::Column {

namespace {

using Filter::ConditionParams;
using namespace Constants;

const Util::ErrorStatus kUnknownError{web::k500InternalServerError, Tag::k500KernelUnknownError};

// The checks of a condition body in their order. Each answers the first refusal (message
// and log detail) or fills its part of the record.
class ConditionReader {
 public:
  // message goes to the client; detail goes to the log with the client's text passed through
  // web::ClientText.
  struct Refusal {
    std::string message, detail;
  };

  ConditionReader(const std::shared_ptr<Json::Value>& body, const ConditionVariant& variant)
      : body_(body), variant_(variant) {}

  // The column name and method are required, and a missing key fails the getter; the optional keys
  // follow in a fixed order, and the first refusal ends the read.
  std::optional<Refusal> read(ConditionParams& p) {
    bool ok = true;
    p.colname = Util::GetJsonString(body_, Key::kColName, ok);
    if (!ok || !Util::IsWholeText(p.colname)) {
      return Refusal{Key::kColName + " is incorrect: " + Util::Printable(p.colname),
                     Key::kColName + "is incorrect: " + web::ClientText(p.colname)};
    }
    // ok is reset because the earlier read may have left it changed.
    ok = true;
    p.typmest = Util::GetJsonInt(body_, Key::kTypMest, ok);
    // The code is checked against MeasurementTypeCodes before parameters uses it with
    // ConditionParamNames.at.
    if (!ok || !MeasurementTypeCodes.count(p.typmest)) {
      const std::string line = Key::kTypMest + " is incorrect: " + std::to_string(p.typmest);
      return Refusal{line, line};
    }
    if (auto refusal = parameters(p)) return refusal;
    if (auto refusal = text(Key::kAzimuth, p.azimuth, p.hasAzimuth)) return refusal;
    if (auto refusal = text(Key::kAngle, p.angle, p.hasAngle)) return refusal;
    if (auto refusal = flag(Key::kInclin, p.inclin, p.hasInclin, false)) return refusal;
    if (auto refusal = text(Key::kFormula, p.formula, p.hasFormula)) return refusal;
    if (auto refusal = components(p)) return refusal;
    // The last check's result is the whole read's result: nullopt means the body was accepted.
    return flag(Key::kOnlyNew, p.onlynew, p.hasOnlynew, variant_.onlynewAsNumber);
  }

 private:
  // std::as_const selects the const operator[], which does not insert a null member for an absent
  // key.
  const Json::Value& member(const std::string& key) const { return std::as_const(*body_)[key]; }

  // logValue is client text: the log line shows it through web::ClientText.
  Refusal refuse(const std::string& key, const std::string& messageValue, const std::string& logValue) const {
    // The message joins key and value with the variant's incorrect text; the log line uses a fixed
    // wording.
    return {key + variant_.incorrect + messageValue, key + "is incorrect: " + web::ClientText(logValue)};
  }

  // Each parameter of the method must be a number in "params"; the rest are dropped.
  std::optional<Refusal> parameters(ConditionParams& p) const {
    const Json::Value& params = member(Key::kParams);
    // Only the names the method lists are taken, in that order; for example, a method with two
    // names needs both as numbers, and any other member of "params" is ignored. A "params" that is
    // absent or not an object fails at the first name.
    for (const std::string& name : ConditionParamNames.at(p.typmest)) {
      const Json::Value* value = params.isObject() ? params.find(name.data(), name.data() + name.size()) : nullptr;
      if (value == nullptr || !value->isNumeric()) {
        // A missing parameter is shown with empty text after its name.
        const std::string text = value ? Util::ValueText(*value) : "";
        return Refusal{Key::kParams + " " + name + variant_.incorrect + text,
                       Key::kParams + name + "is incorrect: " + web::ClientText(text)};
      }
      p.paramNames.push_back(name);
      p.paramValues.push_back(value->asDouble());
    }
    return std::nullopt;
  }

  // An absent key leaves has false, so SetCondition keeps the condition's own value for it.
  std::optional<Refusal> text(const std::string& key, std::string& field, bool& has) const {
    if (!body_->isMember(key)) return std::nullopt;
    bool ok = true;
    field = Util::GetJsonString(body_, key, ok);
    if (!ok || !Util::IsWholeText(field)) {
      return refuse(key, Util::Printable(field), field);
    }
    has = true;
    return std::nullopt;
  }

  std::optional<Refusal> flag(const std::string& key, bool& field, bool& has, bool asNumber) const {
    if (!body_->isMember(key)) return std::nullopt;
    bool ok = true;
    field = Util::GetJsonBool(body_, key, ok);
    if (!ok) {
      // A refused flag is logged as 1 or 0; the message shows it that way only when asNumber is
      // set, and otherwise through BoolToString.
      const std::string number = field ? "1" : "0";
      return refuse(key, asNumber ? number : Util::BoolToString(field), number);
    }
    has = true;
    return std::nullopt;
  }

  // An array of names; a value without elements (null, a number, a string, a Boolean)
  // clears the list; an object is refused.
  std::optional<Refusal> components(ConditionParams& p) const {
    if (!body_->isMember(Key::kComponents)) return std::nullopt;
    const Json::Value& value = member(Key::kComponents);
    if (value.isObject()) {
      const std::string text = Util::ValueText(value);
      return refuse(Key::kComponents, text, text);
    }
    // Any value that is neither an object nor an array leaves the list empty but sets
    // hasComponents, so SetCondition clears the condition's components.
    if (value.isArray()) {
      for (const Json::Value& element : value) {
        // The first element that is not a string or not whole text refuses the body; names already
        // pushed are dropped with it.
        if (!element.isString() || !Util::IsWholeText(element.asString())) {
          const std::string text = Util::ValueText(element);
          return refuse(Key::kComponents, text, text);
        }
        p.components.push_back(element.asString());
      }
    }
    p.hasComponents = true;
    return std::nullopt;
  }

  const std::shared_ptr<Json::Value>& body_;
  const ConditionVariant& variant_;
};

// The temporary BStr lives until the end of the full expression, so the pointer stays valid for
// the setter call.
void Set(IGeoCondition* condition, void (IGeoCondition::*setter)(const char16_t*), const std::string& text) {
  (condition->*setter)(lode::BStr::FromUtf8(text).get());
}

}  // namespace

void CheckCondition(const web::HttpRequestPtr& req, web::FilterCallback& fcb, web::FilterChainCallback& fccb,
                    const ConditionVariant& variant) {
  // OPTIONS passes on without a body check.
  if (req->method() == web::Options) return fccb();
  Util::Reply reply(fcb, "ConditionParamFilter");
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body) return reply.error(web::k422UnprocessableEntity, "The request body does not match schema, check wiki.");
  ConditionParams params;
  if (const auto refusal = ConditionReader(body, variant).read(params))
    return reply.error(web::k422UnprocessableEntity, refusal->message, refusal->detail);

  // The path ID is taken only after the body passed, so a bad body answers 422 first; TakePathId
  // sends its own reply when it fails.
  const std::optional<Util::PathId> cid = Util::TakePathId(req, Prefix::kColumn, reply);
  if (!cid) return;
  Filter::RequestEntry entry(req, Filter::ConditionEntry(cid->text), std::move(params));
  LOG_INFO << "[ConditionParamFilter] "
           << "OK";
  fccb();
}

void SetCondition(const web::HttpRequestPtr& req, web::ResponseCallback& callback, const std::string& cid,
                  const ConditionVariant& variant) {
  Util::Reply reply(callback);
  reply.jsonContentType();
  const lode::Ref<IGeoColumn> column = StoredColumn(req, cid, reply);
  if (!column) return;
  // No record means this filter did not run for this cid.
  const std::optional<ConditionParams> params = req->attributes()->getOptional(Filter::ConditionEntry(cid));
  if (!params) return reply.error(kUnknownError, "Cannot get column");
  lode::Ref<IGeoCondition> condition;
  if (column->GetCondition(condition.out()) != S_OK || !condition)
    return reply.engineError(variant.noCondition, column.get(), "Cannot get condition");

  // The source column, the method and its parameters are replaced; every optional value
  // the body left out keeps the one the condition has.
  Set(condition.get(), &IGeoCondition::SetColName, params->colname);
  condition->SetTypmest(params->typmest);
  // The old parameters are cleared first, so none from a former method remain next to the new
  // ones.
  condition->ClearParams();
  for (size_t i = 0; i < params->paramNames.size(); ++i)
    condition->SetParam(lode::BStr::FromUtf8(params->paramNames[i]).get(), params->paramValues[i]);
  if (params->hasAzimuth) Set(condition.get(), &IGeoCondition::SetAzimuth, params->azimuth);
  if (params->hasAngle) Set(condition.get(), &IGeoCondition::SetAngle, params->angle);
  if (params->hasFormula) Set(condition.get(), &IGeoCondition::SetFormula, params->formula);
  if (params->hasInclin) condition->SetInclin(params->inclin);
  if (params->hasComponents) {
    condition->ClearComponents();
    for (const std::string& name : params->components) Set(condition.get(), &IGeoCondition::AddComponent, name);
  }
  if (params->hasOnlynew) condition->SetOnlynew(params->onlynew);

  // The editor is fetched after the setters have run, so if it is missing, the condition is
  // changed but not written.
  const lode::Ref<IGeoColumnEditor> editor = column.As<IGeoColumnEditor>();
  if (!editor) return reply.error(kUnknownError, "Cannot get IGeoColumnEditor " + cid);
  lode::BStr msg;
  if (const HRESULT r = editor->WriteDB(msg.out()); r != S_OK)
    return variant.writeRefused(r, editor.get(), msg.utf8(), reply);
  reply.noContent();
}

}  // namespace Components::Common::Column
