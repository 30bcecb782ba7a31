// Borehole trajectories from inclinometry. Until the borehole and inclinometry tables are
// part of the engine, no point can be computed and the export says so.
#include "core/base/kernellogger.h"
#include "core/object/factories.h"

namespace lode::engine {

HRESULT InclinPointCoord(int32_t, IBorehole*, IBoreholeInclin*, double, double*, double*, double*) {
  LogError("GetInclinPointCoord: borehole trajectories are not built into this library. S_FALSE");
  return S_FALSE;
}

}  // namespace lode::engine
