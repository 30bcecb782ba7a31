// ASCII-only letter case and blanks, for names and keywords that are compared the same
// way in every locale (SQL identifiers, field and parameter names, driver texts).
#pragma once

#include <string_view>

namespace lode {

template <class C>
constexpr C AsciiToUpper(C c) {
  return c >= C('a') && c <= C('z') ? static_cast<C>(c - C('a') + C('A')) : c;
}

// Equal when only the letters a..z and A..Z differ in case.
template <class C>
constexpr bool EqualsNoCaseAscii(std::basic_string_view<C> a, std::basic_string_view<C> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiToUpper(a[i]) != AsciiToUpper(b[i])) return false;
  return true;
}
constexpr bool EqualsNoCaseAscii(std::string_view a, std::string_view b) { return EqualsNoCaseAscii<char>(a, b); }

// Without leading and trailing blanks, tabs and line breaks.
constexpr std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace lode
