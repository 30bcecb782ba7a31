#include "lodegate/test/client.h"

#include <json/json.h>
#include <lode/guid.h>

#include <cctype>

namespace lodegate::test {

std::string Reply::header(const std::string& name) const {
  auto it = headers.find(name);
  // An absent header reads as "", the same as one sent empty.
  return it == headers.end() ? "" : it->second;
}

Client::Client(uint16_t port) : http_(std::make_shared<httplib::Client>("127.0.0.1", port)) {
  // A reply may take up to 60 s and a connection 5 s; past either, send returns no result and Send
  // answers an empty Reply.
  http_->set_read_timeout(60, 0);
  http_->set_connection_timeout(5, 0);
}

Reply Client::Send(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& contentType) {
  httplib::Request request;
  request.method = method;
  request.path = path;
  if (!cookie_.empty()) request.headers.emplace("Cookie", cookie_);
  if (!authorization.empty()) request.headers.emplace("Authorization", authorization);
  // An empty body with an empty content type sends neither; a non-empty content type is sent even
  // with an empty body.
  if (!body.empty() || !contentType.empty()) {
    request.body = body;
    if (!contentType.empty()) request.headers.emplace("Content-Type", contentType);
  }
  const httplib::Result res = http_->send(request);
  Reply reply;
  // A failed connection or timeout leaves the Reply as default-built, with nothing from the server
  // in it.
  if (!res) return reply;
  reply.status = res->status;
  reply.body = res->body;
  reply.headers = res->headers;
  reply.json = ParseJson(res->body);
  const std::string setCookie = res->get_header_value("Set-Cookie");
  // Only the name=value pair before the first ';' is kept, e.g. "sid=ab12; Path=/" keeps
  // "sid=ab12"; a reply without Set-Cookie leaves the earlier cookie in place.
  if (!setCookie.empty()) cookie_ = setCookie.substr(0, setCookie.find(';'));
  return reply;
}

Reply Client::Login(const Json::Value& credentials) { return Send("POST", "/auth", WriteJson(credentials)); }

// Everything after the first '='; with no cookie, find gives npos, npos + 1 wraps to 0 and the
// result is "".
std::string Client::cookieValue() const { return cookie_.substr(cookie_.find('=') + 1); }

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  // Text that does not parse, an empty body included, gives a null value; the error text is
  // dropped.
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
  return value;
}

std::string WriteJson(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  // Empty indentation writes the JSON on one line, as request bodies are sent.
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

std::string NewSessionId() {
  std::string id = lode::GuidToString(lode::NewGuid());
  // Letters are lowercased one by one, e.g. "A1B2" becomes "a1b2"; digits and dashes stay.
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

}  // namespace lodegate::test
