#include "calculations/true_thickness.h"

#include <cmath>
#include <limits>

#include "lodebase/arrays.h"

namespace lode::engine {
namespace {

constexpr double kDegree = 0.017453292519943295;

bool NoValue(double v) { return std::isnan(v) || std::fabs(v - kNullDouble) < 1e-5; }

}  // namespace

double CalcTrueThickness(double length, double rtAngle, double holeAngle, double rtAzimuth, double holeAzimuth,
                         int32_t placement) {
  if (NoValue(length) || NoValue(rtAngle) || NoValue(holeAngle) || NoValue(rtAzimuth) || NoValue(holeAzimuth) ||
      placement == kNullInteger)
    return std::numeric_limits<double>::quiet_NaN();
  // The hole's unit direction (x east, y north, z up) against the body's unit normal.
  const double r = rtAngle * kDegree;
  const double h = holeAngle * kDegree;
  const double cosine =
      std::sin(r) * std::cos(h) * std::cos((holeAzimuth - rtAzimuth) * kDegree) - std::cos(r) * std::sin(h);
  return length * std::fabs(cosine);
}

}  // namespace lode::engine
