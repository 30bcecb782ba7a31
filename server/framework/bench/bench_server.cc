// A trivial route through the framework layer, for run_bench.sh.
// Usage: bench_server <port> <threads>

#include <cstdlib>
#include <iostream>

#include "web/web.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_server <port> <threads>\n";
    return 2;
  }
  // The configuration is built in code in the form of a config file: one loopback listener, and
  // the thread count used both for the I/O threads and for the worker pool.
  Json::Value config;
  Json::Value listener;
  listener["address"] = "127.0.0.1";
  listener["port"] = std::atoi(argv[1]);
  config["listeners"].append(listener);
  config["app"]["number_of_threads"] = std::atoi(argv[2]);
  config["app"]["log"]["log_level"] = "WARN";
  config["app"]["upload_path"] = "/tmp/web_bench_uploads";

  web::App& app = web::app();
  app.loadConfig(config);
  // Registered with Get only, so HEAD is served as well, and other methods get 405.
  app.registerHandler("/hello",
                      [](const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
                        auto resp = web::HttpResponse::newHttpResponse(web::k200OK, web::CT_TEXT_PLAIN);
                        resp->setBody("Hello, World!");
                        callback(resp);
                      },
                      {web::Get});
  // Runs on every response, including the 404 and 405 replies, adding the headers that
  // bare_mhd_server sets directly.
  app.registerPostHandlingAdvice([](const web::HttpRequestPtr&, const web::HttpResponsePtr& resp) {
    resp->addHeader("Access-Control-Allow-Origin", "*");
    resp->addHeader("server", "Lodegate/bench");
  });
  // This blocks until SIGTERM or SIGINT, since handle_sig_term keeps its default.
  app.run();
}
