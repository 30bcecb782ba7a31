/*
 * Serves the import routes: importing an uploaded CSV file into a table, fixing a foreign key on a
 * table, and previewing a file in a layout. The filters prepare the engine's table and importer
 * and store them in the request's attributes, keyed by the upper-case tid and fid. Each handler
 * fetches them from there and answers 500 when one is missing. An import runs ImportCheck before
 * Import, and the engine's result codes are mapped to 422 for settings or data the table rejects
 * and to 500 otherwise.
 */
#include "Components/Import/Import.h"

#include <lode/bstr.h>
#include <lodebase/exchange.h>
#include <lodebase/ref.h>
#include <lodebase/tables.h>
#include <web/log.h>

#include <optional>

#include "Components/Constants.h"
#include "Components/Import/CsvBounds.h"
#include "Components/Import/ImportFilter.h"
#include "Components/Import/UploadStore.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"

namespace Components::Import {

namespace {

using namespace Constants;

const Util::ErrorStatus kNullptr{web::k500InternalServerError, Tag::k500KernelNullptr};
const Util::ErrorStatus kUnknownError{web::k500InternalServerError, Tag::k500KernelUnknownError};
const Util::ErrorStatus kSequence{web::k422UnprocessableEntity, Tag::k422KernelSequenceOperations};
const std::string kImportFailed = "The import failed in the database; nothing was written";

// The upper-case text of a GUID member the filters have checked; "" otherwise.
std::string BodyId(const std::shared_ptr<Json::Value>& body, const std::string& key) {
  bool ok = true;
  const std::optional<GUID> id = Util::ParseGUID(Util::GetJsonString(body, key, ok));
  // A missing key or a text that is not a GUID gives "". No attribute matches that key, so the
  // handler answers with kNullptr.
  return ok && id ? Util::GUIDToString(*id) : std::string();
}

}  // namespace

void FileImportHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  LOG_INFO << "---IMPORT REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonContentType();
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  const std::string fid = BodyId(body, Key::kFid), tid = BodyId(body, Key::kTid);
  const lode::Ref<IGeoTable> table = req->attributes()->get(Filter::ImportTableEntry(tid));
  const lode::Ref<ICSVImport> importer = req->attributes()->get(Filter::ImporterEntry(fid));
  if (!table || !importer) return reply.error(kNullptr, "Cannot get table or importer");

  const std::string isLocal = req->getParameter(Query::kIsLocal);
  LOG_DEBUG << "isLocal: " << web::ClientText(isLocal);
  // Only "true" and "True" turn local coordinates on; any other value or an absent one turns them
  // off.
  importer->SetLocalXYZ(isLocal == "true" || isLocal == "True");

  lode::BStr msg;
  // The check's message goes both to the client and to the log for each refused case.
  switch (const HRESULT r = table->ImportCheck(importer.get(), msg.out())) {
    case S_OK: break;
    case E_SEQUENCE_OPERATIONS: {
      const std::string text = Util::BstrToString(msg.get());
      return reply.error(kSequence, text, "E_SEQUENCE_OPERATIONS: " + text);
    }
    case S_FALSE: {
      const std::string text = Util::BstrToString(msg.get());
      return reply.error({web::k422UnprocessableEntity, Tag::k422KernelSFalse}, text, "Wrong settings: " + text);
    }
    default: {
      (void)r;
      const std::string text = Util::BstrToString(msg.get());
      return reply.error(kUnknownError, text, "IMPORT ERROR: " + text);
    }
  }
  LOG_INFO << "Import Check: OK";
  lode::BStr result;
  // The import runs only after a passing check.
  const HRESULT r = table->Import(importer.get(), result.out());
  // The report of a large import goes out as it is converted, never held twice.
  if (r == S_OK) return reply.logAs("Response 200: OK \nS_OK").engineJson(web::k200OK, std::move(result));
  // The result text doubles as the error report when the import did not succeed.
  const std::string text = Util::BstrToString(result.get());
  switch (r) {
    case E_SEQUENCE_OPERATIONS:
      return reply.error(kSequence, text, "E_SEQUENCE_OPERATIONS column matching is not set " + text);
    case E_EMPTY_LIST:  // without a text when the file holds no data rows
      return reply.error({web::k422UnprocessableEntity, Tag::k422KernelEmptyList},
                         text.empty() ? "The file holds no data rows to import" : text, "E_EMPTY_LIST" + text);
    // The file or its links do not fit the table: the report names the line or column.
    case S_FALSE:
      // The text is shown to the client because it names only the file's line or column.
      return reply.error({web::k422UnprocessableEntity, Tag::k422KernelSFalse}, text, "Wrong data: " + text);
    // The database's own text names tables and statements: it goes to the log only.
    default: return reply.error(kUnknownError, kImportFailed, "IMPORT " + text);
  }
}

void FixFKHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  LOG_INFO << "---FIX FK REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonContentType();
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  const lode::Ref<IGeoTable> table = req->attributes()->get(Filter::ImportTableEntry(BodyId(body, Key::kTid)));
  // The editor interface is requested from the table, and a table without it gives null.
  const lode::Ref<IGeoTableEditor> editor = table ? table.As<IGeoTableEditor>() : nullptr;
  if (!editor) return reply.error(kNullptr, "Cannot get table editor");
  bool ok = true;
  const std::string primary = Util::GetJsonString(body, Key::kPrimaryColName, ok);
  const std::string foreign = Util::GetJsonString(body, Key::kForeignColName, ok);
  // Both names are read even when missing, in which case the engine receives empty strings. The
  // engine's own error text is taken from the editor for each failure.
  switch (editor->FixforeignKey(lode::BStr::FromUtf8(primary).get(), lode::BStr::FromUtf8(foreign).get())) {
    case S_OK: return reply.noContent();
    case E_SEQUENCE_OPERATIONS: return reply.engineError(kSequence, editor.get(), "E_SEQUENCE_OPERATIONS");
    case E_EXCEPT:
      return reply.engineError({web::k422UnprocessableEntity, Tag::k422KernelExcept}, editor.get(), "E_EXCEPT");
    default:
      return reply.engineError({web::k500InternalServerError, Tag::k500KernelSFalse}, editor.get(),
                               "Cannot fix foreign key");
  }
}

void FilePreviewHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& segment,
                        const std::string& layout) {
  LOG_INFO << "---FILE PREVIEW REQUEST RECEIVED---";
  LOG_INFO << "FORMAT: " << web::ClientText(layout);
  Util::Reply reply(callback);
  reply.jsonContentType();
  // A segment that is not a GUID gives fid "", which finds no importer and yields a 500.
  const std::optional<GUID> id = Util::ParseGUID(segment);
  const std::string fid = id ? Util::GUIDToString(*id) : std::string();
  LOG_DEBUG << "FID PREVIEW" << fid;
  const lode::Ref<ICSVImport> importer = req->attributes()->get(Filter::ImporterEntry(fid));
  if (!importer) return reply.error(kNullptr, "Cannot get importer");
  lode::BStr text;
  // Five data rows are previewed in the requested layout.
  importer->Preview(5, Util::LayoutCode(layout), text.out());
  std::string preview = Util::BstrToString(text.get());
  // The engine's string is dropped once it has been copied into preview, so only one copy is kept
  // while the reply is built.
  text = lode::BStr();
  if (const std::optional<Files::PreviewFailure> failure = Files::PreviewFailureOf(importer.get(), preview)) {
    // A deletion removes the record before the data file: a preview that failed may have
    // lost its file, answered as every read of a file deleted meanwhile.
    if (Files::UploadDeleted(fid))
      return reply.error({web::k404NotFound, "404"}, "Not Found " + fid,
                         "Deleted meanwhile: " + Files::MakeUploadJsonPath(fid));
    // The detail, which may name the file's path, is logged and never sent to the client.
    return reply.error({failure->status, failure->tag}, failure->message, failure->detail);
  }
  reply.engineJson(web::k200OK, std::move(preview));
}

void InitImport() {
  using namespace Constants::Filter;
  auto& app = web::app();
  // POST imports and PUT fixes a foreign key on the same route. Their filters set up the table and
  // importer attributes these handlers read.
  app.registerHandler(
      Route::kFileImport, &FileImportHandler,
      {web::Post, web::Options, web::kLongRunning, kDebug, kCommon, kGUID, kImportFileParams, kImportParams});
  app.registerHandler(Route::kFileImport, &FixFKHandler,
                      {web::Put, web::Options, web::kLongRunning, kDebug, kCommon, kGUID, kImportFixFK});
  app.registerHandler(Route::kFileRawLayout, &FilePreviewHandler,
                      {web::Post, web::Options, web::kLongRunning, kDebug, kCommon, kGUID, kImportFileParams});
}

}  // namespace Components::Import
