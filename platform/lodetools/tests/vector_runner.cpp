/*
 * Loads the worked cases of vectors.json once and replays each case's calls in order against a set
 * of entry points. A Set call passes its five arguments and compares the result code. A Get call
 * is handled in three steps: Prepare builds the argument arrays from the case's inputs, the entry
 * point is called, and CheckOutputs compares codes exactly and lengths, grades and metre-grades
 * within Near's tolerance against per-sample totals. Wherever no total is listed, the output must
 * be NaN.
 */
#include "vector_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <vector>

namespace lodetools::test {

const nlohmann::json& Vectors() {
  // Parsed on the first call only. A missing file throws out of the static initialiser, so the
  // next call tries again.
  static const nlohmann::json cases = [] {
    std::ifstream in(LODETOOLS_VECTORS);
    if (!in) throw std::runtime_error("cannot read " LODETOOLS_VECTORS);
    return nlohmann::json::parse(in).at("cases");
  }();
  return cases;
}

const nlohmann::json& VectorCase(const std::string& name) {
  // Linear search. The first case with a matching name wins.
  for (const auto& c : Vectors())
    if (c.at("case") == name) return c;
  throw std::runtime_error("no case " + name + " in vectors.json");
}

double Number(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  // NaN and the NULL marker arrive as strings because JSON has no number for them. Any other value
  // throws.
  if (v == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (v == "M") return kNullMarker;
  throw std::runtime_error("not a number of vectors.json: " + v.dump());
}

bool Near(double actual, double expected) {
  // Relative tolerance with a floor of 1. An expected 0.5 allows 1e-9 either way; an expected 2000
  // allows 2e-6.
  return std::fabs(actual - expected) <= 1e-9 * std::max(1.0, std::fabs(expected));
}

namespace {

// Outputs are prefilled with this value, so an element the call never wrote is neither NaN nor the
// expected value, and it fails.
constexpr double kUnwritten = 7.0;

// The arrays of one Get call in argument order: the inputs, then codes, lengths, grades and
// metre-grades. Every buffer holds at least one element, so only a null input is null.
struct GetArrays {
  // One buffer per argument, in argument order.
  std::vector<std::vector<double>> buffers;
  // Marks an input given as JSON null; Data passes it as nullptr.
  std::vector<bool> isNull;
  // Highest index passed with each argument, which may differ from the buffer's size.
  std::vector<int64_t> hi;

  double* Data(size_t a) { return isNull[a] ? nullptr : buffers[a].data(); }
};

GetArrays Prepare(const nlohmann::json& call, size_t inputCount) {
  const auto& inputs = call.at("inputs");
  GetArrays g;
  const size_t count = inputCount + 4;
  g.buffers.resize(count);
  g.isNull.assign(count, false);
  g.hi.assign(count, 0);
  size_t length = 0;
  // The length comes from the last non-null input. If every input is null, the length is 0 and the
  // default hi is -1.
  for (const auto& in : inputs)
    if (!in.is_null()) length = in.size();
  for (size_t a = 0; a < count; ++a) {
    // An explicit "hi" list sets every argument's index, outputs included. Otherwise, five samples
    // give hi 4 for all.
    g.hi[a] = call.contains("hi") ? call["hi"].at(a).get<int64_t>() : static_cast<int64_t>(length) - 1;
    if (a < inputCount) {
      g.isNull[a] = inputs.at(a).is_null();
      for (const auto& v : g.isNull[a] ? nlohmann::json::array() : inputs[a]) g.buffers[a].push_back(Number(v));
    } else {
      // An output buffer gets hi+1 elements, clamped at 0, so hi -1 gives an empty buffer here.
      g.buffers[a].assign(static_cast<size_t>(std::max<int64_t>(g.hi[a] + 1, 0)), kUnwritten);
    }
    // An extra element beyond hi keeps data() a real pointer, so only isNull ever passes null.
    if (g.buffers[a].empty()) g.buffers[a].push_back(kUnwritten);
  }
  return g;
}

void CheckOutputs(const nlohmann::json& call, GetArrays& g, size_t inputCount) {
  const size_t codes = inputCount;
  // Only elements up to hi are checked, never the placeholder.
  const auto extent = [&](size_t a) { return static_cast<size_t>(std::max<int64_t>(g.hi[a] + 1, 0)); };

  const auto& expectedCodes = call.at("codes");
  ASSERT_EQ(expectedCodes.size(), extent(codes)) << "the case's code list has the code array's extent";
  for (size_t k = 0; k < extent(codes); ++k)
    EXPECT_EQ(g.buffers[codes][k], expectedCodes[k].get<double>()) << "code of sample " << k;

  std::map<size_t, std::pair<double, double>> totals;  // sample -> (L, M)
  // Each entry is [sample, L, M].
  for (const auto& t : call.at("totals")) totals[t.at(0).get<size_t>()] = {Number(t.at(1)), Number(t.at(2))};
  const char* names[] = {"length", "grade", "metre-grade"};
  for (size_t v = 0; v < 3; ++v) {
    const size_t a = codes + 1 + v;
    for (size_t k = 0; k < extent(a); ++k) {
      const double actual = g.buffers[a][k];
      const auto it = totals.find(k);
      if (it == totals.end()) {
        EXPECT_TRUE(std::isnan(actual)) << names[v] << " of sample " << k << " is " << actual;
        continue;
      }
      const auto [L, M] = it->second;
      // Grade is M/L: with L 2 and M 3, the grade is 1.5 and the metre-grade 3.
      const double expected = v == 0 ? L : v == 1 ? M / L : M;
      EXPECT_TRUE(Near(actual, expected))
          << names[v] << " of sample " << k << ": " << actual << ", expected " << expected;
    }
  }
}

}  // namespace

// State carries from call to call within a case through ep, so a refused Set is seen by the Get
// after it.
void RunCase(const nlohmann::json& c, const EntryPoints& ep) {
  const auto& calls = c.at("calls");
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    const std::string fn = call.at("fn");
    SCOPED_TRACE(c.at("case").get<std::string>() + " call " + std::to_string(i + 1) + " " + fn);
    const int32_t expected = call.at("result");
    if (fn == "SetConditionConstants2" || fn == "SetConditionConstants") {
      const auto& a = call.at("args");
      const int32_t result = fn == "SetConditionConstants2"
                                 ? ep.setConditionConstants2(Number(a.at(0)), Number(a.at(1)), Number(a.at(2)),
                                                             Number(a.at(3)), a.at(4).get<uint8_t>())
                                 : ep.setConditionConstants(Number(a.at(0)), Number(a.at(1)), Number(a.at(2)),
                                                            Number(a.at(3)), Number(a.at(4)));
      EXPECT_EQ(result, expected);
      continue;
    }
    // Intervals take two inputs and intersections three, each followed by four outputs.
    const size_t inputCount = fn == "GetIntervals" ? 2 : 3;
    GetArrays g = Prepare(call, inputCount);
    int32_t result;
    if (fn == "GetIntervals") {
      result = ep.getIntervals(g.Data(0), g.hi[0], g.Data(1), g.hi[1], g.Data(2), g.hi[2], g.Data(3), g.hi[3],
                               g.Data(4), g.hi[4], g.Data(5), g.hi[5]);
    } else {
      ASSERT_TRUE(fn == "GetIntersection" || fn == "GetIntersectionAlone") << "unknown function " << fn;
      // Both intersection entry points share one signature and differ only in which is called.
      const auto& get = fn == "GetIntersection" ? ep.getIntersection : ep.getIntersectionAlone;
      result = get(g.Data(0), g.hi[0], g.Data(1), g.hi[1], g.Data(2), g.hi[2], g.Data(3), g.hi[3], g.Data(4), g.hi[4],
                   g.Data(5), g.hi[5], g.Data(6), g.hi[6]);
    }
    EXPECT_EQ(result, expected);
    CheckOutputs(call, g, inputCount);
  }
}

}  // namespace lodetools::test
