// Indented JSON text without its line breaks and indents, for expectations on one line.
#pragma once

#include <string>

namespace lode::engine::test {

inline std::string Flat(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      out.push_back(text[i]);
      continue;
    }
    while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  return out;
}

}  // namespace lode::engine::test
