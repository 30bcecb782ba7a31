// Rule-based intervals of condition columns (measurement types 6, 7 and 8): one parent's
// samples, in depth order, flagged ore or waste and grouped into alternating ore and waste
// intervals. No database and no engine objects: the driver puts the samples into a context,
// calls CalcIntervalsByRules and writes back the sample flags and the final entries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lode::engine {

// One sample, or an entry: consecutive samples taken together.
struct recSample {
  int32_t ID = 0;  // row ID; for an entry, the ID of its last sample
  int32_t Num = 0;  // run number; an entry carries that of its last run
  std::vector<int32_t> Runs;  // numbers of the runs that make up the entry, in order
  double Thickness = 0;
  double Grade = 0;  // for an entry MeterGrade / Thickness, 0 at zero thickness
  double MeterGrade = 0;  // Thickness x Grade, summed over merged samples
  uint8_t Ore = 0;  // 1 ore, 0 waste

  bool operator==(const recSample&) const = default;
};

// The Num of three consecutive entries.
using TRunKey = std::array<int32_t, 3>;

// Three consecutive entries that start with a waste entry, as they were before a merge.
struct recM_C {
  TRunKey Key{};
  double Thickness = 0;  // the three thicknesses summed
  double Grade = 0;  // the three metre-grades summed, divided by that thickness (0 at zero thickness)

  bool operator==(const recM_C&) const = default;
};

// One run as first formed: consecutive samples of one flag.
struct TIntervalInfo {
  int32_t Start = 0;  // the run's number
  std::vector<recSample> Samples;  // copies of its samples, flagged
  uint8_t Ore = 0;  // the run's flag, set only for runs of two or more samples
};

// The edge run of an ore entry, which type 8 may move into the thin waste beside it.
struct TEdgeInfo {
  double Value = 0;  // metre-grade of the run in RunSnapshot
  uint8_t Which = 0;  // 0 the entry's first run, 1 its last run
  int32_t Index = 0;  // position of the entry
};

// All state of one calculation.
struct TRulesContext {
  // In: the parent's samples in depth order with ID, Thickness and Grade. Out: their Ore.
  std::vector<recSample> SampleList;
  // Out: the final entries, ore and waste alternating. Rebuilt from SampleList by every call.
  std::vector<recSample> Entries;
  std::vector<recSample> RunSnapshot;  // the entries as numbered, one per run (type 8)
  std::vector<recM_C> Triples;  // the windows recorded by the latest merge
  std::vector<TIntervalInfo> Intervals;
  // The rounds that grow ore entries reached their bound, 4n^2 + 16 for n runs: they can
  // cycle, and then the entries are left as they stand at the bound. For the driver's log.
  bool RoundLimitReached = false;
};

// typmest 6 merges ore entries across thin waste whenever both combined grades reach the
// cut-off; 7 and 8 also refuse a merge across a recorded waste-ore-waste window that is
// thicker than maxWaste and poorer than the cut-off; 8 moves poor edge runs of ore entries
// into the thin waste between them and flags only the ore samples of ore entries. Any other
// value works as 6. Missing grades (NaN, infinite, the NULL marker) count as 0; a thickness
// that is not a finite number >= 0 counts as 0. Answers 0.
int32_t CalcIntervalsByRules(TRulesContext& context, uint8_t typmest, double cutoff, double maxWaste, double minOre);

// Where each run stands in one sequence of distinct run numbers, so that a window's key is
// matched against whole numbers in constant time ("1,12,13" never matches inside 11,12,13).
class RunPositions {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  RunPositions() = default;
  explicit RunPositions(std::span<const int32_t> runs);

  size_t Of(int32_t run) const;  // npos for a run not in the sequence
  // Whether the key's runs are three consecutive elements within positions first..last.
  bool Consecutive(const TRunKey& key, size_t first, size_t last) const;

 private:
  std::vector<size_t> position_;  // by run number
};

}  // namespace lode::engine
