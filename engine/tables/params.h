// Object parameters (TGeoParams): one JSON object per project, table or column, stored
// in GEOPARAMS (GPR_ID = the object's ID, GPR_JSON = the text).
#pragma once

#include <string>
#include <string_view>

#include "core/object/geo_object.h"

namespace lode::engine {

class TGeoParams final : public GeoCommonImpl<TGeoCommonInterface, ISysParams> {
 public:
  // Parameters of owner (in its group) over text; a text that is no JSON object gives
  // no parameters.
  TGeoParams(IGeoInterface* owner, std::u16string_view text);
  TGeoParams(IGeoInterface* owner, std::string_view utf8);

  // IGeoParams
  HRESULT GetFloat(const char16_t* name, double* value) override;
  HRESULT GetInteger(const char16_t* name, int32_t* value) override;
  HRESULT GetString(const char16_t* name, LbStr* value) override;
  HRESULT GetBoolean(const char16_t* name, bool* value) override;
  void SetFloat(const char16_t* name, double value) override;
  void SetInteger(const char16_t* name, int32_t value) override;
  void SetString(const char16_t* name, const char16_t* value) override;
  void SetBoolean(const char16_t* name, bool value) override;
  HRESULT GetJson(LbStr* text) override;
  HRESULT SetJson(const char16_t* text) override;

  // ISysParams
  HRESULT WriteDB(IQueryBuilder* connector, std::u16string& msg) override;
  HRESULT DeleteDB(IQueryBuilder* connector, std::u16string& msg) override;
  HRESULT SelectDB(IQueryBuilder* connector, std::u16string& msg, bool force) override;
  Json* GetJsonObject() override { return &json_; }

  // The indented text of GetJson.
  std::string JsonText() const;
  // What SelectDB does with the row it reads, for a row read with others: json is the
  // stored text, null without a row.
  HRESULT UseStoredRow(const std::string* json, std::u16string& msg);
  // Whether the last SelectDB that read replaced the parameters with a stored row.
  bool StoredRowRead() const { return storedRowRead_; }

 private:
  enum State : int32_t { kLoaded = 1, kChanged = 4 };

  // The member of that name, or null.
  const Json* Member(const char16_t* name) const;
  // Removes the member of any type and appends it with value.
  void Put(const char16_t* name, Json value);
  // False (parameters unchanged) for a text that is no JSON object.
  bool ParseInto(std::string_view text);

  Json json_ = Json::object();
  MemberPtr<IGeoInterface> owner_;
  GUID objectId_ = lode::kNullGuid;
  int32_t state_ = 0;
  bool storedRowRead_ = false;
};

// New parameters of owner over text, with one reference owned by the caller.
void CreateGeoParams(IGeoParams** params, IGeoInterface* owner, std::u16string_view text);

// Deletes the GEOPARAMS row of id; the result of the statement.
HRESULT DeleteParamsByID(IQueryBuilder* connector, const GUID& id);

}  // namespace lode::engine
