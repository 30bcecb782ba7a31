// The condition of a condition column as a request sets it: the body checked into
// ConditionParams by the condition filter, and the handler that copies the record into
// the column's condition object and writes the column. Written once for the table route
// and its project twin; a ConditionVariant holds what the project twin answers otherwise.
//
// The texts (source column, azimuth and angle columns, formula, components) reach the
// engine unchanged: the engine checks names against the table's columns and runs formulas
// as single statements.
#pragma once

#include <lodebase/columns.h>
#include <web/app.h>
#include <web/filter.h>
#include <web/session.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Components/Util/Reply.h"

namespace Components::Common::Filter {

// The accepted body of PUT ".../condition". The source column, the method and its
// parameters are always set; an optional value counts only when its flag is set.
struct ConditionParams {
  std::string colname;  // the source column, trimmed
  int32_t typmest = 0;  // the calculation method, 0 to 8
  std::vector<std::string> paramNames;  // the method's parameters (ConditionParamNames)
  std::vector<double> paramValues;  // their values, in the same order
  std::string azimuth;  // the azimuth column
  std::string angle;  // the angle column
  std::string formula;
  bool inclin = false;  // take the angles from the inclinometry
  std::vector<std::string> components;
  bool onlynew = false;
  bool hasAzimuth = false, hasAngle = false, hasFormula = false, hasInclin = false, hasComponents = false,
       hasOnlynew = false;
};

// The checked body, under the CID text followed by "Condition".
web::AttributeKey<ConditionParams> ConditionEntry(const std::string& cid);

}  // namespace Components::Common::Filter

namespace Components::Common::Column {

// What the project column's condition route answers otherwise than its table twin.
struct ConditionVariant {
  std::string incorrect;  // joins a key and its value in the messages of checks 4 to 10
  bool onlynewAsNumber;  // a refused "onlynew" shows as 0, not as false
  Util::ErrorStatus noCondition;  // the column has no condition object
  // Answers a WriteDB that gave result (not S_OK); msg is WriteDB's message.
  void (*writeRefused)(HRESULT result, IGeoColumnEditor* editor, const std::string& msg, Util::Reply& reply);
};

// The condition filter's step: OPTIONS passes; ten checks in order, the first failure
// answers 422 "422" (a body that is no JSON object, "colname", "typmest" 0 to 8, the
// method's parameters in "params", "azimuth", "angle", "inclin", "formula", "components",
// "onlynew"); the record is stored for the handler until the chain returns.
void CheckCondition(const web::HttpRequestPtr& req, web::FilterCallback& fcb, web::FilterChainCallback& fccb,
                    const ConditionVariant& variant);

// The handler: the record into the column's condition (source column, method and
// parameters always, each optional value only when sent) and WriteDB; 204. Every reply
// carries the JSON content type.
void SetCondition(const web::HttpRequestPtr& req, web::ResponseCallback& callback, const std::string& cid,
                  const ConditionVariant& variant);

}  // namespace Components::Common::Column
