// The base of every fake engine object: reference counting, QueryInterface over the
// interfaces the object derives from, the last-error text, and the answers of slots the
// server's routes never call.
//
//   class FakeTable final : public GeoObject<IGeoTableEditor> { ... };
//
// A class names the most derived interface of each chain it implements (its branches);
// QueryInterface answers every interface on each branch's Parent chain. Each operation
// opens a Call (control.h) so tests can script it and read it in the journal.
#pragma once

#include <lode/bstr.h>
#include <lode/guid.h>
#include <lodebase/base.h>
#include <lodebase/ref.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "control.h"

namespace fake {

// "IGeoProjectEditor", or the GUID text of an interface the fake does not know.
std::string InterfaceName(const GUID& iid);
// A readable name of a kind code, as the objects' JSON carries it.
std::string GroupName(int32_t group);

inline std::u16string U16(const std::string& text) { return lode::Utf8ToUtf16Lossy(text); }
inline std::string U8(std::u16string_view text) { return lode::Utf16ToUtf8Lossy(text); }
inline std::string U8(const char16_t* text) { return U8(lode::View(text)); }
inline LbStr NewString(const std::string& text) { return lode::AllocLbStrUtf8(U8(U16(text))); }

template <class... Branches>
class Object : public Branches... {
 public:
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT QueryInterface(const GUID& iid, void** obj) final {
    if (obj == nullptr) return E_NOINTERFACE;
    *obj = nullptr;
    Call call("QueryInterface(" + InterfaceName(iid) + ")", objectId());
    if (call.answer() && call.answer()->result != S_OK) return Answer(*call.answer());
    void* found = nullptr;
    ((found = found != nullptr         ? found
              : InChain<Branches>(iid) ? static_cast<void*>(static_cast<Branches*>(this))
                                       : nullptr),
     ...);
    if (found == nullptr) return E_NOINTERFACE;
    AddRef();
    *obj = found;
    return S_OK;
  }
  uint32_t AddRef() final { return ++refs_; }
  uint32_t Release() final {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  void GetLastError(LbStr* text) final {
    std::lock_guard lock(errorMutex_);
    *text = lastError_.empty() ? nullptr : lode::AllocLbStr(lastError_);
    lastError_.clear();
  }

 protected:
  Object() = default;
  virtual ~Object() = default;

  // The object's identifier for scripts and the journal's counters; none for objects
  // without one.
  virtual std::optional<GUID> objectId() const { return std::nullopt; }
  // The engine class name in last-error texts ("TGeoProject").
  virtual std::string className() const = 0;

  void SetLastError(const std::u16string& text) {
    std::lock_guard lock(errorMutex_);
    lastError_ = text;
  }
  void SetLastError(const std::string& text) { SetLastError(U16(text)); }
  HRESULT Fail(HRESULT result, const std::string& text) {
    SetLastError(text);
    return result;
  }
  HRESULT Answer(const fake::Answer& answer) {
    if (!answer.error.empty()) SetLastError(answer.error);
    return answer.result;
  }
  // The same for an operation with a message out parameter.
  HRESULT Answer(const fake::Answer& answer, LbStr* msg) {
    if (!answer.message.empty()) *msg = NewString(answer.message);
    return Answer(answer);
  }

  // A slot the server's routes never call: journaled, outs emptied, S_FALSE with a text.
  template <class... Outs>
  HRESULT NotAvailable(const char* op, Outs*... outs) {
    Call call(op, objectId());
    ((*outs = {}), ...);
    return Fail(S_FALSE, className() + "." + op + ". Not available in the fake engine. S_FALSE");
  }
  // The same for a slot without a result code.
  void Unused(const char* op) { Call call(op, objectId()); }

 private:
  template <class I>
  static bool InChain(const GUID& iid) {
    if constexpr (std::is_void_v<I>) {
      return false;
    } else {
      return I::kIid == iid || InChain<typename I::Parent>(iid);
    }
  }

  std::atomic<uint32_t> refs_{1};  // the creator's reference
  std::mutex errorMutex_;
  std::u16string lastError_;
};

// Objects with an identity: IGeoInterface's slots from what the object describes.
template <class... Branches>
class GeoObject : public Object<Branches...> {
 public:
  void GetID(GUID* id) override {
    Call call("GetID", objectId());
    *id = this->id();
  }
  void GetName(LbStr* name) override {
    Call call("GetName", objectId());
    *name = NewString(this->name());
  }
  void GetGroup(uint8_t* group) override {
    Call call("GetGroup", objectId());
    *group = static_cast<uint8_t>(this->group());
  }
  void GetGroupName(LbStr* name) override {
    Call call("GetGroupName", objectId());
    *name = NewString(GroupName(group()));
  }
  bool IsTable() override { return group() >= 10 && group() < 100; }
  bool IsColumn() override { return group() > 100; }
  void GetProjectID(GUID* id) override {
    Call call("GetProjectID", objectId());
    *id = projectId();
  }
  HRESULT GetOwner(IGeoInterface** owner) override {
    *owner = nullptr;
    Call call("GetOwner", objectId());
    if (call.answer()) return this->Answer(*call.answer());
    lode::Ref<IGeoInterface> found = this->owner();
    if (!found) return S_FALSE;
    *owner = found.release();
    return S_OK;
  }
  HRESULT GetProject(IGeoProject** project) override { return this->NotAvailable("GetProject", project); }
  HRESULT ToJSON(LbStr* text) override { return JsonText("ToJSON", text, false); }
  HRESULT ToJSONRecursive(LbStr* text) override { return JsonText("ToJSONRecursive", text, true); }

 protected:
  std::optional<GUID> objectId() const final { return id(); }

  virtual GUID id() const = 0;
  virtual std::string name() const = 0;
  virtual int32_t group() const = 0;
  virtual GUID projectId() const = 0;
  virtual lode::Ref<IGeoInterface> owner() { return nullptr; }
  virtual std::string json(bool recursive) = 0;  // UTF-8

 private:
  HRESULT JsonText(const char* op, LbStr* text, bool recursive) {
    Call call(op, objectId());
    *text = NewString(json(recursive));
    return S_OK;
  }
};

// Lists: IGeoListInterface's slots over the identifiers of the items, read when first
// needed and again on Load.
template <class... Branches>
class ListObject : public GeoObject<Branches...> {
 public:
  int32_t Count() override {
    Call call("Count", this->objectId());
    return static_cast<int32_t>(items().size());
  }
  HRESULT Load() override {
    Call call("Load", this->objectId());
    if (call.answer()) return this->Answer(*call.answer());
    reload();
    std::lock_guard lock(itemsMutex_);
    items_ = readItems();
    return S_OK;
  }
  uint8_t GetItemGroup(int32_t) override {
    this->Unused("GetItemGroup");
    return 0;
  }
  HRESULT GetItemID(int32_t index, GUID* id) override {
    Call call("GetItemID", this->objectId());
    const std::vector<GUID> ids = items();
    if (index < 0 || index >= static_cast<int32_t>(ids.size())) return S_FALSE;
    *id = ids[index];
    return S_OK;
  }
  HRESULT ItemByID(const GUID& id, IGeoInterface** item) override {
    *item = nullptr;
    Call call("ItemByID", this->objectId());
    if (call.answer()) return this->Answer(*call.answer());
    lode::Ref<IGeoInterface> found;
    for (const GUID& each : items())
      if (each == id) found = openItem(id);
    if (!found)
      return this->Fail(S_FALSE,
                        "TGeoListInterface.ItemByID. Item " + lode::GuidToString(id, true) + " not found. S_FALSE");
    *item = found.release();
    return S_OK;
  }
  HRESULT FindItem(const GUID&, bool, IGeoInterface** item) override { return this->NotAvailable("FindItem", item); }
  int32_t IndexOfInterface(const GUID&, int32_t, void** obj) override {
    this->NotAvailable("IndexOfInterface", obj);
    return -1;
  }
  void SortBy(int32_t, bool) override { this->Unused("SortBy"); }

 protected:
  virtual std::vector<GUID> readItems() = 0;
  virtual lode::Ref<IGeoInterface> openItem(const GUID& id) = 0;
  // What Load re-reads beside the items (a project's name and parameters).
  virtual void reload() {}

  std::vector<GUID> items() {
    std::lock_guard lock(itemsMutex_);
    if (!items_) items_ = readItems();
    return *items_;
  }
  // The next use reads the items again (after the object changed its own list).
  void forget() {
    std::lock_guard lock(itemsMutex_);
    items_.reset();
  }

 private:
  std::mutex itemsMutex_;
  std::optional<std::vector<GUID>> items_;
};

}  // namespace fake
