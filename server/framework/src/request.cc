/*
 * Answers questions about a parsed request. Header and cookie lookups return the last value given
 * for a repeated name, header names compared without ASCII case and cookie names exactly. The peer
 * address text and the JSON body are each worked out on first call and kept, so later calls cost
 * nothing. Every lookup returns a reference, either to a member or to a shared empty string. The
 * detail helpers lower-case and percent-decode text and detect escapes that decode to path
 * separators.
 */
#include "web/request.h"

#include <arpa/inet.h>
#include <json/reader.h>
#include <netinet/in.h>

#include <cstring>

#include <algorithm>
#include <memory>

#include "internal.h"

namespace web {

namespace detail {

std::string ToLower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative
  // values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentDecode(std::string_view text, bool plusIsSpace) {
  // Text with nothing to decode is returned as a copy without building it byte by byte.
  if (text.find_first_of(plusIsSpace ? "%+" : "%") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two more characters, and both must be hex digits, or the "%" is copied as it
    // stands: "%zz" and a trailing "%4" stay literal.
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%4A" gives 4*16+10 = 74, 'J'; the continue also keeps a decoded "%2B" as "+" when
        // plusIsSpace is set.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

bool HasEncodedSeparator(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos && i + 2 < text.size(); i = text.find('%', i + 1)) {
    const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) continue;
    const int value = hi * 16 + lo;
    // "a%2fb" gives 47, '/', so true; an escape for '\\' or for byte zero counts too.
    if (value == '/' || value == '\\' || value == 0) return true;
  }
  return false;
}

}  // namespace detail

namespace {
// Returned by reference for a missing header, cookie or parameter, so lookups need not allocate.
const std::string kEmpty;
}

std::string_view HttpRequest::methodString() const {
  if (isHead_) return "HEAD";
  if (method_ == Invalid) return methodName_;
  return MethodName(method_);
}

const std::string& HttpRequest::peerAddress() const {
  // An address family other than IPv4 or IPv6 leaves the text empty, so the empty string is
  // returned and formatting is tried again on every call.
  if (peerAddress_.empty()) {
    char text[INET6_ADDRSTRLEN] = {};
    sockaddr_storage addr{};
    std::memcpy(&addr, peerSockAddr_.data(), peerSockAddr_.size());
    if (addr.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    else if (addr.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
    peerAddress_ = text;
  }
  return peerAddress_;
}

const std::string& HttpRequest::getHeader(std::string_view name) const {
  // Searching from the back makes the last of repeated headers win.
  for (auto it = headers_.rbegin(); it != headers_.rend(); ++it)
    if (lode::EqualsNoCaseAscii(it->first, name)) return it->second;
  return kEmpty;
}

const std::string& HttpRequest::getCookie(std::string_view name) const {
  for (auto it = cookies_.rbegin(); it != cookies_.rend(); ++it)
    if (it->first == name) return it->second;
  return kEmpty;
}

const std::string& HttpRequest::getParameter(const std::string& name) const {
  auto it = params_.find(name);
  return it == params_.end() ? kEmpty : it->second;
}

const std::shared_ptr<Json::Value>& HttpRequest::getJsonObject() const {
  if (jsonParsed_) return json_;
  // Set before parsing, so a failed or skipped parse is not retried and json_ stays null.
  jsonParsed_ = true;
  // The media type itself, not a mention of it: "text/plain;application/json" is what any
  // web page may send without asking the server first.
  if (body_.empty() || contentType_ != CT_APPLICATION_JSON) return json_;
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = jsonStackLimit_;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  auto value = std::make_shared<Json::Value>();
  try {
    // json_ is assigned only on success; on failure jsonError_ holds the reader's message.
    if (reader->parse(body_.data(), body_.data() + body_.size(), value.get(), &jsonError_)) json_ = std::move(value);
  } catch (const std::exception& e) {  // the depth limit throws
    jsonError_ = e.what();
    jsonTooDeep_ = true;
  }
  return json_;
}

const std::string& HttpRequest::getJsonError() const {
  // Runs the parse first so the error is filled before it is read.
  getJsonObject();
  return jsonError_;
}

bool HttpRequest::jsonTooDeep() const {
  getJsonObject();
  return jsonTooDeep_;
}

}  // namespace web
