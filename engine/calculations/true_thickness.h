// The true thickness of a sample: the part of its length across the ore body, from the
// hole's direction at the sample and the body's dip and dip direction.
#pragma once

#include <cstdint>

namespace lode::engine {

// T = Length * |sin R * cos H * cos(Az_h - Az_r) - cos R * sin H|, angles in degrees:
// R = rtAngle, the body's dip (0 flat); Az_r = rtAzimuth, its dip direction; H = holeAngle,
// the hole's angle below the horizontal (90 vertical); Az_h = holeAzimuth. That is the
// length times the cosine between the hole and the body's normal, so 0 <= T <= Length.
// NaN when any number is NaN or the NULL marker, or placement is the integer NULL marker;
// placement enters nothing else.
double CalcTrueThickness(double length, double rtAngle, double holeAngle, double rtAzimuth, double holeAzimuth,
                         int32_t placement);

}  // namespace lode::engine
