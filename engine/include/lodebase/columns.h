// Columns, their list items, conditions and the per-object parameters.
#pragma once

#include "lodebase/base.h"

struct IGeoColumnItem;
struct IGeoCondition;
struct IGeoBook;
struct IGeoParams;

// The environment variable a host sets, before any refresh, for the statement timeout of
// RefreshColFormula on PostgreSQL: whole seconds, 0 for none (the database's own setting
// stays); unset, 1800. Each statement of a refresh, the wait for another refresh of the same
// column included, is cancelled past it.
inline constexpr char kRefreshTimeoutVariable[] = "LODEBASE_REFRESH_TIMEOUT";
inline constexpr int32_t kDefaultRefreshTimeoutSeconds = 1800;
// PostgreSQL takes at most INT_MAX milliseconds.
inline constexpr int32_t kMaxRefreshTimeoutSeconds = 2147483;
// The environment variable a host sets to "0", before any refresh, so that RefreshColFormula
// on PostgreSQL does not wait while another refresh of the same column runs (in any session):
// it answers E_BUSY at once, having changed nothing, and the host tries again later. Unset
// or any other value: it waits, within its timeout.
inline constexpr char kRefreshWaitVariable[] = "LODEBASE_REFRESH_WAIT";

struct IGeoColumn : IGeoInterface {
  using Parent = IGeoInterface;
  static constexpr GUID kIid = lode::MakeGuid("E1E0578B-C280-472C-8461-2A15A7E4CAB2");

  /* 15 */ virtual void GetDBName(LbStr* name) = 0;
  /* 16 */ virtual int32_t GetDataCount() = 0;
  // The first value of the column's typed array (engine memory; valid until the next select).
  /* 17 */ virtual void* GetDataAddress(void** data) = 0;
  /* 18 */ virtual uint8_t GetTypeData(uint8_t* typeData) = 0;
  /* 19 */ virtual bool IsUserCol() = 0;
  /* 20 */ virtual bool IsComp() = 0;
  /* 21 */ virtual bool IsCompColumn() = 0;
  /* 22 */ virtual bool IsUnique() = 0;
  /* 23 */ virtual bool IsAttr() = 0;
  /* 24 */ virtual void GetDefault(LbStr* text) = 0;
  /* 25 */ virtual void GetData(LbStr* text) = 0;
  /* 26 */ virtual void GetMinMax(double* min, double* max) = 0;
  /* 27 */ virtual int32_t GetMeasure(int32_t* measure) = 0;
  /* 28 */ virtual int32_t GetColor(int32_t* color) = 0;
  /* 29 */ virtual void GetFormula(LbStr* text) = 0;
  /* 30 */ virtual HRESULT Items(int32_t index, IGeoColumnItem** item) = 0;
  /* 31 */ virtual HRESULT ItemsByNum(int32_t num, IGeoColumnItem** item) = 0;
  /* 32 */ virtual int32_t ItemsCount() = 0;
  /* 33 */ virtual HRESULT GetCondition(IGeoCondition** condition) = 0;
  /* 34 */ virtual bool IsRequired() = 0;
  /* 35 */ virtual HRESULT GetAssociatedTableID(GUID* id) = 0;
  /* 36 */ virtual HRESULT GetAssociatedTable(IGeoBook** book) = 0;

 protected:
  ~IGeoColumn() = default;
};

struct IGeoColumnEditor : IGeoColumn {
  using Parent = IGeoColumn;
  static constexpr GUID kIid = lode::MakeGuid("1D60666E-C240-432E-8A21-4073867F2DE0");

  /* 37 */ virtual HRESULT SetName(const char16_t* name) = 0;
  /* 38 */ virtual void SetIsComp(bool value) = 0;
  /* 39 */ virtual void SetUnique(bool value) = 0;
  /* 40 */ virtual void SetIsAttr(bool value) = 0;
  /* 41 */ virtual void SetDefault(const char16_t* text) = 0;
  /* 42 */ virtual void SetData(const char16_t* text) = 0;
  /* 43 */ virtual void SetMinMax(double min, double max) = 0;
  /* 44 */ virtual void SetMeasure(int32_t measure) = 0;
  /* 45 */ virtual void SetColor(int32_t color) = 0;
  /* 46 */ virtual void SetFormula(const char16_t* text) = 0;
  /* 47 */ virtual void SetAssociatedTableID(const GUID& id) = 0;
  /* 48 */ virtual HRESULT SetPosition(int32_t position) = 0;
  /* 49 */ virtual HRESULT WriteDB(LbStr* msg) = 0;
  /* 50 */ virtual HRESULT ClearData() = 0;
  /* 51 */ virtual HRESULT ItemNew(int32_t num, IGeoColumnItem** item) = 0;
  /* 52 */ virtual HRESULT ItemDel(int32_t index) = 0;
  /* 53 */ virtual HRESULT ItemDelByNum(int32_t num) = 0;
  /* 54 */ virtual HRESULT RefreshColFormula() = 0;
  /* 55 */ virtual HRESULT GetParams(IGeoParams** params) = 0;
  /* 56 */ virtual void SetIsRequired(bool value) = 0;

 protected:
  ~IGeoColumnEditor() = default;
};

// One entry of a list column.
struct IGeoColumnItem : IGeoInterface {
  using Parent = IGeoInterface;
  static constexpr GUID kIid = lode::MakeGuid("1D2E2862-BFEF-4074-AE26-1B6F0A40F9EA");

  /* 15 */ virtual int32_t GetNum(int32_t* num) = 0;
  /* 16 */ virtual void GetCodTO(LbStr* code) = 0;
  /* 17 */ virtual int32_t GetColor(int32_t* color) = 0;
  /* 18 */ virtual void GetFormula(LbStr* text) = 0;
  /* 19 */ virtual void GetItemName(LbStr* name) = 0;
  /* 20 */ virtual HRESULT SetName(const char16_t* name) = 0;
  /* 21 */ virtual void SetCodTO(const char16_t* code) = 0;
  /* 22 */ virtual void SetColor(int32_t color) = 0;
  /* 23 */ virtual void SetFormula(const char16_t* text) = 0;

 protected:
  ~IGeoColumnItem() = default;
};

// The settings of a condition column.
struct IGeoCondition : IGeoCommonInterface {
  using Parent = IGeoCommonInterface;
  static constexpr GUID kIid = lode::MakeGuid("9A5B0B00-03FF-443F-8310-61234C163073");

  /* 4 */ virtual void GetColName(LbStr* name) = 0;
  /* 5 */ virtual int32_t GetTypmest(int32_t* code) = 0;
  /* 6 */ virtual void GetAngle(LbStr* name) = 0;
  /* 7 */ virtual void GetAzimuth(LbStr* name) = 0;
  /* 8 */ virtual bool GetInclin(bool* value) = 0;
  /* 9 */ virtual bool GetOnlynew(bool* value) = 0;
  /* 10 */ virtual void GetFormula(LbStr* text) = 0;
  /* 11 */ virtual HRESULT GetParam(const char16_t* name, double* value) = 0;
  /* 12 */ virtual int32_t ComponentsCount() = 0;
  /* 13 */ virtual void GetComponent(int32_t index, LbStr* name) = 0;
  /* 14 */ virtual void SetColName(const char16_t* name) = 0;
  /* 15 */ virtual void SetTypmest(int32_t code) = 0;
  /* 16 */ virtual void SetAzimuth(const char16_t* name) = 0;
  /* 17 */ virtual void SetAngle(const char16_t* name) = 0;
  /* 18 */ virtual void SetInclin(bool value) = 0;
  /* 19 */ virtual void SetOnlynew(bool value) = 0;
  /* 20 */ virtual void SetFormula(const char16_t* text) = 0;
  /* 21 */ virtual void SetParam(const char16_t* name, double value) = 0;
  /* 22 */ virtual void ClearParams() = 0;
  /* 23 */ virtual void AddComponent(const char16_t* name) = 0;
  /* 24 */ virtual void ClearComponents() = 0;

 protected:
  ~IGeoCondition() = default;
};

// The JSON parameters of a project, table or column.
struct IGeoParams : IGeoCommonInterface {
  using Parent = IGeoCommonInterface;
  static constexpr GUID kIid = lode::MakeGuid("1A22454A-2D06-4DEE-8F4D-EE6D279C6C9C");

  /* 4 */ virtual HRESULT GetFloat(const char16_t* name, double* value) = 0;
  /* 5 */ virtual HRESULT GetInteger(const char16_t* name, int32_t* value) = 0;
  /* 6 */ virtual HRESULT GetString(const char16_t* name, LbStr* value) = 0;
  /* 7 */ virtual HRESULT GetBoolean(const char16_t* name, bool* value) = 0;
  /* 8 */ virtual void SetFloat(const char16_t* name, double value) = 0;
  /* 9 */ virtual void SetInteger(const char16_t* name, int32_t value) = 0;
  /* 10 */ virtual void SetString(const char16_t* name, const char16_t* value) = 0;
  /* 11 */ virtual void SetBoolean(const char16_t* name, bool value) = 0;
  /* 12 */ virtual HRESULT GetJson(LbStr* text) = 0;
  /* 13 */ virtual HRESULT SetJson(const char16_t* text) = 0;

 protected:
  ~IGeoParams() = default;
};
