#include "web/testing.h"

#include <csignal>

namespace web::testing {

TestServer::TestServer(const Json::Value& config, App& app) : app_(app) {
  // The test's own client may write to a connection the server has closed (a refusal
  // before the body's end): as in App::run, that must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  Json::Value cfg = config.isObject() ? config : Json::Value(Json::objectValue);
  if (!cfg.isMember("listeners")) {
    Json::Value listener;
    listener["address"] = "127.0.0.1";
    listener["port"] = 0;
    cfg["listeners"].append(listener);
  }
  app_.loadConfig(cfg);
  app_.start();
  port_ = app_.listeningPorts().at(0);
}

TestServer::~TestServer() { app_.stop(); }

std::string TestServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace web::testing
