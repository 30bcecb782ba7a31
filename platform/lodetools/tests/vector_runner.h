// Runs the worked cases of vectors.json against a set of the plug-in's entry points: the
// exports of the built library or the methods of a calculator object.
#pragma once

#include <functional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "lodetools/lodetools.h"

namespace lodetools::test {

struct EntryPoints {
  std::function<std::remove_pointer_t<LodetoolsSetConditionConstants2Fn>> setConditionConstants2;
  std::function<std::remove_pointer_t<LodetoolsGetIntervalsFn>> getIntervals;
  std::function<std::remove_pointer_t<LodetoolsSetConditionConstantsFn>> setConditionConstants;
  std::function<std::remove_pointer_t<LodetoolsGetIntersectionFn>> getIntersection;
  std::function<std::remove_pointer_t<LodetoolsGetIntersectionFn>> getIntersectionAlone;
};

// The "cases" array of vectors.json; a case by its name.
const nlohmann::json& Vectors();
const nlohmann::json& VectorCase(const std::string& name);

// Runs the case's calls in order on ep and checks every answer (gtest assertions). The
// caller provides the fresh state.
void RunCase(const nlohmann::json& c, const EntryPoints& ep);

// A number of the file: a JSON number, "NaN", or "M" for the NULL marker.
double Number(const nlohmann::json& v);
// |actual - expected| <= 1e-9 * max(1, |expected|).
bool Near(double actual, double expected);

}  // namespace lodetools::test
