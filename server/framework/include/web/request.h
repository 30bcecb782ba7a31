#pragma once
// One HTTP request as handlers and filters see it.

#include <json/value.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web/http_types.h"
#include "web/session.h"

namespace web {

namespace detail {
struct StreamedForm;
}

class App;
class Exchange;

class HttpRequest {
 public:
  HttpRequest() = default;
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // HEAD requests are routed as GET; method() then answers Get and isHead() true.
  HttpMethod method() const { return method_; }
  bool isHead() const { return isHead_; }
  std::string_view methodString() const;

  // The percent-decoded path ("/table/ABC.../data/bycol"), without the query.
  const std::string& path() const { return path_; }
  // Whether the path as sent escaped a slash, backslash or NUL ("%2F", "%5C", "%00"): path()
  // then no longer shows which slashes separate segments.
  bool pathHasEncodedSeparator() const { return pathHasEncodedSeparator_; }
  // The query as it arrived (still encoded), without "?".
  const std::string& query() const { return query_; }

  // Header value by name, case-insensitive; "" when absent. For a repeated header the
  // last value wins.
  const std::string& getHeader(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::string& getCookie(std::string_view name) const;

  // Decoded query parameter ("+" is a blank); "" when absent. For a repeated key the last
  // value wins.
  const std::string& getParameter(const std::string& name) const;
  const std::unordered_map<std::string, std::string>& getParameters() const { return params_; }

  std::string_view body() const { return body_; }

  // The code of the Content-Type header (see http_types.h).
  ContentType contentType() const { return contentType_; }

  // The body parsed as JSON when the Content-Type's media type is application/json
  // (contentType() is CT_APPLICATION_JSON; parameters such as charset may follow);
  // null for another content type, an empty body, a parse error or nesting deeper than the
  // configured limit (json_parser_stack_limit). Parsed on first use.
  const std::shared_ptr<Json::Value>& getJsonObject() const;
  // The parser's message when getJsonObject() is null because the body did not parse.
  const std::string& getJsonError() const;
  // Whether getJsonObject() is null because the body nests deeper than jsonStackLimit().
  bool jsonTooDeep() const;
  int jsonStackLimit() const { return jsonStackLimit_; }

  // The client's framework session; always present on requests the framework dispatches.
  const SessionPtr& session() const { return session_; }
  // The request-scoped store.
  const AttributesPtr& attributes() const {
    if (!attributes_) attributes_ = std::make_shared<Attributes>();
    return attributes_;
  }

  // The client's address ("127.0.0.1", "::1") and port.
  const std::string& peerAddress() const;
  std::uint16_t peerPort() const { return peerPort_; }

  // Whether the request came through a TLS listener.
  bool isSecure() const { return secure_; }

  // The RouteFlag (as a number) of the lane the request runs on; -1 when on an I/O thread.
  int lane() const { return lane_; }

 private:
  friend class RequestBuilder;  // the transport fills requests in
  friend class App;  // finds the lane of the request's route
  friend class MultiPartParser;
  friend class Exchange;  // removes the files of a streamed body that were not saved

  HttpMethod method_ = Invalid;
  bool isHead_ = false;
  bool secure_ = false;
  bool pathHasEncodedSeparator_ = false;  // "%2F", "%5C" or "%00" in the path as sent
  ContentType contentType_ = CT_NONE;
  std::uint16_t peerPort_ = 0;
  int jsonStackLimit_ = 1000;
  std::string methodName_;
  std::string path_;
  std::string query_;
  std::string body_;
  mutable std::string peerAddress_;  // formatted on first use from peerSockAddr_
  std::array<unsigned char, 28> peerSockAddr_{};  // sockaddr_in or sockaddr_in6
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::pair<std::string, std::string>> cookies_;
  std::unordered_map<std::string, std::string> params_;
  std::shared_ptr<const std::string> uploadPath_;  // for HttpFile::saveAs
  std::shared_ptr<detail::StreamedForm> streamedForm_;  // a body written to files as it came
  SessionPtr session_;
  mutable AttributesPtr attributes_;
  mutable bool jsonParsed_ = false;
  mutable std::shared_ptr<Json::Value> json_;
  mutable std::string jsonError_;
  mutable bool jsonTooDeep_ = false;
  int lane_ = -1;  // the RouteFlag of the lane its route runs on; -1: none (set by the transport)
  std::weak_ptr<Exchange> exchange_;  // the request in flight, for the steps that run later
};
using HttpRequestPtr = std::shared_ptr<HttpRequest>;

}  // namespace web
