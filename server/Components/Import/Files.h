// The upload routes: uploading a CSV file, listing the uploads, reading one upload's record
// with the column names of its header line, its first lines, and deleting one or all.
#pragma once

#include <lodebase/exchange.h>
#include <web/app.h>

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

#include "Components/Import/CsvBounds.h"

namespace Components::Files {

// Sets the upload store (days of "upload_ttl") and registers the routes.
void InitFiles(int64_t uploadTtlDays);

// The header names of a data file.
struct HeaderColumns {
  std::string json = "[]";  // the names as a compact JSON array
  // The importer's refusal of a line or a header past its bound; none otherwise.
  std::optional<PreviewFailure> refusal;
};

// The header names of the data file: the importer's preview of no data rows, its
// "Data"."row1" strings trimmed; [] when the preview has another shape or failed other than
// at a bound. Without a delimiter the header is split at ",", else at the delimiter's first
// byte.
HeaderColumns ReadColumns(const std::string& dataPath, ICSVImport* importer, const std::string& delimiter,
                          const std::string& quotation);

// The record as the compact JSON reply writes it, with "columns" (a JSON array's text) in
// its place among the members in name order.
std::string RecordWithColumns(const Json::Value& record, const std::string& columns);

// The first 50 lines of a file, each ended by one line feed (a carriage return before it
// dropped), read a chunk at a time; longLine is the number of a line longer than limit
// characters (UTF-8) instead, with nothing read.
std::string RawLines(std::istream& in, int64_t limit, int32_t& longLine);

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
