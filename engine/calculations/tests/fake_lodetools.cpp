// A scripted stand-in for "lodetools.so" for the engine's tests: answers what the test
// configured and records every call (arguments, highest indices, input arrays, thread and
// order). Built three times: with all five entry points, without "GetIntervals"
// (FAKE_NO_GETINTERVALS) and without "GetIntersectionAlone" (FAKE_NO_ALONE).
//
// Control exports, reached with dlsym on the same path:
//   FakeLodetoolsConfigure(json)  {"set": <Set result>, "delay_ms": <sleep inside each call>,
//                                  "answers": [{"result", "codes", "length", "grade",
//                                  "metergrade"}, ...]}: Get call i uses answers[i] (the last
//                                  one when fewer); a number array may hold "NaN"/"Inf".
//                                  Output elements beyond an array are NaN (codes 0).
//   FakeLodetoolsCalls()          the recorded calls as JSON, valid until the next call:
//                                  [{"fn", "args", "hi", "inputs", "thread", "seq"}, ...]
//   FakeLodetoolsReset()          no configuration, no calls.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

using Json = nlohmann::json;

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex mutex;
Json config = Json::object();
Json calls = Json::array();
std::string callsText;
int64_t sequence = 0;
size_t getCalls = 0;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Json Number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  return v;
}

double FromJson(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v == "Inf") return std::numeric_limits<double>::infinity();
  if (v == "-Inf") return -std::numeric_limits<double>::infinity();
  return kNaN;
}

std::string ThreadId() { return std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())); }

void Delay() {
  const int ms = config.value("delay_ms", 0);
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Records one call; the caller holds mutex.
void Record(const char* fn, Json args, Json hi, Json inputs) {
  calls.push_back({{"fn", fn},
                   {"args", std::move(args)},
                   {"hi", std::move(hi)},
                   {"inputs", std::move(inputs)},
                   {"thread", ThreadId()},
                   {"seq", sequence++}});
}

int32_t SetCall(const char* fn, Json args) {
  std::lock_guard lock(mutex);
  Record(fn, std::move(args), Json::array(), Json::array());
  Delay();
  return config.value("set", 0);
}

// A Get call with nIn input and four output arrays, each as (address, highest index).
int32_t GetCall(const char* fn, const double* const* in, const int64_t* inHi, int nIn, double* const* out,
                const int64_t* outHi) {
  std::lock_guard lock(mutex);
  Json hi = Json::array(), inputs = Json::array();
  for (int a = 0; a < nIn; ++a) {
    hi.push_back(inHi[a]);
    Json values = Json::array();
    for (int64_t k = 0; in[a] && k <= inHi[a]; ++k) values.push_back(Number(in[a][k]));
    inputs.push_back(std::move(values));
  }
  for (int a = 0; a < 4; ++a) hi.push_back(outHi[a]);
  Record(fn, Json::array(), std::move(hi), std::move(inputs));
  Delay();
  const Json answers = config.value("answers", Json::array());
  const Json answer = answers.empty() ? Json::object() : answers[std::min(getCalls, answers.size() - 1)];
  ++getCalls;
  static const char* const kOutputs[4] = {"codes", "length", "grade", "metergrade"};
  for (int a = 0; a < 4; ++a) {
    const Json values = answer.value(kOutputs[a], Json::array());
    for (int64_t k = 0; out[a] && k <= outHi[a]; ++k)
      out[a][k] = k < static_cast<int64_t>(values.size()) ? FromJson(values[k]) : (a == 0 ? 0 : kNaN);
  }
  return answer.value("result", 0);
}

int32_t Intersection(const char* fn, const double* fromIn, int64_t fromInHi, const double* toIn, int64_t toInHi,
                     const double* valueIn, int64_t valueInHi, double* codeOut, int64_t codeOutHi, double* lengthOut,
                     int64_t lengthOutHi, double* gradeOut, int64_t gradeOutHi, double* meterGradeOut,
                     int64_t meterGradeOutHi) {
  const double* in[3] = {fromIn, toIn, valueIn};
  const int64_t inHi[3] = {fromInHi, toInHi, valueInHi};
  double* out[4] = {codeOut, lengthOut, gradeOut, meterGradeOut};
  const int64_t outHi[4] = {codeOutHi, lengthOutHi, gradeOutHi, meterGradeOutHi};
  return GetCall(fn, in, inHi, 3, out, outHi);
}

}  // namespace

FAKE_EXPORT int32_t SetConditionConstants2(double minb, double minm, double maxm, double minz, uint8_t mode) {
  return SetCall("SetConditionConstants2", {minb, minm, maxm, minz, mode});
}

#ifndef FAKE_NO_GETINTERVALS
FAKE_EXPORT int32_t GetIntervals(const double* lengthIn, int64_t lengthInHi, const double* gradeIn, int64_t gradeInHi,
                                 double* codeOut, int64_t codeOutHi, double* lengthOut, int64_t lengthOutHi,
                                 double* gradeOut, int64_t gradeOutHi, double* meterGradeOut, int64_t meterGradeOutHi) {
  const double* in[2] = {lengthIn, gradeIn};
  const int64_t inHi[2] = {lengthInHi, gradeInHi};
  double* out[4] = {codeOut, lengthOut, gradeOut, meterGradeOut};
  const int64_t outHi[4] = {codeOutHi, lengthOutHi, gradeOutHi, meterGradeOutHi};
  return GetCall("GetIntervals", in, inHi, 2, out, outHi);
}
#endif

FAKE_EXPORT int32_t SetConditionConstants(double balans, double zbalans, double minmp, double minsod, double maxm) {
  return SetCall("SetConditionConstants", {balans, zbalans, minmp, minsod, maxm});
}

FAKE_EXPORT int32_t GetIntersection(const double* fromIn, int64_t fromInHi, const double* toIn, int64_t toInHi,
                                    const double* valueIn, int64_t valueInHi, double* codeOut, int64_t codeOutHi,
                                    double* lengthOut, int64_t lengthOutHi, double* gradeOut, int64_t gradeOutHi,
                                    double* meterGradeOut, int64_t meterGradeOutHi) {
  return Intersection("GetIntersection", fromIn, fromInHi, toIn, toInHi, valueIn, valueInHi, codeOut, codeOutHi,
                      lengthOut, lengthOutHi, gradeOut, gradeOutHi, meterGradeOut, meterGradeOutHi);
}

#ifndef FAKE_NO_ALONE
FAKE_EXPORT int32_t GetIntersectionAlone(const double* fromIn, int64_t fromInHi, const double* toIn, int64_t toInHi,
                                         const double* valueIn, int64_t valueInHi, double* codeOut, int64_t codeOutHi,
                                         double* lengthOut, int64_t lengthOutHi, double* gradeOut, int64_t gradeOutHi,
                                         double* meterGradeOut, int64_t meterGradeOutHi) {
  return Intersection("GetIntersectionAlone", fromIn, fromInHi, toIn, toInHi, valueIn, valueInHi, codeOut, codeOutHi,
                      lengthOut, lengthOutHi, gradeOut, gradeOutHi, meterGradeOut, meterGradeOutHi);
}
#endif

// Answers false when json does not parse; the configuration is then left as it was.
FAKE_EXPORT bool FakeLodetoolsConfigure(const char* json) {
  Json parsed = Json::parse(json ? json : "", nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  std::lock_guard lock(mutex);
  config = std::move(parsed);
  getCalls = 0;
  return true;
}

FAKE_EXPORT const char* FakeLodetoolsCalls() {
  std::lock_guard lock(mutex);
  callsText = calls.dump();
  return callsText.c_str();
}

FAKE_EXPORT void FakeLodetoolsReset() {
  std::lock_guard lock(mutex);
  config = Json::object();
  calls = Json::array();
  sequence = 0;
  getCalls = 0;
}
