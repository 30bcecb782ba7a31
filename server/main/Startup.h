// Start-up of the server: binds the engine, loads "./config.json" into the framework,
// installs the response advice and the default handler, checks the upload folder, hands
// the "custom_config" values to the subsystems that keep them and registers the route
// groups in their fixed order.
#pragma once

#include <web/app.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Startup {

// The server's own keys under "custom_config" after their checks and conversions. Keys
// that are missing read as false, 0 or "" before the conversions below.
struct CustomConfig {
  bool activeDirectory = false;
  std::string sessionDirPath;  // "" keeps the session folder's default
  int64_t geoConnector = 0;  // only 2 is taken
  std::string filterDirPath;  // "" keeps "filters/"
  std::string exportDirPath;  // "" keeps "export/"
  std::string scenarioDirPath;  // "" keeps "scenarios/"
  int64_t filterTtl = 0;  // days; 0 or less means 10
  int64_t exportTtl = 0;  // days; 0 or less means 10
  std::string odbcCharset;  // "" keeps the current option
  bool enableTableAutoClear = false;
  int64_t uploadTtl = 0;  // days; 0 means 10, other values are used unchanged
  std::vector<std::string> databaseServers;  // the servers a login may name; empty: any
  int64_t scenarioTtl = 0;  // days; 0 or less: scenarios never expire
  uint64_t storeRecordMaxSize = 1024 * 1024;  // bytes of one saved filter or scenario record
  uint64_t diskQuotaPerLogin = 2ull << 30;  // bytes a login keeps in all stores together
  // Bytes each store holds in all.
  uint64_t uploadStoreMaxSize = 20ull << 30, exportStoreMaxSize = 20ull << 30;
  uint64_t scenarioStoreMaxSize = 1ull << 30, filterStoreMaxSize = 1ull << 30;
  // The percentage of each store's limit that one login may keep in that store.
  unsigned storeSharePerLogin = 25;
};

// The shares of the lanes and of the session list the server keeps, from the "app" section.
struct LaneShares {
  size_t loginThreads = 64;  // the login lane's threads (the framework reads login_threads)
  size_t loginsPerServer = 16;  // logins connecting at once to one server: a quarter of login_threads
  size_t loginQueuePerServer = 64;  // logins waiting for a connect to one server; beyond, 503
  size_t sessionsPerUser = 16;  // sessions one login keeps; beyond, its least recently used end; 0: no bound
  size_t longRunningPerLogin = 1;  // long-running requests of one login at once; 0: no bound
  size_t longRunningQueuePerLogin = 16;  // more of them waiting; beyond, 429
};

// Reads the keys of custom (the "custom_config" object, or null). Throws web::ConfigError
// when a key holds a value of the wrong JSON type.
CustomConfig ReadCustomConfig(const Json::Value& custom);
// Reads the keys of app (the "app" object, or null); throws web::ConfigError for a value of
// the wrong type or out of range.
LaneShares ReadLaneShares(const Json::Value& app);

// The post-handling advice: "Access-Control-Allow-Origin: *" and "server: Lodegate/<version>".
void AddCommonHeaders(const web::HttpRequestPtr& req, const web::HttpResponsePtr& resp);
// The default handler: 404 "Page not found" (logged with the path).
void PageNotFoundHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

// Start-up after the engine is bound, up to the run loop: loads config into app,
// installs the advice, sets up directory login, probes the upload folder, hands the
// "custom_config" values to the subsystems that keep them, registers the route groups in
// their fixed order and the default handler. False (logged) refuses start-up.
bool Configure(web::App& app, const Json::Value& config);

// The whole start-up and the run loop; main returns its answer: 0 when the run loop
// ends, -1 when start-up is refused. First takes the connection library's password, service
// and address variables out of the process's environment and points its password file at
// nothing: logins use only the credentials their clients send.
int Run(const std::string& configPath);

}  // namespace Startup
