// Project lists, table lists and projects.
#pragma once

#include "lodebase/base.h"

// These types appear here only as pointers in slot parameters, so an incomplete type is enough;
// calling through one needs its full declaration.
struct IGeoTable;
struct IGeoTableEditor;
struct IGeoComponents;
struct IGeoColumnEditor;
struct IGeoParams;

// The list of geological (or technical) projects.
struct IGeoProjects : IGeoListInterface {
  using Parent = IGeoListInterface;
  // kIid is what Ref::As hands to QueryInterface; the list's own slots start at 23 because
  // IGeoListInterface's method table fills every slot before it.
  static constexpr GUID kIid = lode::MakeGuid("D46A44BA-A32F-4449-A5ED-9054BE6A4F1C");

  /* 23 */ virtual HRESULT GetProjectByIndex(int32_t index, IGeoProject** project) = 0;

 protected:
  // The destructor is protected and not virtual, so a host cannot delete through this pointer;
  // lifetime runs through AddRef and Release, as lode::Ref does.
  ~IGeoProjects() = default;
};

// A list of tables: a project's top-level tables, or a table's child tables.
struct IGeoTables : IGeoListInterface {
  using Parent = IGeoListInterface;
  static constexpr GUID kIid = lode::MakeGuid("AC3B7A4D-4553-4A6A-A15D-02B0F79F5597");

  /* 23 */ virtual HRESULT GetTable(int32_t index, IGeoTable** table) = 0;
  /* 24 */ virtual HRESULT TableByName(const char16_t* name, IGeoTable** table) = 0;  // physical name
  /* 25 */ virtual HRESULT TableByGroup(uint8_t group, uint8_t startIndex, IGeoTable** table) = 0;

 protected:
  ~IGeoTables() = default;
};

// IGeoTablesEditor and IGeoProject each derive straight from IGeoTables, so slot 26 is DeleteByID
// in one and GetComponents in the other; an editor is reached by asking for its kIid with Ref::As,
// which answers null when the object lacks it.
struct IGeoTablesEditor : IGeoTables {
  using Parent = IGeoTables;
  static constexpr GUID kIid = lode::MakeGuid("DEF0BBF1-F361-4C5A-ABF8-70744C923FBC");

  /* 26 */ virtual HRESULT DeleteByID(const GUID& id) = 0;
  /* 27 */ virtual HRESULT Delete(int32_t index) = 0;

 protected:
  ~IGeoTablesEditor() = default;
};

// A project is the list of its top-level tables.
struct IGeoProject : IGeoTables {
  using Parent = IGeoTables;
  static constexpr GUID kIid = lode::MakeGuid("2E3AC16D-E141-4BF5-9578-B751978F63A0");

  /* 26 */ virtual HRESULT GetComponents(IGeoComponents** components) = 0;
  /* 27 */ virtual HRESULT GetParams(IGeoParams** params) = 0;

 protected:
  ~IGeoProject() = default;
};

// This chain runs through IGeoProject, so its DeleteByID sits at slot 35, not 26 as in
// IGeoTablesEditor; New and NewColumn hand back new objects through out pointers, as
// lode::Ref::out() expects.
struct IGeoProjectEditor : IGeoProject {
  using Parent = IGeoProject;
  static constexpr GUID kIid = lode::MakeGuid("810F7B3B-1FC9-4259-AA2A-62086EDD26D4");

  /* 28 */ virtual HRESULT SetName(const char16_t* name) = 0;
  /* 29 */ virtual HRESULT WriteDB(LbStr* msg) = 0;
  /* 30 */ virtual HRESULT Reset() = 0;
  /* 31 */ virtual HRESULT New(const char16_t* name, uint8_t group, IGeoTable** table) = 0;
  /* 32 */ virtual HRESULT SetColumnForTable(const GUID& tableId) = 0;
  /* 33 */ virtual void SetAutoAdd(bool value) = 0;
  /* 34 */ virtual HRESULT NewColumn(const char16_t* name, const char16_t* columnName, uint8_t typeData, uint8_t group,
                                     IGeoColumnEditor** column) = 0;
  /* 35 */ virtual HRESULT DeleteByID(const GUID& id) = 0;
  /* 36 */ virtual HRESULT SetTechParams(const GUID& techProjectId) = 0;
  /* 37 */ virtual void AddAutoComponents(IGeoComponents* components, IGeoTableEditor* table) = 0;

 protected:
  ~IGeoProjectEditor() = default;
};
