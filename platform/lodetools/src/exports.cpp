// The five exports of "lodetools.so" over one process-wide calculator. The calculator's
// methods catch everything, so no exception crosses the C interface; nothing here logs,
// prints, exits or calls back.
#include "calculator.h"
#include "lodetools/lodetools.h"

namespace {
// The calculator is constant-initialized through its constexpr constructor, so it exists before
// any export can run. It starts with both constant sets empty.
constinit lodetools::Calculator calculator;
}  // namespace

extern "C" {

// Each export forwards its arguments unchanged to the matching method of the one calculator.
int32_t SetConditionConstants2(double minb, double minm, double maxm, double minz, uint8_t mode) {
  return calculator.SetConditionConstants2(minb, minm, maxm, minz, mode);
}

int32_t GetIntervals(const double* lengthIn, int64_t lengthInHi, const double* gradeIn, int64_t gradeInHi,
                     double* codeOut, int64_t codeOutHi, double* lengthOut, int64_t lengthOutHi, double* gradeOut,
                     int64_t gradeOutHi, double* meterGradeOut, int64_t meterGradeOutHi) {
  return calculator.GetIntervals(lengthIn, lengthInHi, gradeIn, gradeInHi, codeOut, codeOutHi, lengthOut, lengthOutHi,
                                 gradeOut, gradeOutHi, meterGradeOut, meterGradeOutHi);
}

int32_t SetConditionConstants(double balans, double zbalans, double minmp, double minsod, double maxm) {
  return calculator.SetConditionConstants(balans, zbalans, minmp, minsod, maxm);
}

int32_t GetIntersection(const double* fromIn, int64_t fromInHi, const double* toIn, int64_t toInHi,
                        const double* valueIn, int64_t valueInHi, double* codeOut, int64_t codeOutHi, double* lengthOut,
                        int64_t lengthOutHi, double* gradeOut, int64_t gradeOutHi, double* meterGradeOut,
                        int64_t meterGradeOutHi) {
  return calculator.GetIntersection(fromIn, fromInHi, toIn, toInHi, valueIn, valueInHi, codeOut, codeOutHi, lengthOut,
                                    lengthOutHi, gradeOut, gradeOutHi, meterGradeOut, meterGradeOutHi);
}

// This forwards to the same GetIntersection method, so it shares the SetConditionConstants set and
// gives identical results.
int32_t GetIntersectionAlone(const double* fromIn, int64_t fromInHi, const double* toIn, int64_t toInHi,
                             const double* valueIn, int64_t valueInHi, double* codeOut, int64_t codeOutHi,
                             double* lengthOut, int64_t lengthOutHi, double* gradeOut, int64_t gradeOutHi,
                             double* meterGradeOut, int64_t meterGradeOutHi) {
  return calculator.GetIntersection(fromIn, fromInHi, toIn, toInHi, valueIn, valueInHi, codeOut, codeOutHi, lengthOut,
                                    lengthOutHi, gradeOut, gradeOutHi, meterGradeOut, meterGradeOutHi);
}

}  // extern "C"
