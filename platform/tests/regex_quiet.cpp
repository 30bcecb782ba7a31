// Compiled, never run, by the tests of lode/regex.h with the sanitizer build's options and
// -Werror: a std::regex builds without warnings, and with LODE_REAL_WARNING a real "may be
// used uninitialized" in our own code after the header is still reported.
#include <string>

#include "lode/regex.h"

#ifndef LODE_REAL_WARNING
bool Matches(const std::string& pattern, const std::string& text) {
  return std::regex_match(text, std::regex(pattern, std::regex::icase));
}
#else
int Value();
bool Flag();
void Use(int);
void Uninitialized() {
  int x;
  if (Flag()) x = Value();
  if (Flag()) Use(x);
}
#endif
