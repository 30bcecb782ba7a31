// Column, parameter and assignment lists for the catalogue statements, and the names of
// new data tables.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lode::engine::catalogue {

using NameList = std::vector<std::string_view>;

template <size_t N>
NameList Names(const std::array<const char*, N>& names) {
  return NameList(names.begin(), names.end());
}

// "A=:A AND B=:B" for the separator "AND". An empty list gives an empty text.
std::string ParamAssignList(const NameList& names, std::string_view separator);
// "A=:A , B=:B"
std::string ParamAssignListComma(const NameList& names);
// "A,B"
std::string ColumnList(const NameList& names);
// ":A,:B"
std::string ParamList(const NameList& names);

// "GEO_<kind>_<R>" with R drawn uniformly from 10000 to 99998. The generator is seeded
// once per thread from the operating system, so quick successive calls differ.
std::string NewTableDBName(uint8_t group);

}  // namespace lode::engine::catalogue
