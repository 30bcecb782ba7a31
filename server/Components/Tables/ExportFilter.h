// The filters of the export route and the export area they share: the lifetime pass over
// old export folders, the exporter made from the body with the table's row filter applied,
// and the export file made in a folder of its own.
#pragma once

#include <lodebase/exchange.h>
#include <lodebase/ref.h>
#include <web/filter.h>
#include <web/session.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Components::Table::Export::Filter {

// Replaces the prefix of the export area ("export/") with a non-empty text, a "/" added
// when it lacks one, and makes the folder with its parents. False (logged) when it cannot
// be made. Reads what the area holds for the disk quota; from then on each export and each
// removal is counted as it happens (what is changed in the area by hand is seen at the
// next start).
bool SetExportDirPath(const std::string& text);
std::string GetExportDirPath();
// Days to seconds: fewer than 1 day gives 10 days; saturates.
void SetExportTTL(int64_t days);
// The lifetime pass removes every digit-named folder under the prefix, so the prefix may
// be neither "/", the working folder, the document root nor a folder holding one of the
// server's own folders. False (logged) when it is.
bool IsSafeExportArea(const std::string& documentRoot, const std::vector<std::string>& serverFolders);
// The lifetime pass at now (Unix seconds): removes the folders whose leading number lies
// at least the lifetime before now. Never fails; what cannot be removed is logged.
void RemoveOldExports(int64_t now);
// A new folder "<prefix><seconds>_<16 hex digits>" holding "<name>.csv" with its first
// line, and ".owner" with the user name whose disk quota it counts against; the file's
// path, or "" when it could not be made.
std::string CreateExportFile(const std::string& name, const std::string& user);
// The name the export area goes by in the disk quota.
inline constexpr char kQuotaName[] = "exports";
// Removes the folder that CreateExportFile made for path, with what it holds, so that an
// export that failed leaves nothing behind. A path outside the export area is left alone.
void RemoveExportFolder(const std::string& path);
// Counts what the folder of path holds now (the file the engine wrote) against its owner's
// disk quota. Throws Util::QuotaExceeded, counting nothing more, when it would pass a bound;
// the caller then removes the folder.
void CountExport(const std::string& path);

// What the filters hand on, per request.
web::AttributeKey<lode::Ref<ICSVExport>> ExportEntry(const std::string& tid);
web::AttributeKey<std::string> ExportPathEntry(const std::string& tid);
web::AttributeKey<std::string> ExportNameEntry(const std::string& tid);

class ExportTTLFilter : public web::HttpFilter<ExportTTLFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

class ExportParamsFilter : public web::HttpFilter<ExportParamsFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

class ExportFileFilter : public web::HttpFilter<ExportFileFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

}  // namespace Components::Table::Export::Filter
