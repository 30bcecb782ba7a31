// "lodetools.so" as the engine uses it: loaded with dlopen from the program's folder and
// called through the header's function types. Each test runs in a process of its own, so
// the library starts with no constants set.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <lode/dynlib.h>

#include "lodetools/lodetools.h"
#include "vector_runner.h"

namespace lodetools {
namespace {

using Arrays = std::vector<std::vector<double>>;

// Bit-for-bit, so that NaN equals NaN: one computation on one input gives one answer.
bool Same(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

class LodetoolsAbi : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    lib_ = lode::DynLib::Open(lode::ExecutableDir() + kLibraryName, &error);
    ASSERT_TRUE(lib_.loaded()) << error;
    set2_ = lib_.Get<LodetoolsSetConditionConstants2Fn>("SetConditionConstants2");
    getIntervals_ = lib_.Get<LodetoolsGetIntervalsFn>("GetIntervals");
    set_ = lib_.Get<LodetoolsSetConditionConstantsFn>("SetConditionConstants");
    getIntersection_ = lib_.Get<LodetoolsGetIntersectionFn>("GetIntersection");
    getIntersectionAlone_ = lib_.Get<LodetoolsGetIntersectionFn>("GetIntersectionAlone");
    ASSERT_TRUE(set2_ && getIntervals_ && set_ && getIntersection_ && getIntersectionAlone_);
  }

  test::EntryPoints EntryPoints() const {
    return {set2_, getIntervals_, set_, getIntersection_, getIntersectionAlone_};
  }

  // Calls GetIntervals on arrays[0..5] (inputs, then outputs), all of highest index hi.
  int32_t Intervals(const std::vector<double*>& a, int64_t hi) const {
    return getIntervals_(a[0], hi, a[1], hi, a[2], hi, a[3], hi, a[4], hi, a[5], hi);
  }
  int32_t Intersection(const std::vector<double*>& a, int64_t hi) const {
    return getIntersection_(a[0], hi, a[1], hi, a[2], hi, a[3], hi, a[4], hi, a[5], hi, a[6], hi);
  }

  // The four outputs of a call on separate arrays.
  using Call = std::function<int32_t(const std::vector<double*>&, int64_t)>;
  static Arrays Separate(const Call& call, const Arrays& inputs) {
    const size_t n = inputs[0].size();
    Arrays arrays = inputs;
    arrays.resize(inputs.size() + 4, std::vector<double>(n, 7.0));
    std::vector<double*> p;
    for (auto& a : arrays) p.push_back(a.data());
    EXPECT_EQ(call(p, static_cast<int64_t>(n) - 1), LT_OK);
    return Arrays(arrays.begin() + static_cast<ptrdiff_t>(inputs.size()), arrays.end());
  }

  lode::DynLib lib_;
  LodetoolsSetConditionConstants2Fn set2_ = nullptr;
  LodetoolsGetIntervalsFn getIntervals_ = nullptr;
  LodetoolsSetConditionConstantsFn set_ = nullptr;
  LodetoolsGetIntersectionFn getIntersection_ = nullptr;
  LodetoolsGetIntersectionFn getIntersectionAlone_ = nullptr;
};

// A call before any Set, refused Sets that forget accepted ones, and both classes of the
// intersections, through the exports.
class LodetoolsAbiCase : public LodetoolsAbi, public ::testing::WithParamInterface<const char*> {};

TEST_P(LodetoolsAbiCase, WorkedCase) { test::RunCase(test::VectorCase(GetParam()), EntryPoints()); }

INSTANTIATE_TEST_SUITE_P(Vectors, LodetoolsAbiCase, ::testing::Values("GI-10", "GI-12", "GX-03"), [](const auto& info) {
  std::string name = info.param;
  name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
  return name;
});

// Arrays given as several arguments: an output over an input, or one array for two inputs.
// The inputs are read before any output is written, so the answer is that of separate
// arrays holding the same inputs.
TEST_F(LodetoolsAbi, SharedArraysGiveTheAnswerOfSeparateOnes) {
  ASSERT_EQ(set2_(1, 1, 1, 1, 0), LT_OK);
  ASSERT_EQ(set_(1, 0.5, 0, 1, 1), LT_OK);
  const std::vector<double> length{1, 0.5, 0.5, 1, 2, 1, 0.3, 1};
  const std::vector<double> grade{3, 0.4, 0.2, 2, 0.1, 1.5, kNullMarker, 2.2};
  const std::vector<double> from{0, 1, 1.5, 2, 3.5, 4, 5, 5.2};
  const std::vector<double> to{1, 1.5, 2, 3, 4, 5, 5.2, 6};

  struct Case {
    const char* what;
    bool intersection;
    std::vector<int> buffer;  // buffer of each argument array, in argument order
  };
  const Case cases[] = {
      {"codes over the lengths", false, {0, 1, 0, 2, 3, 4}},
      {"lengths and grades over their inputs", false, {0, 1, 2, 0, 1, 3}},
      {"metre-grades over the grades, codes over the lengths", false, {0, 1, 0, 2, 3, 1}},
      {"one array for lengths and grades", false, {0, 0, 1, 2, 3, 4}},
      {"every input overwritten", true, {0, 1, 2, 0, 2, 1, 3}},
      {"one array for depths to and grades", true, {0, 1, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Arrays source = c.intersection ? Arrays{from, to, grade} : Arrays{length, grade};
    const size_t inputs = source.size(), n = length.size();
    // Each buffer starts as the first input given in it; outputs-only buffers as 7.0.
    Arrays buffers(*std::max_element(c.buffer.begin(), c.buffer.end()) + 1);
    for (size_t a = c.buffer.size(); a-- > 0;)
      buffers[c.buffer[a]] = a < inputs ? source[a] : std::vector<double>(n, 7.0);
    Arrays seen;  // the inputs as the call receives them
    for (size_t a = 0; a < inputs; ++a) seen.push_back(buffers[c.buffer[a]]);
    const Call call = [this, &c](const std::vector<double*>& p, int64_t hi) {
      return c.intersection ? Intersection(p, hi) : Intervals(p, hi);
    };
    const Arrays expected = Separate(call, seen);

    std::vector<double*> p;
    for (int b : c.buffer) p.push_back(buffers[b].data());
    ASSERT_EQ(call(p, static_cast<int64_t>(n) - 1), LT_OK);
    for (size_t o = 0; o < 4; ++o) EXPECT_TRUE(Same(buffers[c.buffer[inputs + o]], expected[o])) << "output " << o;
  }
}

// Grades from a fixed seed, about a third of them at 1 or more.
Arrays Parent(unsigned seed, size_t n) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> length(0.2, 2.0), grade(0.0, 1.5);
  Arrays a{std::vector<double>(n), std::vector<double>(n)};
  for (size_t i = 0; i < n; ++i) {
    a[0][i] = length(rng);
    a[1][i] = grade(rng);
  }
  return a;
}

TEST_F(LodetoolsAbi, ConcurrentCallsGiveTheAnswersOfSingleCalls) {
  ASSERT_EQ(set2_(1, 2, 1.5, 1.1, 2), LT_OK);
  const Call call = [this](const std::vector<double*>& p, int64_t hi) { return Intervals(p, hi); };
  const Arrays inputs[] = {Parent(1, 400), Parent(2, 300)};
  const Arrays expected[] = {Separate(call, inputs[0]), Separate(call, inputs[1])};
  ASSERT_FALSE(Same(expected[0][0], expected[1][0]));

  std::atomic<int> wrong{0};
  auto worker = [&](int t) {
    for (int round = 0; round < 300; ++round) {
      const Arrays answer = Separate(call, inputs[t]);
      for (size_t o = 0; o < 4; ++o)
        if (!Same(answer[o], expected[t][o])) ++wrong;
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

// One thread switches between two constant sets while another computes. The input is one
// on which every mix of the two sets' fields gives a third answer, so a Get that saw some
// fields of each set would show.
TEST_F(LodetoolsAbi, SetDuringGetNeverTearsTheConstants) {
  struct Set2 {
    double minb, minm, maxm, minz;
    uint8_t mode;
  };
  const Set2 sets[] = {{1, 1, 1, 1, 0}, {2, 3, 2, 2.5, 1}};
  const Arrays input{{1.5, 2, 0.5, 2, 1, 1, 2.5, 1, 1.5, 2.5, 2.5, 2.5, 1, 0.5, 1, 1.5, 0.5, 2, 2, 1, 2, 0.5, 2, 0.5},
                     {0.2, 3.6, 3.1, 1.5, 3.9, 3.2, 2.9, 2.7, 2.3, 0.5, 3.4, 0.6,
                      0.2, 0.2, 1.5, 0.6, 1.1, 0.6, 3.4, 0.7, 1,   3.5, 0.2, 2.1}};
  const Call call = [this](const std::vector<double*>& p, int64_t hi) { return Intervals(p, hi); };
  auto answerOf = [&](const Set2& s) {
    EXPECT_EQ(set2_(s.minb, s.minm, s.maxm, s.minz, s.mode), LT_OK);
    return Separate(call, input);
  };
  const Arrays whole[] = {answerOf(sets[0]), answerOf(sets[1])};
  auto isWhole = [&](const Arrays& a) {
    for (const Arrays& w : whole)
      if (Same(a[0], w[0]) && Same(a[1], w[1]) && Same(a[2], w[2]) && Same(a[3], w[3])) return true;
    return false;
  };
  for (int mix = 1; mix < 31; ++mix) {  // bit f set: field f from the second set
    const Set2 s{sets[mix & 1].minb, sets[(mix >> 1) & 1].minm, sets[(mix >> 2) & 1].maxm, sets[(mix >> 3) & 1].minz,
                 sets[(mix >> 4) & 1].mode};
    ASSERT_FALSE(isWhole(answerOf(s))) << "mix " << mix << " is not told apart by this input";
  }

  answerOf(sets[0]);
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 0; !done; ++i) {
      const Set2& s = sets[i % 2];
      set2_(s.minb, s.minm, s.maxm, s.minz, s.mode);
    }
  });
  int torn = 0;
  for (int round = 0; round < 3000; ++round)
    if (!isWhole(Separate(call, input))) ++torn;
  done = true;
  setter.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace lodetools
