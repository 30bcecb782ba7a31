// Cost per sample of "lodetools.so" on a 50-sample parent called 100,000 times and on one
// parent of 100,000 samples, for GetIntervals and GetIntersection. The computation is
// linear, so the ratio long/short stays near 1; a growing ratio means a rescan crept in.
//
//   ninja -C build lodetools_bench && build/bin/lodetools_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <lode/dynlib.h>

#include "lodetools/lodetools.h"

namespace {

// The short runs process kShort × kShortCalls = 5,000,000 samples per iteration and the long runs
// process one parent of kLong = 100,000. Dividing by these counts in PerSample puts both on the
// same ns-per-sample scale.
constexpr size_t kShort = 50, kShortCalls = 100000, kLong = 100000;

// These are the four entry points bound by name. GetIntersectionAlone is not bound here because it
// runs the same computation as GetIntersection.
struct Plugin {
  LodetoolsSetConditionConstants2Fn set2;
  LodetoolsGetIntervalsFn intervals;
  LodetoolsSetConditionConstantsFn set;
  LodetoolsGetIntersectionFn intersection;
};

// The function-local static loads the library and sets both constant sets once, on first use. The
// constants must be set first, because until a Set call is accepted every Get call answers
// LT_E_NOT_SET and fills its outputs as failed.
const Plugin& Library() {
  static const Plugin p = [] {
    std::string error;
    const lode::DynLib lib = lode::DynLib::Open(lode::ExecutableDir() + lodetools::kLibraryName, &error);
    if (!lib.loaded()) throw std::runtime_error(error);
    Plugin p{lib.Get<LodetoolsSetConditionConstants2Fn>("SetConditionConstants2"),
             lib.Get<LodetoolsGetIntervalsFn>("GetIntervals"),
             lib.Get<LodetoolsSetConditionConstantsFn>("SetConditionConstants"),
             lib.Get<LodetoolsGetIntersectionFn>("GetIntersection")};
    // Mode 2 and zbalans 0.5 > 0 both enable the off-balance pass, so each benchmark also runs the
    // second delineation. Both families use cut-off 1, which matches the grade distribution of
    // Parent. If either Set call is refused, this throws.
    if (p.set2(1, 2, 1.5, 1.2, 2) != LT_OK || p.set(1, 0.5, 2, 1.2, 1.5) != LT_OK)
      throw std::runtime_error("constants refused");
    return p;
  }();
  return p;
}

// One parent: lengths and depths of contiguous samples, grades with about a third at or
// above the cut-off 1, from a fixed seed; and the four output arrays.
struct Parent {
  std::vector<double> length, from, to, grade, code, outLength, outGrade, meterGrade;
  int64_t hi;

  // hi is the highest index that the C interface expects, so 50 samples give hi 49. Each sample
  // starts where the previous one ended, so GetIntersection sees no depth gaps.
  explicit Parent(size_t n) : hi(static_cast<int64_t>(n) - 1) {
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> len(0.3, 1.5), g(0.0, 1.5);
    double depth = 0;
    for (size_t i = 0; i < n; ++i) {
      length.push_back(len(rng));
      from.push_back(depth);
      depth += length.back();
      to.push_back(depth);
      grade.push_back(g(rng));
    }
    // All four outputs share the inputs' extent. Any other extent would make every call answer
    // LT_E_ARRAYS.
    code = outLength = outGrade = meterGrade = std::vector<double>(n);
  }
  int32_t Intervals(const Plugin& p) {
    return p.intervals(length.data(), hi, grade.data(), hi, code.data(), hi, outLength.data(), hi, outGrade.data(), hi,
                       meterGrade.data(), hi);
  }
  int32_t Intersection(const Plugin& p) {
    return p.intersection(from.data(), hi, to.data(), hi, grade.data(), hi, code.data(), hi, outLength.data(), hi,
                          outGrade.data(), hi, meterGrade.data(), hi);
  }
};

// One body serves both functions at both sizes. Each call fully overwrites the outputs, so
// repeated calls on one Parent do the same work every time.
template <int32_t (Parent::*Call)(const Plugin&)>
void Run(benchmark::State& state, size_t samples, size_t calls) {
  const Plugin& p = Library();
  Parent parent(samples);
  for (auto _ : state) {
    for (size_t c = 0; c < calls; ++c)
      if ((parent.*Call)(p) != LT_OK) state.SkipWithError("call failed");
    // Marks the output as observed, so the compiler cannot discard the calls.
    benchmark::DoNotOptimize(parent.code.data());
  }
  // This counter holds the sample count of one iteration, not a rate. PerSample divides by it.
  state.counters["samples"] = static_cast<double>(samples * calls);
}

void BM_GetIntervals_Short(benchmark::State& s) { Run<&Parent::Intervals>(s, kShort, kShortCalls); }
void BM_GetIntervals_Long(benchmark::State& s) { Run<&Parent::Intervals>(s, kLong, 1); }
void BM_GetIntersection_Short(benchmark::State& s) { Run<&Parent::Intersection>(s, kShort, kShortCalls); }
void BM_GetIntersection_Long(benchmark::State& s) { Run<&Parent::Intersection>(s, kLong, 1); }

BENCHMARK(BM_GetIntervals_Short)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetIntervals_Long)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetIntersection_Short)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetIntersection_Long)->Unit(benchmark::kMillisecond);

// Keeps nanoseconds per sample of every run for the summary.
class PerSample : public benchmark::ConsoleReporter {
 public:
  // Only plain iteration runs are kept, not aggregates. The formula is total real seconds × 1e9 /
  // iterations / samples. For example, 0.1 s per short iteration gives 1e8 / 5e6 = 20 ns per
  // sample.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        ns_[r.run_name.function_name] =
            r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations) / r.counters.at("samples").value;
    ConsoleReporter::ReportRuns(runs);
  }
  // A function is skipped unless both its Short and Long runs were recorded, for example when a
  // filter excluded one of them.
  void Summary() const {
    for (const char* f : {"GetIntervals", "GetIntersection"}) {
      const auto s = ns_.find(std::string("BM_") + f + "_Short"), l = ns_.find(std::string("BM_") + f + "_Long");
      if (s == ns_.end() || l == ns_.end()) continue;
      const double shortNs = s->second, longNs = l->second;
      std::printf("%-16s %zu samples x %zu calls: %.1f ns/sample; one parent of %zu: %.1f ns/sample; ratio %.2f\n", f,
                  kShort, kShortCalls, shortNs, kLong, longNs, longNs / shortNs);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

// Initialize takes the benchmark flags off argv before the runs. The summary is printed after the
// console report.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  PerSample reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
}
