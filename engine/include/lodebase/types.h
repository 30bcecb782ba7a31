// Basic types of the engine's binary interface: result codes, kind codes, value types,
// engine strings and GUIDs. Every other lodebase header builds on this one.
#pragma once

#include <cstdint>

#include "lode/bstr.h"  // LbStr and its allocator, shared by the engine and its hosts
#include "lode/guid.h"  // GUID with the Windows layout, text forms, MakeGuid

extern "C" {
// A 32-bit result code; most interface methods answer one.
typedef int32_t HRESULT;
// The host's log callback: kind 1..8 and an engine string that is valid only during the call.
typedef void (*LbLogCallback)(uint32_t kind, const char16_t* text);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_DUPLICATE_NAME = static_cast<HRESULT>(0xAA000002u);
inline constexpr HRESULT E_SYSTEM_ELEMENT = static_cast<HRESULT>(0xAA000003u);
inline constexpr HRESULT E_SEQUENCE_OPERATIONS = static_cast<HRESULT>(0xAA000004u);
inline constexpr HRESULT E_EMPTY_LIST = static_cast<HRESULT>(0xAA000005u);
inline constexpr HRESULT E_EXCEPT = static_cast<HRESULT>(0xAA000006u);
// Another session is changing the object and the host asked not to wait for it; nothing
// was done (see kRefreshWaitVariable). From ConnectDB, not connected: the schema version was
// not read within the connect's bound (another session held VERSIONINFO locked), or the
// database server could not take the connection now (no connection or resources free,
// starting or stopping), or this process had no descriptor, memory, thread or local port free
// to make it (its message says "cannot take the connection now" either way).
inline constexpr HRESULT E_BUSY = static_cast<HRESULT>(0xAA000007u);
inline constexpr HRESULT S_EMPTY_LIST = static_cast<HRESULT>(0xAA00000Au);
// A change of a table's columns refused because another session kept the table locked past
// the change's lock wait (a refresh writing it, say); nothing was changed.
inline constexpr HRESULT E_TABLE_BUSY = static_cast<HRESULT>(0xAA000008u);
// From QueryInterface only; handed on unchanged.
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);

// The engine's interface stamp, the answer of TestConnect.
inline constexpr int32_t kLodebaseInterfaceStamp = 250711;

// Names the engine module in GetModuleObject (not an interface).
inline constexpr GUID kLodebaseModuleGuid = lode::MakeGuid("9F62C480-6D59-4AE9-8086-6B858B9452B1");

// Log message kinds of the host callbacks.
enum LbLogKind : uint32_t {
  lkExcept = 1,  // exception caught
  lkError = 2,
  lkInfo = 3,
  lkSQL = 4,
  lkDebug = 5,
  lkProcStart = 6,
  lkProcEnd = 7,
  lkLogger = 8,  // the logger's own lines
};

// The kind code every engine object carries (one byte where an interface hands it out).
enum TGeoGroup : int32_t {
  ggNull = 0,
  ggProjects = 1,
  ggProject = 2,
  ggODBC = 3,
  ggTechProjects = 4,
  ggTechProject = 5,
  ggTables = 10,
  ggTable = 11,
  ggTableODBC = 12,
  ggTableBook = 13,
  ggTableBorehole = 20,
  ggTableBoreholeInclin = 21,
  ggTableBoreholeSample = 22,
  ggTableSampleSpotIntervals = 23,
  ggTableBoreholeDangerZone = 24,
  ggTableBoreholeGeophysics = 25,
  ggTableWorking = 30,
  ggTableWorkingSample = 31,
  ggTableSampleSpotCoordinates = 32,
  ggTableTrench = 40,
  ggTableTrenchPicet = 41,
  ggTableTrenchSample = 42,
  ggTableTrenchSampleSpot = 43,
  ggTableTrenchDangerZone = 44,
  ggColumns = 100,
  ggColumn = 101,
  ggColID = 102,
  ggColPID = 103,
  ggComponents = 104,
  ggColFormula = 111,
  ggColListValue = 120,
  ggColListFormuls = 121,
  ggColListItem = 122,
  ggColBookValues = 123,
  ggColCondition = 130,
  ggColTruePower = 131,
  ggColMPoint = 140,
  ggColMethodValue = 150,
};

// The value type of a column.
enum TGeoTypeData : uint8_t {
  gtdInteger = 0,
  gtdDouble = 1,
  gtdBool = 2,
  gtdString = 3,
  gtdDatetime = 4,
};
