// The computations of the calculation plug-in: the two constant sets with their checks, and
// the delineation of one parent's samples into ore intervals. Pure functions without state.
#pragma once

#include <cstdint>
#include <span>

namespace lodetools {

// Reserve-standard intervals (SetConditionConstants2).
struct IntervalsConstants {
  double minb = 0;  // boundary cut-off
  double minm = 0;  // minimum thickness, 0 for none
  double maxm = 0;  // largest includable interlayer
  double minz = 0;  // minimum average grade; below minb, minb counts
  uint8_t mode = 0;  // 0: L >= minm and G >= G1; 1: diluted grade >= G1; 2: as 1, plus off-balance
};

// Conditioned intersections (SetConditionConstants).
struct IntersectionConstants {
  double balans = 0;  // cut-off of balance intervals
  double zbalans = 0;  // cut-off of off-balance intervals, 0 for no such class
  double minmp = 0;  // minimum metre-grade of any interval
  double minsod = 0;  // minimum average grade of a balance interval; below balans, balans counts
  double maxm = 0;  // largest includable interlayer
};

// LT_OK or the refusal, checked in the order of the result codes.
int32_t Validate(const IntervalsConstants& k);
int32_t Validate(const IntersectionConstants& k);

// The answer of one parent: one element per sample in each array, all of one length.
struct Outputs {
  std::span<double> code, length, grade, meterGrade;
};

// Both read every input before writing any output, so inputs may share memory with outputs.
// Every output element is written.
void ComputeIntervals(std::span<const double> length, std::span<const double> grade, const IntervalsConstants& k,
                      const Outputs& out);
void ComputeIntersection(std::span<const double> from, std::span<const double> to, std::span<const double> value,
                         const IntersectionConstants& k, const Outputs& out);

}  // namespace lodetools
