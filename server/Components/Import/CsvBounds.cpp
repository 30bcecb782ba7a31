/*
 * Gives the engine's CSV importer bounds to the rest of the server and turns a failed importer
 * preview into a reply. The two limit functions read environment variables and pass the raw value,
 * or null when unset, to CsvLineLimitOf and CsvPreviewLimitOf. PreviewFailureOf reads the
 * importer's last error only after a failed preview. It sorts the error by its leading text into a
 * PreviewFailure, and LongLineMessage words the line-bound refusal.
 */
#include "Components/Import/CsvBounds.h"

#include <lode/bstr.h>

#include <cstdlib>

#include "Components/Constants.h"
#include "Components/Util/Util.h"

namespace Components::Files {

int64_t CsvLineLimit() { return CsvLineLimitOf(std::getenv(kCsvLineLimitVariable)); }

int64_t CsvPreviewLimit() { return CsvPreviewLimitOf(std::getenv(kCsvPreviewLimitVariable)); }

std::optional<PreviewFailure> PreviewFailureOf(ICSVImport* importer, const std::string& preview) {
  // A preview counts as written unless it is empty or exactly "{}". Only then is the last error
  // read, so a stale error from an earlier call never shows up on success.
  if (!preview.empty() && preview != "{}") return std::nullopt;
  lode::BStr error;
  importer->GetLastError(error.out());
  std::string text = Util::BstrToString(error.get());
  using Kind = PreviewFailure::Kind;
  if (const std::string_view prefix = kCsvLineTooLong; text.starts_with(prefix)) {
    char* end = nullptr;
    const long line = std::strtol(text.c_str() + prefix.size(), &end, 10);
    if (end != text.c_str() + prefix.size() && line >= 1 && line <= INT32_MAX) {
      std::string message = LongLineMessage(line);
      return PreviewFailure{Kind::kLongLine, web::k422UnprocessableEntity, "422", message, message};
    }
  }
  if (text.starts_with(kCsvPreviewTooLong)) {
    std::string message = "The preview is longer than " + std::to_string(CsvPreviewLimit()) + " bytes";
    return PreviewFailure{Kind::kTooLong, web::k422UnprocessableEntity, "422", message, message};
  }
  // The engine's text names the file's path: the log's only.
  if (text.starts_with(kCsvFileTooShort))
    return PreviewFailure{Kind::kShortFile, web::k422UnprocessableEntity, "422", "The file holds fewer than four bytes",
                          std::move(text)};
  // This keeps the log detail from ending in an empty reason.
  if (text.empty()) text = "the engine gave no reason";
  return PreviewFailure{Kind::kOther, web::k500InternalServerError, Constants::Tag::k500KernelUnknownError,
                        "The file could not be previewed", "The preview failed: " + std::move(text)};
}

std::string LongLineMessage(int64_t line) {
  return "Line " + std::to_string(line) + " is longer than " + std::to_string(CsvLineLimit()) + " characters";
}

}  // namespace Components::Files
