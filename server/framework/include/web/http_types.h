#pragma once
// Methods, status codes and content-type codes. The content-type numbers are part of the
// API: clients see them in messages such as "Incorrect Content-Type 2".

#include <string_view>

namespace web {

enum HttpMethod { Get = 0, Post, Head, Put, Delete, Options, Patch, Invalid };

std::string_view MethodName(HttpMethod method);  // "GET", ...; "INVALID"

enum HttpStatusCode {
  kUnknown = 0,
  k100Continue = 100,
  k200OK = 200,
  k201Created = 201,
  k202Accepted = 202,
  k204NoContent = 204,
  k301MovedPermanently = 301,
  k302Found = 302,
  k303SeeOther = 303,
  k304NotModified = 304,
  k307TemporaryRedirect = 307,
  k308PermanentRedirect = 308,
  k400BadRequest = 400,
  k401Unauthorized = 401,
  k403Forbidden = 403,
  k404NotFound = 404,
  k405MethodNotAllowed = 405,
  k406NotAcceptable = 406,
  k408RequestTimeout = 408,
  k409Conflict = 409,
  k410Gone = 410,
  k411LengthRequired = 411,
  k413RequestEntityTooLarge = 413,
  k414RequestURITooLarge = 414,
  k415UnsupportedMediaType = 415,
  k422UnprocessableEntity = 422,
  k429TooManyRequests = 429,
  k500InternalServerError = 500,
  k501NotImplemented = 501,
  k502BadGateway = 502,
  k503ServiceUnavailable = 503,
  k504GatewayTimeout = 504,
};

// The standard reason phrase of a status ("Unprocessable Entity"); "Unknown" for kUnknown.
std::string_view ReasonPhrase(HttpStatusCode code);

// Content-type codes. A request's code comes from its Content-Type header: the media type
// before any ";" compared exactly (case-sensitive); no header gives CT_NONE, an unknown
// type CT_CUSTOM. Types between 13 and 73 are not recognised and give CT_CUSTOM.
enum ContentType {
  CT_NONE = 0,
  CT_APPLICATION_JSON = 1,  // application/json
  CT_TEXT_PLAIN = 2,  // text/plain
  CT_TEXT_HTML = 3,  // text/html
  CT_APPLICATION_X_FORM = 4,  // application/x-www-form-urlencoded
  CT_APPLICATION_X_JAVASCRIPT = 5,  // application/x-javascript
  CT_TEXT_JAVASCRIPT = 6,  // text/javascript, application/javascript
  CT_TEXT_CSS = 7,  // text/css
  CT_TEXT_CSV = 8,  // text/csv
  CT_TEXT_XML = 9,  // text/xml
  CT_APPLICATION_XML = 10,  // application/xml
  CT_TEXT_XSL = 11,  // text/xsl
  CT_APPLICATION_WASM = 12,  // application/wasm
  CT_APPLICATION_OCTET_STREAM = 13,  // application/octet-stream
  CT_MULTIPART_FORM_DATA = 73,  // multipart/form-data
  CT_CUSTOM = 74,  // anything else
};

// The request code of a Content-Type header value ("" gives CT_NONE).
ContentType ParseContentType(std::string_view headerValue);
// The Content-Type header a response with this code carries ("" for CT_NONE/CT_CUSTOM).
// Text types carry "; charset=utf-8".
std::string_view ContentTypeHeader(ContentType type);

}  // namespace web
