#pragma once
// multipart/form-data bodies (file uploads).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/request.h"

namespace web {

namespace detail {
class MultipartStream;
struct StoredPart;
}  // namespace detail

// One uploaded file part. It holds its bytes in memory, or, on a route with
// kStreamedUpload, names the file they were written to as they arrived (fileContent() is
// then empty); that file is removed with the request unless saveAs moved it.
class HttpFile {
 public:
  const std::string& getFileName() const { return fileName_; }  // the client's name
  const std::string& getItemName() const { return itemName_; }  // the form field name
  const std::string& getContentType() const { return contentType_; }  // the part's own
  std::size_t fileLength() const;
  std::string_view fileContent() const { return content_; }
  // MD5 of the content: 32 upper-case hexadecimal digits.
  std::string getMd5() const;
  // Writes the content (through a temporary name, so a failure leaves no partial file), or
  // renames the streamed file (within its file system). A relative name (not starting with
  // "/", "./" or "../") goes under the upload folder (App::getUploadPath()); missing parent
  // folders are created. Answers 0 on success, -1 on failure (logged).
  int saveAs(const std::string& fileName) const;

 private:
  friend class MultiPartParser;
  friend class detail::MultipartStream;
  std::shared_ptr<const std::string> uploadPath_;
  std::shared_ptr<detail::StoredPart> stored_;
  std::string fileName_;
  std::string itemName_;
  std::string contentType_;
  std::string content_;
};

class MultiPartParser {
 public:
  // Parses the request body. Answers 0 when it is well-formed multipart/form-data (with
  // any number of files, even none), -1 otherwise (another content type, no boundary,
  // a truncated or malformed body).
  int parse(const HttpRequestPtr& req);
  int parse(std::string_view contentTypeHeader, std::string_view body);

  const std::vector<HttpFile>& getFiles() const { return files_; }
  // Fields without a file name.
  const std::map<std::string, std::string>& getParameters() const { return params_; }

 private:
  std::vector<HttpFile> files_;
  std::map<std::string, std::string> params_;
};

}  // namespace web
