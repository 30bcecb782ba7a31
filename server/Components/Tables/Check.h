// The check route: one of the engine's nine table checks run on a table, its findings as
// JSON.
#pragma once

#include <web/app.h>

#include <string>

namespace Components::Table::Check {

void CheckHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid);

// Registers POST "/table/{TID}/check".
void InitCheck();

}  // namespace Components::Table::Check
