// What the calculation benchmarks count of the engine's own statements: its SQL log lines,
// reads (cursors opened) apart from writes (commits and executed statements).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace lode::test {

inline std::atomic<int> g_reads{0}, g_writes{0};

// A logger callback for the engine's SQL level.
inline void CountStatement(uint32_t, const char16_t* text) {
  std::u16string_view line(text);
  if (line.starts_with(u"TConnectorBASE.Open:"))
    ++g_reads;
  else if (line.starts_with(u"TConnectorBASE.Commit:") || line.starts_with(u"TConnectorBASE._ExecSQL:"))
    ++g_writes;
}

// Reads and writes of each named run.
inline std::map<std::string, std::pair<int, int>>& Statements() {
  static std::map<std::string, std::pair<int, int>> counts;
  return counts;
}

}  // namespace lode::test
