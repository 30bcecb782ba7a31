#include "intervals.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "lodetools/lodetools.h"

namespace lodetools {
namespace {

constexpr double kNullTolerance = 1e-5;
constexpr double kRelativeSlack = 1e-9;  // every threshold is met within this share of itself
constexpr double kMinGap = 1e-6;  // a shorter distance between samples is no gap
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool Missing(double x) { return !std::isfinite(x) || std::fabs(x - kNullMarker) <= kNullTolerance; }
double EffectiveGrade(double v) { return Missing(v) || v < 0 ? 0.0 : v; }
double Slack(double b) { return kRelativeSlack * std::max(1.0, std::fabs(b)); }
bool Ge(double a, double b) { return a >= b - Slack(b); }
bool Le(double a, double b) { return a <= b + Slack(b); }
bool BadConstant(double x) { return !std::isfinite(x) || x < 0; }

// ge(grade, cutoff), with the slack worked out once.
struct OreTest {
  explicit OreTest(double cutoff) : from(cutoff - Slack(cutoff)) {}
  double from;
};

// One parent along its line: sample pieces and depth gaps, in order.
class Line {
 public:
  static constexpr size_t kGap = static_cast<size_t>(-1);

  explicit Line(size_t samples) { pieces_.reserve(samples); }

  void AddSample(double length, double grade, size_t sample) { pieces_.push_back({length, grade, sample}); }
  void AddGap(double length) { pieces_.push_back({length, 0.0, kGap}); }

  size_t size() const { return pieces_.size(); }
  double Length(size_t i) const { return pieces_[i].length; }
  double MeterGrade(size_t i) const { return pieces_[i].length * pieces_[i].grade; }
  size_t Sample(size_t i) const { return pieces_[i].sample; }
  // Gaps and zero grades are never ore, whatever the cut-off.
  bool Ore(size_t i, const OreTest& test) const {
    const Piece& p = pieces_[i];
    return p.sample != kGap && p.grade > 0 && p.grade >= test.from;
  }

 private:
  struct Piece {
    double length, grade;
    size_t sample;
  };
  std::vector<Piece> pieces_;
};

// Pieces [first, end) with their summed length L and metre-grade M.
struct Span {
  size_t first = 0, end = 0;
  double L = 0, M = 0;
};

struct Interval {
  size_t first, end;
  bool balance;
  OreTest ore;  // of the cut-off it was delineated at: it tells its ore pieces from its interlayers
};

struct Pass {
  OreTest ore;  // c: ore pieces have a grade >= c
  double maxInterlayer;  // W: an included non-ore run is at most this long
  double target;  // T: a merge must keep the composite grade >= T
  bool balance;
};

// The run of pieces from i on that share the ore state of piece i, up to end.
Span RunFrom(const Line& line, size_t i, size_t end, const OreTest& test) {
  const bool ore = line.Ore(i, test);
  Span s{i, i, 0, 0};
  for (; s.end < end && line.Ore(s.end, test) == ore; ++s.end) {
    s.L += line.Length(s.end);
    s.M += line.MeterGrade(s.end);
  }
  return s;
}

// Candidates start on an ore run and grow down the line by (interlayer, ore run) pairs while
// the interlayer is short enough and the composite meets the target; the first possible
// merge is taken. Each accepted candidate is appended to out. Every piece is scanned at most
// twice, so the pass is linear.
template <class Accept>
void Delineate(const Line& line, size_t lo, size_t hi, const Pass& pass, Accept accept, std::vector<Interval>& out) {
  size_t i = lo;
  while (i < hi) {
    const Span first = RunFrom(line, i, hi, pass.ore);
    if (!line.Ore(i, pass.ore)) {
      i = first.end;
      continue;
    }
    Span c = first;
    while (c.end < hi) {
      const Span interlayer = RunFrom(line, c.end, hi, pass.ore);
      if (interlayer.end >= hi || !Le(interlayer.L, pass.maxInterlayer)) break;
      const Span next = RunFrom(line, interlayer.end, hi, pass.ore);
      const double L = c.L + interlayer.L + next.L, M = c.M + interlayer.M + next.M;
      if (!Ge(M / L, pass.target)) break;
      c = {c.first, next.end, L, M};
    }
    if (accept(c.L, c.M)) out.push_back({c.first, c.end, pass.balance, pass.ore});
    i = c.end;
  }
}

// Runs delineate(lo, hi, found) on every stretch outside the given (sorted) balance
// intervals and answers all intervals in line order.
template <class DelineateStretch>
std::vector<Interval> WithOffBalance(const Line& line, const std::vector<Interval>& balance,
                                     DelineateStretch delineate) {
  std::vector<Interval> all;
  size_t from = 0;
  for (const Interval& b : balance) {
    if (from < b.first) delineate(from, b.first, all);
    all.push_back(b);
    from = b.end;
  }
  if (from < line.size()) delineate(from, line.size(), all);
  return all;
}

void WriteTotals(const Line& line, size_t first, size_t end, const Outputs& out) {
  double L = 0, M = 0;
  size_t last = Line::kGap;
  for (size_t i = first; i < end; ++i) {
    L += line.Length(i);
    M += line.MeterGrade(i);
    if (line.Sample(i) != Line::kGap) last = line.Sample(i);
  }
  if (last == Line::kGap) return;  // only depth gaps: nothing to write on
  out.length[last] = L;
  out.grade[last] = M / L;
  out.meterGrade[last] = M;
}

// Codes of the accepted intervals (sorted, disjoint), then the totals of every interval and
// of every stretch between them on its last sample.
void Write(const Line& line, const std::vector<Interval>& intervals, const Outputs& out) {
  std::fill(out.code.begin(), out.code.end(), static_cast<double>(kOutside));
  std::fill(out.length.begin(), out.length.end(), kNaN);
  std::fill(out.grade.begin(), out.grade.end(), kNaN);
  std::fill(out.meterGrade.begin(), out.meterGrade.end(), kNaN);
  size_t from = 0;
  for (const Interval& v : intervals) {
    const int ore = v.balance ? kBalanceOre : kOffBalanceOre;
    const int interlayer = v.balance ? kBalanceInterlayer : kOffBalanceInterlayer;
    for (size_t i = v.first; i < v.end; ++i)
      if (line.Sample(i) != Line::kGap) out.code[line.Sample(i)] = line.Ore(i, v.ore) ? ore : interlayer;
    if (from < v.first) WriteTotals(line, from, v.first, out);
    WriteTotals(line, v.first, v.end, out);
    from = v.end;
  }
  if (from < line.size()) WriteTotals(line, from, line.size(), out);
}

}  // namespace

int32_t Validate(const IntervalsConstants& k) {
  if (BadConstant(k.minb) || BadConstant(k.minm) || BadConstant(k.maxm) || BadConstant(k.minz)) return LT_E_VALUE;
  if (k.mode > 2) return LT_E_MODE;
  if (k.minb == 0) return LT_E_CUTOFF;
  return LT_OK;
}

int32_t Validate(const IntersectionConstants& k) {
  if (BadConstant(k.balans) || BadConstant(k.zbalans) || BadConstant(k.minmp) || BadConstant(k.minsod) ||
      BadConstant(k.maxm))
    return LT_E_VALUE;
  if (k.balans == 0) return LT_E_CUTOFF;
  if (k.zbalans > k.balans) return LT_E_ZBALANS;
  return LT_OK;
}

void ComputeIntervals(std::span<const double> length, std::span<const double> grade, const IntervalsConstants& k,
                      const Outputs& out) {
  Line line(length.size());
  for (size_t i = 0; i < length.size(); ++i)
    if (std::isfinite(length[i]) && length[i] > 0) line.AddSample(length[i], EffectiveGrade(grade[i]), i);

  const double g1 = std::max(k.minb, k.minz);
  // The grade diluted with zero grade to the minimum thickness.
  auto diluted = [&k](double L, double M) { return M / std::max(L, k.minm); };
  std::vector<Interval> found;
  Delineate(
      line, 0, line.size(), {OreTest(k.minb), k.maxm, g1, true},
      [&](double L, double M) { return k.mode == 0 ? Ge(L, k.minm) && Ge(M / L, g1) : Ge(diluted(L, M), g1); }, found);
  if (k.mode == 2) {
    found = WithOffBalance(line, found, [&](size_t lo, size_t hi, std::vector<Interval>& all) {
      Delineate(
          line, lo, hi, {OreTest(k.minb), k.maxm, k.minb, false},
          [&](double L, double M) { return Ge(diluted(L, M), k.minb); }, all);
    });
  }
  Write(line, found, out);
}

void ComputeIntersection(std::span<const double> from, std::span<const double> to, std::span<const double> value,
                         const IntersectionConstants& k, const Outputs& out) {
  Line line(from.size());
  bool first = true;
  double previousTo = 0;
  for (size_t i = 0; i < from.size(); ++i) {
    if (Missing(from[i]) || Missing(to[i])) continue;
    const double length = to[i] - from[i];
    if (!(length > 0) || !std::isfinite(length)) continue;  // zero-length and reversed samples are left out
    // Overlaps are neither clipped nor sorted: only a positive distance is a gap.
    if (!first && from[i] - previousTo > kMinGap) line.AddGap(from[i] - previousTo);
    line.AddSample(length, EffectiveGrade(value[i]), i);
    previousTo = to[i];
    first = false;
  }

  const double g1 = std::max(k.balans, k.minsod);
  std::vector<Interval> found;
  Delineate(
      line, 0, line.size(), {OreTest(k.balans), k.maxm, g1, true},
      [&](double L, double M) { return Ge(M / L, g1) && Ge(M, k.minmp); }, found);
  if (k.zbalans > 0) {
    found = WithOffBalance(line, found, [&](size_t lo, size_t hi, std::vector<Interval>& all) {
      Delineate(
          line, lo, hi, {OreTest(k.zbalans), k.maxm, k.zbalans, false},
          [&](double, double M) { return Ge(M, k.minmp); }, all);
    });
  }
  Write(line, found, out);
}

}  // namespace lodetools
