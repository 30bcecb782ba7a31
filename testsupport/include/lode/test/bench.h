// What the benchmarks share: the console report, keeping the real time per iteration of
// every run (the median of the repetitions when repeated) so that a benchmark can print its
// own summary (a ratio) after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lode::test {

class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        microseconds_[r.benchmark_name()] = r.real_accumulated_time * 1e6 / static_cast<double>(r.iterations);
      // With --benchmark_repetitions the median stands for the benchmark (it comes after
      // the repetitions, so it replaces the last one).
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        microseconds_[r.run_name.str()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e6;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Microseconds per iteration of the named run ("BM_Name/arg:1"); none when it did not run.
  std::optional<double> Microseconds(const std::string& name) const {
    const auto it = microseconds_.find(name);
    return it == microseconds_.end() ? std::nullopt : std::optional<double>(it->second);
  }

 private:
  std::map<std::string, double> microseconds_;
};

}  // namespace lode::test
