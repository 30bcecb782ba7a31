#include "Components/Tables/Export.h"

#include <lode/bstr.h>
#include <lodebase/exchange.h>
#include <lodebase/ref.h>
#include <lodebase/session.h>
#include <lodebase/tables.h>
#include <web/app.h>
#include <web/log.h>

#include <filesystem>

#include "Components/Constants.h"
#include "Components/Import/UploadStore.h"
#include "Components/Tables/ExportFilter.h"
#include "Components/Tables/TableFilter.h"
#include "Components/Util/DiskQuota.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/FileStore.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"
#include "Models/LoginGate.h"
#include "Models/Session.h"

namespace Components::Table::Export {

namespace {

namespace fs = std::filesystem;
using namespace Constants;

// The media type of the file the engine wrote, by its encoding code.
std::string CsvType(uint8_t encoding) {
  switch (encoding) {
    case 2: return "text/csv; charset=utf-16le";
    case 3: return "text/csv; charset=windows-1251";
    default: return "text/csv; charset=utf-8";
  }
}

// Keeps a copy of the export among the uploads; its FID, or "" when it could not be kept
// (logged: the export is sent all the same).
std::string KeepCopy(const std::string& path, const std::string& downloadName, const std::string& user) {
  try {
    Files::UploadInfo info{downloadName, fs::file_size(path), Util::FileMD5(path), user};
    // Copied under a temporary name and renamed, so the upload folder never shows half a copy.
    const Json::Value record = Files::AddUpload(
        [&](const std::string&, const std::string& dataPath) {
          const std::string part = dataPath + ".part";
          std::error_code ec;
          if (fs::copy_file(path, part, fs::copy_options::overwrite_existing, ec) && !ec) {
            fs::rename(part, dataPath, ec);
            if (!ec) return true;
          }
          LOG_ERROR << "File copy failed: " << ec.message();
          fs::remove(part, ec);
          return false;
        },
        info);
    LOG_INFO << "File copied successfully.";
    return record[Key::kFid].asString();
  } catch (const std::exception& e) {  // the store's failures, file_size's and FileMD5's
    LOG_ERROR << "File copy failed: " << e.what();
    return "";
  }
}

}  // namespace

void TableExportHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid) {
  LOG_INFO << "---EXPORT REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonContentType();
  const lode::Ref<IGeoTable> table = req->attributes()->get(Components::Table::Filter::TableEntry(tid));
  const lode::Ref<ICSVExport> exporter = req->attributes()->get(Filter::ExportEntry(tid));
  const std::string path = req->attributes()->get(Filter::ExportPathEntry(tid));
  const std::string downloadName = req->attributes()->get(Filter::ExportNameEntry(tid));
  // Until the file goes out, a failure removes the export's folder with its first line.
  struct RemoveUnlessSent {
    const std::string& path;
    bool sent = false;
    ~RemoveUnlessSent() {
      if (!sent && !path.empty()) Filter::RemoveExportFolder(path);
    }
  } cleanup{path};
  if (!table) return reply.error(web::k400BadRequest, "Cannot get table");
  LOG_DEBUG << "DBRowCount " << table->DBRowCount();
  if (!exporter) return reply.error(web::k400BadRequest, "Cannot get export");
  const std::string isLocal = req->getParameter(Query::kIsLocal);
  LOG_DEBUG << "isLocal: " << web::ClientText(isLocal);
  exporter->SetLocalXYZ(isLocal == "true" || isLocal == "True");

  switch (const HRESULT r = table->Export(exporter.get())) {
    case S_OK: break;
    case E_SEQUENCE_OPERATIONS:
      return reply.engineError({web::k422UnprocessableEntity, Tag::k422KernelSequenceOperations}, table.get(),
                               "E_SEQUENCE_OPERATIONS");
    case S_FALSE:
      return reply.logAs("Response 500: Internal Server Error  S_FALSE\nCannot Make an Export")
          .engineError({web::k500InternalServerError, Tag::k500KernelSFalse}, table.get(), "");
    default:
      (void)r;
      return reply.engineError({web::k500InternalServerError, Tag::k500KernelUnknownError}, table.get(),
                               "Cannot Make an Export");
  }
  LOG_DEBUG << "RowCount " << table->GetRowCount();
  try {
    // The file is written: counted now, and removed when it takes the login or the area
    // past its bound.
    Filter::CountExport(path);
  } catch (const Util::QuotaExceeded& e) {
    return reply.error({Util::k507InsufficientStorage, "507"}, e.what());
  }
  LOG_INFO << "Returning file";

  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (body && (*body)[Key::kAddToFiles].isBool() && (*body)[Key::kAddToFiles].asBool()) {
    LOG_DEBUG << "add to files";
    // The user first: without it nothing is copied.
    const Models::SessionPtr session = Models::GeoSession(req);
    IGeoConnectDB* connector = session ? session->getConnector() : nullptr;
    lode::Ref<IGeoUserInfo> user;
    if (!connector || connector->GetUserInfo(user.out()) != S_OK || !user) {
      Util::Reply bare(callback);
      return bare.empty(web::k500InternalServerError, "Cannot get user info");
    }
    lode::BStr userName;
    user->GetUserName(userName.out());
    const std::string fid = KeepCopy(path, downloadName, Util::BstrToString(userName.get()));
    if (!fid.empty()) reply.header(Key::kFid, fid);
  }
  cleanup.sent = true;
  const web::HttpResponsePtr response = web::HttpResponse::newFileResponse(path);
  if (response->statusCode() == web::k200OK) response->setContentTypeString(CsvType(exporter->GetEncoding()));
  reply.send(response);
}

bool InitExport(const std::vector<std::string>& serverFolders) {
  web::App& app = web::app();
  if (!Filter::IsSafeExportArea(app.getDocumentRoot(), serverFolders)) return false;
  app.excludeFromStaticFiles(Filter::GetExportDirPath());
  using namespace Constants::Filter;
  app.registerHandler(Route::kTableExport, &TableExportHandler,
                      {web::Post, web::Options, web::kLongRunning, kDebug, kCommon, kGUID, kTable, kExportTTL,
                       kExportParams, kExportFile});
  return true;
}

}  // namespace Components::Table::Export
