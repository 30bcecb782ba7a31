// lodetools: the calculation plug-in "lodetools.so" that the engine loads from the host
// program's folder for condition columns. Five C exports, bound by name; every one answers
// an int32_t result code, 0 for success.
//
// Arrays travel as two arguments: the address of element 0 (doubles, contiguous, in index
// order), then the highest index (count - 1). The Get functions read their input arrays
// completely before writing any output, so an input may also be an output.
//
// Sample codes (array 3 of GetIntervals, array 4 of GetIntersection*) are whole numbers;
// the three value arrays hold, on the last sample of every interval and of every stretch
// between intervals, its length L, grade M/L and metre-grade M; every other element is NaN.
#pragma once

#include <cstdint>

#define LODETOOLS_EXPORT __attribute__((visibility("default")))

// Result codes.
inline constexpr int32_t LT_OK = 0;
inline constexpr int32_t LT_E_ARRAYS = 1;  // Get*: a null array, a highest index < 0, or unequal highest indices
inline constexpr int32_t LT_E_NOT_SET = 2;  // Get*: this family's constants were never accepted or last refused
inline constexpr int32_t LT_E_VALUE = 3;  // Set*: a constant is NaN, infinite or negative
inline constexpr int32_t LT_E_MODE = 4;  // SetConditionConstants2: mode > 2
inline constexpr int32_t LT_E_CUTOFF = 5;  // Set*: the boundary cut-off (minb, balans) is 0
inline constexpr int32_t LT_E_ZBALANS = 6;  // SetConditionConstants: zbalans > balans
inline constexpr int32_t LT_E_INTERNAL = 9;  // an exception was caught inside (out of memory)

extern "C" {

// Reserve-standard intervals. minb: boundary cut-off; minm: minimum thickness; maxm: largest
// includable interlayer; minz: minimum average grade; mode 0, 1 or 2 (test and classes).
typedef int32_t (*LodetoolsSetConditionConstants2Fn)(double minb, double minm, double maxm, double minz, uint8_t mode);
// Inputs: lengths, grades. Outputs: codes, lengths, grades, metre-grades.
typedef int32_t (*LodetoolsGetIntervalsFn)(const double* lengthIn, int64_t lengthInHi, const double* gradeIn,
                                           int64_t gradeInHi, double* codeOut, int64_t codeOutHi, double* lengthOut,
                                           int64_t lengthOutHi, double* gradeOut, int64_t gradeOutHi,
                                           double* meterGradeOut, int64_t meterGradeOutHi);
// Conditioned intersections. balans / zbalans: cut-offs of the balance and off-balance
// classes; minmp: minimum metre-grade; minsod: minimum average grade; maxm as above.
typedef int32_t (*LodetoolsSetConditionConstantsFn)(double balans, double zbalans, double minmp, double minsod,
                                                    double maxm);
// Inputs: depths from, depths to, grades. Outputs as GetIntervals. Also the type of
// "GetIntersectionAlone", which has the same form and computation.
typedef int32_t (*LodetoolsGetIntersectionFn)(const double* fromIn, int64_t fromInHi, const double* toIn,
                                              int64_t toInHi, const double* valueIn, int64_t valueInHi, double* codeOut,
                                              int64_t codeOutHi, double* lengthOut, int64_t lengthOutHi,
                                              double* gradeOut, int64_t gradeOutHi, double* meterGradeOut,
                                              int64_t meterGradeOutHi);

LODETOOLS_EXPORT int32_t SetConditionConstants2(double minb, double minm, double maxm, double minz, uint8_t mode);
LODETOOLS_EXPORT int32_t GetIntervals(const double* lengthIn, int64_t lengthInHi, const double* gradeIn,
                                      int64_t gradeInHi, double* codeOut, int64_t codeOutHi, double* lengthOut,
                                      int64_t lengthOutHi, double* gradeOut, int64_t gradeOutHi, double* meterGradeOut,
                                      int64_t meterGradeOutHi);
LODETOOLS_EXPORT int32_t SetConditionConstants(double balans, double zbalans, double minmp, double minsod, double maxm);
LODETOOLS_EXPORT int32_t GetIntersection(const double* fromIn, int64_t fromInHi, const double* toIn, int64_t toInHi,
                                         const double* valueIn, int64_t valueInHi, double* codeOut, int64_t codeOutHi,
                                         double* lengthOut, int64_t lengthOutHi, double* gradeOut, int64_t gradeOutHi,
                                         double* meterGradeOut, int64_t meterGradeOutHi);
LODETOOLS_EXPORT int32_t GetIntersectionAlone(const double* fromIn, int64_t fromInHi, const double* toIn,
                                              int64_t toInHi, const double* valueIn, int64_t valueInHi, double* codeOut,
                                              int64_t codeOutHi, double* lengthOut, int64_t lengthOutHi,
                                              double* gradeOut, int64_t gradeOutHi, double* meterGradeOut,
                                              int64_t meterGradeOutHi);

}  // extern "C"

namespace lodetools {

// The library's file name, loaded from the host program's folder.
inline constexpr const char* kLibraryName = "lodetools.so";
// A NULL grade or depth as the engine passes it; any value within 1e-5 of it counts.
inline constexpr double kNullMarker = -9999999.9;

// Sample codes. Any code other than kOutside means "inside an ore interval".
inline constexpr int kOutside = 0;  // waste, a rejected candidate, an excluded sample
inline constexpr int kBalanceOre = 1;  // ore sample of a balance interval
inline constexpr int kOffBalanceOre = 2;  // ore sample of an off-balance interval
inline constexpr int kBalanceInterlayer = 3;  // included interlayer sample of a balance interval
inline constexpr int kOffBalanceInterlayer = 4;  // included interlayer sample of an off-balance interval

}  // namespace lodetools
