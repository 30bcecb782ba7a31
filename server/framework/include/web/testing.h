#pragma once
// Helpers for tests that talk HTTP to an App on loopback.
//
//   TEST(Auth, Login) {
//     web::testing::TestServer server;            // web::app(), default configuration
//     httplib::Client cli(server.host(), server.port());
//     auto res = cli.Post("/auth", body, "application/json");
//     ...
//   }                                             // stopped here
//
// Routes and filters stay registered across servers; register them once (for example in
// SetUpTestSuite) and start a TestServer per test or per suite.
//
// Link the CMake target lode_http_client for cpp-httplib: it carries the defines the
// Debian library was built with (OpenSSL, zlib, brotli); without them httplib::Client has
// another layout than the library's code and the stack gets corrupted.

#include <json/value.h>

#include <cstdint>
#include <string>

#include "web/app.h"

namespace web::testing {

class TestServer {
 public:
  // Applies config to the app (missing keys take their defaults) and starts it. Unless
  // config has "listeners", it listens on 127.0.0.1 at a free port. Signal handling is off
  // unless config sets app.handle_sig_term; SIGPIPE is ignored from here on in the process
  // (a client writing to a closed connection gets an error). Throws like App::start().
  explicit TestServer(const Json::Value& config = Json::Value(Json::objectValue), App& app = web::app());
  ~TestServer();  // stops the app
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }  // the first listener's port
  std::string host() const { return "127.0.0.1"; }
  std::string baseUrl() const;  // "http://127.0.0.1:<port>"
  App& app() const { return app_; }

 private:
  App& app_;
  std::uint16_t port_ = 0;
};

}  // namespace web::testing
