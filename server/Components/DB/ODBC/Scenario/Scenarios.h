// Import scenarios: named JSON documents a client keeps on the server to repeat an import,
// one record "<SID>.json" each in the scenario folder. Shared by every login; kept until
// they are deleted, or a configured number of days after their last change.
#pragma once

#include <web/app.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Components/Util/FileStore.h"

namespace Components::DB::ODBC::Scenario {

// How deeply a scenario's "data" may nest (arrays and objects within one another); a
// deeper one is refused 422.
inline constexpr std::size_t kMaxDataDepth = 64;

// A non-empty text replaces the folder ("scenarios/"), with a "/" added when it lacks one;
// then the folder is made. Throws Util::StorageError when it cannot be.
void SetScenarioDirPath(const std::string& text);
std::string GetScenarioDirPath();
// Seconds after its file's last change at which a scenario expires; FileStore::kForever
// (the default): never.
void SetScenarioLifetime(int64_t seconds);
// The folder, the SID (upper case) and ".json".
std::string ScenarioPath(const std::string& sid);

void InitScenarios();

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
