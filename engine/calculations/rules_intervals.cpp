#include "calculations/rules_intervals.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "lodebase/arrays.h"

namespace lode::engine {

RunPositions::RunPositions(std::span<const int32_t> runs) {
  for (size_t p = 0; p < runs.size(); ++p) {
    if (runs[p] < 0) continue;
    const auto run = static_cast<size_t>(runs[p]);
    if (run >= position_.size()) position_.resize(run + 1, npos);
    position_[run] = p;
  }
}

size_t RunPositions::Of(int32_t run) const {
  return run >= 0 && static_cast<size_t>(run) < position_.size() ? position_[static_cast<size_t>(run)] : npos;
}

bool RunPositions::Consecutive(const TRunKey& key, size_t first, size_t last) const {
  const size_t p = Of(key[0]);
  return p != npos && p >= first && p + 2 <= last && Of(key[1]) == p + 1 && Of(key[2]) == p + 2;
}

namespace {

constexpr double kNullTolerance = 1e-5;

double Quotient(double meterGrade, double thickness) { return thickness > 0 ? meterGrade / thickness : 0.0; }

double UsableThickness(double t) { return std::isfinite(t) && t >= 0 ? t : 0.0; }

double UsableGrade(double g) { return !std::isfinite(g) || std::fabs(g - kNullDouble) <= kNullTolerance ? 0.0 : g; }

using Pos = int64_t;  // an entry position; -1 for none

// Everything the rounds of growing depend on, as it stands.
struct GrowView {
  const std::vector<recSample>& entries;
  const std::vector<recSample>& backup;
  const std::vector<recM_C>& triples;
  const std::unordered_set<int32_t>& marks;
  Pos candidate;
};

// Brent's cycle detection over the states after a restore or a window refusal: every cycle
// of rounds holds one of them (only a restore undoes merges; without merges only a window
// refusal forgets marks). One state is kept and compared exactly.
class CycleFinder {
 public:
  // The number of rounds after which the state recurs, or 0 while none is known.
  uint64_t Period(const GrowView& now, uint64_t round) {
    if (saved_ && saved_->entries == now.entries && saved_->backup == now.backup && saved_->triples == now.triples &&
        saved_->marks == now.marks && saved_->candidate == now.candidate)
      return round - savedRound_;
    if (++sinceSaved_ >= power_ || !saved_) {
      saved_ = Saved{now.entries, now.backup, now.triples, now.marks, now.candidate};
      savedRound_ = round;
      power_ *= 2;
      sinceSaved_ = 0;
    }
    return 0;
  }

 private:
  struct Saved {
    std::vector<recSample> entries, backup;
    std::vector<recM_C> triples;
    std::unordered_set<int32_t> marks;
    Pos candidate;
  };
  std::optional<Saved> saved_;
  uint64_t savedRound_ = 0, power_ = 1, sinceSaved_ = 0;
};

class RulesCalculation {
 public:
  RulesCalculation(TRulesContext& context, uint8_t typmest, double cutoff, double maxWaste, double minOre)
      : c_(context),
        e_(context.Entries),
        windowTest_(typmest == 7 || typmest == 8),
        trimEdges_(typmest == 8),
        cutoff_(cutoff),
        maxWaste_(maxWaste),
        minOre_(minOre) {}

  void Run() {
    c_.RoundLimitReached = false;
    c_.Intervals.clear();
    c_.RunSnapshot.clear();
    c_.Triples.clear();
    Load();
    if (e_.empty()) return;
    FormRuns();
    Number();
    Grow();
    if (trimEdges_) TrimEdges();
    DropThinOre();
    FlagSamples();
  }

 private:
  bool Exists(Pos k) const { return k >= 0 && k < Size(); }
  Pos Size() const { return static_cast<Pos>(e_.size()); }
  recSample& At(Pos k) { return e_[static_cast<size_t>(k)]; }

  // Flags, on finite copies of the samples. A zero-thickness sample keeps its own grade.
  void Load() {
    e_ = c_.SampleList;
    for (recSample& s : e_) {
      s.Thickness = UsableThickness(s.Thickness);
      s.Grade = UsableGrade(s.Grade);
      s.MeterGrade = s.Thickness * s.Grade;
      s.Ore = s.Grade < cutoff_ ? 0 : 1;
    }
  }

  // Runs: equal neighbours become one entry per run, in one pass. The windows recorded by
  // these joins carry no run numbers yet, and nothing reads them.
  void FormRuns() {
    std::vector<recSample> runs;
    for (const recSample& s : e_) {
      if (!runs.empty() && runs.back().Ore == s.Ore) {
        TIntervalInfo& run = c_.Intervals.back();
        run.Ore = s.Ore;
        run.Samples.push_back(s);
        recSample& r = runs.back();
        r.Thickness += s.Thickness;
        r.MeterGrade += s.MeterGrade;
        r.Grade = Quotient(r.MeterGrade, r.Thickness);
        r.ID = s.ID;
        r.Num = s.Num;
      } else {
        c_.Intervals.push_back({static_cast<int32_t>(runs.size()), {s}, 0});
        runs.push_back(s);
      }
    }
    e_ = std::move(runs);
  }

  // Numbering: entry i is run i.
  void Number() {
    std::vector<int32_t> all;
    for (size_t i = 0; i < e_.size(); ++i) {
      e_[i].Num = static_cast<int32_t>(i);
      e_[i].Runs = {static_cast<int32_t>(i)};
      all.push_back(static_cast<int32_t>(i));
    }
    if (trimEdges_) c_.RunSnapshot = e_;
    // Until edges are trimmed every entry holds a stretch of consecutive runs, in order, so a window of
    // entries is a stretch of this sequence.
    positions_ = RunPositions(all);
  }

  // Growing: ore entries grow across thin waste, the richest first. Marks are forgotten at
  // every merge attempt and a restore undoes absorptions, so the rounds can cycle; they are
  // bounded. A cycle repeats until the bound, so once one shows, whole periods are skipped:
  // the entries end as they would stand at the bound.
  void Grow() {
    const auto n = static_cast<uint64_t>(e_.size());
    const uint64_t limit = 4 * n * n + 16;
    uint64_t arrivals = 0;
    CycleFinder cycles;
    bool skipped = false;
    Pos c = NextCandidate();
    while (c >= 0) {
      ++arrivals;
      if (checkpoint_ && !skipped && arrivals <= limit) {
        if (const uint64_t period = cycles.Period({e_, backup_, c_.Triples, marks_, c}, arrivals); period > 0) {
          arrivals = limit + 1 - (limit + 1 - arrivals) % period;
          skipped = true;
        }
      }
      checkpoint_ = false;
      if (arrivals > limit) {
        c_.RoundLimitReached = true;
        return;
      }
      Pos nb = ChooseNeighbour(c);
      if (nb < 0) return;
      Pos d = c > nb ? -1 : 1;
      if (At(c + d).Thickness > maxWaste_) {
        d = -d;
        nb = c + 2 * d;
        if (!Exists(c + d)) {
          c = MarkAndNext(RestoreBackup(c));
          checkpoint_ = true;
          continue;
        }
        if (!Exists(nb) || At(c + d).Thickness > maxWaste_) {
          c = MarkAndNext(c);
          continue;
        }
      }
      const Pos w = c + d;
      const bool candidateMeets = Meets(c, w), neighbourMeets = Meets(nb, w);
      // Only the candidate's side fails: the neighbour, maybe the richest entry, stays ore.
      if (!candidateMeets && neighbourMeets) {
        c = MarkAndNext(c);
        continue;
      }
      ClearMarks();
      if (candidateMeets && neighbourMeets) {
        if (windowTest_) {
          const recM_C window = FindTriple(c, nb);
          if (maxWaste_ < window.Thickness && cutoff_ > window.Grade) {
            c = MarkAndNext(c);
            checkpoint_ = true;
            continue;
          }
        }
        Merge(c, nb, 1);
        c = std::min(c, nb);
      } else {
        // The neighbour goes to waste with the waste on both of its sides. The candidate
        // keeps its ID; entries removed before it move it down.
        backup_ = e_;
        const Pos lo = std::max<Pos>(std::min(w, nb + d), 0), hi = std::min(std::max(w, nb + d), Size() - 1);
        Merge(w, nb + d, 0);
        if (d < 0) c -= hi - lo;
      }
    }
  }

  // A merge attempt's combined grade of entry k with the waste; a zero thickness counts as below
  // the cut-off.
  bool Meets(Pos k, Pos waste) {
    const double t = At(k).Thickness + At(waste).Thickness;
    return t > 0 && (At(k).MeterGrade + At(waste).MeterGrade) / t >= cutoff_;
  }

  // The ore entry two places left or right with the larger metre-grade, the right one on ties.
  Pos ChooseNeighbour(Pos k) {
    const bool left = Exists(k - 2), right = Exists(k + 2);
    if (!left && !right) return -1;
    if (!left || !right) return left ? k - 2 : k + 2;
    return At(k - 2).MeterGrade <= At(k + 2).MeterGrade ? k + 2 : k - 2;
  }

  // The unmarked ore entry of the largest metre-grade, the first of equals, while more than
  // one ore entry is unmarked; -1 otherwise. The order is kept until the entries change and
  // read from a cursor until the marks are forgotten, so a round costs no scan.
  Pos NextCandidate() {
    if (orderStale_) {
      order_.clear();
      for (Pos k = 0; k < Size(); ++k)
        if (At(k).Ore) order_.push_back(k);
      std::stable_sort(order_.begin(), order_.end(),
                       [this](Pos a, Pos b) { return At(a).MeterGrade > At(b).MeterGrade; });
      cursor_ = 0;
      orderStale_ = false;
    }
    if (order_.size() <= marks_.size() + 1) return -1;
    while (cursor_ < order_.size() && marks_.contains(At(order_[cursor_]).ID)) ++cursor_;
    if (cursor_ == order_.size()) return -1;
    const Pos c = order_[cursor_];
    return At(c).MeterGrade > -1.0 ? c : -1;  // the running maximum starts at -1
  }

  Pos MarkAndNext(Pos c) {
    marks_.insert(At(c).ID);
    return NextCandidate();
  }

  void ClearMarks() {
    marks_.clear();
    cursor_ = 0;
  }

  // The entries as they were before the latest absorption, merges after it included; the
  // candidate is found again by its ID.
  Pos RestoreBackup(Pos c) {
    if (backup_.empty()) return c;
    const int32_t id = At(c).ID;
    e_.swap(backup_);
    backup_.clear();
    orderStale_ = true;
    const auto it = std::find_if(e_.begin(), e_.end(), [id](const recSample& s) { return s.ID == id; });
    return it != e_.end() ? it - e_.begin() : std::min(c, Size() - 1);
  }

  // The first recorded window, in table order, whose runs lie consecutively in the runs of
  // the entries from a to b; with none, a window of thickness and grade -1.
  recM_C FindTriple(Pos a, Pos b) {
    const size_t first = positions_.Of(At(std::min(a, b)).Runs.front());
    const size_t last = positions_.Of(At(std::max(a, b)).Runs.back());
    for (const recM_C& t : c_.Triples)
      if (positions_.Consecutive(t.Key, first, last)) return t;
    return {{}, -1.0, -1.0};
  }

  void RecordTriples() {
    c_.Triples.clear();
    for (size_t i = 0; i + 2 < e_.size(); ++i) {
      if (e_[i].Ore) continue;
      const double t = e_[i].Thickness + e_[i + 1].Thickness + e_[i + 2].Thickness;
      const double m = e_[i].MeterGrade + e_[i + 1].MeterGrade + e_[i + 2].MeterGrade;
      c_.Triples.push_back({{e_[i].Num, e_[i + 1].Num, e_[i + 2].Num}, t, Quotient(m, t)});
    }
  }

  // Entries a..b (limited to the list) become one entry with the given flag, carrying the
  // ID and Num of the last.
  void Merge(Pos a, Pos b, uint8_t flag) {
    RecordTriples();
    const Pos lo = std::max<Pos>(std::min(a, b), 0), hi = std::min(std::max(a, b), Size() - 1);
    recSample& into = At(lo);
    for (Pos k = lo + 1; k <= hi; ++k) {
      const recSample& s = At(k);
      into.Thickness += s.Thickness;
      into.MeterGrade += s.MeterGrade;
      into.Runs.insert(into.Runs.end(), s.Runs.begin(), s.Runs.end());
    }
    into.Grade = Quotient(into.MeterGrade, into.Thickness);
    into.Ore = flag;
    into.ID = At(hi).ID;
    into.Num = At(hi).Num;
    e_.erase(e_.begin() + lo + 1, e_.begin() + hi + 1);
    orderStale_ = true;
  }

  void JoinEqualNeighbours() {
    for (Pos i = 0; i + 1 < Size();) {
      if (At(i).Ore == At(i + 1).Ore) {
        Merge(i, i + 1, At(i + 1).Ore);
      } else {
        ++i;
      }
    }
  }

  Pos NextWasteIndex(Pos k) {
    for (Pos j = std::max<Pos>(k + 1, 1); j < Size(); ++j)
      if (!At(j).Ore) return j;
    return -1;
  }

  // Edge trimming (type 8): a thin waste between two ore entries of several runs takes their poorer
  // edge runs, two at a time, while it stays thin.
  void TrimEdges() {
    const auto ore = std::count_if(e_.begin(), e_.end(), [](const recSample& s) { return s.Ore != 0; });
    const auto waste = Size() - ore;
    for (Pos w = NextWasteIndex(-1); waste >= 1 && ore >= 2 && 0 < w && w < Size() - 1; w = NextWasteIndex(w)) {
      // Ore entries begin and end on ore runs, so one of more than one run has at least three.
      while (At(w).Thickness <= maxWaste_ && At(w - 1).Runs.size() > 1 && At(w + 1).Runs.size() > 1) {
        const int32_t leftRun = At(w - 1).Runs.back(), rightRun = At(w + 1).Runs.front();
        const TEdgeInfo left{Snapshot(leftRun).MeterGrade, 1, static_cast<int32_t>(w - 1)};
        const TEdgeInfo right{Snapshot(rightRun).MeterGrade, 0, static_cast<int32_t>(w + 1)};
        ShiftEdge(w, left.Value < right.Value ? left : right);
      }
    }
    JoinEqualNeighbours();
  }

  const recSample& Snapshot(int32_t run) const { return c_.RunSnapshot[static_cast<size_t>(run)]; }

  // Two runs of entry edge.Index move into waste w; then every entry is summed again from
  // the snapshot and named after the last sample of its last run, so that its values are
  // written on a row of its own.
  void ShiftEdge(Pos w, const TEdgeInfo& edge) {
    std::vector<int32_t>& from = At(edge.Index).Runs;
    std::vector<int32_t>& into = At(w).Runs;
    if (edge.Which == 0) {
      into.insert(into.end(), from.begin(), from.begin() + 2);
      from.erase(from.begin(), from.begin() + 2);
    } else {
      into.insert(into.begin(), from.end() - 2, from.end());
      from.erase(from.end() - 2, from.end());
    }
    for (recSample& s : e_) {
      s.Thickness = 0;
      s.MeterGrade = 0;
      for (int32_t run : s.Runs) {
        s.Thickness += Snapshot(run).Thickness;
        s.MeterGrade += Snapshot(run).MeterGrade;
      }
      s.Grade = Quotient(s.MeterGrade, s.Thickness);
      s.Num = s.Runs.back();
      s.ID = Snapshot(s.Num).ID;
    }
  }

  // Thin ore: an ore entry thinner than minOre stays ore only when, diluted with zero grade to
  // minOre, it still meets the cut-off.
  void DropThinOre() {
    for (recSample& s : e_)
      if (s.Ore && s.Thickness < minOre_ && !(s.MeterGrade >= cutoff_ * minOre_)) s.Ore = 0;
    JoinEqualNeighbours();
  }

  // Sample flags, through the runs of each final entry: types 6 and 7 take the entry's flag,
  // type 8 the sample's own flag inside ore entries and 0 elsewhere.
  void FlagSamples() {
    std::vector<size_t> firstSample;
    size_t next = 0;
    for (const TIntervalInfo& run : c_.Intervals) {
      firstSample.push_back(next);
      next += run.Samples.size();
    }
    for (recSample& s : c_.SampleList) s.Ore = 0;
    for (const recSample& entry : e_) {
      for (int32_t r : entry.Runs) {
        const TIntervalInfo& run = c_.Intervals[static_cast<size_t>(r)];
        for (size_t j = 0; j < run.Samples.size(); ++j) {
          const uint8_t own = run.Samples[j].Ore;
          c_.SampleList[firstSample[static_cast<size_t>(r)] + j].Ore = trimEdges_ ? (entry.Ore ? own : 0) : entry.Ore;
        }
      }
    }
  }

  TRulesContext& c_;
  std::vector<recSample>& e_;
  const bool windowTest_, trimEdges_;
  const double cutoff_, maxWaste_, minOre_;

  RunPositions positions_;
  std::unordered_set<int32_t> marks_;  // IDs of candidates given up since the last merge attempt
  std::vector<recSample> backup_;
  std::vector<Pos> order_;  // ore entries by falling metre-grade
  size_t cursor_ = 0;  // order_[0, cursor_) are marked
  bool orderStale_ = true;
  bool checkpoint_ = false;  // the last round restored the backup or refused a window
};

}  // namespace

int32_t CalcIntervalsByRules(TRulesContext& context, uint8_t typmest, double cutoff, double maxWaste, double minOre) {
  RulesCalculation(context, typmest, cutoff, maxWaste, minOre).Run();
  return 0;
}

}  // namespace lode::engine
