#pragma once
// multipart/form-data bodies written to the upload folder as they arrive (routes with
// kStreamedUpload): each file part to a file of its own under a temporary name, its size and
// MD5 taken as the bytes pass; fields kept in memory up to a bound.

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/multipart.h"

namespace web::detail {

// A file part on disk. Its file goes with the last holder unless saveAs moved it.
struct StoredPart {
  std::string path;  // empty once moved or removed
  std::string md5;  // upper-case hexadecimal
  std::uint64_t size = 0;
  bool failed = false;  // a write failed: the file is incomplete
  StoredPart() = default;
  StoredPart(const StoredPart&) = delete;
  StoredPart& operator=(const StoredPart&) = delete;
  ~StoredPart();
  void remove();
};

// What MultiPartParser::parse hands out for a streamed body.
struct StreamedForm {
  bool complete = false;  // the closing delimiter was read
  std::vector<HttpFile> files;
  std::map<std::string, std::string> params;
  std::vector<std::shared_ptr<StoredPart>> parts;  // of the files, saved or not
  // Removes every file that saveAs did not move.
  void removeFiles() {
    for (const auto& part : parts) part->remove();
  }
};

// How much one body may carry; a part beyond them is refused as it starts, before any of
// it is stored.
struct MultipartLimits {
  std::size_t maxParts = 64;
  std::size_t maxFiles = SIZE_MAX;
};

class MultipartStream {
 public:
  // Fields without a file name together may hold this many bytes, names and values counted.
  static constexpr std::size_t kMaxFieldBytes = 64 * 1024;
  // Null when the content type is not multipart/form-data with a usable boundary.
  static std::shared_ptr<MultipartStream> Start(std::string_view contentType, std::shared_ptr<const std::string> folder,
                                                MultipartLimits limits = {});
  ~MultipartStream();

  // Anything but kOk refuses the body: the caller abandons it. kNoRoom: the meter refused
  // bytes of a file part.
  enum class Fed { kOk, kFieldsTooLarge, kTooManyParts, kTooManyFiles, kNoRoom };
  Fed feed(const char* data, std::size_t n);
  // Asked for the bytes of every file part before they are written; false refuses them.
  void setMeter(std::function<bool(std::uint64_t bytes)> meter) { meter_ = std::move(meter); }
  // The body is complete: the form is complete when the closing delimiter was read.
  void finish();
  // A refused body: every file written so far is removed.
  void abandon();
  const std::shared_ptr<StreamedForm>& form() const { return form_; }

  MultipartStream(std::string boundary, std::shared_ptr<const std::string> folder, MultipartLimits limits);

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kContent, kEnd, kBroken };
  enum class End { kYes, kNo, kMore };
  End delimiterEnd(std::size_t pos) const;
  // Processes the buffer as far as it goes.
  Fed run();
  // kOk with broken set when the headers are no form-data part.
  Fed startPart(std::string_view headers, bool& broken);
  Fed emit(std::string_view bytes);
  void endPart();
  void closeFile();

  std::string partEnd_;  // CRLF "--" boundary
  std::string buffer_;
  std::size_t searchFrom_ = 0;
  State state_ = State::kPreamble;
  std::shared_ptr<const std::string> folder_;
  std::shared_ptr<StreamedForm> form_ = std::make_shared<StreamedForm>();
  std::vector<std::shared_ptr<StoredPart>> parts_;
  MultipartLimits limits_;
  std::function<bool(std::uint64_t)> meter_;
  std::size_t fieldBytes_ = 0;
  std::size_t partCount_ = 0, fileCount_ = 0;
  // the part being read
  bool isFile_ = false;
  std::string fieldName_, fieldValue_;
  HttpFile file_;
  int fd_ = -1;
  EVP_MD_CTX* md5_ = nullptr;
};

}  // namespace web::detail
