/*
 * This implements Calculator. Each Set call validates its constant set before taking the lock,
 * then stores the set or clears it under the mutex. Each Get call builds its output list first so
 * that Guarded can fill it on any failure. It then checks every array with Usable, copies its
 * family's constants under the lock, and hands spans of n = hi + 1 elements to ComputeIntervals or
 * ComputeIntersection. The computation itself runs without the lock.
 */
#include "calculator.h"

#include <algorithm>
#include <limits>

namespace lodetools {
namespace {

// Pairs a read pointer with its highest index, so inputs and outputs can be checked in one list.
struct InArray {
  const double* data;
  int64_t hi;
};

// Every array given, none empty, all of one extent.
bool Usable(std::initializer_list<InArray> arrays) {
  // The first array's extent is the reference, and the lists passed always hold six or seven
  // entries. For example, lengthInHi 49 with codeOutHi 48 fails the whole call.
  const int64_t hi = arrays.begin()->hi;
  return std::all_of(arrays.begin(), arrays.end(),
                     [hi](const InArray& a) { return a.data && a.hi >= 0 && a.hi == hi; });
}

// This is called only after Usable has shown that every highest index equals n - 1.
Outputs Spans(const GetOutputs& o, size_t n) {
  return {{o[0].data, n}, {o[1].data, n}, {o[2].data, n}, {o[3].data, n}};
}

GetOutputs OutputsOf(double* code, int64_t codeHi, double* length, int64_t lengthHi, double* grade, int64_t gradeHi,
                     double* meterGrade, int64_t meterGradeHi) {
  return {{{code, codeHi}, {length, lengthHi}, {grade, gradeHi}, {meterGrade, meterGradeHi}}};
}

}  // namespace

// Each output is judged on its own extent, because unequal extents are themselves a failure. A
// call with one null output still fills the others, each over hi + 1 elements.
void FillFailed(const GetOutputs& outputs) noexcept {
  for (size_t a = 0; a < outputs.size(); ++a) {
    if (!outputs[a].data || outputs[a].hi < 0) continue;
    const double fill = a == 0 ? static_cast<double>(kOutside) : std::numeric_limits<double>::quiet_NaN();
    std::fill_n(outputs[a].data, static_cast<size_t>(outputs[a].hi) + 1, fill);
  }
}

// Only the store is serialized. Locking the mutex can throw std::system_error, which is answered
// as LT_E_INTERNAL.
int32_t Calculator::SetConditionConstants2(double minb, double minm, double maxm, double minz, uint8_t mode) noexcept {
  try {
    const IntervalsConstants k{minb, minm, maxm, minz, mode};
    const int32_t result = Validate(k);
    std::lock_guard lock(mutex_);
    if (result == LT_OK) {
      intervals_ = k;
    } else {
      // Clearing on refusal means the earlier accepted set is no longer used.
      intervals_.reset();
    }
    return result;
  } catch (...) {
    return LT_E_INTERNAL;
  }
}

int32_t Calculator::SetConditionConstants(double balans, double zbalans, double minmp, double minsod,
                                          double maxm) noexcept {
  try {
    const IntersectionConstants k{balans, zbalans, minmp, minsod, maxm};
    const int32_t result = Validate(k);
    std::lock_guard lock(mutex_);
    if (result == LT_OK) {
      intersection_ = k;
    } else {
      intersection_.reset();
    }
    return result;
  } catch (...) {
    return LT_E_INTERNAL;
  }
}

// The set is returned by value, so a concurrent Set call cannot change it mid-computation.
std::optional<IntervalsConstants> Calculator::Intervals() {
  std::lock_guard lock(mutex_);
  return intervals_;
}

std::optional<IntersectionConstants> Calculator::Intersection() {
  std::lock_guard lock(mutex_);
  return intersection_;
}

int32_t Calculator::GetIntervals(const double* lengthIn, int64_t lengthInHi, const double* gradeIn, int64_t gradeInHi,
                                 double* codeOut, int64_t codeOutHi, double* lengthOut, int64_t lengthOutHi,
                                 double* gradeOut, int64_t gradeOutHi, double* meterGradeOut,
                                 int64_t meterGradeOutHi) noexcept {
  const GetOutputs outputs =
      OutputsOf(codeOut, codeOutHi, lengthOut, lengthOutHi, gradeOut, gradeOutHi, meterGradeOut, meterGradeOutHi);
  return Guarded(outputs, [&]() -> int32_t {
    if (!Usable({{lengthIn, lengthInHi},
                 {gradeIn, gradeInHi},
                 {codeOut, codeOutHi},
                 {lengthOut, lengthOutHi},
                 {gradeOut, gradeOutHi},
                 {meterGradeOut, meterGradeOutHi}}))
      return LT_E_ARRAYS;
    // The arrays are checked before the constants, so bad arrays answer LT_E_ARRAYS even when no
    // constants are set.
    const std::optional<IntervalsConstants> k = Intervals();
    if (!k) return LT_E_NOT_SET;
    // Usable guarantees hi >= 0, so n is at least 1; for example, hi 49 gives 50 elements.
    const size_t n = static_cast<size_t>(lengthInHi) + 1;
    ComputeIntervals({lengthIn, n}, {gradeIn, n}, *k, Spans(outputs, n));
    return LT_OK;
  });
}

int32_t Calculator::GetIntersection(const double* fromIn, int64_t fromInHi, const double* toIn, int64_t toInHi,
                                    const double* valueIn, int64_t valueInHi, double* codeOut, int64_t codeOutHi,
                                    double* lengthOut, int64_t lengthOutHi, double* gradeOut, int64_t gradeOutHi,
                                    double* meterGradeOut, int64_t meterGradeOutHi) noexcept {
  const GetOutputs outputs =
      OutputsOf(codeOut, codeOutHi, lengthOut, lengthOutHi, gradeOut, gradeOutHi, meterGradeOut, meterGradeOutHi);
  return Guarded(outputs, [&]() -> int32_t {
    if (!Usable({{fromIn, fromInHi},
                 {toIn, toInHi},
                 {valueIn, valueInHi},
                 {codeOut, codeOutHi},
                 {lengthOut, lengthOutHi},
                 {gradeOut, gradeOutHi},
                 {meterGradeOut, meterGradeOutHi}}))
      return LT_E_ARRAYS;
    // Both exports that call this read the constants set by SetConditionConstants.
    const std::optional<IntersectionConstants> k = Intersection();
    if (!k) return LT_E_NOT_SET;
    // fromInHi equals every other highest index at this point.
    const size_t n = static_cast<size_t>(fromInHi) + 1;
    ComputeIntersection({fromIn, n}, {toIn, n}, {valueIn, n}, *k, Spans(outputs, n));
    return LT_OK;
  });
}

}  // namespace lodetools
