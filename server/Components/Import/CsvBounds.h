// The bounds of the engine's CSV importer as the server hands them over and answers them: the
// length of a line of an uploaded file, which the importer applies to what it reads and the
// raw read to the lines it returns, and the size of a preview text; and the reply to a
// preview the importer could not write.
#pragma once

#include <lodebase/exchange.h>
#include <web/http_types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Components::Files {

// The bound the engine reads from kCsvLineLimitVariable, in characters.
int64_t CsvLineLimit();
// The bound the engine reads from kCsvPreviewLimitVariable, in bytes.
int64_t CsvPreviewLimit();

// A preview the importer did not write, and its reply.
struct PreviewFailure {
  enum class Kind {
    kLongLine,  // a line past the line bound
    kTooLong,  // a text past the preview bound
    kShortFile,  // fewer than four bytes
    kOther,  // the engine failed (a read error, memory)
  };
  Kind kind;
  web::HttpStatusCode status;  // 422 for the bounds and the file, 500 for the engine
  std::string tag;  // the reply's "status": "422", or "500 Kernel UnknownError"
  std::string message;  // the reply's
  std::string detail;  // the log line's
};

// Why the importer wrote no preview when its text is none (empty, or the failure's "{}"; the
// last error is read only then); nullopt for a preview.
std::optional<PreviewFailure> PreviewFailureOf(ICSVImport* importer, const std::string& preview);

// The refusal's message: "Line <line> is longer than <bound> characters".
std::string LongLineMessage(int64_t line);

}  // namespace Components::Files
