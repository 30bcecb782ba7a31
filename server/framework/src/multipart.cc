#include "web/multipart.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "internal.h"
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
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    std::size_t eq = value.find('=', i);
    std::size_t semi = value.find(';', i);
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
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        text += value[j];
      }
      i = value.find(';', j);
    } else {
      std::size_t end = value.find(';', j);
      std::string_view raw = value.substr(j, end == std::string_view::npos ? end : end - j);
      TrimBlanks(raw);
      text = raw;
      i = end;
    }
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
  if (body.substr(pos, 2) == "--") return true;
  while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
  return body.substr(pos, 2) == kCrlf;
}

std::size_t FindDelimiter(std::string_view body, std::string_view partEnd, std::size_t from) {
  for (std::size_t pos = body.find(partEnd, from); pos != std::string_view::npos; pos = body.find(partEnd, pos + 1))
    if (IsDelimiterEnd(body, pos + partEnd.size())) return pos;
  return std::string_view::npos;
}

}  // namespace

std::string HttpFile::getMd5() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content_.data(), content_.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

int HttpFile::saveAs(const std::string& fileName) const {
  fs::path target = fileName;
  bool explicitPath = fileName.starts_with('/') || fileName.starts_with("./") || fileName.starts_with("../");
  if (!explicitPath) target = fs::path(uploadPath_ ? *uploadPath_ : detail::DefaultUploadPath()) / fileName;
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (out) out.write(content_.data(), static_cast<std::streamsize>(content_.size()));
  if (out) out.close();
  if (!out) {
    LOG_ERROR << "Cannot save uploaded file " << ClientText(target.string());
    return -1;
  }
  return 0;
}

int MultiPartParser::parse(const HttpRequestPtr& req) {
  int result = parse(req->getHeader("content-type"), req->body());
  for (auto& file : files_) file.uploadPath_ = req->uploadPath_;
  return result;
}

int MultiPartParser::parse(std::string_view contentTypeHeader, std::string_view body) {
  files_.clear();
  params_.clear();
  if (ParseContentType(contentTypeHeader) != CT_MULTIPART_FORM_DATA) return -1;
  const auto typeParams = HeaderParams(contentTypeHeader);
  const std::string* boundary = FindParam(typeParams, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) return -1;
  const std::string delimiter = "--" + *boundary;
  const std::string partEnd = std::string(kCrlf) + delimiter;

  // The first delimiter starts the body or follows a preamble line.
  std::size_t pos;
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
    std::string_view headers = body.substr(pos, headersEnd + 2 - pos);
    std::size_t contentStart = headersEnd + 4;
    std::size_t contentEnd = FindDelimiter(body, partEnd, contentStart);
    if (contentEnd == std::string_view::npos) return -1;

    std::string name, fileName, partType;
    bool hasFileName = false, isFormData = false;
    while (!headers.empty()) {
      std::size_t eol = headers.find(kCrlf);
      std::string_view line = headers.substr(0, eol);
      headers.remove_prefix(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return -1;
      std::string_view field = line.substr(0, colon), value = line.substr(colon + 1);
      TrimBlanks(value);
      if (lode::EqualsNoCaseAscii(field, "content-disposition")) {
        std::string_view kind = value.substr(0, value.find(';'));
        TrimBlanks(kind);
        isFormData = lode::EqualsNoCaseAscii(kind, "form-data");
        auto dispositionParams = HeaderParams(value);
        if (auto* n = FindParam(dispositionParams, "name")) name = *n;
        if (auto* f = FindParam(dispositionParams, "filename")) {
          fileName = *f;
          hasFileName = true;
        }
      } else if (lode::EqualsNoCaseAscii(field, "content-type")) {
        partType = value;
      }
    }
    if (!isFormData) return -1;

    std::string_view content = body.substr(contentStart, contentEnd - contentStart);
    if (hasFileName) {
      HttpFile file;
      file.fileName_ = std::move(fileName);
      file.itemName_ = std::move(name);
      file.contentType_ = std::move(partType);
      file.content_ = content;
      files.push_back(std::move(file));
    } else {
      params[name] = std::string(content);
    }
    pos = contentEnd + partEnd.size();
  }
}

}  // namespace web
