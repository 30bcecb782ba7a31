// Import scenarios: named JSON documents a client keeps on the server to repeat an import,
// one record "<SID>.json" each in the scenario folder, with the index "index.json". Shared
// by every login; they never expire.
#pragma once

#include <web/app.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Components/Util/FileStore.h"

namespace Components::DB::ODBC::Scenario {

// A non-empty text replaces the folder ("scenarios/"), with a "/" added when it lacks one;
// then the folder is made. Throws Util::StorageError when it cannot be.
void SetScenarioDirPath(const std::string& text);
std::string GetScenarioDirPath();
// Seconds after its file's last change at which a scenario expires.
void SetScenarioLifetime(int64_t seconds);
// The folder, the SID (upper case) and ".json".
std::string ScenarioPath(const std::string& sid);

void InitScenarios();

// Rebuilds the index; answers the records. Throws Util::StorageError.
std::vector<Json::Value> IndexFile();
Util::FileStore& ScenarioStore();

// POST "/odbc/newscenario"
void UploadScenarioHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
// DELETE "/odbc/scenario/{SID}"
void DeleteScenarioHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& sid);
// GET "/odbc"
void ScenarioListHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
// GET "/odbc/scenario/{SID}"
void GetScenarioHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& sid);
// PUT "/odbc/scenario/{SID}"
void UpdateScenarioHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& sid);

}  // namespace Components::DB::ODBC::Scenario
