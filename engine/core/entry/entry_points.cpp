// The nine entry points of the engine library and its load-time set-up.
#include "lodebase/exports.h"

#include "core/base/conventions.h"
#include "core/base/kernellogger.h"
#include "core/object/factories.h"

// C linkage and default visibility, so the host can find each entry point by its plain name with
// dlsym.
#define LODEBASE_EXPORT extern "C" __attribute__((visibility("default")))

using namespace lode::engine;

namespace {

// Load: the logger exists from the start (mode 1, no callbacks).
__attribute__((constructor)) void OnLoad() { TKernelLogger::Instance(); }

// Unload: only the schema prefix is emptied. The logger stays and sends nothing: the
// host's callback may already be gone while the process exits.
__attribute__((destructor)) void OnUnload() {
  // Nothing may throw out of an unload handler.
  try {
    SetSchemaPrefix(u"");
  } catch (...) {}
}

}  // namespace

// Each entry point catches every exception, so none crosses the C boundary; the void ones simply
// return.
LODEBASE_EXPORT void ResetLogger(void) {
  try {
    TKernelLogger::Instance().Reset();
  } catch (...) {}
}

LODEBASE_EXPORT void SetLogMode(int32_t mode) {
  try {
    TKernelLogger::Instance().SetMode(mode);
  } catch (...) {}
}

LODEBASE_EXPORT void SetLogParams(int32_t kind, LbLogCallback callback) {
  try {
    TKernelLogger::Instance().SetCallback(kind, callback);
  } catch (...) {}
}

// The value lands in the GUID's last bytes: 26 gives 00000000-0000-0000-0000-00000000001A and -1
// gives ...0000FFFFFFFF.
LODEBASE_EXPORT GUID IntToGUID(int32_t value) { return lode::engine::IntToGUID(value); }

LODEBASE_EXPORT int32_t GetInclinPointCoord(int32_t row, IBorehole* borehole, IBoreholeInclin* inclin, double length,
                                            double* x, double* y, double* z) {
  try {
    // Any result other than S_OK, and any exception, becomes S_FALSE.
    return InclinPointCoord(row, borehole, inclin, length, x, y, z) == S_OK ? S_OK : S_FALSE;
  } catch (...) {
    return S_FALSE;
  }
}

LODEBASE_EXPORT LbStr GuidToClearWideString(const GUID* g) {
  try {
    // A null GUID pointer yields a null string; otherwise the host receives an engine string and
    // frees it with LbFreeString.
    return g ? lode::AllocLbStr(lode::engine::GuidToClearWideString(*g)) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

LODEBASE_EXPORT HRESULT GetConnector(IGeoConnectDB** connector) {
  try {
    // Cleared first, so every failure leaves the host's pointer null.
    if (!connector) return S_FALSE;
    *connector = nullptr;
    HRESULT r = S_FALSE;
    // Every call makes a new session. The caller's reference comes from QueryInterface, and the
    // local ComPtr drops its own when the if ends.
    if (ComPtr<IGeoConnectDB> session = NewSession())
      r = session->QueryInterface(IGeoConnectDB::kIid, reinterpret_cast<void**>(connector));
    LogInfo("GetConnector: " + ResultCodeName(r));
    return r;
  } catch (...) {
    return E_EXCEPT;
  }
}

LODEBASE_EXPORT HRESULT GetModuleObject(const GUID* module, const GUID* iid, void** obj) {
  try {
    if (obj) *obj = nullptr;
    // These refusals return before any logging, so a wrong module writes no log line.
    if (!module || !iid || !obj || *module != kLodebaseModuleGuid) return S_FALSE;
    HRESULT r = S_FALSE;
    if (ComPtr<IGeoConnectDB> session = NewSession()) r = session->QueryInterface(*iid, obj);
    LogInfo("GetModuleObject: " + ResultCodeName(r));
    return r;
  } catch (...) {
    return E_EXCEPT;
  }
}

// A fixed stamp (250711) that the host can check without a session.
LODEBASE_EXPORT int32_t TestConnect(void) { return kLodebaseInterfaceStamp; }
