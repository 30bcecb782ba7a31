#pragma once
// Helpers the framework's own sources share (not part of the public headers).

#include <string>
#include <string_view>

#include "lode/ascii.h"
#include "web/http_types.h"

namespace web::detail {

// Whether JSON replies escape non-ASCII characters as \uXXXX (process-wide setting).
void SetJsonUnicodeEscaping(bool escape);
// The upload folder of the process-wide app, for files parsed without a request.
std::string DefaultUploadPath();
// Content-Type header for a file name's extension ("" when unknown).
std::string_view MimeTypeOfFile(std::string_view fileName);

std::string ToLower(std::string_view text);
// %XX decoding; with plusIsSpace "+" becomes a blank (query strings). A malformed
// escape is kept as it is.
std::string PercentDecode(std::string_view text, bool plusIsSpace);
// Whether text holds an escaped slash, backslash or NUL ("%2F", "%5c", "%00").
bool HasEncodedSeparator(std::string_view text);

}  // namespace web::detail
