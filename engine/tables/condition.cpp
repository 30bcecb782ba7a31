/*
 * Holds a condition column's settings and moves them to and from JSON. Setters and getters work on
 * plain members. Parameters are two parallel arrays of names and values kept at the same length,
 * and components are a list of names. GetJsonObject always writes ColName, Typmest and Params, and
 * writes the other members only when they are non-empty or true. SetJsonObject reads them back,
 * replacing parameters and components but keeping any scalar member that the source lacks or holds
 * as another type.
 */
#include "tables/condition.h"

#include <cmath>
#include <limits>

#include "core/base/json_writer.h"
#include "core/base/text.h"

namespace lode::engine {

namespace {

// A string member read into target; another type or a missing member leaves it.
void ReadString(const Json& source, const char* name, std::u16string& target) {
  if (auto it = source.find(name); it != source.end() && it->is_string())
    target = Utf16(it->get_ref<const std::string&>());
}

// Follows the same rule as ReadString: only a JSON boolean changes target.
void ReadBool(const Json& source, const char* name, bool& target) {
  if (auto it = source.find(name); it != source.end() && it->is_boolean()) target = it->get<bool>();
}

// A number as a 32-bit integer (a fraction rounded); false when it does not fit.
bool ReadInt(const Json& value, int32_t& target) {
  double v = 0;
  if (value.is_number_integer()) {
    const int64_t i = value.get<int64_t>();
    // An unsigned value over INT32_MAX is refused before the conversion to int64_t; a value above
    // INT64_MAX would come out negative there and could pass the range check.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) return false;
    v = static_cast<double>(i);
  } else if (value.is_number_float()) {
    // A fraction is rounded half away from zero, so 2.5 gives 3 and -2.5 gives -3.
    v = std::round(value.get<double>());
  } else {
    return false;
  }
  // The range check runs on the double, so 2147483647.4 rounds to 2147483647 and fits, while
  // 2147483648 fails; NaN and infinity fail as well.
  if (!std::isfinite(v) || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return false;
  target = static_cast<int32_t>(v);
  return true;
}

}  // namespace

void TGeoCondition::GetColName(LbStr* name) {
  GuardVoid(this, "TGeoCondition.GetColName", [&] { SetOut(name, colName_); });
}

// The code is returned as well as written out, so a null pointer is accepted.
int32_t TGeoCondition::GetTypmest(int32_t* code) {
  if (code) *code = typmest_;
  return typmest_;
}

void TGeoCondition::GetAngle(LbStr* name) {
  GuardVoid(this, "TGeoCondition.GetAngle", [&] { SetOut(name, angle_); });
}

void TGeoCondition::GetAzimuth(LbStr* name) {
  GuardVoid(this, "TGeoCondition.GetAzimuth", [&] { SetOut(name, azimuth_); });
}

bool TGeoCondition::GetInclin(bool* value) {
  if (value) *value = inclin_;
  return inclin_;
}

bool TGeoCondition::GetOnlynew(bool* value) {
  if (value) *value = onlynew_;
  return onlynew_;
}

void TGeoCondition::GetFormula(LbStr* text) {
  GuardVoid(this, "TGeoCondition.GetFormula", [&] { SetOut(text, formula_); });
}

HRESULT TGeoCondition::GetParam(const char16_t* name, double* value) {
  return GuardHr(this, "TGeoCondition.GetParam", [&] {
    // Names match case-insensitively here but exactly in SetParam. So SetParam("MinB") beside an
    // existing "minb" makes two entries, and GetParam answers from whichever comes first in the
    // arrays.
    const std::u16string wanted = UnicodeLower(View(name));
    for (size_t i = 0; i < paramNames_.size(); ++i) {
      if (UnicodeLower(paramNames_[i]) != wanted) continue;
      if (value) *value = paramValues_[i];
      return S_OK;
    }
    // No match gives S_FALSE, not an error, and value is left untouched.
    return S_FALSE;
  });
}

int32_t TGeoCondition::ComponentsCount() { return static_cast<int32_t>(components_.size()); }

void TGeoCondition::GetComponent(int32_t index, LbStr* name) {
  GuardVoid(this, "TGeoCondition.GetComponent", [&] {
    // An index out of range gives an empty name rather than a failure.
    const bool valid = index >= 0 && index < ComponentsCount();
    SetOut(name, valid ? std::u16string_view(components_[static_cast<size_t>(index)]) : std::u16string_view());
  });
}

void TGeoCondition::SetColName(const char16_t* name) {
  GuardVoid(this, "TGeoCondition.SetColName", [&] { colName_ = View(name); });
}

void TGeoCondition::SetTypmest(int32_t code) { typmest_ = code; }

void TGeoCondition::SetAzimuth(const char16_t* name) {
  GuardVoid(this, "TGeoCondition.SetAzimuth", [&] { azimuth_ = View(name); });
}

void TGeoCondition::SetAngle(const char16_t* name) {
  GuardVoid(this, "TGeoCondition.SetAngle", [&] { angle_ = View(name); });
}

void TGeoCondition::SetInclin(bool value) { inclin_ = value; }
void TGeoCondition::SetOnlynew(bool value) { onlynew_ = value; }

void TGeoCondition::SetFormula(const char16_t* text) {
  GuardVoid(this, "TGeoCondition.SetFormula", [&] { formula_ = View(text); });
}

void TGeoCondition::SetParam(const char16_t* name, double value) {
  GuardVoid(this, "TGeoCondition.SetParam", [&] {
    const std::u16string_view n = View(name);
    for (size_t i = 0; i < paramNames_.size(); ++i) {
      // The match is exact and case-sensitive. An existing name has its value replaced; a new name
      // is appended to both arrays at the same index.
      if (paramNames_[i] == n) {
        paramValues_[i] = value;
        return;
      }
    }
    paramNames_.emplace_back(n);
    paramValues_.push_back(value);
  });
}

void TGeoCondition::ClearParams() {
  paramNames_.clear();
  paramValues_.clear();
}

void TGeoCondition::AddComponent(const char16_t* name) {
  GuardVoid(this, "TGeoCondition.AddComponent", [&] { components_.emplace_back(View(name)); });
}

void TGeoCondition::ClearComponents() { components_.clear(); }

Json TGeoCondition::GetJsonObject() {
  Json j = JsonObject(8);
  j["ColName"] = Utf8(colName_);
  j["Typmest"] = typmest_;
  // Params is always written, even when there are no parameters.
  Json params = JsonObject(paramNames_.size());
  for (size_t i = 0; i < paramNames_.size(); ++i) params[Utf8(paramNames_[i])] = JsonDouble(paramValues_[i]);
  j["Params"] = std::move(params);
  if (!azimuth_.empty()) j["Azimuth"] = Utf8(azimuth_);
  if (!angle_.empty()) j["Angle"] = Utf8(angle_);
  if (inclin_) j["Inclin"] = true;
  if (onlynew_) j["Onlynew"] = true;
  if (!formula_.empty()) j["Formula"] = Utf8(formula_);
  if (!components_.empty()) {
    Json components = Json::array();
    for (const auto& c : components_) components.push_back(Utf8(c));
    j["Components"] = std::move(components);
  }
  return j;
}

bool TGeoCondition::SetJsonObject(const Json& source) {
  // A non-object still returns true, and every member, including parameters and components, keeps
  // its value.
  if (!source.is_object()) return true;  // nothing to read
  ReadString(source, "ColName", colName_);
  ReadString(source, "Azimuth", azimuth_);
  ReadString(source, "Angle", angle_);
  ReadString(source, "Formula", formula_);
  // A Typmest that is not a number or does not fit 32 bits is ignored: ReadInt writes only on
  // success, and its result is not checked.
  if (auto it = source.find("Typmest"); it != source.end()) ReadInt(*it, typmest_);
  ReadBool(source, "Inclin", inclin_);
  ReadBool(source, "Onlynew", onlynew_);

  ClearParams();
  if (auto params = source.find("Params"); params != source.end() && params->is_object()) {
    // Only the names in kConditionParamNames are read, in that table's order, and any other key
    // under Params is dropped. A parameter set through SetParam under another name therefore does
    // not survive a JSON round trip.
    for (const char* name : kConditionParamNames) {
      auto it = params->find(name);
      if (it == params->end() || !it->is_number()) continue;
      paramNames_.push_back(Utf16(name));
      paramValues_.push_back(it->get<double>());
    }
  }

  ClearComponents();
  if (auto components = source.find("Components"); components != source.end() && components->is_array()) {
    // A string element is taken as it is; any other element is kept as its compact JSON text, so 5
    // becomes "5".
    for (const Json& c : *components)
      components_.push_back(Utf16(c.is_string() ? c.get_ref<const std::string&>() : WriteJson(c, JsonStyle::Compact)));
  }
  return true;
}

ComPtr<ISystemCondition> NewCondition(ComObject* group) {
  return ComPtr<ISystemCondition>::Adopt(new TGeoCondition(group));
}

void CreateGeoCondition(IGeoCondition** condition) {
  // A null out pointer returns without creating anything.
  if (!condition) return;
  *condition = NewCondition().Detach();
}

}  // namespace lode::engine
