// A locale with a decimal comma for the tests that show numbers reach SQL with a point.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace lode::test {

// Switches LC_NUMERIC to a locale with a decimal comma: an installed one, else one compiled
// from the system's sources into a folder of the test's own. False when neither works.
inline bool CommaLocale() {
  const auto comma = [] { return std::localeconv()->decimal_point[0] == ','; };
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "ru_RU.UTF-8", "ru_RU.utf8", "fr_FR.UTF-8"})
    if (std::setlocale(LC_NUMERIC, name) && comma()) return true;
  const std::string folder = ::testing::TempDir() + "comma_locales";
  const std::string build =
      "mkdir -p '" + folder + "' && localedef -i de_DE -f UTF-8 '" + folder + "/de_DE.UTF-8' >/dev/null 2>&1";
  if (std::system(build.c_str()) != 0) return false;
  setenv("LOCPATH", folder.c_str(), 1);
  const bool ok = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && comma();
  unsetenv("LOCPATH");
  return ok;
}

}  // namespace lode::test
