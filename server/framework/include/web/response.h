#pragma once
// Replies. A new response has status 200 and the default content type
// "text/html; charset=utf-8" unless a factory below says otherwise.

#include <json/value.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http_types.h"

namespace web {

class HttpResponse;
using HttpResponsePtr = std::shared_ptr<HttpResponse>;

// What a request refused for a while (a full lane or queue, a stop) is told to wait before
// it tries again, in its Retry-After.
inline constexpr int kRetryAfterSeconds = 5;

class HttpResponse {
 public:
  // Makes a streamed body as it goes out: writes at most size bytes into buffer and answers
  // how many, 0 once the body is complete, or a negative number to break it off (the
  // connection is closed, so the client sees the reply unfinished).
  using BodyReader = std::function<long(char* buffer, std::size_t size)>;

  HttpResponse() = default;

  static HttpResponsePtr newHttpResponse();
  static HttpResponsePtr newHttpResponse(HttpStatusCode code, ContentType type);
  // 200, "application/json; charset=utf-8", compact JSON (no indentation, members sorted by
  // name, non-ASCII escaped as \uXXXX unless enable_unicode_escaping_in_json is false).
  static HttpResponsePtr newHttpJsonResponse(const Json::Value& data);
  // An empty body with a Location header; k302Found unless told otherwise.
  static HttpResponsePtr newRedirectionResponse(const std::string& location, HttpStatusCode status = k302Found);
  // 503 with "Retry-After: kRetryAfterSeconds" and an empty body.
  static HttpResponsePtr newUnavailableResponse();
  // The file's bytes, sent from the file when the reply goes out. With a non-empty
  // attachmentFileName a "Content-Disposition: attachment" header names it. The content
  // type is the code's; CT_NONE derives it from the file extension (application/octet-stream
  // when unknown). A file that cannot be read gives 404 with an empty body.
  static HttpResponsePtr newFileResponse(const std::string& path, const std::string& attachmentFileName = "",
                                         ContentType type = CT_NONE);

  // A body too large to hold whole, made by read while it is sent: chunked, its length
  // unknown beforehand. read runs on the I/O thread each time the connection takes more, so
  // each call should do little (read a file, copy a record). Nothing is read for HEAD.
  static HttpResponsePtr newStreamResponse(BodyReader read, ContentType type);

  HttpStatusCode statusCode() const { return status_; }
  void setStatusCode(HttpStatusCode code) { status_ = code; }

  const std::string& body() const { return body_; }
  void setBody(std::string body) { body_ = std::move(body); }

  ContentType contentType() const { return contentType_; }
  // The Content-Type header: the code's own text unless setContentTypeString gave another.
  const std::string& contentTypeString() const;
  void setContentTypeCode(ContentType type);
  // A free content type ("text/csv; charset=windows-1251"); the code becomes CT_CUSTOM
  // unless the media type is one of the known ones.
  void setContentTypeString(std::string_view type);

  // Sets a header, replacing one of the same name (names compare case-insensitively).
  // "Content-Type" goes through setContentTypeString; "Content-Length" is ignored (the
  // transport writes it).
  void addHeader(std::string name, std::string value);
  void removeHeader(std::string_view name);
  const std::string& getHeader(std::string_view name) const;  // "" when absent
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  // A Set-Cookie header of its own (several are allowed), e.g. "a=b; Path=/".
  void addSetCookie(std::string cookie) { cookies_.push_back(std::move(cookie)); }
  const std::vector<std::string>& setCookies() const { return cookies_; }

  // For file responses: the path whose bytes are the body; "" for others.
  const std::string& sendFilePath() const { return sendFile_; }
  // For streamed responses: what makes the body; empty for others.
  const BodyReader& bodyReader() const { return reader_; }

 private:
  HttpStatusCode status_ = k200OK;
  ContentType contentType_ = CT_TEXT_HTML;
  std::string customContentType_;  // empty: the code's own header text
  std::string body_;
  std::string sendFile_;
  BodyReader reader_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::string> cookies_;
};

// Writes a JSON value as newHttpJsonResponse does.
std::string ToCompactJson(const Json::Value& value);
// Whether JSON replies write characters past U+007F as \uXXXX escapes
// (enable_unicode_escaping_in_json), for JSON text made without ToCompactJson.
bool JsonEscapesUnicode();

}  // namespace web
