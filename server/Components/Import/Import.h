// The file import routes: the preview of an uploaded file in one of the five layouts, its
// import into a table, and the re-linking of a child table's rows to their owner rows.
#pragma once

#include <web/app.h>

#include <string>

namespace Components::Import {

// Registers POST and PUT "/file/import" and POST "/file/{FID}/raw/{layout}".
void InitImport();

// POST "/file/import"
void FileImportHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
// PUT "/file/import"
void FixFKHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
// POST "/file/{FID}/raw/{layout}"
void FilePreviewHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& fid,
                        const std::string& layout);

}  // namespace Components::Import
