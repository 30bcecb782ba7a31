/*
 * Reads the line-length bound from the environment and recognises the importer's refusal of an
 * over-long line. It turns that refusal into the line number and a message.
 */
#include "Components/Import/LineLimit.h"

#include <lode/bstr.h>

#include <cstdlib>

#include "Components/Util/Util.h"

namespace Components::Files {

int64_t CsvLineLimit() { return CsvLineLimitOf(std::getenv(kCsvLineLimitVariable)); }

std::optional<int32_t> LongLineOf(ICSVImport* importer, const std::string& preview) {
  // Only the failed preview text "{}" leads to reading the importer's last error.
  if (preview != "{}") return std::nullopt;
  lode::BStr error;
  importer->GetLastError(error.out());
  const std::string text = Util::BstrToString(error.get());
  const std::string_view prefix = kCsvLineTooLong;
  if (!text.starts_with(prefix)) return std::nullopt;
  char* end = nullptr;
  const long line = std::strtol(text.c_str() + prefix.size(), &end, 10);
  // strtol stops at the first non-digit, so a trailing text is allowed. No digits, or a line
  // outside 1 to INT32_MAX, gives none.
  if (end == text.c_str() + prefix.size() || line < 1 || line > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(line);
}

std::string LongLineMessage(int64_t line) {
  return "Line " + std::to_string(line) + " is longer than " + std::to_string(CsvLineLimit()) + " characters";
}

}  // namespace Components::Files
