// The export route: a table's rows written by the engine as a CSV file and sent back,
// optionally kept among the uploaded files.
#pragma once

#include <web/app.h>

#include <string>
#include <vector>

namespace Components::Table::Export {

void TableExportHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid);

// Registers POST "/table/{TID}/export" and keeps the export area out of the static files.
// False (logged) when the export area is one the lifetime pass must not run over: the
// document root or a folder holding one of serverFolders (see Filter::IsSafeExportArea).
bool InitExport(const std::vector<std::string>& serverFolders);

}  // namespace Components::Table::Export
