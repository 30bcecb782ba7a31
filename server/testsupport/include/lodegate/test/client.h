// An HTTP client of the server under test.
//
//   lodegate::test::Client client(server.port());
//   client.authorization = sessionId;          // optional: the "Authorization" header
//   const Reply r = client.Send("GET", "/auth");
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.json["name"].asString(), "geologist");
#pragma once

#include <httplib.h>
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

namespace lodegate::test {

struct Reply {
  int status = 0;  // 0 when no answer came
  std::string body;
  Json::Value json;  // the body parsed as JSON; null when it is none
  httplib::Headers headers;
  std::string header(const std::string& name) const;  // "" when absent
};

// Keeps the framework session cookie the server hands out and sends it back, as a
// browser does.
class Client {
 public:
  explicit Client(uint16_t port);

  // Sent as the "Authorization" header when not empty.
  std::string authorization;

  // method: GET, POST, PUT, DELETE, OPTIONS. The content type is sent only with a body or
  // when it is not empty.
  Reply Send(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& contentType = "application/json");
  Reply Get(const std::string& path) { return Send("GET", path); }
  // POST "/auth" with the credentials.
  Reply Login(const Json::Value& credentials);

  const std::string& cookie() const { return cookie_; }  // "JSESSIONID=<id>", or ""
  std::string cookieValue() const;
  void forgetCookie() { cookie_.clear(); }

 private:
  std::shared_ptr<httplib::Client> http_;
  std::string cookie_;
};

// JSON text to a value; null when it does not parse.
Json::Value ParseJson(const std::string& text);
// Compact JSON text of a value.
std::string WriteJson(const Json::Value& value);
// A new session id as clients make them: a random UUID in lower case.
std::string NewSessionId();

}  // namespace lodegate::test
