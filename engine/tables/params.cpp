/*
 * Keeps one JSON object of named parameters for an object, with typed reads and writes through the
 * IGeoParams methods and storage in a GEOPARAMS row. Each typed getter looks the member up by its
 * UTF-8 name and returns S_FALSE when the member is absent or of another JSON type. Each setter
 * goes through Put. SelectDB reads the row once, unless forced, and passes the text to
 * UseStoredRow. A caller that fetched the row inside a larger query can call UseStoredRow
 * directly. storedRowRead_ records whether a stored row replaced the members.
 */
#include "tables/params.h"

#include <cmath>
#include <limits>

#include "core/base/conventions.h"
#include "core/base/json_reader.h"
#include "core/base/json_writer.h"
#include "core/catalogue/systables.h"
#include "lode/db/db.h"
#include "core/sql/statement_scope.h"

namespace lode::engine {

TGeoParams::TGeoParams(IGeoInterface* owner, std::string_view utf8)
    : GeoCommonImpl(ComObject::FromInterface(owner)), owner_(this) {
  owner_.Set(owner);
  // The ID is taken once here. SelectDB asks the owner again, so it picks up an ID the owner
  // received later.
  if (owner) owner->GetID(&objectId_);
  // The result is ignored: text that is not a JSON object leaves json_ as the empty object.
  ParseInto(utf8);
}

TGeoParams::TGeoParams(IGeoInterface* owner, std::u16string_view text) : TGeoParams(owner, Utf8(text)) {}

bool TGeoParams::ParseInto(std::string_view text) {
  Json parsed = ParseJson(text);
  // Arrays, scalars and unparsable text all leave the current members in place.
  if (!parsed.is_object()) return false;
  json_ = std::move(parsed);
  return true;
}

const Json* TGeoParams::Member(const char16_t* name) const {
  auto it = json_.find(Utf8(name));
  return it == json_.end() ? nullptr : &*it;
}

void TGeoParams::Put(const char16_t* name, Json value) {
  const std::string key = Utf8(name);
  json_.erase(key);
  json_[key] = std::move(value);
  state_ |= kChanged;
}

std::string TGeoParams::JsonText() const { return WriteJson(json_, JsonStyle::Indented); }

HRESULT TGeoParams::GetFloat(const char16_t* name, double* value) {
  return GuardHr(this, "TGeoParams.GetFloat", [&] {
    const Json* m = Member(name);
    // A null value pointer is allowed: the call then only reports whether a number is there.
    if (!m || !m->is_number()) return S_FALSE;
    if (value) *value = m->get<double>();
    return S_OK;
  });
}

HRESULT TGeoParams::GetInteger(const char16_t* name, int32_t* value) {
  return GuardHr(this, "TGeoParams.GetInteger", [&] {
    const Json* m = Member(name);
    if (!m || !m->is_number()) return S_FALSE;
    // A whole number, also one written with a fraction of zero (1.0); nothing else.
    double v = 0;
    // Examples: 3.0 gives 3; 2.5, NaN and infinity give S_FALSE. An unsigned 3000000000 is
    // rejected before the cast, and an int64 below INT32_MIN fails the range check below.
    if (m->is_number_unsigned()) {
      if (m->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return S_FALSE;
      v = static_cast<double>(m->get<uint64_t>());
    } else if (m->is_number_integer()) {
      v = static_cast<double>(m->get<int64_t>());
    } else {
      v = m->get<double>();
      if (!std::isfinite(v) || v != std::trunc(v)) return S_FALSE;
    }
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return S_FALSE;
    if (value) *value = static_cast<int32_t>(v);
    return S_OK;
  });
}

HRESULT TGeoParams::GetString(const char16_t* name, LbStr* value) {
  return GuardHr(this, "TGeoParams.GetString", [&] {
    const Json* m = Member(name);
    if (!m || !m->is_string()) return S_FALSE;
    SetOutUtf8(value, m->get_ref<const std::string&>());
    return S_OK;
  });
}

HRESULT TGeoParams::GetBoolean(const char16_t* name, bool* value) {
  return GuardHr(this, "TGeoParams.GetBoolean", [&] {
    const Json* m = Member(name);
    if (!m || !m->is_boolean()) return S_FALSE;
    if (value) *value = m->get<bool>();
    return S_OK;
  });
}

void TGeoParams::SetFloat(const char16_t* name, double value) {
  GuardVoid(this, "TGeoParams.SetFloat", [&] { Put(name, JsonDouble(value)); });
}

void TGeoParams::SetInteger(const char16_t* name, int32_t value) {
  GuardVoid(this, "TGeoParams.SetInteger", [&] { Put(name, value); });
}

void TGeoParams::SetString(const char16_t* name, const char16_t* value) {
  GuardVoid(this, "TGeoParams.SetString", [&] { Put(name, Utf8(value)); });
}

void TGeoParams::SetBoolean(const char16_t* name, bool value) {
  GuardVoid(this, "TGeoParams.SetBoolean", [&] { Put(name, value); });
}

HRESULT TGeoParams::GetJson(LbStr* text) {
  return GuardHr(this, "TGeoParams.GetJson", [&] {
    SetOutUtf8(text, JsonText());
    return S_OK;
  });
}

HRESULT TGeoParams::SetJson(const char16_t* text) {
  return GuardHr(this, "TGeoParams.SetJson", [&] {
    // On failure the current members are kept, and the message goes to both the log and the last
    // error.
    if (ParseInto(Utf8(text))) return S_OK;
    const std::string message = "TGeoParams.SetJson: the text is no JSON object. S_FALSE";
    LogInfo(message);
    SetLastError(message);
    return S_FALSE;
  });
}

HRESULT TGeoParams::WriteDB(IQueryBuilder* connector, std::u16string& msg) {
  msg.clear();
  const std::string text = JsonText();
  if (text == "{}") return S_OK;  // nothing to store; a stored row stays as it is
  if (!connector) {
    msg = u"TGeoParams.WriteDB: no connection to write to. E_SEQUENCE_OPERATIONS";
    return E_SEQUENCE_OPERATIONS;
  }
  // One statement: a failed write leaves the stored parameters as they were.
  const HRESULT r = catalogue::WriteParamsRow(connector, objectId_, text);
  LogDebug(Format("TGeoParams.WriteDB: %s", {text}));
  return r;
}

HRESULT TGeoParams::DeleteDB(IQueryBuilder* connector, std::u16string& msg) {
  msg.clear();
  // The connector check lives in DeleteParamsByID, which returns E_SEQUENCE_OPERATIONS without
  // one. msg is only cleared.
  return DeleteParamsByID(connector, objectId_);
}

HRESULT TGeoParams::SelectDB(IQueryBuilder* connector, std::u16string& msg, bool force) {
  // Once loaded, an unforced call returns S_OK without touching msg or the members.
  if ((state_ & kLoaded) && !force) return S_OK;
  msg.clear();
  GUID id = objectId_;
  if (owner_) owner_->GetID(&id);
  // An object without an ID has no row. kLoaded is not set here, so a later call tries again.
  if (id == lode::kNullGuid) return S_OK;
  if (!connector) {
    msg = u"TGeoParams.SelectDB: no connection to read from. E_SEQUENCE_OPERATIONS";
    return E_SEQUENCE_OPERATIONS;
  }
  // Cleared before the read, so a failed open leaves it false.
  storedRowRead_ = false;
  StatementScope q = StatementScope::OnClone(connector);
  q->SetSelectFields(u"GPR_JSON");
  q->SetTable(u"GEOPARAMS");
  q->SetWhereA("GPR_ID=:GPR_ID");
  q->PrepareSelect();
  q->ParamByNameGuid("GPR_ID", id);
  if (const HRESULT r = q.OpenPrepared(); r != S_OK) {
    msg = q->GetLastError();
    // Marked loaded even on failure, so an unforced call does not retry the query.
    state_ |= kLoaded;
    return r;
  }
  std::string stored;
  // Only exactly one row counts. Zero rows keep the current members and leave StoredRowRead false.
  if (q->RecordCount() == 1) {
    q->First();
    stored = q->FieldByNameA("GPR_JSON").Text();
  }
  return UseStoredRow(q->RecordCount() == 1 ? &stored : nullptr, msg);
}

HRESULT TGeoParams::UseStoredRow(const std::string* json, std::u16string& msg) {
  msg.clear();
  storedRowRead_ = false;
  HRESULT r = S_OK;
  if (json) {
    // A stored text that is not an object keeps the current members and gives S_FALSE. It is still
    // marked loaded.
    if (!ParseInto(*json)) {
      msg = u"TGeoParams.SelectDB: the stored text is no JSON object";
      r = S_FALSE;
    } else {
      storedRowRead_ = true;
    }
  }
  state_ |= kLoaded;
  return r;
}

void CreateGeoParams(IGeoParams** params, IGeoInterface* owner, std::u16string_view text) {
  if (!params) return;
  *params = ComPtr<IGeoParams>::Adopt(new TGeoParams(owner, text)).Detach();
}

HRESULT DeleteParamsByID(IQueryBuilder* connector, const GUID& id) {
  LogDebug(Format("DeleteParamsByID %s", {GuidToBraced(id)}));
  // A missing connector returns before any statement runs.
  if (!connector) return E_SEQUENCE_OPERATIONS;
  return catalogue::DeleteRowByGUID(connector, "GEOPARAMS", "GPR_ID", id);
}

}  // namespace lode::engine
