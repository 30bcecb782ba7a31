// Where the export GetInclinPointCoord gets its work done: the point of a borehole
// trajectory, computed with the borehole and inclinometry tables (engine/tables).
#pragma once

#include "lodebase/tables.h"

namespace lode::engine {

// S_OK with x, y, z set, or S_FALSE with them untouched; never throws.
HRESULT InclinPointCoord(int32_t row, IBorehole* borehole, IBoreholeInclin* inclin, double length, double* x, double* y,
                         double* z);

}  // namespace lode::engine
