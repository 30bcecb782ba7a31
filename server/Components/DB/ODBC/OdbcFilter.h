// The filters of the ODBC routes: the connection to the source the body names (an engine
// session of its own for the request, closed on every path), the source table of the query,
// the row filter with the client's condition, and the import settings with the receiving
// table of the login's database.
#pragma once

#include <lodebase/exchange.h>
#include <lodebase/ref.h>
#include <lodebase/session.h>
#include <lodebase/tables.h>
#include <web/filter.h>
#include <web/session.h>

#include <memory>
#include <string>

namespace Components::DB::ODBC {

// The request's ODBC engine session; disconnects when the last holder lets go of it.
class OdbcConnection {
 public:
  explicit OdbcConnection(lode::Ref<IGeoConnectDB> session) : session_(std::move(session)) {}
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;
  ~OdbcConnection() { session_->Disconnect(); }
  IGeoConnectDB* get() const { return session_.get(); }

 private:
  lode::Ref<IGeoConnectDB> session_;
};

// The values of "connection".
struct OdbcConnectionParams {
  std::string user, passwd, server, database;
};

// A new engine session connected to the data source named by database (kind 3), with the
// configured character set; none (the engine's message logged) when it does not connect.
std::shared_ptr<OdbcConnection> ConnectODBC(const OdbcConnectionParams& params);

std::string GetODBCCharset();
// Replaces the character set only with a non-empty text.
void SetODBCCharset(const std::string& charset);

namespace Filter {

web::AttributeKey<std::shared_ptr<OdbcConnection>> SessionEntry();  // "ODBCSession"
// The source table, under the "nametable" text followed by "ODBCTable".
web::AttributeKey<lode::Ref<IGeoTable>> SourceTableEntry(const std::string& nametable);
// The importer and the receiving table, under the receiver's TID (upper case) followed by
// "import", and the TID alone.
web::AttributeKey<lode::Ref<IODBCImport>> OdbcImporterEntry(const std::string& tid);
web::AttributeKey<lode::Ref<IGeoTable>> ReceiverEntry(const std::string& tid);

class ODBCParamFilter : public web::HttpFilter<ODBCParamFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

class ODBCSourceFilter : public web::HttpFilter<ODBCSourceFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

class ODBCSQLRequestFilter : public web::HttpFilter<ODBCSQLRequestFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

class ImportParamsFilter : public web::HttpFilter<ImportParamsFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

}  // namespace Filter
}  // namespace Components::DB::ODBC
