// Multipart bodies of uploads, as a browser sends them.
#pragma once

#include <string>

namespace lodegate::test {

// The boundary that separates the parts of every body built here; kMultipart is the Content-Type a
// request must send so the server can find it.
inline const std::string kBoundary = "lodeBoundary42";
inline const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;

// One file field whose part names the upload's filename and declares text/csv whatever content
// holds; a body is its parts in order followed by Closing().
inline std::string FilePart(const std::string& name, const std::string& content, const std::string& field = "file") {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + name +
         "\"\r\nContent-Type: text/csv\r\n\r\n" + content + "\r\n";
}
inline std::string TextPart(const std::string& field, const std::string& value) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"\r\n\r\n" + value + "\r\n";
}
// The boundary with "--" after it ends the body; without it the last part is not closed.
inline std::string Closing() { return "--" + kBoundary + "--\r\n"; }

}  // namespace lodegate::test
