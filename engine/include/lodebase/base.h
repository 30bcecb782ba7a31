// The root interfaces of every engine object.
//
// Layout rules (they make these structs the engine's binary interface):
//  - a struct of pure virtual methods only: no data, no virtual destructor, no virtual
//    inheritance; the vtable pointer sits at offset 0 and slots follow declaration order,
//    a derived interface's own slots after all of its parent's;
//  - one declaration per slot, in catalogue order; overloads have distinct C++ names;
//  - `kIid` names the interface; `Parent` names the interface it extends (the engine walks
//    it to answer QueryInterface for every ancestor);
//  - strings in are `const char16_t*` engine strings (null = empty), strings out are `LbStr*`
//    (the callee writes a new string without reading the old value; the caller frees it
//    with LbFreeString); interface outs are set to null first and carry one new reference.
#pragma once

#include "lodebase/types.h"

struct IGeoProject;

struct IUnknown {
  using Parent = void;
  static constexpr GUID kIid = lode::MakeGuid("00000000-0000-0000-C000-000000000046");

  /* 0 */ virtual HRESULT QueryInterface(const GUID& iid, void** obj) = 0;
  /* 1 */ virtual uint32_t AddRef() = 0;
  /* 2 */ virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Every engine object: the last-error text.
struct IGeoCommonInterface : IUnknown {
  using Parent = IUnknown;
  static constexpr GUID kIid = lode::MakeGuid("ADAD7E9F-B5A7-426A-9058-6E111C9AF943");

  // Hands out the last-error text and empties it.
  /* 3 */ virtual void GetLastError(LbStr* text) = 0;

 protected:
  ~IGeoCommonInterface() = default;
};

// An identified, named object of a kind, with an owner and a JSON form.
struct IGeoInterface : IGeoCommonInterface {
  using Parent = IGeoCommonInterface;
  static constexpr GUID kIid = lode::MakeGuid("7F3E25CB-05B8-45E9-9488-B79CA826301B");

  /* 4 */ virtual void GetID(GUID* id) = 0;
  /* 5 */ virtual void GetName(LbStr* name) = 0;
  /* 6 */ virtual void GetGroup(uint8_t* group) = 0;  // low byte of the TGeoGroup code
  /* 7 */ virtual void GetGroupName(LbStr* name) = 0;
  /* 8 */ virtual bool IsTable() = 0;
  /* 9 */ virtual bool IsColumn() = 0;
  /* 10 */ virtual void GetProjectID(GUID* id) = 0;
  /* 11 */ virtual HRESULT GetOwner(IGeoInterface** owner) = 0;  // S_FALSE and null without owner
  /* 12 */ virtual HRESULT GetProject(IGeoProject** project) = 0;  // the project up the owner chain
  /* 13 */ virtual HRESULT ToJSON(LbStr* text) = 0;  // always S_OK
  /* 14 */ virtual HRESULT ToJSONRecursive(LbStr* text) = 0;  // always S_OK

 protected:
  ~IGeoInterface() = default;
};

// A lazily loaded list of engine objects. Indexes count from 0 and must lie below Count.
struct IGeoListInterface : IGeoInterface {
  using Parent = IGeoInterface;
  static constexpr GUID kIid = lode::MakeGuid("78F7F6B8-12E3-4EF3-84F7-27BF31D28011");

  /* 15 */ virtual int32_t Count() = 0;
  /* 16 */ virtual HRESULT Load() = 0;  // reloads even when loaded
  /* 17 */ virtual uint8_t GetItemGroup(int32_t index) = 0;
  /* 18 */ virtual HRESULT GetItemID(int32_t index, GUID* id) = 0;
  /* 19 */ virtual HRESULT ItemByID(const GUID& id, IGeoInterface** item) = 0;
  /* 20 */ virtual HRESULT FindItem(const GUID& id, bool recursive, IGeoInterface** item) = 0;
  // Index of the first item from startIndex that answers iid (obj receives it), else -1.
  /* 21 */ virtual int32_t IndexOfInterface(const GUID& iid, int32_t startIndex, void** obj) = 0;
  /* 22 */ virtual void SortBy(int32_t field, bool descending) = 0;

 protected:
  ~IGeoListInterface() = default;
};

struct IGeoListEditor : IGeoListInterface {
  using Parent = IGeoListInterface;
  static constexpr GUID kIid = lode::MakeGuid("3148FB6A-6650-4451-88BF-6F4125504733");

  /* 23 */ virtual HRESULT Delete(int32_t index) = 0;
  /* 24 */ virtual HRESULT DeleteByID(const GUID& id) = 0;

 protected:
  ~IGeoListEditor() = default;
};
