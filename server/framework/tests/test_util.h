#pragma once
// Shared bits of the framework tests.

#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "web/testing.h"
#include "web/web.h"

namespace webtest {

inline httplib::Client Client(const web::testing::TestServer& server) {
  httplib::Client client(server.host(), server.port());
  client.set_read_timeout(10, 0);
  client.set_connection_timeout(5, 0);
  client.set_tcp_nodelay(true);
  return client;
}

inline web::HttpResponsePtr TextReply(std::string body, web::HttpStatusCode code = web::k200OK) {
  auto resp = web::HttpResponse::newHttpResponse();
  resp->setStatusCode(code);
  resp->setBody(std::move(body));
  return resp;
}

// Polls cond until it holds or the deadline passes (for effects that follow a reply).
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

inline std::size_t HeaderCount(const httplib::Response& res, const std::string& name) {
  return res.headers.count(name);
}

}  // namespace webtest
