// The upload routes: uploading a CSV file, listing the uploads, reading one upload's record
// with the column names of its header line, its first lines, and deleting one or all.
#pragma once

#include <lodebase/exchange.h>
#include <web/app.h>

#include <cstdint>
#include <string>

namespace Components::Files {

// Sets the upload store (days of "upload_ttl") and registers the routes.
void InitFiles(int64_t uploadTtlDays);

// Fills record["columns"] with the header names of the data file: the importer's preview of
// no data rows, its "Data"."row1" strings trimmed; [] when the preview has another shape.
// Without a delimiter the header is split at ",", else at the delimiter's first byte.
void ReadColumns(const std::string& dataPath, Json::Value& record, ICSVImport* importer, const std::string& delimiter,
                 const std::string& quotation);

// GET "/uploads"
void GetFilesHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
// DELETE "/uploads"
void DeleteFilesListHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
// POST "/uploads/newfile"
void UploadFileHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
// GET "/file/{FID}"
void GetFileHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& fid);
// DELETE "/file/{FID}"
void DeleteFileHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& fid);
// GET "/file/{FID}/raw"
void GetFileRawHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& fid);

}  // namespace Components::Files
