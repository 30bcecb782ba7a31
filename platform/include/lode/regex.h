// <regex> without GCC's false "may be used uninitialized" warnings about the states of its
// automaton, which the sanitizer build prints for every file that compiles a std::regex
// (GCC bug 105616). The warning stays on for everything outside the library's headers.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
