/*
 * Parses multipart/form-data bodies in two ways. MultiPartParser::parse walks a body held in
 * memory from delimiter to delimiter. It fills a name-to-value map of fields and a list of
 * HttpFile objects holding their content, or copies the result of a request whose body was already
 * streamed. MultipartStream is fed the body in chunks through a state machine (preamble, after
 * delimiter, headers, content, end, broken) and buffers only what may still begin a delimiter or a
 * header block. It writes file parts to temporary files while hashing them with MD5, and records
 * fields and files in form_. After the last feed, finish must be called; a stream that never
 * reached the closing delimiter then has its temporary files removed.
 */
#include "web/multipart.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal.h"
#include "multipart_stream.h"
#include "web/log.h"

namespace web {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kCrlf = "\r\n";

void TrimBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
}

// Splits `type; a=b; c="d;e"` into its parameters (names lower-cased, quotes removed).
std::vector<std::pair<std::string, std::string>> HeaderParams(std::string_view value) {
  // Skips everything before the first ';'. Example: `form-data; name="a\"b"; filename=x.txt` gives
  // ("name", a"b) and ("filename", x.txt).
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    std::size_t eq = value.find('=', i);
    std::size_t semi = value.find(';', i);
    // A parameter with no '=' before the next ';' is skipped.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    std::string_view name = value.substr(i, eq - i);
    TrimBlanks(name);
    std::size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string text;
    if (j < value.size() && value[j] == '"') {
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        // A backslash makes the next character literal; a quote that is never closed takes the
        // rest of the value.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        text += value[j];
      }
      // Anything between the closing quote and the next ';' is ignored.
      i = value.find(';', j);
    } else {
      std::size_t end = value.find(';', j);
      std::string_view raw = value.substr(j, end == std::string_view::npos ? end : end - j);
      TrimBlanks(raw);
      text = raw;
      i = end;
    }
    // Duplicate names are all kept in order; FindParam returns the first one.
    params.emplace_back(detail::ToLower(name), std::move(text));
  }
  return params;
}

const std::string* FindParam(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
  for (const auto& [key, value] : params)
    if (key == name) return &value;
  return nullptr;
}

// A delimiter line is the boundary followed by "--", or by optional blanks and CRLF;
// the same characters followed by anything else are content.
bool IsDelimiterEnd(std::string_view body, std::size_t pos) {
  // "--" straight after the boundary marks the closing delimiter.
  if (body.substr(pos, 2) == "--") return true;
  while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
  return body.substr(pos, 2) == kCrlf;
}

std::size_t FindDelimiter(std::string_view body, std::string_view partEnd, std::size_t from) {
  // The search restarts at pos + 1, so a boundary string followed by other text counts as content
  // and the next occurrence is tried.
  for (std::size_t pos = body.find(partEnd, from); pos != std::string_view::npos; pos = body.find(partEnd, pos + 1))
    if (IsDelimiterEnd(body, pos + partEnd.size())) return pos;
  return std::string_view::npos;
}

std::string HexUpper(const unsigned char* digest, unsigned length) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

// The part's headers: whether it is form data, its field name and its file name.
struct PartHeaders {
  bool isFormData = false, hasFileName = false;
  std::string name, fileName, contentType;
};
// headers ends with the last line's CRLF. A line without a colon fails the whole part, and so does
// a part whose Content-Disposition is missing or not form-data.
bool ParsePartHeaders(std::string_view headers, PartHeaders& part) {
  while (!headers.empty()) {
    std::size_t eol = headers.find(kCrlf);
    std::string_view line = headers.substr(0, eol);
    headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view field = line.substr(0, colon), value = line.substr(colon + 1);
    TrimBlanks(value);
    if (lode::EqualsNoCaseAscii(field, "content-disposition")) {
      std::string_view kind = value.substr(0, value.find(';'));
      TrimBlanks(kind);
      part.isFormData = lode::EqualsNoCaseAscii(kind, "form-data");
      auto dispositionParams = HeaderParams(value);
      if (auto* n = FindParam(dispositionParams, "name")) part.name = *n;
      // A filename parameter marks a file part even when it is empty, so a file input with nothing
      // chosen still yields a file entry.
      if (auto* f = FindParam(dispositionParams, "filename")) {
        part.fileName = *f;
        part.hasFileName = true;
      }
    } else if (lode::EqualsNoCaseAscii(field, "content-type")) {
      part.contentType = value;
    }
  }
  return part.isFormData;
}

fs::path SaveTarget(const std::string& fileName, const std::shared_ptr<const std::string>& uploadPath) {
  fs::path target = fileName;
  // Names starting with "/", "./" or "../" are used as given; any other name, such as "a/b.txt",
  // is placed under the request's upload folder, or the process default when the request has none.
  bool explicitPath = fileName.starts_with('/') || fileName.starts_with("./") || fileName.starts_with("../");
  if (!explicitPath) target = fs::path(uploadPath ? *uploadPath : detail::DefaultUploadPath()) / fileName;
  return target;
}

// The boundary of a multipart/form-data content type; none when it has none usable.
const std::string* Boundary(const std::vector<std::pair<std::string, std::string>>& typeParams) {
  const std::string* boundary = FindParam(typeParams, "boundary");
  // An empty boundary, or one longer than 200 characters, is refused.
  if (!boundary || boundary->empty() || boundary->size() > 200) return nullptr;
  return boundary;
}

}  // namespace

// Streamed parts keep their size in StoredPart; parts parsed in memory keep their bytes in
// content_.
std::size_t HttpFile::fileLength() const { return stored_ ? stored_->size : content_.size(); }

// For content held in memory the MD5 is recomputed on each call; a streamed part returns the
// digest made while writing, which is empty if storing failed.
std::string HttpFile::getMd5() const {
  if (stored_) return stored_->md5;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content_.data(), content_.size(), digest, &length, EVP_md5(), nullptr);
  return HexUpper(digest, length);
}

int HttpFile::saveAs(const std::string& fileName) const {
  const fs::path target = SaveTarget(fileName, uploadPath_);
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (stored_) {
    // The stored temporary file is moved by rename, so this fails when the target is on another
    // filesystem. Clearing path stops StoredPart's destructor from unlinking the saved file, and
    // it makes a second saveAs return -1.
    if (!stored_->failed && !stored_->path.empty() && std::rename(stored_->path.c_str(), target.c_str()) == 0) {
      stored_->path.clear();
      return 0;
    }
    LOG_ERROR << "Cannot save uploaded file " << ClientText(target.string());
    return -1;
  }
  // Written under a temporary name in the same folder and renamed: never a partial file.
  std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp fills in the XXXXXX. The temporary file sits in the target's folder so the rename
  // stays on one filesystem, and its leading dot hides it.
  const int fd = ::mkstemp(temporary.data());
  bool ok = fd >= 0;
  for (std::size_t written = 0; ok && written < content_.size();) {
    const ssize_t n = ::write(fd, content_.data() + written, content_.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so the loop cannot spin forever.
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (ok && std::rename(temporary.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) {
    // The temporary file is unlinked only when mkstemp created it.
    if (fd >= 0) ::unlink(temporary.c_str());
    LOG_ERROR << "Cannot save uploaded file " << ClientText(target.string());
    return -1;
  }
  return 0;
}

int MultiPartParser::parse(const HttpRequestPtr& req) {
  // A streamed body is already parsed. An incomplete one gives -1 with both results empty. The
  // request's upload folder is copied into each file so saveAs resolves names the same way on both
  // paths.
  if (req->streamedForm_) {
    files_.clear();
    params_.clear();
    if (!req->streamedForm_->complete) return -1;
    files_ = req->streamedForm_->files;
    params_ = req->streamedForm_->params;
    for (auto& file : files_) file.uploadPath_ = req->uploadPath_;
    return 0;
  }
  int result = parse(req->getHeader("content-type"), req->body());
  for (auto& file : files_) file.uploadPath_ = req->uploadPath_;
  return result;
}

// Both results are cleared first and filled only once the closing delimiter is reached, so any
// malformed body returns -1 with nothing set.
int MultiPartParser::parse(std::string_view contentTypeHeader, std::string_view body) {
  files_.clear();
  params_.clear();
  if (ParseContentType(contentTypeHeader) != CT_MULTIPART_FORM_DATA) return -1;
  const auto typeParams = HeaderParams(contentTypeHeader);
  const std::string* boundary = Boundary(typeParams);
  if (!boundary) return -1;
  const std::string delimiter = "--" + *boundary;
  const std::string partEnd = std::string(kCrlf) + delimiter;

  // The first delimiter starts the body or follows a preamble line.
  std::size_t pos;
  // A body may begin with the delimiter itself; otherwise any preamble must be followed by CRLF
  // and then the delimiter.
  if (body.starts_with(delimiter) && IsDelimiterEnd(body, delimiter.size())) {
    pos = delimiter.size();
  } else {
    pos = FindDelimiter(body, partEnd, 0);
    if (pos == std::string_view::npos) return -1;
    pos += partEnd.size();
  }

  std::vector<HttpFile> files;
  std::map<std::string, std::string> params;
  for (;;) {
    // Whatever follows the closing "--" (the epilogue) is ignored.
    if (body.substr(pos, 2) == "--") {  // the closing delimiter
      files_ = std::move(files);
      params_ = std::move(params);
      return 0;
    }
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != kCrlf) return -1;
    pos += 2;

    std::size_t headersEnd = body.find("\r\n\r\n", pos);
    if (headersEnd == std::string_view::npos) return -1;
    // headers keeps its final CRLF, so every line ParsePartHeaders sees ends in CRLF.
    std::string_view headers = body.substr(pos, headersEnd + 2 - pos);
    std::size_t contentStart = headersEnd + 4;
    // The CRLF before the next boundary belongs to the delimiter, not to the content.
    std::size_t contentEnd = FindDelimiter(body, partEnd, contentStart);
    if (contentEnd == std::string_view::npos) return -1;

    PartHeaders part;
    if (!ParsePartHeaders(headers, part)) return -1;

    std::string_view content = body.substr(contentStart, contentEnd - contentStart);
    if (part.hasFileName) {
      HttpFile file;
      file.fileName_ = std::move(part.fileName);
      file.itemName_ = std::move(part.name);
      file.contentType_ = std::move(part.contentType);
      file.content_ = content;
      files.push_back(std::move(file));
    } else {
      // A repeated field name keeps the last value; a part without a name is stored under "".
      params[part.name] = std::string(content);
    }
    pos = contentEnd + partEnd.size();
  }
}

namespace detail {

namespace {
// Blanks allowed between a boundary and its line end; more make the line content.
constexpr std::size_t kMaxDelimiterBlanks = 256;
// A part's headers may not be longer.
constexpr std::size_t kMaxPartHeaders = 16 * 1024;
}  // namespace

// Unlinks any temporary file that saveAs did not move away.
StoredPart::~StoredPart() { remove(); }

void StoredPart::remove() {
  if (!path.empty()) ::unlink(path.c_str());
  path.clear();
}

// Returns null when the type is not multipart/form-data or has no usable boundary; the caller then
// gets no stream.
std::shared_ptr<MultipartStream> MultipartStream::Start(std::string_view contentType,
                                                        std::shared_ptr<const std::string> folder,
                                                        MultipartLimits limits) {
  if (ParseContentType(contentType) != CT_MULTIPART_FORM_DATA) return nullptr;
  const auto typeParams = HeaderParams(contentType);
  const std::string* boundary = Boundary(typeParams);
  if (!boundary) return nullptr;
  return std::make_shared<MultipartStream>(*boundary, std::move(folder), limits);
}

// The body is read as if a line end came first, so that a delimiter opening the body is
// found like every later one.
MultipartStream::MultipartStream(std::string boundary, std::shared_ptr<const std::string> folder,
                                 MultipartLimits limits)
    : partEnd_("\r\n--" + boundary), buffer_("\r\n"), folder_(std::move(folder)), limits_(limits) {}

MultipartStream::~MultipartStream() { closeFile(); }

// Answers kMore while the buffer ends before a decision can be made. Blanks are capped, so a
// boundary followed by many blanks is treated as content rather than held in the buffer
// indefinitely.
MultipartStream::End MultipartStream::delimiterEnd(std::size_t pos) const {
  if (buffer_.size() < pos + 2) return End::kMore;
  if (buffer_.compare(pos, 2, "--") == 0) return End::kYes;
  std::size_t blanks = 0;
  while (pos < buffer_.size() && (buffer_[pos] == ' ' || buffer_[pos] == '\t')) {
    if (++blanks > kMaxDelimiterBlanks) return End::kNo;
    ++pos;
  }
  if (buffer_.size() < pos + 2) return End::kMore;
  return buffer_.compare(pos, 2, kCrlf) == 0 ? End::kYes : End::kNo;
}

MultipartStream::Fed MultipartStream::feed(const char* data, std::size_t n) {
  // After the end, any epilogue is discarded; once broken, everything is discarded. Both still
  // answer kOk.
  if (state_ == State::kEnd || state_ == State::kBroken) return Fed::kOk;  // an epilogue, or a lost cause
  buffer_.append(data, n);
  return run();
}

MultipartStream::Fed MultipartStream::run() {
  for (;;) {
    switch (state_) {
      case State::kPreamble:
      case State::kContent: {
        std::size_t pos = buffer_.find(partEnd_, searchFrom_);
        for (; pos != std::string::npos; pos = buffer_.find(partEnd_, pos + 1)) {
          const End end = delimiterEnd(pos + partEnd_.size());
          // This occurrence is followed by other text, so it is content; keep searching.
          if (end == End::kNo) continue;
          // Everything before a possible delimiter is content either way.
          if (state_ == State::kContent) {
            // The bytes before a candidate are content even when its ending is still unknown
            // (kMore), because a delimiter can only begin at pos.
            if (const Fed fed = emit(std::string_view(buffer_).substr(0, pos)); fed != Fed::kOk) return fed;
          }
          // The buffer now starts at the candidate; on kMore, the next feed searches again from
          // there.
          buffer_.erase(0, pos);
          searchFrom_ = 0;
          if (end == End::kMore) return Fed::kOk;
          // Drops "\r\n--boundary" and leaves either "--" or blanks and CRLF for kAfterDelimiter
          // to read.
          buffer_.erase(0, partEnd_.size());
          if (state_ == State::kContent) endPart();
          state_ = State::kAfterDelimiter;
          break;
        }
        // Set only by the break above: a delimiter was taken, so loop on into kAfterDelimiter.
        if (pos != std::string::npos) continue;
        // No delimiter: all but a tail that may begin one is content (or preamble).
        if (buffer_.size() >= partEnd_.size()) {
          // Keeps partEnd_.size() - 1 bytes, which could be the start of a delimiter not yet
          // complete. For boundary "xyz", partEnd_ is 7 bytes; 100 buffered bytes with no match
          // emit 94 and keep 6.
          const std::size_t keep = partEnd_.size() - 1;
          const std::size_t done = buffer_.size() - keep;
          if (state_ == State::kContent) {
            if (const Fed fed = emit(std::string_view(buffer_).substr(0, done)); fed != Fed::kOk) return fed;
          }
          buffer_.erase(0, done);
        }
        searchFrom_ = 0;
        return Fed::kOk;
      }
      case State::kAfterDelimiter: {
        if (buffer_.compare(0, 2, "--") == 0) {
          state_ = State::kEnd;
          buffer_.clear();
          return Fed::kOk;
        }
        const std::size_t lineEnd = buffer_.find(kCrlf);  // delimiterEnd saw blanks and then CRLF
        buffer_.erase(0, lineEnd + 2);
        state_ = State::kHeaders;
        continue;
      }
      case State::kHeaders: {
        const std::size_t end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) {
          // A header block over 16 KiB with no blank line breaks the stream.
          if (buffer_.size() > kMaxPartHeaders) state_ = State::kBroken;
          if (state_ == State::kBroken) buffer_.clear();
          return Fed::kOk;
        }
        bool broken = false;
        // Passes the headers through the last line's CRLF; startPart can end the feed with a limit
        // error.
        if (const Fed fed = startPart(std::string_view(buffer_).substr(0, end + 2), broken); fed != Fed::kOk)
          return fed;
        if (broken) {
          state_ = State::kBroken;
          buffer_.clear();
          return Fed::kOk;
        }
        // Skips the headers and the blank line that follows them.
        buffer_.erase(0, end + 4);
        searchFrom_ = 0;
        state_ = State::kContent;
        continue;
      }
      case State::kEnd:
      case State::kBroken: buffer_.clear(); return Fed::kOk;
    }
  }
}

// A part that is not form-data, or has a malformed header, breaks the stream without an error
// code. Counts are checked before anything is stored: partCount_ counts every part, fileCount_
// only file parts.
MultipartStream::Fed MultipartStream::startPart(std::string_view headers, bool& broken) {
  PartHeaders part;
  if (!ParsePartHeaders(headers, part)) {
    broken = true;
    return Fed::kOk;
  }
  // Refused before anything of the part is kept: a body of many small parts would
  // otherwise cost a file or a map entry each.
  if (++partCount_ > limits_.maxParts) return Fed::kTooManyParts;
  if (part.hasFileName && ++fileCount_ > limits_.maxFiles) return Fed::kTooManyFiles;
  isFile_ = part.hasFileName;
  fieldName_ = std::move(part.name);
  fieldValue_.clear();
  if (!isFile_) {
    // Field names count toward kMaxFieldBytes together with the values that emit adds.
    fieldBytes_ += fieldName_.size();
    return fieldBytes_ > kMaxFieldBytes ? Fed::kFieldsTooLarge : Fed::kOk;
  }
  file_ = HttpFile();
  file_.fileName_ = std::move(part.fileName);
  file_.itemName_ = fieldName_;
  file_.contentType_ = std::move(part.contentType);
  file_.uploadPath_ = folder_;
  auto stored = std::make_shared<StoredPart>();
  // A dot name that no store takes for a record or data file.
  std::string path = (fs::path(folder_ ? *folder_ : DefaultUploadPath()) / ".upload-XXXXXX.part").string();
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  // mkstemps is told the last 5 characters are the ".part" suffix, so the X's before it are
  // replaced.
  fd_ = ::mkstemps(path.data(), 5);
  if (fd_ < 0) {
    LOG_ERROR << "Cannot store an uploaded file in " << ClientText(fs::path(path).parent_path().string()) << ": "
              << std::strerror(errno);
    // Storing failed: the part is still read and recorded, but its bytes are dropped and saveAs
    // returns -1 for it.
    stored->failed = true;
  } else {
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
    stored->path = std::move(path);
    md5_ = EVP_MD_CTX_new();
    if (!md5_ || EVP_DigestInit_ex(md5_, EVP_md5(), nullptr) != 1) stored->failed = true;
  }
  file_.stored_ = stored;
  // parts_ tracks every temporary file, including the current one, so abandon can remove all of
  // them.
  parts_.push_back(std::move(stored));
  return Fed::kOk;
}

// Field bytes go to fieldValue_ under the shared byte cap. File bytes are first offered to meter_
// (refused with kNoRoom), then hashed and written to fd_.
MultipartStream::Fed MultipartStream::emit(std::string_view bytes) {
  if (bytes.empty()) return Fed::kOk;
  if (!isFile_) {
    fieldBytes_ += bytes.size();
    if (fieldBytes_ > kMaxFieldBytes) return Fed::kFieldsTooLarge;
    fieldValue_.append(bytes);
    return Fed::kOk;
  }
  StoredPart& stored = *file_.stored_;
  if (!stored.failed && meter_ && !meter_(bytes.size())) return Fed::kNoRoom;
  // size keeps counting after a failure, so fileLength reports what the client sent.
  stored.size += bytes.size();
  if (stored.failed) return Fed::kOk;  // read on, written no more
  EVP_DigestUpdate(md5_, bytes.data(), bytes.size());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // On a write error the descriptor and digest are released and the temporary file is unlinked,
    // so later bytes of this part are only counted.
    if (n <= 0) {
      LOG_ERROR << "Cannot write an uploaded file: " << std::strerror(errno);
      stored.failed = true;
      closeFile();
      stored.remove();
      return Fed::kOk;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Fed::kOk;
}

// Field values overwrite earlier ones of the same name. For files, a failing close marks the part
// failed, and no MD5 is set for a failed part.
void MultipartStream::endPart() {
  if (!isFile_) {
    form_->params[fieldName_] = std::move(fieldValue_);
    return;
  }
  StoredPart& stored = *file_.stored_;
  if (fd_ >= 0 && ::close(fd_) != 0) stored.failed = true;
  fd_ = -1;
  if (md5_ && !stored.failed) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md5_, digest, &length);
    stored.md5 = HexUpper(digest, length);
  }
  if (md5_) EVP_MD_CTX_free(md5_);
  md5_ = nullptr;
  // Both the file entry and its StoredPart go into form_, so the temporary file lives as long as
  // either reference.
  form_->parts.push_back(file_.stored_);
  form_->files.push_back(std::move(file_));
  file_ = HttpFile();
}

void MultipartStream::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (md5_) EVP_MD_CTX_free(md5_);
  md5_ = nullptr;
}

void MultipartStream::finish() {
  closeFile();
  // Complete only when the closing delimiter was read; otherwise abandon removes what was stored.
  form_->complete = state_ == State::kEnd;
  if (!form_->complete) abandon();
}

// Unlinks every temporary file, including those of finished parts, and empties form_'s file lists;
// any later feed is ignored because the state is kBroken.
void MultipartStream::abandon() {
  closeFile();
  for (const auto& part : parts_) part->remove();
  form_->files.clear();
  form_->parts.clear();
  form_->complete = false;
  state_ = State::kBroken;
  buffer_.clear();
}

}  // namespace detail

}  // namespace web
