// The filters of the file import routes: the uploaded file and how to read it (the CSV
// importer), the receiving table with the on-error mode and the column links, and the two
// tables and key columns of a foreign-key fix. What they open lives in the request's
// attributes for the handler.
#pragma once

#include <lodebase/exchange.h>
#include <lodebase/ref.h>
#include <lodebase/tables.h>
#include <web/filter.h>
#include <web/session.h>

#include <string>

namespace Components::Import::Filter {

// The request's importer, under the upload's FID (upper case) followed by "import".
web::AttributeKey<lode::Ref<ICSVImport>> ImporterEntry(const std::string& fid);
// The request's receiving table, under the TID text (upper case).
web::AttributeKey<lode::Ref<IGeoTable>> ImportTableEntry(const std::string& tid);

class FileParamsFilter : public web::HttpFilter<FileParamsFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

class ImportParamsFilter : public web::HttpFilter<ImportParamsFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

class FixFKFilter : public web::HttpFilter<FixFKFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

}  // namespace Components::Import::Filter
