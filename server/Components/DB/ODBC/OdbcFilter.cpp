/*
 * Builds the per-request state that the ODBC routes read. ODBCParamFilter checks the body's
 * connection object and opens an engine session on the ODBC source. ODBCSourceFilter opens the
 * named table on that session, ODBCSQLRequestFilter sets a 500-row filter with the client's
 * condition, and ImportParamsFilter prepares an importer and finds the receiving table in the
 * login's own session. Each filter stores its result in the request attributes under keys from the
 * Entry functions, so each depends on the filters before it in a route's list. The ODBC charset is
 * process-wide, guarded by a mutex, and applied to every new source session.
 */
#include "Components/DB/ODBC/OdbcFilter.h"

#include <lode/bstr.h>
#include <lode/utf.h>
#include <web/log.h>

#include <mutex>
#include <optional>
#include <utility>

#include "Components/CommonFilter.h"
#include "Components/Constants.h"
#include "Components/DB/Connector.h"
#include "Components/Import/ImportColumns.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"
#include "Models/LoginGate.h"
#include "Models/Session.h"

namespace Components::DB::ODBC {

namespace {

using namespace Constants;

// The charset is shared by all request threads; it is read and written only under charsetMutex.
std::mutex charsetMutex;
std::string charset;

constexpr size_t kMaxDsnLength = 32;  // SQL_MAX_DSN_LENGTH
// Credentials are bounded in UTF-8 bytes, not in characters.
constexpr size_t kMaxCredentialBytes = 1024;

// A data source name, never a connection string: 1 to 32 characters without the
// characters a connection string or a driver name is made of, nor a control character.
bool IsDataSourceName(const std::string& text) {
  // UTF-8 is validated first, so the length is counted in UTF-16 units. For example, "sales db"
  // passes because a space is allowed, while "DSN=x" fails on '=' and "a;b" fails on ';', the
  // characters that key=value connection strings are built from.
  if (!lode::IsValidUtf8(text)) return false;
  const std::u16string name = lode::Utf8ToUtf16Lossy(text);
  if (name.empty() || name.size() > kMaxDsnLength) return false;
  for (const char16_t c : name)
    if (c < 0x20 || c == 0x7F || std::u16string_view(u"[]{}(),;?*=!@\\").find(c) != std::u16string_view::npos)
      return false;
  return true;
}

bool IsCredential(const std::string& text) { return text.size() <= kMaxCredentialBytes && Util::IsWholeText(text); }

}  // namespace

std::string GetODBCCharset() {
  std::lock_guard lock(charsetMutex);
  return charset;
}

void SetODBCCharset(const std::string& text) {
  // An empty text keeps the previous charset, so the charset cannot be cleared through this call.
  if (text.empty()) return;
  std::lock_guard lock(charsetMutex);
  charset = text;
}

// The charset is set as the connect option before ConnectDB, and params.database carries the data
// source name. On failure the engine's message is logged escaped, the session is disconnected and
// null is returned.
std::shared_ptr<OdbcConnection> ConnectODBC(const OdbcConnectionParams& params) {
  lode::Ref<IGeoConnectDB> session = Components::DB::GetEngineConnector();
  if (!session) return nullptr;
  session->SetConnectOption(lode::BStr::FromUtf8(GetODBCCharset()).get());
  lode::BStr msg = lode::BStr::FromUtf8("no...");
  const HRESULT r = session->ConnectDB(
      kDBTypeODBC, lode::BStr::FromUtf8(params.user).get(), lode::BStr::FromUtf8(params.passwd).get(),
      lode::BStr::FromUtf8(params.server).get(), lode::BStr::FromUtf8(params.database).get(), msg.out());
  if (r != S_OK) {
    LOG_ERROR << "[ConnectionODBCFilter] " << web::ClientText(Util::BstrToString(msg.get()));
    session->Disconnect();
    return nullptr;
  }
  return std::make_shared<OdbcConnection>(std::move(session));
}

namespace Filter {

namespace {

using Common::Filter::PassOptions;
using Common::Filter::RequestEntry;

const Util::ErrorStatus kUnknownError{web::k500InternalServerError, Tag::k500KernelUnknownError};
constexpr char kConnectionTag[] = "ConnectionODBCFilter";
constexpr char kTableTag[] = "TableODBCFilter";
constexpr char kSqlTag[] = "SQLRequestODBCFilter";
constexpr char kImportTag[] = "ImportODBCFilter";

std::shared_ptr<OdbcConnection> RequestConnection(const web::HttpRequestPtr& req) {
  return req->attributes()->get(SessionEntry());
}

}  // namespace

// Every request stores its entries in its own attributes, so a fixed key for the session does not
// clash between requests.
web::AttributeKey<std::shared_ptr<OdbcConnection>> SessionEntry() {
  return web::AttributeKey<std::shared_ptr<OdbcConnection>>("ODBCSession");
}
// Keyed by the table name text, so readers must rebuild the key from the same query parameter.
web::AttributeKey<lode::Ref<IGeoTable>> SourceTableEntry(const std::string& nametable) {
  return web::AttributeKey<lode::Ref<IGeoTable>>(nametable + "ODBCTable");
}
web::AttributeKey<lode::Ref<IODBCImport>> OdbcImporterEntry(const std::string& tid) {
  // The suffix keeps the importer's key apart from the receiver's, which is the bare tid.
  return web::AttributeKey<lode::Ref<IODBCImport>>(tid + "import");
}
web::AttributeKey<lode::Ref<IGeoTable>> ReceiverEntry(const std::string& tid) {
  return web::AttributeKey<lode::Ref<IGeoTable>>(tid);
}

void ODBCParamFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                               web::FilterChainCallback&& fccb) {
  if (PassOptions(req, kConnectionTag, fccb)) return;
  Util::Reply reply(fcb, kConnectionTag);
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body) return reply.error(web::k422UnprocessableEntity, Util::NoBodyMessage(req));
  const Json::Value& connection = (*body)[Key::kConnection];
  const std::string schema = "The request body does not match schema, check wiki.";
  // An empty connection object and any non-string field get the same schema message.
  if (!connection.isObject() || connection.empty()) return reply.error(web::k422UnprocessableEntity, schema);
  for (const std::string* key : {&Key::kUser, &Key::kPasswd, &Key::kServer, &Key::kDatabase})
    if (!connection[*key].isString()) return reply.error(web::k422UnprocessableEntity, schema);
  // The values go untrimmed; "server" is not used: the data source name says where.
  const OdbcConnectionParams params{connection[Key::kUser].asString(), connection[Key::kPasswd].asString(),
                                    connection[Key::kServer].asString(), connection[Key::kDatabase].asString()};
  std::shared_ptr<OdbcConnection> session;
  // Only a valid data source name and bounded credentials reach the engine; a failure of either
  // gives the same 422 as a refused connection.
  if (IsDataSourceName(params.database) && IsCredential(params.user) && IsCredential(params.passwd))
    session = ConnectODBC(params);
  if (!session) return reply.error(web::k422UnprocessableEntity, "Cannot connect ODBC");
  // The entry is made before fccb so that later filters and the handler find the session.
  RequestEntry entry(req, SessionEntry(), std::move(session));
  fccb();
}

void ODBCSourceFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                web::FilterChainCallback&& fccb) {
  if (PassOptions(req, kTableTag, fccb)) return;
  Util::Reply reply(fcb, kTableTag);
  const std::string nametable = req->getParameter(Query::kNameTable);
  const std::shared_ptr<OdbcConnection> connection = RequestConnection(req);
  lode::Ref<IGeoTable> table;
  // Without a connection r is E_EXCEPT, which ends in the unknown-error 500 below.
  const HRESULT r =
      connection ? connection->get()->GetTableByName(lode::BStr::FromUtf8(nametable).get(), table.out()) : E_EXCEPT;
  // The engine's E_EMPTY_LIST means there is no such table, so the reply is 404; the second text
  // escapes the client's name through ClientText.
  if (r == E_EMPTY_LIST)
    return reply.error({web::k404NotFound, Tag::k404KernelEmptyList}, "Cannot find table" + nametable,
                       "Cannot find table" + web::ClientText(nametable));
  if (r == S_FALSE)
    return reply.unlogged().error({web::k500InternalServerError, Tag::k500KernelSFalse},
                                  "IGeoConnectDB.GetTableByName - S_FALSE");
  // S_OK with a null table also ends in the unknown-error answer.
  if (r != S_OK || !table)
    return reply.error(kUnknownError, "IGeoConnectDB.GetTableByName - Unknown error", "Cannot get table.");
  RequestEntry entry(req, SourceTableEntry(nametable), std::move(table));
  fccb();
}

void ODBCSQLRequestFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                    web::FilterChainCallback&& fccb) {
  if (PassOptions(req, kSqlTag, fccb)) return;
  Util::Reply reply(fcb, kSqlTag);
  const std::string tag = std::string("[") + kSqlTag + "] ";
  const std::string nametable = req->getParameter(Query::kNameTable);
  const lode::Ref<IGeoTable> table = req->attributes()->get(SourceTableEntry(nametable));
  const std::shared_ptr<OdbcConnection> connection = RequestConnection(req);
  if (!table || !connection)
    return reply.error({web::k400BadRequest, Tag::k400KernelNullptr}, "Cannot get table " + nametable,
                       "Cannot get table");
  lode::Ref<IGeoFilter> filter;
  if (connection->get()->NewFilter(filter.out()) != S_OK || !filter)
    return reply.error(kUnknownError, "Cannot create filter ");
  // At most 500 rows starting at row 0, whatever the condition selects.
  filter->SetRange(0, 500);
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  // The condition is optional, but when present it must be text and pass IsWholeText, or the reply
  // is 422 before the engine sees it.
  if (body && body->isMember(Key::kSqlReq)) {
    bool ok = true;
    const std::string condition = Util::GetJsonString(body, Key::kSqlReq, ok);
    if (!ok || !Util::IsWholeText(condition))
      return reply.error(web::k422UnprocessableEntity, "Wrong SQL sequence: ", "Wrong SQL sequence");
    filter->SetSQLFilter(lode::BStr::FromUtf8(condition).get());
  }
  switch (table->DBSetFilter(filter.get())) {
    case S_OK: return fccb();
    case E_SEQUENCE_OPERATIONS:
      return reply.logAs(tag + "Response 422: Cannot set filter: E_SEQUENCE_OPERATIONS")
          .error({web::k422UnprocessableEntity, Tag::k422KernelSequenceOperations}, " Cannot set filter");
    case S_FALSE:
      return reply.logAs(tag + "Response 500: Cannot set filter: S_FALSE")
          .error({web::k500InternalServerError, Tag::k500KernelSFalse}, "Cannot set filter");
    default: return reply.error(kUnknownError, "Cannot set filter", "Cannot set filter ");
  }
}

void ImportParamsFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                  web::FilterChainCallback&& fccb) {
  // OPTIONS skips creating the importer, which otherwise happens before the body is even checked.
  if (req->method() == web::Options) return fccb();  // opens nothing, logs nothing
  Util::Reply reply(fcb, kImportTag);
  const std::string tag = std::string("[") + kImportTag + "] ";
  const std::shared_ptr<OdbcConnection> connection = RequestConnection(req);
  lode::Ref<IODBCImport> importer;
  if (!connection || connection->get()->NewODBCImport(importer.out()) != S_OK || !importer)
    return reply.engineError(kUnknownError, connection ? connection->get() : nullptr, "Cannot create ODBC import");
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body) return reply.error(web::k422UnprocessableEntity, "Request does not have essential fields");
  if (!body->isMember(Key::kTidReceiver))
    return reply.error(web::k422UnprocessableEntity, "Request does not have " + Key::kTidReceiver);
  bool ok = true;
  const std::string tidText = Util::GetJsonString(body, Key::kTidReceiver, ok);
  // When the value is not text, parsing is skipped, so no id results and the reply below is 422.
  const std::optional<GUID> id = ok ? Util::ParseGUID(tidText) : std::nullopt;
  if (!id) {
    const std::string message = "Request does have wrong " + Key::kTidReceiver + ": " + Util::Printable(tidText);
    return reply.error(web::k422UnprocessableEntity, message,
                       "Request does have wrong " + Key::kTidReceiver + ": " + web::ClientText(tidText) + ".");
  }
  // The canonical form is used for both keys so the handler, which re-parses the same body text,
  // rebuilds them identically.
  const std::string tid = Util::GUIDToString(*id);
  const Models::SessionPtr session = Models::GeoSession(req);
  // The receiver is looked up in the login's session, not the ODBC source: the import writes into
  // the login's database.
  IGeoConnectDB* login = session ? session->getConnector() : nullptr;
  lode::Ref<IGeoTable> receiver;
  const HRESULT r = login ? login->GetTableByID(*id, receiver.out()) : E_EXCEPT;
  // S_FALSE from GetTableByID means the table was not found, so the reply is 422.
  if (r == S_FALSE)
    return reply.error({web::k422UnprocessableEntity, Tag::k422KernelSFalse}, "Cannot find table " + tidText);
  if (r != S_OK || !receiver) return reply.error(kUnknownError, "Cannot find table " + tidText);

  // The import reads the table that was opened, by the name its source lists.
  const lode::Ref<IGeoTable> source = req->attributes()->get(SourceTableEntry(req->getParameter(Query::kNameTable)));
  lode::BStr sourceName;
  if (source) source->GetDBName(sourceName.out());
  importer->TableName(sourceName.get() ? sourceName.get() : u"");
  if (body->isMember(Key::kSqlReq)) {
    bool isText = true;
    std::string condition = Util::GetJsonString(body, Key::kSqlReq, isText);
    // A condition that fails the checks is cleared rather than refused, unlike in
    // ODBCSQLRequestFilter, which answers 422; the importer then gets an empty filter.
    if (!isText || !Util::IsWholeText(condition)) condition.clear();
    importer->SetSQLFilter(lode::BStr::FromUtf8(condition).get());
  }
  // onerror defaults to 1 and must be 1 to 3, so the uint8_t cast below loses nothing.
  int32_t mode = 1;
  if (body->isMember(Key::kOnError)) {
    bool isInt = true;
    mode = Util::GetJsonInt(body, Key::kOnError, isInt);
    if (!isInt) return reply.error(web::k422UnprocessableEntity, "ERROR params");
    if (mode < 1 || mode > 3)
      return reply.error(web::k422UnprocessableEntity, "ERROR params",
                         "onerror can be only 1, 2, or 3 " + std::to_string(mode));
  }
  importer->SetOnError(static_cast<uint8_t>(mode));
  // LinkColumns reads the body's column matching into the importer; a refusal is answered 422.
  if (!Import::LinkColumns(*body, importer.get(), {tag, false}))
    return reply.error(web::k422UnprocessableEntity, "ERROR params");
  LOG_INFO << tag << "OK";
  // Both entries are stored only after every check has passed, so the handler finds both or
  // neither.
  RequestEntry importerEntry(req, OdbcImporterEntry(tid), std::move(importer));
  RequestEntry receiverEntry(req, ReceiverEntry(tid), std::move(receiver));
  fccb();
}

}  // namespace Filter
}  // namespace Components::DB::ODBC
