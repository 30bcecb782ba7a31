// The bound on the length of a line of an uploaded file, which the engine's CSV importer
// applies to what it reads and the raw read to the lines it returns.
#pragma once

#include <lodebase/exchange.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Components::Files {

// The bound the engine reads from kCsvLineLimitVariable, in characters.
int64_t CsvLineLimit();

// The line a preview text names when the importer refused a line longer than the bound
// (its last error, read only when the text is the failure's "{}"); none otherwise.
std::optional<int32_t> LongLineOf(ICSVImport* importer, const std::string& preview);

// The refusal's message: "Line <line> is longer than <bound> characters".
std::string LongLineMessage(int64_t line);

}  // namespace Components::Files
