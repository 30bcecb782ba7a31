// Rule-based intervals: the worked cases, the window matcher, and a context used for one
// parent after another.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "calculations/rules_intervals.h"
#include "lodebase/arrays.h"

namespace lode::engine {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kCutoff = 1, kMaxWaste = 2;  // of every case but one

struct Sample {
  int32_t id;
  double thickness, grade;
};

struct Entry {
  char flag;  // 'O' ore, 'W' waste
  int32_t id;
  double thickness, meterGrade;
};

struct Case {
  const char* name;
  std::vector<uint8_t> types;
  std::vector<Sample> samples;
  double minOre;
  std::vector<uint8_t> flags;
  std::vector<Entry> entries;
  bool limitReached = false;
  double cutoff = 1;
};

bool Near(double actual, double expected) {
  return std::fabs(actual - expected) <= 1e-9 * std::max(1.0, std::fabs(expected));
}

TRulesContext Load(const std::vector<Sample>& samples) {
  TRulesContext c;
  for (const Sample& s : samples) {
    recSample r;
    r.ID = s.id;
    r.Thickness = s.thickness;
    r.Grade = s.grade;
    r.MeterGrade = s.thickness * s.grade;
    c.SampleList.push_back(r);
  }
  c.Entries = c.SampleList;
  return c;
}

// The final entries cover every run once, in order; each carries the ID of the last sample
// of its last run (the row its values are written on); no value is NaN.
void ExpectConsistent(const TRulesContext& c) {
  std::vector<int32_t> runs;
  for (const recSample& e : c.Entries) {
    ASSERT_FALSE(e.Runs.empty());
    runs.insert(runs.end(), e.Runs.begin(), e.Runs.end());
    EXPECT_EQ(e.ID, c.Intervals[static_cast<size_t>(e.Runs.back())].Samples.back().ID);
    EXPECT_FALSE(std::isnan(e.Thickness) || std::isnan(e.Grade) || std::isnan(e.MeterGrade)) << "entry " << e.ID;
  }
  std::vector<int32_t> all(c.Intervals.size());
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(runs, all);
  size_t samples = 0;
  for (const TIntervalInfo& run : c.Intervals) samples += run.Samples.size();
  EXPECT_EQ(samples, c.SampleList.size());
}

void ExpectResult(const TRulesContext& c, const Case& k) {
  std::vector<uint8_t> flags;
  for (const recSample& s : c.SampleList) flags.push_back(s.Ore);
  EXPECT_EQ(flags, k.flags) << "sample flags";
  ASSERT_EQ(c.Entries.size(), k.entries.size()) << "final entries";
  for (size_t i = 0; i < k.entries.size(); ++i) {
    const recSample& a = c.Entries[i];
    const Entry& e = k.entries[i];
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(a.Ore, e.flag == 'O' ? 1 : 0);
    EXPECT_EQ(a.ID, e.id);
    EXPECT_TRUE(Near(a.Thickness, e.thickness)) << a.Thickness;
    EXPECT_TRUE(Near(a.MeterGrade, e.meterGrade)) << a.MeterGrade;
    // An entry of several samples has the weighted grade; at zero thickness it is 0.
    if (a.Runs.size() > 1 || c.Intervals[static_cast<size_t>(a.Runs[0])].Samples.size() > 1) {
      EXPECT_TRUE(Near(a.Grade, e.thickness > 0 ? e.meterGrade / e.thickness : 0)) << a.Grade;
    }
  }
  EXPECT_EQ(c.RoundLimitReached, k.limitReached);
}

// Ore, thin waste, thin ore, waste, ore: the window of the middle ore is thick and poor.
std::vector<Sample> WindowRefused() { return {{1, 1, 5}, {2, 1, 0}, {3, 0.5, 3}, {4, 1.5, 0}, {5, 1, 5}}; }
// Ore entries of three runs each side of a thin waste; the left edge run is the poorer.
std::vector<Sample> LeftEdgeMoves() {
  return {{1, 1, 5}, {2, 1, 0}, {3, 0.5, 3}, {4, 1, 0}, {5, 1, 2}, {6, 1, 0}, {7, 1, 6}};
}
// As LeftEdgeMoves, with edge runs of equal metre-grade.
std::vector<Sample> EdgeTie() {
  return {{1, 1, 5}, {2, 1, 0}, {3, 0.5, 3}, {4, 1, 0}, {5, 1, 1.5}, {6, 0.5, 0}, {7, 1, 6}};
}

std::vector<Sample> CyclingParent() {
  return {{1, 0.5, 1.2},  {2, 1.5, 1.4},  {3, 1.5, 1.1}, {4, 0.5, 0.6},  {5, 1, 1.3},    {6, 1, 0.8},
          {7, 1.5, 1.3},  {8, 0.5, 0.2},  {9, 1, 1.5},   {10, 0.5, 0.2}, {11, 1.5, 1.4}, {12, 1, 1.3},
          {13, 1.5, 0.5}, {14, 0.5, 1.5}, {15, 1.5, 0},  {16, 1.5, 1.4}};
}

// Cut-off 1 unless stated and maximum waste 2. Samples are {ID, thickness, grade}.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"R-01 all waste", {6}, {{1, 1, 0.2}, {2, 2, 0.5}}, 0, {0, 0}, {{'W', 2, 3, 1.2}}},
      {"R-02 all ore", {6, 8}, {{1, 1, 2}, {2, 2, 1.5}, {3, 1, 1}}, 0, {1, 1, 1}, {{'O', 3, 4, 6}}},
      {"R-03 thick waste never crossed",
       {6},
       {{1, 1, 3}, {2, 2.5, 0}, {3, 1, 3}},
       0,
       {1, 0, 1},
       {{'O', 1, 1, 3}, {'W', 2, 2.5, 0}, {'O', 3, 1, 3}}},
      {"R-04 candidate after absorbing entry 0",
       {6, 7, 8},
       {{1, 1, 1.2}, {2, 1, 0}, {3, 2, 5}, {4, 3, 0}, {5, 1, 1.1}},
       0,
       {0, 0, 1, 0, 1},
       {{'W', 2, 2, 1.2}, {'O', 3, 2, 10}, {'W', 4, 3, 0}, {'O', 5, 1, 1.1}}},
      {"R-05 a failing candidate keeps its rich neighbour",
       {6, 7, 8},
       {{1, 1, 10}, {2, 1, 0}, {3, 1, 1.5}, {4, 3, 0}, {5, 1, 1.2}},
       0,
       {1, 0, 1, 0, 1},
       {{'O', 1, 1, 10}, {'W', 2, 1, 0}, {'O', 3, 1, 1.5}, {'W', 4, 3, 0}, {'O', 5, 1, 1.2}}},
      {"R-06 window refusal", {6}, WindowRefused(), 0, {1, 1, 1, 1, 1}, {{'O', 5, 5, 11.5}}},
      {"R-06", {7}, WindowRefused(), 0, {1, 1, 1, 0, 1}, {{'O', 3, 2.5, 6.5}, {'W', 4, 1.5, 0}, {'O', 5, 1, 5}}},
      {"R-06", {8}, WindowRefused(), 0, {1, 0, 1, 0, 1}, {{'O', 3, 2.5, 6.5}, {'W', 4, 1.5, 0}, {'O', 5, 1, 5}}},
      {"R-07 trimming, left edge moves", {6}, LeftEdgeMoves(), 0, {1, 1, 1, 1, 1, 1, 1}, {{'O', 7, 6.5, 14.5}}},
      {"R-07", {7}, LeftEdgeMoves(), 0, {1, 1, 1, 0, 1, 1, 1}, {{'O', 3, 2.5, 6.5}, {'W', 4, 1, 0}, {'O', 7, 3, 8}}},
      {"R-07", {8}, LeftEdgeMoves(), 0, {1, 0, 0, 0, 1, 0, 1}, {{'O', 1, 1, 5}, {'W', 4, 2.5, 1.5}, {'O', 7, 3, 8}}},
      {"R-08 edge tie, right edge moves",
       {8},
       EdgeTie(),
       0,
       {1, 0, 1, 0, 0, 0, 1},
       {{'O', 3, 2.5, 6.5}, {'W', 6, 2.5, 1.5}, {'O', 7, 1, 6}}},
      {"R-08", {7}, EdgeTie(), 0, {1, 1, 1, 0, 1, 1, 1}, {{'O', 3, 2.5, 6.5}, {'W', 4, 1, 0}, {'O', 7, 2.5, 7.5}}},
      {"R-09 thin ore, minore 1",
       {6},
       {{1, 0.5, 4}, {2, 3, 0}, {3, 0.5, 1.9}},
       1,
       {1, 0, 0},
       {{'O', 1, 0.5, 2}, {'W', 3, 3.5, 0.95}}},
      {"R-10 zero thickness", {6}, {{1, 0, 5}, {2, 1, 0}, {3, 1, 2}}, 0, {0, 0, 1}, {{'W', 2, 1, 0}, {'O', 3, 1, 2}}},
      {"R-10 zero thickness only", {6}, {{1, 0, 2}, {2, 0, 3}}, 0, {1, 1}, {{'O', 2, 0, 0}}},
      {"R-11 NULL grade", {6}, {{1, 1, 2}, {2, 1, kNullDouble}, {3, 1, 2}}, 0, {1, 1, 1}, {{'O', 3, 3, 4}}},
      {"R-11 NaN grade", {6}, {{1, 1, 2}, {2, 1, kNaN}, {3, 1, 2}}, 0, {1, 1, 1}, {{'O', 3, 3, 4}}},
      {"R-12 growing cycles",
       {6},
       {{1, 1, 4}, {2, 1, 0}, {3, 1, 2.5}, {4, 1, 0}, {5, 1, 1.5}, {6, 1, 0}, {7, 1, 4}},
       0,
       {1, 1, 1, 0, 0, 0, 1},
       {{'O', 3, 3, 6.5}, {'W', 6, 3, 1.5}, {'O', 7, 1, 4}},
       true},
      // The only neighbour lies left, with a metre-grade below -1: it is still the neighbour.
      {"negative cut-off and grades",
       {6},
       {{1, 1, -2}, {2, 1, -10}, {3, 1, 3}},
       0,
       {0, 0, 1},
       {{'W', 2, 2, -12}, {'O', 3, 1, 3}},
       false,
       -5},
      // A state of the cycle recurs with other marks before the cycle closes.
      {"cycle recurring with other marks",
       {6},
       {{1, 1, 1.4},
        {2, 0.5, 0.2},
        {3, 1.5, 1.1},
        {4, 0.5, 0.7},
        {5, 0.5, 0.5},
        {6, 1, 1},
        {7, 1.5, 0.9},
        {8, 0.5, 1.4},
        {9, 0.5, 0.9},
        {10, 0.5, 1.3}},
       0,
       {1, 0, 1, 0, 0, 0, 0, 1, 1, 1},
       {{'O', 1, 1, 1.4}, {'W', 2, 0.5, 0.1}, {'O', 3, 1.5, 1.65}, {'W', 7, 3.5, 2.95}, {'O', 10, 1.5, 1.8}},
       true},
      // Cycles of every type, with a lead-in, ending where the rounds stand at the bound.
      {"cycling parent",
       {6},
       CyclingParent(),
       0,
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1},
       {{'O', 12, 12, 13.8}, {'W', 13, 1.5, 0.75}, {'O', 14, 0.5, 0.75}, {'W', 15, 1.5, 0}, {'O', 16, 1.5, 2.1}},
       true},
      {"cycling parent",
       {7},
       CyclingParent(),
       0,
       {1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1},
       {{'O', 5, 5, 5.95},
        {'W', 6, 1, 0.8},
        {'O', 12, 6, 7.05},
        {'W', 13, 1.5, 0.75},
        {'O', 14, 0.5, 0.75},
        {'W', 15, 1.5, 0},
        {'O', 16, 1.5, 2.1}},
       true},
      {"cycling parent",
       {8},
       CyclingParent(),
       0,
       {1, 1, 1, 0, 0, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1},
       {{'O', 3, 3.5, 4.35},
        {'W', 6, 2.5, 2.4},
        {'O', 12, 6, 7.05},
        {'W', 13, 1.5, 0.75},
        {'O', 14, 0.5, 0.75},
        {'W', 15, 1.5, 0},
        {'O', 16, 1.5, 2.1}},
       true},
  };
  return cases;
}

const Case& Named(const std::string& name) {
  for (const Case& k : Cases())
    if (k.name == name) return k;
  throw std::runtime_error("no case " + name);
}

TEST(RulesIntervals, WorkedCases) {
  for (const Case& k : Cases()) {
    for (uint8_t type : k.types) {
      SCOPED_TRACE(std::string(k.name) + ", type " + std::to_string(type));
      TRulesContext c = Load(k.samples);
      EXPECT_EQ(CalcIntervalsByRules(c, type, k.cutoff, kMaxWaste, k.minOre), 0);
      ExpectResult(c, k);
      ExpectConsistent(c);
    }
  }
}

// Non-finite and negative thicknesses count as 0, missing grades as 0.
TEST(RulesIntervals, UnusableThicknessesAndGradesCountAsZero) {
  for (double bad :
       {kNaN, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), -2.0, kNullDouble}) {
    SCOPED_TRACE(bad);
    TRulesContext c = Load({{1, 1, 2}, {2, bad, 3}, {3, 1, 0}, {4, 1, std::numeric_limits<double>::infinity()}});
    CalcIntervalsByRules(c, 6, kCutoff, kMaxWaste, 0);
    ExpectResult(c, {"", {6}, {}, 0, {1, 1, 0, 0}, {{'O', 2, 1, 2}, {'W', 4, 2, 0}}});
    ExpectConsistent(c);
  }
}

// One context serves parent after parent: nothing of the previous call shows.
TEST(RulesIntervals, ContextServesTheNextParent) {
  const Case& cycling = Named("R-12 growing cycles");
  const Case& allOre = Named("R-02 all ore");
  TRulesContext c = Load(cycling.samples);
  CalcIntervalsByRules(c, 8, kCutoff, kMaxWaste, 0);
  ASSERT_TRUE(c.RoundLimitReached);
  TRulesContext next = Load(allOre.samples);
  c.SampleList = next.SampleList;
  c.Entries = next.Entries;
  CalcIntervalsByRules(c, 8, kCutoff, kMaxWaste, 0);
  ExpectResult(c, allOre);
  ExpectConsistent(c);
  EXPECT_EQ(c.RunSnapshot.size(), 1u);
}

// Keys match whole run numbers at consecutive positions inside the window.
TEST(RulesIntervals, WindowMatcher) {
  struct Row {
    TRunKey key;
    std::vector<int32_t> runs;
    size_t first, last;  // window of positions
    bool match;
  };
  const Row rows[] = {
      {{1, 12, 13}, {11, 12, 13}, 0, 2, false},  {{1, 12, 13}, {1, 12, 13}, 0, 2, true},
      {{3, 4, 5}, {2, 3, 4, 5, 6}, 0, 4, true},  {{1, 2, 3}, {0, 1, 2}, 0, 2, false},
      {{3, 4, 5}, {2, 3, 4, 5, 6}, 2, 4, false},  // starts before the window
      {{3, 4, 5}, {2, 3, 4, 5, 6}, 0, 2, false},  // ends after it
      {{3, 5, 4}, {2, 3, 4, 5, 6}, 0, 4, false},  // out of order
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.key) + " in " + ::testing::PrintToString(r.runs));
    EXPECT_EQ(RunPositions(r.runs).Consecutive(r.key, r.first, r.last), r.match);
  }
}

}  // namespace
}  // namespace lode::engine
