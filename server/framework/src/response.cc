/*
 * Builds replies and keeps their headers. The factories set the status, the content type and one
 * kind of body: plain, JSON text, a reader callback, or a file path. The content type is held
 * either as a code or as custom text, and custom text wins when set. addHeader and getHeader route
 * Content-Type to those fields, and addHeader drops Content-Length. JSON is written by per-thread
 * cached writers chosen by a process-wide Unicode escaping switch.
 */
#include "web/response.h"

#include <json/writer.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <memory>

#include "internal.h"

namespace web {
namespace {
// Read on every ToCompactJson call, so a change applies to the next reply in every thread; both
// writers stay cached.
std::atomic<bool> g_escapeUnicode{true};
}

namespace detail {
void SetJsonUnicodeEscaping(bool escape) { g_escapeUnicode.store(escape); }

std::string_view MimeTypeOfFile(std::string_view fileName) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"xsd", "text/xml; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"icns", "image/icns"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"eot", "application/vnd.ms-fontobject"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
  };
  auto dot = fileName.rfind('.');
  auto slash = fileName.rfind('/');
  // Only a dot after the last slash marks an extension: "dir.v2/readme" has none, while "a/B.PNG"
  // gives "png" and image/png. An extension not in the table, such as "gz" in "x.tar.gz", gives an
  // empty view.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext = ToLower(fileName.substr(dot + 1));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return {};
}
}  // namespace detail

std::string ToCompactJson(const Json::Value& value) {
  // One writer per thread and setting: building a writer costs more than a small reply.
  thread_local std::unique_ptr<Json::StreamWriter> writers[2];
  bool escape = g_escapeUnicode.load(std::memory_order_relaxed);
  // Index 1 holds the escaping writer and index 0 the one that writes raw UTF-8.
  auto& writer = writers[escape ? 1 : 0];
  if (!writer) {
    Json::StreamWriterBuilder builder;
    builder["commentStyle"] = "None";
    builder["indentation"] = "";
    builder["emitUTF8"] = !escape;
    writer.reset(builder.newStreamWriter());
  }
  std::ostringstream os;
  writer->write(value, &os);
  // Taking the string from an rvalue stream moves it out instead of copying.
  return std::move(os).str();
}

bool JsonEscapesUnicode() { return g_escapeUnicode.load(std::memory_order_relaxed); }

HttpResponsePtr HttpResponse::newHttpResponse() { return std::make_shared<HttpResponse>(); }

HttpResponsePtr HttpResponse::newHttpResponse(HttpStatusCode code, ContentType type) {
  auto resp = std::make_shared<HttpResponse>();
  resp->setStatusCode(code);
  resp->setContentTypeCode(type);
  return resp;
}

HttpResponsePtr HttpResponse::newUnavailableResponse() {
  auto resp = newHttpResponse(k503ServiceUnavailable, CT_NONE);
  resp->addHeader("Retry-After", std::to_string(kRetryAfterSeconds));
  return resp;
}

HttpResponsePtr HttpResponse::newHttpJsonResponse(const Json::Value& data) {
  auto resp = newHttpResponse(k200OK, CT_APPLICATION_JSON);
  resp->setBody(ToCompactJson(data));
  return resp;
}

HttpResponsePtr HttpResponse::newStreamResponse(BodyReader read, ContentType type) {
  auto resp = newHttpResponse(k200OK, type);
  resp->reader_ = std::move(read);
  return resp;
}

HttpResponsePtr HttpResponse::newRedirectionResponse(const std::string& location, HttpStatusCode status) {
  auto resp = newHttpResponse();
  resp->setStatusCode(status);
  resp->addHeader("Location", location);
  return resp;
}

HttpResponsePtr HttpResponse::newFileResponse(const std::string& path, const std::string& attachmentFileName,
                                              ContentType type) {
  auto resp = newHttpResponse();
  struct stat st {};
  // A missing path, a directory or an unreadable file gives a 404 with no file attached; the
  // checks hold only at this moment.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), R_OK) != 0) {
    resp->setStatusCode(k404NotFound);
    return resp;
  }
  resp->sendFile_ = path;
  // An explicit type wins. Otherwise the type is guessed from the attachment name if one is given,
  // else from the path, and falls back to application/octet-stream: path "/tmp/x123" with
  // attachment "report.csv" gives text/csv.
  if (type != CT_NONE && type != CT_CUSTOM) {
    resp->setContentTypeCode(type);
  } else {
    std::string_view mime = detail::MimeTypeOfFile(attachmentFileName.empty() ? path : attachmentFileName);
    resp->setContentTypeString(mime.empty() ? "application/octet-stream" : mime);
  }
  if (!attachmentFileName.empty()) {
    std::string quoted;
    // Quotes and backslashes are escaped, and bytes below 0x20 such as CR and LF are dropped so
    // the header stays on one line: a"b followed by LF becomes a\"b.
    for (char c : attachmentFileName) {
      if (c == '"' || c == '\\') quoted += '\\';
      if (static_cast<unsigned char>(c) >= 0x20) quoted += c;
    }
    resp->addHeader("Content-Disposition", "attachment; filename=\"" + quoted + "\"");
  }
  return resp;
}

namespace {
// Every code's header text, made once, so that a reply with a code carries no copy of it.
const std::string& StandardContentType(ContentType type) {
  // Built once under static initialisation, so the references handed out stay valid; an
  // out-of-range code gets CT_NONE's text.
  static const auto* table = [] {
    auto* t = new std::array<std::string, CT_CUSTOM + 1>;  // lives until the process ends
    for (std::size_t i = 0; i < t->size(); ++i) (*t)[i] = ContentTypeHeader(static_cast<ContentType>(i));
    return t;
  }();
  auto i = static_cast<std::size_t>(type);
  return i < table->size() ? (*table)[i] : (*table)[CT_NONE];
}
}  // namespace

const std::string& HttpResponse::contentTypeString() const {
  return customContentType_.empty() ? StandardContentType(contentType_) : customContentType_;
}

void HttpResponse::setContentTypeCode(ContentType type) {
  contentType_ = type;
  // Clearing the custom text makes contentTypeString use the code's text again.
  customContentType_.clear();
}

void HttpResponse::setContentTypeString(std::string_view type) {
  customContentType_ = type;
  // The given text is sent verbatim; the code is only derived from it.
  contentType_ = ParseContentType(type);
}

void HttpResponse::addHeader(std::string name, std::string value) {
  // Content-Type never enters headers_, so getHeader and the type setters see one value.
  if (lode::EqualsNoCaseAscii(name, "content-type")) {
    setContentTypeString(value);
    return;
  }
  if (lode::EqualsNoCaseAscii(name, "content-length")) return;
  // A name already present, in any case, has its value replaced and keeps its first spelling, so
  // addHeader never produces two headers of one name.
  for (auto& [key, val] : headers_) {
    if (lode::EqualsNoCaseAscii(key, name)) {
      val = std::move(value);
      return;
    }
  }
  if (headers_.empty()) headers_.reserve(4);
  headers_.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::removeHeader(std::string_view name) {
  // Removes every header of that name; the content type is not touched.
  std::erase_if(headers_, [&](const auto& h) { return lode::EqualsNoCaseAscii(h.first, name); });
}

const std::string& HttpResponse::getHeader(std::string_view name) const {
  static const std::string kEmpty;
  if (lode::EqualsNoCaseAscii(name, "content-type")) return contentTypeString();
  for (const auto& [key, val] : headers_)
    if (lode::EqualsNoCaseAscii(key, name)) return val;
  return kEmpty;
}

}  // namespace web
