#include "main/Startup.h"

#include <lode/server_address.h>
#include <web/log.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>

#include "Components/Common.h"
#include "Components/Constants.h"
#include "Components/DB/Authentification.h"
#include "Components/DB/Connector.h"
#include "Components/DB/ODBC/Odbc.h"
#include "Components/DB/ODBC/OdbcFilter.h"
#include "Components/DB/ODBC/Scenario/Scenarios.h"
#include "Components/Projects/ProjectColumns/ProjectColumnConditions/ProjectColumnConditions.h"
#include "Components/Projects/ProjectColumns/ProjectColumnItems/ProjectColumnItems.h"
#include "Components/Projects/ProjectColumns/ProjectColumnRefresh/ProjectColumnRefresh.h"
#include "Components/Projects/ProjectColumns/ProjectColumns.h"
#include "Components/Projects/Projects.h"
#include "Components/Tables/Check.h"
#include "Components/Tables/Export.h"
#include "Components/Tables/ExportFilter.h"
#include "Components/Tables/TableColumns/TableColumnConditions/TableColumnConditions.h"
#include "Components/Tables/TableColumns/TableColumnItems/TableColumnItems.h"
#include "Components/Tables/TableColumns/TableColumnRefresh/TableColumnRefresh.h"
#include "Components/Tables/TableColumns/TableColumns.h"
#include "Components/Tables/TableData/SavedFilters.h"
#include "Components/Import/Files.h"
#include "Components/Import/Import.h"
#include "Components/Tables/TableData/TableData.h"
#include "Components/Tables/Tables.h"
#include "Components/Util/Config.h"
#include "Components/Util/DiskQuota.h"
#include "Components/Util/WritePermissions.h"
#include "Models/ActiveDirectory.h"
#include "Models/EngineConnects.h"
#include "Models/LoginShare.h"
#include "Models/Reconnection.h"
#include "Models/ServerGate.h"
#include "Models/Session.h"
#include "Models/SessionList.h"

#ifndef LODEGATE_BUILD_TAG
#define LODEGATE_BUILD_TAG "unknown"
#endif

namespace Startup {

namespace {

// libpq fills what a connect leaves out (an empty password above all) from the environment
// and the files of the account running the server: its password variable, its password
// file (~/.pgpass), a service file's entries, an address to send every connect to. They are
// that account's, never a client's: a login connects with what its client sent, where the
// server decided. Set aside before any thread reads the environment. No file can exist
// under /dev/null, so libpq finds no password file (it warns of /dev/null itself).
void KeepLoginsToWhatTheirClientsSend() {
  for (const char* name : {"PGPASSWORD", "PGSERVICE", "PGSERVICEFILE", "PGHOSTADDR"}) ::unsetenv(name);
  ::setenv("PGPASSFILE", "/dev/null/none", 1);
}

}  // namespace

CustomConfig ReadCustomConfig(const Json::Value& custom) {
  const std::string path = "custom_config";
  if (!custom.isNull() && !custom.isObject()) throw web::ConfigError("\"custom_config\" must be an object");
  CustomConfig c;
  c.activeDirectory = Util::Config::Bool(custom, "active_directory", false, path);
  c.sessionDirPath = Util::Config::String(custom, "session_dir_path", "", path);
  c.geoConnector = Util::Config::Int(custom, "geoconnector", 0, path);
  c.filterDirPath = Util::Config::String(custom, "filter_dir_path", "", path);
  c.exportDirPath = Util::Config::String(custom, "export_dir_path", "", path);
  c.scenarioDirPath = Util::Config::String(custom, "scenario_dir_path", "", path);
  c.filterTtl = Util::Config::Int(custom, "filter_ttl", 0, path);
  c.exportTtl = Util::Config::Int(custom, "export_ttl", 0, path);
  c.odbcCharset = Util::Config::String(custom, "odbc_charset", "", path);
  c.enableTableAutoClear = Util::Config::Bool(custom, "enable_table_auto_clear", false, path);
  c.uploadTtl = Util::Config::Int(custom, "upload_ttl", 0, path);
  if (const Json::Value& servers = custom.isObject() ? custom["database_servers"] : Json::Value(); !servers.isNull()) {
    const std::string key = "\"custom_config/database_servers\" in the configuration";
    if (!servers.isArray())
      throw web::ConfigError(key + " must be an array of servers (host or address with an optional port)");
    for (Json::ArrayIndex i = 0; i < servers.size(); ++i) {
      const std::string entry = key + ": entry " + std::to_string(i + 1);
      if (!servers[i].isString())
        throw web::ConfigError(entry + " must be a text, a host or address with an optional port");
      const std::string server = servers[i].asString();
      if (lode::ParseServerAddress(server, 5432)) {
        c.databaseServers.push_back(server);
        continue;
      }
      const std::string quoted = entry + ", \"" + web::ClientText(server) + "\",";
      if (lode::NamesUnspecifiedAddress(server))
        throw web::ConfigError(quoted +
                               " is the unspecified address, a host's \"any\" address and no server to connect to");
      throw web::ConfigError(quoted + " is not a host or address with an optional port");
    }
  }
  c.scenarioTtl = Util::Config::Int(custom, "scenario_ttl", 0, path);
  c.storeRecordMaxSize = Util::Config::Size(custom, "store_record_max_size", c.storeRecordMaxSize, path);
  c.diskQuotaPerLogin = Util::Config::Size(custom, "disk_quota_per_login", c.diskQuotaPerLogin, path);
  c.uploadStoreMaxSize = Util::Config::Size(custom, "upload_store_max_size", c.uploadStoreMaxSize, path);
  c.exportStoreMaxSize = Util::Config::Size(custom, "export_store_max_size", c.exportStoreMaxSize, path);
  c.scenarioStoreMaxSize = Util::Config::Size(custom, "scenario_store_max_size", c.scenarioStoreMaxSize, path);
  c.filterStoreMaxSize = Util::Config::Size(custom, "filter_store_max_size", c.filterStoreMaxSize, path);
  const int64_t share = Util::Config::Int(custom, "store_share_per_login", c.storeSharePerLogin, path);
  if (share < 1 || share > 100)
    throw web::ConfigError("\"custom_config/store_share_per_login\" in the configuration must be 1 to 100");
  c.storeSharePerLogin = static_cast<unsigned>(share);
  // Read by their own readers at their start-up; checked here so a wrong type refuses
  // start-up before anything is served.
  Util::Config::Int(custom, "session_ttl", 10, path);
  return c;
}

LaneShares ReadLaneShares(const Json::Value& app) {
  const std::string path = "app";
  auto bounded = [&](const std::string& key, int64_t fallback, int64_t low) {
    const int64_t value = Util::Config::Int(app, key, fallback, path);
    if (value < low || value > 1000000)
      throw web::ConfigError("\"app/" + key + "\" in the configuration must be " + std::to_string(low) + " to 1000000");
    return static_cast<size_t>(value);
  };
  LaneShares s;
  // The framework has checked login_threads already.
  const int64_t loginThreads =
      app.isObject() && app["login_threads"].isIntegral() ? app["login_threads"].asInt64() : 64;
  s.loginThreads = static_cast<size_t>(loginThreads);
  s.loginsPerServer = bounded("logins_per_server", std::max<int64_t>(1, loginThreads / 4), 1);
  s.loginQueuePerServer = bounded("login_queue_per_server", 64, 0);
  s.sessionsPerUser = bounded("sessions_per_user", static_cast<int64_t>(Models::kDefaultSessionsPerUser), 0);
  s.longRunningPerLogin = bounded("long_running_per_login", 1, 0);
  s.longRunningQueuePerLogin = bounded("long_running_queue_per_login", 16, 0);
  return s;
}

void AddCommonHeaders(const web::HttpRequestPtr&, const web::HttpResponsePtr& resp) {
  static const std::string kServerHeader = "Lodegate/" + Constants::kServerVersion;
  resp->addHeader("Access-Control-Allow-Origin", "*");
  resp->addHeader("server", kServerHeader);
}

void PageNotFoundHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  auto resp = web::HttpResponse::newHttpResponse();
  resp->setStatusCode(web::k404NotFound);
  resp->setBody("Page not found");
  LOG_ERROR << "Page not found: " << web::ClientText(req->path());
  callback(resp);
}

bool Configure(web::App& app, const Json::Value& config) {
  CustomConfig custom;
  LaneShares lanes;
  try {
    app.loadConfig(config);
    custom = ReadCustomConfig(app.getCustomConfig());
    lanes = ReadLaneShares(config["app"]);
  } catch (const web::ConfigError& e) {
    LOG_ERROR << e.what();
    return false;
  }
  app.registerPostHandlingAdvice(AddCommonHeaders);

  Models::InitActiveDirectory(custom.activeDirectory);

  if (!Util::CheckWritePermission(app.getUploadPath())) return false;

  Models::SetSessionDir(custom.sessionDirPath);
  Models::SetDatabaseServers(custom.databaseServers);
  Models::SetConnectLimits(
      {lanes.loginThreads, lanes.loginsPerServer, lanes.loginQueuePerServer, Models::kEngineConnectTimeout});
  Models::SetSessionsPerUser(lanes.sessionsPerUser);
  Models::SetLongRunningShare(lanes.longRunningPerLogin, lanes.longRunningQueuePerLogin);
  Components::Table::Data::SetFilterDirPath(custom.filterDirPath);
  if (!Components::Table::Export::Filter::SetExportDirPath(custom.exportDirPath)) return false;
  Components::DB::ODBC::SetODBCCharset(custom.odbcCharset);
  try {
    Components::DB::ODBC::Scenario::SetScenarioDirPath(custom.scenarioDirPath);
  } catch (const Util::StorageError& e) {
    LOG_ERROR << "Cannot make the scenario folder: " << e.what();
    return false;
  }
  Components::Table::Data::SetFilterTTL(custom.filterTtl);
  // Scenarios are kept until deleted unless a lifetime is configured.
  Components::DB::ODBC::Scenario::SetScenarioLifetime(
      custom.scenarioTtl >= 1 ? Util::FileStore::DaysToSeconds(custom.scenarioTtl) : Util::FileStore::kForever);
  for (Util::FileStore* store :
       {&Components::Table::Data::FilterStore(), &Components::DB::ODBC::Scenario::ScenarioStore()})
    store->SetMaxRecordBytes(custom.storeRecordMaxSize);
  Util::DiskQuota& quota = Util::DiskQuota::Server();
  quota.SetPerLogin(custom.diskQuotaPerLogin);
  quota.SetStoreShare(custom.storeSharePerLogin);
  quota.SetStoreLimit("uploads", custom.uploadStoreMaxSize);
  quota.SetStoreLimit(Components::Table::Export::Filter::kQuotaName, custom.exportStoreMaxSize);
  quota.SetStoreLimit("scenarios", custom.scenarioStoreMaxSize);
  quota.SetStoreLimit("saved filters", custom.filterStoreMaxSize);
  Components::Table::Export::Filter::SetExportTTL(custom.exportTtl);
  // The server's own records are never served as static files.
  app.excludeFromStaticFiles(Models::GetSessionDir());
  app.excludeFromStaticFiles(Components::Table::Data::FilterStore().Folder());
  // A value beyond int would wrap into a valid-looking kind; it is not 2 in any case.
  Models::SetGeoConnector(
      custom.geoConnector >= INT_MIN && custom.geoConnector <= INT_MAX ? static_cast<int>(custom.geoConnector) : 0);

  // The settings of filters, export, scenarios, ODBC and uploaded files, and the route
  // groups after the second, belong to the table-data, export, import and ODBC groups and
  // to the project and table groups; they are handed over and registered here in the
  // fixed order as those groups are added.
  Components::Common::InitCommon(custom.enableTableAutoClear, custom.activeDirectory);
  Components::DB::InitAuthentification();
  Components::DB::ODBC::InitOdbc();
  Components::DB::ODBC::Scenario::InitScenarios();
  Components::Project::InitProjects();
  Components::Table::InitTables(custom.enableTableAutoClear);
  Components::Project::Column::InitProjectColumns();
  Components::Project::Column::Item::InitProjectColumnItems();
  Components::Project::Column::Condition::InitProjectColumnConditions();
  Components::Project::Column::Refresh::InitProjectColumnRefresh();
  Components::Table::Column::InitTableColumns();
  Components::Table::Column::Item::InitTableColumnItems();
  Components::Table::Column::Condition::InitTableColumnConditions();
  Components::Table::Column::Refresh::InitTableColumnRefresh();
  Components::Table::Data::InitTableData();
  Components::Files::InitFiles(custom.uploadTtl);
  Components::Import::InitImport();
  // The checks come after the import routes and before the export routes.
  Components::Table::Check::InitCheck();
  // Last: the export area is checked against every other folder of the server.
  if (!Components::Table::Export::InitExport({app.getUploadPath(), Components::Table::Data::FilterStore().Folder(),
                                              Components::DB::ODBC::Scenario::GetScenarioDirPath(),
                                              Models::GetSessionDir()}))
    return false;

  app.setDefaultHandler(PageNotFoundHandler);
  return true;
}

int Run(const std::string& configPath) {
  KeepLoginsToWhatTheirClientsSend();
  // One parse of the configuration, shared by every reader. Its log settings apply before
  // anything is logged, so the configured level also governs the lines of the engine
  // binding; the engine is still bound first, so a missing engine is reported before a
  // configuration problem.
  web::App& app = web::app();
  Json::Value config;
  std::optional<std::string> configError;
  try {
    config = web::ReadConfigFile(configPath);
    app.loadConfig(config);
  } catch (const web::ConfigError& e) {
    configError = e.what();
  }
  LOG_DEBUG << "Lodegate special build - " << LODEGATE_BUILD_TAG;

  if (!Components::DB::InitConnector(config)) return -1;
  if (configError) {
    LOG_ERROR << *configError;
    return -1;
  }
  if (!Configure(app, config)) return -1;

  int result = 0;
  try {
    app.run([&app] {
      std::string where;
      for (const std::string& address : app.listeningAddresses()) where += (where.empty() ? "" : ", ") + address;
      LOG_INFO << "Server running on " << where;
    });
  } catch (const std::exception& e) {
    LOG_ERROR << e.what();
    result = -1;
  }
  // No reconnection of a stored session nor the timing of waiting logins outlives the server;
  // a lookup of a server name the resolver has not answered is left to it, waited for by
  // nobody, so that a resolver that never answers cannot hold the stop.
  Models::StopReconnecting();
  Models::FinishEngineConnectStops();
  Models::StopServerWaits();
  Models::StopServerNameLookups();
  return result;
}

}  // namespace Startup
