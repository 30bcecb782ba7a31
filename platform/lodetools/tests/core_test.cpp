// The plug-in's computations in-process: every worked case on a fresh calculator, and the
// answer of a Get call whose computation fails.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "calculator.h"
#include "vector_runner.h"

namespace lodetools {
namespace {

test::EntryPoints Bind(Calculator& c) {
  return {
      [&c](auto... a) { return c.SetConditionConstants2(a...); }, [&c](auto... a) { return c.GetIntervals(a...); },
      [&c](auto... a) { return c.SetConditionConstants(a...); },  [&c](auto... a) { return c.GetIntersection(a...); },
      [&c](auto... a) { return c.GetIntersection(a...); },
  };
}

TEST(LodetoolsCore, WorkedCases) {
  for (const auto& c : test::Vectors()) {
    auto calculator = std::make_unique<Calculator>();
    test::RunCase(c, Bind(*calculator));
  }
}

// Outputs as a caller may pass them: usable ones, a null one and one with highest index -1.
TEST(LodetoolsCore, FailedComputationFillsUsableOutputs) {
  struct Case {
    const char* what;
    int32_t (*body)();
    int32_t result;
  };
  const Case cases[] = {
      {"exception", []() -> int32_t { throw std::bad_alloc(); }, LT_E_INTERNAL},
      {"refusal", [] { return LT_E_NOT_SET; }, LT_E_NOT_SET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> code(3, 7.0), length(2, 7.0), untouched(1, 7.0);
    const GetOutputs outputs{{{code.data(), 2}, {length.data(), 1}, {nullptr, 4}, {untouched.data(), -1}}};
    EXPECT_EQ(Guarded(outputs, c.body), c.result);
    EXPECT_EQ(code, std::vector<double>(3, kOutside));
    EXPECT_TRUE(std::isnan(length[0]) && std::isnan(length[1]));
    EXPECT_EQ(untouched[0], 7.0);
  }
}

TEST(LodetoolsCore, SuccessfulComputationKeepsItsOutputs) {
  std::vector<double> code{1.0};
  const GetOutputs outputs{{{code.data(), 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}}};
  EXPECT_EQ(Guarded(outputs, [] { return LT_OK; }), LT_OK);
  EXPECT_EQ(code[0], 1.0);
}

}  // namespace
}  // namespace lodetools
