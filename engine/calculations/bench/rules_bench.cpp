// Cost of CalcIntervalsByRules per parent on parents of 50 and of 2,000 samples (long holes
// sampled every 0.5 m), for the three measurement types. The ratio of the per-sample costs
// shows how the cost grows with n: up to 40 (= 2,000 / 50) is at most quadratic in all;
// more means a worse-than-quadratic rescan to fix.
//
//   ninja -C build rules_bench && build/bin/rules_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "calculations/rules_intervals.h"
#include "lode/test/bench.h"

namespace lode::engine {
namespace {

constexpr double kCutoff = 1, kMaxWaste = 2, kMinOre = 1;
constexpr size_t kShort = 50, kLong = 2000;

// Samples of 0.5 m with grades from a fixed seed, about a third at or above the cut-off.
std::vector<recSample> Parent(size_t n) {
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<double> grade(0.0, 1.5);
  std::vector<recSample> samples(n);
  for (size_t i = 0; i < n; ++i) {
    samples[i].ID = static_cast<int32_t>(i + 1);
    samples[i].Thickness = 0.5;
    samples[i].Grade = grade(rng);
    samples[i].MeterGrade = samples[i].Thickness * samples[i].Grade;
  }
  return samples;
}

void BM_Rules(benchmark::State& state) {
  const auto type = static_cast<uint8_t>(state.range(0));
  const auto n = static_cast<size_t>(state.range(1));
  const std::vector<recSample> samples = Parent(n);
  TRulesContext context;
  bool limit = false;
  for (auto _ : state) {
    context.SampleList = samples;
    context.Entries = samples;
    CalcIntervalsByRules(context, type, kCutoff, kMaxWaste, kMinOre);
    limit = limit || context.RoundLimitReached;
    benchmark::DoNotOptimize(context.Entries.data());
  }
  state.counters["entries"] = static_cast<double>(context.Entries.size());
  state.counters["limit"] = limit ? 1 : 0;
}

BENCHMARK(BM_Rules)->ArgsProduct({{6, 7, 8}, {kShort, kLong}})->ArgNames({"type", "n"})->Unit(benchmark::kMicrosecond);

// Microseconds per parent of both lengths, and the ratio of their per-sample costs.
void Summary(const lode::test::TimesReporter& times) {
  for (int type : {6, 7, 8}) {
    const std::string prefix = "BM_Rules/type:" + std::to_string(type) + "/n:";
    const auto s = times.Microseconds(prefix + std::to_string(kShort));
    const auto l = times.Microseconds(prefix + std::to_string(kLong));
    if (!s || !l) continue;
    const double ratio = (*l / kLong) / (*s / kShort);
    std::printf("type %d: %zu samples %.1f us/parent, %zu samples %.1f us/parent; per-sample cost ratio %.1f%s\n", type,
                kShort, *s, kLong, *l, ratio, ratio > 40 ? "  (worse than quadratic)" : "");
  }
}

}  // namespace
}  // namespace lode::engine

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lode::test::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  lode::engine::Summary(reporter);
}
