#include "Components/Import/Files.h"

#include <json/json.h>
#include <lode/bstr.h>
#include <lodebase/ref.h>
#include <lodebase/session.h>
#include <web/log.h>
#include <web/multipart.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "Components/Constants.h"
#include "Components/Import/UploadStore.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"
#include "Models/LoginGate.h"
#include "Models/Session.h"

namespace Components::Files {

namespace {

namespace fs = std::filesystem;
using namespace Constants;

const Util::ErrorStatus kUnknownError{web::k500InternalServerError, Tag::k500KernelUnknownError};
constexpr int kRawLines = 50;

IGeoConnectDB* Connector(const web::HttpRequestPtr& req, Models::SessionPtr& session) {
  session = Models::GeoSession(req);
  return session ? session->getConnector() : nullptr;
}

}  // namespace

void ReadColumns(const std::string& dataPath, Json::Value& record, ICSVImport* importer, const std::string& delimiter,
                 const std::string& quotation) {
  Json::Value& columns = record[Key::kColumns] = Json::Value(Json::arrayValue);
  importer->CSVFile(lode::BStr::FromUtf8(dataPath).get());
  importer->SetDelimiter(delimiter.empty() ? ',' : delimiter.front());
  importer->SetQuotes(lode::BStr::FromUtf8(quotation).get());
  lode::BStr text;
  importer->Preview(0, Util::LayoutCode("byrow"), text.out());
  const std::string preview = Util::BstrToString(text.get());
  LOG_DEBUG << "FILE HEADERS " << preview;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  if (!reader->parse(preview.data(), preview.data() + preview.size(), &parsed, &errors) || !parsed.isObject()) return;
  const Json::Value& data = parsed["Data"];
  if (!data.isObject() || !data["row1"].isArray()) return;
  for (const Json::Value& name : data["row1"]) {
    if (!name.isString()) continue;
    std::string text = name.asString();
    Util::Trim(text);
    LOG_DEBUG << text;
    columns.append(text);
  }
}

void GetFilesHandler(const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
  LOG_INFO << "---GET FILES REQUEST RECEIVED---";
  Util::Reply reply(callback);
  std::vector<Json::Value> records;
  try {
    records = IndexFile();
  } catch (const Util::StorageError& e) {
    const std::string path = MakeUploadJsonPath("index");
    LOG_ERROR << " could not open " << path << ": " << e.what();
    return reply.error(web::k500InternalServerError, " Can't not open " + path);
  }
  if (records.empty()) return reply.noContent();
  Json::Value index(Json::objectValue);
  Json::Value& files = index[Key::kFiles] = Json::Value(Json::arrayValue);
  for (Json::Value& record : records) files.append(std::move(record));
  reply.json(web::k200OK, index);
}

void DeleteFilesListHandler(const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
  LOG_INFO << "---DELETE ALL FILES REQUEST RECEIVED---";
  Util::Reply reply(callback);
  try {
    UploadStore().DeleteAll();
  } catch (const Util::StorageError& e) {
    return reply.error(web::k500InternalServerError, "Storage error", e.what());
  }
  reply.noContent();
}

void UploadFileHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  LOG_INFO << "---UPLOAD FILE REQUEST RECEIVED---";
  Util::Reply reply(callback);
  Models::SessionPtr session;
  IGeoConnectDB* connector = Connector(req, session);
  if (!connector) return reply.error(kUnknownError, "Cannot get session.");
  lode::Ref<IGeoUserInfo> user;
  if (connector->GetUserInfo(user.out()) != S_OK || !user)
    return reply.engineError(kUnknownError, connector, "Cannot get user info");
  lode::BStr userName;
  user->GetUserName(userName.out());

  web::MultiPartParser parser;
  if (parser.parse(req) != 0 || parser.getFiles().size() != 1)
    return reply.error({web::k403Forbidden, "403"}, "Must only be one file");
  const web::HttpFile& file = parser.getFiles().front();
  UploadInfo info{file.getFileName(), file.fileLength(), file.getMd5(), Util::BstrToString(userName.get())};
  Json::Value record;
  try {
    record =
        AddUpload([&](const std::string& fid, const std::string&) { return file.saveAs(fid + ".csv") == 0; }, info);
  } catch (const Util::QuotaExceeded& e) {
    return reply.error({Util::k507InsufficientStorage, "507"}, e.what());
  } catch (const Util::StorageError& e) {
    return reply.error(web::k500InternalServerError, "Cannot save file", e.what());
  }
  reply.json(web::k200OK, record);
}

void GetFileHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& segment) {
  LOG_INFO << "---GET FILE REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const std::string fid = Util::FileStore::RecordName(segment);
  const std::string delimiter = req->getParameter(Query::kDelimiter);
  const std::string quotation = req->getParameter(Query::kQuotation);
  const std::string encoding = req->getParameter(Query::kEncoding);
  const std::string path = MakeUploadJsonPath(fid);
  std::optional<Json::Value> record = Util::FileStore::ReadRecordFile(path);
  if (!record) {
    LOG_ERROR << " could not open " << path;
    return reply.error(web::k500InternalServerError, " Can't open " + path);
  }
  Models::SessionPtr session;
  IGeoConnectDB* connector = Connector(req, session);
  lode::Ref<ICSVImport> importer;
  if (!connector || connector->NewCSVImport(importer.out()) != S_OK || !importer)
    return reply.engineError(kUnknownError, connector, "Cannot create CSV import");
  importer->SetEncoding(encoding == "2" ? 2 : encoding == "3" ? 3 : 1);
  ReadColumns(MakeUploadCsvPath(fid), *record, importer.get(), delimiter, quotation);
  reply.json(web::k200OK, *record);
}

void DeleteFileHandler(const web::HttpRequestPtr&, web::ResponseCallback&& callback, const std::string& segment) {
  LOG_INFO << "---DELETE FILE REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const std::string fid = Util::FileStore::RecordName(segment);
  const std::string recordPath = MakeUploadJsonPath(fid), dataPath = MakeUploadCsvPath(fid);
  try {
    UploadStore().Delete(fid);
  } catch (const Util::StorageError& e) {
    LOG_ERROR << e.what();  // the files are gone already; only the pass failed
  }
  std::error_code ec;
  if (fs::exists(recordPath, ec) || fs::exists(dataPath, ec)) {
    LOG_ERROR << "no delete file " << fid;
    LOG_ERROR << " - " << recordPath;
    LOG_ERROR << " - " << dataPath;
    return reply.error(web::k500InternalServerError, " Can't delete file " + fid);
  }
  reply.noContent();
}

void GetFileRawHandler(const web::HttpRequestPtr&, web::ResponseCallback&& callback, const std::string& segment) {
  LOG_INFO << "---GET FILE RAW REQUEST RECEIVED---";
  Util::Reply reply(callback);
  std::ifstream in(MakeUploadCsvPath(Util::FileStore::RecordName(segment)), std::ios::binary);
  if (!in) {
    LOG_ERROR << "Input error";
    return reply.error(web::k500InternalServerError, "Input error ");
  }
  std::string body, line;
  for (int i = 0; i < kRawLines && std::getline(in, line); ++i) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    body += line;
    body += '\n';
  }
  auto response = web::HttpResponse::newHttpResponse(web::k200OK, web::CT_TEXT_PLAIN);
  response->setBody(std::move(body));
  LOG_INFO << Util::ResponseLine(web::k200OK);
  reply.send(response);
}

void InitFiles(int64_t uploadTtlDays) {
  SetUploadStore(uploadTtlDays);
  RemoveLeftoverParts();
  web::app().excludeFromStaticFiles(UploadStore().Folder());
  using namespace Constants::Filter;
  auto& app = web::app();
  app.registerHandler(Route::kUploads, &GetFilesHandler, {web::Get, web::Options, kDebug, kCommon, kContentType});
  app.registerHandler(Route::kUploads, &DeleteFilesListHandler,
                      {web::Delete, web::Options, web::kLongRunning, kDebug, kCommon, kContentType});
  app.registerHandler(Route::kUploadsNewFile, &UploadFileHandler,
                      {web::Post, web::Options, web::kLongRunning, web::kStreamedUpload, kDebug, kCommon});
  // An upload without a login is refused before its body is read.
  app.setUploadCheck([](const web::HttpRequestPtr& req) { return Models::IsLoggedIn(req); });
  // A second file is refused as its part starts, with the reply the handler gives it.
  app.setUploadRefusal([](const web::HttpRequestPtr&) {
    web::HttpResponsePtr refusal;
    web::ResponseCallback keep = [&refusal](const web::HttpResponsePtr& resp) { refusal = resp; };
    Util::Reply(keep).error({web::k403Forbidden, "403"}, "Must only be one file");
    return refusal;
  });
  app.registerHandler(Route::kFile, &GetFileHandler,
                      {web::Get, web::Options, web::kLongRunning, kDebug, kCommon, kContentType, kGUID, kFiles});
  app.registerHandler(Route::kFile, &DeleteFileHandler, {web::Delete, web::Options, kDebug, kCommon, kGUID, kFiles});
  app.registerHandler(Route::kFileRaw, &GetFileRawHandler, {web::Get, web::Options, kDebug, kCommon, kGUID, kFiles});
}

}  // namespace Components::Files
