// The settings of a condition column (TGeoCondition): the column worked on, the method
// code, azimuth and angle columns, two flags, a formula, named numeric parameters and
// the component columns. Kept as the member "Condition" of the column's GC_DATA text.
#pragma once

#include <string>

#include "core/object/geo_object.h"
#include "lodebase/arrays.h"

namespace lode::engine {

// The parameter names the reader keeps, in the order it keeps them.
inline constexpr const char* kConditionParamNames[] = {"minb",   "minz",     "minm",     "maxm",   "zln",
                                                       "balans", "zbalans",  "minmp",    "minsod", "cutoff",
                                                       "minore", "maxwaste", "calc_type"};

class TGeoCondition final : public GeoCommonImpl<TGeoCommonInterface, ISystemCondition> {
 public:
  // A new condition in the group of `group` (its column), or a group of its own.
  explicit TGeoCondition(ComObject* group = nullptr) : GeoCommonImpl(group) {}

  // IGeoCondition
  void GetColName(LbStr* name) override;
  int32_t GetTypmest(int32_t* code) override;
  void GetAngle(LbStr* name) override;
  void GetAzimuth(LbStr* name) override;
  bool GetInclin(bool* value) override;
  bool GetOnlynew(bool* value) override;
  void GetFormula(LbStr* text) override;
  HRESULT GetParam(const char16_t* name, double* value) override;
  int32_t ComponentsCount() override;
  void GetComponent(int32_t index, LbStr* name) override;
  void SetColName(const char16_t* name) override;
  void SetTypmest(int32_t code) override;
  void SetAzimuth(const char16_t* name) override;
  void SetAngle(const char16_t* name) override;
  void SetInclin(bool value) override;
  void SetOnlynew(bool value) override;
  void SetFormula(const char16_t* text) override;
  void SetParam(const char16_t* name, double value) override;
  void ClearParams() override;
  void AddComponent(const char16_t* name) override;
  void ClearComponents() override;

  // ISystemCondition
  Json GetJsonObject() override;
  bool SetJsonObject(const Json& source) override;

 private:
  std::u16string colName_;
  int32_t typmest_ = -1;
  std::u16string azimuth_;
  std::u16string angle_;
  bool inclin_ = false;
  bool onlynew_ = false;
  std::u16string formula_;
  TGeoArrayWidestring paramNames_;
  TGeoArrayDouble paramValues_;
  TGeoArrayWidestring components_;
};

// A new empty condition with one reference owned by the caller.
ComPtr<ISystemCondition> NewCondition(ComObject* group = nullptr);
// The same handed out through IGeoCondition.
void CreateGeoCondition(IGeoCondition** condition);

}  // namespace lode::engine
