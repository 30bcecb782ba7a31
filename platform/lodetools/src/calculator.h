// The five entry points of the calculation plug-in over one object: the two constant sets,
// guarded by one mutex, and the array checks and failure answers of the Get calls. The
// library exports the methods of one instance; tests make as many as they like.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include "intervals.h"
#include "lodetools/lodetools.h"

namespace lodetools {

// One array argument of a Get call as the caller passed it.
struct OutArray {
  double* data;
  int64_t hi;
};
using GetOutputs = std::array<OutArray, 4>;  // codes, lengths, grades, metre-grades

// Overwrites every output the caller can have meant (pointer set, highest index >= 0) over
// its own extent: codes with kOutside, the value arrays with NaN.
void FillFailed(const GetOutputs& outputs) noexcept;

// Runs the body of a Get call. A non-zero answer, or an exception (answered LT_E_INTERNAL),
// leaves every usable output filled as after a failure: the engine writes what it gets back.
template <class Body>
int32_t Guarded(const GetOutputs& outputs, Body&& body) noexcept {
  int32_t result = LT_E_INTERNAL;
  try {
    result = body();
  } catch (...) {
    result = LT_E_INTERNAL;
  }
  if (result != LT_OK) FillFailed(outputs);
  return result;
}

class Calculator {
 public:
  constexpr Calculator() = default;
  Calculator(const Calculator&) = delete;
  Calculator& operator=(const Calculator&) = delete;

  // A refusal also forgets the family's earlier constants, so its Get calls answer
  // LT_E_NOT_SET until a Set is accepted.
  int32_t SetConditionConstants2(double minb, double minm, double maxm, double minz, uint8_t mode) noexcept;
  int32_t SetConditionConstants(double balans, double zbalans, double minmp, double minsod, double maxm) noexcept;

  int32_t GetIntervals(const double* lengthIn, int64_t lengthInHi, const double* gradeIn, int64_t gradeInHi,
                       double* codeOut, int64_t codeOutHi, double* lengthOut, int64_t lengthOutHi, double* gradeOut,
                       int64_t gradeOutHi, double* meterGradeOut, int64_t meterGradeOutHi) noexcept;
  // Also serves "GetIntersectionAlone": the two cannot be told apart.
  int32_t GetIntersection(const double* fromIn, int64_t fromInHi, const double* toIn, int64_t toInHi,
                          const double* valueIn, int64_t valueInHi, double* codeOut, int64_t codeOutHi,
                          double* lengthOut, int64_t lengthOutHi, double* gradeOut, int64_t gradeOutHi,
                          double* meterGradeOut, int64_t meterGradeOutHi) noexcept;

 private:
  // A copy taken under the lock: the computation runs without it and sees one set whole.
  std::optional<IntervalsConstants> Intervals();
  std::optional<IntersectionConstants> Intersection();

  std::mutex mutex_;
  std::optional<IntervalsConstants> intervals_;
  std::optional<IntersectionConstants> intersection_;
};

}  // namespace lodetools
