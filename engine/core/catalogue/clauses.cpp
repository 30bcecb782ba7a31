/*
 * Builds the name lists that catalogue statements paste into SQL, and draws candidate names for
 * new data tables. Names are joined verbatim without quoting.
 */
#include "core/catalogue/clauses.h"

#include <random>

namespace lode::engine::catalogue {

std::string ParamAssignList(const NameList& names, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(" ").append(separator).append(" ");
    out.append(names[i]).append("=:").append(names[i]);
  }
  return out;
}

std::string ParamAssignListComma(const NameList& names) { return ParamAssignList(names, ","); }

std::string ColumnList(const NameList& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
  }
  return out;
}

std::string ParamList(const NameList& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out.append(":").append(names[i]);
  }
  return out;
}

std::string NewTableDBName(uint8_t group) {
  // thread_local gives each thread its own generator, seeded once, so no lock is needed.
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> draw(10000, 99998);
  // std::to_string receives the uint8_t as an integer, so group 3 gives "GEO_3_" and not a
  // character.
  return "GEO_" + std::to_string(group) + "_" + std::to_string(draw(generator));
}

}  // namespace lode::engine::catalogue
