/*
 * Serves a project's parameters through IGeoParams, reading and writing the JSON object in a
 * ParamsData. The data is shared through a shared_ptr, so every FakeParams opened on the same data
 * sees the others' writes. Each call is journaled under the owner's identifier. Getters and
 * SetJson return a scripted answer first when one is set, while setters always write. All access
 * to the JSON happens under the data's mutex.
 */
#include "params.h"

#include "object.h"

namespace fake {

namespace {

class FakeParams final : public Object<IGeoParams> {
 public:
  FakeParams(std::shared_ptr<ParamsData> data, const GUID& ownerId) : data_(std::move(data)), ownerId_(ownerId) {}

  HRESULT GetFloat(const char16_t* name, double* value) override {
    return Get("GetFloat", name, [&](const Json& v) {
      // Any JSON number is accepted, so a stored integer 3 reads as 3.0.
      if (!v.is_number()) return false;
      *value = v.get<double>();
      return true;
    });
  }
  HRESULT GetInteger(const char16_t* name, int32_t* value) override {
    return Get("GetInteger", name, [&](const Json& v) {
      // Only integer values pass, so a stored 3.5 gives S_FALSE and leaves *value untouched.
      if (!v.is_number_integer()) return false;
      *value = v.get<int32_t>();
      return true;
    });
  }
  HRESULT GetString(const char16_t* name, LbStr* value) override {
    *value = nullptr;
    return Get("GetString", name, [&](const Json& v) {
      if (!v.is_string()) return false;
      *value = NewString(v.get<std::string>());
      return true;
    });
  }
  HRESULT GetBoolean(const char16_t* name, bool* value) override {
    return Get("GetBoolean", name, [&](const Json& v) {
      if (!v.is_boolean()) return false;
      *value = v.get<bool>();
      return true;
    });
  }
  void SetFloat(const char16_t* name, double value) override { Set("SetFloat", name, value); }
  void SetInteger(const char16_t* name, int32_t value) override { Set("SetInteger", name, value); }
  void SetString(const char16_t* name, const char16_t* value) override { Set("SetString", name, U8(value)); }
  void SetBoolean(const char16_t* name, bool value) override { Set("SetBoolean", name, value); }
  HRESULT GetJson(LbStr* text) override {
    Call call("GetJson", ownerId_);
    std::lock_guard lock(data_->mutex);
    *text = NewString(data_->json.dump(-1, ' ', false, Json::error_handler_t::replace));
    return S_OK;
  }
  HRESULT SetJson(const char16_t* text) override {
    Call call("SetJson", ownerId_);
    if (call.answer()) return Answer(*call.answer());
    // Parsed with exceptions off, so malformed text yields a discarded value. A well-formed array
    // or number is rejected too, and on failure the stored parameters stay as they were.
    Json parsed = Json::parse(U8(text), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
      return Fail(S_FALSE, "TGeoParams.SetJson. Not a JSON object. S_FALSE");
    std::lock_guard lock(data_->mutex);
    data_->json = std::move(parsed);
    return S_OK;
  }

 private:
  std::optional<GUID> objectId() const override { return ownerId_; }
  std::string className() const override { return "TGeoParams"; }

  template <class Read>
  HRESULT Get(const char* op, const char16_t* name, Read read) {
    const std::string key = U8(name);
    Call call(std::string(op) + "(" + key + ")", ownerId_);
    if (call.answer()) return Answer(*call.answer());
    std::lock_guard lock(data_->mutex);
    auto it = data_->json.find(key);
    // Returns S_FALSE for a missing key, and also when read rejects the value's type. read writes
    // the out parameter only on success.
    return it != data_->json.end() && read(*it) ? S_OK : S_FALSE;
  }
  template <class V>
  void Set(const char* op, const char16_t* name, V value) {
    const std::string key = U8(name);
    Call call(std::string(op) + "(" + key + ")", ownerId_);
    std::lock_guard lock(data_->mutex);
    // operator[] creates the key if it is absent, or overwrites its value whatever type the value
    // had.
    data_->json[key] = value;
  }

  std::shared_ptr<ParamsData> data_;
  GUID ownerId_;
};

}  // namespace

lode::Ref<IGeoParams> OpenParams(std::shared_ptr<ParamsData> data, const GUID& ownerId) {
  // Adopt takes the reference the new object starts with. The object keeps its own share of the
  // data, so the data outlives the project if needed.
  return lode::Ref<IGeoParams>::Adopt(new FakeParams(std::move(data), ownerId));
}

}  // namespace fake
