// The nine C entry points of the engine library "lodebase_x86_64.so", bound by name.
// No C++ exception ever leaves them.
#pragma once

#include "lodebase/types.h"

struct IGeoConnectDB;
struct IBorehole;
struct IBoreholeInclin;

extern "C" {
void ResetLogger(void);
void SetLogMode(int32_t mode);
void SetLogParams(int32_t kind, LbLogCallback callback);
GUID IntToGUID(int32_t value);
// 0 (S_OK) with x, y, z set, or 1 (S_FALSE) and x, y, z untouched.
int32_t GetInclinPointCoord(int32_t row, IBorehole* borehole, IBoreholeInclin* inclin, double length, double* x,
                            double* y, double* z);
LbStr GuidToClearWideString(const GUID* g);  // the caller frees the string
HRESULT GetConnector(IGeoConnectDB** connector);
HRESULT GetModuleObject(const GUID* module, const GUID* iid, void** obj);
int32_t TestConnect(void);
}

// Pointer types for hosts that bind the exports with dlsym.
using PFN_ResetLogger = void (*)();
using PFN_SetLogMode = void (*)(int32_t);
using PFN_SetLogParams = void (*)(int32_t, LbLogCallback);
using PFN_IntToGUID = GUID (*)(int32_t);
using PFN_GetInclinPointCoord = int32_t (*)(int32_t, IBorehole*, IBoreholeInclin*, double, double*, double*, double*);
using PFN_GuidToClearWideString = LbStr (*)(const GUID*);
using PFN_GetConnector = HRESULT (*)(IGeoConnectDB**);
using PFN_GetModuleObject = HRESULT (*)(const GUID*, const GUID*, void**);
using PFN_TestConnect = int32_t (*)();
