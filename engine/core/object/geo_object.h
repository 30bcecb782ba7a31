// The base classes of engine objects: TGeoCommonInterface (the last error), TGeoInterface
// (an identified, named object of a kind with an owner and a JSON form) and
// TGeoListInterface (an object that is also a lazily loaded list of engine objects), and
// the templates that bind them to their interfaces (see com_object.h for how a class
// declares its interfaces):
//
//   GeoCommonImpl<Core, Branches...>     slot 3 GetLastError
//   GeoInterfaceImpl<Core, Branches...>  + slots 4..14 and ISystemGeoInterface (added)
//   GeoListImpl<Core, Branches...>       + slots 15..24 and IGeoListEditor (added)
//
// The engine virtuals keep their slot names, so one override in a class serves both the
// core and every branch (Load, SortBy, Delete, DeleteByID, SetName, WriteDB,
// GetJsonObject, ...); such an override implements a slot and must catch (Guard).
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/conventions.h"
#include "core/base/json_writer.h"
#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/object/com_object.h"
#include "core/iface/system.h"

namespace lode::engine {

class TGeoCommonInterface : public ComObject {
 public:
  void SetLastError(std::u16string_view text) { lastError_ = text; }
  void SetLastError(std::string_view utf8) { lastError_ = Utf16(utf8); }
  void SetLastError(const char* utf8) { SetLastError(std::string_view(utf8)); }
  void SetLastError(const std::string& utf8) { SetLastError(std::string_view(utf8)); }
  const std::u16string& LastError() const { return lastError_; }
  // Slot 3: hands the text out and empties it.
  virtual void TakeLastError(LbStr* text);

  // Logs "<where>: <message>" at the exception kind and keeps it as the last error.
  // An object that several threads may call at once overrides both under its lock.
  virtual void ReportException(std::string_view where, std::string_view message);

 protected:
  explicit TGeoCommonInterface(ComObject* owner = nullptr) : ComObject(owner) {}

 private:
  std::u16string lastError_;
};

// Runs the body of a slot: an exception becomes an exception log line "<where>: <message>",
// the object's last error, and the fallback answer. Nothing escapes.
template <class R, class F>
R Guard(TGeoCommonInterface* self, std::string_view where, R fallback, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    try {
      self->ReportException(where, e.what());
    } catch (...) {}
  } catch (...) {
    try {
      self->ReportException(where, "unknown exception");
    } catch (...) {}
  }
  return fallback;
}
template <class F>
HRESULT GuardHr(TGeoCommonInterface* self, std::string_view where, F&& body) noexcept {
  return Guard<HRESULT>(self, where, E_EXCEPT, std::forward<F>(body));
}
template <class F>
void GuardVoid(TGeoCommonInterface* self, std::string_view where, F&& body) noexcept {
  Guard<int>(self, where, 0, [&] {
    body();
    return 0;
  });
}

class TGeoInterface : public TGeoCommonInterface {
 public:
  // Members an object's JSON form holds at most, its derived classes' included.
  static constexpr size_t kJsonRoom = 16;

  const GUID& ID() const { return id_; }
  const std::u16string& Name() const { return name_; }
  int32_t Group() const { return group_; }
  const std::u16string& GroupName() const { return groupName_; }
  const GUID& ProjectID() const { return projectId_; }
  IGeoInterface* Owner() const { return owner_.get(); }

  // The object's JSON form: "ID", "Name", "Group", "GroupName", "ProjectID", "Owner".
  virtual Json GetJsonObject(bool recursive);
  // The JSON form as indented text appended to out (ToJSON); a class whose form is long may
  // write it without the tree.
  virtual void AppendJsonText(std::string& out, bool recursive);
  virtual HRESULT SetName(const char16_t* name);
  // Every class that is written to the database overrides it.
  virtual HRESULT WriteDB(LbStr* msg) = 0;

 protected:
  TGeoInterface(const GUID& id, const GUID& projectId, std::u16string_view name, int32_t group, IGeoInterface* owner);

  void SetID(const GUID& id) { id_ = id; }
  void SetProjectID(const GUID& id) { projectId_ = id; }
  void SetNameText(std::u16string_view name) { name_ = name; }

  // Slot bodies shared through GeoInterfaceImpl.
  HRESULT OwnerOut(IGeoInterface** owner);
  HRESULT ProjectOut(IGeoProject** project);
  HRESULT JsonTextOut(LbStr* text, bool recursive);

  bool loaded_ = false;

 private:
  GUID id_;
  std::u16string name_;
  int32_t group_;
  std::u16string groupName_;
  MemberPtr<IGeoInterface> owner_;
  GUID projectId_;
};

class TGeoListInterface : public TGeoInterface {
 public:
  // Engine virtuals, in the order of the class's table.
  virtual void ListHook() {}
  virtual HRESULT Load() = 0;
  virtual HRESULT Delete(int32_t index) = 0;
  virtual HRESULT DeleteByID(const GUID& id) = 0;
  virtual uint8_t GetItemGroup(int32_t index);
  virtual HRESULT ItemByID(const GUID& id, IGeoInterface** item);
  virtual HRESULT FindItem(const GUID& id, bool recursive, IGeoInterface** item);
  virtual void SortBy(int32_t field, bool descending) = 0;
  virtual void SetItemCount(int32_t count);

  // Adds "Count" and "Items" to the object form.
  Json GetJsonObject(bool recursive) override;

  // Loads once: Loaded := (Load = S_OK), then ListHook after the first successful load.
  void EnsureLoaded();
  bool Loaded() const { return loaded_; }
  void SetLoaded(bool loaded) { loaded_ = loaded; }

  // Items (without loading).
  int32_t ItemCount() const { return static_cast<int32_t>(items_.size()); }
  IGeoInterface* Item(int32_t index) const;  // null outside the list
  void AddItem(IGeoInterface* item);  // shares item
  void AdoptItem(IGeoInterface* item);  // takes over the caller's reference
  void SetItem(int32_t index, IGeoInterface* item);
  void RemoveItem(int32_t index);
  void ClearItems() { items_.clear(); }

  const std::u16string& SortField() const { return sortField_; }
  bool SortAscending() const { return sortAscending_; }

 protected:
  using TGeoInterface::TGeoInterface;

  void SetSort(std::u16string_view field, bool ascending) {
    sortField_ = field;
    sortAscending_ = ascending;
  }

  // Delete of a list that deletes by ID: DeleteByID of the item at index, or the answer
  // for an index outside the list.
  HRESULT DeleteAt(int32_t index);

  // Slot bodies shared through GeoListImpl.
  int32_t CountLoaded();
  HRESULT ItemIDOut(int32_t index, GUID* id);
  int32_t IndexOfInterfaceOut(const GUID& iid, int32_t startIndex, void** obj);

 private:
  std::u16string sortField_;
  bool sortAscending_ = true;
  std::vector<MemberPtr<IGeoInterface>> items_;
};

// The brief JSON form of any engine object, read through its interface: "ID", "Name",
// "Group", "GroupName", "ProjectID", "Owner" (null without one).
Json BriefJsonOf(IGeoInterface* item);
// The same written as the next value of w; scratch holds a name while it is written.
void WriteBriefJson(JsonTextWriter& w, IGeoInterface* item, std::string& scratch);

template <class Core, class... Branches>
class GeoCommonImpl : public ComImpl<Core, Branches...> {
  static_assert(std::is_base_of_v<TGeoCommonInterface, Core>);

 public:
  using ComImpl<Core, Branches...>::ComImpl;

  void GetLastError(LbStr* text) override {
    GuardVoid(this, "GetLastError", [&] { this->TakeLastError(text); });
  }
};

template <class Core, class... Branches>
class GeoInterfaceImpl : public GeoCommonImpl<Core, Branches..., ISystemGeoInterface> {
  static_assert(std::is_base_of_v<TGeoInterface, Core>);
  using Base = GeoCommonImpl<Core, Branches..., ISystemGeoInterface>;

 public:
  using Base::Base;

  void GetID(GUID* id) override {
    if (id) *id = this->ID();
  }
  void GetName(LbStr* name) override {
    GuardVoid(this, "TGeoInterface.GetName", [&] { SetOut(name, this->Name()); });
  }
  void GetGroup(uint8_t* group) override {
    if (group) *group = static_cast<uint8_t>(this->Group());
  }
  void GetGroupName(LbStr* name) override {
    GuardVoid(this, "TGeoInterface.GetGroupName", [&] { SetOut(name, this->GroupName()); });
  }
  bool IsTable() override { return IsTableGroup(this->Group()); }
  bool IsColumn() override { return IsColumnGroup(this->Group()); }
  void GetProjectID(GUID* id) override {
    if (id) *id = this->ProjectID();
  }
  HRESULT GetOwner(IGeoInterface** owner) override {
    return GuardHr(this, "TGeoInterface.GetOwner", [&] { return this->OwnerOut(owner); });
  }
  HRESULT GetProject(IGeoProject** project) override {
    return GuardHr(this, "TGeoInterface.GetProject", [&] { return this->ProjectOut(project); });
  }
  HRESULT ToJSON(LbStr* text) override { return this->JsonTextOut(text, false); }
  HRESULT ToJSONRecursive(LbStr* text) override { return this->JsonTextOut(text, true); }
  Json GetJsonObject(bool recursive) override { return Core::GetJsonObject(recursive); }
};

template <class Core, class... Branches>
class GeoListImpl : public GeoInterfaceImpl<Core, Branches..., IGeoListEditor> {
  static_assert(std::is_base_of_v<TGeoListInterface, Core>);
  using Base = GeoInterfaceImpl<Core, Branches..., IGeoListEditor>;

 public:
  using Base::Base;

  int32_t Count() override {
    return Guard<int32_t>(this, "TGeoListInterface.Count", 0, [&] { return this->CountLoaded(); });
  }
  uint8_t GetItemGroup(int32_t index) override {
    return Guard<uint8_t>(this, "TGeoListInterface.GetItemGroup", 0, [&] { return Core::GetItemGroup(index); });
  }
  HRESULT GetItemID(int32_t index, GUID* id) override {
    return GuardHr(this, "TGeoListInterface.GetItemID", [&] { return this->ItemIDOut(index, id); });
  }
  HRESULT ItemByID(const GUID& id, IGeoInterface** item) override {
    return GuardHr(this, "TGeoListInterface.ItemByID", [&] { return Core::ItemByID(id, item); });
  }
  HRESULT FindItem(const GUID& id, bool recursive, IGeoInterface** item) override {
    return GuardHr(this, "TGeoListInterface.FindItem", [&] { return Core::FindItem(id, recursive, item); });
  }
  int32_t IndexOfInterface(const GUID& iid, int32_t startIndex, void** obj) override {
    return Guard<int32_t>(this, "TGeoListInterface.IndexOfInterface", -1,
                          [&] { return this->IndexOfInterfaceOut(iid, startIndex, obj); });
  }
};

}  // namespace lode::engine
