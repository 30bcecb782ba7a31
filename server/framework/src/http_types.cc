/*
 * Maps HTTP methods and status codes to their wire text, and converts Content-Type values to and
 * from ContentType through the one table kTypes. Parsing cuts parameters and surrounding blanks,
 * then needs an exact, case-sensitive match. Writing takes the first table row for a type.
 */
#include "web/http_types.h"

#include <array>
#include <utility>

namespace web {

std::string_view MethodName(HttpMethod method) {
  // Indexed by the method's underlying value; an index past the last name gives kNames[Invalid]
  // instead of reading outside the array.
  static constexpr std::string_view kNames[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "PATCH", "INVALID"};
  auto index = static_cast<unsigned>(method);
  return index < std::size(kNames) ? kNames[index] : kNames[Invalid];
}

std::string_view ReasonPhrase(HttpStatusCode code) {
  // 507 is matched by its number before the switch. Any code without a case, kUnknown included,
  // falls through to "Unknown".
  if (static_cast<int>(code) == 507) return "Insufficient Storage";  // the server's disk quotas
  switch (code) {
    case k100Continue: return "Continue";
    case k200OK: return "OK";
    case k201Created: return "Created";
    case k202Accepted: return "Accepted";
    case k204NoContent: return "No Content";
    case k301MovedPermanently: return "Moved Permanently";
    case k302Found: return "Found";
    case k303SeeOther: return "See Other";
    case k304NotModified: return "Not Modified";
    case k307TemporaryRedirect: return "Temporary Redirect";
    case k308PermanentRedirect: return "Permanent Redirect";
    case k400BadRequest: return "Bad Request";
    case k401Unauthorized: return "Unauthorized";
    case k403Forbidden: return "Forbidden";
    case k404NotFound: return "Not Found";
    case k405MethodNotAllowed: return "Method Not Allowed";
    case k406NotAcceptable: return "Not Acceptable";
    case k408RequestTimeout: return "Request Timeout";
    case k409Conflict: return "Conflict";
    case k410Gone: return "Gone";
    case k411LengthRequired: return "Length Required";
    case k413RequestEntityTooLarge: return "Request Entity Too Large";
    case k414RequestURITooLarge: return "Request-URI Too Large";
    case k415UnsupportedMediaType: return "Unsupported Media Type";
    case k422UnprocessableEntity: return "Unprocessable Entity";
    case k429TooManyRequests: return "Too Many Requests";
    case k500InternalServerError: return "Internal Server Error";
    case k501NotImplemented: return "Not Implemented";
    case k502BadGateway: return "Bad Gateway";
    case k503ServiceUnavailable: return "Service Unavailable";
    case k504GatewayTimeout: return "Gateway Timeout";
    case kUnknown: break;
  }
  return "Unknown";
}

namespace {
struct TypeName {
  ContentType type;
  std::string_view media;  // as recognised in requests
  std::string_view header;  // as sent in responses
};
// Media strings are what requests are matched against; headers are what replies send. Both
// JavaScript media types parse to CT_TEXT_JAVASCRIPT, but only the earlier row's header is ever
// sent. The CT_NONE row is skipped by parsing and gives CT_NONE an empty header.
constexpr std::array<TypeName, 16> kTypes{{
    {CT_APPLICATION_JSON, "application/json", "application/json; charset=utf-8"},
    {CT_TEXT_PLAIN, "text/plain", "text/plain; charset=utf-8"},
    {CT_TEXT_HTML, "text/html", "text/html; charset=utf-8"},
    {CT_APPLICATION_X_FORM, "application/x-www-form-urlencoded", "application/x-www-form-urlencoded"},
    {CT_APPLICATION_X_JAVASCRIPT, "application/x-javascript", "application/x-javascript; charset=utf-8"},
    {CT_TEXT_JAVASCRIPT, "text/javascript", "text/javascript; charset=utf-8"},
    {CT_TEXT_JAVASCRIPT, "application/javascript", "text/javascript; charset=utf-8"},
    {CT_TEXT_CSS, "text/css", "text/css; charset=utf-8"},
    {CT_TEXT_CSV, "text/csv", "text/csv; charset=utf-8"},
    {CT_TEXT_XML, "text/xml", "text/xml; charset=utf-8"},
    {CT_APPLICATION_XML, "application/xml", "application/xml; charset=utf-8"},
    {CT_TEXT_XSL, "text/xsl", "text/xsl; charset=utf-8"},
    {CT_APPLICATION_WASM, "application/wasm", "application/wasm"},
    {CT_APPLICATION_OCTET_STREAM, "application/octet-stream", "application/octet-stream"},
    {CT_MULTIPART_FORM_DATA, "multipart/form-data", "multipart/form-data"},
    {CT_NONE, "", ""},
}};

// Keeps only what comes before the first ';', trimmed of spaces and tabs: " text/html ;
// charset=utf-8" becomes "text/html". Letter case is kept, so "Text/HTML" matches no row.
std::string_view MediaType(std::string_view value) {
  auto semicolon = value.find(';');
  if (semicolon != std::string_view::npos) value = value.substr(0, semicolon);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return value;
}
}  // namespace

// An empty value is CT_NONE. A non-empty value with no matching row is CT_CUSTOM, even one that
// trims to nothing, such as ";x", because the empty media of the CT_NONE row is never compared.
ContentType ParseContentType(std::string_view headerValue) {
  if (headerValue.empty()) return CT_NONE;
  std::string_view media = MediaType(headerValue);
  for (const auto& t : kTypes)
    if (!t.media.empty() && t.media == media) return t.type;
  return CT_CUSTOM;
}

// A type with no row, such as CT_CUSTOM, gives an empty view.
std::string_view ContentTypeHeader(ContentType type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.header;
  return {};
}

}  // namespace web
